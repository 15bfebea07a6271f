/*
 * Drives build_vm() against a fake runner that records each VBoxManage command line and gives
 * canned replies, then checks the recorded commands, the log text and the return code. Settings go
 * into a VM object first, the build runs, and the runner's record is compared with command lists
 * made by the fixture's helpers. A test that needs a separate record declares another fake runner
 * in an inner scope before the build, and the commands of that build then land there. Calling
 * log() before a build drops earlier text, so that log_messages() afterwards holds that build's
 * lines.
 */
#include <algorithm>
#include <limits>

#include "vm/vm_test_support.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Command = std::vector<std::string>;

// Expected commands are made here as argument lists, not as shell text, so an argument with spaces
// such as "Hard Disk Controller" stays one element and quoting plays no part in the comparison.
class BuildVmTest : public VM_TEST {
 protected:
  const std::string& name() const { return vm.machine_name; }
  // The machine name always takes the second place, as modifyvm requires. For example,
  // modify({"--cpus", "2"}) gives modifyvm, vorna_0123456789abcdef, --cpus, 2.
  Command modify(std::vector<std::string> rest) const {
    Command command = {"modifyvm", vm.machine_name};
    command.insert(command.end(), rest.begin(), rest.end());
    return command;
  }
  // Fits the disk controller only: its name and device 0 are fixed, and --type comes before the
  // rest. The floppy test spells out its own command because that one has another controller and
  // no --type.
  Command attach(const std::string& port, const std::string& type, std::vector<std::string> rest) const {
    Command command = {"storageattach", vm.machine_name, "--storagectl", "Hard Disk Controller", "--port", port,
                       "--device", "0", "--type", type};
    command.insert(command.end(), rest.begin(), rest.end());
    return command;
  }
  // The prefix is compared with the arguments joined by spaces, so it may span several arguments
  // and end inside one: "--storagectl Floppy" finds the argument "Floppy Controller".
  std::vector<Command> commands(const std::string& prefix) const { return runner.matching(prefix); }
  bool ran(const std::string& joined_prefix) const { return !runner.matching(joined_prefix).empty(); }
};

