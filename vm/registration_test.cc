/*
 * Checks how vm finds, registers, removes and starts its VirtualBox machine, by scripting the
 * replies to VBoxManage commands and comparing the commands that were run. A typical test gives a
 * runner answers keyed by the start of a command line, sets flags and file names on vm, calls one
 * method, then reads the recorded commands, the log and the return value. A runner declared inside
 * a test stands in for the fixture's, so it must exist before the call it should see. MEDIA_RUNNER
 * adds a registry that list reads and closemedium changes, so leftovers can be checked too.
 */
#include <cstdio>
#include <filesystem>

#include "vm/build_record.h"
#include "vm/vm_test_support.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Command = std::vector<std::string>;

// The name line has to equal the fixture's machine name: check_registered logs an error for a
// reply that lacks it, even though it still returns 0.
const char* const SHOWVMINFO_RUNNING =
    "name=\"vorna_0123456789abcdef\"\ngroups=\"/\"\nostype=\"Ubuntu (32-bit)\"\n"
    "UUID=\"5f3ee1a4-9c0f-4f7e-8d7a-2c2a5b1f0e11\"\nmemory=512\nVMState=\"running\"\n"
    "VMStateChangeTime=\"2024-05-01T10:00:00.123456789\"\n";
const char* const SHOWVMINFO_POWEROFF =
    "name=\"vorna_0123456789abcdef\"\nmemory=512\nVMState=\"poweroff\"\n";
// The UUID in the "In use by VMs" line is what the leftover search must pick out and make its
// target. Location names a different slot from the test's own, so a match there cannot be what
// finds the user.
const char* const DISK_IN_USE =
    "UUID:           0b7e6c3a-1111-2222-3333-444455556666\nParent UUID:    base\nState:          created\n"
    "Location:       /slots/3/vm_image.vdi\n"
    "In use by VMs:  vorna_old (UUID: 9d1c0b4e-aaaa-bbbb-cccc-ddddeeeeffff)\n";
// Without an "In use by VMs" line there is no machine to remove, and the search goes on to closing
// the media.
const char* const DISK_FREE =
    "UUID:           0b7e6c3a-1111-2222-3333-444455556666\nState:          created\nLocation:       /x.vdi\n";
// Scripted for showhdinfo where the disk is not in the registry. The fresh-slot path expects no
// showhdinfo at all, so this reply is a backstop rather than a step of the flow.
const char* const DISK_UNKNOWN =
    "VBoxManage: error: Could not find file for the medium '/slots/3/vm_image.vdi' (VERR_FILE_NOT_FOUND)\n"
    "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap, interface IMedium\n";

// VirtualBox's media registry behind the list and closemedium commands; every other command is
// answered as FAKE_CHILD_RUNNER answers it. Lists come after Debian's driver warning, as there.
class MEDIA_RUNNER : public FAKE_CHILD_RUNNER {
 public:
  // Tests fill this by position, so the order of the fields matters; leaving out the last one
  // gives an accessible medium.
  struct MEDIUM {
    std::string kind;  // as closemedium names it: disk, dvd, floppy
    std::string uuid;
    // A medium whose uuid appears here in another entry cannot be closed until that other entry is
    // gone.
    std::string parent;  // empty for a base medium
    std::string location;
    // False only changes the State line of the listing; such a medium can still be closed.
    bool accessible = true;
  };

  // The base class runs first because it records the command and applies the test's rules; this
  // override then replaces the output of media lists and plays closemedium against the registry.
  // The outcome is returned as the base class made it, so a refused close shows in the output text
  // alone.
  CHILD_OUTCOME run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    double time_limit, std::string& output) override {
    CHILD_OUTCOME outcome = FAKE_CHILD_RUNNER::run(argv, environment, time_limit, output);
    // The command just recorded by the base call, which is why that call cannot be moved below
    // this line.
    const Command& c = commands.back();
    if (c.size() == 2 && c[0] == "list") {
      // Any other list argument maps to an empty kind and keeps the base class's answer. For the
      // three known ones the registry wins over a rule set by the test.
      std::string kind = c[1] == "hdds" ? "disk" : c[1] == "dvds" ? "dvd" : c[1] == "floppies" ? "floppy" : "";
      if (!kind.empty()) output = std::string(DRIVER_WARNING) + listing(kind);
    }
    // A rule's answer (a failure) leaves the registry as it is.
    if (c.size() >= 3 && c[0] == "closemedium" && output.empty()) {
      // A medium matches by kind together with either its UUID or its location, since vm closes
      // its own files by path and leftover snapshot images by UUID. A trailing --delete is
      // accepted, but no file is touched here. If nothing matches, the output stays empty.
      for (size_t i = 0; i < media.size(); ++i) {
        if (media[i].kind != c[1] || (media[i].uuid != c[2] && media[i].location != c[2])) continue;
        // Refuses the close while a child exists, which forces callers to work from the leaves
        // down. With base, first (child of base) and second (child of first), the order that
        // succeeds is second, first, base.
        for (const MEDIUM& other : media) {
          if (other.parent == media[i].uuid) {
            output = "VBoxManage: error: Cannot close medium '" + media[i].location +
                     "' because it has 1 child media\nVBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE "
                     "(0x80bb000c), component MediumWrap, interface IMedium, callee nsISupports\n";
            return outcome;
          }
        }
        // One command closes one medium, so the loop ends here and never goes on with indexes that
        // the erase has shifted.
        media.erase(media.begin() + static_cast<long>(i));
        break;
      }
    }
    return outcome;
  }

  // What is still registered, in the order the test added it, for checks made after the call.
  std::vector<std::string> locations() const {
    std::vector<std::string> list;
    for (const MEDIUM& m : media) list.push_back(m.location);
    return list;
  }

  // Tests fill this before calling vm; its order is also the order of the listing.
  std::vector<MEDIUM> media;

 private:
  // Builds one block per medium of the kind, each ended by a blank line. Parent UUID and Type
  // appear for disks only, and a disk without a parent gets the word "base" in place of a UUID, so
  // a parser must not take that field for a UUID unconditionally.
  std::string listing(const std::string& kind) const {
    std::string text;
    for (const MEDIUM& m : media) {
      if (m.kind != kind) continue;
      text += "UUID:           " + m.uuid + "\n";
      if (kind == "disk") text += "Parent UUID:    " + (m.parent.empty() ? std::string("base") : m.parent) + "\n";
      text += std::string("State:          ") + (m.accessible ? "created" : "inaccessible") + "\n";
      if (kind == "disk") text += m.parent.empty() ? "Type:           normal (base)\n" : "Type:           normal (differencing)\n";
      text += "Location:       " + m.location + "\nStorage format: VDI\nCapacity:       64 MBytes\n"
              "Encryption:     disabled\n\n";
    }
    return text;
  }
};

