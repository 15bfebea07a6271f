/*
 * Creates, changes, registers, removes and shows simulated virtual machines. Each command checks
 * the shape of its arguments first, then works on the shared WORLD, which lists the machines and
 * the media, inside a callback handed to transact. Option values pass through one rule table,
 * which also decides what may change while a VM is active. The show command turns a MACHINE into
 * text, either as key="value" lines for programs or as an aligned table for people. Errors leave
 * the callbacks as thrown SYNTAX_ERROR or VBOX_ERROR objects.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "sim/vbox/commands.h"
#include "sim/vbox/qemu_vm.h"
#include "sim/vbox/text_record.h"

namespace simvbox {

namespace {

// One modifyvm option: accepted values ("" any text, "#" a number) and whether it may change
// while the VM runs (the rest need the machine's write lock).
struct OPTION_RULE {
  const char* name;
  const char* values;
  bool while_running;
};

// The words of a value list are separated by single blanks, which check_value relies on when it
// looks for a whole word. A name without a row is refused by cmd_modifyvm as unknown, except
// natpf1, which takes its own path. Some settings have two rows, such as clipboard and
// clipboard-mode, because both spellings are accepted and later stored under one key.
const OPTION_RULE kOptionRules[] = {
    {"ostype", "", false},
    {"memory", "#", false},
    {"cpus", "#", false},
    {"description", "", true},
    {"acpi", "on off", false},
    {"ioapic", "on off", false},
    {"boot1", "none floppy dvd disk net", false},
    {"boot2", "none floppy dvd disk net", false},
    {"boot3", "none floppy dvd disk net", false},
    {"boot4", "none floppy dvd disk net", false},
    {"hwvirtex", "on off", false},
    {"nestedpaging", "on off", false},
    {"pae", "on off", false},
    {"nic1", "none null nat bridged intnet hostonly generic natnetwork", false},
    {"cableconnected1", "on off", false},
    {"natdnsproxy1", "on off", false},
    {"natdnshostresolver1", "on off", false},
    {"bridgeadapter1", "", false},
    {"nicspeed1", "#", false},
    {"nictype1", "", false},
    {"usb", "on off", false},
    {"usbohci", "on off", false},
    {"usbehci", "on off", false},
    {"usbxhci", "on off", false},
    {"uart1", "", false},
    {"uart2", "", false},
    {"lpt1", "", false},
    {"lpt2", "", false},
    {"audio", "none null pulse alsa oss default", false},
    {"audio-driver", "none null pulse alsa oss default", false},
    {"clipboard", "disabled hosttoguest guesttohost bidirectional", false},
    {"clipboard-mode", "disabled hosttoguest guesttohost bidirectional", false},
    {"draganddrop", "disabled hosttoguest guesttohost bidirectional", false},
    {"drag-and-drop", "disabled hosttoguest guesttohost bidirectional", false},
    {"vrde", "on off", false},
    {"vrdeport", "", false},
    {"vrdeextpack", "", false},
    {"vrdeauthlibrary", "", false},
    {"vrdeauthtype", "null external guest", false},
    {"vrdeaddress", "", false},
    {"cpuexecutioncap", "#", true},
    {"vram", "#", false},
    {"graphicscontroller", "", false},
    {"firmware", "bios efi efi32 efi64", false},
    {"rtcuseutc", "on off", false},
    {"largepages", "on off", false},
    {"longmode", "on off", false},
};

// Expects the name without its leading dashes. The pointer refers to the static table, so it stays
// valid; nullptr means the name has no row, which cmd_modifyvm uses both to reject unknown options
// and to treat natpf1 apart.
const OPTION_RULE* option_rule(const std::string& name) {
  for (const OPTION_RULE& r : kOptionRules) {
    if (name == r.name) return &r;
  }
  return nullptr;
}

VBOX_ERROR invalid_argument(const std::string& message) {
  VBOX_ERROR e = vbox_error(message, E_INVALIDARG_CODE, "MachineWrap", "IMachine");
  return e;
}

// Throws if the value does not fit its rule. The key must have a row in kOptionRules, since the
// rule is dereferenced at once; cmd_modifyvm ensures this while it reads its arguments, and it
// keeps natpf1 away from here.
void check_value(const std::string& key, const std::string& value) {
  const OPTION_RULE* rule = option_rule(key);
  std::string values = rule->values;
  long number = 0;
  if (values == "#") {
    if (!parse_long(value, number)) throw SYNTAX_ERROR{"Invalid --" + key + " argument '" + value + "'"};
    // The ranges include both ends, so 4 MB passes and 3 MB is refused. Other "#" options, such as
    // vram and nicspeed1, only have to parse as a number.
    if (key == "memory" && (number < 4 || number > 2097152)) {
      throw invalid_argument("Invalid RAM size: " + value + " MB (must be in range [4, 2097152] MB)");
    }
    if (key == "cpus" && (number < 1 || number > 32)) {
      throw invalid_argument("Invalid virtual CPU count: " + value + " (must be in range [1, 32])");
    }
    if (key == "cpuexecutioncap" && (number < 1 || number > 100)) {
      throw invalid_argument("Invalid CPU execution cap value: " + value + " (must be in range [1, 100])");
    }
    return;
  }
  if (values.empty()) return;
  // The blanks on both sides make this a whole-word search: "nat" is found among the nic1 values,
  // "na" is not. An empty value turns into two blanks in a row, which no list contains, so it is
  // refused.
  if ((" " + values + " ").find(" " + value + " ") == std::string::npos) {
    VBOX_ERROR e;
    e.message = "Invalid --" + key + " argument '" + value + "'";
    e.details = false;
    throw e;
  }
}

// Keeps empty fields, because a NAT rule may leave some out: ",tcp,,2222,,22" gives six parts,
// with the first, third and fifth empty. The list starts with one part, so even empty text yields
// one and element 0 can be read without looking at the size.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char ch : text) {
    if (ch == ',') {
      parts.emplace_back();
    } else {
      parts.back() += ch;
    }
  }
  return parts;
}

// Adds a NAT rule, or removes the one called next when value is "delete"; next has no role when
// adding. A rule is kept as one comma-joined string of name, protocol, host address, host port,
// guest address and guest port, which machine_readable prints unchanged.
void apply_natpf(MACHINE& m, const std::string& value, const std::string& next) {
  if (value == "delete") {
    for (size_t i = 0; i < m.natpf.size(); i++) {
      if (split_commas(m.natpf[i])[0] == next) {
        m.natpf.erase(m.natpf.begin() + static_cast<long>(i));
        // Adding refuses a duplicate name, so the search can stop at the first match. Returning at
        // once also avoids going on with indexes that the erase has shifted.
        return;
      }
    }
    throw invalid_argument("A NAT rule of this name does not exist");
  }
  std::vector<std::string> f = split_commas(value);
  long host_port = 0, guest_port = 0;
  // The size test has to come first, because the tests after it index up to f[5].
  if (f.size() != 6 || (f[1] != "tcp" && f[1] != "udp") || !parse_long(f[3], host_port) ||
      !parse_long(f[5], guest_port) || host_port < 1 || host_port > 65535 || guest_port < 1 || guest_port > 65535) {
    throw invalid_argument("Invalid NAT rule '" + value + "'");
  }
  // An unnamed rule is named after its protocol and ports, so ",tcp,,2222,,22" becomes
  // "tcp_2222_22" and can be deleted by that name. Doing this before the loop lets the duplicate
  // check cover generated names too.
  if (f[0].empty()) f[0] = f[1] + "_" + f[3] + "_" + f[5];
  for (const std::string& rule : m.natpf) {
    std::vector<std::string> r = split_commas(rule);
    if (r[0] == f[0]) throw invalid_argument("A NAT rule of this name already exists");
    if (r[1] == f[1] && r[2] == f[2] && r[3] == f[3]) {
      throw invalid_argument("A NAT rule for this host port and this host IP already exists");
    }
  }
  m.natpf.push_back(f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5]);
}

// Failures are ignored, since parts of this may not exist. The rmdir comes last because it
// succeeds only on an empty folder; if other files remain there, the folder and those files stay.
void remove_tree_files(const MACHINE& m) {
  std::error_code ignored;
  unlink(m.settings_file.c_str());
  unlink((m.settings_file + "-prev").c_str());
  std::filesystem::remove_all(m.log_folder(), ignored);
  std::filesystem::remove_all(m.folder() + "/Snapshots", ignored);
  std::filesystem::remove_all(qemu_folder(m), ignored);  // the real-VM mode's disks and states
  rmdir(m.folder().c_str());
}

std::string quoted(const std::string& key, const std::string& value) { return key + "=\"" + value + "\"\n"; }

// Storage slot keys carry the controller's name, blanks included, so they are quoted.
std::string slot_line(const std::string& key, const std::string& value) {
  return "\"" + key + "\"=\"" + value + "\"\n";
}

// Only the table for people uses these names; the machine-readable listing prints the state word
// as stored.
std::string human_state(const std::string& state) {
  if (state == "poweroff") return "powered off";
  if (state == "gurumeditation") return "guru meditation";
  return state;
}

std::string controller_type_name(const CONTROLLER& c) { return c.model; }

// Sets how many slots machine_readable walks on each port. cmd_storageattach applies the same
// limit on its own, so both must change together, or an attached drive could be absent from the
// listing.
long devices_per_port(const CONTROLLER& c) { return c.type == "ide" || c.type == "floppy" ? 2 : 1; }

// What VirtualBox 7 prints as ostype: the type's description, not its ID.
std::string os_description(const VERSION_INFO& version, const std::string& id) {
  // Before version 7, and for an ID that is not in the table, the ID itself is returned, so an
  // unlisted type still prints something useful.
  if (version.major < 7) return id;
  static const std::pair<const char*, const char*> kTypes[] = {
      {"Linux26", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)"}, {"Linux26_64", "Linux 2.6 / 3.x / 4.x / 5.x (64-bit)"},
      {"Ubuntu", "Ubuntu (32-bit)"},                        {"Ubuntu_64", "Ubuntu (64-bit)"},
      {"Debian", "Debian (32-bit)"},                        {"Debian_64", "Debian (64-bit)"},
      {"Other", "Other/Unknown"},                           {"Other_64", "Other/Unknown (64-bit)"}};
  for (const auto& type : kTypes) {
    if (id == type.first) return type.second;
  }
  return id;
}

// Mixes fixed values with the VM's stored options and lists. The WORLD is needed to turn the
// medium UUID of an attachment into the path registered for it. cmd_showvminfo may replace the
// VMState value afterwards, so that line has to keep its exact form.
std::string machine_readable(const CONTEXT& c, const MACHINE& m, WORLD& w) {
  std::string t;
  t += quoted("name", m.name);
  t += quoted("groups", "/");
  t += quoted("ostype", os_description(c.version, m.option("ostype")));
  t += quoted("UUID", m.uuid);
  t += quoted("CfgFile", m.settings_file);
  t += quoted("SnapFldr", m.folder() + "/Snapshots");
  t += quoted("LogFldr", m.log_folder());
  t += quoted("hardwareuuid", m.uuid);
  t += "memory=" + m.option("memory") + "\n";
  t += quoted("pagefusion", "off");
  t += "vram=" + (m.options.count("vram") ? m.option("vram") : std::string("8")) + "\n";
  t += "cpuexecutioncap=" + m.option("cpuexecutioncap") + "\n";
  t += quoted("hpet", "off");
  t += quoted("cpu-profile", "host");
  t += quoted("chipset", "piix3");
  t += quoted("firmware", "BIOS");
  t += "cpus=" + m.option("cpus") + "\n";
  t += quoted("pae", "on");
  // Follows the type ID: "Linux26_64" gives "on", "Linux26" gives "off".
  t += quoted("longmode", m.option("ostype").find("_64") != std::string::npos ? "on" : "off");
  for (const char* key : {"boot1", "boot2", "boot3", "boot4", "acpi", "ioapic"}) t += quoted(key, m.option(key));
  t += quoted("biosapic", "apic");
  t += "biossystemtimeoffset=0\n";
  t += quoted("rtcuseutc", "off");
  t += quoted("hwvirtex", m.option("hwvirtex"));
  t += quoted("nestedpaging", "on");
  t += quoted("largepages", "off");
  t += quoted("vtxvpid", "on");
  t += quoted("vtxux", "on");
  t += quoted("VMState", m.state);
  t += quoted("VMStateChangeTime", m.state_time);
  t += "monitorcount=1\n";
  t += quoted("accelerate3d", "off");
  t += quoted("description", m.option("description"));
  // Controllers are numbered from 0. A SATA controller reports a maximum of 30 ports even if its
  // port count was lowered; the others repeat their current count as the maximum.
  for (size_t i = 0; i < m.controllers.size(); i++) {
    const CONTROLLER& c = m.controllers[i];
    std::string n = std::to_string(i);
    t += quoted("storagecontrollername" + n, c.name);
    t += quoted("storagecontrollertype" + n, controller_type_name(c));
    t += quoted("storagecontrollerinstance" + n, "0");
    t += quoted("storagecontrollermaxportcount" + n, std::to_string(c.type == "sata" ? 30 : c.port_count));
    t += quoted("storagecontrollerportcount" + n, std::to_string(c.port_count));
    t += quoted("storagecontrollerbootable" + n, c.bootable ? "on" : "off");
  }
  // Each possible slot gets a line, used or not. An IDE controller named "IDE" with two ports has
  // two devices on each, so its slots run from IDE-0-0 to IDE-1-1.
  for (const CONTROLLER& c : m.controllers) {
    for (long port = 0; port < c.port_count; port++) {
      for (long device = 0; device < devices_per_port(c); device++) {
        std::string slot = c.name + "-" + std::to_string(port) + "-" + std::to_string(device);
        const ATTACHMENT* found = nullptr;
        for (const ATTACHMENT& a : m.attachments) {
          if (a.controller == c.name && a.port == port && a.device == device) found = &a;
        }
        if (!found) {
          t += slot_line(slot, "none");
          continue;
        }
        // The path of the registered medium comes first. An attachment without a medium is a drive
        // with nothing in it, shown as "emptydrive", and a UUID the WORLD does not know falls back
        // to the path saved with the attachment.
        MEDIUM* d = found->medium.empty() ? nullptr : w.find_medium(found->medium);
        t += slot_line(slot, d ? d->path : found->medium.empty() ? "emptydrive" : found->path);
        if (!found->medium.empty()) {
          t += slot_line(c.name + "-ImageUUID-" + std::to_string(port) + "-" + std::to_string(device), found->medium);
        }
      }
    }
  }
  std::string nic = m.option("nic1");
  if (nic == "nat") t += quoted("natnet1", "nat");
  // Built from the UUID, so a VM shows the same address on each call: a UUID starting with
  // "a1b2c3d4" gives "080027a1b2c3".
  t += quoted("macaddress1", "080027" + m.uuid.substr(0, 6));
  t += quoted("cableconnected1", m.option("cableconnected1"));
  t += quoted("nic1", nic);
  if (nic == "bridged") t += quoted("bridgeadapter1", m.option("bridgeadapter1"));
  t += quoted("nictype1", "82540EM");
  t += quoted("nicspeed1", m.option("nicspeed1"));
  // These rules are numbered from 0, unlike the shared folders further down, which start at 1.
  for (size_t i = 0; i < m.natpf.size(); i++) t += "Forwarding(" + std::to_string(i) + ")=\"" + m.natpf[i] + "\"\n";
  for (int n = 2; n <= 8; n++) t += quoted("nic" + std::to_string(n), "none");
  t += quoted("uart1", m.option("uart1"));
  t += quoted("uart2", m.option("uart2"));
  t += quoted("lpt1", m.option("lpt1"));
  t += quoted("lpt2", m.option("lpt2"));
  t += quoted("audio", m.option("audio"));
  // VirtualBox 7 prints one line of its recording settings without "=".
  if (c.version.major >= 7) t += "recording_screens=1\n rec_screen0\nrec_screen_id=0\n";
  t += quoted("clipboard", m.option("clipboard"));
  t += quoted("draganddrop", m.option("draganddrop"));
  t += quoted("vrde", m.option("vrde"));
  if (m.option("vrde") == "on") {
    t += quoted("vrdeport", m.option("vrdeport"));
    t += quoted("vrdeauthtype", m.option("vrdeauthtype"));
    t += quoted("vrdeextpack", m.option("vrdeextpack"));
  }
  t += quoted("usb", m.option("usb"));
  for (size_t i = 0; i < m.shared_folders.size(); i++) {
    std::string n = std::to_string(i + 1);
    t += quoted("SharedFolderNameMachineMapping" + n, m.shared_folders[i].name);
    t += quoted("SharedFolderPathMachineMapping" + n, m.shared_folders[i].host_path);
  }
  // A VM that is still starting gets no such line, even if it counts as active.
  if (m.active() && m.state != "starting") t += "VRDEClients=0\n";
  t += snapshot_listing(m, true);
  return t;
}

std::string human_readable(const MACHINE& m) {
  std::vector<std::pair<std::string, std::string>> rows{
      {"Name:", m.name},
      {"Groups:", "/"},
      {"Guest OS:", m.option("ostype")},
      {"UUID:", m.uuid},
      {"Config file:", m.settings_file},
      {"Snapshot folder:", m.folder() + "/Snapshots"},
      {"Log folder:", m.log_folder()},
      {"Memory size:", m.option("memory") + "MB"},
      {"Number of CPUs:", m.option("cpus")},
      {"CPU exec cap:", m.option("cpuexecutioncap") + "%"},
      {"State:", human_state(m.state) + " (since " + m.state_time + ")"},
      {"NIC 1:", "Attachment: " + m.option("nic1") + ", Cable connected: " + m.option("cableconnected1")},
  };
  // Values start after 17 characters: "Name:" has 5, so 12 blanks follow. The size test keeps the
  // unsigned subtraction from wrapping on a longer label, which gets one blank.
  std::string t;
  for (const auto& r : rows)
    t += r.first + std::string(r.first.size() < 17 ? 17 - r.first.size() : 1, ' ') + r.second + "\n";
  return t;
}

}  // namespace

std::string host_path(const std::string& path) { return absolute_path_of(path); }

// Builds the MACHINE first, writes its settings file inside the transaction and lists it in the
// WORLD only with --register. The MACHINE lives outside the callback so that the closing message
// can print its UUID and path.
int cmd_createvm(CONTEXT& c, const ARGS& a) {
  PARSED_OPTIONS o =
      parse_options(a, 1, {"--register", "--default"},
                    {"--name", "--basefolder", "--ostype", "--uuid", "--groups", "--platform-architecture"});
  std::string name = o.get("--name");
  if (name.empty() || !o.positional.empty()) throw SYNTAX_ERROR{"Parameter --name is required"};
  std::string base = o.get("--basefolder");
  // With HOME set to "/home/user", a VM named "web" gets the settings file "/home/user/VirtualBox
  // VMs/web/web.vbox". Without HOME the base is relative to the current folder.
  if (base.empty()) {
    const char* home = getenv("HOME");
    base = std::string(home ? home : ".") + "/VirtualBox VMs";
  }
  MACHINE m;
  m.name = name;
  m.settings_file = host_path(base) + "/" + name + "/" + name + ".vbox";
  m.uuid = o.has("--uuid") ? o.get("--uuid") : new_uuid();
  if (o.has("--ostype")) m.options["ostype"] = o.get("--ostype");
  set_state(m, "poweroff");
  bool registered = o.has("--register");
  transact(c.home, [&](WORLD& w) {
    // An existing settings file is an error whether or not its VM is registered, so creating a VM
    // does not overwrite another one's settings.
    if (file_exists(m.settings_file)) {
      VBOX_ERROR e = vbox_error("Machine settings file '" + m.settings_file + "' already exists", VBOX_E_FILE_ERROR,
                                "MachineWrap", "IMachine");
      e.context =
          "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
          "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())";
      e.context_file = "VBoxManageMisc.cpp";
      e.context_line = 272;
      throw e;
    }
    // A UUID clash matters only for a VM that is about to be listed, so this is not an error
    // without --register.
    if (w.find_machine(m.uuid) && registered) {
      VBOX_ERROR e;
      e.message = "A machine with UUID {" + m.uuid + "} is already registered";
      e.code = VBOX_E_OBJECT_IN_USE;
      throw e;
    }
    std::error_code failed;
    // create_directories also makes the missing parents of the log folder. The settings file is
    // written before the VM is listed, so a failed write cannot leave an entry that has no file.
    std::filesystem::create_directories(m.log_folder(), failed);
    if (failed || !write_file_atomically(m.settings_file, serialize_machine(m))) {
      VBOX_ERROR e = vbox_error("Could not create the machine folder '" + m.folder() + "' (VERR_ACCESS_DENIED)",
                                VBOX_E_FILE_ERROR, "MachineWrap", "IMachine");
      throw e;
    }
    if (registered) w.machines.push_back(m);
  });
  out((registered ? trf("Virtual machine '%s' is created and registered.", {name})
                  : "Virtual machine '" + name + "' is created.") +
      "\nUUID: " + m.uuid + "\nSettings file: '" + m.settings_file + "'\n");
  return 0;
}

// Reads the option and value pairs into a list, then checks them all against the VM's state, then
// applies them in the order given, so a repeated option ends up with its last value.
int cmd_modifyvm(CONTEXT& c, const ARGS& a) {
  if (a.size() < 2) throw SYNTAX_ERROR{"Not enough parameters"};
  std::vector<std::pair<std::string, std::string>> changes;
  for (size_t i = 2; i < a.size(); i++) {
    std::string name = a[i];
    if (!starts_with(name, "--")) throw SYNTAX_ERROR{"Invalid parameter '" + name + "'"};
    name = name.substr(2);
    if (name != "natpf1" && !option_rule(name)) throw SYNTAX_ERROR{"Unknown option: " + a[i]};
    if (i + 1 >= a.size()) throw SYNTAX_ERROR{"Missing argument to '" + a[i] + "'"};
    std::string value = a[++i];
    // Deleting a rule takes two arguments where other options take one. Both are packed into one
    // string with a newline between them, as in "delete\nssh", and the callback splits them again.
    if (name == "natpf1" && value == "delete") {
      if (i + 1 >= a.size()) throw SYNTAX_ERROR{"Missing argument to '--natpf1 delete'"};
      value += "\n" + a[++i];
    }
    changes.push_back({name, value});
  }
  transact(c.home, [&](WORLD& w) {
    MACHINE& m = require_machine(w, a[1]);
    // A pass of its own, so that one option that needs an inactive VM refuses the call before any
    // other option is applied. natpf1 has no table row, so its null rule counts as needing an
    // inactive VM.
    for (const auto& change : changes) {
      const OPTION_RULE* rule = option_rule(change.first);
      if (m.active() && (!rule || !rule->while_running)) throw session_locked(m, false);
    }
    for (const auto& change : changes) {
      if (change.first == "natpf1") {
        size_t split = change.second.find('\n');
        if (split == std::string::npos) {
          apply_natpf(m, change.second, "");
        } else {
          apply_natpf(m, "delete", change.second.substr(split + 1));
        }
        continue;
      }
      // Checked under the name as typed, so that an error message repeats the user's spelling.
      // Only then is the name mapped to the key it is stored under.
      check_value(change.first, change.second);
      std::string key = change.first;
      // These spellings share the older key, which is the one machine_readable looks up. The
      // warning below tests the typed name, so --audio-driver does not set it off.
      if (key == "clipboard-mode") key = "clipboard";
      if (key == "drag-and-drop") key = "draganddrop";
      if (key == "audio-driver") key = "audio";
      if (change.first == "audio" && c.version.major >= 7) {
        err("Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!\n");
      }
      m.options[key] = change.second;
    }
  });
  return 0;
}

// Loads a VM from its settings file and lists it, and registers those of its media that the WORLD
// does not know yet.
int cmd_registervm(CONTEXT& c, const ARGS& a) {
  PARSED_OPTIONS o = parse_options(a, 1, {}, {"--password"});
  if (o.positional.size() != 1) throw SYNTAX_ERROR{"Incorrect number of parameters"};
  std::string path = absolute_path_of(o.positional[0], c.home);
  transact(c.home, [&](WORLD& w) {
    std::string text;
    MACHINE m;
    if (!read_text_file(path, text)) {
      VBOX_ERROR e = vbox_error("Runtime error opening '" + path + "' for reading: -102(File not found.).", E_FAIL_CODE,
                                "MachineWrap", "IMachine");
      throw e;
    }
    if (!parse_machine(text, m)) {
      VBOX_ERROR e = vbox_error("Could not load the settings file '" + path + "' (VERR_PARSE_ERROR)",
                                VBOX_E_XML_ERROR_CODE, "MachineWrap", "IMachine");
      throw e;
    }
    // The path just read replaces whatever the text holds, so a VM whose folder was moved points
    // to its present place.
    m.settings_file = path;
    if (w.find_machine(m.uuid)) {
      VBOX_ERROR e;
      e.message =
          "Cannot register the machine '" + m.name + "' because a machine with UUID {" + m.uuid + "} already exists";
      e.code = VBOX_E_OBJECT_IN_USE;
      throw e;
    }
    // These fields describe a process and requests from when the file was written, so they do not
    // carry over. For the same reason a state such as "running" becomes "aborted", while poweroff,
    // saved and aborted are kept.
    m.session.clear();
    m.vm_pid = 0;
    m.vm_start_ticks = 0;
    m.request.clear();
    m.request_seq = m.ack_seq = 0;
    if (m.state != "poweroff" && m.state != "saved" && m.state != "aborted") set_state(m, "aborted");
    for (const ATTACHMENT& at : m.attachments) {
      if (at.medium.empty()) continue;
      // A known path with a different UUID means the file is not the medium this VM was set up
      // with. If only the UUID is known, the existing entry is kept and no second one is added.
      // The context's uuid_mismatch flag forces the error at the first attachment that holds a
      // medium.
      MEDIUM* known = w.find_medium(at.path);
      if (c.uuid_mismatch || (known && known->uuid != at.medium)) {
        throw medium_uuid_mismatch(c, at.path, known ? known->uuid : at.medium);
      }
      if (!known && !w.find_medium(at.medium)) {
        std::string type = at.type == "hdd" ? "hdd" : at.type == "fdd" ? "floppy" : "dvd";
        w.media.push_back({at.medium, at.path, type});
      }
    }
    w.machines.push_back(m);
  });
  return 0;
}

// Takes the VM off the list, and deletes its files only with --delete or --delete-all.
int cmd_unregistervm(CONTEXT& c, const ARGS& a) {
  PARSED_OPTIONS o = parse_options(a, 1, {"--delete", "--delete-all"}, {});
  if (o.positional.size() != 1) throw SYNTAX_ERROR{"Incorrect number of parameters"};
  bool remove_files = o.has("--delete") || o.has("--delete-all");
  std::string held_medium;  // with in_use_after_unregistering: the base disk VirtualBox failed to close
  transact(c.home, [&](WORLD& w) {
    MACHINE& m = require_machine(w, o.positional[0]);
    if (m.active()) {
      VBOX_ERROR e = vbox_error("Cannot unregister the machine '" + m.name + "' while it is locked",
                                VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine");
      e.context = "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))";
      e.context_file = "VBoxManageMisc.cpp";
      e.context_line = 155;
      throw e;
    }
    // m refers to an element of the vector that is about to change, so the clean-up needs a copy
    // of the attachments and paths.
    MACHINE gone = m;
    for (size_t i = 0; i < w.machines.size(); i++) {
      if (w.machines[i].uuid == gone.uuid) w.machines.erase(w.machines.begin() + static_cast<long>(i));
    }
    if (!remove_files) return;
    // Here the callback returns normally with the VM already removed, and the error is thrown
    // after the transaction, naming the first hard disk found here.
    if (c.in_use_after_unregistering) {
      // As VirtualBox does with a snapshot's image lost: the VM is gone, its media and folder stay.
      for (const ATTACHMENT& at : gone.attachments) {
        MEDIUM* d = at.type == "hdd" && !at.medium.empty() ? w.find_medium(at.medium) : nullptr;
        if (d && held_medium.empty()) held_medium = d->path;
      }
      return;
    }
    for (const ATTACHMENT& at : gone.attachments) {
      // --delete covers hard disks, and --delete-all also DVD and floppy images. The VM left the
      // list before this point, so that its own attachments do not keep its media in use; media
      // that others use stay.
      if (at.type != "hdd" && !o.has("--delete-all")) continue;
      if (at.medium.empty() || w.medium_in_use(at.medium)) continue;
      MEDIUM* d = w.find_medium(at.medium);
      if (d) unlink(d->path.c_str());
      for (size_t i = 0; i < w.media.size(); i++) {
        if (w.media[i].uuid == at.medium) w.media.erase(w.media.begin() + static_cast<long>(i));
      }
    }
    remove_tree_files(gone);
  });
  if (remove_files && c.in_use_after_unregistering) {
    err("0%...10%...VBOX_E_OBJECT_IN_USE\n");
    VBOX_ERROR e = vbox_error("Machine delete failed\nCannot close medium '" + held_medium +
                                  "' because it has 1 child media",
                              VBOX_E_OBJECT_IN_USE, "MediumWrap", "IMedium");
    e.callee = false;
    e.context = "RTEXITCODE handleUnregisterVM(HandlerArg*)";
    e.context_file = "VBoxManageMisc.cpp";
    e.context_line = 243;
    throw e;
  }
  if (remove_files) print_progress();
  return 0;
}

// Collects the text inside the transaction and prints it afterwards, so a failure prints no
// partial listing.
int cmd_showvminfo(CONTEXT& c, const ARGS& a) {
  PARSED_OPTIONS o = parse_options(a, 1, {"--machinereadable", "--details"}, {"--log"});
  if (o.positional.size() != 1) throw SYNTAX_ERROR{"Incorrect number of parameters"};
  std::string text;
  transact(c.home, [&](WORLD& w) {
    MACHINE& m = require_machine(w, o.positional[0]);
    if (o.has("--log")) {
      long index = 0;
      // Index 0 stands for the log without a number, "VBox.log", while 2 reads "VBox.log.2".
      parse_long(o.get("--log"), index);
      std::string path = m.log_folder() + "/VBox.log" + (index ? "." + std::to_string(index) : "");
      if (!read_text_file(path, text)) {
        VBOX_ERROR e = vbox_error("Could not open log file '" + path + "' (VERR_FILE_NOT_FOUND)", VBOX_E_IPRT_ERROR,
                                  "MachineWrap", "IMachine");
        throw e;
      }
      return;
    }
    text = o.has("--machinereadable") ? machine_readable(c, m, w) : human_readable(m);
  });
  // The newline in front and the =" behind tie the search to the VMState line, so
  // VMStateChangeTime does not match.
  const std::string key = "\nVMState=\"";
  size_t at = text.find(key);
  if (!c.reported_state.empty() && at != std::string::npos) {
    // The position moves to the first character of the value and the replacement runs up to the
    // closing quote: with reported_state "paused", VMState="running" is printed as
    // VMState="paused". The stored VM keeps its real state.
    at += key.size();
    text.replace(at, text.find('"', at) - at, c.reported_state);
  }
  out(text);
  return 0;
}

}  // namespace simvbox