// Pins the whole default build. Any added, dropped or moved command fails here, so a deliberate
// change to the build sequence has to be made in this list too.
TEST_F(BuildVmTest, PlainDiskWithNatInExactOrder) {
  log();
  ASSERT_EQ(0, vm.build_vm());
  // createvm with --register must come first, because the later commands address the machine by
  // its registered name. The cable is set to off twice: once along with the NAT adapter and once
  // by the separate network access step, which runs even when the network stays disabled.
  std::vector<Command> expected = {
      {"createvm", "--name", name(), "--basefolder", slot_dir, "--ostype", "Ubuntu", "--register"},
      modify({"--description", "result_name_0"}),
      modify({"--memory", "512"}),
      modify({"--cpus", "2"}),
      modify({"--acpi", "on", "--ioapic", "on"}),
      modify({"--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"}),
      modify({"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}),
      modify({"--cableconnected1", "off"}),
      modify({"--usb", "off"}),
      modify({"--uart1", "off", "--uart2", "off"}),
      modify({"--lpt1", "off", "--lpt2", "off"}),
      modify({"--audio", "none"}),
      modify({"--clipboard", "disabled"}),
      modify({"--draganddrop", "disabled"}),
      {"storagectl", name(), "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4"},
      attach("0", "hdd", {"--setuuid", "", "--medium", in_slot("vm_image.vdi")}),
      {"bandwidthctl", name(), "add", name() + "_net", "--type", "network", "--limit", "1024G"},
  };
  EXPECT_THAT(runner.commands, ElementsAreArray(expected));
  // There are 16 messages for 17 commands, since setting the description logs nothing.
  EXPECT_THAT(log_messages(),
              ElementsAre("Create VM. (vorna_0123456789abcdef, slot#7)", "Setting Memory Size for VM. (512MB)",
                          "Setting CPU Count for VM. (2)", "Setting Chipset Options for VM.",
                          "Setting Boot Options for VM.", "Setting Network Configuration for NAT.",
                          "Disabling VM Network Access.", "Disabling USB Support for VM.",
                          "Disabling COM Port Support for VM.", "Disabling LPT Port Support for VM.",
                          "Disabling Audio Support for VM.", "Disabling Clipboard Support for VM.",
                          "Disabling Drag and Drop Support for VM.", "Adding storage controller(s) to VM.",
                          "Adding virtual disk drive to VM. (vm_image.vdi)",
                          "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)"));
  EXPECT_EQ(name(), vm.target_vm);
  // Only the first line of the replay file is compared; there, values are quoted while the
  // subcommand and option names are not. Without a line feed, find() gives npos, npos + 1 wraps to
  // 0, and the empty string fails the comparison.
  EXPECT_EQ("VBoxManage -q createvm --name \"vorna_0123456789abcdef\" --basefolder \"" + slot_dir +
                "\" --ostype \"Ubuntu\" --register\n",
            slot.read("vbox_replay.txt").substr(0, slot.read("vbox_replay.txt").find('\n') + 1));
}

// The job file's size is any real: the VM gets its whole megabytes, held to the int range.
TEST_F(BuildVmTest, MemorySizeOutsideTheIntRangeIsHeldToIt) {
  // Converting a double that is NaN or outside the int range to int is undefined in C++, so the
  // limits must be applied before the conversion. The rows cover a dropped fraction (2048.9 gives
  // 2048), both limits, infinity held to the upper limit, and NaN, which gives 0.
  const struct {
    double megabytes;
    const char* given;
  } cases[] = {{2048.9, "2048"}, {1e12, "2147483647"}, {-1e12, "-2147483648"},
               {std::numeric_limits<double>::infinity(), "2147483647"},
               {std::numeric_limits<double>::quiet_NaN(), "0"}};
  for (const auto& c : cases) {
    // The same VM is built again on each pass, so the record is emptied first; otherwise Contains
    // could be satisfied by a command from an earlier row.
    runner.commands.clear();
    vm.memory_size_mb = c.megabytes;
    vm.build_vm();
    EXPECT_THAT(runner.commands, Contains(modify({"--memory", c.given}))) << c.megabytes;
  }
}

// The guest additions ISO takes port 1 of the same controller, after the disk on port 0. Version
// 4.2.0 itself still counts as too old for bandwidth groups, so this pins the boundary from below.
TEST_F(BuildVmTest, DiskLayoutWithGuestAdditionsAndOldVirtualBox) {
  vm.additions_iso = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  vm.version_major = 4;
  vm.version_minor = 2;
  vm.version_release = 0;
  ASSERT_EQ(0, vm.build_vm());
  EXPECT_THAT(commands("storageattach"),
              ElementsAre(attach("0", "hdd", {"--setuuid", "", "--medium", in_slot("vm_image.vdi")}),
                          attach("1", "dvddrive", {"--medium", "/usr/share/virtualbox/VBoxGuestAdditions.iso"})));
  EXPECT_FALSE(ran("bandwidthctl")) << "no bandwidth groups up to VirtualBox 4.2.0";
}

TEST_F(BuildVmTest, IsoContextualizationLayout) {
  // Each row gives the configured controller and the one expected in the command. Only the exact
  // pair ide and PIIX4 is replaced by sata and IntelAHCI; ide with ICH6 stays. The port count
  // option is --portcount for 5.2 but --sataportcount for 4.3, and ide gets no --hostiocache.
  // Ports are fixed by role: context ISO 0, cache disk 1, additions 2. With all three present the
  // attach order is 0, 2, 1, which is why three ports are asked for.
  struct CASE {
    const char* name;
    std::string type, model;
    int major, minor;
    bool cache;
    std::string additions;
    Command controller;
    std::vector<Command> attachments;
  } cases[] = {
      {"default controller, new VirtualBox, cache and additions", "ide", "PIIX4", 5, 2, true, "/opt/ga.iso",
       {"storagectl", name(), "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI",
        "--hostiocache", "off", "--portcount", "3"},
       {attach("0", "dvddrive", {"--medium", in_slot("vm_isocontext.iso")}),
        attach("2", "dvddrive", {"--medium", "/opt/ga.iso"}),
        attach("1", "hdd", {"--setuuid", "", "--medium", in_slot("vm_cache.vdi")})}},
      {"default controller, VirtualBox 4.3.0", "ide", "PIIX4", 4, 3, false, "",
       {"storagectl", name(), "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI",
        "--hostiocache", "off", "--sataportcount", "3"},
       {attach("0", "dvddrive", {"--medium", in_slot("vm_isocontext.iso")})}},
      {"scsi stays", "scsi", "LsiLogic", 5, 2, false, "",
       {"storagectl", name(), "--name", "Hard Disk Controller", "--add", "scsi", "--controller", "LsiLogic",
        "--hostiocache", "off"},
       {attach("0", "dvddrive", {"--medium", in_slot("vm_isocontext.iso")})}},
      {"ide with another model stays", "ide", "ICH6", 5, 2, false, "",
       {"storagectl", name(), "--name", "Hard Disk Controller", "--add", "ide", "--controller", "ICH6"},
       {attach("0", "dvddrive", {"--medium", in_slot("vm_isocontext.iso")})}},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    // A new VM object for each row keeps anything one build changes in its settings, such as the
    // controller type, from reaching the next row.
    vboxmanage::VBOX_VM fresh;
    fresh.machine_name = name();
    fresh.cpu_count_text = "2";
    fresh.os_name = "Ubuntu";
    fresh.iso_file = "vm_isocontext.iso";
    fresh.cache_file = "vm_cache.vdi";
    fresh.enable_isocontextualization = true;
    fresh.enable_cache_disk = c.cache;
    fresh.additions_iso = c.additions;
    fresh.vm_disk_controller_type = c.type;
    fresh.vm_disk_controller_model = c.model;
    fresh.version_known = true;
    fresh.version_major = c.major;
    fresh.version_minor = c.minor;
    ASSERT_EQ(0, fresh.build_vm()) << c.name;
    EXPECT_THAT(own.matching("storagectl"), ElementsAre(c.controller)) << c.name;
    EXPECT_THAT(own.matching("storageattach"), ElementsAreArray(c.attachments)) << c.name;
  }
  EXPECT_THAT(log_messages(), Contains("Updating drive controller type and model for desired configuration."));
}

TEST_F(BuildVmTest, FloppyControllerImageAndAttachment) {
  vm.enable_floppyio = true;
  vm.floppy_file = "vm_floppy_7.img";
  ASSERT_EQ(0, vm.build_vm());
  EXPECT_THAT(commands("storagectl"),
              ElementsAre(Command{"storagectl", name(), "--name", "Hard Disk Controller", "--add", "ide",
                                  "--controller", "PIIX4"},
                          Command{"storagectl", name(), "--name", "Floppy Controller", "--add", "floppy"}));
  // The prefix reaches into the controller name to leave out the hard disk's storageattach
  // command, which would otherwise match too.
  EXPECT_THAT(commands("storageattach " + name() + " --storagectl Floppy"),
              ElementsAre(Command{"storageattach", name(), "--storagectl", "Floppy Controller", "--port", "0",
                                  "--device", "0", "--medium", in_slot("vm_floppy_7.img")}));
  // A fatal assertion, because the next line dereferences the pointer.
  ASSERT_NE(nullptr, vm.floppy);
  EXPECT_TRUE(vm.floppy->ready());
  EXPECT_TRUE(slot.exists("vm_floppy_7.img"));
  EXPECT_EQ(0, vm.floppy_send("hello guest"));
}

// The image's parent folder does not exist, so creating the file fails. The build returns -105
// while the underlying code -3 appears only in the log.
TEST_F(BuildVmTest, FloppyImageThatCannotBeCreatedStopsTheBuild) {
  vm.enable_floppyio = true;
  vm.floppy_file = "missing-folder/vm_floppy.img";
  log();
  EXPECT_EQ(-105, vm.build_vm());
  std::vector<std::string> messages = log_messages();
  EXPECT_THAT(messages, Contains("Creating virtual floppy image failed."));
  // rfind with position 0 can match only at the start, so this is a prefix test; the message text
  // after the opening quote is left open.
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("Error Code '-3' Error Message '", 0) == 0; }));
  EXPECT_FALSE(ran("storageattach " + name() + " --storagectl Floppy"));
}