class RegistrationTest : public VM_TEST {
 protected:
  const std::string& name() const { return vm.machine_name; }
  // The path is the one has_settings_file looks for and register_machine passes to registervm: a
  // directory named after the machine, holding a .vbox file of the same name.
  void settings_file() { slot.write(name() + "/" + name() + ".vbox", "<VirtualBox/>"); }
};

// Separates the return value from the logging. A missing VM is an expected answer, so -161 comes
// back without a log entry, while a successful reply with the wrong content returns 0 and is
// logged. In the last case the expected name is a prefix of the reported one, so a comparison that
// ignored the closing quote would wrongly accept it.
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
    // A new runner for each case starts with no recorded commands, so the check below also proves
    // that one call runs showvminfo once, with no second try after a failure.
    FAKE_CHILD_RUNNER own;
    own.answer("showvminfo", c.output);
    // Drops what was logged earlier, so that the text read after the call belongs to this case.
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
  // A value that differs from the machine name, to show that registering sets the target rather
  // than finding it already right.
  vm.target_vm = "stale-uuid";
  log();
  EXPECT_EQ(0, vm.register_machine());
  EXPECT_EQ(name(), vm.target_vm);
  EXPECT_THAT(runner.commands, ElementsAre(Command{"registervm", in_slot(name() + "/" + name() + ".vbox")}));
  EXPECT_THAT(log_messages(), ElementsAre("Register VM. (vorna_0123456789abcdef, slot#7)"));
}

// The flags choose which disk counts: vm_image.vdi without an ISO, vm_cache.vdi with both ISO and
// cache. With an ISO but no cache, a listed cache disk does not count. The full path must match,
// so the same file name in another slot is not this task's disk.
TEST_F(RegistrationTest, MediumIsKnownOnlyWhenVirtualBoxListsIt) {
  struct CASE {
    const char* name;
    bool iso, cache;
    std::vector<std::string> listed;  // file names in the slot, or absolute paths
    bool known;
  } cases[] = {
      {"disk listed", false, false, {"vm_image.vdi"}, true},
      {"files present, nothing listed", false, false, {}, false},
      {"another slot's disk listed", false, false, {"/slots/3/vm_image.vdi"}, false},
      {"cache listed with iso", true, true, {"vm_cache.vdi"}, true},
      {"cache listed, iso without cache", true, false, {"vm_cache.vdi"}, false},
      {"cache listed, no iso", false, true, {"vm_cache.vdi"}, false},
  };
  vm.cache_file = "vm_cache.vdi";
  // showhdinfo would succeed for both files, registered or not.
  slot.write("vm_image.vdi", "disk");
  slot.write("vm_cache.vdi", "cache");
  for (const CASE& c : cases) {
    MEDIA_RUNNER own;
    int n = 0;
    for (const std::string& file : c.listed) {
      // Names without a leading slash are placed in the test's slot; absolute ones are kept, to
      // stand for another slot. The counter supplies the last digit of the UUID.
      own.media.push_back({"disk", "0b7e6c3a-0000-0000-0000-00000000000" + std::to_string(++n), "",
                           file[0] == '/' ? file : in_slot(file)});
    }
    vm.enable_isocontextualization = c.iso;
    vm.enable_cache_disk = c.cache;
    EXPECT_EQ(c.known, vm.check_media_registered()) << c.name;
    // The answer has to come from the list alone. A showhdinfo here would succeed for a mere file
    // and make an unregistered disk look registered.
    EXPECT_THAT(own.commands, ElementsAre(Command{"list", "hdds"})) << c.name;
  }
}

