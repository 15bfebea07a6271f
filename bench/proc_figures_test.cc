/*
 * Checks the /proc readers in two ways: the parsers on fixed text, and the process readers on live
 * processes, namely the test itself and children it starts. The live tests compare two readings
 * around a known amount of work, with bounds wide enough for tick steps and other load. Each child
 * is waited for before its test ends, and the last test uses that order to see a process running,
 * as a zombie and gone.
 */
#include "bench/proc_figures.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

extern char** environ;

namespace {

double process_cpu_now() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Measures CPU time, not wall time, so a busy machine makes this take longer but not burn less.
void burn_cpu(double seconds) {
  double end = process_cpu_now() + seconds;
  // volatile keeps the compiler from dropping the loop.
  volatile unsigned long sink = 0;
  while (process_cpu_now() < end) {
    for (int i = 0; i < 10000; ++i) sink = sink + i;
  }
}

// The caller has to kill and reap the process, or it lives on for 30 seconds.
pid_t spawn_sleep() {
  const char* argv[] = {"sleep", "30", nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

TEST(ProcStatLine, FieldsAfterTheCommandName) {
  struct CASE {
    const char* line;
    bool ok;
    char state;
    unsigned long long utime, stime;
  } cases[] = {
      {"42 (tarvane) S 1 42 42 0 -1 4194560 300 0 0 0 17 29 5 6 20 0 2 0 100 1000 300", true, 'S', 17, 29},
      // A name with blanks and a closing parenthesis of its own.
      {"7 (a) b (c) R 1 7 7 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 1 1 1", true, 'R', 3, 4},
      {"9 (short) S 1 9 9 0 -1 0 0 0 0 0 5", false, 0, 0, 0},
      {"9 (bad) S 1 9 9 0 -1 0 0 0 0 0 x1 2 0 0", false, 0, 0, 0},
      {"no name here", false, 0, 0, 0},
  };
  for (const CASE& c : cases) {
    char state = 0;
    unsigned long long utime = 0, stime = 0;
    EXPECT_EQ(parse_stat_line(c.line, state, utime, stime), c.ok) << c.line;
    // The outputs carry no promise when parsing fails, so they are compared only for good lines.
    if (!c.ok) continue;
    EXPECT_EQ(state, c.state) << c.line;
    EXPECT_EQ(utime, c.utime) << c.line;
    EXPECT_EQ(stime, c.stime) << c.line;
  }
}

TEST(ProcStatusField, KilobyteFields) {
  std::string status = "Name:\ttarvane\nVmPeak:\t  9000 kB\nVmHWM:\t    4120 kB\nVmRSS:\t    3892 kB\n";
  EXPECT_EQ(status_field_kb(status, "VmHWM"), 4120);
  EXPECT_EQ(status_field_kb(status, "VmRSS"), 3892);
  EXPECT_EQ(status_field_kb(status, "VmSwap"), -1);
  EXPECT_EQ(status_field_kb("VmHWM: 12 kB\n", "VmHWM"), 12);  // first line
  EXPECT_EQ(status_field_kb("XVmHWM: 12 kB\n", "VmHWM"), -1);
}

TEST(ProcessFigures, CountOwnCpuButNotTheChildren) {
  PROCESS_FIGURES before, after;
  ASSERT_TRUE(read_process_figures(getpid(), before));
  burn_cpu(0.15);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    burn_cpu(0.4);
    // _exit keeps the child from running the test program's exit handlers and flushing its copied
    // buffers.
    _exit(0);
  }
  int status = 0;
  // Reaping adds the child's time to the parent's separate child fields; only after this can the
  // test show that they are left out.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(read_process_figures(getpid(), after));

  double ticks = after.cpu_seconds - before.cpu_seconds;
  EXPECT_GE(ticks, 0.1);
  // Own work is about 0.15 s; with the child's 0.4 s it would be about 0.55 s, well over the
  // bound.
  EXPECT_LT(ticks, 0.35) << "the reaped child's CPU time is counted";
  // -1 would mean no figure, and a difference of two such values would say nothing.
  ASSERT_GE(before.exact_cpu_seconds, 0);
  double exact = after.exact_cpu_seconds - before.exact_cpu_seconds;
  EXPECT_GE(exact, 0.14);
  EXPECT_LT(exact, 0.35);
  // The test runs on the main thread.
  EXPECT_GE(after.main_thread_cpu_seconds - before.main_thread_cpu_seconds, 0.14);
  EXPECT_LE(after.main_thread_cpu_seconds, after.exact_cpu_seconds);
}

TEST(ProcessFigures, PeakResidentMemoryFollowsTouchedPages) {
  PROCESS_FIGURES before, after;
  ASSERT_TRUE(read_process_figures(getpid(), before));
  EXPECT_GT(before.resident_kb, 0);
  EXPECT_GE(before.peak_resident_kb, before.resident_kb);
  {
    std::vector<char> block(32 << 20);
    memset(block.data(), 1, block.size());
    ASSERT_TRUE(read_process_figures(getpid(), after));
    // 24 << 10 kB is 24 MiB, which leaves 8 MiB of slack below the 32 MiB block.
    EXPECT_GE(after.resident_kb - before.resident_kb, 24 << 10);
  }
  PROCESS_FIGURES later;
  ASSERT_TRUE(read_process_figures(getpid(), later));
  // The block is freed by now, but the peak stays.
  EXPECT_GE(later.peak_resident_kb - before.peak_resident_kb, 24 << 10);
}

TEST(ProcessFigures, ChildrenByNameAndTheEndOfAProcess) {
  pid_t child = spawn_sleep();
  ASSERT_GT(child, 0);
  // The name changes at exec; wait for it.
  std::vector<pid_t> found;
  // At most 200 waits of 5 ms, about one second.
  for (int i = 0; i < 200 && found.empty(); ++i) {
    found = child_processes(getpid(), "sleep");
    if (found.empty()) usleep(5000);
  }
  EXPECT_EQ(found, std::vector<pid_t>{child});
  // The whole name has to match, not just its beginning.
  EXPECT_TRUE(child_processes(getpid(), "sleepy").empty());

  PROCESS_FIGURES figures;
  EXPECT_TRUE(read_process_figures(child, figures));
  kill(child, SIGKILL);
  siginfo_t info;
  // Leave it a zombie: it has no figures any more.
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(read_process_figures(child, figures));
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Once reaped, the process has no stat file, so the empty text fails to parse.
  EXPECT_FALSE(read_process_figures(child, figures));
}

}  // namespace
