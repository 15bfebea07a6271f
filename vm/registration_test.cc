#include <cstdio>

#include "vm/build_record.h"
#include "vm/vm_test_support.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Command = std::vector<std::string>;

const char* const SHOWVMINFO_RUNNING =
    "name=\"vorna_0123456789abcdef\"\ngroups=\"/\"\nostype=\"Ubuntu (32-bit)\"\n"
    "UUID=\"5f3ee1a4-9c0f-4f7e-8d7a-2c2a5b1f0e11\"\nmemory=512\nVMState=\"running\"\n"
    "VMStateChangeTime=\"2024-05-01T10:00:00.123456789\"\n";
const char* const SHOWVMINFO_POWEROFF =
    "name=\"vorna_0123456789abcdef\"\nmemory=512\nVMState=\"poweroff\"\n";
const char* const DISK_IN_USE =
    "UUID:           0b7e6c3a-1111-2222-3333-444455556666\nParent UUID:    base\nState:          created\n"
    "Location:       /slots/3/vm_image.vdi\n"
    "In use by VMs:  vorna_old (UUID: 9d1c0b4e-aaaa-bbbb-cccc-ddddeeeeffff)\n";
const char* const DISK_FREE =
    "UUID:           0b7e6c3a-1111-2222-3333-444455556666\nState:          created\nLocation:       /x.vdi\n";
const char* const DISK_UNKNOWN =
    "VBoxManage: error: Could not find file for the medium '/slots/3/vm_image.vdi' (VERR_FILE_NOT_FOUND)\n"
    "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap, interface IMedium\n";

class RegistrationTest : public VM_TEST {
 protected:
  const std::string& name() const { return vm.machine_name; }
  void settings_file() { slot.write(name() + "/" + name() + ".vbox", "<VirtualBox/>"); }
};

TEST_F(RegistrationTest, CheckRegistered) {
  struct CASE {
    const char* name;
    std::string output;
    int result;
    bool logged;
  } cases[] = {
      {"registered", SHOWVMINFO_RUNNING, 0, false},
      {"not found", OBJECT_NOT_FOUND_OUTPUT, -161, false},
      {"other failure", GENERIC_FAILURE_OUTPUT, static_cast<int>(0x80004005u), true},
      {"success without the name line", "VMState=\"running\"\n", 0, true},
      {"another VM's name", "name=\"vorna_0123456789abcdef_2\"\n", 0, true},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("showvminfo", c.output);
    log();
    EXPECT_EQ(c.result, vm.check_registered()) << c.name;
    EXPECT_THAT(own.commands, ElementsAre(Command{"showvminfo", name(), "--machinereadable"})) << c.name;
    std::string text = log();
    EXPECT_EQ(c.logged, text.find("Error in registration for VM: ") != std::string::npos) << c.name << text;
    if (c.logged) {
      EXPECT_THAT(text, HasSubstr("\nArguments:\nVBoxManage -q showvminfo \"" + name() +
                                  "\" --machinereadable\nOutput:\n" + c.output));
    }
  }
}

TEST_F(RegistrationTest, SettingsFileAndRegistration) {
  EXPECT_FALSE(vm.has_settings_file());
  settings_file();
  EXPECT_TRUE(vm.has_settings_file());
  vm.target_vm = "stale-uuid";
  log();
  EXPECT_EQ(0, vm.register_machine());
  EXPECT_EQ(name(), vm.target_vm);
  EXPECT_THAT(runner.commands, ElementsAre(Command{"registervm", in_slot(name() + "/" + name() + ".vbox")}));
  EXPECT_THAT(log_messages(), ElementsAre("Register VM. (vorna_0123456789abcdef, slot#7)"));
}

