/*
 * Turns a global_preferences block into a GLOBAL_PREFS object and notes in a mask which
 * preferences the block gave. read_block starts from defaults, while parse_override lays the block
 * over the values already present; both share one loop that fetches tags, hands known ones to
 * take_preference and day sections to parse_day. A venue section whose name equals the host's
 * venue discards what came before it and ends the read at its closing tag. An error return does
 * not roll back values stored up to that point.
 */
#include "api/prefs.h"

#include <cctype>
#include <cstring>

#include "job/tag_reader.h"
#include "job/text_stream.h"
#include "lib/clock.h"
#include "lib/error_codes.h"

void TIME_RANGES::clear() {
  start_hour = 0;
  end_hour = 0;
  for (TIME_SPAN& day : week) day = TIME_SPAN{false, 0, 0};
}

void GLOBAL_PREFS_GIVEN::clear() {
  for (bool& flag : given) flag = false;
}

GLOBAL_PREFS::GLOBAL_PREFS() {
  cpu_times.clear();
  net_times.clear();
  reset();
}

// Resets the preferences proper but leaves the source names, mod_time, host_specific and
// override_file_present alone. parse_override relies on that when a matching venue starts over:
// the origin of the block must survive. The memory limits are fractions here, so 0.5 corresponds
// to a tag value of 50.
void GLOBAL_PREFS::set_defaults() {
  battery_charge_min_pct = 90;
  battery_max_temperature = 40;
  confirm_before_connecting = true;
  cpu_scheduling_period_minutes = 60;
  cpu_times.clear();
  cpu_usage_limit = 100;
  daily_xfer_limit_mb = 0;
  daily_xfer_period_days = 0;
  disk_interval = 60;
  disk_max_used_gb = 0;
  disk_max_used_pct = 90;
  disk_min_free_gb = 0.1;
  dont_verify_images = false;
  hangup_if_dialed = false;
  idle_time_to_run = 3;
  leave_apps_in_memory = false;
  max_bytes_sec_down = 0;
  max_bytes_sec_up = 0;
  max_cpus = 0;
  max_ncpus_pct = 0;
  net_times.clear();
  network_wifi_only = false;
  ram_max_used_busy_frac = 0.5;
  ram_max_used_idle_frac = 0.9;
  run_gpu_if_user_active = false;
  run_if_user_active = true;
  run_on_batteries = false;
  suspend_cpu_usage = 25;
  suspend_if_no_recent_input = 0;
  vm_max_used_frac = 0.75;
  work_buf_additional_days = 0.5;
  work_buf_min_days = 0.1;
}

void GLOBAL_PREFS::reset() {
  set_defaults();
  source_project[0] = 0;
  source_scheduler[0] = 0;
  mod_time = 0;
  host_specific = false;
  override_file_present = false;
}

// Sets what a flag means when a block leaves it out, which differs from the defaults:
// run_if_user_active is true by default but false in a block that does not mention it, and
// network_wifi_only turns true unless the block says otherwise.
void GLOBAL_PREFS::clear_flags() {
  run_on_batteries = false;
  run_if_user_active = false;
  leave_apps_in_memory = false;
  confirm_before_connecting = false;
  hangup_if_dialed = false;
  dont_verify_images = false;
  network_wifi_only = true;
}

int GLOBAL_PREFS::read_block(TAG_READER& reader, const char* host_venue, bool& found_venue,
                             GLOBAL_PREFS_GIVEN& mask) {
  reset();
  // Must come after reset(), which would put run_if_user_active and confirm_before_connecting back
  // to true.
  clear_flags();
  return parse_override(reader, host_venue, found_venue, mask);
}