// Follows the whole removal of a machine known only through the disk it holds. The UUID read from
// showhdinfo becomes the target, so the later commands, and even the bandwidth group's name, are
// built from it instead of from the machine name.
TEST_F(RegistrationTest, LeftoverMachineHoldingTheDiskIsRemovedByUuid) {
  MEDIA_RUNNER own;
  own.media.push_back({"disk", "0b7e6c3a-1111-2222-3333-444455556666", "", in_slot("vm_image.vdi")});
  own.answer("showhdinfo", DISK_IN_USE);
  // With no snapshots to delete, the removal goes straight from listing them to the bandwidth
  // group.
  own.answer("snapshot", "This machine does not have any snapshots\n");
  EXPECT_EQ(0, vm.unregister_leftover_machine());
  const std::string uuid = "9d1c0b4e-aaaa-bbbb-cccc-ddddeeeeffff";
  EXPECT_EQ(uuid, vm.target_vm);
  // The first list decides whether showhdinfo may be run, the second whether the disk is still
  // there to close, and the last three look for media of the slot left over. closemedium has no
  // --delete here, because the coming build needs the disk file.
  std::vector<Command> expected = {
      {"list", "hdds"},
      {"showhdinfo", in_slot("vm_image.vdi")},
      {"snapshot", uuid, "list"},
      {"bandwidthctl", uuid, "remove", uuid + "_net"},
      {"storagectl", uuid, "--name", "Hard Disk Controller", "--remove"},
      {"unregistervm", uuid, "--delete"},
      {"list", "hdds"},
      {"closemedium", "disk", in_slot("vm_image.vdi")},
      {"list", "hdds"},
      {"list", "dvds"},
      {"list", "floppies"},
  };
  EXPECT_THAT(own.commands, ElementsAreArray(expected));
  EXPECT_TRUE(own.media.empty());
}

TEST_F(RegistrationTest, LeftoverCacheDiskUserIsFound) {
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.iso_file = "vm_isocontext.iso";
  vm.cache_file = "vm_cache.vdi";
  MEDIA_RUNNER own;
  own.media.push_back({"dvd", "22222222-0000-0000-0000-000000000001", "", in_slot("vm_isocontext.iso")});
  own.media.push_back({"disk", "22222222-0000-0000-0000-000000000002", "", in_slot("vm_cache.vdi")});
  // The rule names the full path, so it answers for the cache disk only; a lookup of another disk
  // would not find this user.
  own.answer("showhdinfo " + in_slot("vm_cache.vdi"),
             "In use by VMs:  old (UUID: 11111111-2222-3333-4444-555555555555)\n");
  EXPECT_EQ(0, vm.unregister_leftover_machine());
  EXPECT_EQ("11111111-2222-3333-4444-555555555555", vm.target_vm);
  // The task has no vm_image.vdi: what VirtualBox does not list is not looked up.
  EXPECT_THAT(own.matching("showhdinfo"), ElementsAre(Command{"showhdinfo", in_slot("vm_cache.vdi")}));
  EXPECT_FALSE(own.matching("unregistervm 11111111-2222-3333-4444-555555555555 --delete").empty());
  // The ISO is closed before the cache disk, and both without --delete, so the files stay for the
  // new machine.
  EXPECT_THAT(own.matching("closemedium"),
              ElementsAre(Command{"closemedium", "dvd", in_slot("vm_isocontext.iso")},
                          Command{"closemedium", "disk", in_slot("vm_cache.vdi")}));
  EXPECT_TRUE(own.media.empty());
}

// With no machine holding the disk, the media are closed one by one according to the flags, and
// the target goes back to the machine's own name. Having both ISO and cache leads to no close at
// all, although all four media are registered.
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
  // Registers all four media for every case, so that the flags alone decide which ones are closed.
  auto stale_media = [&](MEDIA_RUNNER& runner) {
    runner.media.push_back({"disk", "33333333-0000-0000-0000-000000000001", "", in_slot("vm_image.vdi")});
    runner.media.push_back({"disk", "33333333-0000-0000-0000-000000000002", "", in_slot("vm_cache.vdi")});
    runner.media.push_back({"floppy", "33333333-0000-0000-0000-000000000003", "", in_slot("vm_floppy.img")});
    runner.media.push_back({"dvd", "33333333-0000-0000-0000-000000000004", "", in_slot("vm_isocontext.iso")});
    runner.answer("showhdinfo", DISK_FREE);
  };
  for (const CASE& c : cases) {
    MEDIA_RUNNER own;
    stale_media(own);
    // Every close fails, so the registry stays as seeded. The call must still return 0: a stale
    // medium that cannot be closed does not stop the bring-up.
    own.answer("closemedium", GENERIC_FAILURE_OUTPUT);
    vm.enable_isocontextualization = c.iso;
    vm.enable_cache_disk = c.cache;
    vm.enable_floppyio = c.floppy;
    EXPECT_EQ(0, vm.unregister_leftover_machine()) << c.name;
    std::vector<Command> closes;
    for (const Command& command : own.matching("closemedium")) {
      // Folds repeated tries of the same command into one entry, since the ISO is tried several
      // times. Only neighbours are folded, so going back to an earlier medium would still show up
      // as a difference.
      if (closes.empty() || closes.back() != command) closes.push_back(command);
    }
    EXPECT_EQ(c.closes, closes) << c.name;
    EXPECT_EQ(name(), vm.target_vm) << c.name;
  }
  // The stale ISO alone is retried like an ordinary failure; the disk and floppy are not.
  MEDIA_RUNNER retries;
  stale_media(retries);
  retries.answer("closemedium", GENERIC_FAILURE_OUTPUT);
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = false;
  vm.enable_floppyio = true;
  vm.unregister_leftover_machine();
  EXPECT_EQ(1u, retries.matching("closemedium disk").size());
  EXPECT_EQ(1u, retries.matching("closemedium floppy").size());
  // One first try and five more, against a single try each for the disk and the floppy.
  EXPECT_EQ(6u, retries.matching("closemedium dvd").size());
  // Media VirtualBox does not know are neither looked up nor closed: both would register them.
  MEDIA_RUNNER none;
  slot.write("vm_image.vdi", "disk");
  // The flags are still those of the retry check, so the ISO, disk and floppy would all be
  // candidates; the empty registry is what keeps them from being touched, even with the disk file
  // present.
  EXPECT_EQ(0, vm.unregister_leftover_machine());
  EXPECT_TRUE(none.matching("showhdinfo").empty());
  EXPECT_TRUE(none.matching("closemedium").empty());
}

