#include "lib/clock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/fake_clock.h"

TEST(SleepSeconds, WholeSecondsThenMicroseconds) {
  // The deadline sits 10 ms before the requested end, so the second pass is 0.49 s.
  FAKE_CLOCK clock;
  sleep_seconds(2.5);
  ASSERT_EQ(2u, clock.pauses().size());
  EXPECT_DOUBLE_EQ(2.0, clock.pauses()[0]);
  EXPECT_NEAR(0.49, clock.pauses()[1], 1e-6);
}

TEST(SleepSeconds, ZeroOrNegativeReturnsAtOnce) {
  FAKE_CLOCK clock;
  sleep_seconds(0);
  sleep_seconds(-3);
  EXPECT_TRUE(clock.pauses().empty());
}

TEST(SleepSeconds, InterruptedPauseSleepsAgainUntilDeadline) {
  FAKE_CLOCK clock;
  clock.interrupt_pauses_after(0.3);
  double start = clock.now();
  sleep_seconds(2.0);
  // With pauses cut at 0.3 s, the 1.99 s to the deadline take about seven.
  EXPECT_GT(clock.pauses().size(), 3u);
  // Stops within 10 ms of the requested end, never short of the deadline.
  EXPECT_GE(clock.now() - start, 2.0 - 0.01 - 1e-9);
  EXPECT_LT(clock.now() - start, 2.0 + 0.3);
}

TEST(SleepSeconds, StepOfTheWallClockNeitherStretchesNorCutsASleep) {
  for (double step : {-300.0, 300.0, -0.5, 0.5}) {
    for (double length : {0.1, 2.5}) {
      FAKE_CLOCK clock;
      clock.step_wall_in_next_pause(step);  // as NTP or a user setting the date does
      double wall = clock.now();
      sleep_seconds(length);
      EXPECT_NEAR(length - 0.01, clock.total_paused(), 0.011) << "step " << step << ", sleep " << length;
      EXPECT_NEAR(wall + step + length, clock.now(), 0.011) << "time stamps follow the step";
    }
  }
  FAKE_CLOCK clock;
  clock.step_wall_in_next_pause(-300);
  double deadline = monotonic_seconds() + 2;
  sleep_until(deadline);
  EXPECT_DOUBLE_EQ(2, clock.total_paused());
}

TEST(SleepSeconds, RealClockSleepsRoughlyTheDuration) {
  double start = now_seconds();
  sleep_seconds(0.05);
  double slept = now_seconds() - start;
  EXPECT_GE(slept, 0.035);
  // Loose enough for a loaded machine; a sleep taken in the wrong unit (50 s) still fails.
  EXPECT_LT(slept, 10.0);
}

TEST(SleepUntil, ReachesTheDeadlineExactlyThroughInterruptions) {
  FAKE_CLOCK clock;
  clock.interrupt_pauses_after(0.3);
  double deadline = clock.monotonic() + 2.25;
  sleep_until(deadline);
  EXPECT_DOUBLE_EQ(deadline, clock.monotonic());
  size_t pauses = clock.pauses().size();
  // This deadline has passed, so the number of pauses must not grow.
  sleep_until(deadline - 1);
  EXPECT_EQ(pauses, clock.pauses().size());
}

TEST(SleepUntil, RealMonotonicClockAdvances) {
  double start = monotonic_seconds();
  sleep_until(start + 0.03);
  double slept = monotonic_seconds() - start;
  EXPECT_GE(slept, 0.03);
  EXPECT_LT(slept, 10.0);  // as above: 30 s for a deadline read in the wrong unit
}

// The timer thread goes on reading the clock while exit() runs the static destructors: the
// exit must be the one asked for, with nothing said about a clock already destroyed (a pure
// virtual call, or a sanitizer's report of one).
TEST(RealClock, OutlivesTheStaticDestructorsOfAnExit) {
  for (int round = 0; round < 20; round++) {
    int ends[2];
    ASSERT_EQ(0, pipe2(ends, O_CLOEXEC));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(ends[1], 2);
      std::thread([] {
        for (;;) monotonic_seconds();
      }).detach();
      usleep(1000);
      exit(7);
    }
    close(ends[1]);
    std::string said;
    char block[4096];
    for (ssize_t n; (n = read(ends[0], block, sizeof block)) > 0;) said.append(block, static_cast<size_t>(n));
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "round " << round << ", status " << status;
    ASSERT_EQ("", said) << "round " << round;
  }
}
