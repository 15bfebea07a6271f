/*
 * Builds the init_data.xml text for a slot and puts it on disk. default_init_data fills four
 * ordered name/value lists, apply_override changes single entries in them, and write_init_data has
 * render_init_data turn them into text before it replaces the target file. Overrides have to come
 * after the defaults, because the later set of a name wins. Values stay plain text all the way and
 * are escaped only while rendering; element names and project_preferences are written as they are.
 */
#include "sim/client/init_data_writer.h"

#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "lib/clock.h"
#include "lib/error_codes.h"

// The search before the append keeps names unique, so the first match that get finds is also the
// only one.
void FIELD_LIST::set(const std::string& name, const std::string& value) {
  for (auto& item : items_) {
    if (item.first == name) {
      item.second = value;
      return;
    }
  }
  items_.emplace_back(name, value);
}

// An empty result can also mean a name that was set to "", as virtualbox_version is by default;
// has tells the two cases apart.
std::string FIELD_LIST::get(const std::string& name) const {
  for (const auto& item : items_) {
    if (item.first == name) return item.second;
  }
  return "";
}

bool FIELD_LIST::has(const std::string& name) const {
  for (const auto& item : items_) {
    if (item.first == name) return true;
  }
  return false;
}

bool apply_override(INIT_DATA_SETTINGS& settings, const std::string& assignment) {
  // Only the first "=" splits, so "user_name=A=B" sets user_name to "A=B". An empty value is
  // accepted: "slot=" sets slot to "".
  size_t equals = assignment.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  std::string name = assignment.substr(0, equals);
  std::string value = assignment.substr(equals + 1);
  struct PREFIX {
    const char* text;
    // A pointer to member, so that one static table serves whatever settings object is passed in.
    FIELD_LIST INIT_DATA_SETTINGS::*list;
  };
  static const PREFIX prefixes[] = {
      {"host.", &INIT_DATA_SETTINGS::host},
      {"pref.", &INIT_DATA_SETTINGS::prefs},
      {"proxy.", &INIT_DATA_SETTINGS::proxy},
  };
  for (const PREFIX& prefix : prefixes) {
    size_t length = strlen(prefix.text);
    // compare cuts the range at the end of a shorter name, which then simply differs.
    // "host.p_features" matches the five characters of "host." and sets p_features in the host
    // list.
    if (name.compare(0, length, prefix.text) == 0) {
      // A bare prefix such as "host." would otherwise add an element without a name.
      if (name.size() == length) return false;
      (settings.*prefix.list).set(name.substr(length), value);
      return true;
    }
  }
  // A dotted name with some other prefix also ends up here, with its dot kept in the name.
  settings.fields.set(name, value);
  return true;
}

namespace {

// Gives computed values the six decimals that the literal defaults have: 1000 becomes
// "1000.000000". snprintf cuts a longer result at 63 characters and still terminates it.
std::string number(double value) {
  char text[64];
  snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// Draws each digit straight from random_device, so there is no seed that could repeat a sequence.
// digits counts characters: 32 of them carry 128 bits.
std::string random_hex(size_t digits) {
  std::random_device seed;
  std::uniform_int_distribution<int> nibble(0, 15);
  std::string text;
  for (size_t i = 0; i < digits; ++i) text += "0123456789abcdef"[nibble(seed)];
  return text;
}

// The value of the first "key : value" line of /proc/cpuinfo, cut to limit characters.
std::string cpuinfo_value(const std::string& key, size_t limit) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Compares the start of the line only, which is enough to pass over "model" when the key is
    // "model name".
    if (line.compare(0, key.size(), key) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    // A key with a blank value ends the search; later processors are not asked.
    if (start == std::string::npos) return "";
    return line.substr(start, limit);
  }
  return "";
}

}  // namespace

