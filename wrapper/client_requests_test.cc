#include "wrapper/client_requests.h"

#include <gtest/gtest.h>

#include "api/runtime.h"
#include "api/vorna_api.h"
#include "lib/fake_clock.h"
#include "tests/temp_dir.h"
#include "vm/child_runner.h"
#include "wrapper/driver.h"
#include "wrapper/fake_vm.h"

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

class ClientRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With "fast" the child is a plain fork that goes on with the status, mocks and slot directory
    // the test has set up, so its files land where the parent looks.
    GTEST_FLAG_SET(death_test_style, "fast");
    reset_runtime_state();
    vorna_status = CONTROL_STATUS();
    // Must be read before watch_client_requests replaces it. That call also clears the take-up
    // time, which would otherwise carry over from an earlier test.
    previous_watch_ = current_child_watch();
    watch_client_requests();
    driver_.init_data.clear();
    driver_.vm = &vm_;
    vm_.vm_active = true;
    // AllowLeak is needed because a death test's child exits without destroying the mock, which
    // gmock would report as a leak.
    ON_CALL(vm_, refresh_state(_)).WillByDefault(Return(0));
    ::testing::Mock::AllowLeak(&vm_);
  }
  void TearDown() override {
    install_child_watch(previous_watch_);
    vorna_status = CONTROL_STATUS();
  }

  TEMP_DIR slot_{true};
  FAKE_CLOCK clock_;
  NiceMock<FAKE_VM> vm_;
  DRIVER driver_;
  CHILD_WATCH* previous_watch_ = nullptr;
};

TEST_F(ClientRequestTest, ChildrenAreCutOnlyWhileARequestWaitsToBeTakenUp) {
  CHILD_WATCH* watch = current_child_watch();
  ASSERT_NE(nullptr, watch);
  struct CASE {
    const char* name;
    int quit, abort, no_heartbeat, suspended, reread;
    bool cut;
  } cases[] = {
      {"nothing asked", 0, 0, 0, 0, 0, false},
      {"quit", 1, 0, 0, 0, 0, true},
      {"abort", 0, 1, 0, 0, 0, true},
      {"client gone", 0, 0, 1, 0, 0, true},
      // These wait for the next pass as they always did.
      {"suspend and preferences", 0, 0, 0, 1, 1, false},
  };
  for (const CASE& c : cases) {
    vorna_status.quit_request = c.quit;
    vorna_status.abort_request = c.abort;
    vorna_status.no_heartbeat = c.no_heartbeat;
    vorna_status.suspended = c.suspended;
    vorna_status.reread_app_info = c.reread;
    EXPECT_EQ(c.cut, watch->stop_waiting()) << c.name;
  }
  vorna_status.quit_request = 1;
  client_request_taken_up();
  EXPECT_FALSE(watch->stop_waiting()) << "the driver is obeying it";
  clock_.advance(OBEY_LIMIT - 1);
  vorna_status.abort_request = 1;
  client_request_taken_up();
  EXPECT_FALSE(watch->stop_waiting()) << "within the limit";
  clock_.advance(1);
  EXPECT_TRUE(watch->stop_waiting()) << "obeying it took too long; a later request adds no time";

  // The limit is counted in time that passed, whatever the wall clock was set to meanwhile.
  for (double step : {-300.0, 300.0}) {
    watch_client_requests();
    client_request_taken_up();
    clock_.step_wall(step);
    EXPECT_FALSE(watch->stop_waiting()) << "step " << step;
    clock_.advance(OBEY_LIMIT);
    EXPECT_TRUE(watch->stop_waiting()) << "step " << step;
  }
}