// An unexpected showhdinfo failure leaves it unknown whether a machine holds the disk, so the
// search returns the error and closes nothing.
TEST_F(RegistrationTest, FailingDiskInfoStopsTheLeftoverSearch) {
  MEDIA_RUNNER own;
  own.media.push_back({"disk", "44444444-0000-0000-0000-000000000001", "", in_slot("vm_image.vdi")});
  own.answer("showhdinfo", GENERIC_FAILURE_OUTPUT);
  log();
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.unregister_leftover_machine());
  EXPECT_TRUE(own.matching("closemedium").empty());
  // The log prints the code as a signed number: 0x80004005 is 2147500037 unsigned, and less
  // 4294967296 that is -2147467259.
  EXPECT_THAT(log(), HasSubstr("Error in get HDD info for VM: -2147467259"));
}

// Pins the full order: snapshots, bandwidth group, controllers, the machine, then its media. Each
// close follows a fresh list of its kind, and three more lists at the end look for what was
// missed. The floppy steps are there because enable_floppyio is set.
TEST_F(RegistrationTest, UnregisterMachineRemovesEverythingInOrder) {
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.enable_floppyio = true;
  vm.iso_file = "vm_isocontext.iso";
  vm.cache_file = "vm_cache.vdi";
  vm.floppy_file = "vm_floppy_7.img";
  MEDIA_RUNNER own;
  own.media.push_back({"dvd", "55555555-0000-0000-0000-000000000001", "", in_slot("vm_isocontext.iso")});
  own.media.push_back({"disk", "55555555-0000-0000-0000-000000000002", "", in_slot("vm_cache.vdi")});
  own.media.push_back({"floppy", "55555555-0000-0000-0000-000000000003", "", in_slot("vm_floppy_7.img")});
  // Same file name as a task's disk but in another directory: matching by name alone would delete
  // another task's data.
  own.media.push_back({"disk", "66666666-0000-0000-0000-000000000001", "", "/another/slot/vm_image.vdi"});
  // The list shows the parent first and its child indented below. Deletion has to run the other
  // way, so the UUID ending in 2 goes before the one ending in 1.
  own.answer("snapshot " + name() + " list",
             "   Name: vorna_600 (UUID: aaaaaaaa-0000-0000-0000-000000000001)\n"
             "      Name: vorna_1200 (UUID: aaaaaaaa-0000-0000-0000-000000000002) *\n");
  // Failures change nothing (those of unregistervm are tried again, below).
  own.answer("bandwidthctl", GENERIC_FAILURE_OUTPUT);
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
      {"list", "dvds"},
      {"closemedium", "dvd", in_slot("vm_isocontext.iso"), "--delete"},
      {"list", "hdds"},
      {"closemedium", "disk", in_slot("vm_cache.vdi"), "--delete"},
      {"list", "floppies"},
      {"closemedium", "floppy", in_slot("vm_floppy_7.img"), "--delete"},
      {"list", "hdds"},
      {"list", "dvds"},
      {"list", "floppies"},
  };
  EXPECT_THAT(own.commands, ElementsAreArray(expected));
  EXPECT_THAT(own.locations(), ElementsAre("/another/slot/vm_image.vdi")) << "another task's medium stays";
  std::vector<std::string> messages = log_messages();
  EXPECT_THAT(messages, Contains("Deregistering VM. (vorna_0123456789abcdef, slot#7)"));
  EXPECT_THAT(messages, Contains("Removing network bandwidth throttle group from VM."));
  EXPECT_THAT(messages, Contains("Removing VM from VirtualBox."));
  EXPECT_THAT(messages, Contains("Removing virtual ISO 9660 disk from VirtualBox."));
  EXPECT_THAT(messages, Contains("Removing virtual cache disk from VirtualBox."));
  EXPECT_THAT(messages, Contains("Removing virtual floppy disk from VirtualBox."));
  // The bandwidthctl failure scripted above must not reach the log as an error either.
  for (const std::string& m : messages) EXPECT_THAT(m, Not(HasSubstr("Error in"))) << "nothing is logged as failed";
}

// VirtualBox that fails unregistervm with exit status 1 and no result code.
FAKE_REPLY unregister_fails_without_code() {
  CHILD_OUTCOME outcome = FAKE_REPLY::started_normally();
  // A POSIX wait status keeps the exit code in bits 8 to 15, so exit status 1 is 256.
  outcome.wait_status = 1 << 8;
  return FAKE_REPLY("VBoxManage: error: The operation could not be completed\n", outcome);
}

