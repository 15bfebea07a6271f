/*
 * Turns a machine record into lines of text and back, looks things up in it, and makes the ids and
 * time stamps that records carry. serialize_machine writes a header line and then keyed rows;
 * parse_machine reads the rows by key and takes each field by its place, so a change to a row's
 * layout has to be made in both. Numbers pass through the small conversion helpers, and options
 * that were never set are filled in from the defaults table at lookup time. The functions here
 * work on strings in memory, so loading and storing the settings text is up to the caller.
 */
#include "sim/vbox/machine.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "sim/vbox/text_record.h"

namespace simvbox {

namespace {

// parse_machine compares the whole first line with this, so changing the text makes it refuse
// settings written with the old one.
const char kMagic[] = "tarvane-sim machine settings 1";

// Seventeen significant digits bring any finite double back exactly, so saving and loading again
// and again causes no drift; 0.1 is written as 0.10000000000000001.
std::string number(double value) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

std::string flag(bool value) { return value ? "1" : "0"; }

// Text that parse_long refuses counts as 0, so a damaged number doesn't make parse_machine fail.
long to_long(const std::string& text) {
  long value = 0;
  return parse_long(text, value) ? value : 0;
}

double to_double(const std::string& text) {
  double value = 0;
  return parse_double(text, value) ? value : 0;
}

// The table is built on the first call and then shared. default_option relies on getting the same
// map twice, once for find and once for end.
const std::map<std::string, std::string>& defaults() {
  static const std::map<std::string, std::string> table{
      {"ostype", "Other"},
      {"memory", "128"},
      {"cpus", "1"},
      {"description", ""},
      {"acpi", "on"},
      {"ioapic", "on"},
      {"boot1", "floppy"},
      {"boot2", "dvd"},
      {"boot3", "disk"},
      {"boot4", "none"},
      {"hwvirtex", "on"},
      {"nic1", "nat"},
      {"cableconnected1", "on"},
      {"natdnsproxy1", "off"},
      {"bridgeadapter1", ""},
      {"nicspeed1", "0"},
      {"usb", "off"},
      {"uart1", "off"},
      {"uart2", "off"},
      {"lpt1", "off"},
      {"lpt2", "off"},
      {"audio", "pulse"},
      {"clipboard", "disabled"},
      {"draganddrop", "disabled"},
      {"vrde", "off"},
      {"vrdeport", "3389"},
      {"vrdeextpack", "default"},
      {"vrdeauthlibrary", "default"},
      {"vrdeauthtype", "null"},
      {"cpuexecutioncap", "100"},
  };
  return table;
}

}  // namespace

// A key without a default gives the same empty string as one whose default is empty, such as
// description.
std::string default_option(const std::string& key) {
  auto found = defaults().find(key);
  return found == defaults().end() ? "" : found->second;
}

// Only a missing key falls back to the default: a stored empty value is returned as it is, while a
// machine with no memory entry reports 128.
std::string MACHINE::option(const std::string& key) const {
  auto found = options.find(key);
  return found == options.end() ? default_option(key) : found->second;
}

// "/vms/a/a.vbox" gives "/vms/a", and a bare file name gives ".". A file directly under the root
// gives an empty string, from which log_folder still makes "/Logs".
std::string MACHINE::folder() const {
  size_t slash = settings_file.rfind('/');
  return slash == std::string::npos ? "." : settings_file.substr(0, slash);
}

// This is true for "launching" as well as "vm", so a machine counts as active before its process
// has come up.
bool MACHINE::active() const { return !session.empty(); }

// The pointer leads into the controllers vector and is good only until that vector or the machine
// changes. The first of several equal names wins.
const CONTROLLER* MACHINE::find_controller(const std::string& controller_name) const {
  for (const CONTROLLER& c : controllers) {
    if (c.name == controller_name) return &c;
  }
  return nullptr;
}

// Ids are searched through the whole list before names, so a snapshot that is named like another
// one's id can't hide it. Among equal names the earliest in the list is returned.
const SNAPSHOT* MACHINE::find_snapshot(const std::string& name_or_uuid) const {
  for (const SNAPSHOT& s : snapshots) {
    if (s.uuid == name_or_uuid) return &s;
  }
  for (const SNAPSHOT& s : snapshots) {
    if (s.name == name_or_uuid) return &s;
  }
  return nullptr;
}

std::string serialize_machine(const MACHINE& m) {
  std::vector<std::vector<std::string>> rows{
      {"uuid", m.uuid},
      {"name", m.name},
      {"state", m.state, m.state_time},
      {"position", std::to_string(m.position.line), number(m.position.done)},
      {"current_snapshot", m.current_snapshot},
      {"session", m.session, std::to_string(m.vm_pid), std::to_string(m.vm_start_ticks), flag(m.no_pid_line),
       flag(m.came_up)},
      {"start_error", m.start_error},
      {"request", std::to_string(m.request_seq), m.request, std::to_string(m.ack_seq)},
      {"net", number(m.rx_bytes), number(m.tx_bytes)},
  };
  // The code is stored only along with a message; without this row it reads back as 0.
  if (!m.request_error.empty()) rows.push_back({"request_error", std::to_string(m.request_error_code), m.request_error});
  // Only options that were set are written, so a changed default reaches machines that never set
  // that option.
  for (const auto& o : m.options) rows.push_back({"option", o.first, o.second});
  for (const std::string& rule : m.natpf) rows.push_back({"natpf", rule});
  for (const CONTROLLER& c : m.controllers) {
    rows.push_back(
        {"controller", c.name, c.type, c.model, std::to_string(c.port_count), flag(c.host_io_cache), flag(c.bootable)});
  }
  for (const ATTACHMENT& a : m.attachments) {
    rows.push_back(
        {"attach", a.controller, std::to_string(a.port), std::to_string(a.device), a.type, a.medium, a.path});
  }
  for (const BANDWIDTH_GROUP& b : m.bandwidth_groups) {
    rows.push_back({"bwgroup", b.name, b.type, number(b.bytes_per_second)});
  }
  for (const SHARED_FOLDER& f : m.shared_folders) {
    rows.push_back({"sharedfolder", f.name, f.host_path, flag(f.readonly)});
  }
  // List order is kept in the text, which preserves the rule that parents come before children.
  for (const SNAPSHOT& s : m.snapshots) {
    rows.push_back({"snapshot", s.uuid, s.parent, s.name, s.description, s.time, flag(s.online),
                    std::to_string(s.position.line), number(s.position.done)});
  }
  std::string text = std::string(kMagic) + "\n";
  for (const auto& row : rows) text += join_fields(row) + "\n";
  return text;
}

// Rows are collected in a local record, so a failed parse leaves the caller's machine untouched.
// Rows with an unknown key are skipped.
bool parse_machine(const std::string& text, MACHINE& machine) {
  std::vector<std::string> lines = split_lines(text);
  if (lines.empty() || lines[0] != kMagic) return false;
  MACHINE m;
  for (size_t i = 1; i < lines.size(); i++) {
    std::vector<std::string> f = split_fields(lines[i]);
    // Short rows are padded with empty strings so the fields below can be read without length
    // checks. The snapshot row reaches furthest, to f[8]; a row with more than ten fields would be
    // cut here.
    f.resize(10);
    const std::string& key = f[0];
    if (key == "uuid") {
      m.uuid = f[1];
    } else if (key == "name") {
      m.name = f[1];
    } else if (key == "state") {
      m.state = f[1];
      m.state_time = f[2];
    } else if (key == "position") {
      m.position = {to_long(f[1]), to_double(f[2])};
    } else if (key == "current_snapshot") {
      m.current_snapshot = f[1];
    } else if (key == "session") {
      m.session = f[1];
      m.vm_pid = to_long(f[2]);
      // The field is unsigned long long, which to_long can't cover in full; text without digits
      // gives 0.
      m.vm_start_ticks = std::strtoull(f[3].c_str(), nullptr, 10);
      m.no_pid_line = f[4] == "1";
      m.came_up = f[5] == "1";
    } else if (key == "start_error") {
      m.start_error = f[1];
    } else if (key == "request") {
      m.request_seq = to_long(f[1]);
      m.request = f[2];
      m.ack_seq = to_long(f[3]);
    } else if (key == "request_error") {
      m.request_error_code = static_cast<unsigned>(std::strtoul(f[1].c_str(), nullptr, 10));
      m.request_error = f[2];
    } else if (key == "net") {
      m.rx_bytes = to_double(f[1]);
      m.tx_bytes = to_double(f[2]);
    } else if (key == "option") {
      // A repeated option row overwrites the earlier one, whereas rows for list items add up in
      // the order read.
      m.options[f[1]] = f[2];
    } else if (key == "natpf") {
      m.natpf.push_back(f[1]);
    } else if (key == "controller") {
      m.controllers.push_back({f[1], f[2], f[3], to_long(f[4]), f[5] == "1", f[6] == "1"});
    } else if (key == "attach") {
      m.attachments.push_back({f[1], to_long(f[2]), to_long(f[3]), f[4], f[5], f[6]});
    } else if (key == "bwgroup") {
      m.bandwidth_groups.push_back({f[1], f[2], to_double(f[3])});
    } else if (key == "sharedfolder") {
      m.shared_folders.push_back({f[1], f[2], f[3] == "1"});
    } else if (key == "snapshot") {
      m.snapshots.push_back({f[1], f[2], f[3], f[4], f[5], f[6] == "1", {to_long(f[7]), to_double(f[8])}});
    }
  }
  if (m.uuid.empty() || m.name.empty()) return false;
  // This replaces the whole record, including settings_file, which no row carries; the caller has
  // to set that after the call.
  machine = m;
  return true;
}

std::string new_uuid() {
  unsigned char bytes[16] = {0};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // A short read counts as failure too, and the fallback then overwrites all sixteen bytes.
  bool filled = fd >= 0 && read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  if (fd >= 0) close(fd);
  if (!filled) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds stay below 2^30, so the shifted process id keeps seeds apart for processes that
    // ask at the same moment.
    unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                              (static_cast<unsigned long long>(getpid()) << 32) ^
                              static_cast<unsigned long long>(now.tv_sec);
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top byte is used because the low bits of such a generator repeat after short periods.
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  // These two lines set the version 4 and variant bits of a random UUID: 0xff becomes 0x4f in byte
  // 6 and 0xbf in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[40];
  snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
           bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string iso_time_now() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts;
  gmtime_r(&now.tv_sec, &parts);
  char text[64];
  size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // strftime's count leaves out the terminator, so the fraction starts on top of it. Padding to
  // nine digits turns 5 ns into ".000000005" and keeps text order equal to time order.
  snprintf(text + n, sizeof text - n, ".%09ld", static_cast<long>(now.tv_nsec));
  return text;
}

}  // namespace simvbox
