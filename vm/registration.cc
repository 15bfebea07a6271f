#include <cstring>
#include <vector>

#include "api/init_data.h"
#include "job/tag_reader.h"
#include "lib/clock.h"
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

// A medium VirtualBox lists as registered.
struct LISTED_MEDIUM {
  std::string uuid;
  std::string parent;  // "base" or empty for a medium without one
  std::string location;
};

// What `list hdds`, `list dvds` or `list floppies` names; nothing when the list fails.
// showhdinfo is no test: it succeeds for any image file, and registers the file it opens.
std::vector<LISTED_MEDIUM> listed_media(const char* kind) {
  VBM_COMMAND command{"list", kind};
  std::string output;
  std::vector<LISTED_MEDIUM> media;
  if (vbm_popen(command, output, "media registration", false, false, true)) return media;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string label = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    trim_blanks(value);
    if (label == "UUID") {
      media.push_back(LISTED_MEDIUM{value, "", ""});
    } else if (!media.empty() && label == "Parent UUID") {
      media.back().parent = value;
    } else if (!media.empty() && label == "Location") {
      media.back().location = value;
    }
  }
  return media;
}

bool listed(const std::vector<LISTED_MEDIUM>& media, const std::string& path) {
  for (const LISTED_MEDIUM& medium : media) {
    if (medium.location == path) return true;
  }
  return false;
}

// The list a closemedium kind is found in.
const char* list_of(const char* kind) {
  if (strcmp(kind, "dvd") == 0) return "dvds";
  if (strcmp(kind, "floppy") == 0) return "floppies";
  return "hdds";
}

bool known(const char* kind, const std::string& path) { return listed(listed_media(list_of(kind)), path); }

// The text after "(UUID: " up to ")"; false without one.
bool user_uuid(const std::string& output, std::string& uuid) {
  // The bracket belongs to the marker: the medium's own "UUID:" and "Parent UUID:" lines come
  // earlier and must not match. Without a closing bracket the rest of the output is taken.
  const char* marker = "(UUID: ";
  size_t at = output.find(marker);
  if (at == std::string::npos) return false;
  at += strlen(marker);
  size_t end = output.find(')', at);
  uuid = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return true;
}

// For clean-up steps that may fail, for example because the item is already gone: result and
// output are dropped and failures are not logged.
void ignored(const VBM_COMMAND& command, const char* item, bool retry_failures = false) {
  std::string output;
  vbm_popen(command, output, item, false, retry_failures, true);
}

VBM_COMMAND close_medium(const char* kind, const std::string& path, bool delete_media) {
  VBM_COMMAND command{"closemedium", kind};
  command.value(path);
  // Without this word VirtualBox forgets the medium but leaves its file on the disk.
  if (delete_media) command.word("--delete");
  return command;
}

// Closes path when VirtualBox lists it: closemedium opens, and so registers, a file it is given
// that VirtualBox did not know, and its --delete would then remove a file this task never gave
// VirtualBox.
void close_if_known(const char* kind, const std::string& path, bool delete_media, const char* item,
                    bool retry_failures = false) {
  if (known(kind, path)) ignored(close_medium(kind, path, delete_media), item, retry_failures);
}

// Every medium in folder that VirtualBox still lists (inaccessible ones too), children before
// their parents, by UUID: a VM whose removal failed half-way leaves them behind.
void close_media_left_in(const std::string& folder, bool delete_media) {
  // Without the slot's path every medium of the host would match.
  if (folder.size() < 2 || folder[0] != '/') return;
  for (const char* kind : {"disk", "dvd", "floppy"}) {
    std::vector<LISTED_MEDIUM> left;
    for (const LISTED_MEDIUM& medium : listed_media(list_of(kind))) {
      if (medium.location.compare(0, folder.size(), folder) == 0) left.push_back(medium);
    }
    while (!left.empty()) {
      size_t before = left.size();
      for (size_t i = 0; i < left.size();) {
        bool parent_of_another = false;
        for (const LISTED_MEDIUM& other : left) parent_of_another = parent_of_another || other.parent == left[i].uuid;
        if (parent_of_another) {
          ++i;
          continue;
        }
        wrapper_log("Closing medium left registered. (%s)", left[i].location.c_str());
        ignored(close_medium(kind, left[i].uuid, delete_media), "close medium left registered");
        left.erase(left.begin() + static_cast<long>(i));
      }
      if (left.size() == before) break;  // a cycle VirtualBox would not have made
    }
  }
}