namespace {

using INDEX = GLOBAL_PREFS_GIVEN::INDEX;

// How a numeric value from the block is stored. Rules that reject leave the preference and
// its given-flag alone.
enum class RULE {
  AS_IS,
  NEGATIVE_IS_ZERO,
  REJECT_NEGATIVE,
  REJECT_OUTSIDE_PERCENT,  // taken only when above 0 and at most 100
  CLAMP_PERCENT,           // negative becomes 0, above 100 becomes 100
  ZERO_IS_DEFAULT_PERIOD,  // below 0.0001 becomes 60
  PERCENT_AS_FRACTION,
  PERCENT_AS_FRACTION_ZERO_IS_ALL,
};

// One row ties a tag to the member it fills, its place in the mask and the rule for its value. The
// tag and member names may differ in unit: ram_max_used_busy_pct fills ram_max_used_busy_frac, and
// the rule does the division.
struct REAL_PREF {
  const char* tag;
  double GLOBAL_PREFS::*field;
  INDEX index;
  RULE rule;
};

const REAL_PREF REAL_PREFS[] = {
    {"battery_charge_min_pct", &GLOBAL_PREFS::battery_charge_min_pct,
     GLOBAL_PREFS_GIVEN::BATTERY_CHARGE_MIN_PCT, RULE::AS_IS},
    {"battery_max_temperature", &GLOBAL_PREFS::battery_max_temperature,
     GLOBAL_PREFS_GIVEN::BATTERY_MAX_TEMPERATURE, RULE::AS_IS},
    {"cpu_scheduling_period_minutes", &GLOBAL_PREFS::cpu_scheduling_period_minutes,
     GLOBAL_PREFS_GIVEN::CPU_SCHEDULING_PERIOD_MINUTES, RULE::ZERO_IS_DEFAULT_PERIOD},
    {"cpu_usage_limit", &GLOBAL_PREFS::cpu_usage_limit, GLOBAL_PREFS_GIVEN::CPU_USAGE_LIMIT,
     RULE::REJECT_OUTSIDE_PERCENT},
    {"daily_xfer_limit_mb", &GLOBAL_PREFS::daily_xfer_limit_mb,
     GLOBAL_PREFS_GIVEN::DAILY_XFER_LIMIT_MB, RULE::REJECT_NEGATIVE},
    {"disk_interval", &GLOBAL_PREFS::disk_interval, GLOBAL_PREFS_GIVEN::DISK_INTERVAL,
     RULE::NEGATIVE_IS_ZERO},
    {"disk_max_used_gb", &GLOBAL_PREFS::disk_max_used_gb, GLOBAL_PREFS_GIVEN::DISK_MAX_USED_GB,
     RULE::AS_IS},
    {"disk_max_used_pct", &GLOBAL_PREFS::disk_max_used_pct,
     GLOBAL_PREFS_GIVEN::DISK_MAX_USED_PCT, RULE::AS_IS},
    {"disk_min_free_gb", &GLOBAL_PREFS::disk_min_free_gb, GLOBAL_PREFS_GIVEN::DISK_MIN_FREE_GB,
     RULE::AS_IS},
    {"idle_time_to_run", &GLOBAL_PREFS::idle_time_to_run, GLOBAL_PREFS_GIVEN::IDLE_TIME_TO_RUN,
     RULE::AS_IS},
    {"max_bytes_sec_down", &GLOBAL_PREFS::max_bytes_sec_down,
     GLOBAL_PREFS_GIVEN::MAX_BYTES_SEC_DOWN, RULE::NEGATIVE_IS_ZERO},
    {"max_bytes_sec_up", &GLOBAL_PREFS::max_bytes_sec_up, GLOBAL_PREFS_GIVEN::MAX_BYTES_SEC_UP,
     RULE::NEGATIVE_IS_ZERO},
    {"max_ncpus_pct", &GLOBAL_PREFS::max_ncpus_pct, GLOBAL_PREFS_GIVEN::MAX_NCPUS_PCT,
     RULE::CLAMP_PERCENT},
    {"ram_max_used_busy_pct", &GLOBAL_PREFS::ram_max_used_busy_frac,
     GLOBAL_PREFS_GIVEN::RAM_MAX_USED_BUSY_PCT, RULE::PERCENT_AS_FRACTION_ZERO_IS_ALL},
    {"ram_max_used_idle_pct", &GLOBAL_PREFS::ram_max_used_idle_frac,
     GLOBAL_PREFS_GIVEN::RAM_MAX_USED_IDLE_PCT, RULE::PERCENT_AS_FRACTION_ZERO_IS_ALL},
    {"suspend_cpu_usage", &GLOBAL_PREFS::suspend_cpu_usage,
     GLOBAL_PREFS_GIVEN::SUSPEND_CPU_USAGE, RULE::AS_IS},
    {"suspend_if_no_recent_input", &GLOBAL_PREFS::suspend_if_no_recent_input,
     GLOBAL_PREFS_GIVEN::SUSPEND_IF_NO_RECENT_INPUT, RULE::AS_IS},
    {"vm_max_used_pct", &GLOBAL_PREFS::vm_max_used_frac, GLOBAL_PREFS_GIVEN::VM_MAX_USED_PCT,
     RULE::PERCENT_AS_FRACTION},
    {"work_buf_additional_days", &GLOBAL_PREFS::work_buf_additional_days,
     GLOBAL_PREFS_GIVEN::WORK_BUF_ADDITIONAL_DAYS, RULE::NEGATIVE_IS_ZERO},
    {"work_buf_min_days", &GLOBAL_PREFS::work_buf_min_days,
     GLOBAL_PREFS_GIVEN::WORK_BUF_MIN_DAYS, RULE::NEGATIVE_IS_ZERO},
};

// Applies rule to value; false when the rule refuses it.
bool apply_rule(RULE rule, double& value) {
  // The value is changed in place, so the caller must store it only on true. Examples: a CPU limit
  // of 0 is refused and the old limit stays, while max_ncpus_pct of 150 is accepted as 100.
  switch (rule) {
    case RULE::AS_IS:
      return true;
    case RULE::NEGATIVE_IS_ZERO:
      if (value < 0) value = 0;
      return true;
    case RULE::REJECT_NEGATIVE:
      return value >= 0;
    case RULE::REJECT_OUTSIDE_PERCENT:
      return value > 0 && value <= 100;
    case RULE::CLAMP_PERCENT:
      if (value < 0) value = 0;
      if (value > 100) value = 100;
      return true;
    case RULE::ZERO_IS_DEFAULT_PERIOD:
      // Negative periods land here too, so both 0 and -5 become 60.
      if (value < 0.0001) value = 60;
      return true;
    case RULE::PERCENT_AS_FRACTION_ZERO_IS_ALL:
      // Has to precede the division: 0 becomes 100 and then 1.0, while 60 becomes 0.6.
      if (value == 0) value = 100;
      value /= 100;
      return true;
    case RULE::PERCENT_AS_FRACTION:
      value /= 100;
      return true;
  }
  return false;
}

struct FLAG_PREF {
  const char* tag;
  bool GLOBAL_PREFS::*field;
  // A plain int and not INDEX, so that -1 can mark flags that are stored without leaving a trace
  // in the mask.
  int index;  // -1: not masked
};

const FLAG_PREF FLAG_PREFS[] = {
    {"confirm_before_connecting", &GLOBAL_PREFS::confirm_before_connecting,
     GLOBAL_PREFS_GIVEN::CONFIRM_BEFORE_CONNECTING},
    {"dont_verify_images", &GLOBAL_PREFS::dont_verify_images,
     GLOBAL_PREFS_GIVEN::DONT_VERIFY_IMAGES},
    {"hangup_if_dialed", &GLOBAL_PREFS::hangup_if_dialed, GLOBAL_PREFS_GIVEN::HANGUP_IF_DIALED},
    {"leave_apps_in_memory", &GLOBAL_PREFS::leave_apps_in_memory,
     GLOBAL_PREFS_GIVEN::LEAVE_APPS_IN_MEMORY},
    {"network_wifi_only", &GLOBAL_PREFS::network_wifi_only, -1},
    {"run_gpu_if_user_active", &GLOBAL_PREFS::run_gpu_if_user_active,
     GLOBAL_PREFS_GIVEN::RUN_GPU_IF_USER_ACTIVE},
    {"run_if_user_active", &GLOBAL_PREFS::run_if_user_active,
     GLOBAL_PREFS_GIVEN::RUN_IF_USER_ACTIVE},
    {"run_on_batteries", &GLOBAL_PREFS::run_on_batteries, GLOBAL_PREFS_GIVEN::RUN_ON_BATTERIES},
    {"host_specific", &GLOBAL_PREFS::host_specific, -1},
};

// The two booleans choose the target: network picks net_times over cpu_times, and end picks
// end_hour over start_hour.
struct HOUR_PREF {
  const char* tag;
  bool network;
  bool end;
  INDEX index;
};

const HOUR_PREF HOUR_PREFS[] = {
    {"start_hour", false, false, GLOBAL_PREFS_GIVEN::START_HOUR},
    {"end_hour", false, true, GLOBAL_PREFS_GIVEN::END_HOUR},
    {"net_start_hour", true, false, GLOBAL_PREFS_GIVEN::NET_START_HOUR},
    {"net_end_hour", true, true, GLOBAL_PREFS_GIVEN::NET_END_HOUR},
};

// Takes the preference the current item names. True when the item was one of them, whether
// or not its value was accepted.
bool take_preference(TAG_READER& reader, GLOBAL_PREFS& prefs, GLOBAL_PREFS_GIVEN& mask) {
  for (const REAL_PREF& pref : REAL_PREFS) {
    double value = 0;
    if (!reader.take_double(pref.tag, value)) continue;
    if (apply_rule(pref.rule, value)) {
      prefs.*pref.field = value;
      mask[pref.index] = true;
    }
    // Returns true even for a refused value, since the element has been consumed. Returning false
    // would make the caller skip an element that is already behind the reader.
    return true;
  }
  for (const FLAG_PREF& pref : FLAG_PREFS) {
    // Flags, and the hours below, are written straight into prefs because no rule can refuse them.
    if (!reader.take_flag(pref.tag, prefs.*pref.field)) continue;
    if (pref.index >= 0) mask[pref.index] = true;
    return true;
  }
  for (const HOUR_PREF& pref : HOUR_PREFS) {
    TIME_RANGES& ranges = pref.network ? prefs.net_times : prefs.cpu_times;
    if (!reader.take_double(pref.tag, pref.end ? ranges.end_hour : ranges.start_hour)) continue;
    mask[pref.index] = true;
    return true;
  }
  double mod_time = 0;
  if (reader.take_double("mod_time", mod_time)) {
    double now = now_seconds();
    // A modification time in the future, for example from a host whose clock runs ahead, is cut to
    // the present.
    prefs.mod_time = mod_time > now ? now : mod_time;
    return true;
  }
  int count = 0;
  if (reader.take_int("daily_xfer_period_days", count)) {
    // A negative period is ignored and not marked as given, whereas a negative max_cpus below
    // becomes 0 and is marked.
    if (count >= 0) {
      prefs.daily_xfer_period_days = count;
      mask[GLOBAL_PREFS_GIVEN::DAILY_XFER_PERIOD_DAYS] = true;
    }
    return true;
  }
  if (reader.take_int("max_cpus", count)) {
    prefs.max_cpus = count < 0 ? 0 : count;
    mask[GLOBAL_PREFS_GIVEN::MAX_CPUS] = true;
    return true;
  }
  return reader.take_text("source_project", prefs.source_project,
                          sizeof(prefs.source_project)) ||
         reader.take_text("source_scheduler", prefs.source_scheduler,
                          sizeof(prefs.source_scheduler));
}

}  // namespace

