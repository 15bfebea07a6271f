/*
 * Drives a VM object's snapshot, network, CPU and traffic calls against scripted command replies,
 * then checks which commands were issued, what was logged and which fields changed. A test
 * registers replies by the leading words of a command, calls the VM, and reads the recorded
 * commands back. The fake runner constructed last receives the VM's commands, so a runner declared
 * inside a loop or further down a test starts with an empty record and its own replies. Reading
 * the log also consumes it, which is why many tests read it once before the call they examine.
 */
#include <cmath>
#include "vm/vm_test_support.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Command = std::vector<std::string>;

// A parent and its child, with the child current ("*"). The description line has no UUID and must
// be passed over. The final line feed matters: pruning ignores text after the last one, so without
// it vorna_1200 would never be seen.
const char* const TWO_SNAPSHOTS =
    "   Name: vorna_600 (UUID: 1c1a0000-0000-4000-8000-000000000600)\n"
    "   Description: checkpoint\n"
    "      Name: vorna_1200 (UUID: 1c1a0000-0000-4000-8000-000000001200) *\n";

// Shared by the take, prune and restore tests; the replies differ per test, so none are set here.
class SnapshotTest : public VM_TEST {
 protected:
  const std::string& name() const { return vm.machine_name; }
  // UUIDs in the order their deletion was requested. A recorded command starts at the subcommand,
  // so index 3 is the value after "snapshot", the VM name and "delete". Only the fixture's runner
  // is searched, so tests that declare another runner must query that one themselves.
  std::vector<std::string> deleted() const {
    std::vector<std::string> uuids;
    for (const Command& c : runner.matching("snapshot " + vm.machine_name + " delete")) uuids.push_back(c[3]);
    return uuids;
  }
};

// The list after vorna_3600 was taken on top of the two.
const char* const THREE_SNAPSHOTS =
    "   Name: vorna_600 (UUID: 1c1a0000-0000-4000-8000-000000000600)\n"
    "   Description: checkpoint\n"
    "      Name: vorna_1200 (UUID: 1c1a0000-0000-4000-8000-000000001200)\n"
    "         Name: vorna_3600 (UUID: 1c1a0000-0000-4000-8000-000000003600) *\n";

// Follows a whole successful checkpoint. The 3600.9 seconds are cut to 3600, not rounded, and the
// list then has to show that name before anything is deleted.
TEST_F(SnapshotTest, TakeNamesByWholeSecondsAndPrunes) {
  runner.answer("snapshot " + name() + " list", THREE_SNAPSHOTS);
  runner.answer("showvminfo", "VMState=\"running\"\n");
  log();
  EXPECT_EQ(0, vm.take_checkpoint_snapshot(3600.9));
  // The order is part of the contract: the VM is paused only around the take and runs again before
  // the list and the slower clean-up. Deletion goes from the bottom line up, so the child
  // vorna_1200 goes before its parent vorna_600, while vorna_3600 is kept by its "*".
  std::vector<Command> expected = {
      {"controlvm", name(), "pause"},
      {"snapshot", name(), "take", "vorna_3600"},
      {"controlvm", name(), "resume"},
      {"showvminfo", name(), "--machinereadable"},
      {"snapshot", name(), "list"},
      {"snapshot", name(), "delete", "1c1a0000-0000-4000-8000-000000001200"},
      {"snapshot", name(), "delete", "1c1a0000-0000-4000-8000-000000000600"},
  };
  EXPECT_THAT(runner.commands, ElementsAreArray(expected));
  EXPECT_THAT(log_messages(), ElementsAre("Creating new snapshot for VM.", "Deleting stale snapshot.",
                                          "Deleting stale snapshot.", "Checkpoint completed."));
  EXPECT_FALSE(vm.vm_paused);
  // The replay file puts the values, here the VM name and the snapshot name, in quotes and leaves
  // the fixed words bare.
  EXPECT_THAT(slot.read("vbox_replay.txt"), HasSubstr("snapshot \"" + name() + "\" take \"vorna_3600\"\n"));
  EXPECT_EQ("vorna_3600", vm.last_snapshot_name) << "the name the checkpoint keeps";
}

