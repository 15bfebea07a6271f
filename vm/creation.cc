/*
 * Creates and configures a VirtualBox VM as one long series of VBoxManage commands, each built as
 * a VBM_COMMAND and run through vbm_popen. Steps the job cannot do without go through required,
 * whose first nonzero result ends the build and is returned; niceties go through optional and may
 * fail. The order follows what VirtualBox needs: the VM is registered before it is modified, and
 * controllers exist before media are attached to them. A failed build undoes nothing, so the
 * caller may be left with a partly configured, registered VM. Ports picked on the way are stored
 * in the controller's members.
 */
#include <cstdio>
#include <cstring>

#include "lib/numbers.h"

#include "api/init_data.h"
#include "lib/error_codes.h"
#include "lib/network.h"
#include "lib/wrapper_log.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_vm.h"
#include "vm/vm_services.h"

namespace vboxmanage {

namespace {

// Two overloads because the host's CPU features are a C string while the guest type is a
// std::string.
bool contains(const char* text, const char* piece) { return strstr(text, piece) != nullptr; }
bool contains(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

// A command the build stops on. One that failed without a result code has not been done
// either: the VM would be started without it.
int required(const VBM_COMMAND& command, const char* item) {
  // A copy, since the caller's command is const and the exit status setting is made on it here.
  VBM_COMMAND checked = command;
  std::string output;
  return vbm_popen(checked.exit_status_counts(), output, item, true, true, true);
}

// A command whose failure the build ignores.
void optional(const VBM_COMMAND& command, const char* item) {
  // Both the output and the result are dropped, so the build goes on whatever happened.
  std::string output;
  vbm_popen(command, output, item, false, false, true);
}

// The common start of the modifyvm commands; callers append their options to the returned command.
VBM_COMMAND modify(const std::string& vm) {
  VBM_COMMAND command{"modifyvm"};
  command.value(vm);
  return command;
}

// The client version is strictly newer than 7.2.16.
bool client_after_7_2_16(const TASK_INIT_DATA& init_data) {
  // Each part decides only when those before it are equal: 7.2.16 gives false, 7.2.17 and 7.3.0
  // give true, and 6.9.99 gives false because its major version settles it.
  if (init_data.major_version != 7) return init_data.major_version > 7;
  if (init_data.minor_version != 2) return init_data.minor_version > 2;
  return init_data.release > 16;
}

}  // namespace

// Returns 0 or the code of the first required step that failed. Names, sizes, files and switches
// must be set in the controller beforehand.
int VBOX_VM::build_vm() {
  TASK_INIT_DATA init_data;
  vm_services().copy_init_data(init_data);
  std::string slot;
  // Base folder, job media and shared folder are given by full path under this directory;
  // additions_iso is passed as it stands.
  current_directory(slot);
  int result;

  wrapper_log("Create VM. (%s, slot#%d)", machine_name.c_str(), init_data.slot);
  target_vm = machine_name;
  // A reference, not a copy: the commands below follow target_vm, so it must keep its value during
  // the build.
  const std::string& vm = target_vm;

  // PIIX4 is an IDE controller with ports 0 and 1 only, while the ISO layout below uses ports 0 to
  // 2. Type and model change together because storagectl needs a matching pair.
  if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
    wrapper_log("Updating drive controller type and model for desired configuration.");
    vm_disk_controller_type = "sata";
    vm_disk_controller_model = "IntelAHCI";
  }

  VBM_COMMAND create{"createvm", "--name"};
  // --register makes the VM known to VirtualBox, which the later commands need to find it by name.
  create.value(vm).word("--basefolder").value(slot).word("--ostype").value(os_name).word("--register");
  if ((result = required(create, "create"))) return result;

  optional(modify(vm).word("--description").value(vm_description), "modifydescription");

  // VirtualBox takes whole megabytes, so a fraction is dropped.
  int megabytes = truncate_to_int(memory_size_mb);
  wrapper_log("Setting Memory Size for VM. (%dMB)", megabytes);
  if ((result = required(modify(vm).word("--memory").number(megabytes), "modifymem"))) return result;

