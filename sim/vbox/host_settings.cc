/*
 * Builds the description of the simulated host from key = value text and environment variables,
 * and parses the fault rules and version strings it contains. load_settings reads the file first
 * and applies the environment afterwards; both go through set_key, so a later value replaces an
 * earlier one, while fault rules add up. Bad input does not stop the loading: it is collected in
 * problems and the previous value stays. fault_matches, parse_version and version_at_least work on
 * the parsed pieces and keep no state.
 */
#include "sim/vbox/host_settings.h"

#include <fnmatch.h>
#include <stdlib.h>

#include <cctype>

#include "sim/vbox/text_record.h"

namespace simvbox {

// A rule whose action is not in this list is rejected. An action that cannot work without an
// operand must also be named in action_needs_value.
static const char* const kActions[] = {"code",  "rpc",   "empty",         "delay",
                                       "stuck", "nopid", "uuid-mismatch", "powerup-fail", "hang",
                                       "state", "die-at-start", "unregistered-then-in-use", "late-look"};

static bool action_needs_value(const std::string& action) {
  return action == "code" || action == "delay" || action == "powerup-fail" || action == "state";
}

// Splits a rule at the first " : " into a head of words and a pattern. "2 delay 1.5 : showvminfo*"
// gives times 2, action delay, value 1.5 and pattern showvminfo*. On false, problem is set and
// rule may be partly filled, so it should be used only after true.
bool parse_fault_rule(const std::string& text, FAULT_RULE& rule, std::string& problem) {
  // The blanks belong to the separator, so a colon inside a word does not split the rule, and
  // further separators remain part of the pattern.
  size_t colon = text.find(" : ");
  if (colon == std::string::npos) {
    problem = "fault rule without ' : <pattern>': " + text;
    return false;
  }
  rule = FAULT_RULE();
  rule.text = trim_text(text);
  rule.pattern = trim_text(text.substr(colon + 3));
  std::vector<std::string> words;
  std::string head = text.substr(0, colon);
  size_t i = 0;
  while (i < head.size()) {
    while (i < head.size() && isspace(static_cast<unsigned char>(head[i]))) i++;
    size_t start = i;
    while (i < head.size() && !isspace(static_cast<unsigned char>(head[i]))) i++;
    if (i > start) words.push_back(head.substr(start, i - start));
  }
  if (words.size() < 2 || rule.pattern.empty()) {
    problem = "fault rule needs times, action and pattern: " + text;
    return false;
  }
  if (words[0] == "always") {
    // parse_long is not tried for this word, and a written -1 fails the check below, so the
    // unlimited count can be had only by writing always.
    rule.times = -1;
  } else if (!parse_long(words[0], rule.times) || rule.times < 1) {
    problem = "fault rule times must be 'always' or a positive number: " + text;
    return false;
  }
  rule.action = words[1];
  bool known = false;
  for (const char* action : kActions) known = known || rule.action == action;
  if (!known) {
    problem = "unknown fault action '" + rule.action + "': " + text;
    return false;
  }
  if (words.size() > 2) rule.value = words[2];
  if (action_needs_value(rule.action) && rule.value.empty()) {
    problem = "fault action '" + rule.action + "' needs a value: " + text;
    return false;
  }
  if (rule.action == "hang" && !rule.value.empty() && rule.value != "ignore-term") {
    problem = "fault hang takes no value or 'ignore-term': " + text;
    return false;
  }
  // Only validates the number; the rule keeps the value as text.
  double seconds = 0;
  if (rule.action == "delay" && (!parse_double(rule.value, seconds) || seconds < 0)) {
    problem = "fault delay must be a number of seconds: " + text;
    return false;
  }
  return true;
}

static std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  // The added comma closes the last item. Blank items are dropped, so "a, ,b" gives a and b, and
  // an empty text gives an empty list.
  for (char c : text + ",") {
    if (c == ',') {
      item = trim_text(item);
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

// Range checks are part of the branch conditions, so a known key with a bad value falls through to
// the last branch, is reported there and leaves the setting as it was. For example, log_filler_mb
// = 5000 exceeds 4096 and keeps the earlier number.
static void set_key(HOST_SETTINGS& s, const std::string& key, const std::string& value) {
  double number = 0;
  long whole = 0;
  if (key == "version") {
    s.version = value;
  } else if (key == "warnings") {
    s.warnings = split_list(value);
  } else if (key == "hostinfo") {
    s.hostinfo = value;
  } else if (key == "extpack") {
    s.extpack = value;
  } else if (key == "extpack_name") {
    s.extpack_name = value;
  } else if (key == "additions_iso") {
    s.additions_iso = value;
  } else if (key == "bridged_interfaces") {
    s.bridged_interfaces = split_list(value);
  } else if (key == "language") {
    s.language = value;
  } else if (key == "boot_seconds" && parse_double(value, number) && number >= 0) {
    s.boot_seconds = number;
  } else if (key == "vm_lifetime" && parse_double(value, number) && number > 0) {
    s.vm_lifetime = number;
  } else if (key == "log_filler_mb" && parse_long(value, whole) && whole >= 0 && whole <= 4096) {
    s.log_filler_mb = whole;
  } else if (key == "guest" && (value == "script" || value == "qemu")) {
    s.guest = value;
  } else if (key == "qemu_accel" && (value == "tcg" || value == "kvm")) {
    s.qemu_accel = value;
  } else if (key == "host_cpus" && parse_long(value, whole) && whole > 0) {
    s.host_cpus = whole;
  } else if (key == "host_memory_mb" && parse_long(value, whole) && whole > 0) {
    s.host_memory_mb = whole;
  } else if (key == "fault") {
    FAULT_RULE rule;
    std::string problem;
    if (parse_fault_rule(value, rule, problem)) {
      // Rules are appended in the order read, so those from the environment follow those from the
      // file.
      s.faults.push_back(rule);
    } else {
      s.problems.push_back(problem);
    }
  } else {
    s.problems.push_back("unknown setting or bad value: " + key + " = " + value);
  }
}

HOST_SETTINGS parse_settings(const std::string& text) {
  HOST_SETTINGS settings;
  for (const std::string& raw : split_lines(text)) {
    std::string line = trim_text(raw);
    if (line.empty() || line[0] == '#') continue;
    // Only the first equals sign separates, so a value may contain more of them.
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      settings.problems.push_back("setting without '=': " + line);
      continue;
    }
    set_key(settings, trim_text(line.substr(0, equals)), trim_text(line.substr(equals + 1)));
  }
  return settings;
}

void apply_environment(HOST_SETTINGS& settings) {
  // A new setting has to be listed here as well as in set_key, or its environment variable is not
  // looked up. Rules are left out because SIMVBOX_FAULTS can hold several.
  static const char* const kKeys[] = {"version",      "warnings",      "hostinfo",           "extpack",
                                      "extpack_name", "additions_iso", "bridged_interfaces", "language",
                                      "boot_seconds", "vm_lifetime",   "host_cpus",          "host_memory_mb",
                                      "log_filler_mb", "guest",       "qemu_accel"};
  for (const char* key : kKeys) {
    std::string name = "SIMVBOX_";
    for (const char* c = key; *c; c++) name += static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    const char* value = getenv(name.c_str());
    // A variable that is set but empty still counts: an empty SIMVBOX_BRIDGED_INTERFACES clears
    // the default eth0.
    if (value) set_key(settings, key, value);
  }
  const char* faults = getenv("SIMVBOX_FAULTS");
  if (faults) {
    std::string rule;
    for (const char* c = faults;; c++) {
      // The terminating zero ends a rule just as a semicolon does, so the last rule needs no
      // separator; blank ones are skipped. A pattern given this way cannot contain a semicolon.
      if (*c == ';' || *c == '\0') {
        if (!trim_text(rule).empty()) set_key(settings, "fault", trim_text(rule));
        rule.clear();
        if (*c == '\0') break;
      } else {
        rule += *c;
      }
    }
  }
}

HOST_SETTINGS load_settings(const std::string& home) {
  std::string text;
  read_text_file(home + "/simvbox.conf", text);
  HOST_SETTINGS settings = parse_settings(text);
  apply_environment(settings);
  return settings;
}

bool fault_matches(const FAULT_RULE& rule, const std::string& command_text) {
  // The glob must cover the whole command text. With flags 0 a * also matches slashes, so one star
  // can span a path.
  return fnmatch(rule.pattern.c_str(), command_text.c_str(), 0) == 0;
}

// Reads three dotted numbers, then splits the remainder into tag and revision.
// "6.1.38_Ubuntur153438" gives 6, 1, 38, tag _Ubuntu and revision 153438. The output is assigned
// only on success, so a failed call leaves the caller's version alone.
bool parse_version(const std::string& text, VERSION_INFO& version) {
  VERSION_INFO parsed;
  size_t i = 0;
  int* parts[] = {&parsed.major, &parsed.minor, &parsed.release};
  for (int p = 0; p < 3; p++) {
    if (p > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      i++;
    }
    if (i >= text.size() || !isdigit(static_cast<unsigned char>(text[i]))) return false;
    long value = 0;
    // The bound stops reading after at most six significant digits, which keeps the value within
    // an int.
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])) && value < 100000) {
      value = value * 10 + (text[i++] - '0');
    }
    *parts[p] = static_cast<int>(value);
  }
  std::string rest = text.substr(i);
  // The last r is used because the tag may contain that letter too; it counts only if nothing but
  // digits follow. Otherwise the whole remainder is the tag.
  size_t r = rest.rfind('r');
  if (r != std::string::npos && r + 1 < rest.size() &&
      rest.find_first_not_of("0123456789", r + 1) == std::string::npos) {
    parsed.tag = rest.substr(0, r);
    parsed.revision = rest.substr(r + 1);
  } else {
    parsed.tag = rest;
  }
  version = parsed;
  return true;
}

bool version_at_least(const VERSION_INFO& v, int major, int minor, int release) {
  // The first part that differs decides: 7.0.0 is at least 6.1.38, although its later parts are
  // smaller.
  if (v.major != major) return v.major > major;
  if (v.minor != minor) return v.minor > minor;
  return v.release >= release;
}

}  // namespace simvbox