// The name is built from a long long, so the double must be brought into range before conversion:
// 1e19 becomes the largest value, -1e19 the smallest and NaN becomes 0. -0.5 truncates toward zero
// and loses its sign, giving "vorna_0". The call's result is ignored, because only the name passed
// to the take matters here.
TEST_F(SnapshotTest, NamesOfTimesOutsideTheRangeAreHeldToIt) {
  // The elapsed time comes from the checkpoint file, which may hold anything.
  struct CASE {
    double elapsed;
    const char* name;
  } cases[] = {{1e19, "vorna_9223372036854775807"}, {-1e19, "vorna_-9223372036854775808"},
               {std::nan(""), "vorna_0"}, {-0.5, "vorna_0"}};
  for (const CASE& c : cases) {
    // Without this, takes[0] would still be the command of the first case.
    runner.commands.clear();
    vm.take_checkpoint_snapshot(c.elapsed);
    std::vector<Command> takes = runner.matching("snapshot " + name() + " take");
    ASSERT_FALSE(takes.empty()) << c.name;
    EXPECT_EQ(c.name, takes[0].back());
  }
}

// An error code from the take returns before the resume, so the VM remains paused and the caller
// has to deal with that. The take is the snapshot command that asks for retries, hence six runs; a
// failing restore or deletion runs once.
TEST_F(SnapshotTest, FailedTakeLeavesTheVmPaused) {
  runner.answer("snapshot " + name() + " take", GENERIC_FAILURE_OUTPUT);
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.take_checkpoint_snapshot(10));
  EXPECT_TRUE(vm.vm_paused);
  EXPECT_TRUE(runner.matching("controlvm " + name() + " resume").empty());
  EXPECT_EQ(6u, runner.matching("snapshot " + name() + " take").size());
}

TEST_F(SnapshotTest, TakeWhoseSnapshotIsNotListedIsAFailedCheckpoint) {
  // The take says nothing, or fails beyond what was read, or names another snapshot: the list
  // that follows it does not show the new one, and the older ones stay.
  CHILD_OUTCOME exit_1 = FAKE_REPLY::started_normally();
  // A wait status carries the exit code in its second byte, so 1 shifted by 8 reads as a normal
  // exit with code 1.
  exit_1.wait_status = 1 << 8;
  // In the last case the take looks successful, but the search is for "Name: vorna_3600 (UUID: ".
  // The text after the name keeps vorna_36000 from passing as a match.
  struct CASE {
    const char* name;
    FAKE_REPLY take;
    std::string list;
  } cases[] = {
      {"no output, exit 1", FAKE_REPLY("", exit_1), TWO_SNAPSHOTS},
      {"garbled output", FAKE_REPLY("\x01\xff\x00\x02", exit_1), TWO_SNAPSHOTS},
      {"no snapshots at all", FAKE_REPLY("", exit_1), "This machine does not have any snapshots\n"},
      {"a longer name only", FAKE_REPLY("0%...100%\n"),
       "   Name: vorna_36000 (UUID: 1c1a0000-0000-4000-8000-000000036000) *\n"},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("snapshot " + name() + " take", {c.take});
    own.answer("snapshot " + name() + " list", c.list);
    log();
    // -161 is what ERR_NOT_FOUND amounts to. It is returned before pruning, so the older
    // snapshots, which may be the only usable ones, survive.
    EXPECT_EQ(-161, vm.take_checkpoint_snapshot(3600)) << c.name;
    EXPECT_TRUE(own.matching("snapshot " + name() + " delete").empty()) << c.name;
    std::vector<std::string> messages = log_messages();
    EXPECT_THAT(messages, Contains("ERROR: The new snapshot (vorna_3600) is not in the snapshot list; the "
                                   "checkpoint failed."))
        << c.name;
    EXPECT_THAT(messages, Not(Contains("Checkpoint completed."))) << c.name;
    // The name is stored only after both the list check and the pruning succeed, so a failed
    // checkpoint cannot be recorded under a snapshot that does not exist.
    EXPECT_EQ("", vm.last_snapshot_name) << c.name;
  }
}

TEST_F(SnapshotTest, PruningWalksTheListFromTheBottom) {
  // With the unterminated list, the last line feed closes the line of "a", so "b" is left alone
  // even though delete_active is true. The first line is still found because pruning puts a line
  // feed in front of the listing. The "does not have any snapshots" text ends the walk with
  // success.
  struct CASE {
    const char* name;
    std::string list;
    bool delete_active;
    std::vector<std::string> deleted;
  } cases[] = {
      {"keep current", TWO_SNAPSHOTS, false, {"1c1a0000-0000-4000-8000-000000000600"}},
      {"delete all, current first", TWO_SNAPSHOTS, true,
       {"1c1a0000-0000-4000-8000-000000001200", "1c1a0000-0000-4000-8000-000000000600"}},
      {"none", "This machine does not have any snapshots\n", true, {}},
      {"unterminated last line is not a line", "   Name: a (UUID: aaaa)\n   Name: b (UUID: bbbb)", true, {"aaaa"}},
      {"lines without uuid skipped", "garbage\n   Name: a (UUID: aaaa)\nmore garbage\n", false, {"aaaa"}},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("snapshot " + name() + " list", c.list);
    EXPECT_EQ(0, vm.prune_snapshots(c.delete_active)) << c.name;
    std::vector<std::string> uuids;
    for (const Command& command : own.matching("snapshot " + name() + " delete")) uuids.push_back(command[3]);
    EXPECT_EQ(c.deleted, uuids) << c.name;
  }
}