  wrapper_log("Setting CPU Count for VM. (%s)", cpu_count_text.c_str());
  if ((result = required(modify(vm).word("--cpus").word(cpu_count_text), "modifycpu"))) return result;

  wrapper_log("Setting Chipset Options for VM.");
  VBM_COMMAND chipset = modify(vm);
  chipset.word("--acpi").word("on").word("--ioapic").word("on");
  if ((result = required(chipset, "modifychipset"))) return result;

  wrapper_log("Setting Boot Options for VM.");
  VBM_COMMAND boot = modify(vm);
  // The disk comes first, and the boot goes on to the dvd when there is no disk to start from, as
  // in the ISO layout without a cache disk.
  boot.word("--boot1").word("disk").word("--boot2").word("dvd").word("--boot3").word("none").word("--boot4").word(
      "none");
  if ((result = required(boot, "modifyboot"))) return result;

  if (network_bridged_mode) {
    wrapper_log("Setting Network Configuration for Bridged Mode.");
    VBM_COMMAND bridged = modify(vm);
    // The cable starts unplugged in both network modes; the enable_network step below has the
    // final say.
    bridged.word("--nic1").word("bridged").word("--cableconnected1").word("off");
    if ((result = required(bridged, "set bridged mode"))) return result;
    std::string interface_name;
    find_bridge_interface(interface_name);
    wrapper_log("Setting Bridged Interface. (%s)", interface_name.c_str());
    if ((result = required(modify(vm).word("--bridgeadapter1").value(interface_name), "set bridged interface"))) {
      return result;
    }
  } else {
    wrapper_log("Setting Network Configuration for NAT.");
    VBM_COMMAND nat = modify(vm);
    nat.word("--nic1").word("nat").word("--natdnsproxy1").word("on").word("--cableconnected1").word("off");
    if ((result = required(nat, "set nat mode"))) return result;
  }

  // The adapter stays configured either way and only its virtual cable differs.
  if (enable_network) {
    wrapper_log("Enabling VM Network Access.");
    if ((result = required(modify(vm).word("--cableconnected1").word("on"), "enable network"))) return result;
  } else {
    wrapper_log("Disabling VM Network Access.");
    if ((result = required(modify(vm).word("--cableconnected1").word("off"), "disable network"))) return result;
  }

  wrapper_log("Disabling USB Support for VM.");
  // Each device is switched off by a command of its own, so an option that the installed
  // VirtualBox rejects costs just that one setting.
  optional(modify(vm).word("--usb").word("off"), "modifyusb");
  wrapper_log("Disabling COM Port Support for VM.");
  optional(modify(vm).word("--uart1").word("off").word("--uart2").word("off"), "modifycom");
  wrapper_log("Disabling LPT Port Support for VM.");
  optional(modify(vm).word("--lpt1").word("off").word("--lpt2").word("off"), "modifylpt");
  wrapper_log("Disabling Audio Support for VM.");
  optional(modify(vm).word("--audio").word("none"), "modifyaudio");
  wrapper_log("Disabling Clipboard Support for VM.");
  optional(modify(vm).word("--clipboard").word("disabled"), "modifyclipboard");
  wrapper_log("Disabling Drag and Drop Support for VM.");
  optional(modify(vm).word("--draganddrop").word("disabled"), "modifydragdrop");