TEST_F(RegistrationTest, MediaRegistered) {
  struct CASE {
    const char* name;
    bool iso, cache;
    std::string disk_output, cache_output;
    bool known;
    size_t commands;
  } cases[] = {
      {"disk known", false, false, DISK_FREE, "", true, 1},
      {"disk unknown", false, false, DISK_UNKNOWN, "", false, 1},
      {"uuid mismatch", false, false, "Medium UUID {x} does not match the value {y} stored in the registry\n", "",
       false, 1},
      {"cache checked with iso", true, true, DISK_UNKNOWN, DISK_FREE, true, 2},
      {"cache unknown too", true, true, DISK_UNKNOWN, DISK_UNKNOWN, false, 2},
      {"iso without cache", true, false, DISK_UNKNOWN, DISK_FREE, false, 1},
  };
  vm.cache_file = "vm_cache.vdi";
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("showhdinfo " + in_slot("vm_image.vdi"), c.disk_output);
    own.answer("showhdinfo " + in_slot("vm_cache.vdi"), c.cache_output);
    vm.enable_isocontextualization = c.iso;
    vm.enable_cache_disk = c.cache;
    EXPECT_EQ(c.known, vm.check_media_registered()) << c.name;
    EXPECT_EQ(c.commands, own.commands.size()) << c.name;
  }
}

TEST_F(RegistrationTest, LeftoverMachineHoldingTheDiskIsRemovedByUuid) {
  runner.answer("showhdinfo", DISK_IN_USE);
  runner.answer("snapshot", "This machine does not have any snapshots\n");
  EXPECT_EQ(0, vm.unregister_leftover_machine());
  const std::string uuid = "9d1c0b4e-aaaa-bbbb-cccc-ddddeeeeffff";
  EXPECT_EQ(uuid, vm.target_vm);
  std::vector<Command> expected = {
      {"showhdinfo", in_slot("vm_image.vdi")},
      {"snapshot", uuid, "list"},
      {"bandwidthctl", uuid, "remove", uuid + "_net"},
      {"storagectl", uuid, "--name", "Hard Disk Controller", "--remove"},
      {"unregistervm", uuid, "--delete"},
      {"closemedium", "disk", in_slot("vm_image.vdi")},
  };
  EXPECT_THAT(runner.commands, ElementsAreArray(expected));
}

TEST_F(RegistrationTest, LeftoverCacheDiskUserIsFound) {
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.iso_file = "vm_isocontext.iso";
  vm.cache_file = "vm_cache.vdi";
  runner.answer("showhdinfo " + in_slot("vm_image.vdi"), DISK_FREE);
  runner.answer("showhdinfo " + in_slot("vm_cache.vdi"),
                "In use by VMs:  old (UUID: 11111111-2222-3333-4444-555555555555)\n");
  EXPECT_EQ(0, vm.unregister_leftover_machine());
  EXPECT_EQ("11111111-2222-3333-4444-555555555555", vm.target_vm);
  EXPECT_FALSE(runner.matching("unregistervm 11111111-2222-3333-4444-555555555555 --delete").empty());
  EXPECT_THAT(runner.matching("closemedium"),
              ElementsAre(Command{"closemedium", "dvd", in_slot("vm_isocontext.iso")},
                          Command{"closemedium", "disk", in_slot("vm_cache.vdi")}));
}

TEST_F(RegistrationTest, StaleMediaWithoutUserAreClosedNotDeleted) {
  struct CASE {
    const char* name;
    bool iso, cache, floppy;
    std::vector<Command> closes;
  } cases[] = {
      {"disk only", false, false, false, {{"closemedium", "disk", in_slot("vm_image.vdi")}}},
      {"disk, floppy, iso", true, false, true,
       {{"closemedium", "disk", in_slot("vm_image.vdi")}, {"closemedium", "floppy", in_slot("vm_floppy.img")},
        {"closemedium", "dvd", in_slot("vm_isocontext.iso")}}},
      {"iso with cache closes nothing", true, true, false, {}},
  };
  vm.iso_file = "vm_isocontext.iso";
  vm.cache_file = "vm_cache.vdi";
  vm.floppy_file = "vm_floppy.img";
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("showhdinfo", DISK_FREE);
    own.answer("closemedium", GENERIC_FAILURE_OUTPUT);
    vm.enable_isocontextualization = c.iso;
    vm.enable_cache_disk = c.cache;
    vm.enable_floppyio = c.floppy;
    EXPECT_EQ(0, vm.unregister_leftover_machine()) << c.name;
    std::vector<Command> closes;
    for (const Command& command : own.matching("closemedium")) {
      if (closes.empty() || closes.back() != command) closes.push_back(command);
    }
    EXPECT_EQ(c.closes, closes) << c.name;
    EXPECT_EQ(name(), vm.target_vm) << c.name;
  }
  // The stale ISO alone is retried like an ordinary failure; the disk and floppy are not.
  FAKE_CHILD_RUNNER retries;
  retries.answer("showhdinfo", DISK_FREE);
  retries.answer("closemedium", GENERIC_FAILURE_OUTPUT);
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = false;
  vm.enable_floppyio = true;
  vm.unregister_leftover_machine();
  EXPECT_EQ(1u, retries.matching("closemedium disk").size());
  EXPECT_EQ(1u, retries.matching("closemedium floppy").size());
  EXPECT_EQ(6u, retries.matching("closemedium dvd").size());
}

