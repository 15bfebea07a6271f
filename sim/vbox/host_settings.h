// What the simulated host looks like and which faults to inject: read from simvbox.conf in
// the user home, then overridden by SIMVBOX_* environment variables.
#ifndef TARVANE_SIM_VBOX_HOST_SETTINGS_H
#define TARVANE_SIM_VBOX_HOST_SETTINGS_H

#include <string>
#include <vector>

namespace simvbox {

// "<times|always> <action> [<value>] : <pattern>"; the pattern is a shell glob matched
// against the invocation's arguments joined by single blanks (global options left out).
struct FAULT_RULE {
  std::string text;  // the rule as written; it keys the rule's use counter
  long times = 1;    // -1: always
  std::string action;
  std::string value;
  std::string pattern;
};

struct VERSION_INFO {
  int major = 0, minor = 0, release = 0;
  std::string tag;       // "_Ubuntu", "_OSE", ... or empty
  std::string revision;  // digits after 'r', may be empty
};

struct HOST_SETTINGS {
  std::string version = "7.0.14r161095";
  std::vector<std::string> warnings;  // kernel-module, user-mismatch, libxml
  std::string hostinfo = "normal";    // normal, empty, no-processor-count, kernel-module, libxml
  std::string extpack = "yes";        // yes, no, vnc
  std::string extpack_name;           // empty: the name the version's pack carries
  std::string additions_iso = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  std::vector<std::string> bridged_interfaces{"eth0"};
  std::string language;       // empty: from the locale (LC_ALL, LC_MESSAGES, LANG)
  double boot_seconds = 0;    // time a started VM stays "starting"
  double vm_lifetime = 3600;  // a VM process ends itself after this long
  long log_filler_mb = 0;     // megabytes of filler lines a VM process writes after its log header
  std::string guest = "script";  // script, or qemu: the VM runs as a real one under QEMU
  std::string qemu_accel = "tcg";
  long host_cpus = 4;
  long host_memory_mb = 8192;
  std::vector<FAULT_RULE> faults;
  std::vector<std::string> problems;  // unreadable lines, reported on standard error
};

bool parse_fault_rule(const std::string& text, FAULT_RULE& rule, std::string& problem);
// Reads the settings text; unknown keys and bad values land in problems.
HOST_SETTINGS parse_settings(const std::string& text);
// SIMVBOX_VERSION, SIMVBOX_HOSTINFO, ... override keys; SIMVBOX_FAULTS holds rules split by ';'.
void apply_environment(HOST_SETTINGS& settings);
// <home>/simvbox.conf (absent: defaults), then the environment.
HOST_SETTINGS load_settings(const std::string& home);
bool fault_matches(const FAULT_RULE& rule, const std::string& command_text);

// "7.0.14r161095", "6.1.38_Ubuntur153438", "4.2.6".
bool parse_version(const std::string& text, VERSION_INFO& version);
bool version_at_least(const VERSION_INFO& version, int major, int minor, int release);

}  // namespace simvbox

#endif
