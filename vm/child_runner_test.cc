/*
 * Starts real child processes through POSIX_CHILD_RUNNER and checks the joined output, the wait
 * status and what the child inherits. Scripts go through shell() and run(); where a process must
 * be gone afterwards, the script prints its pid and the test probes it through /proc or kill. Two
 * times are in play: bounds on real duration use the steady clock, while time limits and graces
 * can be driven by a FAKE_CLOCK. The last test leaves the runner aside and checks the environment
 * prepared for VirtualBox commands.
 */
#include "vm/child_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "lib/clock.h"
#include "lib/fake_clock.h"

namespace {

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

std::vector<std::string> plain_environment() { return {"PATH=/usr/bin:/bin", "MARK=seen"}; }

CHILD_OUTCOME run(const std::vector<std::string>& argv, std::string& output, double limit = 30) {
  POSIX_CHILD_RUNNER runner;
  return runner.run(argv, plain_environment(), limit, output);
}

// Reads steady_clock directly, so real duration can still be measured while a FAKE_CLOCK is in
// force.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Gone, or a zombie waiting for its new parent to reap it.
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The line looks like "412 (sleep) Z 1 ...". The name may itself hold spaces or parentheses, so
  // the last ')' counts, and the state letter stands two characters after it. Text left empty by a
  // process that vanished before the read gives false; ends_within() asks again.
  size_t close_paren = text.rfind(')');
  return close_paren != std::string::npos && text.compare(close_paren + 2, 1, "Z") == 0;
}

// A killed descendant may end, and be reaped by its new parent, after the runner has returned,
// hence the polling. The check after the loop catches an end during the last sleep.
bool ends_within(int pid, double seconds) {
  double until = monotonic_seconds() + seconds;
  while (monotonic_seconds() < until) {
    if (process_ended(pid)) return true;
    usleep(20000);
  }
  return process_ended(pid);
}

TEST(PosixChildRunner, JoinsErrorIntoOutputAndKeepsOrder) {
  std::string output;
  CHILD_OUTCOME outcome = run(shell("echo one; echo two >&2; echo three"), output);
  ASSERT_TRUE(outcome.started);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ("one\ntwo\nthree\n", output);
  EXPECT_TRUE(WIFEXITED(outcome.wait_status));
}

TEST(PosixChildRunner, ReadsLongOutputWhole) {
  std::string output;
  // 10 x 7 + 90 x 8 + 900 x 9 + 1000 x 10 = 18890 bytes, so at 255 bytes a read at least 75 pieces
  // must be joined without loss.
  run(shell("i=0; while [ $i -lt 2000 ]; do echo line-$i; i=$((i+1)); done"), output);
  EXPECT_EQ(2000, std::count(output.begin(), output.end(), '\n'));
  EXPECT_EQ(0u, output.find("line-0\n"));
  EXPECT_NE(std::string::npos, output.find("line-1999\n"));
}

TEST(PosixChildRunner, ExitStatusIsReportedNotJudged) {
  std::string output;
  CHILD_OUTCOME outcome = run(shell("echo failing; exit 3"), output);
  ASSERT_TRUE(outcome.started);
  EXPECT_EQ("failing\n", output);
  ASSERT_TRUE(WIFEXITED(outcome.wait_status));
  EXPECT_EQ(3, WEXITSTATUS(outcome.wait_status));
}

TEST(PosixChildRunner, ArgumentsReachTheChildUnchanged) {
  std::string output;
  // printf repeats its format for each argument, so four arguments give four lines. A shell in
  // between would expand $(echo no); a dropped empty argument would lose the [] line.
  run({"/usr/bin/printf", "[%s]\n", "a b", "$(echo no)", "", "'\"; rm -rf x"}, output);
  EXPECT_EQ("[a b]\n[$(echo no)]\n[]\n['\"; rm -rf x]\n", output);
}

