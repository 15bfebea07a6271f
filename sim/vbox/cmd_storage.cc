/*
 * Handles the simulated commands for storage controllers, attached media, medium files, bandwidth
 * groups and shared folders. Each command checks its arguments, then finds the VM or medium in the
 * WORLD inside a transact callback and changes it there. Media form one list for all VMs, and an
 * attachment refers to its medium by UUID, so the UUID has to be settled before it is stored in an
 * attachment, and a medium cannot be closed while VMs use it. The bus table supplies the models
 * and port limits that the controller command enforces.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>

#include "sim/vbox/commands.h"
#include "sim/vbox/text_record.h"

namespace simvbox {

namespace {

std::string lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return text;
}

struct BUS {
  const char* type;
  const char* default_model;
  // Serves both as the port count of a new controller and as the highest value that --portcount
  // accepts.
  long ports;
  const char* models;  // accepted models, API spelling
};

const BUS kBuses[] = {
    {"ide", "PIIX4", 2, "PIIX3 PIIX4 ICH6"},
    {"sata", "IntelAhci", 30, "IntelAhci"},
    {"scsi", "LsiLogic", 16, "LsiLogic BusLogic"},
    {"sas", "LsiLogicSas", 8, "LsiLogicSas"},
    {"floppy", "I82078", 1, "I82078"},
    {"usb", "USB", 8, "USB"},
    {"pcie", "NVMe", 255, "NVMe"},
    {"virtio", "VirtioSCSI", 255, "VirtioSCSI"},
};

// Only the argument is lowered, since the table's types are lowercase already, so "SATA" finds
// "sata". Returns nullptr for an unknown bus; cmd_storagectl checks for that with --add and then
// stores the table's own spelling, which later lookups rely on.
const BUS* find_bus(const std::string& type) {
  for (const BUS& b : kBuses) {
    if (lower(type) == b.type) return &b;
  }
  return nullptr;
}

VBOX_ERROR medium_error(const std::string& message, unsigned code) {
  VBOX_ERROR e = vbox_error(message, code, "MediumWrap", "IMedium");
  return e;
}

VBOX_ERROR controller_not_found(const std::string& name) {
  VBOX_ERROR e = vbox_error("Could not find a storage controller named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                            "MachineWrap", "IMachine");
  return e;
}

// Translates the device type of an attachment into the kind used in the media list; "dvddrive"
// ends up as "dvd".
std::string medium_type_for(const std::string& device_type) {
  if (device_type == "hdd") return "hdd";
  if (device_type == "fdd") return "floppy";
  return "dvd";
}

// Limits as bandwidthctl reads them: a number with k/m/g (bits) or K/M/G (bytes) suffix;
// a bare number is megabytes per second.
bool parse_limit(const std::string& text, double& bytes) {
  if (text.empty()) return false;
  // Only the last character can be a suffix; if it is a digit, the whole text is the number and
  // the preset 'M' applies.
  std::string digits = text;
  char suffix = 'M';
  if (!isdigit(static_cast<unsigned char>(digits.back()))) {
    suffix = digits.back();
    digits.pop_back();
  }
  long value = 0;
  if (!parse_long(digits, value) || value < 0) return false;
  double v = static_cast<double>(value);
  // Case matters: "8m" gives 8 * 1000000 / 8 = 1000000 bytes, while "8M" and a plain "8" give 8 *
  // 1048576 = 8388608. An unknown suffix returns false and leaves bytes as it was.
  switch (suffix) {
    case 'k':
      bytes = v * 1000 / 8;
      break;
    case 'm':
      bytes = v * 1000000 / 8;
      break;
    case 'g':
      bytes = v * 1000000000 / 8;
      break;
    case 'K':
      bytes = v * 1024;
      break;
    case 'M':
      bytes = v * 1024 * 1024;
      break;
    case 'G':
      bytes = v * 1024 * 1024 * 1024;
      break;
    default:
      return false;
  }
  return true;
}

std::string storage_format(const std::string& path) {
  // A path without a dot gives an empty extension, and that, like any extension not listed here,
  // counts as RAW. Lowering the text lets ".VDI" match too.
  std::string ext = lower(path.substr(path.rfind('.') == std::string::npos ? path.size() : path.rfind('.')));
  if (ext == ".vdi") return "VDI";
  if (ext == ".vmdk") return "VMDK";
  if (ext == ".vhd") return "VHD";
  return "RAW";
}

// A stable UUID for a medium file nobody registered yet, from its path.
std::string uuid_for_path(const std::string& path) {
  // Two 64-bit values are mixed from each byte in turn, so the same path gives the same UUID on
  // each run without anything being stored. The unsigned arithmetic wraps around by definition.
  unsigned long long h1 = 1469598103934665603ULL, h2 = 1099511628211ULL;
  for (unsigned char ch : path) {
    h1 = (h1 ^ ch) * 1099511628211ULL;
    h2 = (h2 + ch) * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  char text[40];
  // Writes 8, 4, 4, 4 and 12 hex digits with dashes, 36 characters that fit the buffer. The fixed
  // 4 and 8 sit where a UUID keeps its version and variant. The masks and shifts keep each part
  // within its width, such as the top 12 bits of h2 for three digits.
  snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-8%03llx-%012llx", h1 >> 32, (h1 >> 16) & 0xffff, h1 & 0xfff,
           h2 >> 52, h2 & 0xffffffffffffULL);
  return text;
}

}  // namespace

// Removes, adds or changes one controller of a VM that is not active. --remove ends the work
// early; otherwise --add creates the controller first, and the remaining options then apply to it
// in the same call, or to the existing one of that name.
int cmd_storagectl(CONTEXT& c, const ARGS& a) {
  if (a.size() < 2) throw SYNTAX_ERROR{"Not enough parameters"};
  PARSED_OPTIONS o = parse_options(a, 2, {"--remove", "--rename"},
                                   {"--name", "--add", "--controller", "--portcount", "--sataportcount",
                                    "--hostiocache", "--bootable", "--sataideemulation1"});
  std::string name = o.get("--name");
  if (name.empty() || !o.positional.empty()) throw SYNTAX_ERROR{"Storage controller name not specified"};
  transact(c.home, [&](WORLD& w) {
    MACHINE& m = require_machine(w, a[1]);
    if (m.active()) throw session_locked(m, false);
    if (o.has("--remove")) {
      bool found = false;
      for (size_t i = 0; i < m.controllers.size(); i++) {
        if (m.controllers[i].name == name) {
          m.controllers.erase(m.controllers.begin() + static_cast<long>(i));
          found = true;
          break;
        }
      }
      if (!found) throw controller_not_found(name);
      // Attachments name their controller by text, so those of the removed one have to go as well.
      // The media themselves stay registered.
      std::vector<ATTACHMENT> kept;
      for (const ATTACHMENT& at : m.attachments) {
        if (at.controller != name) kept.push_back(at);
      }
      m.attachments = kept;
      return;
    }
    CONTROLLER* target = nullptr;
    for (CONTROLLER& existing : m.controllers) {
      if (existing.name == name) target = &existing;
    }
    if (o.has("--add")) {
      const BUS* bus = find_bus(o.get("--add"));
      if (!bus) throw SYNTAX_ERROR{"Invalid --add argument '" + o.get("--add") + "'"};
      if (target) {
        VBOX_ERROR e = vbox_error("Storage controller named '" + name + "' already exists", VBOX_E_OBJECT_IN_USE,
                                  "MachineWrap", "IMachine");
        throw e;
      }
      m.controllers.push_back({name, bus->type, bus->default_model, bus->ports, true, true});
      // The pointer is taken after push_back, because growing the vector may move its elements.
      target = &m.controllers.back();
    }
    if (!target) throw controller_not_found(name);
    if (o.has("--controller")) {
      const BUS* bus = find_bus(target->type);
      std::string wanted = lower(o.get("--controller"));
      std::string models = std::string(" ") + bus->models + " ";
      std::string chosen;
      // Walks the blank-separated models; the blank added at the end means that find succeeds for
      // the last word too. For "piix4" on an IDE bus, the words start at 1, 7 and 13, the second
      // one matches, and the loop stops when at reaches 18, the length of the text. The table's
      // spelling is stored, not the user's.
      for (size_t at = 1; at < models.size();) {
        size_t end = models.find(' ', at);
        if (lower(models.substr(at, end - at)) == wanted) chosen = models.substr(at, end - at);
        at = end + 1;
      }
      if (chosen.empty()) {
        VBOX_ERROR e;
        e.message = "Invalid --type argument '" + o.get("--controller") + "'";
        e.details = false;
        throw e;
      }
      target->model = chosen;
    }
    // --portcount wins if both are given, and an empty value leaves the count alone. The upper
    // limit is that of the bus, so an IDE controller accepts 1 or 2.
    std::string count = o.has("--portcount") ? o.get("--portcount") : o.get("--sataportcount");
    if (!count.empty()) {
      long ports = 0;
      if (!parse_long(count, ports) || ports < 1 || ports > find_bus(target->type)->ports) {
        VBOX_ERROR e = vbox_error("Invalid port count " + count + " for controller '" + name + "'", E_INVALIDARG_CODE,
                                  "StorageControllerWrap", "IStorageController");
        throw e;
      }
      target->port_count = ports;
    }
    // Anything but the exact word "on" turns these settings off.
    if (o.has("--hostiocache")) target->host_io_cache = o.get("--hostiocache") == "on";
    if (o.has("--bootable")) target->bootable = o.get("--bootable") == "on";
  });
  return 0;
}

// Puts a medium or an empty drive into one slot, or clears the slot. Whatever was in the slot is
// dropped first, so a slot holds at most one attachment, and a new medium replaces the old one
// without a separate detach.
int cmd_storageattach(CONTEXT& c, const ARGS& a) {
  if (a.size() < 2) throw SYNTAX_ERROR{"Not enough parameters"};
  PARSED_OPTIONS o = parse_options(
      a, 2, {"--forceunmount"},
      {"--storagectl", "--port", "--device", "--type", "--medium", "--mtype", "--setuuid", "--setparentuuid",
       "--nonrotational", "--discard", "--hotpluggable", "--tempeject", "--passthrough", "--bandwidthgroup"});
  std::string controller = o.get("--storagectl");
  if (controller.empty() || !o.positional.empty()) throw SYNTAX_ERROR{"Storage controller name not specified"};
  long port = 0, device = 0;
  if (!parse_long(o.get("--port", "0"), port) || !parse_long(o.get("--device", "0"), device)) {
    throw SYNTAX_ERROR{"Invalid port or device number"};
  }
  std::string medium = o.get("--medium");
  if (medium.empty()) throw SYNTAX_ERROR{"Argument --medium is required"};
  transact(c.home, [&](WORLD& w) {
    MACHINE& m = require_machine(w, a[1]);
    if (m.active()) throw session_locked(m, false);
    const CONTROLLER* ctl = m.find_controller(controller);
    if (!ctl) throw controller_not_found(controller);
    // The same limit as devices_per_port in cmd_machine.cc, which decides the slots that are
    // listed.
    long devices = ctl->type == "ide" || ctl->type == "floppy" ? 2 : 1;
    if (port < 0 || port >= ctl->port_count || device < 0 || device >= devices) {
      VBOX_ERROR e = vbox_error("The port and/or device parameter are out of range: port=" + std::to_string(port) +
                                    " (must be in range [0, " + std::to_string(ctl->port_count - 1) +
                                    "]), device=" + std::to_string(device) + " (must be in range [0, " +
                                    std::to_string(devices - 1) + "])",
                                E_INVALIDARG_CODE, "SessionMachine", "IMachine");
      throw e;
    }
    std::string type = o.get("--type");
    if (type.empty()) type = ctl->type == "floppy" ? "fdd" : "hdd";
    if (type != "hdd" && type != "dvddrive" && type != "fdd")
      throw SYNTAX_ERROR{"Invalid --type argument '" + type + "'"};
    std::vector<ATTACHMENT> kept;
    for (const ATTACHMENT& at : m.attachments) {
      if (!(at.controller == controller && at.port == port && at.device == device)) kept.push_back(at);
    }
    m.attachments = kept;
    // "none" is done once the slot is empty. "emptydrive" goes on and stores an attachment whose
    // medium and path are empty, which the listing shows as a drive without a medium.
    if (medium == "none") return;
    ATTACHMENT at{controller, port, device, type, "", ""};
    if (medium != "emptydrive") {
      std::string path = medium == "additions" ? c.settings.additions_iso : host_path(medium);
      // The text is looked up as given, then as an absolute path, so a relative path can find its
      // registered medium. Only an unregistered medium has to exist on disk, and as a regular
      // file, so a folder is refused.
      MEDIUM* known = w.find_medium(medium);
      if (!known) known = w.find_medium(path);
      struct stat info;
      if (!known && (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))) throw file_not_found(path);
      if (c.uuid_mismatch) throw medium_uuid_mismatch(c, known ? known->path : path, known ? known->uuid : new_uuid());
      // A hard disk can belong to one VM at a time, while DVD and floppy images may be shared. The
      // VM itself is skipped, so its own disk can be moved to another slot.
      if (known && known->type == "hdd" && type == "hdd") {
        for (const MACHINE& other : w.machines) {
          if (other.uuid == m.uuid) continue;
          for (const ATTACHMENT& used : other.attachments) {
            if (used.medium != known->uuid) continue;
            VBOX_ERROR e = medium_error("Cannot attach medium '" + known->path + "' {" + known->uuid +
                                            "}: medium is already associated with the current state of machine "
                                            "uuid {" +
                                            other.uuid + "}!",
                                        VBOX_E_OBJECT_IN_USE);
            e.component = "SessionMachine";
            e.interface_name = "IMachine";
            throw e;
          }
        }
      }
      // A new file is registered under a fresh UUID. For a known medium, --setuuid takes effect
      // only while no VM uses it, since attachments elsewhere refer to the old UUID; an empty
      // value asks for a new one.
      if (!known) {
        w.media.push_back({new_uuid(), path, medium_type_for(type)});
        known = &w.media.back();
      } else if (o.has("--setuuid") && !w.medium_in_use(known->uuid)) {
        known->uuid = o.get("--setuuid").empty() ? new_uuid() : o.get("--setuuid");
      }
      // Copied last, so that the attachment gets the UUID after any change made above.
      at.medium = known->uuid;
      at.path = known->path;
    }
    m.attachments.push_back(at);
  });
  return 0;
}

// Drops a medium from the list, and with --delete removes its file as well. The kind word in
// front, such as "disk", is optional. A file that exists but is not registered is accepted too,
// and then only --delete has an effect.
int cmd_closemedium(CONTEXT& c, const ARGS& a) {
  PARSED_OPTIONS o = parse_options(a, 1, {"--delete"}, {});
  std::vector<std::string> p = o.positional;
  if (!p.empty() && (p[0] == "disk" || p[0] == "dvd" || p[0] == "floppy")) p.erase(p.begin());
  if (p.size() != 1) throw SYNTAX_ERROR{"Incorrect number of parameters"};
  bool remove_file = o.has("--delete");
  transact(c.home, [&](WORLD& w) {
    MEDIUM* d = w.find_medium(p[0]);
    std::string path = d ? d->path : host_path(p[0]);
    if (!d && !file_exists(path)) throw file_not_found(path);
    if (c.uuid_mismatch) throw medium_uuid_mismatch(c, path, d ? d->uuid : new_uuid());
    if (d) {
      std::vector<std::string> users = w.users_of(*d);
      if (!users.empty()) {
        throw medium_error("Medium '" + d->path + "' cannot be closed because it is still attached to " +
                               std::to_string(users.size()) + " virtual machines",
                           VBOX_E_OBJECT_IN_USE);
      }
      // The UUID is copied because the erase shifts the elements, after which d would no longer
      // refer to this medium. The path was copied above for the same reason, as the unlink below
      // still needs it.
      std::string uuid = d->uuid;
      for (size_t i = 0; i < w.media.size(); i++) {
        if (w.media[i].uuid == uuid) w.media.erase(w.media.begin() + static_cast<long>(i));
      }
    }
    if (remove_file) unlink(path.c_str());
  });
  if (remove_file) print_progress();
  return 0;
}

// Serves two commands, told apart by a[0]; only showmediuminfo takes a kind word in front of the
// medium.
int cmd_showhdinfo(CONTEXT& c, const ARGS& a) {
  PARSED_OPTIONS o = parse_options(a, 1, {}, {});
  std::vector<std::string> p = o.positional;
  if (a[0] == "showmediuminfo" && !p.empty() && (p[0] == "disk" || p[0] == "dvd" || p[0] == "floppy")) {
    p.erase(p.begin());
  }
  if (p.size() != 1) throw SYNTAX_ERROR{"Incorrect number of parameters"};
  std::string text;
  transact(c.home, [&](WORLD& w) {
    MEDIUM* d = w.find_medium(p[0]);
    // A copy rather than a pointer, because the push_back below may move the list's elements. An
    // unregistered file gets a UUID derived from its path and is treated as a hard disk.
    MEDIUM shown = d ? *d : MEDIUM{uuid_for_path(host_path(p[0])), host_path(p[0]), "hdd"};
    if (!d && !file_exists(shown.path)) throw file_not_found(shown.path);
    // VirtualBox opens the file to show it, and keeps it registered after.
    if (!d && !c.uuid_mismatch) w.media.push_back(shown);
    if (c.uuid_mismatch) throw medium_uuid_mismatch(c, shown.path, shown.uuid);
    struct stat info;
    bool present = stat(shown.path.c_str(), &info) == 0;
    // Rounded up to whole megabytes: 1 byte shows as 1 and 1048577 bytes as 2. A registered medium
    // whose file is gone shows 0 and the state "inaccessible".
    long megabytes = present ? static_cast<long>(std::ceil(static_cast<double>(info.st_size) / 1048576.0)) : 0;
    auto row = [&](const std::string& label, const std::string& value) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a translated
      // label still lines up. Values start after 16 characters, and a longer label gets one blank.
      size_t characters = 0;
      for (unsigned char ch : label) characters += (ch & 0xc0) != 0x80;
      text += label + std::string(characters < 16 ? 16 - characters : 1, ' ') + value + "\n";
    };
    row("UUID:", shown.uuid);
    row("Parent UUID:", "base");
    row("State:", present ? "created" : "inaccessible");
    row("Type:", "normal (base)");
    row("Location:", shown.path);
    row("Storage format:", storage_format(shown.path));
    row("Format variant:", "dynamic default");
    row("Capacity:", std::to_string(megabytes) + " MBytes");
    row("Size on disk:", std::to_string(megabytes) + " MBytes");
    row("Encryption:", "disabled");
    std::vector<std::string> users = w.users_of(shown);
    // Only the first VM carries the label; the others get 16 blanks and line up under it.
    for (size_t i = 0; i < users.size(); i++) row(i == 0 ? tr("In use by VMs:") : "", users[i]);
  });
  out(text);
  return 0;
}

// Lists, adds, changes or removes the bandwidth groups of a VM. Adding and removing need a VM that
// is not active, while "set" and "list" also work on an active one.
int cmd_bandwidthctl(CONTEXT& c, const ARGS& a) {
  if (a.size() < 3) throw SYNTAX_ERROR{"Not enough parameters"};
  const std::string& action = a[2];
  PARSED_OPTIONS o = parse_options(a, 3, {"--machinereadable"}, {"--type", "--limit"});
  std::string text;
  transact(c.home, [&](WORLD& w) {
    MACHINE& m = require_machine(w, a[1]);
    if (action == "list") {
      for (const BANDWIDTH_GROUP& b : m.bandwidth_groups) {
        char limit[64];
        snprintf(limit, sizeof limit, "%.0f", b.bytes_per_second);
        text += o.has("--machinereadable")
                    ? "name=\"" + b.name + "\"\ntype=\"" + b.type + "\"\nmaxbytespersec=" + limit + "\n\n"
                    : "Name: '" + b.name + "', Type: " + b.type + ", Limit: " + limit + " bytes/sec\n";
      }
      // Leaves before the check for a group name, which "list" does not need.
      return;
    }
    if (o.positional.size() != 1) throw SYNTAX_ERROR{"Bandwidth group name not specified"};
    const std::string& name = o.positional[0];
    BANDWIDTH_GROUP* group = nullptr;
    for (BANDWIDTH_GROUP& b : m.bandwidth_groups) {
      if (b.name == name) group = &b;
    }
    VBOX_ERROR e;
    e.component = "BandwidthControlWrap";
    e.interface_name = "IBandwidthControl";
    double bytes = 0;
    // Read before the action is known, so a malformed limit is an error for "remove" as well.
    // Without --limit the value stays 0, which "add" stores and "set" refuses.
    if (o.has("--limit") && !parse_limit(o.get("--limit"), bytes)) {
      throw SYNTAX_ERROR{"Limit '" + o.get("--limit") + "' is invalid"};
    }
    if (action == "add") {
      std::string type = lower(o.get("--type"));
      if (type != "network" && type != "disk") throw SYNTAX_ERROR{"Invalid bandwidth group type"};
      if (m.active()) throw session_locked(m, false);
      if (group) {
        e.message = "Bandwidth group named '" + name + "' already exists";
        e.code = VBOX_E_OBJECT_IN_USE;
        throw e;
      }
      m.bandwidth_groups.push_back({name, type == "network" ? "Network" : "Disk", bytes});
    } else if (action == "set" || action == "remove") {
      if (!group) {
        e.message = "The bandwidth group '" + name + "' does not exist";
        e.code = VBOX_E_OBJECT_NOT_FOUND;
        throw e;
      }
      if (action == "set") {
        if (!o.has("--limit")) throw SYNTAX_ERROR{"Limit not specified"};
        group->bytes_per_second = bytes;
      } else {
        if (m.active()) throw session_locked(m, false);
        for (size_t i = 0; i < m.bandwidth_groups.size(); i++) {
          if (m.bandwidth_groups[i].name == name)
            m.bandwidth_groups.erase(m.bandwidth_groups.begin() + static_cast<long>(i));
        }
      }
    } else {
      throw SYNTAX_ERROR{"Invalid parameter '" + action + "'"};
    }
  });
  out(text);
  return 0;
}

// Adds or removes a shared folder. The action is in a[1] and the VM in a[2], the reverse of
// cmd_bandwidthctl.
int cmd_sharedfolder(CONTEXT& c, const ARGS& a) {
  if (a.size() < 3) throw SYNTAX_ERROR{"Not enough parameters"};
  const std::string& action = a[1];
  PARSED_OPTIONS o =
      parse_options(a, 3, {"--transient", "--readonly", "--automount"}, {"--name", "--hostpath", "--auto-mount-point"});
  std::string name = o.get("--name");
  if (name.empty() || (action == "add" && !o.has("--hostpath"))) throw SYNTAX_ERROR{"Not enough parameters"};
  if (action != "add" && action != "remove") throw SYNTAX_ERROR{"Invalid parameter '" + action + "'"};
  transact(c.home, [&](WORLD& w) {
    MACHINE& m = require_machine(w, a[2]);
    // --transient lifts the lock check, so a folder can be added or removed while the VM is
    // active.
    if (m.active() && !o.has("--transient")) throw session_locked(m, false);
    VBOX_ERROR e;
    e.component = "SessionMachine";
    e.interface_name = "IMachine";
    // One search serves both actions: a match is an error for "add" and the folder to erase for
    // "remove". Getting past the loop means the name is not in use, so only "add" can still
    // succeed.
    for (size_t i = 0; i < m.shared_folders.size(); i++) {
      if (m.shared_folders[i].name != name) continue;
      if (action == "add") {
        e.message = "Shared folder named '" + name + "' already exists";
        e.code = VBOX_E_OBJECT_IN_USE;
        throw e;
      }
      m.shared_folders.erase(m.shared_folders.begin() + static_cast<long>(i));
      return;
    }
    if (action == "remove") {
      e.message = "Could not find a shared folder named '" + name + "'.";
      e.code = VBOX_E_OBJECT_NOT_FOUND;
      throw e;
    }
    m.shared_folders.push_back({name, host_path(o.get("--hostpath")), o.has("--readonly")});
  });
  return 0;
}

}  // namespace simvbox