TEST_F(BuildVmTest, BridgedNetworkUsesTheFirstInterface) {
  vm.network_bridged_mode = true;
  vm.enable_network = true;
  // Two interfaces are listed, and the expected adapter is eno1, the value of the first "Name:"
  // line.
  runner.answer("list bridgedifs", "Name:            eno1\nGUID:            1\n\nName:            wlan0\n");
  log();
  ASSERT_EQ(0, vm.build_vm());
  EXPECT_THAT(commands("modifyvm " + name() + " --nic1"),
              ElementsAre(modify({"--nic1", "bridged", "--cableconnected1", "off"})));
  EXPECT_THAT(commands("modifyvm " + name() + " --bridgeadapter1"), ElementsAre(modify({"--bridgeadapter1", "eno1"})));
  // The adapter command also contains --cableconnected1, but not directly after the machine name,
  // so it does not match this prefix. What remains is the one later command that connects the
  // cable once network access is enabled.
  EXPECT_THAT(commands("modifyvm " + name() + " --cableconnected1"), ElementsAre(modify({"--cableconnected1", "on"})));
  std::vector<std::string> messages = log_messages();
  EXPECT_THAT(messages, Contains("Setting Network Configuration for Bridged Mode."));
  EXPECT_THAT(messages, Contains("Setting Bridged Interface. (eno1)"));
  EXPECT_THAT(messages, Contains("Enabling VM Network Access."));
}

