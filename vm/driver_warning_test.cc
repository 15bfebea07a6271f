// Debian's VBoxManage prints its kernel-driver warning on standard output before every
// command while the driver is missing: no reader of command output may take it for part of the
// answer, nor miss the answer behind it.
#include "vm/vm_test_support.h"

namespace {

using Command = std::vector<std::string>;

// Each reply starts with DRIVER_WARNING, so a reader that trusts the first line or the whole
// output fails here. Rules match by prefix and the newest is tried first, so a test can add
// answers as it goes.
class DriverWarningTest : public VM_TEST {
 protected:
  // The answer as Debian's VBoxManage gives it without its driver.
  void answer(const std::string& prefix, const std::string& text) {
    runner.answer(prefix, std::string(DRIVER_WARNING) + text);
  }
};

TEST_F(DriverWarningTest, HostInformationIsReadPastTheWarning) {
  // The number reader stops at the underscore, so 7.2.22_Debianr175245 must come out as 7.2.22.
  answer("--version", "7.2.22_Debianr175245\n");
  const std::string iso = slot.file("VBoxGuestAdditions.iso");
  // The image has to exist: find_guest_additions_image clears the path when path_exists fails, and
  // prepare_environment would still return 0.
  slot.write("VBoxGuestAdditions.iso", "iso");
  answer("list systemproperties", "API version:                     7_2\nDefault Guest Additions ISO:     " + iso +
                                      "\nDefault frontend:                \n");
  ASSERT_EQ(0, vm.prepare_environment());
  EXPECT_EQ("VirtualBox VboxManage Interface (Version: 7.2.22)", vm.vbox_version_text);
  EXPECT_EQ(iso, vm.additions_iso);

  answer("list bridgedifs", "Name:            eth0\nGUID:            00000000-0000-0000-0000-000000000001\n");
  std::string name;
  EXPECT_EQ(0, vm.find_bridge_interface(name));
  EXPECT_EQ("eth0", name);

  // The warning names a package, not an extension pack.
  answer("list extpacks", "Extension Packs: 0\n");
  EXPECT_FALSE(vm.has_remote_display_pack());
}

TEST_F(DriverWarningTest, MachineAnswersAreReadPastTheWarning) {
  answer("showvminfo", "\nname=\"" + vm.machine_name +
                           "\"\nostype=\"Linux 2.6 / 3.x / 4.x / 5.x (32-bit)\"\nmemory=64\nVMState=\"poweroff\"\n"
                           " rec_screen0\nrec_screen_id=0\n");
  EXPECT_EQ(0, vm.check_registered());
  // Starts as true so that the false expected below can only come from refresh_state reading
  // VMState.
  vm.vm_active = true;
  EXPECT_EQ(0, vm.refresh_state(false));
  EXPECT_FALSE(vm.vm_active);
  EXPECT_TRUE(vm.vm_stopped);

  answer("snapshot " + vm.machine_name + " list",
         "   Name: vorna_600 (UUID: aaaaaaaa-0000-0000-0000-000000000001)\n"
         "      Name: vorna_1200 (UUID: aaaaaaaa-0000-0000-0000-000000000002) *\n");
  // Only the snapshot without the star may go; the starred one, ending in 0002, stays.
  EXPECT_EQ(0, vm.prune_snapshots(false));
  EXPECT_THAT(runner.matching("snapshot " + vm.machine_name + " delete"),
              ::testing::ElementsAre(Command{"snapshot", vm.machine_name, "delete",
                                             "aaaaaaaa-0000-0000-0000-000000000001"}));

  // A VM without snapshots: nothing to delete, nothing taken from the warning's lines.
  FAKE_CHILD_RUNNER none;
  // Constructing none makes it the installed runner, so the commands below reach it and not
  // runner.
  none.answer("snapshot", std::string(DRIVER_WARNING) + "\nThis machine does not have any snapshots\n");
  EXPECT_EQ(0, vm.prune_snapshots(true));
  // The one command is the listing itself; a second would be a delete built from warning text.
  EXPECT_EQ(1u, none.commands.size());

  // Installed on top of none. Destruction in reverse order hands the place back to none, then to
  // runner.
  FAKE_CHILD_RUNNER counters;
  counters.answer("debugvm", std::string(DRIVER_WARNING) +
                                 "<?xml version='1.0'?>\n<Statistics>\n"
                                 "<Counter c=\"1200\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"
                                 "</Statistics>\n");
  // Starts at -1, so 1200 must have been read from the counter's c attribute.
  double bytes = -1;
  EXPECT_EQ(0, vm.count_bytes_received(bytes));
  EXPECT_EQ(1200, bytes);
}

TEST_F(DriverWarningTest, MediaAnswersAreReadPastTheWarning) {
  const std::string disk = in_slot("vm_image.vdi");
  answer("list hdds", "UUID:           20eb16c6-8224-4bad-8edc-ee411593b1d0\nParent UUID:    base\n"
                      "State:          created\nType:           normal (base)\nLocation:       " + disk +
                      "\nStorage format: VDI\n\n");
  EXPECT_TRUE(vm.check_media_registered());
  // Two UUIDs appear here: the medium's own and, in brackets, that of the VM using it. Only the
  // second may become target_vm.
  answer("showhdinfo", "UUID:           20eb16c6-8224-4bad-8edc-ee411593b1d0\nLocation:       " + disk +
                       "\nIn use by VMs:  t (UUID: 932fe53d-1e22-45ed-9934-1a68659b5e26)\n");
  // Removing the found machine lists its snapshots first; this answer leaves none to delete.
  runner.answer("snapshot", std::string(DRIVER_WARNING) + "\nThis machine does not have any snapshots\n");
  EXPECT_EQ(0, vm.unregister_leftover_machine());
  EXPECT_EQ("932fe53d-1e22-45ed-9934-1a68659b5e26", vm.target_vm);
}

}  // namespace