// Real VirtualBox with a snapshot's differencing image lost: the VM is unregistered all the same.
const char* const DELETE_FAILED_AFTER_UNREGISTERING =
    "0%...10%...VBOX_E_OBJECT_IN_USE\n"
    "VBoxManage: error: Machine delete failed\n"
    "VBoxManage: error: Cannot close medium '/slot/vm_image.vdi' because it has 1 child media\n"
    "VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c), component MediumWrap, interface IMedium\n"
    "VBoxManage: error: Context: \"RTEXITCODE handleUnregisterVM(HandlerArg*)\" at line 243 of file "
    "VBoxManageMisc.cpp\n";

// After a failed unregistervm, showvminfo decides whether another try makes sense. An
// object-not-found reply from unregistervm itself settles the matter without that check. A machine
// that fails for good gets seven tries with six checks between them, as none follows the last try,
// and only then is an error logged.
TEST_F(RegistrationTest, UnregisterThatFailsIsTriedAgainOnlyWhileTheVmIsRegistered) {
  struct CASE {
    const char* name;
    // Handed out in order, with the last one repeated: the single reply of the last case serves
    // all seven tries.
    std::vector<FAKE_REPLY> replies;
    const char* registered;  // showvminfo after a failure
    size_t attempts;
    size_t checks;  // whether the VM is still registered
    bool logged;
  } cases[] = {
      {"code-less failure once", {unregister_fails_without_code(), FAKE_REPLY("")}, "", 2, 1, false},
      {"coded failure once", {FAKE_REPLY(GENERIC_FAILURE_OUTPUT), FAKE_REPLY("")}, "", 2, 1, false},
      {"VM already gone", {FAKE_REPLY(OBJECT_NOT_FOUND_OUTPUT)}, "", 1, 0, false},
      {"failed after unregistering", {FAKE_REPLY(DELETE_FAILED_AFTER_UNREGISTERING)}, OBJECT_NOT_FOUND_OUTPUT, 1, 1,
       false},
      {"failing for good", {unregister_fails_without_code()}, "", 7, 6, true},
  };
  for (const CASE& c : cases) {
    MEDIA_RUNNER own;
    own.media.push_back({"disk", "77777777-0000-0000-0000-000000000001", "", in_slot("vm_image.vdi")});
    own.answer("snapshot", "This machine does not have any snapshots\n");
    own.answer("unregistervm", c.replies);
    // An empty reply counts as success, meaning the VM is still registered, so the removal is
    // tried again.
    own.answer("showvminfo", c.registered);
    log();
    // Even a machine that could not be removed gives 0, and its disk is still closed and deleted.
    EXPECT_EQ(0, vm.unregister_machine(true)) << c.name;
    EXPECT_EQ(c.attempts, own.matching("unregistervm " + name() + " --delete").size()) << c.name;
    EXPECT_EQ(c.checks, own.matching("showvminfo " + name()).size()) << c.name;
    EXPECT_THAT(own.matching("closemedium"), ElementsAre(Command{"closemedium", "disk", in_slot("vm_image.vdi"),
                                                                 "--delete"})) << c.name;
    // -1001 is the code logged for a failure whose output carries no result code.
    EXPECT_EQ(c.logged, log().find("Error in delete VM for VM: -1001\n") != std::string::npos) << c.name;
  }
}

TEST_F(RegistrationTest, FailedRemovalLeavesNoMediumOfTheTaskRegistered) {
  // Two offline snapshots, the first one's differencing image lost: unregistervm fails, yet
  // has unregistered the VM, and the three disks stay registered.
  const std::string base = "88888888-0000-0000-0000-000000000001";
  // first is a child of base and second a child of first, so second is the only one that can be
  // closed at the start.
  const std::string first = "88888888-0000-0000-0000-000000000002";
  const std::string second = "88888888-0000-0000-0000-000000000003";
  MEDIA_RUNNER own;
  own.media.push_back({"disk", base, "", in_slot("vm_image.vdi")});
  // Marked inaccessible to stand for the lost image; it must be closed like the others, or base
  // could never be.
  own.media.push_back({"disk", first, base, in_slot(name() + "/Snapshots/{" + first + "}.vdi"), false});
  own.media.push_back({"disk", second, first, in_slot(name() + "/Snapshots/{" + second + "}.vdi")});
  own.media.push_back({"dvd", "99999999-0000-0000-0000-000000000001", "", "/usr/share/virtualbox/additions.iso"});
  own.answer("snapshot", "This machine does not have any snapshots\n");
  own.answer("unregistervm", DELETE_FAILED_AFTER_UNREGISTERING);
  own.answer("showvminfo", OBJECT_NOT_FOUND_OUTPUT);
  log();
  vm.unregister_machine(true);
  EXPECT_EQ(1u, own.matching("unregistervm").size()) << "not retried once the VM is gone";
  // The close by path is refused because base has a child, and is not repeated. The later search
  // then takes the slot's remaining disks by UUID, children before parents, so that each close
  // finds no child left.
  EXPECT_THAT(own.matching("closemedium"),
              ElementsAre(Command{"closemedium", "disk", in_slot("vm_image.vdi"), "--delete"},
                          Command{"closemedium", "disk", second, "--delete"},
                          Command{"closemedium", "disk", first, "--delete"},
                          Command{"closemedium", "disk", base, "--delete"}));
  // The ISO lies outside the slot, so the search for leftovers must pass it by.
  EXPECT_THAT(own.locations(), ElementsAre("/usr/share/virtualbox/additions.iso"));
  EXPECT_THAT(log_messages(), Contains("Closing medium left registered. (" + in_slot("vm_image.vdi") + ")"));
}