// The delete_active argument also decides whether errors are logged: true keeps a failed command
// quiet, false reports it. The result code is returned in both modes. The logged -2147467259 is
// 0x80004005 read as a signed int.
TEST_F(SnapshotTest, PruningFailures) {
  runner.answer("snapshot " + name() + " list", TWO_SNAPSHOTS);
  runner.answer("snapshot " + name() + " delete", GENERIC_FAILURE_OUTPUT);
  log();
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.prune_snapshots(true));
  EXPECT_EQ(1u, deleted().size()) << "the first failed deletion ends the pruning, without retries";
  EXPECT_THAT(log(), Not(HasSubstr("Error in")));
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.prune_snapshots(false));
  EXPECT_THAT(log(), HasSubstr("Error in delete stale snapshot for VM: -2147467259"));

  // The reply is registered for plain "snapshot", so the list itself fails and pruning stops
  // before it has anything to delete.
  FAKE_CHILD_RUNNER failing_list;
  failing_list.answer("snapshot", GENERIC_FAILURE_OUTPUT);
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.prune_snapshots(false));
  EXPECT_THAT(log(), HasSubstr("Error in enumerate snapshot(s) for VM"));
}

// Goes through the restore's outcomes: confirmed, nothing to restore, refused without a code, and
// failed with a code. The first three return 0, so a caller must also look at
// restore_found_nothing to know whether the checkpoint's work counts.
TEST_F(SnapshotTest, RestoreCurrent) {
  log();
  vm.expected_snapshot_name = "vorna_60";
  runner.answer("showvminfo", "name=\"x\"\nVMState=\"saved\"\nCurrentSnapshotName=\"vorna_60\"\n");
  EXPECT_EQ(0, vm.revert_to_current_snapshot());
  EXPECT_THAT(runner.commands, ElementsAre(Command{"snapshot", name(), "restorecurrent"},
                                           Command{"showvminfo", name(), "--machinereadable"}));
  EXPECT_THAT(log_messages(), ElementsAre("Restore from previously saved snapshot.", "Restore completed."));
  EXPECT_FALSE(vm.restore_found_nothing);

  // VirtualBox says so without a code, exiting with 1.
  CHILD_OUTCOME exit_1 = FAKE_REPLY::started_normally();
  exit_1.wait_status = 1 << 8;
  FAKE_CHILD_RUNNER none;
  // The message is looked for before the exit status, so this exit code 1 is not logged as a
  // refusal and the VM's state is not queried.
  none.answer("snapshot", {FAKE_REPLY("This machine does not have any snapshots\n", exit_1)});
  EXPECT_EQ(0, vm.revert_to_current_snapshot());
  EXPECT_TRUE(vm.restore_found_nothing);
  EXPECT_THAT(log_messages(), ElementsAre("Restore from previously saved snapshot.",
                                          "Restore found no snapshot; the VM starts afresh."));

  // A failure without a code shows only in the exit status: the VM starts from its disk as it is.
  FAKE_CHILD_RUNNER codeless;
  codeless.answer("snapshot", {FAKE_REPLY("VBoxManage: error: The operation could not be completed\n", exit_1)});
  EXPECT_EQ(0, vm.revert_to_current_snapshot());
  EXPECT_TRUE(vm.restore_found_nothing);
  EXPECT_THAT(log_messages(), ElementsAre("Restore from previously saved snapshot.",
                                          "VBoxManage snapshot restorecurrent exited with status 1.",
                                          "Restore failed; the VM starts afresh."));

  // Only a failure with a code is passed to the caller. The single command shows that the restore
  // is not retried and that no state query follows it.
  FAKE_CHILD_RUNNER failing;
  failing.answer("snapshot", GENERIC_FAILURE_OUTPUT);
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.revert_to_current_snapshot());
  EXPECT_EQ(1u, failing.commands.size());
}

