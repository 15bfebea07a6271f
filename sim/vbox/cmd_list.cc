/*
 * Builds the text replies of the simulated list command. cmd_list takes exactly one subject word,
 * picks the branch for it and returns 0, or throws SYNTAX_ERROR for a word it does not know. The
 * host, extension pack, system property and bridged interface reports are computed from the
 * context's settings and version, while machines and media are read from the stored world inside
 * transact. Each report is collected in a string first and then printed with one out call.
 */
#include <sys/utsname.h>

#include "sim/vbox/commands.h"

namespace simvbox {

namespace {

// Pads on the right and never truncates: a label that already fills the width comes back
// unchanged, with no blank before the value. Callers must therefore pass a width larger than their
// longest label or put a blank in the label itself.
std::string pad(const std::string& label, size_t width) {
  std::string text = label;
  // Count characters, not bytes, so translated labels line up too.
  size_t characters = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xc0 gives 0x80 for them and
  // only the first byte of each character is counted.
  for (unsigned char ch : text) characters += (ch & 0xc0) != 0x80;
  if (characters < width) text += std::string(width - characters, ' ');
  return text;
}

std::string kernel_release() {
  utsname names;
  // The result is copied into a std::string before the local names buffer goes away.
  return uname(&names) == 0 ? names.release : "unknown";
}

// The hostinfo setting selects a scenario. "empty" prints nothing at all; the warning variants
// print their message first and then still fall through to the normal report.
void list_hostinfo(CONTEXT& c) {
  const std::string& variant = c.settings.hostinfo;
  if (variant == "empty") return;
  if (variant == "libxml") err("Warning: program compiled against libxml 212 using older 209\n");
  if (variant == "kernel-modules") out("WARNING: The VirtualBox kernel modules are not loaded.\n");
  if (variant == "kernel-module") {
    out("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
        "         available for the current kernel (" +
        kernel_release() +
        ") or it failed to\n"
        "         load. Please recompile the kernel module and install it by\n\n"
        "           sudo /sbin/vboxconfig\n\n"
        "         You will not be able to start VMs until this problem is fixed.\n");
  }
  std::string cpus = std::to_string(c.settings.host_cpus);
  std::string text = tr("Host Information:") + "\n\n";
  // For a time such as 2024-01-02T03:04:05.678, 23 characters end right after the milliseconds,
  // and the six zeros extend the fraction to nine digits.
  text += tr("Host time: ") + iso_time_now().substr(0, 23) + "000000Z\n";
  text += tr("Processor online count: ") + cpus + "\n";
  if (variant != "no-processor-count") text += tr("Processor count: ") + cpus + "\n";
  text += tr("Processor online core count: ") + cpus + "\n";
  text += tr("Processor core count: ") + cpus + "\n";
  for (const char* feature :
       {"HW virtualization", "PAE", "long mode", "nested paging", "unrestricted guest", "nested HW virtualization"}) {
    text += std::string("Processor supports ") + feature + ": yes\n";
  }
  for (long i = 0; i < c.settings.host_cpus; i++) {
    std::string n = std::to_string(i);
    text += "Processor#" + n + " speed: 2400 MHz\n";
    text += "Processor#" + n + " description: Simulated Processor @ 2.40GHz\n";
  }
  text += tr("Memory size: ") + std::to_string(c.settings.host_memory_mb) + " MByte\n";
  // Multiplying before dividing keeps integer rounding small: 4098 gives 3073, whereas dividing
  // first would give 3072.
  text += tr("Memory available: ") + std::to_string(c.settings.host_memory_mb * 3 / 4) + " MByte\n";
  text += tr("Operating system: ") + "Linux\n";
  text += tr("Operating system version: ") + kernel_release() + "\n";
  out(text);
}

// "no" reports zero packs and "vnc" the VNC pack; any other setting falls into the last branch,
// where names depend on the simulated version.
void list_extpacks(CONTEXT& c) {
  const std::string& kind = c.settings.extpack;
  if (kind == "no") {
    out(tr("Extension Packs: ") + "0\n");
    return;
  }
  bool wide = version_at_least(c.version, 7, 0, 0);
  // The Crypto Module label, printed only from 7.0.0 on, has 14 characters, so a 14-wide column
  // would leave no gap before its value.
  size_t column = wide ? 16 : 14;
  std::string version =
      std::to_string(c.version.major) + "." + std::to_string(c.version.minor) + "." + std::to_string(c.version.release);
  std::string name, description, vrde;
  if (kind == "vnc") {
    name = "VNC";
    description = "VNC plugin module";
    vrde = "VBoxVNC";
  } else {
    name = version_at_least(c.version, 7, 1, 0) ? "Oracle VirtualBox Extension Pack"
                                                : "Oracle VM VirtualBox Extension Pack";
    description = "Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.";
    vrde = version_at_least(c.version, 7, 2, 6) ? "" : "VBoxVRDP";
  }
  // The override comes after the pack was chosen, so it replaces just the name; description and
  // module names still follow the kind.
  if (!c.settings.extpack_name.empty()) name = c.settings.extpack_name;
  std::string text = tr("Extension Packs: ") + "1\n";
  text += "Pack no. 0:   " + name + "\n";
  auto line = [&](const std::string& label, const std::string& value) { text += pad(label, column) + value + "\n"; };
  line("Version:", version);
  line("Revision:", c.version.revision.empty() ? "0" : c.version.revision);
  line("Edition:", "");
  line("Description:", description);
  line("VRDE Module:", vrde);
  if (wide) line("Crypto Module:", kind == "vnc" ? "" : "VBoxPuelCrypto");
  line("Usable:", "true");
  line("Why unusable:", "");
  out(text);
}

void list_systemproperties(CONTEXT& c) {
  const char* home = getenv("HOME");
  std::string machine_folder = std::string(home ? home : "") + "/VirtualBox VMs";
  std::vector<std::pair<std::string, std::string>> rows{
      {"API version:", std::to_string(c.version.major) + "_" + std::to_string(c.version.minor)},
      {"Minimum guest RAM size:", "4 Megabytes"},
      {"Maximum guest RAM size:", "2097152 Megabytes"},
      {"Minimum video RAM size:", "0 Megabytes"},
      {"Maximum video RAM size:", "256 Megabytes"},
      {"Maximum guest monitor count:", "64"},
      {"Minimum guest CPU count:", "1"},
      {"Maximum guest CPU count:", "32"},
      {"Virtual disk limit (info):", "2199022206976 Bytes"},
      {"Maximum Serial Port count:", "4"},
      {"Maximum Parallel Port count:", "2"},
      {"Maximum Boot Position:", "4"},
      {tr("Default machine folder:"), machine_folder},
      {"Default hard disk format:", "VDI"},
      {"Log history count:", "3"},
      {tr("Default Guest Additions ISO:"), c.settings.additions_iso},
  };
  std::string text;
  // Some labels went through tr, so this column relies on pad counting characters.
  for (const auto& r : rows) text += pad(r.first, 33) + r.second + "\n";
  out(text);
}

// Invents one block per configured interface, with identifiers derived from its position so that
// repeated calls agree. Index 0 gives a hardware address ending in 50 (hex), a GUID ending in 10
// and a last IP octet of 10; index 1 gives 51, 11 and 11.
void list_bridgedifs(CONTEXT& c) {
  std::string text;
  int index = 0;
  for (const std::string& name : c.settings.bridged_interfaces) {
    char mac[32];
    snprintf(mac, sizeof mac, "52:54:00:12:34:%02x", 0x50 + index);
    std::string guid = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + index);
    std::vector<std::pair<std::string, std::string>> rows{
        {"Name:", name},
        {"GUID:", guid},
        {"DHCP:", "Disabled"},
        {"IPAddress:", "192.168.1." + std::to_string(10 + index)},
        {"NetworkMask:", "255.255.255.0"},
        {"IPV6Address:", ""},
        {"IPV6NetworkMaskPrefixLength: ", "0"},
        {"HardwareAddress:", mac},
        {"MediumType:", "Ethernet"},
        {"Wireless:", "No"},
        {"Status:", "Up"},
        {"VBoxNetworkName:", "HostInterfaceNetworking-" + name},
    };
    // The IPv6 prefix length label is longer than 17 characters and gets no padding, which is why
    // it carries its own trailing blank.
    for (const auto& r : rows) text += pad(r.first, 17) + r.second + "\n";
    text += "\n";
    index++;
  }
  out(text);
}

}  // namespace