TEST_F(RegistrationTest, FailingDiskInfoStopsTheLeftoverSearch) {
  runner.answer("showhdinfo", GENERIC_FAILURE_OUTPUT);
  log();
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.unregister_leftover_machine());
  EXPECT_TRUE(runner.matching("closemedium").empty());
  EXPECT_THAT(log(), HasSubstr("Error in get HDD info for VM: -2147467259"));
}

TEST_F(RegistrationTest, UnregisterMachineRemovesEverythingInOrder) {
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.enable_floppyio = true;
  vm.iso_file = "vm_isocontext.iso";
  vm.cache_file = "vm_cache.vdi";
  vm.floppy_file = "vm_floppy_7.img";
  runner.answer("snapshot " + name() + " list",
                "   Name: vorna_600 (UUID: aaaaaaaa-0000-0000-0000-000000000001)\n"
                "      Name: vorna_1200 (UUID: aaaaaaaa-0000-0000-0000-000000000002) *\n");
  // Failures change nothing (those of unregistervm are tried again, below).
  runner.answer("bandwidthctl", GENERIC_FAILURE_OUTPUT);
  runner.answer("closemedium", GENERIC_FAILURE_OUTPUT);
  log();
  EXPECT_EQ(0, vm.unregister_machine(true));
  std::vector<Command> expected = {
      {"snapshot", name(), "list"},
      {"snapshot", name(), "delete", "aaaaaaaa-0000-0000-0000-000000000002"},
      {"snapshot", name(), "delete", "aaaaaaaa-0000-0000-0000-000000000001"},
      {"bandwidthctl", name(), "remove", name() + "_net"},
      {"storagectl", name(), "--name", "Hard Disk Controller", "--remove"},
      {"storagectl", name(), "--name", "Floppy Controller", "--remove"},
      {"unregistervm", name(), "--delete"},
      {"closemedium", "dvd", in_slot("vm_isocontext.iso"), "--delete"},
      {"closemedium", "disk", in_slot("vm_cache.vdi"), "--delete"},
      {"closemedium", "floppy", in_slot("vm_floppy_7.img"), "--delete"},
  };
  EXPECT_THAT(runner.commands, ElementsAreArray(expected));
  std::vector<std::string> messages = log_messages();
  EXPECT_THAT(messages, Contains("Deregistering VM. (vorna_0123456789abcdef, slot#7)"));
  EXPECT_THAT(messages, Contains("Removing network bandwidth throttle group from VM."));
  EXPECT_THAT(messages, Contains("Removing VM from VirtualBox."));
  EXPECT_THAT(messages, Contains("Removing virtual ISO 9660 disk from VirtualBox."));
  EXPECT_THAT(messages, Contains("Removing virtual cache disk from VirtualBox."));
  EXPECT_THAT(messages, Contains("Removing virtual floppy disk from VirtualBox."));
  for (const std::string& m : messages) EXPECT_THAT(m, Not(HasSubstr("Error in"))) << "nothing is logged as failed";
}

// VirtualBox that fails unregistervm with exit status 1 and no result code.
FAKE_REPLY unregister_fails_without_code() {
  CHILD_OUTCOME outcome = FAKE_REPLY::started_normally();
  outcome.wait_status = 1 << 8;
  return FAKE_REPLY("VBoxManage: error: The operation could not be completed\n", outcome);
}