// Fills every list from constants, the two paths and the running system. Facts that cannot be
// found show up in two ways: a missing cpuinfo key leaves an element with an empty value, while a
// failed statvfs or uname leaves its elements out altogether.
INIT_DATA_SETTINGS default_init_data(const std::string& slot_dir, const std::string& task_dir) {
  INIT_DATA_SETTINGS s;
  double now = now_seconds();
  std::string wu = task_dir;
  while (wu.size() > 1 && wu.back() == '/') wu.pop_back();
  // The last path component names the work: "/projects/example/job-17/" has lost its slash by now
  // and gives "job-17". Without any slash, npos + 1 wraps to 0 and the whole text is kept.
  wu = wu.substr(wu.find_last_of('/') + 1);
  // Reached for "/" and for an empty path, which have no last component.
  if (wu.empty()) wu = "task";
  // The parent of the slot: "/var/slots/0" gives "/var/slots". A slot directly below the root
  // gives an empty text, which the next line turns into "/".
  std::string vorna_dir = slot_dir.substr(0, slot_dir.find_last_of('/'));
  if (vorna_dir.empty()) vorna_dir = "/";

  FIELD_LIST& f = s.fields;
  f.set("major_version", "7");
  f.set("minor_version", "22");
  f.set("release", "2");
  f.set("app_version", "752");
  f.set("app_name", "tarvane");
  f.set("userid", "1");
  f.set("teamid", "1");
  f.set("hostid", "1");
  f.set("user_name", "Sim User");
  f.set("team_name", "Sim Team");
  f.set("project_dir", task_dir);
  f.set("vorna_dir", vorna_dir);
  f.set("wu_name", wu);
  f.set("result_name", wu + "_0");
  // Generated per session: never a fixed key.
  f.set("authenticator", random_hex(32));
  f.set("slot", "0");
  f.set("client_pid", "0");
  f.set("user_total_credit", "1000.000000");
  f.set("user_expavg_credit", "10.000000");
  f.set("host_total_credit", "500.000000");
  f.set("host_expavg_credit", "5.000000");
  f.set("resource_share_fraction", "1.000000");
  f.set("starting_elapsed_time", "0.000000");
  f.set("using_sandbox", "0");
  f.set("vm_extensions_disabled", "0");
  f.set("rsc_fpops_est", "1000000000000.000000");
  f.set("rsc_fpops_bound", "10000000000000.000000");
  f.set("rsc_memory_bound", "2147483648.000000");
  f.set("rsc_disk_bound", "10000000000.000000");
  // Seven days are 604800 seconds, added to the current time.
  f.set("computation_deadline", number(now + 7 * 86400));
  f.set("fraction_done_start", "0.000000");
  f.set("fraction_done_end", "1.000000");
  f.set("gpu_device_num", "-1");
  f.set("gpu_opencl_dev_index", "-1");
  f.set("ncpus", "1.000000");
  f.set("vbox_window", "0");
  f.set("checkpoint_period", "60.000000");
  f.set("shm_key", "-1");
  f.set("wu_cpu_time", "0.000000");

  FIELD_LIST& h = s.host;
  time_t t = static_cast<time_t>(now);
  struct tm local;
  localtime_r(&t, &local);
  // Seconds east of UTC with daylight saving included, so 3600 for a zone one hour ahead.
  h.set("timezone", std::to_string(local.tm_gmtoff));
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0) name[0] = 0;
  // gethostname need not terminate a name that it had to cut, so the last byte is forced to zero.
  name[sizeof name - 1] = 0;
  h.set("domain_name", name);
  h.set("ip_addr", "127.0.0.1");
  h.set("host_cpid", random_hex(32));
  unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; 1 is written then.
  h.set("p_ncpus", std::to_string(cpus ? cpus : 1));
  h.set("p_vendor", cpuinfo_value("vendor_id", 255));
  h.set("p_model", cpuinfo_value("model name", 255));
  h.set("p_features", cpuinfo_value("flags", 1023));
  h.set("p_fpops", "3000000000.000000");
  h.set("p_iops", "9000000000.000000");
  h.set("p_membw", "1000000000.000000");
  h.set("p_calculated", number(now));
  h.set("p_vm_extensions_disabled", "0");
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, hence the two checks. The product is taken in double so that it
  // cannot overflow a long: 4194304 pages of 4096 bytes give "17179869184.000000".
  h.set("m_nbytes", number(pages > 0 && page_size > 0 ? static_cast<double>(pages) * page_size : 0));
  h.set("m_cache", "1048576.000000");
  h.set("m_swap", "0.000000");
  struct statvfs disk;
  if (statvfs(slot_dir.c_str(), &disk) == 0) {
    // statvfs counts blocks in units of f_frsize, not f_bsize. For the free space, f_bavail leaves
    // out blocks reserved for privileged users.
    h.set("d_total", number(static_cast<double>(disk.f_blocks) * disk.f_frsize));
    h.set("d_free", number(static_cast<double>(disk.f_bavail) * disk.f_frsize));
  }
  struct utsname system;
  if (uname(&system) == 0) {
    h.set("os_name", system.sysname);
    h.set("os_version", system.release);
  }
  h.set("virtualbox_version", "");

  FIELD_LIST& p = s.prefs;
  p.set("mod_time", number(now));
  p.set("run_on_batteries", "1");
  p.set("run_if_user_active", "1");
  p.set("run_gpu_if_user_active", "0");
  p.set("idle_time_to_run", "3.000000");
  p.set("suspend_cpu_usage", "25.000000");
  p.set("start_hour", "0.000000");
  p.set("end_hour", "0.000000");
  p.set("net_start_hour", "0.000000");
  p.set("net_end_hour", "0.000000");
  p.set("leave_apps_in_memory", "0");
  p.set("confirm_before_connecting", "0");
  p.set("hangup_if_dialed", "0");
  p.set("dont_verify_images", "0");
  p.set("work_buf_min_days", "0.100000");
  p.set("work_buf_additional_days", "0.500000");
  p.set("max_ncpus_pct", "100.000000");
  p.set("cpu_scheduling_period_minutes", "60.000000");
  p.set("disk_interval", "60.000000");
  p.set("disk_max_used_gb", "0.000000");
  p.set("disk_max_used_pct", "90.000000");
  p.set("disk_min_free_gb", "0.100000");
  p.set("vm_max_used_pct", "75.000000");
  p.set("ram_max_used_busy_pct", "50.000000");
  p.set("ram_max_used_idle_pct", "90.000000");
  p.set("max_bytes_sec_up", "0.000000");
  p.set("max_bytes_sec_down", "0.000000");
  p.set("cpu_usage_limit", "100.000000");
  p.set("daily_xfer_limit_mb", "0.000000");
  p.set("daily_xfer_period_days", "0");
  p.set("network_wifi_only", "0");

  FIELD_LIST& x = s.proxy;
  x.set("use_http_proxy", "0");
  x.set("use_socks_proxy", "0");
  x.set("use_http_auth", "0");
  x.set("socks_server_name", "");
  x.set("socks_server_port", "80");
  x.set("http_server_name", "");
  x.set("http_server_port", "80");
  x.set("socks5_user_name", "");
  x.set("socks5_user_passwd", "");
  x.set("http_user_name", "");
  x.set("http_user_passwd", "");
  x.set("no_proxy", "");
  return s;
}