TEST_F(ClientRequestTest, QuitAfterACutPollIsObeyedAndItsCommandsRunToTheEnd) {
  vorna_status.quit_request = 1;
  // The process ends in the death test's child; what it did is left in the slot.
  ON_CALL(vm_, refresh_state(true)).WillByDefault(Return(VBOXMANAGE_CANCELLED));
  ON_CALL(vm_, power_down()).WillByDefault(Invoke([&] {
    // The power-off is part of obeying the quit: nothing may cut it short.
    slot_.write("power_down", current_child_watch()->stop_waiting() ? "cut" : "runs to its end");
    vm_.vm_active = false;
    return 0;
  }));
  EXPECT_EXIT(monitor_pass(driver_), ::testing::ExitedWithCode(0), "");
  // A temporary exit without a reason, not the one for lost contact.
  EXPECT_EQ("86400\n", slot_.read("vorna_temporary_exit"));
  EXPECT_EQ("runs to its end", slot_.read("power_down"));
}

// Once the guest's ending is decided, a quit or abort that arrives during its clean-up cuts no
// command (an unregistervm cut short would leave the VM registered), for however long the
// clean-up takes; the ending under way answers the request.
TEST_F(ClientRequestTest, RequestDuringAnEndingsCleanUpCutsNothing) {
  struct CASE {
    const char* name;
    const char* trigger;  // the guest's file: completion "done" or temporary exit "later"
    const char* content;
    bool abort;            // else a quit
    const char* finish;    // the run's last line, or "" for the temporary exit's marker "600\n"
  } cases[] = {
      {"quit during the completion's tear-down", "done", "3\n", false, "vorna_finish\\(1\\)"},
      {"abort during the completion's tear-down", "done", "3\n", true, "vorna_finish\\(1\\)"},
      {"quit during the temporary exit's power-off", "later", "600\n", false, ""},
      {"abort during the temporary exit's power-off", "later", "600\n", true, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    TEMP_DIR slot(true);
    vorna_status = CONTROL_STATUS();
    watch_client_requests();
    vm_.completion_trigger_file = "done";
    vm_.temporary_exit_trigger_file = "later";
    slot.write(std::string("shared/") + c.trigger, c.content);
    auto request_arrives = [&] {
      (c.abort ? vorna_status.abort_request : vorna_status.quit_request) = 1;
      bool cut = current_child_watch()->stop_waiting();
      clock_.advance(OBEY_LIMIT + 1);  // a slow VirtualBox: the clean-up keeps its own limits
      cut = cut || current_child_watch()->stop_waiting();
      slot.write("clean_up", cut ? "cut" : "runs to its end");
    };
    ON_CALL(vm_, tear_down()).WillByDefault(Invoke(request_arrives));
    ON_CALL(vm_, power_down()).WillByDefault(Invoke([&] {
      request_arrives();
      return 0;
    }));
    EXPECT_EXIT(monitor_pass(driver_), ::testing::ExitedWithCode(*c.finish ? 1 : 0), c.finish);
    EXPECT_EQ("runs to its end", slot.read("clean_up"));
    EXPECT_EQ(*c.finish ? "" : "600\n", slot.read("vorna_temporary_exit"));
  }
}

// A temporary exit's snapshot only keeps the guest's work, and a hung one would hold the run
// for its whole time limit: a request still cuts it, and an abort then ends the task.
TEST_F(ClientRequestTest, TemporaryExitsSnapshotCutForAnAbortEndsTheTask) {
  vm_.temporary_exit_trigger_file = "later";
  slot_.write("shared/later", "600\n");
  ON_CALL(vm_, take_checkpoint_snapshot(_)).WillByDefault(Invoke([&](double) {
    vorna_status.abort_request = 1;
    return current_child_watch()->stop_waiting() ? VBOXMANAGE_CANCELLED : 0;
  }));
  ON_CALL(vm_, tear_down()).WillByDefault(Invoke([&] { slot_.write("torn_down", ""); }));
  EXPECT_EXIT(monitor_pass(driver_), ::testing::ExitedWithCode(194), "vorna_finish\\(194\\)");
  EXPECT_TRUE(slot_.exists("torn_down"));
  EXPECT_FALSE(slot_.exists("vorna_temporary_exit"));
}

TEST_F(ClientRequestTest, CheckpointCutShortLeavesTheRequestToTheNextPass) {
  driver_.state.elapsed_time = 100;
  ON_CALL(vm_, take_checkpoint_snapshot(_)).WillByDefault(Invoke([&](double) {
    // Raised inside the mock, so the pass begins with no request and meets it only through the cut
    // snapshot.
    vorna_status.quit_request = 1;  // arrives while the snapshot hangs
    return VBOXMANAGE_CANCELLED;
  }));
  ON_CALL(vm_, power_down()).WillByDefault(Invoke([&] {
    vm_.vm_active = false;
    return 0;
  }));
  runtime_state().checkpoint_due = true;
  // The marker is written between the passes: if the first pass ended the process, it would be
  // missing although the exit code was the same.
  EXPECT_EXIT(
      {
        monitor_pass(driver_);
        slot_.write("first_pass_returned", "");
        monitor_pass(driver_);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(slot_.exists("first_pass_returned"));
  EXPECT_EQ("86400\n", slot_.read("vorna_temporary_exit")) << "obeyed as a quit, not as a failed checkpoint";
  EXPECT_FALSE(slot_.exists("vbox_checkpoint.xml"));
}

// No request flag is set here, so the failed poll alone must lead to the power-off and to an exit
// that gives a reason, unlike the quit above.
TEST_F(ClientRequestTest, PollThatFailedOnItsOwnIsLostContact) {
  // What refresh_state gives for a poll past its 60-second limit, or any other failed one.
  ON_CALL(vm_, refresh_state(true)).WillByDefault(Return(-148));
  ON_CALL(vm_, power_down()).WillByDefault(Invoke([&] {
    slot_.write("power_down", "");
    return 0;
  }));
  EXPECT_EXIT(monitor_pass(driver_), ::testing::ExitedWithCode(0),
              "ERROR: Tarvane lost communication with VirtualBox, rescheduling task for a later time\\.");
  EXPECT_EQ("86400\nVM job unmanageable, restarting later.\n", slot_.read("vorna_temporary_exit"));
  EXPECT_TRUE(slot_.exists("power_down"));
}

TEST_F(ClientRequestTest, AbortThatCutTheLaunchEndsTheTask) {
  vorna_status.abort_request = 1;
  ON_CALL(vm_, bring_up(_)).WillByDefault(Return(BRING_UP_CANCELLED));
  ON_CALL(vm_, tear_down()).WillByDefault(Invoke([&] { slot_.write("torn_down", ""); }));
  // The pattern is matched against the child's stderr. An abort finishes the task for good, so no
  // temporary exit file may appear.
  EXPECT_EXIT(prepare_and_launch(driver_), ::testing::ExitedWithCode(194), "vorna_finish\\(194\\)");
  EXPECT_TRUE(slot_.exists("torn_down"));
  EXPECT_FALSE(slot_.exists("vorna_temporary_exit"));
}

TEST_F(ClientRequestTest, CutPollEndsTheOnlineWait) {
  vorna_status.quit_request = 1;
  vm_.vm_active = false;
  ON_CALL(vm_, bring_up(_)).WillByDefault(Return(0));
  // No process ends in this test, so a plain counter works where the death tests need files.
  int polls = 0;
  ON_CALL(vm_, refresh_state(_)).WillByDefault(Invoke([&](bool) {
    ++polls;
    return VBOXMANAGE_CANCELLED;
  }));
  double start = clock_.now();
  EXPECT_EQ(0, prepare_and_launch(driver_));
  EXPECT_EQ(2, polls) << "the cut poll and the logged one after the wait";
  // Measured on the fake clock: under one second shows that the wait stopped at the cut poll
  // although the VM never became active.
  EXPECT_LT(clock_.now() - start, 1);
}

}  // namespace