namespace {

// The range test keeps isspace within its valid arguments and makes end of input, a negative
// value, count as not blank. Without that, the loop that skips blanks would never stop at the end.
bool is_blank(int c) { return c >= 0 && c < 128 && std::isspace(c); }

// Consumes characters up to and including the three-character closer ("-->" of a comment,
// "]]>" of a CDATA section). False at the end of input.
bool skip_past(TEXT_STREAM& stream, const char* closer) {
  // A sliding window of the last three characters also finds a closer that overlaps a false start:
  // in "--->" it holds "---" first and "-->" one character later. The initial zeros cannot match,
  // as no closer contains one.
  char window[3] = {0, 0, 0};
  for (;;) {
    int c = stream.next_char();
    if (c < 0) return false;
    window[0] = window[1];
    window[1] = window[2];
    window[2] = static_cast<char>(c);
    if (std::memcmp(window, closer, 3) == 0) return true;
  }
}

// next_tag that also keeps a tag's attribute text (up to capacity - 1 characters), which the
// venue sections need for their names. Texts and CDATA sections come back as text items.
// True when the input is exhausted or an item did not fit, like next_tag.
bool next_tag_with_attributes(TAG_READER& reader, char* attributes, size_t capacity) {
  TEXT_STREAM& stream = *reader.stream;
  for (;;) {
    attributes[0] = 0;
    int c;
    do {
      c = stream.next_char();
    } while (is_blank(c));
    if (c < 0) return true;
    if (c != '<') {
      // The character belongs to a text, so it goes back and the ordinary reader collects the
      // whole item. The attributes are already empty at this point.
      stream.push_back(c);
      return reader.next_tag();
    }
    size_t stored = 0;
    size_t kept = 0;
    bool past_name = false;
    bool restart = false;
    for (int count = 0;; count++) {
      c = stream.next_char();
      if (c < 0) return true;
      if (c == '>') break;
      if (past_name || is_blank(c)) {
        // For <venue name="work"> the tag becomes venue and the attributes become the rest,
        // including the leading blank. Attribute text that does not fit is dropped quietly, while
        // a tag name that does not fit ends the read.
        if (kept + 1 < capacity) attributes[kept++] = static_cast<char>(c);
      }
      if (is_blank(c)) {
        past_name = true;
      } else if (c == '/' || !past_name) {
        if (stored + 1 >= TAG_READER::ITEM_SIZE) return true;
        reader.tag[stored++] = static_cast<char>(c);
      }
      // Tested at the third character because a comment may contain '>', which would otherwise end
      // the tag early. The tag has no terminating zero yet, hence the bounded comparison. The
      // CDATA test below does the same at the eighth character.
      if (count == 2 && stored == 3 && std::strncmp(reader.tag, "!--", 3) == 0) {
        if (!skip_past(stream, "-->")) return true;
        restart = true;
        break;
      }
      if (count == 7 && stored == 8 && std::strncmp(reader.tag, "![CDATA[", 8) == 0) {
        if (!skip_past(stream, "]]>")) return true;
        // The section's content is thrown away and an empty text item is returned, which
        // parse_override passes over.
        reader.tag[0] = 0;
        reader.is_tag = false;
        return false;
      }
    }
    if (restart) continue;
    reader.tag[stored] = 0;
    attributes[kept] = 0;
    if (stored > TAG_READER::ITEM_CUT) reader.tag[TAG_READER::ITEM_CUT] = 0;
    reader.is_tag = true;
    return false;
  }
}

}  // namespace