// The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not turn negative and get
// dropped as control bytes. Quotes can stay, since values are only placed between tags, not in
// attributes.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c < 32 && c != '\t' && c != '\n' && c != '\r') {
      continue;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

void render_fields(std::string& out, const FIELD_LIST& list, const char* indent) {
  for (const auto& item : list.items()) {
    out += indent;
    out += "<" + item.first + ">" + xml_escape(item.second) + "</" + item.first + ">\n";
  }
}

// An empty list still yields its start and end tag, so the three blocks are present in every
// document.
void render_block(std::string& out, const char* name, const FIELD_LIST& list) {
  out += std::string("<") + name + ">\n";
  render_fields(out, list, "    ");
  out += std::string("</") + name + ">\n";
}

}  // namespace

std::string render_init_data(const INIT_DATA_SETTINGS& settings) {
  std::string out = "<app_init_data>\n";
  render_fields(out, settings.fields, "");
  if (!settings.project_preferences.empty()) {
    // As given, the end tag right after it: content without a final line break puts the end
    // tag on its last line, anywhere in the task's reads of it.
    out += "<project_preferences>\n" + settings.project_preferences + "</project_preferences>\n";
  }
  render_block(out, "host_info", settings.host);
  render_block(out, "global_preferences", settings.prefs);
  render_block(out, "proxy_info", settings.proxy);
  out += "</app_init_data>\n";
  return out;
}

// The temporary file lies beside the target, so the rename stays within one file system and swaps
// the file in one step. A reader sees the old document or the complete new one, and on failure the
// old one remains.
int write_init_data(const std::string& path, const INIT_DATA_SETTINGS& settings) {
  std::string text = render_init_data(settings);
  std::string temporary = path + ".new";
  // "w" empties a ".new" left by an earlier run; "e" closes the descriptor on exec, so a started
  // program does not inherit it.
  FILE* f = fopen(temporary.c_str(), "we");
  if (f == nullptr) return ERR_FOPEN;
  bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered bytes may reach the disk only at fclose, so a full disk can first show here.
  if (fclose(f) != 0) written = false;
  if (!written) {
    unlink(temporary.c_str());
    return ERR_WRITE;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return ERR_RENAME;
  }
  return 0;
}