TEST(PosixChildRunner, ChildGetsExactlyTheGivenEnvironment) {
  setenv("VM_RUNNER_TEST_PARENT_ONLY", "1", 1);
  std::string output;
  run({"/usr/bin/env"}, output);
  unsetenv("VM_RUNNER_TEST_PARENT_ONLY");
  EXPECT_NE(std::string::npos, output.find("MARK=seen\n"));
  EXPECT_EQ(std::string::npos, output.find("VM_RUNNER_TEST_PARENT_ONLY"));
}

TEST(PosixChildRunner, StandardInputIsDevNull) {
  std::string output;
  CHILD_OUTCOME outcome = run(shell("cat; readlink /proc/self/fd/0"), output, 10);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ("/dev/null\n", output);
}

TEST(PosixChildRunner, NoOtherDescriptorReachesTheChild) {
  // A descriptor opened without close-on-exec by careless code must still stay behind.
  int careless = open("/dev/null", O_RDONLY);
  ASSERT_GE(careless, 0);
  // dup2 leaves the copy without close-on-exec, and 57 lies well above the low numbers, so closing
  // just the first few descriptors would not pass.
  int high = dup2(careless, 57);
  ASSERT_EQ(57, high);
  std::string output;
  run({"/bin/ls", "/proc/self/fd"}, output);
  close(careless);
  close(high);
  std::istringstream lines(output);
  std::string name;
  std::vector<std::string> names;
  while (std::getline(lines, name)) names.push_back(name);
  // 0, 1, 2 and the directory ls itself reads.
  ASSERT_LE(names.size(), 4u) << output;
  for (const std::string& fd : names) EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "3") << fd;
}

TEST(PosixChildRunner, ChildLeadsItsOwnProcessGroup) {
  std::string output;
  // $$ is the shell's pid, so cut reads the shell's stat line and not its own. Field 5 is the
  // process group, which equals the pid for a group leader.
  run(shell("echo $$; cut -d' ' -f5 /proc/$$/stat"), output);
  std::istringstream lines(output);
  std::string pid;
  std::string group;
  ASSERT_TRUE(std::getline(lines, pid) && std::getline(lines, group)) << output;
  EXPECT_EQ(pid, group);
  EXPECT_NE(std::to_string(getpgrp()), group);
}

TEST(PosixChildRunner, MissingProgramIsNotStarted) {
  // Starts filled to show that output is cleared even when no child runs.
  std::string output = "stale";
  CHILD_OUTCOME outcome = run({"/nonexistent/VBoxManage"}, output);
  EXPECT_FALSE(outcome.started);
  EXPECT_EQ(ENOENT, outcome.error_number);
  EXPECT_EQ("", output);
}

TEST(PosixChildRunner, ProgramIsLookedUpOnPath) {
  std::string output;
  CHILD_OUTCOME outcome = run({"echo", "found"}, output);
  ASSERT_TRUE(outcome.started);
  EXPECT_EQ("found\n", output);
}

TEST(PosixChildRunner, KilledChildShowsItsSignal) {
  std::string output;
  CHILD_OUTCOME outcome = run(shell("echo before; kill -9 $$"), output);
  ASSERT_TRUE(outcome.started);
  EXPECT_EQ("before\n", output);
  ASSERT_TRUE(WIFSIGNALED(outcome.wait_status));
  EXPECT_EQ(SIGKILL, WTERMSIG(outcome.wait_status));
}

TEST(PosixChildRunner, TimeLimitKillsTheWholeProcessGroup) {
  std::string output;
  double started = monotonic_seconds();
  // wait keeps the shell alive past the 0.5 s limit. Killing the shell alone would leave the
  // background sleep running, which ends_within() would notice.
  CHILD_OUTCOME outcome = run(shell("sleep 30 & echo $!; wait"), output, 0.5);
  // The bounds here leave a loaded machine room and still fail a wait for the 30 s sleep.
  EXPECT_LT(monotonic_seconds() - started, 20.0);
  EXPECT_TRUE(outcome.started);
  EXPECT_TRUE(outcome.timed_out);
  int background = atoi(output.c_str());
  ASSERT_GT(background, 0) << output;
  EXPECT_TRUE(ends_within(background, 5)) << "background child " << background << " survived";
}