int cmd_list(CONTEXT& c, const ARGS& a) {
  PARSED_OPTIONS o = parse_options(a, 1, {"--long", "-l", "--sorted", "-s"}, {});
  if (o.positional.size() != 1) throw SYNTAX_ERROR{"Missing or too many arguments to 'list'"};
  const std::string& what = o.positional[0];
  if (what == "hostinfo") {
    list_hostinfo(c);
  } else if (what == "extpacks") {
    list_extpacks(c);
  } else if (what == "systemproperties") {
    list_systemproperties(c);
  } else if (what == "bridgedifs") {
    list_bridgedifs(c);
  } else if (what == "vms" || what == "runningvms") {
    std::string text;
    transact(c.home, [&](WORLD& w) {
      for (const MACHINE& m : w.machines) {
        // A machine counts as running by its session being "vm", not by its state text.
        if (what == "vms" || m.session == "vm") text += "\"" + m.name + "\" {" + m.uuid + "}\n";
      }
    });
    out(text);
  } else if (what == "hdds" || what == "dvds" || what == "floppies") {
    // The plural subject word is mapped to the singular type stored with each medium;
    // cmd_registervm stores the same three words.
    std::string type = what == "hdds" ? "hdd" : what == "dvds" ? "dvd" : "floppy";
    std::string text;
    transact(c.home, [&](WORLD& w) {
      for (const MEDIUM& d : w.media) {
        if (d.type != type) continue;
        text += "UUID:           " + d.uuid + "\n";
        text += "Location:       " + d.path + "\n";
        // The state is not stored: it is worked out at listing time from whether the file exists,
        // so deleting a disk file shows up in the next listing.
        text += std::string("State:          ") + (file_exists(d.path) ? "created" : "inaccessible") + "\n\n";
      }
    });
    out(text);
  } else {
    throw SYNTAX_ERROR{"Invalid parameter '" + what + "'"};
  }
  return 0;
}

}  // namespace simvbox
