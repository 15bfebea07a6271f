/*
 * Drives monitor_pass with a fake VM and a fake clock, so long silences take no real time. An
 * ordinary pass adds one second of silence, and the fixture sets the limit to 5. Endings leave the
 * process, so they run in EXPECT_EXIT children: the files a child writes to the slot stay for the
 * parent to check, but its changes in memory are lost. Markers printed to stderr by the fake VM
 * show the order of the steps.
 */
#include "wrapper/guest_liveness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "api/runtime.h"
#include "api/vorna_api.h"
#include "floppyio/floppyio.h"
#include "job/vbox_checkpoint.h"
#include "lib/fake_clock.h"
#include "tests/temp_dir.h"
#include "vm/fake_child_runner.h"
#include "vm/vbm_runner.h"
#include "wrapper/driver.h"
#include "wrapper/driver_fixture.h"
#include "wrapper/fake_vm.h"

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

constexpr int GUEST_SIDE = FloppyIO::F_GUEST_SIDE | FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_CONTENTS;

class GuestLiveness : public ::testing::Test {
 protected:
  // input.txt is there before the first pass, so it belongs to the baseline of "shared" and is no
  // sign by itself. AllowLeak is needed because the children exit with vm_ still alive, which
  // gmock would otherwise report as a leak and turn into a failing exit.
  void SetUp() override {
    start_driver_test(driver_, vm_);
    vm_.guest_silence_limit = 5;
    slot_.write("shared/input.txt", "from the project");
    ON_CALL(vm_, refresh_state(_)).WillByDefault(Return(0));
    // The endings show in the death tests' output, in the order they came.
    ON_CALL(vm_, report_hypervisor_logs(_)).WillByDefault(Invoke([](bool logs) {
      fprintf(stderr, "[report_hypervisor_logs %d]\n", logs ? 1 : 0);
    }));
    // A kill during the power-off must leave the record of the silence for the next run.
    ON_CALL(vm_, power_down()).WillByDefault(Invoke([] {
      fprintf(stderr, "[power_down]%s\n", access(SILENCE_RECORD_FILENAME, F_OK) == 0 ? " [recorded]" : "");
      return 0;
    }));
    ::testing::Mock::AllowLeak(&vm_);
  }
  // The status is global; a suspend or quit request set by one test must not reach the next.
  void TearDown() override { vorna_status = CONTROL_STATUS(); }

  void passes(int count) {
    for (int i = 0; i < count; ++i) monitor_pass(driver_);
  }
  // The host's end of a floppy channel in the slot, and a function with which the guest replies.
  std::function<void(const std::string&)> open_floppy() {
    vm_.enable_floppyio = true;
    vm_.floppy.reset(new FloppyIO::FloppyIO("vm_floppy_0.img"));
    // Opens the same image file a second time for each reply, as the guest's end of the channel.
    return [](const std::string& text) {
      FloppyIO::FloppyIO guest("vm_floppy_0.img", GUEST_SIDE);
      guest.send(text);
    };
  }

  TEMP_DIR slot_{true};
  FAKE_CLOCK clock_;
  NiceMock<FAKE_VM> vm_;
  DRIVER driver_;
};

// A format and a regular expression in one: ending_pattern fills the %s, and the doubled
// backslashes make parentheses and dots literal.
const char kEnding[] =
    "No sign of life from the guest for 5 s \\(last: %s at [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\)\\. "
    "The guest appears hung; the VM's logs follow\\.";

std::string ending_pattern(const std::string& last) {
  char text[512];
  snprintf(text, sizeof text, kEnding, last.c_str());
  return text;
}