// With no interface name found, the build still issues the adapter command with an empty value and
// takes its result from VBoxManage. Here that command fails, and the build ends before storage is
// set up.
TEST_F(BuildVmTest, BridgedWithoutInterfaceLetsTheAdapterCommandDecide) {
  vm.network_bridged_mode = true;
  runner.answer("modifyvm " + name() + " --bridgeadapter1", GENERIC_FAILURE_OUTPUT);
  EXPECT_EQ(static_cast<int>(0x80004005u), vm.build_vm());
  // front() is used because a failing required command is retried, so the record holds several
  // equal entries.
  EXPECT_THAT(commands("modifyvm " + name() + " --bridgeadapter1").front(), ElementsAre("modifyvm", name(),
                                                                                       "--bridgeadapter1", ""));
  EXPECT_FALSE(ran("storagectl"));
}

TEST_F(BuildVmTest, HardwareAcceleration) {
  // A row sets the CPU flags, guest type, client version and failure flag, then the expected
  // result and log lines. Without usable extensions a 32-bit guest is built with --hwvirtex off,
  // but a 64-bit one cannot run that way, so the build returns -178 and issues no such command.
  // The version rows sit on both sides of a boundary: with one CPU, client 7.2.16 turns
  // acceleration off and 7.2.17 leaves it on. Client 6.9.99 ignores the earlier failure flag.
  struct CASE {
    const char* name;
    const char* features;
    const char* os;
    int major, minor, release;
    bool extensions_disabled;
    const char* cpus;
    int result;
    bool hwvirtex_off;
    std::vector<std::string> lines;
  } cases[] = {
      {"acceleration usable", "fpu vmx sse", "Ubuntu", 7, 4, 2, false, "2", 0, false, {}},
      {"no extensions, 32-bit", "fpu sse", "Ubuntu", 7, 4, 2, false, "2", 0, true,
       {"Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware acceleration support.",
        "Disabling hardware acceleration support for virtualization."}},
      {"no extensions, 64-bit", "fpu sse", "Ubuntu_64", 7, 4, 2, false, "2", -178, false,
       {"Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware acceleration support.",
        "ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot "
        "support it."}},
      {"under a hypervisor", "svm hypervisor", "Ubuntu", 7, 4, 2, false, "2", 0, true,
       {"Running under Hypervisor. Disabling VirtualBox hardware acceleration support.",
        "Disabling hardware acceleration support for virtualization."}},
      {"failed before, new client", "vmx", "Ubuntu", 7, 2, 17, true, "2", 0, true,
       {"Hardware acceleration failed with previous execution. Disabling VirtualBox hardware acceleration "
        "support.",
        "Disabling hardware acceleration support for virtualization."}},
      {"new client, one CPU", "vmx", "Ubuntu", 7, 2, 17, false, "1", 0, false, {}},
      {"client 7.2.16, one CPU", "vmx", "Ubuntu", 7, 2, 16, false, "1", 0, true,
       {"Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.",
        "NOTE: Upgrading to VORNA 7.2.16 or better may re-enable hardware acceleration.",
        "Disabling hardware acceleration support for virtualization."}},
      {"old client ignores the failure flag", "vmx", "Ubuntu", 6, 9, 99, true, "2", 0, false, {}},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    // The services and the VM are shared by all rows, so each pass overwrites every input a row
    // names; one left out would carry over from the row before.
    strcpy(services.init_data.host_info.p_features, c.features);
    services.init_data.major_version = c.major;
    services.init_data.minor_version = c.minor;
    services.init_data.release = c.release;
    services.init_data.vm_extensions_disabled = c.extensions_disabled;
    vm.os_name = c.os;
    vm.cpu_count_text = c.cpus;
    log();
    EXPECT_EQ(c.result, vm.build_vm()) << c.name;
    EXPECT_EQ(c.hwvirtex_off, !own.matching("modifyvm " + name() + " --hwvirtex off").empty()) << c.name;
    std::vector<std::string> messages = log_messages();
    // Only lines about the acceleration decision are kept, so the exact comparison below does not
    // depend on the other build messages. An empty expected list means that no such line may
    // appear.
    std::vector<std::string> acceleration;
    for (const std::string& m : messages) {
      if (m.find("acceleration") != std::string::npos || m.find("Legacy") != std::string::npos ||
          m.find("Hypervisor") != std::string::npos || m.find("Invalid configuration") != std::string::npos) {
        acceleration.push_back(m);
      }
    }
    EXPECT_EQ(c.lines, acceleration) << c.name;
    // A refusal comes after the device steps and before storage: the drag and drop command is on
    // record, but no storagectl.
    if (c.result) {
      EXPECT_TRUE(own.matching("storagectl").empty()) << c.name;
      EXPECT_FALSE(own.matching("modifyvm " + name() + " --draganddrop").empty()) << "device steps ran";
    }
  }
}

