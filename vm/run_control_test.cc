/*
 * Drives the VM's state polls, start, stop, pause and process tracking against scripted VBoxManage
 * replies, a fake clock and forked children that take the place of the VM process. A test queues
 * replies by command, calls a method of vm, then compares the commands sent, the pauses taken, the
 * lines logged and the flags left behind. A runner or clock created inside a test takes the calls
 * while it lives, and the fixture's own serves again afterwards. log_messages hands over the lines
 * logged since it was last asked, so the order of the checks within a test matters.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "vm/vm_test_support.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Command = std::vector<std::string>;

// Shaped like the output of showvminfo --machinereadable, with the state between other lines.
// VMStateChangeTime begins with the same letters, but the marker refresh_state searches for
// includes the equals sign and the quote, so that line cannot be taken for the state.
std::string state_output(const std::string& state) {
  return "name=\"vorna_0123456789abcdef\"\nmemory=512\nVMState=\"" + state +
         "\"\nVMStateChangeTime=\"2024-05-01T10:00:00.000000000\"\n";
}

// A child that waits to be killed, standing in for the VM process.
class STAND_IN_PROCESS {
 public:
  STAND_IN_PROCESS() {
    pid = fork();
    if (pid == 0) {
      // pause() returns once a signal has been handled, so the loop is what keeps the child from
      // running on into the test's own code.
      for (;;) pause();
    }
  }
  ~STAND_IN_PROCESS() {
    // pid is -1 after a reap or a failed fork. The check is needed because kill(-1, SIGKILL) would
    // go to every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Kills it and reaps it, so it no longer exists.
  void end() {
    // Needs a child that has not been reaped yet, since pid goes to kill unchecked; the clocks and
    // reply actions below therefore call end() at one exact moment and not repeatedly.
    kill(pid, SIGKILL);
    // Killing alone is not enough: until it is waited for, the child stays a zombie and its id
    // still exists.
    reap_soon();
  }
  // The wait status once it ended within two seconds, or -1 (it is left running).
  int reap_soon() {
    int status = 0;
    // 400 tries 5 ms apart make up the two seconds. These are real sleeps, because the child lives
    // outside the fake clock.
    for (int i = 0; i < 400; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      usleep(5000);
    }
    // pid is kept here, so the destructor still kills and reaps the child.
    return -1;
  }
  // The wait status once it ended (blocking).
  int reap() {
    // Blocks for as long as the child lives, so a test that calls this must already have seen to
    // its death; reap_soon is the choice where a surviving child should fail the test instead of
    // hanging it.
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  // The child's id while it is still to be reaped, -1 afterwards. Tests copy it into
  // vm.vm_process_id, and that copy does not change when the child is reaped.
  pid_t pid;
};

class RunControlTest : public VM_TEST {
 protected:
  const std::string& name() const { return vm.machine_name; }
  // The VM as this run started it, never seen active by a poll; the log starts afresh.
  void started_by_this_run(const STAND_IN_PROCESS& process) {
    // With vm_active false and start_confirmed true, stop_machine goes ahead only because the
    // process runs, and it then judges the stop by that process ending and not by the flags
    // VirtualBox's answers set.
    vm.vm_active = false;
    vm.start_confirmed = true;
    vm.vm_process_id = process.pid;
    log();
  }
};

// Covers the eleven states of STATE_TABLE and three outside it: poweroff, saved and aborted-saved,
// which clear the table's flags. vm_stopped is not in the table but set by name, so aborted is
// both crashed and stopped, while gurumeditation is crashed and stuck but not stopped.
// aborted-saved shows that the whole name is compared: a prefix match would take it for aborted.
TEST_F(RunControlTest, StateFlags) {
  struct CASE {
    const char* state;
    bool active, paused, saving, restoring, crashed, stuck, stopped;
  } cases[] = {
      {"running", true, false, false, false, false, false, false},
      {"paused", true, true, false, false, false, false, false},
      {"starting", true, false, false, false, false, false, false},
      {"stopping", true, false, false, false, false, false, false},
      {"saving", true, false, true, false, false, false, false},
      {"restoring", true, false, false, true, false, false, false},
      {"livesnapshotting", true, false, false, false, false, false, false},
      {"deletingsnapshotlive", true, false, false, false, false, false, false},
      {"deletingsnapshotlivepaused", true, false, false, false, false, false, false},
      {"aborted", false, false, false, false, true, false, true},
      {"gurumeditation", false, false, false, false, true, true, false},
      {"poweroff", false, false, false, false, false, false, true},
      {"saved", false, false, false, false, false, false, false},
      {"aborted-saved", false, false, false, false, false, false, false},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("showvminfo", state_output(c.state));
    // Each flag starts as the opposite of what is expected, so one the poll forgets to write is
    // caught even where the expected value is false.
    vm.vm_active = !c.active;
    vm.vm_paused = !c.paused;
    vm.vm_saving = !c.saving;
    vm.vm_restoring = !c.restoring;
    vm.vm_crashed = !c.crashed;
    vm.vm_stuck = !c.stuck;
    vm.vm_stopped = !c.stopped;
    ASSERT_EQ(0, vm.refresh_state(false)) << c.state;
    EXPECT_EQ(c.active, vm.vm_active) << c.state;
    EXPECT_EQ(c.paused, vm.vm_paused) << c.state;
    EXPECT_EQ(c.saving, vm.vm_saving) << c.state;
    EXPECT_EQ(c.restoring, vm.vm_restoring) << c.state;
    EXPECT_EQ(c.crashed, vm.vm_crashed) << c.state;
    EXPECT_EQ(c.stuck, vm.vm_stuck) << c.state;
    EXPECT_EQ(c.stopped, vm.vm_stopped) << c.state;
    EXPECT_THAT(own.commands, ElementsAre(Command{"showvminfo", name(), "--machinereadable"}));
  }
  EXPECT_FALSE(slot.exists("vbox_replay.txt")) << "state polls are not traced";
}

// The first old state is poweroff because refresh_state assumes it when no poll has been made
// since forget_last_vm_state. The second poll sees running again and so logs nothing.
TEST_F(RunControlTest, StateChangesAreLoggedOnlyWithLogging) {
  runner.answer("showvminfo", {FAKE_REPLY(state_output("running")), FAKE_REPLY(state_output("running")),
                               FAKE_REPLY(state_output("saved")), FAKE_REPLY(state_output("poweroff"))});
  log();
  vm.refresh_state(true);
  vm.refresh_state(true);
  EXPECT_THAT(log_messages(), ElementsAre("VM state change detected. (old = 'poweroff', new = 'running')"));
  EXPECT_EQ("running", vboxmanage::last_vm_state);
  // saved is missing from STATE_TABLE, so this poll logs two lines: first that the state is not a
  // running one, then the change.
  vm.refresh_state(true);
  EXPECT_THAT(log_messages(), ElementsAre("VM is no longer is a running state. It is in 'saved'.",
                                          "VM state change detected. (old = 'running', new = 'saved')"));
  // The flags follow this poll to poweroff, but last_vm_state stays at saved, so a later logged
  // poll would still report the change from saved.
  vm.refresh_state(false);
  EXPECT_THAT(log_messages(), IsEmpty());
  EXPECT_EQ("saved", vboxmanage::last_vm_state) << "only logged polls move the last state";
}

// A poll that brings no usable answer must not look like a stopped VM. -148 is ERR_EXEC, the
// result refresh_state starts with and keeps unless it finds a state; a poll cut short gives
// VBOXMANAGE_CANCELLED instead, so the caller can tell a waiting request from lost contact.
TEST_F(RunControlTest, FailedPollKeepsTheFlags) {
  CHILD_OUTCOME timed_out = FAKE_REPLY::started_normally();
  timed_out.timed_out = true;
  CHILD_OUTCOME cut = FAKE_REPLY::started_normally();
  cut.cut_short = true;
  // Three of the outputs contain a state although the poll failed. That text must be ignored: the
  // marker is searched for only when vbm_popen returned 0. The row without a state line is the
  // other way round, a command that succeeds but says nothing about the state.
  struct CASE {
    const char* name;
    std::string output;
    CHILD_OUTCOME outcome;
    int result;
    size_t logged;
  } cases[] = {{"command failed", GENERIC_FAILURE_OUTPUT + state_output("poweroff"), FAKE_REPLY::started_normally(),
                -148, 0},
               {"no state line", "name=\"vorna_0123456789abcdef\"\n", FAKE_REPLY::started_normally(), -148, 0},
               // Lost contact, as any other failed poll.
               {"past the poll's limit", state_output("running"), timed_out, -148, 0},
               // Not lost contact: the caller obeys the request that cut it.
               {"cut short", state_output("poweroff"), cut, VBOXMANAGE_CANCELLED, 1}};
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("showvminfo", {FAKE_REPLY{c.output, c.outcome, {}}});
    // Both flags are set so that applying a state from the outputs would show: poweroff would
    // clear both, and running would clear vm_paused.
    vm.vm_active = true;
    vm.vm_paused = true;
    log();
    EXPECT_EQ(c.result, vm.refresh_state(true)) << c.name;
    EXPECT_TRUE(vm.vm_active && vm.vm_paused) << c.name;
    EXPECT_EQ(1u, own.commands.size()) << "no retries";
    // The limit given through within() must reach the runner, or a VBoxManage that hangs would
    // hold up the poll.
    EXPECT_EQ(STATE_POLL_TIME_LIMIT, own.last_time_limit) << c.name;
    EXPECT_EQ(c.logged, log_messages().size()) << c.name;
  }
}

TEST_F(RunControlTest, ActivePollReadsTheLogTailAndRelaysGuestLines) {
  // 9000 bytes are more than the tail of at most 8192, so the tail begins in the middle of the
  // filler. The broken line is dropped, which is why vm_log_text is expected to start exactly at
  // the guest line after it.
  std::string filler(9000, 'x');
  write_vm_log("00:00:00.000001 VirtualBox VM 7.0.18 r162988 linux.amd64 release log\n"
               "00:00:00.000002 Process ID: 4242\n" + filler +
               "\n00:00:05.100000 VMMDev: Guest Log: job started\n00:00:06.000000 VERR_SVM_IN_USE seen\n");
  vm.vm_process_id = 4242;
  runner.answer("showvminfo", state_output("running"));
  log();
  vm.refresh_state(false);
  EXPECT_LE(vm.vm_log_text.size(), 8192u);
  EXPECT_EQ(0u, vm.vm_log_text.find("00:00:05.100000 VMMDev: Guest Log: job started\n"));
  EXPECT_TRUE(vm.log_shows_extensions_busy());
  // The guest line is relayed although refresh_state was called with false: that argument governs
  // the state lines and not the guest's.
  EXPECT_THAT(log_messages(), ElementsAre("Guest Log: job started"));

  // The VM wrote a last error and stopped: the poll that sees it stopped still reads it.
  write_vm_log("00:00:00.000001 VirtualBox VM 7.0.18 r162988 linux.amd64 release log\n"
               "00:00:09.000000 VERR_NO_MEMORY while growing the heap\n");
  runner.answer("showvminfo", state_output("poweroff"));
  vm.refresh_state(false);
  EXPECT_FALSE(vm.vm_active);
  EXPECT_NE(std::string::npos, vm.vm_log_text.find("VERR_NO_MEMORY")) << "the last words are read";

  // A marker text that a reread would overwrite. The VM was inactive before this poll and is
  // inactive after it, so refresh_state skips read_vm_log.
  vm.vm_log_text = "kept";
  vm.refresh_state(false);
  EXPECT_EQ("kept", vm.vm_log_text) << "a VM already stopped is not reread";

  // A large log is not doubled on the slot's disk by the polls; reporting the logs copies it.
  EXPECT_FALSE(std::ifstream(in_slot("VBox.log")).good());
  vm.report_hypervisor_logs(false);
  EXPECT_TRUE(std::ifstream(in_slot("VBox.log")).good());
}

TEST_F(RunControlTest, PollsFollowTheLogWhereverItsNewBytesLie) {
  // The log stays open between polls: lines appended in place, lines further back than the
  // tail, a log rotated by a new start, and one removed and written again must all be seen.
  const std::string header = "00:00:00.000001 VirtualBox VM 7.0.18 r162988 linux.amd64 release log\n"
                             "00:00:00.000002 Process ID: 4242\n";
  const std::string log_path = in_slot(vm.machine_name + "/Logs/VBox.log");
  // Appending keeps the same file, so a reader that holds it open finds the new bytes behind its
  // old position.
  auto append = [&](const std::string& text) {
    std::ofstream(log_path, std::ios::app) << text;
  };
  // Puts a new file at the log's path, moving the old one aside or, for a null old_name, deleting
  // it. In both cases a handle still open goes on showing the old file, so the reader has to
  // notice that the path now names another one. A failed ASSERT leaves just this lambda, not the
  // test.
  auto replace = [&](const std::string& text, const char* old_name) {
    if (old_name) {
      ASSERT_EQ(0, rename(log_path.c_str(), in_slot(vm.machine_name + "/Logs/" + old_name).c_str()));
    } else {
      ASSERT_EQ(0, unlink(log_path.c_str()));
    }
    write_vm_log(text);
  };
  // The steps build on each other: they change the same log in turn, with one poll after each, and
  // a poll must relay what is new since the one before. Reordering them changes what is expected.
  struct STEP {
    const char* name;
    std::function<void()> change;
    // Guest lines this poll must relay, without repeats from earlier steps. An unfinished line is
    // held back: "fo" relays nothing, and after "ur" and the line end the next poll relays "Guest
    // Log: four" in one piece.
    std::vector<std::string> relayed;
    // Text vm_log_text must contain after the poll. Unlike the relayed lines it may come from an
    // unfinished line, as "fo" does.
    const char* in_tail;
  } steps[] = {
      {"first poll", [&] { write_vm_log(header + "00:00:01.000000 VMMDev: Guest Log: one\n"); }, {"Guest Log: one"},
       "one"},
      {"appended", [&] { append("00:00:02.000000 VMMDev: Guest Log: two\n"); }, {"Guest Log: two"}, "two"},
      {"more than the tail",
       [&] {
         // Over 9000 bytes follow the guest line, so it lies outside the tail. Relaying must read
         // on from where the last poll ended; a search of the tail alone would lose the line.
         append("00:00:03.000000 VMMDev: Guest Log: three\n" + std::string(9000, 'x') + "\n00:00:04.000000 end\n");
       },
       {"Guest Log: three"}, "00:00:04.000000 end"},
      {"a line completed", [&] { append("00:00:05.000000 VMMDev: Guest Log: fo"); }, {}, "fo"},
      {"", [&] { append("ur\n"); }, {"Guest Log: four"}, "four"},
      {"rotated", [&] { replace(header + "00:00:06.000000 VMMDev: Guest Log: new start\n", "VBox.log.1"); },
       {"Guest Log: new start"}, "new start"},
      {"removed and written again",
       [&] { replace(header + "00:00:07.000000 VMMDev: Guest Log: again\nVERR_SVM_IN_USE\n", nullptr); },
       {"Guest Log: again"}, "VERR_SVM_IN_USE"},
  };
  vm.vm_process_id = 4242;
  runner.answer("showvminfo", state_output("running"));
  log();
  for (const STEP& step : steps) {
    step.change();
    vm.refresh_state(false);
    EXPECT_EQ(step.relayed, log_messages()) << step.name;
    EXPECT_NE(std::string::npos, vm.vm_log_text.find(step.in_tail)) << step.name;
  }
  EXPECT_EQ(std::string::npos, vm.vm_log_text.find("one")) << "the tail is the new log's";
}

TEST_F(RunControlTest, OnlyTheTearDownLeavesACopyOfTheVmsLog) {
  // The start, the polls and a stop copy nothing: the VM's own log stays in its folder. The
  // tear-down removes the folder, so the slot keeps a copy of the VM's last words.
  auto copied = [this] {
    std::ifstream in(in_slot("VBox.log"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The reply's action writes the log while startvm runs. It has to be then: start_machine marks
  // the log before the command, and one that was already there counts as left from an earlier
  // start, so its process id would not be accepted.
  runner.answer("startvm", {FAKE_REPLY("", FAKE_REPLY::started_normally(), [this] {
                  write_vm_log("00:00:00.000002 Process ID: 4242\n00:00:09.000000 the VM's last words\n");
                })});
  ASSERT_EQ(0, vm.start_machine());
  runner.answer("showvminfo", state_output("running"));
  vm.refresh_state(false);
  runner.answer("showvminfo", state_output("poweroff"));
  vm.power_down();
  EXPECT_FALSE(std::ifstream(in_slot("VBox.log")).good());
  vm.tear_down();
  EXPECT_NE(std::string::npos, copied().find("the VM's last words"));
}

TEST_F(RunControlTest, VanishedVmProcessIsReported) {
  STAND_IN_PROCESS process;
  vm.vm_process_id = process.pid;
  vm.start_confirmed = true;
  // VirtualBox gives the same answer to both polls, so the report can come only from the process
  // check refresh_state makes before it asks.
  runner.answer("showvminfo", state_output("poweroff"));
  log();
  vm.refresh_state(false);
  EXPECT_THAT(log_messages(), IsEmpty());
  kill(process.pid, SIGKILL);
  // The killed child has to be reaped before the next poll, because a zombie still occupies its
  // process id.
  process.reap();
  vm.refresh_state(false);
  EXPECT_THAT(log_messages(), ElementsAre("Status Report: virtualbox/vboxheadless is no longer running."));
}

// Runs an action after every pause, with the number of pauses so far.
class ACTING_CLOCK : public FAKE_CLOCK {
 public:
  explicit ACTING_CLOCK(std::function<void(size_t)> action) : action_(std::move(action)) {}
  void pause(double seconds) override {
    // The pause is recorded before the action runs, so the count includes it: the first pause
    // passes 1.
    FAKE_CLOCK::pause(seconds);
    action_(pauses().size());
  }

 private:
  std::function<void(size_t)> action_;
};

// start_machine counts a poll before comparing it with START_POLL_LIMIT, so it gives up when the
// count passes 45, at the 46th. A pause of one second comes before each look, hence 46 pauses, and
// -182 is ERR_TIMEOUT.
TEST_F(RunControlTest, StartGivesUpAfter46Polls) {
  // The new log exists but has no Process ID line, so each look at it comes back without an id.
  runner.answer("startvm", {FAKE_REPLY("Waiting for VM \"x\" to power on...\n", FAKE_REPLY::started_normally(),
                                       [this] { write_vm_log("00:00:00.000100 Log opened\n"); })});
  // Without headless mode the command carries no --type words, which the exact comparison of the
  // commands below relies on.
  vm.run_headless = false;
  log();
  EXPECT_EQ(-182, vm.start_machine());
  EXPECT_EQ(std::vector<double>(46, 1.0), clock.pauses());
  EXPECT_THAT(runner.commands, ElementsAre(Command{"startvm", name()}));
  EXPECT_THAT(log_messages(), ElementsAre("Starting VM. (vorna_0123456789abcdef, slot#7)", "VM failed to start."));
  EXPECT_FALSE(vm.start_confirmed);
}

TEST_F(RunControlTest, StartThatFailsWithoutACodeLogsItsExitStatus) {
  CHILD_OUTCOME exit_1 = FAKE_REPLY::started_normally();
  // Wait statuses as waitpid encodes them on Linux: the exit code sits in the second byte, so 1 <<
  // 8 is an exit with 1, while a bare signal number means the process was killed by that signal.
  exit_1.wait_status = 1 << 8;
  CHILD_OUTCOME killed = FAKE_REPLY::started_normally();
  killed.wait_status = SIGSEGV;
  // An exit status of 1 without a code in the output does not make vbm_popen fail, so those two
  // starts go on to wait for the process and end in -182. The killed VBoxManage fails the command
  // itself with -148, and its exit status is reported as missing.
  struct CASE {
    FAKE_REPLY reply;
    int result;
    const char* status_line;
  } cases[] = {
      {FAKE_REPLY("", exit_1), -182, "VBoxManage startvm exited with status 1."},
      {FAKE_REPLY("\x01\x7f garbled", exit_1), -182, "VBoxManage startvm exited with status 1."},
      {FAKE_REPLY("", killed), -148, "VBoxManage startvm ended without an exit status."},
  };
  for (const CASE& c : cases) {
    FAKE_CLOCK own_clock;
    FAKE_CHILD_RUNNER own;
    own.answer("startvm", {c.reply});
    log();
    EXPECT_EQ(c.result, vm.start_machine()) << c.status_line;
    std::vector<std::string> messages = log_messages();
    EXPECT_THAT(messages, Contains(c.status_line));
    EXPECT_EQ("VM failed to start.", messages.back());
    EXPECT_FALSE(vm.start_confirmed);
  }
  // The local runner and clock are gone here, so the fixture's runner answers. This start
  // succeeds, to show that the status lines belong to the failures alone.
  runner.answer("startvm", {FAKE_REPLY("", FAKE_REPLY::started_normally(), [this] {
                  write_vm_log("00:00:00.000200 Process ID: 31337\n");
                })});
  log();
  EXPECT_EQ(0, vm.start_machine());
  EXPECT_THAT(log_messages(), Not(Contains(testing::HasSubstr("VBoxManage startvm"))))
      << "a clean exit is not worth a line";
}

TEST_F(RunControlTest, StartPollsUntilTheProcessAppears) {
  // The process id appears during the third pause. start_machine looks after pausing, so its third
  // look finds it and the start takes exactly three pauses.
  ACTING_CLOCK acting([this](size_t pauses) {
    if (pauses == 3) write_vm_log("00:00:00.000100 Log opened\n00:00:00.000200 Process ID: 777\n");
  });
  write_vm_log("00:00:00.000100 Log opened\n");
  EXPECT_EQ(0, vm.start_machine());
  EXPECT_EQ(777, vm.vm_process_id);
  EXPECT_EQ(3u, acting.pauses().size());
}

TEST_F(RunControlTest, StartSucceedsOnceTheLogNamesTheProcess) {
  runner.answer("startvm", {FAKE_REPLY("", FAKE_REPLY::started_normally(), [this] {
                  write_vm_log("00:00:00.000100 VirtualBox VM 7.0.18\n00:00:00.000200 Process ID: 31337\n");
                })});
  vm.vm_process_id = 99;  // left from an earlier start
  log();
  EXPECT_EQ(0, vm.start_machine());
  EXPECT_EQ(31337, vm.vm_process_id);
  EXPECT_TRUE(vm.start_confirmed);
  // One pause even though the log was complete when startvm returned, because start_machine sleeps
  // before its first look.
  EXPECT_EQ((std::vector<double>{1}), clock.pauses());
  EXPECT_THAT(runner.commands.front(), ElementsAre("startvm", name(), "--type", "headless"));
  EXPECT_THAT(log_messages(), ElementsAre("Starting VM. (vorna_0123456789abcdef, slot#7)",
                                          "Successfully started VM. (PID = '31337')"));
  EXPECT_FALSE(slot.exists("VBox.log")) << "the log is read where the VM writes it, not copied";
}

// startvm is passed to vbm_popen with retries off, so the failure comes back after one command and
// no pauses. The VM was not polled in between, yet the failure tests can search its log, because
// start_machine reads it before returning.
TEST_F(RunControlTest, FailedStartIsNotRetried) {
  runner.answer("startvm",
                {FAKE_REPLY("VBoxManage: error: VT-x is disabled in the BIOS for all CPU modes "
                            "(VERR_VMX_MSR_ALL_VMX_DISABLED)\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
                            "(0x80004005), component ConsoleWrap, interface IConsole\n",
                            FAKE_REPLY::started_normally(), [this] {
                              write_vm_log("00:00:00.500000 Power up failed (vrc=VERR_VMX_MSR_ALL_VMX_DISABLED, "
                                           "rc=NS_ERROR_FAILURE (0X80004005))\n");
                            })});
  log();
  // The result is the code from VBoxManage's output, held in a signed int and therefore negative.
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.start_machine());
  EXPECT_TRUE(vm.log_shows_extensions_disabled()) << "the failed start's log is there for the failure tests";
  EXPECT_EQ(1u, runner.commands.size());
  EXPECT_TRUE(clock.pauses().empty());
  std::vector<std::string> messages = log_messages();
  EXPECT_EQ("VM failed to start.", messages.back());
}

TEST_F(RunControlTest, FailedStartIsNeverExplainedByAnOlderLog) {
  // The last run's VM found another hypervisor; this start fails before any VM writes a log.
  write_vm_log("00:00:00.000200 Process ID: 1111\n00:00:01.000000 VERR_SVM_IN_USE\n");
  // The old text lies in the slot directory as well as in the VM's folder, so neither place may be
  // used to explain the new failure.
  slot.write("VBox.log", "00:00:00.000200 Process ID: 1111\n00:00:01.000000 VERR_SVM_IN_USE\n");
  struct CASE {
    const char* name;
    std::vector<FAKE_REPLY> startvm;
  } cases[] = {
      {"startvm fails", {FAKE_REPLY(GENERIC_FAILURE_OUTPUT)}},
      {"no process appears", {FAKE_REPLY("")}},
  };
  // The two cases leave start_machine by different ways out: the first when the command fails, the
  // second after its polls have run out. Both must replace the old log text.
  for (const CASE& c : cases) {
    FAKE_CLOCK own_clock;
    FAKE_CHILD_RUNNER own;
    own.answer("startvm", c.startvm);
    // Text from an earlier poll that would make log_shows_extensions_busy true if a failed start
    // left it in place.
    vm.vm_log_text = "VERR_SVM_IN_USE from an earlier poll";
    EXPECT_NE(0, vm.start_machine()) << c.name;
    EXPECT_FALSE(vm.log_shows_extensions_busy()) << c.name;
    EXPECT_EQ(0, vm.vm_process_id) << c.name << ": the old log's process is not the new VM";
  }
  // Rotated by the new VM: its log counts, whatever else it shares with the old one.
  std::string source = in_slot(vm.machine_name + "/Logs/VBox.log");
  // The new log repeats the old one word for word, so its content cannot tell them apart. What
  // differs is the file: the old one was moved aside after start_machine had marked it, and the
  // path now names a new one.
  runner.answer("startvm", {FAKE_REPLY(GENERIC_FAILURE_OUTPUT, FAKE_REPLY::started_normally(), [&] {
                  std::rename(source.c_str(), (source + ".1").c_str());
                  write_vm_log("00:00:00.000200 Process ID: 1111\n00:00:01.000000 VERR_SVM_IN_USE\n");
                })});
  EXPECT_NE(0, vm.start_machine());
  EXPECT_TRUE(vm.log_shows_extensions_busy());
}

// Blanks around the number and a carriage return are accepted. 0 and -1 are refused along with a
// missing number: as process ids they would mean a whole group of processes to kill, not the VM.
// -161 is ERR_NOT_FOUND.
TEST_F(RunControlTest, ProcessIdReading) {
  struct CASE {
    std::string log;
    int result;
    int pid;
  } cases[] = {
      {"00:00:00.000100 Executable: /usr/lib/virtualbox/VBoxHeadless\n00:00:00.000101 Process ID: 2718\n"
       "00:00:00.000102 Package type: LINUX_64BITS_GENERIC\n",
       0, 2718},
      {"00:00:00.000101 Process ID:   2718  \r\n", 0, 2718},
      {"00:00:00.000100 Executable: x\n", -161, 5},
      {"00:00:00.000101 Process ID: \n", -161, 5},
      {"00:00:00.000101 Process ID: -1\n", -161, 5},
      {"00:00:00.000101 Process ID: 0\n", -161, 5},
  };
  for (const CASE& c : cases) {
    write_vm_log(c.log);
    // A value none of the logs contains: a failed read must leave it unchanged, which the -161
    // rows check by expecting 5.
    vm.vm_process_id = 5;
    EXPECT_EQ(c.result, vm.find_vm_process_id()) << c.log;
    EXPECT_EQ(c.pid, vm.vm_process_id) << c.log;
  }
  std::remove(in_slot(vm.machine_name + "/Logs/VBox.log").c_str());
  std::remove(in_slot("VBox.log").c_str());
  EXPECT_EQ(-161, vm.find_vm_process_id()) << "no log at all";
}

// This run did not start the VM, so the stop is judged by the flags. stop_machine polls before it
// pauses: running, saving and the final state take three polls with two one-second pauses between
// them. saved ends the wait just as poweroff does, since both clear vm_active and vm_saving.
TEST_F(RunControlTest, StopWaitsUntilTheVmIsDown) {
  struct CASE {
    bool save;
    const char* verb;
    const char* first_line;
  } cases[] = {{true, "savestate", "Stopping VM."}, {false, "poweroff", "Powering off VM."}};
  for (const CASE& c : cases) {
    FAKE_CLOCK own_clock;
    FAKE_CHILD_RUNNER own;
    own.answer("showvminfo", {FAKE_REPLY(state_output("running")), FAKE_REPLY(state_output("saving")),
                              FAKE_REPLY(state_output(c.save ? "saved" : "poweroff"))});
    vm.vm_active = true;
    log();
    EXPECT_EQ(0, c.save ? vm.save_and_halt() : vm.power_down()) << c.verb;
    // The stop command has to go out before the first poll.
    EXPECT_EQ(Command({"controlvm", name(), c.verb}), own.commands.front());
    EXPECT_EQ(3u, own.matching("showvminfo").size()) << c.verb;
    EXPECT_EQ((std::vector<double>{1, 1}), own_clock.pauses()) << c.verb;
    EXPECT_THAT(log_messages(), ElementsAre(c.first_line, "Successfully stopped VM.")) << c.verb;
  }
}

TEST_F(RunControlTest, PowerOffSeesTheVmProcessEndWithinATenthOfASecond) {
  // VirtualBox still says "stopping" when the VM's process has gone.
  STAND_IN_PROCESS process;
  class ENDING_CLOCK : public FAKE_CLOCK {
   public:
    ENDING_CLOCK(STAND_IN_PROCESS& process, int pauses) : process_(process), left_(pauses) {}
    void pause(double seconds) override {
      FAKE_CLOCK::pause(seconds);
      // The process is ended and reaped inside the chosen pause, here the third, so the next poll
      // after it is the first that can find it gone.
      if (--left_ == 0) process_.end();
    }

   private:
    STAND_IN_PROCESS& process_;
    int left_;
  } own_clock(process, 3);
  // stopping keeps vm_active true for good, so the stop can succeed only because stop_machine
  // watches the process of a VM this run started.
  runner.answer("showvminfo", state_output("stopping"));
  started_by_this_run(process);
  EXPECT_EQ(0, vm.power_down());
  EXPECT_LE(own_clock.total_paused(), 0.35);
  EXPECT_GE(own_clock.total_paused(), 0.2);
  EXPECT_THAT(log_messages(), ElementsAre("Powering off VM.", "Status Report: virtualbox/vboxheadless is no longer running.",
                                          "Successfully stopped VM."));
}

TEST_F(RunControlTest, StopOfAnInactiveVmDoesNothing) {
  vm.vm_active = false;
  log();
  EXPECT_EQ(0, vm.power_down());
  EXPECT_EQ(0, vm.save_and_halt());
  EXPECT_TRUE(runner.commands.empty());
  // The opening line is logged before stop_machine checks whether there is anything to stop, so it
  // appears although no command was sent.
  EXPECT_THAT(log_messages(), ElementsAre("Powering off VM.", "Stopping VM."));
}

TEST_F(RunControlTest, VmInGuruMeditationIsPoweredOffAllTheSame) {
  // Stopped as far as the task goes, but its process keeps the machine locked.
  runner.answer("showvminfo", {FAKE_REPLY(state_output("gurumeditation")), FAKE_REPLY(state_output("gurumeditation")),
                               FAKE_REPLY(state_output("poweroff"))});
  vm.refresh_state(false);
  ASSERT_FALSE(vm.vm_active);
  // A save ignores vm_stuck and finds the VM inactive, so it returns 0 without sending a command.
  // The VM stays stuck for the power-off that follows.
  EXPECT_EQ(0, vm.save_and_halt());  // nothing to save
  EXPECT_TRUE(runner.matching("controlvm").empty());
  log();
  EXPECT_EQ(0, vm.power_down());
  EXPECT_THAT(runner.matching("controlvm"), ElementsAre(Command{"controlvm", name(), "poweroff"}));
  EXPECT_EQ(3u, runner.matching("showvminfo").size()) << "it waits until the VM is really off";
  EXPECT_FALSE(vm.vm_stuck);
  EXPECT_THAT(log_messages(), ElementsAre("Powering off VM.", "Successfully stopped VM."));
}

TEST_F(RunControlTest, StartPowersOffAVmLeftInGuruMeditation) {
  // An earlier run died with its VM stuck: not active, yet its process holds the machine lock,
  // so a start without the power-off would fail on it.
  std::string registered = state_output("gurumeditation");
  // The first answer serves the registration check, the second the poll after the power-off.
  runner.answer("showvminfo", {FAKE_REPLY(registered), FAKE_REPLY(state_output("poweroff"))});
  runner.answer("startvm", {FAKE_REPLY("", FAKE_REPLY::started_normally(), [this] {
                  write_vm_log("00:00:00.000100 Process ID: 4242\n");
                })});
  EXPECT_EQ(0, vm.bring_up(false));
  std::vector<std::string> verbs;
  // The verb of controlvm is its third word, behind the machine name; it is added so that a
  // power-off can be told from other uses of the command.
  for (const Command& c : runner.commands) verbs.push_back(c[0] + (c[0] == "controlvm" ? " " + c[2] : ""));
  // The registration check's answer gives the state: it is not asked for twice.
  EXPECT_THAT(verbs, ElementsAre("showvminfo", "controlvm poweroff", "showvminfo", "startvm"));
}

// The power-off is accepted but the state stays at stopping, so the full STOP_WAIT_SECONDS pass
// before the kill. start_confirmed is not set, so the flags decide and not the process. The result
// is 0 all the same: a successful kill counts as a stop.
TEST_F(RunControlTest, VmThatWillNotStopIsKilledAfterFiveMinutes) {
  STAND_IN_PROCESS process;
  vm.vm_process_id = process.pid;
  vm.vm_active = true;
  runner.answer("showvminfo", state_output("stopping"));
  log();
  EXPECT_EQ(0, vm.power_down());
  EXPECT_GE(clock.total_paused(), 299);
  EXPECT_LE(clock.total_paused(), 301);
  // Returns only when the child is dead; its wait status then shows that SIGKILL ended it.
  int status = process.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
  EXPECT_THAT(log_messages(), ElementsAre("Powering off VM.", "VM did not power off when requested.",
                                          "VM was successfully terminated."));
}

TEST_F(RunControlTest, PowerOffWaitIsFiveMinutesWhateverTheWallClockDoes) {
  for (double step : {-300.0, 300.0}) {
    FAKE_CHILD_RUNNER own;
    own.answer("showvminfo", state_output("stopping"));
    STAND_IN_PROCESS process;
    FAKE_CLOCK stepped;
    // The jump is as long as the whole wait. With a deadline on the wall clock, 300 seconds
    // forward would end the wait almost at once and 300 back would double it to about 600;
    // stop_machine takes its deadline from monotonic_seconds.
    stepped.step_wall_in_next_pause(step);
    vm.vm_process_id = process.pid;
    vm.vm_active = true;
    log();
    EXPECT_EQ(0, vm.power_down()) << step;
    EXPECT_GE(stepped.total_paused(), 299) << step;
    EXPECT_LE(stepped.total_paused(), 301) << step;
    // Bounded, so a process that was not killed fails the expectation below instead of blocking
    // the test.
    int status = process.reap_soon();
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status)) << step << ": killed once the wait was over";
  }
}

TEST_F(RunControlTest, StopWhosePollsAreCutShortKillsAtOnce) {
  // The client's request waits and VirtualBox no longer answers: five minutes of polls that
  // are each cut short would outlast the client's patience.
  STAND_IN_PROCESS process;
  vm.vm_process_id = process.pid;
  vm.vm_active = true;
  CHILD_OUTCOME cut = FAKE_REPLY::started_normally();
  cut.cut_short = true;
  runner.answer("showvminfo", {FAKE_REPLY{"", cut, {}}});
  log();
  EXPECT_EQ(0, vm.power_down());
  // The command itself was accepted, so without the early way out the wait would last 300 seconds.
  // The first poll returns VBOXMANAGE_CANCELLED, which ends the loop before a pause.
  EXPECT_EQ(1u, runner.matching("showvminfo").size());
  EXPECT_TRUE(clock.pauses().empty());
  int status = process.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
  std::vector<std::string> messages = log_messages();
  // Only the last two lines are compared, because a poll cut short logs a line of its own before
  // them.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ("VM did not power off when requested.", messages[messages.size() - 2]);
  EXPECT_EQ("VM was successfully terminated.", messages.back());
}

TEST_F(RunControlTest, VmThisRunStartedIsStoppedWhateverThePollsSaid) {
  // VirtualBox never told its state, so the VM never counted as active; its process tells.
  struct CASE {
    const char* name;
    bool save;
    bool obeys;  // the process ends on the command
    std::vector<std::string> messages;
  } cases[] = {
      {"power-off obeyed", false, true,
       {"Powering off VM.", "Status Report: virtualbox/vboxheadless is no longer running.", "Successfully stopped VM."}},
      {"save obeyed", true, true,
       {"Stopping VM.", "Status Report: virtualbox/vboxheadless is no longer running.", "Successfully stopped VM."}},
      {"power-off ignored", false, false,
       {"Powering off VM.", "VM did not power off when requested.", "VM was successfully terminated."}},
  };
  for (const CASE& c : cases) {
    FAKE_CLOCK own_clock;
    FAKE_CHILD_RUNNER own;
    STAND_IN_PROCESS process;
    // The polls fail throughout, so vm_active stays false and cannot tell that the VM stopped.
    own.answer("showvminfo", GENERIC_FAILURE_OUTPUT);
    // The action runs while the command is being answered, so an obedient process is already gone
    // when stop_machine makes its first poll.
    own.answer("controlvm", {FAKE_REPLY("", FAKE_REPLY::started_normally(), [&] {
                 if (c.obeys) process.end();
               })});
    started_by_this_run(process);
    EXPECT_EQ(0, c.save ? vm.save_and_halt() : vm.power_down()) << c.name;
    EXPECT_THAT(own.matching("controlvm"), ElementsAre(Command{"controlvm", name(), c.save ? "savestate" : "poweroff"}))
        << c.name;
    EXPECT_EQ(c.messages, log_messages()) << c.name;
    // The command was accepted even though the process ignores it, so the long wait applies and
    // the kill comes after it.
    if (!c.obeys) {
      EXPECT_GE(own_clock.total_paused(), 299) << c.name;
      int status = process.reap_soon();
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
    }
  }
  // Its process gone, there is nothing left to stop.
  FAKE_CHILD_RUNNER own;
  // With no process and vm_active still false, stop_machine returns before it sends a command.
  vm.vm_process_id = 0;
  EXPECT_EQ(0, vm.power_down());
  EXPECT_TRUE(own.commands.empty());
}

// VirtualBox already says poweroff, but the process of a VM this run started is what counts, so
// the stop goes on waiting for it. After a refusal that wait is at most EXIT_GRACE_SECONDS, 10.
// The refusal is not logged because no poll had seen the VM active.
TEST_F(RunControlTest, RefusedPowerOffOfAnExitingVmWaitsBrieflyAndIsNotReported) {
  STAND_IN_PROCESS process;
  runner.answer("showvminfo", state_output("poweroff"));
  runner.answer("controlvm", GENERIC_FAILURE_OUTPUT);
  ACTING_CLOCK acting([&](size_t pauses) {
    // The process ends in the second pause, well within the ten seconds, so nothing has to be
    // killed.
    if (pauses == 2) process.end();
  });
  started_by_this_run(process);
  EXPECT_EQ(0, vm.power_down());
  EXPECT_EQ(2u, acting.pauses().size());
  EXPECT_THAT(log_messages(), ElementsAre("Powering off VM.", "Status Report: virtualbox/vboxheadless is no longer running.",
                                          "Successfully stopped VM."));
}

// A process id is trusted only together with the start time noted for it. If this run started the
// VM, a changed start time means that it has stopped. If the VM was found running, the flags
// decide, so the wait runs out, and the last check before the kill refuses the id: -164 is
// ERR_KILL.
TEST_F(RunControlTest, ProcessThatGotTheVmsIdIsNeverSignalled) {
  // The VM's process ended and the kernel gave its id to another process of the host: same id,
  // another start time. VirtualBox goes on saying "stopping", so only the process could tell.
  struct CASE {
    const char* name;
    bool started_here;  // else the VM was found running, its id read from its log
    size_t reused_after_pauses;  // 0: already before the stop
    int result;
    std::vector<std::string> messages;
  } cases[] = {
      {"reused before the stop", true, 0, 0, {"Powering off VM."}},
      {"reused during the wait", true, 3, 0,
       {"Powering off VM.", "Status Report: virtualbox/vboxheadless is no longer running.", "Successfully stopped VM."}},
      {"VM found running, reused during the wait", false, 3, -164,
       {"Powering off VM.", "VM did not power off when requested.", "VM was NOT successfully terminated."}},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("showvminfo", state_output("stopping"));
    STAND_IN_PROCESS process;
    services.start_times = {4242};
    ACTING_CLOCK acting([&](size_t pauses) {
      // Changes what is reported as the start time under the same id, as if the kernel had given
      // the number to a new process. A count of 0 does not match here, as the first pause passes
      // 1; that case is handled before the stop.
      if (pauses == c.reused_after_pauses) services.start_times = {9999};
    });
    vm.vm_process_id = process.pid;
    vm.start_confirmed = c.started_here;
    vm.vm_active = !c.started_here;
    // This call must come while the first start time is in force: it notes the identity that later
    // calls compare with.
    ASSERT_TRUE(vm.vm_process_running()) << c.name;  // first seen as the VM
    if (c.reused_after_pauses == 0) services.start_times = {9999};
    log();
    EXPECT_EQ(c.result, vm.power_down()) << c.name;
    EXPECT_EQ(c.messages, log_messages()) << c.name;
    // waitpid with WNOHANG returns 0 for a child that is still running; the child's id would mean
    // that it had been killed.
    EXPECT_EQ(0, waitpid(process.pid, nullptr, WNOHANG)) << c.name << ": the other process lives on";
    EXPECT_FALSE(vm.vm_process_running()) << c.name;
  }
}

// vbm_popen returns 0 for such a refusal, so stop_machine also looks at the exit status. A refused
// save falls back to a power-off, while a refused power-off is not repeated. When both are refused
// the process gets ten seconds and is then killed.
TEST_F(RunControlTest, StopCommandThatFailsWithoutACodeIsNotTakenAsSent) {
  CHILD_OUTCOME exit_1 = FAKE_REPLY::started_normally();
  exit_1.wait_status = 1 << 8;
  const FAKE_REPLY codeless("VBoxManage: error: The operation could not be completed\n", exit_1);
  struct CASE {
    const char* name;
    bool save;
    bool power_off_obeyed;  // the fallback power-off of a save that failed
    std::vector<Command> sent;
    std::vector<std::string> messages;
  } cases[] = {
      {"power-off", false, false, {{"controlvm", name(), "poweroff"}},
       {"Powering off VM.", "VBoxManage controlvm exited with status 1.", "VM did not power off when requested.",
        "VM was successfully terminated."}},
      {"save, then power-off", true, true, {{"controlvm", name(), "savestate"}, {"controlvm", name(), "poweroff"}},
       {"Stopping VM.", "VBoxManage controlvm exited with status 1.",
        "The VM's state was not saved; powering it off instead.",
        "Status Report: virtualbox/vboxheadless is no longer running.", "Successfully stopped VM."}},
      {"save and power-off", true, false, {{"controlvm", name(), "savestate"}, {"controlvm", name(), "poweroff"}},
       {"Stopping VM.", "VBoxManage controlvm exited with status 1.",
        "The VM's state was not saved; powering it off instead.", "VBoxManage controlvm exited with status 1.",
        "VM did not stop when requested.", "VM was successfully terminated."}},
  };
  for (const CASE& c : cases) {
    FAKE_CLOCK own_clock;
    FAKE_CHILD_RUNNER own;
    STAND_IN_PROCESS process;
    own.answer("showvminfo", state_output("running"));
    own.answer("controlvm", {codeless});
    if (c.power_off_obeyed) {
      // The longer key answers the power-off alone, and savestate still gets the refusal queued
      // under controlvm.
      own.answer("controlvm " + name() + " poweroff",
                 {FAKE_REPLY("", FAKE_REPLY::started_normally(), [&] { process.end(); })});
    }
    started_by_this_run(process);
    // An active VM makes a refusal worth a log line, unlike the exiting VM of the test before
    // last, which no poll had seen active.
    vm.vm_active = true;
    EXPECT_EQ(0, c.save ? vm.save_and_halt() : vm.power_down()) << c.name;
    EXPECT_EQ(c.sent, own.matching("controlvm")) << c.name;
    EXPECT_EQ(c.messages, log_messages()) << c.name;
    // EXIT_GRACE_SECONDS is 10, and the limit of 11 leaves room for one more pause.
    EXPECT_LE(own_clock.total_paused(), 11) << c.name << ": a command not obeyed is not waited out";
    if (!c.power_off_obeyed) {
      int status = process.reap_soon();
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
    }
  }
  // A VM VirtualBox already sees stopped refuses so, without a code: nothing to report or kill.
  FAKE_CHILD_RUNNER own;
  own.answer("showvminfo", state_output("poweroff"));
  own.answer("controlvm", {FAKE_REPLY("VBoxManage: error: Machine '" + name() + "' is not currently running\n",
                                      exit_1)});
  vm.start_confirmed = false;
  vm.vm_process_id = 0;
  // The flag is out of date, as VirtualBox already says poweroff. After the refusal the wait is 0,
  // but stop_machine still makes one poll, which clears the flag and turns the refusal into a
  // success.
  vm.vm_active = true;
  log();
  EXPECT_EQ(0, vm.power_down());
  EXPECT_THAT(log_messages(),
              ElementsAre("Powering off VM.", "VBoxManage controlvm exited with status 1.", "Successfully stopped VM."));
  EXPECT_EQ(1u, own.matching("controlvm").size());
}

// Both the save and the power-off after it are refused, and the polls bring no state, so vm_active
// stays true. With no process of this run to wait for, the wait is 0. Process id 0 must not reach
// kill, where it would mean the caller's whole process group; the result is ERR_KILL, -164,
// instead.
TEST_F(RunControlTest, FailedStopCommandKillsAtOnceAndPidZeroIsNeverSignalled) {
  vm.vm_active = true;
  vm.vm_process_id = 0;
  runner.answer("controlvm", GENERIC_FAILURE_OUTPUT);
  log();
  EXPECT_EQ(-164, vm.save_and_halt());
  EXPECT_TRUE(clock.pauses().empty());
  std::vector<std::string> messages = log_messages();
  EXPECT_EQ("VM did not stop when requested.", messages[messages.size() - 2]);
  EXPECT_EQ("VM was NOT successfully terminated.", messages.back());
}

TEST_F(RunControlTest, PauseAndResumeSetTheFlagAndPriority) {
  STAND_IN_PROCESS process;
  vm.vm_process_id = process.pid;
  // Resume comes first because it lowers the priority, which needs no privilege; pause then asks
  // for the normal one back.
  EXPECT_EQ(0, vm.resume_machine());
  EXPECT_FALSE(vm.vm_paused);
  errno = 0;
  EXPECT_EQ(10, getpriority(PRIO_PROCESS, process.pid));
  EXPECT_EQ(0, vm.pause_machine());
  EXPECT_TRUE(vm.vm_paused);
  // Raising priority back to 0 needs privilege unless the process started below 10.
  EXPECT_THAT(runner.commands, ElementsAre(Command{"controlvm", name(), "resume"},
                                           Command{"controlvm", name(), "pause"}));

  FAKE_CHILD_RUNNER failing;
  // vm_paused is still true from the pause above, so a resume that cleared it in spite of the
  // failure would show.
  failing.answer("controlvm", GENERIC_FAILURE_OUTPUT);
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.resume_machine());
  EXPECT_TRUE(vm.vm_paused) << "a failed resume leaves the flag";
  // One attempt and five retries, in contrast to startvm, which is sent once.
  EXPECT_EQ(6u, failing.commands.size()) << "pause and resume retry failures";
}

TEST_F(RunControlTest, PriorityOfPidZeroIsNeverChanged) {
  // setpriority takes process id 0 as the calling process, so a missing check would show up as a
  // changed priority of the test itself.
  int own = getpriority(PRIO_PROCESS, 0);
  vm.vm_process_id = 0;
  vm.lower_vm_priority();
  EXPECT_EQ(own, getpriority(PRIO_PROCESS, 0));
}

TEST_F(RunControlTest, ExitStatusOfTheVmProcess) {
  // Starts at -1 to show that poll_exit_status writes 0 when it has nothing to report. The id 0
  // must not reach waitpid, which would take it for any child in the process group.
  int status = -1;
  vm.vm_process_id = 0;
  EXPECT_EQ(0, vm.poll_exit_status(status));
  EXPECT_EQ(0, status);

  pid_t child = fork();
  // _exit skips the exit handlers and buffered output the child inherited from the test program.
  if (child == 0) _exit(3);
  vm.vm_process_id = child;
  // Waits up to a second, 200 times 5 ms. The loop must stop at the first status that is not 0:
  // the child is reaped by then, and another poll would set status back to 0. An exit with 3
  // arrives as 3 << 8, or 768.
  for (int i = 0; i < 200 && status == 0; ++i) {
    vm.poll_exit_status(status);
    if (status == 0) usleep(5000);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(3, WEXITSTATUS(status));
}

TEST_F(RunControlTest, ServiceProcessIsNotAvailable) { EXPECT_EQ(-148, vm.start_service_process()); }

TEST_F(RunControlTest, FrontEndIsExecutedByPathAndTraced) {
  vm.run_headless = true;
  // The start counts as successful once there is a child process. That the program could not be
  // executed shows only in the child's exit status, which carries the error number ENOENT.
  EXPECT_EQ(0, vm.start_front_end());
  ASSERT_GT(vm.vm_process_id, 0);
  int status = 0;
  waitpid(vm.vm_process_id, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(ENOENT, WEXITSTATUS(status)) << "no VboxHeadless.exe in the slot directory, and no PATH search";
  EXPECT_EQ("VboxHeadless.exe --startvm vorna_0123456789abcdef --vrde config\n", slot.read("vbox_replay.txt"));
  // The traced exit code is 0 although the child ended with ENOENT, so it does not report how the
  // front end fared.
  EXPECT_THAT(slot.read("vbox_trace.txt"), testing::HasSubstr("Exit Code: 0\nOutput:\n\n"));
}

}  // namespace