TEST_F(GuestLiveness, EachSignOfLifeRestartsTheSilence) {
  struct CASE {
    const char* name;
    std::function<void()> sign;
    const char* last;  // as the ending names it
  };
  // Captured by reference, so the floppy case calls the function assigned in its own round and not
  // this empty one.
  std::function<void(const std::string&)> reply;
  const CASE cases[] = {
      {"guest log line", [&] { vm_.guest_log_lines_relayed += 1; }, "guest log line"},
      {"new file", [&] { slot_.write("shared/out/result.dat", "1"); }, "shared/out/result.dat"},
      {"changed file", [&] { slot_.write("shared/input.txt", "rewritten by the guest"); }, "shared/input.txt"},
      {"floppy reply", [&] { reply("ready"); }, "floppy reply"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    reply = open_floppy();
    passes(4);
    ASSERT_EQ(4, driver_.liveness.silence());
    c.sign();
    passes(4);
    // The pass that sees the sign sets the silence to 0 and then adds its own second, so four
    // passes give 4 again and not 8.
    EXPECT_EQ(4, driver_.liveness.silence());
    EXPECT_EXIT(passes(2), ::testing::ExitedWithCode(0), ending_pattern(c.last));
    // The ending happened only in the child, so the parent starts a new watch and removes the
    // files the child left. A leftover record would make the next ending a second silence with
    // status 206. In later rounds the relayed line count of 1 differs from the new watch's 0,
    // which is a sign in the first pass and leaves the silence at 4 after four passes.
    driver_.liveness = GUEST_LIVENESS();
    unlink("vorna_temporary_exit");
    unlink(SILENCE_RECORD_FILENAME);
  }
}

TEST_F(GuestLiveness, GuestProgressIsASignButTheJobDurationIsNot) {
  vm_.fraction_done_filename = "progress";
  // Written before the first pass, so the file itself is no sign; only the new fraction below is.
  slot_.write("shared/progress", "0.25\n");
  passes(3);
  driver_.state.fraction_done = 0.5;  // what the file's next reading gives
  passes(1);
  EXPECT_EQ(1, driver_.liveness.silence());

  driver_.liveness = GUEST_LIVENESS();
  // With a job duration the fraction is not looked at, so the ending names no sign at all.
  vm_.job_duration = 1000;
  EXPECT_EXIT(passes(8), ::testing::ExitedWithCode(0), ending_pattern("none since the VM started"));
}

TEST_F(GuestLiveness, SilentGuestEndsWithItsLogsAPowerOffAndATemporaryExit) {
  EXPECT_EXIT(passes(6), ::testing::ExitedWithCode(0),
              ending_pattern("none since the VM started") +
                  ".*\\[report_hypervisor_logs 1\\].*\\[power_down\\] \\[recorded\\]");
  // Written by the child just ended; the reason lacks the words about the logs, which go only to
  // the log.
  EXPECT_THAT(slot_.read("vorna_temporary_exit"),
              ::testing::MatchesRegex("86400\nNo sign of life from the guest for 5 s \\(last: none since the VM "
                                      "started at [0-9:]{8}\\)\\. The guest appears hung\\.\n"));
  EXPECT_TRUE(slot_.exists(SILENCE_RECORD_FILENAME));
  EXPECT_FALSE(slot_.exists("vorna_finish_called"));
}

TEST_F(GuestLiveness, SilentAgainAfterTheRestartFinishesTheTask) {
  // An element without any values will do, since only the file's presence counts.
  slot_.write(SILENCE_RECORD_FILENAME, "<vbox_silence/>\n");
  // WillRepeatedly also accepts no call at all, which is what the parent sees: the teardown
  // happens in the child.
  EXPECT_CALL(vm_, tear_down()).WillRepeatedly(Invoke([] { fprintf(stderr, "[tear_down]\n"); }));
  EXPECT_EXIT(passes(6), ::testing::ExitedWithCode(GUEST_SILENT_AGAIN_STATUS),
              "silent again after its restart.*\\[report_hypervisor_logs 1\\].*\\[tear_down\\]");
  EXPECT_FALSE(slot_.exists("vorna_temporary_exit"));
}

TEST_F(GuestLiveness, SignOfLifeAfterTheRestartForgetsTheEarlierSilence) {
  slot_.write(SILENCE_RECORD_FILENAME, "<vbox_silence/>\n");
  passes(2);
  // Silent passes alone leave the record in place.
  EXPECT_TRUE(slot_.exists(SILENCE_RECORD_FILENAME));
  vm_.guest_log_lines_relayed = 1;
  passes(1);
  EXPECT_FALSE(slot_.exists(SILENCE_RECORD_FILENAME));
  // Status 0 and not 206: the sign made this silence a first one again, and the child writes a new
  // record.
  EXPECT_EXIT(passes(6), ::testing::ExitedWithCode(0), ending_pattern("guest log line"));
  EXPECT_TRUE(slot_.exists(SILENCE_RECORD_FILENAME));
}

TEST_F(GuestLiveness, SuspendedPausedAndBlockedTimeIsNoSilence) {
  vorna_status.suspended = 1;
  EXPECT_CALL(vm_, pause_machine()).WillOnce(Invoke([&] {
    vm_.vm_paused = true;
    return 0;
  }));
  // Four times the limit, yet nothing is counted and the run does not end.
  passes(20);
  EXPECT_EQ(0, driver_.liveness.silence());
  vorna_status.suspended = 0;
  EXPECT_CALL(vm_, resume_machine()).WillOnce(Invoke([&] {
    vm_.vm_paused = false;
    return 0;
  }));
  passes(1);
  EXPECT_EQ(1, driver_.liveness.silence());

  // A poll held up 40 s by VBoxManage counts as the one second of its pass; a pass slow for
  // another reason counts all of its time.
  FAKE_CHILD_RUNNER runner;
  // The clock moves 40 s while the command runs, so the wait is blocked time.
  runner.answer("showvminfo", {FAKE_REPLY("", FAKE_REPLY::started_normally(), [&] { clock_.advance(40); })});
  EXPECT_CALL(vm_, refresh_state(true)).WillRepeatedly(Invoke([](bool) {
    std::string output;
    return vbm_popen(VBM_COMMAND{"showvminfo"}, output, "poll");
  }));
  passes(3);
  // The 1 from before and one second for each of the three passes, out of some 120 s on the clock.
  EXPECT_NEAR(4, driver_.liveness.silence(), 0.01);
  EXPECT_CALL(vm_, refresh_state(true)).WillRepeatedly(Invoke([&](bool) {
    clock_.advance(2.5);
    return 0;
  }));
  passes(1);
  // 4 + 2.5, already past the limit of 5. The run still goes on because a pass checks for the
  // ending before it adds its own time; this is also why the other tests need a sixth pass to end.
  EXPECT_NEAR(6.5, driver_.liveness.silence(), 0.01);
}

TEST_F(GuestLiveness, CheckpointsWaitForASignOfLife) {
  // High enough that the passes below never end the run.
  vm_.guest_silence_limit = 1000;
  driver_.state.effective_checkpoint_interval = 10;
  int taken = 0;
  ON_CALL(vm_, take_checkpoint_snapshot(_)).WillByDefault(Invoke([&](double) {
    ++taken;
    return 0;
  }));
  auto run = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // Set before each pass, so that only the interval and the guest's signs decide.
      runtime_state().checkpoint_due = true;
      monitor_pass(driver_);
    }
  };
  run(40);
  EXPECT_EQ(0, taken) << "a guest silent from the start";
  vm_.guest_log_lines_relayed = 1;
  run(40);
  // The sign allows the checkpoint in the first of these passes; the other 39 are refused although
  // the interval runs out again.
  EXPECT_EQ(1, taken) << "one sign, one checkpoint";
  slot_.write("shared/progress", "0.5");
  run(5);
  EXPECT_EQ(2, taken);
  EXPECT_EQ(80, driver_.state.checkpoint_elapsed_time) << "taken in the pass that saw the sign";

  // The quit's snapshot too: the VM's state is saved, but no checkpoint of a silent guest.
  vm_.enable_vm_savestate_usage = true;
  vorna_status.quit_request = 1;
  ON_CALL(vm_, save_and_halt()).WillByDefault(Invoke([] {
    fprintf(stderr, "[save_and_halt]\n");
    return 0;
  }));
  EXPECT_EXIT(monitor_pass(driver_), ::testing::ExitedWithCode(0), "\\[save_and_halt\\]");
  VBOX_CHECKPOINT stored;
  ASSERT_EQ(0, stored.parse());
  // 85 passes had gone by before the quit, so a checkpoint taken then would have stored a later
  // time than 80.
  EXPECT_EQ(80, stored.elapsed_time) << "the checkpoint of the last sign stays";
}