// A guest port without a host port makes the build choose a host port, store it in pf_host_port
// and append a rule after those already listed.
TEST_F(BuildVmTest, PortForwardingWithAFreePort) {
  vm.enable_network = true;
  vm.pf_guest_port = 80;
  VBOX_PORT_FORWARD remote;
  remote.host_port = 8443;
  remote.guest_port = 443;
  remote.is_remote = true;
  vm.port_forward.push_back(remote);
  log();
  ASSERT_EQ(0, vm.build_vm());
  ASSERT_GT(vm.pf_host_port, 0);
  // The size is asserted before element 1 is read. Element 0 is the remote rule added above, and
  // element 1 is the one made by the build.
  ASSERT_EQ(2u, vm.port_forward.size());
  EXPECT_EQ(vm.pf_host_port, vm.port_forward[1].host_port);
  EXPECT_EQ(80, vm.port_forward[1].guest_port);
  EXPECT_FALSE(vm.port_forward[1].is_remote);
  std::string local_rule = ",tcp,127.0.0.1," + std::to_string(vm.pf_host_port) + ",,80";
  EXPECT_THAT(commands("modifyvm " + name() + " --natpf1"),
              ElementsAre(modify({"--natpf1", ",tcp,,8443,,443"}), modify({"--natpf1", local_rule})));
  std::vector<std::string> messages = log_messages();
  EXPECT_THAT(messages, Contains("forwarding host port 8443 to guest port 443"));
  EXPECT_THAT(messages, Contains("forwarding host port " + std::to_string(vm.pf_host_port) + " to guest port 80"));
  EXPECT_THAT(slot.read("vbox_replay.txt"), testing::HasSubstr("--natpf1 \"" + local_rule + "\"\n"));
}