int GLOBAL_PREFS::parse_override(TAG_READER& reader, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_GIVEN& mask) {
  // The mask and the venue result start fresh, but the preferences are not reset here: what the
  // block does not mention keeps its present value.
  found_venue = false;
  mask.clear();
  bool in_venue = false;
  bool venue_matched = false;
  char attributes[256];
  while (!next_tag_with_attributes(reader, attributes, sizeof(attributes))) {
    if (!reader.is_tag) continue;
    if (reader.tag_equals("/global_preferences")) {
      // Equal hours describe no window, so they do not count as given; 8 and 8 are treated like 0
      // and 0. The hours themselves stay as read.
      if (cpu_times.start_hour == cpu_times.end_hour) {
        mask[GLOBAL_PREFS_GIVEN::START_HOUR] = false;
        mask[GLOBAL_PREFS_GIVEN::END_HOUR] = false;
      }
      if (net_times.start_hour == net_times.end_hour) {
        mask[GLOBAL_PREFS_GIVEN::NET_START_HOUR] = false;
        mask[GLOBAL_PREFS_GIVEN::NET_END_HOUR] = false;
      }
      return 0;
    }
    if (in_venue) {
      if (reader.tag_equals("/venue")) {
        // The matching venue's values are final.
        if (venue_matched) return 0;
        in_venue = false;
        continue;
      }
      // Items of another host's venue are dropped one at a time until its closing tag, so its
      // max_cpus never reaches the record.
      if (!venue_matched) continue;
    } else if (std::strstr(reader.tag, "venue")) {
      char venue_name[256];
      line_quoted_value(attributes, "name=", venue_name, sizeof(venue_name));
      in_venue = true;
      venue_matched = std::strcmp(venue_name, host_venue) == 0;
      if (venue_matched) {
        // The general values read so far no longer apply. With max_cpus 4 before the venue and
        // none inside it, the result is 0 and its mask entry is false.
        set_defaults();
        clear_flags();
        mask.clear();
        found_venue = true;
      }
      continue;
    }
    if (reader.tag_equals("global_preferences")) continue;
    if (reader.tag_equals("day_prefs")) {
      // The result is not needed: a section with an invalid day is dropped and reading goes on,
      // and input that ended inside the section makes the next tag request fail as well.
      parse_day(reader);
      continue;
    }
    if (take_preference(reader, *this, mask)) continue;
    reader.skip_element(reader.tag, false, "GLOBAL_PREFS::parse_override");
  }
  return ERR_XML_PARSE;
}