// A restore that brings the VM back without its saved state (a snapshot taken while it was
// off), or another snapshot than the checkpoint's, boots the guest afresh: nothing of the
// checkpoint may be credited.
TEST_F(SnapshotTest, RestoreIsCheckedAgainstTheCheckpointsSnapshot) {
  // A restore counts when the state is "saved" and the name equals the expected one in full, so
  // "vorna_6" does not accept "vorna_60". An empty expected name accepts any snapshot but still
  // demands the saved state. If the query fails, both values stay empty and the state check
  // rejects the restore.
  struct CASE {
    const char* name;
    const char* expected;  // the checkpoint's snapshot; "" for a checkpoint that names none
    const char* info;      // showvminfo after the restore; nullptr: it fails
    bool restored;
  } cases[] = {
      {"saved, the checkpoint's", "vorna_60", "VMState=\"saved\"\nCurrentSnapshotName=\"vorna_60\"\n", true},
      {"powered off", "vorna_60", "VMState=\"poweroff\"\nCurrentSnapshotName=\"vorna_60\"\n", false},
      {"another snapshot", "vorna_60", "VMState=\"saved\"\nCurrentSnapshotName=\"vorna_30\"\n", false},
      {"a name that only begins alike", "vorna_6", "VMState=\"saved\"\nCurrentSnapshotName=\"vorna_60\"\n", false},
      {"no name kept, saved", "", "VMState=\"saved\"\nCurrentSnapshotName=\"vorna_30\"\n", true},
      {"no name kept, powered off", "", "VMState=\"poweroff\"\n", false},
      {"state unreadable", "vorna_60", nullptr, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    FAKE_CHILD_RUNNER answers;
    if (c.info) {
      answers.answer("showvminfo", std::string("name=\"") + name() + "\"\n" + c.info);
    } else {
      answers.answer("showvminfo", GENERIC_FAILURE_OUTPUT);
    }
    vm.expected_snapshot_name = c.expected;
    log();
    EXPECT_EQ(0, vm.revert_to_current_snapshot());
    EXPECT_EQ(!c.restored, vm.restore_found_nothing);
    std::vector<std::string> lines = log_messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(c.restored ? "Restore completed." : "Restore failed; the VM starts afresh.", lines.back());
  }
}

// The flag makes taking and restoring return 0 before any command is issued. Pruning does not
// consult it, so existing snapshots can still be removed, here both of them because delete_active
// includes the current one.
TEST_F(SnapshotTest, DisabledCheckpointsTakeAndRestoreNothingButPruningWorks) {
  vm.disable_automatic_checkpoints = true;
  EXPECT_EQ(0, vm.take_checkpoint_snapshot(100));
  EXPECT_EQ(0, vm.revert_to_current_snapshot());
  EXPECT_TRUE(runner.commands.empty());
  runner.answer("snapshot " + name() + " list", TWO_SNAPSHOTS);
  EXPECT_EQ(0, vm.prune_snapshots(true));
  EXPECT_EQ(2u, deleted().size());
}

class ResourceTest : public VM_TEST {
 protected:
  const std::string& name() const { return vm.machine_name; }
};

// The version picks the command: 5.0 sets a limit on the bandwidth group named after the VM with a
// unit suffix, 4.1 sets the adapter speed as a bare number. Zero kilobytes means no practical
// limit, sent as "1024G" or as 0; both are logged as 1024GB.
TEST_F(ResourceTest, NetworkLimit) {
  struct CASE {
    int major, minor, kilobytes;
    Command command;
    const char* line;
  } cases[] = {
      {5, 0, 0, {"bandwidthctl", name(), "set", name() + "_net", "--limit", "1024G"},
       "Setting network throttle for VM. (1024GB)"},
      {5, 0, 512, {"bandwidthctl", name(), "set", name() + "_net", "--limit", "512K"},
       "Setting network throttle for VM. (512KB)"},
      {4, 1, 0, {"modifyvm", name(), "--nicspeed1", "0"}, "Setting network throttle for VM. (1024GB)"},
      {4, 1, 256, {"modifyvm", name(), "--nicspeed1", "256"}, "Setting network throttle for VM. (256KB)"},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    vm.version_major = c.major;
    vm.version_minor = c.minor;
    vm.version_release = 0;
    log();
    EXPECT_EQ(0, vm.set_network_limit(c.kilobytes));
    EXPECT_THAT(own.commands, ElementsAre(c.command));
    EXPECT_THAT(log_messages(), ElementsAre(c.line));
  }
}

// The CPU cap goes through controlvm even while vm_active is false. The cable depends on that
// flag: modifyvm when inactive, controlvm when active.
TEST_F(ResourceTest, CpuCapAndNetworkCable) {
  log();
  vm.vm_active = false;
  EXPECT_EQ(0, vm.set_cpu_cap(60));
  EXPECT_EQ(0, vm.set_network_enabled(true));
  EXPECT_FALSE(vm.network_blocked);
  vm.vm_active = true;  // locked by its own session: the cable goes through it
  EXPECT_EQ(0, vm.set_network_enabled(false));
  EXPECT_TRUE(vm.network_blocked);
  EXPECT_THAT(runner.commands, ElementsAre(Command{"controlvm", name(), "cpuexecutioncap", "60"},
                                           Command{"modifyvm", name(), "--cableconnected1", "on"},
                                           Command{"controlvm", name(), "setlinkstate1", "off"}));
  EXPECT_THAT(log_messages(), ElementsAre("Setting CPU throttle for VM. (60%)", "Enabling network access for VM.",
                                          "Disabling network access for VM."));

  FAKE_CHILD_RUNNER failing;
  failing.answer("controlvm", GENERIC_FAILURE_OUTPUT);
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.set_network_enabled(false));
  EXPECT_TRUE(vm.network_blocked) << "set whatever the outcome";
  // Six runs for one call: this command is retried like the snapshot take.
  EXPECT_EQ(6u, failing.commands.size());
  EXPECT_THAT(log(), HasSubstr("Error in disable network for VM"));
}