// The search for leftovers picks media by the slot's path. If an unreadable path were treated as
// an empty prefix, every registered medium would match and be closed, including those of other
// tasks.
TEST_F(RegistrationTest, SlotWhosePathIsUnknownClosesNoMediumOfAnother) {
  MEDIA_RUNNER own;
  own.media.push_back({"disk", "bbbbbbbb-0000-0000-0000-000000000001", "", "/slots/3/vm_image.vdi"});
  own.media.push_back({"dvd", "bbbbbbbb-0000-0000-0000-000000000002", "", "/usr/share/virtualbox/additions.iso"});
  own.answer("snapshot", "This machine does not have any snapshots\n");
  {
    // The slot directory removed under the program: its path cannot be read.
    TEMP_DIR gone(true);
    // std::filesystem::remove takes away a directory only if it is empty, so nothing may be
    // written there first.
    std::filesystem::remove(gone.path());
    vm.unregister_machine(true);
  }
  EXPECT_TRUE(own.matching("closemedium").empty());
  EXPECT_EQ(2u, own.media.size());
}

TEST_F(RegistrationTest, TearDownOfATaskThatRegisteredNothingTouchesNoFile) {
  // The launch gave up before any VM was built or found: no name, and the task's ISO and cache
  // disk are files VirtualBox never opened.
  vm.target_vm.clear();
  vm.enable_isocontextualization = true;
  vm.enable_cache_disk = true;
  vm.iso_file = "vm_isocontext.iso";
  vm.cache_file = "vm_cache.vdi";
  // Real files, so that a deletion would be noticed: closing an unlisted file could register it
  // first and then delete it.
  slot.write("vm_isocontext.iso", "iso");
  slot.write("vm_cache.vdi", "cache");
  MEDIA_RUNNER own;
  log();
  vm.tear_down();
  // Listing is harmless and still needed to look for leftovers; a command that names a machine or
  // a medium would be wrong here.
  for (const Command& command : own.commands) {
    EXPECT_EQ("list", command[0]) << FAKE_CHILD_RUNNER::join(command);
  }
  EXPECT_TRUE(slot.exists("vm_isocontext.iso"));
  EXPECT_TRUE(slot.exists("vm_cache.vdi"));
  EXPECT_THAT(log(), Not(HasSubstr("without a VM name")));
}

// At version 4.2.0 the bandwidth group step is left out, and passing false drops --delete from
// closemedium, which unregisters the disk but keeps its file.
TEST_F(RegistrationTest, UnregisterWithoutDeletionOnOldVirtualBox) {
  vm.version_major = 4;
  vm.version_minor = 2;
  vm.version_release = 0;
  MEDIA_RUNNER own;
  own.media.push_back({"disk", "aaaaaaaa-1111-0000-0000-000000000001", "", in_slot("vm_image.vdi")});
  own.answer("snapshot", "This machine does not have any snapshots\n");
  vm.unregister_machine(false);
  EXPECT_TRUE(own.matching("bandwidthctl").empty());
  EXPECT_THAT(own.matching("closemedium"), ElementsAre(Command{"closemedium", "disk", in_slot("vm_image.vdi")}));
}

// An active VM must be powered off before anything else, as its media are in use until then. The
// scripted poweroff state is what showvminfo reports afterwards, and the last recorded pause is 5.
TEST_F(RegistrationTest, TearDownPowersOffDeletesMediaAndWaits) {
  vm.vm_active = true;
  MEDIA_RUNNER own;
  own.media.push_back({"disk", "aaaaaaaa-2222-0000-0000-000000000001", "", in_slot("vm_image.vdi")});
  own.answer("showvminfo", SHOWVMINFO_POWEROFF);
  own.answer("snapshot", "This machine does not have any snapshots\n");
  vm.tear_down();
  EXPECT_EQ(Command({"controlvm", name(), "poweroff"}), own.commands.front());
  EXPECT_THAT(own.matching("closemedium"),
              ElementsAre(Command{"closemedium", "disk", in_slot("vm_image.vdi"), "--delete"}));
  EXPECT_EQ(5, clock.pauses().back());
}

// Scripts a start that works and a machine without snapshots; the tests add what showvminfo and
// the other commands should say.
class BringUpTest : public RegistrationTest {
 protected:
  void SetUp() override {
    RegistrationTest::SetUp();
    // A start is confirmed through the VM's log as well as the command's reply, so the reply
    // carries an action that writes a log with a process ID.
    runner.answer("startvm", {FAKE_REPLY("Waiting for VM to power on...\n", FAKE_REPLY::started_normally(),
                                         [this] { write_vm_log("00:00:00.000100 Process ID: 4242\n"); })});
    runner.answer("snapshot", "This machine does not have any snapshots\n");
  }
  // Reduces each command to its first word, plus the third for snapshot, where list and
  // restorecurrent mean very different things. It reads the fixture's runner, so tests with a
  // runner of their own cannot use it.
  std::vector<std::string> verbs() const {
    std::vector<std::string> list;
    for (const Command& c : runner.commands) list.push_back(c[0] == "snapshot" ? c[0] + " " + c[2] : c[0]);
    return list;
  }
};

