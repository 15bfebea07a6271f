// The real-VM mode's command line: what each of the machine's settings becomes for QEMU.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/vbox/qemu_vm.h"
#include "tests/temp_dir.h"

namespace simvbox {
namespace {

// The value following option in argv, every occurrence.
std::vector<std::string> values_of(const std::vector<std::string>& argv, const std::string& option) {
  // The loop stops one short of the end because an option in last place has no value after it.
  std::vector<std::string> values;
  for (size_t i = 0; i + 1 < argv.size(); i++) {
    if (argv[i] == option) values.push_back(argv[i + 1]);
  }
  return values;
}

bool has(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

TEST(QemuPlanTest, SettingsBecomeQemuOptions) {
  TEMP_DIR home;
  WORLD world(home.path());
  MACHINE m;
  m.uuid = new_uuid();
  // The comma checks that a name cannot break out of its option value: it must come out doubled.
  m.name = "job,1";
  // The working files' folder is derived from this path: /slot/job/job.vbox gives /slot/job/qemu.
  m.settings_file = "/slot/job/job.vbox";
  m.options = {{"memory", "512"}, {"cpus", "2"}, {"cpuexecutioncap", "40"}, {"cableconnected1", "off"},
               {"boot1", "disk"}, {"boot2", "dvd"}, {"boot3", "none"}, {"boot4", "none"}};
  // The first rule is complete but for an empty guest address; the second has a protocol that must
  // be left out.
  m.natpf.push_back("web,tcp,127.0.0.1,8080,,80");
  m.natpf.push_back("bad,icmp,,1,,1");
  m.controllers.push_back({"Hard Disk Controller", "sata", "IntelAhci", 2, true, true});
  m.controllers.push_back({"IDE", "ide", "PIIX4", 2, true, true});
  m.controllers.push_back({"Floppy Controller", "floppy", "I82078", 1, true, true});
  // The three attachments take the three different paths through the plan: a hard disk on AHCI, a
  // CD on IDE and a floppy without a device of its own.
  m.attachments.push_back({"Hard Disk Controller", 1, 0, "hdd", "disk-uuid", "/slot/vm_image.vdi"});
  m.attachments.push_back({"IDE", 1, 0, "dvddrive", "iso-uuid", "/slot/context.iso"});
  m.attachments.push_back({"Floppy Controller", 0, 0, "fdd", "fd-uuid", "/slot/vm_floppy.img"});
  m.shared_folders.push_back({"shared", "/slot/shared", false});
  m.shared_folders.push_back({"scratch", "/slot/a,b", true});
  std::string error;
  QEMU_PLAN plan = plan_qemu(world, m, error);
  ASSERT_EQ(error, "");
  const std::vector<std::string>& a = plan.argv;

  EXPECT_EQ(values_of(a, "-name"), std::vector<std::string>{"job,,1"});  // QEMU's comma escaped
  EXPECT_EQ(values_of(a, "-m"), std::vector<std::string>{"512"});
  EXPECT_EQ(values_of(a, "-smp"), std::vector<std::string>{"2"});
  EXPECT_EQ(values_of(a, "-accel"), std::vector<std::string>{"tcg"});
  // Disk gives "c" and DVD gives "d", in the order of the boot slots; the two "none" slots add
  // nothing.
  EXPECT_EQ(values_of(a, "-boot"), std::vector<std::string>{"order=cd"});
  EXPECT_EQ(plan.cap, 40);
  EXPECT_FALSE(plan.cable_connected);

  // Only the hard disk gets a working copy. The CD and the floppy are opened at their own paths.
  ASSERT_EQ(plan.disks.size(), 1u);
  EXPECT_EQ(plan.disks[0].source, "/slot/vm_image.vdi");
  EXPECT_EQ(plan.disks[0].working, "/slot/job/qemu/disk-uuid.qcow2");
  std::vector<std::string> drives = values_of(a, "-drive");
  // The drive's id is taken from the plan, so the test does not depend on how drives are numbered.
  EXPECT_TRUE(has(drives, "if=none,id=" + plan.disks[0].id + ",format=qcow2,file=/slot/job/qemu/disk-uuid.qcow2"));
  EXPECT_TRUE(has(drives, "if=floppy,format=raw,cache=writethrough,file=/slot/vm_floppy.img"));
  std::vector<std::string> devices = values_of(a, "-device");
  EXPECT_TRUE(has(devices, "ahci,id=ahci0"));
  EXPECT_TRUE(has(devices, "ide-hd,drive=" + plan.disks[0].id + ",bus=ahci0.1"));
  bool cdrom = false;
  // Checks the kind of device and its place, port 1 and device 0, but not the CD's drive id.
  for (const std::string& d : devices) cdrom = cdrom || (d.find("ide-cd,") == 0 && d.find("bus=ide.1,unit=0") != std::string::npos);
  EXPECT_TRUE(cdrom);

  std::vector<std::string> shares = values_of(a, "-fsdev");
  EXPECT_TRUE(has(shares, "local,id=fs0,security_model=none,path=/slot/shared"));
  // The comma in the path is doubled, and only the read-only share carries readonly=on.
  EXPECT_TRUE(has(shares, "local,id=fs1,security_model=none,path=/slot/a,,b,readonly=on"));
  EXPECT_TRUE(has(devices, "virtio-9p-pci,fsdev=fs0,mount_tag=shared"));
  // Only TCP and UDP rules can be forwarded.
  EXPECT_EQ(values_of(a, "-netdev"), std::vector<std::string>{"user,id=n0,hostfwd=tcp:127.0.0.1:8080-:80"});

  // With no network card the forwarding rule still in natpf must have no effect.
  m.options["nic1"] = "none";
  plan = plan_qemu(world, m, error);
  EXPECT_TRUE(values_of(plan.argv, "-netdev").empty());
}

}  // namespace
}  // namespace simvbox