// Registered unless VirtualBox says it knows no such VM.
bool still_registered(const std::string& vm) {
  VBM_COMMAND command{"showvminfo"};
  command.value(vm).word("--machinereadable");
  std::string output;
  vbm_popen(command, output, "registration detection", false, false, true);
  return !contains(output, "VBOX_E_OBJECT_NOT_FOUND");
}

}  // namespace

int VBOX_VM::check_registered() {
  VBM_COMMAND command{"showvminfo"};
  command.value(machine_name).word("--machinereadable");
  std::string output;
  int result = vbm_popen(command, output, "registration detection", false, false, true);
  if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
  // The closing quote is part of the search, so a VM called name_2 does not pass for name.
  if (result == 0 && contains(output, ("name=\"" + machine_name + "\"").c_str())) return 0;
  wrapper_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", result, command.line().c_str(),
              output.c_str());
  return result;
}

bool VBOX_VM::check_media_registered() {
  std::vector<LISTED_MEDIUM> disks = listed_media("hdds");
  if (listed(disks, slot_path(disk_file))) return true;
  return enable_isocontextualization && enable_cache_disk && listed(disks, slot_path(cache_file));
}

int VBOX_VM::register_machine() {
  wrapper_log("Register VM. (%s, slot#%d)", machine_name.c_str(), slot_number());
  // Set before the path is built from it, since target_vm may still hold the UUID of a leftover
  // VM.
  target_vm = machine_name;
  VBM_COMMAND command{"registervm"};
  command.value(slot_path(target_vm + "/" + target_vm + ".vbox"));
  std::string output;
  return vbm_popen(command, output, "register", true, true, true);
}

int VBOX_VM::unregister_leftover_machine() {
  std::vector<std::string> media = {disk_file};
  if (enable_isocontextualization && enable_cache_disk) media.push_back(cache_file);
  std::vector<LISTED_MEDIUM> disks = listed_media("hdds");
  for (const std::string& medium : media) {
    // One VirtualBox does not know has no user to find; looking it up would register it.
    if (!listed(disks, slot_path(medium))) continue;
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
  close_if_known("disk", slot_path(disk_file), false, "remove virtual disk");
  if (enable_floppyio) close_if_known("floppy", slot_path(floppy_file), false, "remove virtual floppy disk");
  if (enable_isocontextualization) {
    close_if_known("dvd", slot_path(iso_file), false, "remove virtual ISO 9660 disk", true);
  }
  return 0;
}

int VBOX_VM::unregister_machine(bool delete_media) {
  wrapper_log("Deregistering VM. (%s, slot#%d)", target_vm.c_str(), slot_number());
  // Without a name no VM of this task was ever built or found: only its media may be left.
  if (!target_vm.empty()) remove_machine();
  if (enable_isocontextualization) {
    wrapper_log("Removing virtual ISO 9660 disk from VirtualBox.");
    close_if_known("dvd", slot_path(iso_file), delete_media, "remove virtual ISO 9660 disk");
    if (enable_cache_disk) {
      wrapper_log("Removing virtual cache disk from VirtualBox.");
      close_if_known("disk", slot_path(cache_file), delete_media, "remove virtual cache disk");
    }
  } else {
    wrapper_log("Removing virtual disk drive from VirtualBox.");
    close_if_known("disk", slot_path(disk_file), delete_media, "remove virtual disk");
  }
  if (enable_floppyio) {
    wrapper_log("Removing virtual floppy disk from VirtualBox.");
    close_if_known("floppy", slot_path(floppy_file), delete_media, "remove virtual floppy disk");
  }
  close_media_left_in(slot_path(""), delete_media);
  return 0;
}

void VBOX_VM::remove_machine() {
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
  // A VM left registered would be found, half removed, by the next task in this slot. One that
  // is gone needs no second try, and VirtualBox can fail the command after it unregistered the
  // VM (a snapshot's image lost, say): a blind retry would only fail on.
  const int attempts = 7;
  for (int attempt = 1;; ++attempt) {
    std::string output;
    bool last = attempt == attempts;
    if (vbm_popen(remove, output, "delete VM", last, false, true) == 0) break;
    if (last || contains(output, "VBOX_E_OBJECT_NOT_FOUND") || !still_registered(target_vm)) break;
    sleep_seconds(1);
  }
}

}  // namespace vboxmanage