TEST_F(GuestLiveness, WithoutTheLimitNothingIsWatched) {
  vm_.guest_silence_limit = 0;
  driver_.state.effective_checkpoint_interval = 10;
  std::function<void(const std::string&)> reply = open_floppy();
  reply("left for whoever reads it");
  int taken = 0;
  ON_CALL(vm_, take_checkpoint_snapshot(_)).WillByDefault(Invoke([&](double) {
    ++taken;
    return 0;
  }));
  for (int i = 0; i < 100; ++i) {
    runtime_state().checkpoint_due = true;
    monitor_pass(driver_);
  }
  // The first pass sees 0 s elapsed and the last one 99, so checkpoints fall at 10, 20 and so on
  // up to 90.
  EXPECT_EQ(9, taken);
  EXPECT_FALSE(slot_.exists(SILENCE_RECORD_FILENAME));
  EXPECT_TRUE(vm_.floppy->has_incoming()) << "the reply is not taken";
}

// Tests the watch alone. The steps build on each other, each look being compared with the state
// the step before left. Adding or removing c.txt also changes the times of "sub", but "sub" is
// never reported: the addition is named "sub/c.txt" and the removal is no sign. The link to /etc
// shows up as one entry, without the contents of its target.
TEST(SharedWatch, NewAndChangedEntriesCountRemovalsAndDirectoryTimesDoNot) {
  TEMP_DIR slot(true);
  slot.write("shared/a.txt", "a");
  slot.write("shared/sub/b.txt", "b");
  SHARED_WATCH watch;
  std::string name;
  EXPECT_FALSE(watch.look(name)) << "the first look only learns what is there";
  struct STEP {
    const char* what;
    std::function<void()> change;
    bool sign;
    const char* name;
  } steps[] = {
      {"nothing", [] {}, false, ""},
      {"removal", [&] { unlink(slot.file("shared/a.txt").c_str()); }, false, ""},
      {"file in a subdirectory", [&] { slot.write("shared/sub/c.txt", "c"); }, true, "sub/c.txt"},
      {"growth", [&] { slot.write("shared/sub/b.txt", "bigger"); }, true, "sub/b.txt"},
      {"new directory", [&] { mkdir(slot.file("shared/empty").c_str(), 0755); }, true, "empty"},
      {"link", [&] { symlink("/etc", slot.file("shared/link").c_str()); }, true, "link"},
      {"removal in a directory", [&] { unlink(slot.file("shared/sub/c.txt").c_str()); }, false, ""},
  };
  for (const STEP& step : steps) {
    step.change();
    // look leaves name alone when nothing changed, so an old value would stay and fail the
    // comparison.
    name.clear();
    EXPECT_EQ(step.sign, watch.look(name)) << step.what;
    EXPECT_EQ(step.name, name) << step.what;
  }
}

}  // namespace