TEST(PosixChildRunner, TimeLimitFollowsTheClockSeam) {
  FAKE_CLOCK clock;
  std::atomic<bool> done{false};
  std::thread advancer([&] {
    while (!done) {
      clock.advance(60);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::string output;
  double started = monotonic_seconds();
  // 900 fake seconds pass after 15 steps of 60, about 75 ms of real time. A runner that measured
  // real time would see sleep end by itself after 30 s and report no timeout.
  CHILD_OUTCOME outcome = run({"sleep", "30"}, output, 15 * 60);
  done = true;
  // Joined before clock goes out of scope, as the thread uses it by reference.
  advancer.join();
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_LT(monotonic_seconds() - started, 20.0);
}

// End of file on the pipe cannot be the sign that the child is done: waiting for it would run into
// the 25 s limit. The shell's own exit has to be enough.
TEST(PosixChildRunner, ChildThatLeavesThePipeToADescendantStillFinishes) {
  std::string output;
  double started = monotonic_seconds();
  // The background sleep keeps the pipe's write end open after the shell exits.
  CHILD_OUTCOME outcome = run(shell("sleep 30 & echo $!"), output, 25);
  EXPECT_LT(monotonic_seconds() - started, 20.0);
  EXPECT_FALSE(outcome.timed_out);
  int background = atoi(output.c_str());
  ASSERT_GT(background, 0) << output;
  kill(background, SIGKILL);
}

// Wants every child stopped and moves the fake clock on by step at each question, so the
// graces pass in a few real slices.
class STOPPING_WATCH : public CHILD_WATCH {
 public:
  // In force for the object's lifetime, which must end before that of the clock it refers to.
  STOPPING_WATCH(FAKE_CLOCK& clock, double step) : clock_(clock), step_(step) { previous_ = install_child_watch(this); }
  ~STOPPING_WATCH() override { install_child_watch(previous_); }
  bool stop_waiting() override {
    clock_.advance(step_);
    return true;
  }

 private:
  FAKE_CLOCK& clock_;
  double step_;
  CHILD_WATCH* previous_;
};

TEST(PosixChildRunner, WatchEndsAChildWithTermThenKillAndReapsIt) {
  const double cut = POSIX_CHILD_RUNNER::CUT_GRACE;
  const double term = POSIX_CHILD_RUNNER::TERM_GRACE;
  struct CASE {
    const char* name;
    std::string script;  // prints its own pid, then that of a descendant in its group
    double step;
    bool cut_short;
    int signal_number;  // 0: exited by itself
    // Fake seconds run() may take. With graces of 3 and 5, SIGTERM comes at 3 and must end the
    // first child before 8, so 3 to 7. The second ignores SIGTERM, as does its sleep by
    // inheritance, and falls to SIGKILL, so 8 to 10. The third moves the clock just 0.01 per
    // question and exits within the first grace, so 0 to 2.
    double min_waited, max_waited;
  } cases[] = {
      {"ends on SIGTERM", "echo $$; sleep 30 & echo $!; wait", 1, true, SIGTERM, cut, cut + term - 1},
      {"outlives SIGTERM", "trap '' TERM; echo $$; sleep 30 & echo $!; wait", 1, true, SIGKILL, cut + term,
       cut + term + 2},
      {"ends within the grace", "echo $$; sleep 0.2 & echo $!; wait", 0.01, false, 0, 0, cut - 1},
  };
  for (const CASE& c : cases) {
    FAKE_CLOCK clock;
    STOPPING_WATCH watch(clock, c.step);
    std::string output;
    double start = clock.now();
    CHILD_OUTCOME outcome = run(shell(c.script), output, 60);
    double waited = clock.now() - start;
    EXPECT_TRUE(outcome.started) << c.name;
    EXPECT_FALSE(outcome.timed_out) << c.name;
    EXPECT_EQ(c.cut_short, outcome.cut_short) << c.name;
    if (c.signal_number) {
      ASSERT_TRUE(WIFSIGNALED(outcome.wait_status)) << c.name;
      EXPECT_EQ(c.signal_number, WTERMSIG(outcome.wait_status)) << c.name;
    } else {
      ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << c.name;
      EXPECT_EQ(0, WEXITSTATUS(outcome.wait_status)) << c.name;
    }
    EXPECT_GE(waited, c.min_waited) << c.name;
    EXPECT_LE(waited, c.max_waited) << c.name;
    std::istringstream lines(output);
    int child = 0;
    int descendant = 0;
    ASSERT_TRUE(lines >> child >> descendant) << c.name << ": " << output;
    // Reaped: not even a zombie is left to answer.
    EXPECT_EQ(-1, kill(child, 0)) << c.name;
    // Signal 0 merely probes. ESRCH means no such process, whereas EPERM would mean that one
    // exists.
    EXPECT_EQ(ESRCH, errno) << c.name;
    EXPECT_TRUE(ends_within(descendant, 5)) << c.name << ": descendant " << descendant << " survived";
  }
}

TEST(PosixChildRunner, WithoutAWatchNothingIsCut) {
  ASSERT_EQ(nullptr, current_child_watch());
  std::string output;
  CHILD_OUTCOME outcome = run(shell("sleep 0.3; echo done"), output, 10);
  EXPECT_FALSE(outcome.cut_short);
  EXPECT_EQ("done\n", output);
}

void ignore_alarm(int) {}

TEST(PosixChildRunner, SurvivesFrequentInterruptions) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = ignore_alarm;  // no SA_RESTART: every blocking call sees EINTR
  struct sigaction previous;
  sigaction(SIGALRM, &action, &previous);
  // Interval and first expiry are both 5000 microseconds, so the 0.3 s sleep alone spans about 60
  // alarms.
  struct itimerval every = {{0, 5000}, {0, 5000}};
  struct itimerval stopped = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &every, nullptr);
  std::string output;
  CHILD_OUTCOME outcome = run(shell("echo start; sleep 0.3; echo end"), output, 20);
  // The timer stops before the old handler returns: an alarm under the default action would end
  // the test program.
  setitimer(ITIMER_REAL, &stopped, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_TRUE(outcome.started);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ("start\nend\n", output);
  EXPECT_TRUE(WIFEXITED(outcome.wait_status));
}

TEST(UntranslatedEnvironment, ReplacesLocaleVariablesAndKeepsTheRest) {
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANG", "fr_FR.UTF-8", 1);
  setenv("VBOX_USER_HOME", "/some/home", 1);
  std::vector<std::string> environment = untranslated_environment();
  unsetenv("LC_ALL");
  unsetenv("LANG");
  unsetenv("VBOX_USER_HOME");
  std::string locale = untranslated_locale();
  EXPECT_TRUE(locale == "C.UTF-8" || locale == "C.utf8" || locale == "en_US.UTF-8" || locale == "en_US.utf8" ||
              locale == "C")
      << locale;
  int lc_all = 0;
  int lang = 0;
  bool home = false;
  for (const std::string& entry : environment) {
    if (entry.rfind("LC_ALL=", 0) == 0) {
      ++lc_all;
      EXPECT_EQ("LC_ALL=" + locale, entry);
    }
    if (entry.rfind("LANG=", 0) == 0) {
      ++lang;
      EXPECT_EQ("LANG=" + locale, entry);
    }
    if (entry == "VBOX_USER_HOME=/some/home") home = true;
  }
  // Exactly one entry each: adding the new value beside the inherited one would count 2 and leave
  // it open which of them the child takes.
  EXPECT_EQ(1, lc_all);
  EXPECT_EQ(1, lang);
  EXPECT_TRUE(home);
}

}  // namespace