TEST_F(BuildVmTest, GivenHostPortIsKeptAndNoNetworkMeansNoRules) {
  vm.enable_network = true;
  vm.pf_guest_port = 8080;
  vm.pf_host_port = 40123;
  ASSERT_EQ(0, vm.build_vm());
  EXPECT_THAT(commands("modifyvm " + name() + " --natpf1"), ElementsAre(modify({"--natpf1", ",tcp,127.0.0.1,40123,,8080"})));
  EXPECT_EQ(40123, vm.pf_host_port);

  FAKE_CHILD_RUNNER own;
  // enable_network keeps its default here although both a guest port and a listed rule are
  // present. No rule may be issued, and pf_host_port staying 0 shows that no port was picked
  // either.
  vboxmanage::VBOX_VM offline;
  offline.machine_name = name();
  offline.pf_guest_port = 80;
  VBOX_PORT_FORWARD listed;
  listed.host_port = 1;
  listed.guest_port = 2;
  offline.port_forward.push_back(listed);
  ASSERT_EQ(0, offline.build_vm());
  EXPECT_TRUE(own.matching("modifyvm " + name() + " --natpf1").empty());
  EXPECT_EQ(0, offline.pf_host_port);
}

TEST_F(BuildVmTest, RemoteDesktopWithAndWithoutExtensionPack) {
  vm.enable_remotedesktop = true;
  vm.enable_shared_directory = true;
  vm.remote_desktop_port = 5000;  // restored from a checkpoint: replaced
  // Remote desktop depends on this reply: the first build finds an extension pack in it, and the
  // second gets a list with none.
  runner.answer("list extpacks", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n");
  ASSERT_EQ(0, vm.build_vm());
  ASSERT_GT(vm.remote_desktop_port, 0);
  EXPECT_THAT(commands("modifyvm " + name() + " --vrde"),
              ElementsAre(modify({"--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
                                  "--vrdeauthtype", "null", "--vrdeport", std::to_string(vm.remote_desktop_port)})));
  // The shared folder is the last command of the build, after the storage and remote desktop
  // steps.
  EXPECT_THAT(runner.commands.back(), ElementsAre("sharedfolder", "add", name(), "--name", "shared", "--hostpath",
                                                  in_slot("shared")));

  FAKE_CHILD_RUNNER without;
  without.answer("list extpacks", "Extension Packs: 0\n");
  vm.remote_desktop_port = 5000;
  log();
  // A missing extension pack is no build error: the result stays 0, and only the remote desktop
  // command is left out.
  ASSERT_EQ(0, vm.build_vm());
  EXPECT_TRUE(without.matching("modifyvm " + name() + " --vrde").empty());
  EXPECT_FALSE(without.matching("sharedfolder add").empty()) << "the build goes on";
  EXPECT_THAT(log_messages(), Contains("Required extension pack not installed, remote desktop not enabled."));
}

TEST_F(BuildVmTest, StopsOnRequiredFailuresButNotOnIgnoredOnes) {
  // last_prefix tells where the build must have ended: at the failing command itself when that is
  // required, or at bandwidthctl, the usual last step, when the failure is ignored.
  struct CASE {
    const char* failing;
    int result;
    const char* last_prefix;
  } cases[] = {
      {"createvm", static_cast<int>(0x80004005u), "createvm"},
      {"modifyvm vorna_0123456789abcdef --memory", static_cast<int>(0x80004005u), "modifyvm vorna_0123456789abcdef --memory"},
      {"modifyvm vorna_0123456789abcdef --usb", 0, "bandwidthctl"},
      {"modifyvm vorna_0123456789abcdef --description", 0, "bandwidthctl"},
      {"storageattach", static_cast<int>(0x80004005u), "storageattach"},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer(c.failing, GENERIC_FAILURE_OUTPUT);
    EXPECT_EQ(c.result, vm.build_vm()) << c.failing;
    std::string last = FAKE_CHILD_RUNNER::join(own.commands.back());
    EXPECT_EQ(0u, last.find(c.last_prefix)) << c.failing << ": " << last;
    size_t attempts = own.matching(c.failing).size();
    // The count works because each failing prefix matches a single command of this configuration,
    // so every further match is a retry: six attempts in all for a required command, one for an
    // ignored one.
    EXPECT_EQ(c.result ? 6u : 1u, attempts) << c.failing << ": required commands retry, ignored ones do not";
  }
  // The log was not read inside the loop, so it covers all five builds. The required memory
  // failure must have left an error line, the ignored USB failure none.
  std::string text = log();
  EXPECT_THAT(text, testing::HasSubstr("Error in modifymem for VM: -2147467259\nCommand:\n"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("Error in modifyusb")));
}

}  // namespace