TEST_F(RegistrationTest, UnregisterThatFailsIsTriedAgainUnlessTheVmIsGone) {
  struct CASE {
    const char* name;
    std::vector<FAKE_REPLY> replies;
    size_t attempts;
    bool logged;
  } cases[] = {
      {"code-less failure once", {unregister_fails_without_code(), FAKE_REPLY("")}, 2, false},
      {"coded failure once", {FAKE_REPLY(GENERIC_FAILURE_OUTPUT), FAKE_REPLY("")}, 2, false},
      {"VM already gone", {FAKE_REPLY(OBJECT_NOT_FOUND_OUTPUT)}, 1, false},
      {"failing for good", {unregister_fails_without_code()}, 7, true},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("snapshot", "This machine does not have any snapshots\n");
    own.answer("unregistervm", c.replies);
    log();
    EXPECT_EQ(0, vm.unregister_machine(true)) << c.name;
    EXPECT_EQ(c.attempts, own.matching("unregistervm " + name() + " --delete").size()) << c.name;
    EXPECT_EQ(Command({"closemedium", "disk", in_slot("vm_image.vdi"), "--delete"}), own.commands.back()) << c.name;
    EXPECT_EQ(c.logged, log().find("Error in delete VM for VM: -1001\n") != std::string::npos) << c.name;
  }
}

TEST_F(RegistrationTest, UnregisterWithoutDeletionOnOldVirtualBox) {
  vm.version_major = 4;
  vm.version_minor = 2;
  vm.version_release = 0;
  runner.answer("snapshot", "This machine does not have any snapshots\n");
  vm.unregister_machine(false);
  EXPECT_TRUE(runner.matching("bandwidthctl").empty());
  EXPECT_THAT(runner.matching("closemedium"), ElementsAre(Command{"closemedium", "disk", in_slot("vm_image.vdi")}));
}

TEST_F(RegistrationTest, TearDownPowersOffDeletesMediaAndWaits) {
  vm.vm_active = true;
  runner.answer("showvminfo", SHOWVMINFO_POWEROFF);
  runner.answer("snapshot", "This machine does not have any snapshots\n");
  vm.tear_down();
  EXPECT_EQ(Command({"controlvm", name(), "poweroff"}), runner.commands.front());
  EXPECT_THAT(runner.matching("closemedium"),
              ElementsAre(Command{"closemedium", "disk", in_slot("vm_image.vdi"), "--delete"}));
  EXPECT_EQ(5, clock.pauses().back());
}

class BringUpTest : public RegistrationTest {
 protected:
  void SetUp() override {
    RegistrationTest::SetUp();
    runner.answer("startvm", {FAKE_REPLY("Waiting for VM to power on...\n", FAKE_REPLY::started_normally(),
                                         [this] { write_vm_log("00:00:00.000100 Process ID: 4242\n"); })});
    runner.answer("snapshot", "This machine does not have any snapshots\n");
  }
  std::vector<std::string> verbs() const {
    std::vector<std::string> list;
    for (const Command& c : runner.commands) list.push_back(c[0] == "snapshot" ? c[0] + " " + c[2] : c[0]);
    return list;
  }
};