  bool acceleration_unusable = false;
  const char* features = init_data.host_info.p_features;
  // vmx is the CPU flag of Intel's virtualization extensions and svm that of AMD's; either one is
  // enough.
  if (!contains(features, "vmx") && !contains(features, "svm")) {
    wrapper_log(
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware acceleration support.");
    acceleration_unusable = true;
  }
  // The hypervisor flag says that this host is itself a virtual machine, where the extensions may
  // be listed and still not work well enough to rely on.
  if (contains(features, "hypervisor")) {
    wrapper_log("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
    acceleration_unusable = true;
  }
  // Newer clients record a failed attempt in vm_extensions_disabled; for older ones a single CPU
  // is the sign to fall back. With one CPU and no recorded failure, 7.2.16 turns acceleration off
  // and 7.2.17 keeps it.
  if (client_after_7_2_16(init_data)) {
    if (init_data.vm_extensions_disabled) {
      wrapper_log(
          "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware acceleration "
          "support.");
      acceleration_unusable = true;
    }
  } else if (cpu_count_text == "1") {
    wrapper_log("Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.");
    wrapper_log("NOTE: Upgrading to VORNA 7.2.16 or better may re-enable hardware acceleration.");
    acceleration_unusable = true;
  }
  // 64-bit guest types end in "_64", as in Ubuntu_64, and VirtualBox cannot run them without the
  // extensions. A 32-bit guest can do without, so there acceleration is switched off and the build
  // goes on. When acceleration is usable no command is sent and VirtualBox's default stands.
  bool needs_acceleration = contains(os_name, "_64");
  if (!needs_acceleration && acceleration_unusable) {
    wrapper_log("Disabling hardware acceleration support for virtualization.");
    if ((result = required(modify(vm).word("--hwvirtex").word("off"), "VT-x/AMD-V support"))) return result;
  }
  if (needs_acceleration && acceleration_unusable) {
    wrapper_log(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot "
        "support it.");
    return ERR_INVALID_PARAM;
  }

  wrapper_log("Adding storage controller(s) to VM.");
  const std::string& type = vm_disk_controller_type;
  VBM_COMMAND controller{"storagectl"};
  // The attach helper below refers to the controller by this same name, so the two must change
  // together.
  controller.value(vm).word("--name").value("Hard Disk Controller").word("--add").word(type).word(
      "--controller").word(vm_disk_controller_model);
  bool is_sata = type == "sata" || type == "SATA";
  // With the host cache off, guest disk writes bypass the host's page cache. IDE controllers keep
  // VirtualBox's default.
  if (is_sata || type == "scsi" || type == "SCSI" || type == "sas" || type == "SAS") {
    controller.word("--hostiocache").word("off");
  }
  // The option's name depends on the VirtualBox version. Three ports cover the highest one used
  // below, port 2 for the guest additions.
  if (is_sata) controller.word(version_above(4, 3, 0) ? "--portcount" : "--sataportcount").number(3);
  if ((result = required(controller, "add storage controller (fixed disk)"))) return result;

  // Floppy drives need a controller of their own; the image is attached to it further down.
  if (enable_floppyio) {
    VBM_COMMAND floppy_controller{"storagectl"};
    floppy_controller.value(vm).word("--name").value("Floppy Controller").word("--add").word("floppy");
    if ((result = required(floppy_controller, "add storage controller (floppy)"))) return result;
  }

  // Builds the common part of an attach to the disk controller, always device 0 of the given port;
  // the caller appends the medium.
  auto attach = [&](int port, const char* type_name) {
    VBM_COMMAND command{"storageattach"};
    command.value(vm).word("--storagectl").value("Hard Disk Controller").word("--port").number(port).word(
        "--device").number(0).word("--type").word(type_name);
    return command;
  };
  // Ports in the ISO layout: 0 the ISO image, 1 the cache disk, 2 the guest additions. In the
  // plain layout below: 0 the job's disk, 1 the additions. Fixed numbers keep a skipped optional
  // drive from moving the others.
  if (enable_isocontextualization) {
    wrapper_log("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_file.c_str());
    if ((result = required(attach(0, "dvddrive").word("--medium").value(slot + "/" + iso_file),
                           "storage attach (ISO 9660 image)"))) {
      return result;
    }
    if (!additions_iso.empty()) {
      wrapper_log("Adding VirtualBox Guest Additions to VM.");
      if ((result = required(attach(2, "dvddrive").word("--medium").value(additions_iso),
                             "storage attach (guest additions image)"))) {
        return result;
      }
    }
    if (enable_cache_disk) {
      wrapper_log("Adding virtual cache disk drive to VM. (%s)", cache_file.c_str());
      // --setuuid changes the image's UUID on attaching. VirtualBox refuses a second medium with a
      // UUID it already knows, which copies of one image in different slots would otherwise share.
      if ((result = required(attach(1, "hdd").word("--setuuid").value("").word("--medium").value(slot + "/" +
                                                                                                 cache_file),
                             "storage attach (cached disk)"))) {
        return result;
      }
    }
  } else {
    wrapper_log("Adding virtual disk drive to VM. (%s)", disk_file.c_str());
    if ((result = required(attach(0, "hdd").word("--setuuid").value("").word("--medium").value(slot + "/" +
                                                                                               disk_file),
                           "storage attach (fixed disk)"))) {
      return result;
    }
    if (!additions_iso.empty()) {
      wrapper_log("Adding VirtualBox Guest Additions to VM.");
      if ((result = required(attach(1, "dvddrive").word("--medium").value(additions_iso),
                             "storage attach (guest additions image)"))) {
        return result;
      }
    }
  }

  if (enable_floppyio) {
    // Creates the image file, so it has to come before the attach below. The object is kept in the
    // controller and stays usable after the build.
    floppy.reset(new FloppyIO::FloppyIO(floppy_file));
    if (!floppy->ready()) {
      wrapper_log("Creating virtual floppy image failed.");
      wrapper_log("Error Code '%d' Error Message '%s'", floppy->error_code, floppy->error_message.c_str());
      return ERR_FWRITE;
    }
    wrapper_log("Adding virtual floppy disk drive to VM.");
    VBM_COMMAND floppy_attach{"storageattach"};
    floppy_attach.value(vm).word("--storagectl").value("Floppy Controller").word("--port").number(0).word(
        "--device").number(0).word("--medium").value(slot + "/" + floppy_file);
    if ((result = required(floppy_attach, "storage attach (floppy disk)"))) return result;
  }

  if (version_above(4, 2, 0)) {
    wrapper_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
    VBM_COMMAND group{"bandwidthctl"};
    // The group is named after the VM, for example vorna_simtest_net. Its limit is so high that it
    // holds nothing back in practice.
    group.value(vm).word("add").value(vm + "_net").word("--type").word("network").word("--limit").word("1024G");
    if ((result = required(group, "network throttle group (add)"))) return result;
  }

  if (enable_network) {
    // A guest port of 0 means that no such forwarding is wanted. The rule joins the list, so the
    // loop below handles it like the others.
    if (pf_guest_port) {
      VBOX_PORT_FORWARD rule;
      rule.guest_port = pf_guest_port;
      rule.host_port = pf_host_port;
      rule.is_remote = false;
      rule.nports = 0;
      if (!pf_host_port) {
        if ((result = find_free_port(false, rule.host_port))) return result;
        // Stored back, so the rest of the program can learn which host port was picked.
        pf_host_port = rule.host_port;
      }
      port_forward.push_back(rule);
    }
    for (const VBOX_PORT_FORWARD& rule : port_forward) {
      wrapper_log("forwarding host port %d to guest port %d", rule.host_port, rule.guest_port);
      char text[128];
      snprintf(text, sizeof(text), ",tcp,%s,%d,,%d", rule.is_remote ? "" : "127.0.0.1", rule.host_port,
               rule.guest_port);
      if ((result = required(modify(vm).word("--natpf1").value(text), "add updated port forwarding rule"))) {
        return result;
      }
    }
  }

  if (enable_remotedesktop) {
    wrapper_log("Enabling remote desktop for VM.");
    // A missing extension pack is no error: the job runs without remote desktop, and no port is
    // picked.
    if (!has_remote_display_pack()) {
      wrapper_log("Required extension pack not installed, remote desktop not enabled.");
    } else {
      // The port is kept in a member, because a viewer has to be told where to connect.
      if ((result = find_free_port(false, remote_desktop_port))) return result;
      VBM_COMMAND vrde = modify(vm);
      vrde.word("--vrde").word("on").word("--vrdeextpack").word("default").word("--vrdeauthlibrary").word(
          "default").word("--vrdeauthtype").word("null").word("--vrdeport").number(remote_desktop_port);
      if ((result = required(vrde, "remote desktop"))) return result;
    }
  }

  if (enable_shared_directory) {
    wrapper_log("Enabling shared directory for VM.");
    VBM_COMMAND shared{"sharedfolder", "add"};
    // The guest mounts the folder under the name "shared", so images depend on that word.
    shared.value(vm).word("--name").value("shared").word("--hostpath").value(slot + "/shared");
    // The last step, so its result is the result of the build.
    return required(shared, "enable shared dir");
  }
  return 0;
}

}  // namespace vboxmanage