// Collects the section in locals and stores nothing before the closing tag, because day_of_week
// may follow the hours. For day 1 with hours 9 and 17, cpu_times.week[1] becomes present from 9 to
// 17 and the network window of that day is left alone.
int GLOBAL_PREFS::parse_day(TAG_READER& reader) {
  int day = -1;
  double start = 0;
  double end = 0;
  double net_start = 0;
  double net_end = 0;
  bool cpu_window = false;
  bool net_window = false;
  while (!reader.next_tag()) {
    if (!reader.is_tag) continue;
    if (reader.tag_equals("/day_prefs")) {
      // The initial -1 makes a section without day_of_week fail here too. The check also guards
      // the index into week, which has entries 0 to 6.
      if (day < 0 || day > 6) return ERR_XML_PARSE;
      if (cpu_window && start != end) cpu_times.week[day] = TIME_SPAN{true, start, end};
      if (net_window && net_start != net_end) {
        net_times.week[day] = TIME_SPAN{true, net_start, net_end};
      }
      return 0;
    }
    if (reader.take_int("day_of_week", day)) continue;
    if (reader.take_double("start_hour", start) || reader.take_double("end_hour", end)) {
      // One of the two hours is enough to open a window; the other stays 0, so a start of 22 alone
      // gives 22 to 0.
      cpu_window = true;
      continue;
    }
    if (reader.take_double("net_start_hour", net_start) ||
        reader.take_double("net_end_hour", net_end)) {
      net_window = true;
      continue;
    }
    reader.skip_element(reader.tag, true, "GLOBAL_PREFS::parse_day");
  }
  return ERR_XML_PARSE;
}