TEST_F(BringUpTest, EachStartingPoint) {
  struct CASE {
    const char* name;
    const char* registered;
    bool settings_file;
    const char* disk;
    std::vector<std::string> verbs;
  } cases[] = {
      {"fresh slot", OBJECT_NOT_FOUND_OUTPUT, false, DISK_UNKNOWN,
       {"showvminfo", "showhdinfo", "createvm"}},
      {"settings file left", OBJECT_NOT_FOUND_OUTPUT, true, DISK_UNKNOWN, {"showvminfo", "registervm", "showvminfo",
                                                                          "startvm"}},
      {"stale VM holds the disk", OBJECT_NOT_FOUND_OUTPUT, false, DISK_IN_USE,
       {"showvminfo", "showhdinfo", "showhdinfo", "snapshot list", "bandwidthctl", "storagectl", "unregistervm",
        "closemedium", "createvm"}},
      {"registered and stopped", SHOWVMINFO_POWEROFF, false, DISK_FREE, {"showvminfo", "showvminfo", "startvm"}},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("startvm", {FAKE_REPLY("", FAKE_REPLY::started_normally(),
                                      [this] { write_vm_log("00:00:00.000100 Process ID: 4242\n"); })});
    own.answer("snapshot", "This machine does not have any snapshots\n");
    own.answer("showvminfo", c.registered);
    own.answer("showvminfo " + name() + " --machinereadable", c.registered);
    own.answer("showhdinfo", c.disk);
    if (c.settings_file) settings_file();
    vm.target_vm = "x";
    vm.vm_process_id = 0;
    int result = vm.bring_up(false);
    std::vector<std::string> seen;
    for (const Command& command : own.commands) {
      seen.push_back(command[0] == "snapshot" ? command[0] + " " + command[2] : command[0]);
      if (command[0] == "createvm") break;  // the build's own commands are tested elsewhere
    }
    EXPECT_EQ(c.verbs, seen) << c.name;
    if (std::string(c.verbs.back()) == "startvm") {
      EXPECT_EQ(0, result) << c.name;
      EXPECT_EQ(4242, vm.vm_process_id) << c.name;
      EXPECT_EQ(name(), vm.target_vm) << c.name;
    }
    std::remove(in_slot(name() + "/" + name() + ".vbox").c_str());
  }
}

TEST_F(BringUpTest, FreshSlotIsBuiltThenStarted) {
  runner.answer("showvminfo", {FAKE_REPLY(OBJECT_NOT_FOUND_OUTPUT), FAKE_REPLY(SHOWVMINFO_POWEROFF)});
  runner.answer("showhdinfo", DISK_UNKNOWN);
  EXPECT_EQ(0, vm.bring_up(false));
  EXPECT_EQ("createvm", runner.commands[2][0]);
  EXPECT_THAT(runner.commands.back(), ElementsAre("startvm", name(), "--type", "headless"));
  EXPECT_TRUE(vm.start_confirmed);
}

TEST_F(BringUpTest, RunningVmIsPoweredOffFirst) {
  runner.answer("showvminfo", {FAKE_REPLY(SHOWVMINFO_RUNNING), FAKE_REPLY(SHOWVMINFO_RUNNING),
                               FAKE_REPLY(SHOWVMINFO_POWEROFF)});
  EXPECT_EQ(0, vm.bring_up(false));
  EXPECT_THAT(verbs(), ElementsAre("showvminfo", "showvminfo", "controlvm", "showvminfo", "startvm"));
}

TEST_F(BringUpTest, RunningVmThatWillNotPowerOff) {
  runner.answer("showvminfo", SHOWVMINFO_RUNNING);
  runner.answer("controlvm", GENERIC_FAILURE_OUTPUT);
  vm.vm_process_id = 0;
  EXPECT_EQ(-149, vm.bring_up(false));
  EXPECT_TRUE(runner.matching("startvm").empty());
}

TEST_F(BringUpTest, RegistrationOnlyStopsBeforeStarting) {
  runner.answer("showvminfo", OBJECT_NOT_FOUND_OUTPUT);
  runner.answer("showhdinfo", DISK_UNKNOWN);
  vm.registration_only = true;
  EXPECT_EQ(-108, vm.bring_up(false));
  EXPECT_FALSE(runner.matching("createvm").empty());
  EXPECT_TRUE(runner.matching("startvm").empty());
}

TEST_F(BringUpTest, QuitRequestStopsBeforeStarting) {
  runner.answer("showvminfo", SHOWVMINFO_POWEROFF);
  services.cancelled = true;
  EXPECT_EQ(-1000, vm.bring_up(false));
  EXPECT_TRUE(runner.matching("startvm").empty());
}