// Shows how bring_up picks its route. A registered VM is started; a missing one with a settings
// file is registered again and started; otherwise the disk list decides between building at once
// and removing a leftover machine first. In the stale case the first list is the registration
// check and the second belongs to the removal.
TEST_F(BringUpTest, EachStartingPoint) {
  struct CASE {
    const char* name;
    const char* registered;
    bool settings_file;
    bool disk_listed;
    const char* disk;
    bool iso_and_cache;
    std::vector<std::string> verbs;
  } cases[] = {
      {"fresh slot", OBJECT_NOT_FOUND_OUTPUT, false, false, DISK_UNKNOWN, false, {"showvminfo", "list", "createvm"}},
      // showhdinfo would succeed for the cache disk, and the search find no vm_image.vdi.
      {"ISO and cache disk in a fresh slot", OBJECT_NOT_FOUND_OUTPUT, false, false, DISK_FREE, true,
       {"showvminfo", "list", "createvm"}},
      {"settings file left", OBJECT_NOT_FOUND_OUTPUT, true, false, DISK_UNKNOWN, false,
       {"showvminfo", "registervm", "showvminfo", "startvm"}},
      {"stale VM holds the disk", OBJECT_NOT_FOUND_OUTPUT, false, true, DISK_IN_USE, false,
       {"showvminfo", "list", "list", "showhdinfo", "snapshot list", "bandwidthctl", "storagectl", "unregistervm",
        "list", "closemedium", "list", "list", "list", "createvm"}},
      {"registered and stopped", SHOWVMINFO_POWEROFF, false, true, DISK_FREE, false,
       {"showvminfo", "showvminfo", "startvm"}},
  };
  slot.write("vm_cache.vdi", "cache");
  vm.cache_file = "vm_cache.vdi";
  vm.iso_file = "vm_isocontext.iso";
  for (const CASE& c : cases) {
    MEDIA_RUNNER own;
    if (c.disk_listed) own.media.push_back({"disk", "0b7e6c3a-1111-2222-3333-444455556666", "", in_slot("vm_image.vdi")});
    own.answer("startvm", {FAKE_REPLY("", FAKE_REPLY::started_normally(),
                                      [this] { write_vm_log("00:00:00.000100 Process ID: 4242\n"); })});
    own.answer("snapshot", "This machine does not have any snapshots\n");
    own.answer("showvminfo", c.registered);
    own.answer("showvminfo " + name() + " --machinereadable", c.registered);
    own.answer("showhdinfo", c.disk);
    if (c.settings_file) settings_file();
    vm.enable_isocontextualization = vm.enable_cache_disk = c.iso_and_cache;
    // Values no successful start would leave, so the checks below prove that this case set both
    // the target and the process ID.
    vm.target_vm = "x";
    vm.vm_process_id = 0;
    int result = vm.bring_up(false);
    std::vector<std::string> seen;
    for (const Command& command : own.commands) {
      seen.push_back(command[0] == "snapshot" ? command[0] + " " + command[2] : command[0]);
      if (command[0] == "createvm") break;  // the build's own commands are tested elsewhere
    }
    EXPECT_EQ(c.verbs, seen) << c.name;
    // The result is checked only for the routes that start an existing VM; those that build depend
    // on commands not scripted here.
    if (std::string(c.verbs.back()) == "startvm") {
      EXPECT_EQ(0, result) << c.name;
      EXPECT_EQ(4242, vm.vm_process_id) << c.name;
      EXPECT_EQ(name(), vm.target_vm) << c.name;
    }
    // Without this, the settings file would carry over and send the next case to registervm. In
    // the other cases there is no such file, and the failed remove is ignored.
    std::remove(in_slot(name() + "/" + name() + ".vbox").c_str());
  }
}

// showvminfo says absent first and powered off afterwards, as for a machine created in between.
// Index 2 is createvm because showvminfo and list come before it.
TEST_F(BringUpTest, FreshSlotIsBuiltThenStarted) {
  runner.answer("showvminfo", {FAKE_REPLY(OBJECT_NOT_FOUND_OUTPUT), FAKE_REPLY(SHOWVMINFO_POWEROFF)});
  runner.answer("showhdinfo", DISK_UNKNOWN);
  EXPECT_EQ(0, vm.bring_up(false));
  EXPECT_EQ("createvm", runner.commands[2][0]);
  EXPECT_THAT(runner.commands.back(), ElementsAre("startvm", name(), "--type", "headless"));
  EXPECT_TRUE(vm.start_confirmed);
}

// The three replies are the registration check, the state check that finds it running, and the
// state after controlvm; the start must wait for the last.
TEST_F(BringUpTest, RunningVmIsPoweredOffFirst) {
  runner.answer("showvminfo", {FAKE_REPLY(SHOWVMINFO_RUNNING), FAKE_REPLY(SHOWVMINFO_RUNNING),
                               FAKE_REPLY(SHOWVMINFO_POWEROFF)});
  EXPECT_EQ(0, vm.bring_up(false));
  EXPECT_THAT(verbs(), ElementsAre("showvminfo", "showvminfo", "controlvm", "showvminfo", "startvm"));
}

// controlvm fails and the state never changes from running, so bring_up gives up with -149 instead
// of starting over a live VM.
TEST_F(BringUpTest, RunningVmThatWillNotPowerOff) {
  runner.answer("showvminfo", SHOWVMINFO_RUNNING);
  runner.answer("controlvm", GENERIC_FAILURE_OUTPUT);
  vm.vm_process_id = 0;
  EXPECT_EQ(-149, vm.bring_up(false));
  EXPECT_TRUE(runner.matching("startvm").empty());
}

