/*
 * Checks how a run ends: the marker left in the slot directory, the lock, the exit status and the
 * last log line. The endings that never return run inside EXPECT_EXIT, which gives them a child
 * process and matches that child's stderr. What the child does to memory is lost to the test, so
 * the checks afterwards read slot files or the shared client channel. Calls expected to fail with
 * -108 run in the test process itself, where an unexpected exit would end the whole test program.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/runtime.h"
#include "api/runtime_test_support.h"
#include "lib/clock.h"

namespace {

using testing::ExitedWithCode;

// Starts the runtime core without a timer thread, so the exit path under test has no thread to
// join.
class RuntimeFinishTest : public SLOT_TEST {
 protected:
  void start(int owns_slot) {
    RUNTIME_OPTIONS options = driver_options();
    options.owns_slot = owns_slot;
    // With no liveness watch, a missing heartbeat cannot add lines to the log or end the run.
    options.watch_client = 0;
    ASSERT_NO_FATAL_FAILURE(start_with_client(options));
  }
};

TEST_F(RuntimeFinishTest, FinishWritesTheMarkerReleasesTheLockAndExits) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_TRUE(runtime_state().slot_lock.locked);
  ASSERT_TRUE(path_exists("vorna_lockfile"));
  // The pattern ends in $, so the closing line must be the last thing written to stderr.
  EXPECT_EXIT(vorna_finish(3), ExitedWithCode(3),
              " called vorna_finish\\(3\\)\n.* finished with status 3: the guest's own exit status; the client "
              "reports it to the project as failed\\.\n$");
  // A null note leaves the marker at the status line alone; a note would add two more lines.
  EXPECT_EQ(slot_file("vorna_finish_called"), "3\n");
  EXPECT_FALSE(path_exists("vorna_lockfile"));
}

// The third marker line is written whenever there is a note: "notice" when the flag is set, empty
// when it is not. The second child opens the marker with "w", so nothing of the first one's longer
// text remains.
TEST_F(RuntimeFinishTest, NotesAndTheNoticeFlag) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  EXPECT_EXIT(vorna_finish_with_note(1, "Guest ran out of disk", true), ExitedWithCode(1),
              " finished with status 1: .*; note: Guest ran out of disk\\.\n$");
  EXPECT_EQ(slot_file("vorna_finish_called"), "1\nGuest ran out of disk\nnotice\n");
  EXPECT_EXIT(vorna_finish_with_note(0, "done", false), ExitedWithCode(0), "");
  EXPECT_EQ(slot_file("vorna_finish_called"), "0\ndone\n\n");
}

// A clock whose pauses last until the timer thread has gone quiet (as two real seconds would),
// or at most five real seconds.
class QUIET_WAIT_CLOCK : public CLOCK {
 public:
  double now() override { return now_; }
  // During the finish's two-second wait it is timer_pass that sets stopped, once the last report
  // is out. The five-second limit keeps a lost report from hanging the test.
  void pause(double seconds) override {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!runtime_state().stopped && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    now_ = now_ + seconds;
  }

 private:
  // Atomic because the worker advances the time while the timer thread may read it.
  std::atomic<double> now_{1000000.0};
};

TEST_F(RuntimeFinishTest, FinishSendsTheLastReportBeforeItWaits) {
  RUNTIME_OPTIONS options = driver_options();
  options.watch_client = 0;
  options.report_progress = 1;
  ASSERT_NO_FATAL_FAILURE(start_with_client(options));
  // The detached thread stands in for the timer thread. The clock on the child's stack stays valid
  // for it, because exit() does not unwind the stack.
  EXPECT_EXIT(
      {
        QUIET_WAIT_CLOCK clock;
        install_clock(&clock);
        // Passes start with the finish: an earlier pass's report, never taken by this client,
        // would hold the channel the last report needs.
        std::thread timer([] {
          while (!runtime_state().finish_called) std::this_thread::yield();
          while (!runtime_state().stopped) timer_pass();
        });
        timer.detach();
        vorna_finish(0);
      },
      ExitedWithCode(0), "");
  // vorna_finish stores 1.0 before it raises finish_called, so a pass that starts on that flag
  // reports the full fraction.
  EXPECT_NE(take(client_->status_out).find("<fraction_done>1.000000e+00</fraction_done>"), std::string::npos);
  EXPECT_FALSE(path_exists("vorna_finish_called"));
}

TEST_F(RuntimeFinishTest, WithoutTheSlotNoMarkerAndNoLock) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  EXPECT_FALSE(path_exists("vorna_lockfile"));
  EXPECT_EXIT(
      {
        vorna_finish(5);
      },
      ExitedWithCode(5), "");
  EXPECT_FALSE(path_exists("vorna_finish_called"));
}

TEST_F(RuntimeFinishTest, TemporaryExitMarker) {
  struct CASE {
    int delay;
    const char* reason;
    bool notice;
    const char* marker;
    const char* closing;  // the log's last line
  };
  // The last row shows that the notice flag counts only together with a reason: with a null reason
  // the marker is just the delay.
  const CASE cases[] = {
      {600, "VM hypervisor busy", true, "600\nVM hypervisor busy\nnotice\n", " rescheduled in 600 s: VM hypervisor busy\n$"},
      {86400, "later", false, "86400\nlater\n", " rescheduled in 86400 s: later\n$"},
      {30, nullptr, true, "30\n", " rescheduled in 30 s: no reason given\n$"},
  };
  ASSERT_NO_FATAL_FAILURE(start(0));
  for (const CASE& c : cases) {
    EXPECT_EXIT(vorna_temporary_exit(c.delay, c.reason, c.notice), ExitedWithCode(0), c.closing);
    EXPECT_EQ(slot_file("vorna_temporary_exit"), c.marker);
  }
}

TEST_F(RuntimeFinishTest, UnwritableTemporaryExitLetsTheTaskGoOn) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  // A directory of that name makes fopen fail, so the call returns before anything is released.
  ASSERT_EQ(mkdir("vorna_temporary_exit", 0700), 0);
  EXPECT_EQ(vorna_temporary_exit(60, "again", false), -108);
  EXPECT_TRUE(runtime_state().slot_lock.locked);
}

TEST_F(RuntimeFinishTest, TemporaryExitOnAFullDiskLeavesNoMarker) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  // Opens fine; every write fails for want of space.
  ASSERT_EQ(symlink("/dev/full", "vorna_temporary_exit"), 0);
  // The short text fits in the stdio buffer, so both fprintf calls succeed and the failure first
  // appears at fclose.
  EXPECT_EQ(vorna_temporary_exit(86400, "VM job unmanageable, restarting later.", false), -108);
  struct stat left;
  // lstat looks at the link itself, which remove() deletes without touching the device behind it.
  EXPECT_NE(lstat("vorna_temporary_exit", &left), 0) << "a cut marker would mean a restart at once";
  EXPECT_TRUE(runtime_state().slot_lock.locked);
}

TEST_F(RuntimeFinishTest, HeldLockMeansATemporaryExitAfterOneRetry) {
  LOCKED_FILE other_process;  // locks belong to this process; the start runs in a child
  ASSERT_EQ(other_process.acquire("vorna_lockfile"), 0);
  EXPECT_EXIT(
      {
        RUNTIME_OPTIONS options = driver_options();
        options.owns_slot = 1;
        runtime_core_start(options);
      },
      ExitedWithCode(0),
      " Can't acquire lockfile \\(-154\\) - waiting 35s\n.* Can't acquire lockfile \\(-154\\) - exiting\n"
      ".* rescheduled in 600 s: Waiting to acquire lock\n$");
  EXPECT_EQ(slot_file("vorna_temporary_exit"), "600\nWaiting to acquire lock\n");
  // The child never held the lock, so its exit path skips the release and leaves the holder's file
  // in place.
  EXPECT_TRUE(path_exists("vorna_lockfile"));
}

// What the closing line says for each kind of ending.
TEST(ClosingLine, SaysHowTheRunEndedAndWhatFollows) {
  // Each pair is the produced line, then the expected one. In the note case both line breaks
  // become spaces, the trailing ones are trimmed, and the escape byte is then spelled out as \x1b.
  // An empty note or reason counts as none.
  const std::pair<std::string, std::string> lines[] = {
      {finish_closing_line(0, nullptr), "finished with status 0: the task is done; the client reports it to the project."},
      {finish_closing_line(static_cast<int>(0x80BB0004u), nullptr),
       "finished with status -2135228412 (0x80BB0004, VBOX_E_FILE_ERROR): the task cannot be run; the client "
       "reports it to the project as failed."},
      {finish_closing_line(-148, ""), "finished with status -148 (exec() failed): the task cannot be run; the client "
                                      "reports it to the project as failed."},
      {finish_closing_line(194, nullptr), "finished with status 194: the task was aborted, or its VM stopped early "
                                          "without a status; the client reports it to the project as failed."},
      // A guest's note stays on the one line, its control characters shown, not sent.
      {finish_closing_line(0, "All done.\nBye\x1b[2J\r\n"),
       "finished with status 0: the task is done; the client reports it to the project; note: "
       "All done. Bye\\x1b[2J."},
      {temporary_exit_closing_line(86400, "Detection of VM Hypervisor failed."),
       "rescheduled in 86400 s: Detection of VM Hypervisor failed."},
      {temporary_exit_closing_line(600, ""), "rescheduled in 600 s: no reason given"},
  };
  for (const auto& line : lines) EXPECT_EQ(line.second, line.first);
}

TEST_F(RuntimeFinishTest, AnExitOfItsOwnSaysTheClientStartsTheTaskAgain) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  EXPECT_EXIT(runtime_exit(0), ExitedWithCode(0),
              " stopped with status 0 before the task ended; the client starts it again\n$");
}

// Registered with atexit, so it runs inside exit(), after runtime_exit_closing has set the crash
// exit status.
void crash_during_teardown() { raise(SIGSEGV); }

TEST_F(RuntimeFinishTest, CrashDuringTeardownEndsWithTheExitStatus) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  EXPECT_EXIT(
      {
        atexit(crash_during_teardown);
        runtime_exit(3);
      },
      ExitedWithCode(3), "SIGSEGV: segmentation violation\nStack trace \\(");
  // No exit has begun in the test process, so this child still has the ordinary crash status 193;
  // the 3 above was set in the other child.
  EXPECT_EXIT(raise(SIGSEGV), ExitedWithCode(193), "SIGSEGV: segmentation violation");
}

}  // namespace