// The total is the sum of the c attributes over all adapters: 100 + 200 + 300 = 600. The last
// value exceeds 32 bits but is exactly representable in a double, so comparing for equality is
// sound.
TEST_F(ResourceTest, ByteCountersAreSummed) {
  struct CASE {
    std::string output;
    double bytes;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
       "<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"
       "<Counter c=\"200\" unit=\"bytes\" name=\"/Devices/e1000#1/TransmitBytes\"/>\n"
       "<Counter c=\"300\" unit=\"bytes\" name=\"/Devices/virtio-net#0/TransmitBytes\"/>\n</Statistics>\n",
       600},
      {"<Statistics>\n</Statistics>\n", 0},
      {"<Counter c=\"79582107123\" unit=\"bytes\"/>\n", 79582107123.0},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("debugvm", c.output);
    // Starting at -1 proves that an empty statistics block writes 0 and does not just leave the
    // argument untouched.
    double bytes = -1;
    EXPECT_EQ(0, vm.count_bytes_sent(bytes));
    EXPECT_EQ(c.bytes, bytes) << c.output;
    EXPECT_THAT(own.commands,
                ElementsAre(Command{"debugvm", name(), "statistics", "--pattern", "/Devices/*/TransmitBytes"}));
  }
  FAKE_CHILD_RUNNER received;
  // Two counters on one line must both be counted, 5 + 7 = 12, so the sum cannot rely on one
  // counter per line.
  received.answer("debugvm", "<Counter c=\"5\"/><Counter c=\"7\"/>");
  double bytes = 0;
  EXPECT_EQ(0, vm.count_bytes_received(bytes));
  EXPECT_EQ(12, bytes);
  EXPECT_EQ("/Devices/*/ReceiveBytes", received.commands[0][4]);
}

// The reply holds a readable counter next to the error, yet the 9 must not reach the caller: on
// failure the previous count of 1234 stands.
TEST_F(ResourceTest, FailedCountLeavesTheValue) {
  runner.answer("debugvm", GENERIC_FAILURE_OUTPUT + std::string("<Counter c=\"9\"/>"));
  double bytes = 1234;
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.count_bytes_received(bytes));
  EXPECT_EQ(1234, bytes);
}

// The reading can drop from 12.0 to 7.0, so the highest value so far is returned until a reading
// exceeds it: 10.5, 12.0, 12.0, 13.0. The process is still asked on each call.
TEST_F(ResourceTest, CpuTimeNeverDecreases) {
  vm.vm_process_id = 4242;
  services.cpu_answers = {10.5, 12.0, 7.0, 13.0};
  EXPECT_EQ(10.5, vm.vm_cpu_seconds());
  EXPECT_EQ(12.0, vm.vm_cpu_seconds());
  EXPECT_EQ(12.0, vm.vm_cpu_seconds()) << "a descendant exited";
  EXPECT_EQ(13.0, vm.vm_cpu_seconds());
  EXPECT_EQ(13.0, vm.peak_cpu_seconds);
  EXPECT_THAT(services.cpu_pids, ElementsAre(4242, 4242, 4242, 4242));
}

}  // namespace