// The machine is built in full, and -108 then reports that it was deliberately not started.
TEST_F(BringUpTest, RegistrationOnlyStopsBeforeStarting) {
  runner.answer("showvminfo", OBJECT_NOT_FOUND_OUTPUT);
  runner.answer("showhdinfo", DISK_UNKNOWN);
  vm.registration_only = true;
  EXPECT_EQ(-108, vm.bring_up(false));
  EXPECT_FALSE(runner.matching("createvm").empty());
  EXPECT_TRUE(runner.matching("startvm").empty());
}

// The quit request is honoured even when the VM is ready to start.
TEST_F(BringUpTest, QuitRequestStopsBeforeStarting) {
  runner.answer("showvminfo", SHOWVMINFO_POWEROFF);
  services.cancelled = true;
  EXPECT_EQ(-1000, vm.bring_up(false));
  EXPECT_TRUE(runner.matching("startvm").empty());
}

// The restore comes after the state check and before the start. If it fails, its code is returned
// and the VM is not started, since it would run from the wrong state.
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
  // The rule includes --add, so it breaks attaching the controller during the build but leaves the
  // storagectl --remove of the clean-up alone.
  runner.answer("storagectl " + name() + " --name Hard Disk Controller --add", GENERIC_FAILURE_OUTPUT);
  // The code is that of the failed build step, not the result of the clean-up that follows.
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.bring_up(false));
  EXPECT_EQ(1u, runner.matching("unregistervm " + name() + " --delete").size());
  EXPECT_TRUE(runner.matching("closemedium").empty()) << "the disk was never attached, and is kept";
  EXPECT_TRUE(runner.matching("startvm").empty());
}

TEST_F(BringUpTest, BuildCutForTheClientIsDoneAgainByTheNextRun) {
  // The quit cuts the memory step: the VM stays registered without its disk, as a kill leaves it.
  CHILD_OUTCOME cut = FAKE_REPLY::started_normally();
  // Marks the command as interrupted rather than failed, which is why this VM is left registered
  // while one whose build fails is removed.
  cut.cut_short = true;
  runner.answer("showvminfo", {FAKE_REPLY(OBJECT_NOT_FOUND_OUTPUT), FAKE_REPLY(SHOWVMINFO_POWEROFF),
                               FAKE_REPLY(OBJECT_NOT_FOUND_OUTPUT), FAKE_REPLY(SHOWVMINFO_POWEROFF)});
  runner.answer("showhdinfo", DISK_UNKNOWN);
  // The first memory step is cut and later ones succeed, so the second build can finish.
  runner.answer("modifyvm " + name() + " --memory", {FAKE_REPLY("", cut), FAKE_REPLY("")});
  // Asserted rather than expected, because the second half means nothing unless the first run
  // stopped here.
  ASSERT_EQ(BRING_UP_CANCELLED, vm.bring_up(false));
  ASSERT_TRUE(runner.matching("unregistervm").empty());
  // Forgets the recorded commands so that the order checks see the second run alone; the scripted
  // replies carry on where they were.
  runner.commands.clear();

  // A new object with just the names copied stands for a restarted program. It has no memory of
  // the cut build, so that knowledge must come from the build record left in the slot.
  vboxmanage::VBOX_VM next_run;
  next_run.machine_name = vm.machine_name;
  next_run.disk_file = vm.disk_file;
  next_run.os_name = vm.os_name;
  ASSERT_EQ(0, next_run.bring_up(false));
  std::vector<std::string> seen = verbs();
  // Position of the first use, or seen.size() if there is none; a missing verb on the left of a
  // comparison below therefore fails it.
  auto at = [&](const char* verb) { return std::find(seen.begin(), seen.end(), verb) - seen.begin(); };
  EXPECT_LT(at("unregistervm"), at("createvm")) << ::testing::PrintToString(seen);
  EXPECT_LT(at("createvm"), at("startvm")) << ::testing::PrintToString(seen);
  // The build was cut before the disk was attached: VirtualBox does not list it, so it is
  // neither closed nor deleted.
  EXPECT_TRUE(runner.matching("closemedium").empty()) << "the task's disk is kept";
}

TEST_F(BringUpTest, FailuresOfEachStepAreReturned) {
  runner.answer("showvminfo", OBJECT_NOT_FOUND_OUTPUT);
  runner.answer("showhdinfo", DISK_UNKNOWN);
  runner.answer("createvm", GENERIC_FAILURE_OUTPUT);
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.bring_up(false));

  // Replaces the fixture's runner for the second half, so the createvm failure above no longer
  // applies.
  FAKE_CHILD_RUNNER failing_register;
  failing_register.answer("showvminfo", OBJECT_NOT_FOUND_OUTPUT);
  failing_register.answer("registervm", GENERIC_FAILURE_OUTPUT);
  // The settings file of a VM whose build finished, in a slot from before the build record
  // (the failed build above left one that would have it built again).
  std::remove(BUILD_RECORD_FILENAME);
  settings_file();
  // A failed registervm is returned as it is, with no fall-back to building or starting.
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.bring_up(false));
  EXPECT_TRUE(failing_register.matching("startvm").empty());
}

}  // namespace