TEST_F(BringUpTest, RevertsToTheCurrentSnapshotWhenAsked) {
  runner.answer("showvminfo", SHOWVMINFO_POWEROFF);
  EXPECT_EQ(0, vm.bring_up(true));
  EXPECT_THAT(verbs(), ElementsAre("showvminfo", "showvminfo", "snapshot restorecurrent", "startvm"));

  FAKE_CHILD_RUNNER failing;
  failing.answer("showvminfo", SHOWVMINFO_POWEROFF);
  failing.answer("snapshot", GENERIC_FAILURE_OUTPUT);
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.bring_up(true));
  EXPECT_TRUE(failing.matching("startvm").empty());
}

TEST_F(BringUpTest, VmThatCouldNotBeBuiltIsNotLeftRegistered) {
  // Registered by createvm, then a later step fails for good: a retry must build it again,
  // not start what there is.
  runner.answer("showvminfo", {FAKE_REPLY(OBJECT_NOT_FOUND_OUTPUT), FAKE_REPLY(SHOWVMINFO_POWEROFF)});
  runner.answer("showhdinfo", DISK_UNKNOWN);
  runner.answer("storagectl " + name() + " --name Hard Disk Controller --add", GENERIC_FAILURE_OUTPUT);
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.bring_up(false));
  EXPECT_EQ(1u, runner.matching("unregistervm " + name() + " --delete").size());
  EXPECT_THAT(runner.matching("closemedium"), ElementsAre(Command{"closemedium", "disk", in_slot("vm_image.vdi")}))
      << "the task's disk is kept";
  EXPECT_TRUE(runner.matching("startvm").empty());
}

TEST_F(BringUpTest, BuildCutForTheClientIsDoneAgainByTheNextRun) {
  // The quit cuts the memory step: the VM stays registered without its disk, as a kill leaves it.
  CHILD_OUTCOME cut = FAKE_REPLY::started_normally();
  cut.cut_short = true;
  runner.answer("showvminfo", {FAKE_REPLY(OBJECT_NOT_FOUND_OUTPUT), FAKE_REPLY(SHOWVMINFO_POWEROFF),
                               FAKE_REPLY(OBJECT_NOT_FOUND_OUTPUT), FAKE_REPLY(SHOWVMINFO_POWEROFF)});
  runner.answer("showhdinfo", DISK_UNKNOWN);
  runner.answer("modifyvm " + name() + " --memory", {FAKE_REPLY("", cut), FAKE_REPLY("")});
  ASSERT_EQ(BRING_UP_CANCELLED, vm.bring_up(false));
  ASSERT_TRUE(runner.matching("unregistervm").empty());
  runner.commands.clear();

  vboxmanage::VBOX_VM next_run;
  next_run.machine_name = vm.machine_name;
  next_run.disk_file = vm.disk_file;
  next_run.os_name = vm.os_name;
  ASSERT_EQ(0, next_run.bring_up(false));
  std::vector<std::string> seen = verbs();
  auto at = [&](const char* verb) { return std::find(seen.begin(), seen.end(), verb) - seen.begin(); };
  EXPECT_LT(at("unregistervm"), at("createvm")) << ::testing::PrintToString(seen);
  EXPECT_LT(at("createvm"), at("startvm")) << ::testing::PrintToString(seen);
  EXPECT_THAT(runner.matching("closemedium"), ElementsAre(Command{"closemedium", "disk", in_slot("vm_image.vdi")}))
      << "the task's disk is kept";
}

TEST_F(BringUpTest, FailuresOfEachStepAreReturned) {
  runner.answer("showvminfo", OBJECT_NOT_FOUND_OUTPUT);
  runner.answer("showhdinfo", DISK_UNKNOWN);
  runner.answer("createvm", GENERIC_FAILURE_OUTPUT);
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.bring_up(false));

  FAKE_CHILD_RUNNER failing_register;
  failing_register.answer("showvminfo", OBJECT_NOT_FOUND_OUTPUT);
  failing_register.answer("registervm", GENERIC_FAILURE_OUTPUT);
  // The settings file of a VM whose build finished, in a slot from before the build record
  // (the failed build above left one that would have it built again).
  std::remove(BUILD_RECORD_FILENAME);
  settings_file();
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.bring_up(false));
  EXPECT_TRUE(failing_register.matching("startvm").empty());
}

}  // namespace
