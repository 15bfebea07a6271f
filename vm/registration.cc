#include <cstring>
#include <vector>

#include "api/init_data.h"
#include "lib/error_codes.h"
#include "lib/wrapper_log.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_vm.h"
#include "vm/vm_services.h"

namespace vboxmanage {

namespace {

bool contains(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

int slot_number() {
  TASK_INIT_DATA init_data;
  vm_services().copy_init_data(init_data);
  return init_data.slot;
}

// showhdinfo succeeded and names a medium VirtualBox knows.
bool medium_known(const std::string& path) {
  VBM_COMMAND command{"showhdinfo"};
  command.value(path);
  std::string output;
  if (vbm_popen(command, output, "hdd registration", false, false, true)) return false;
  return !contains(output, "VBOX_E_FILE_ERROR") && !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
         !contains(output, "does not match the value");
}

// The text after "(UUID: " up to ")"; false without one.
bool user_uuid(const std::string& output, std::string& uuid) {
  const char* marker = "(UUID: ";
  size_t at = output.find(marker);
  if (at == std::string::npos) return false;
  at += strlen(marker);
  size_t end = output.find(')', at);
  uuid = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return true;
}

void ignored(const VBM_COMMAND& command, const char* item, bool retry_failures = false) {
  std::string output;
  vbm_popen(command, output, item, false, retry_failures, true);
}

VBM_COMMAND close_medium(const char* kind, const std::string& path, bool delete_media) {
  VBM_COMMAND command{"closemedium", kind};
  command.value(path);
  if (delete_media) command.word("--delete");
  return command;
}

}  // namespace

int VBOX_VM::check_registered() {
  VBM_COMMAND command{"showvminfo"};
  command.value(machine_name).word("--machinereadable");
  std::string output;
  int result = vbm_popen(command, output, "registration detection", false, false, true);
  if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
  if (result == 0 && contains(output, ("name=\"" + machine_name + "\"").c_str())) return 0;
  wrapper_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", result, command.line().c_str(),
              output.c_str());
  log_result_code(result);
  return result;
}

bool VBOX_VM::check_media_registered() {
  if (medium_known(slot_path(disk_file))) return true;
  return enable_isocontextualization && enable_cache_disk && medium_known(slot_path(cache_file));
}

int VBOX_VM::register_machine() {
  wrapper_log("Register VM. (%s, slot#%d)", machine_name.c_str(), slot_number());
  target_vm = machine_name;
  VBM_COMMAND command{"registervm"};
  command.value(slot_path(target_vm + "/" + target_vm + ".vbox"));
  std::string output;
  return vbm_popen(command, output, "register", true, true, true);
}

int VBOX_VM::unregister_leftover_machine() {
  std::vector<std::string> media = {disk_file};
  if (enable_isocontextualization && enable_cache_disk) media.push_back(cache_file);
  for (const std::string& medium : media) {
    VBM_COMMAND command{"showhdinfo"};
    command.value(slot_path(medium));
    std::string output;
    int result = vbm_popen(command, output, "get HDD info", true, true, true);
    if (result) return result;
    std::string uuid;
    if (user_uuid(output, uuid)) {
      target_vm = uuid;
      return unregister_machine(false);
    }
  }
  if (enable_isocontextualization && enable_cache_disk) return 0;
  ignored(close_medium("disk", slot_path(disk_file), false), "remove virtual disk");
  if (enable_floppyio) ignored(close_medium("floppy", slot_path(floppy_file), false), "remove virtual floppy disk");
  if (enable_isocontextualization) {
    ignored(close_medium("dvd", slot_path(iso_file), false), "remove virtual ISO 9660 disk", true);
  }
  return 0;
}

int VBOX_VM::unregister_machine(bool delete_media) {
  wrapper_log("Deregistering VM. (%s, slot#%d)", target_vm.c_str(), slot_number());
  prune_snapshots(true);
  if (version_above(4, 2, 0)) {
    wrapper_log("Removing network bandwidth throttle group from VM.");
    VBM_COMMAND group{"bandwidthctl"};
    group.value(target_vm).word("remove").value(target_vm + "_net");
    ignored(group, "network throttle group (remove)");
  }
  wrapper_log("Removing storage controller(s) from VM.");
  VBM_COMMAND disk_controller{"storagectl"};
  disk_controller.value(target_vm).word("--name").value("Hard Disk Controller").word("--remove");
  ignored(disk_controller, "deregister storage controller (fixed disk)");
  if (enable_floppyio) {
    VBM_COMMAND floppy_controller{"storagectl"};
    floppy_controller.value(target_vm).word("--name").value("Floppy Controller").word("--remove");
    ignored(floppy_controller, "deregister storage controller (floppy disk)");
  }
  wrapper_log("Removing VM from VirtualBox.");
  VBM_COMMAND remove{"unregistervm"};
  remove.value(target_vm).word("--delete").exit_status_counts();
  std::string output;
  // A VM left registered would be found, half removed, by the next task in this slot; one
  // that is gone already needs no second try.
  if (vbm_popen(remove, output, "delete VM", false, false, true) != 0 && !contains(output, "VBOX_E_OBJECT_NOT_FOUND")) {
    vbm_popen(remove, output, "delete VM", true, true, true);
  }
  if (enable_isocontextualization) {
    wrapper_log("Removing virtual ISO 9660 disk from VirtualBox.");
    ignored(close_medium("dvd", slot_path(iso_file), delete_media), "remove virtual ISO 9660 disk");
    if (enable_cache_disk) {
      wrapper_log("Removing virtual cache disk from VirtualBox.");
      ignored(close_medium("disk", slot_path(cache_file), delete_media), "remove virtual cache disk");
    }
  } else {
    wrapper_log("Removing virtual disk drive from VirtualBox.");
    ignored(close_medium("disk", slot_path(disk_file), delete_media), "remove virtual disk");
  }
  if (enable_floppyio) {
    wrapper_log("Removing virtual floppy disk from VirtualBox.");
    ignored(close_medium("floppy", slot_path(floppy_file), delete_media), "remove virtual floppy disk");
  }
  return 0;
}

}  // namespace vboxmanage