namespace {

// VirtualBox that fails a build command with exit status 1 and no result code (an error line,
// nothing, or bytes that are no text).
class BuildVmCodelessTest : public BuildVmTest {
 protected:
  static FAKE_REPLY exits_1(const std::string& output) {
    CHILD_OUTCOME outcome = FAKE_REPLY::started_normally();
    // A wait status keeps the exit code in its second byte, so 1 << 8 is a normal exit with status
    // 1 and no signal.
    outcome.wait_status = 1 << 8;
    return FAKE_REPLY(output, outcome);
  }
  struct CASE {
    const char* failing;
    std::string output;
  };
  // The length 14 is given because the last reply ends in a NUL byte, which a string built from
  // the bare literal would drop, leaving 13 bytes.
  const std::vector<CASE> cases = {
      {"modifyvm vorna_0123456789abcdef --memory", "VBoxManage: error: The operation could not be completed\n"},
      {"storageattach", ""},
      {"sharedfolder add", std::string("\x01\xfe\x80 garbage\n\x7f\0", 14)},
  };
};

TEST_F(BuildVmCodelessTest, CodelessFailureIsRetriedBeforeTheBuildGoesOn) {
  // Needed for the sharedfolder row: without it the build issues no such command, and the prepared
  // failure would never be met.
  vm.enable_shared_directory = true;
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    // Replies are used in order: the first attempt fails and the second succeeds. Two matches
    // therefore mean one failure and one retry, with no further attempt after the success.
    own.answer(c.failing, {exits_1(c.output), FAKE_REPLY("")});
    EXPECT_EQ(0, vm.build_vm()) << c.failing;
    EXPECT_EQ(2u, own.matching(c.failing).size()) << c.failing << ": not redone after the failure";
  }
}

TEST_F(BuildVmCodelessTest, CodelessFailureThatStaysStopsTheBuild) {
  vm.enable_shared_directory = true;
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    // A single reply serves every attempt, so the failure lasts through all six.
    own.answer(c.failing, {exits_1(c.output)});
    // The output holds no result code to pass on, so the build returns this constant instead; the
    // log shows it as -1001. Plain exit status 1 thus still counts as a failure, even with empty
    // or unreadable output.
    EXPECT_EQ(VBOXMANAGE_EXIT_FAILURE, vm.build_vm()) << c.failing;
    EXPECT_EQ(6u, own.matching(c.failing).size()) << c.failing;
    // The last recorded command is still the failing one, so nothing was issued after the retries
    // ran out.
    EXPECT_EQ(0u, FAKE_CHILD_RUNNER::join(own.commands.back()).find(c.failing)) << c.failing << ": went on";
  }
  EXPECT_THAT(log(), testing::HasSubstr("Error in modifymem for VM: -1001\nCommand:\n"));
}

}  // namespace
