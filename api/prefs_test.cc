/*
 * Checks how GLOBAL_PREFS turns a global_preferences block into values, and how GLOBAL_PREFS_GIVEN
 * records which of them the block gave explicitly. Most tests pass XML text through the read_block
 * helper, which calls the method of the same name and hands back its return code, the venue flag,
 * the mask and the text sent to stderr. Values and mask flags are checked separately, because an
 * element can change a value without counting as given. parse_day is also called directly, since
 * the block read does not pass on its error for a bad day.
 */
#include "api/prefs.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/coproc_test_reader.h"
#include "lib/fake_clock.h"

namespace {

using GIVEN = GLOBAL_PREFS_GIVEN;

struct READ_RESULT {
  int result;
  bool found_venue;
  GLOBAL_PREFS_GIVEN mask;
  std::string messages;
};

// Reads a whole global_preferences block (start tag included) with read_block.
READ_RESULT read_block(GLOBAL_PREFS& prefs, const std::string& inner, const char* venue = "") {
  // The end tag is left to the caller, so a test can cut the input short by leaving it out.
  READER_ON_TEXT input("<global_preferences>\n" + inner);
  READ_RESULT out{};
  // Starts as true, so a test that expects false shows that the read itself writes the flag.
  out.found_venue = true;
  testing::internal::CaptureStderr();
  out.result = prefs.read_block(input.reader, venue, out.found_venue, out.mask);
  out.messages = testing::internal::GetCapturedStderr();
  return out;
}

// Adds the bools as 0 or 1 over the whole array, the unused slot 22 included, so a stray flag
// anywhere raises the count.
int given_count(const GLOBAL_PREFS_GIVEN& mask) {
  int n = 0;
  for (bool flag : mask.given) n += flag;
  return n;
}

TEST(GlobalPrefs, DefaultsResetAndClearFlags) {
  GLOBAL_PREFS p;
  EXPECT_DOUBLE_EQ(90, p.battery_charge_min_pct);
  EXPECT_DOUBLE_EQ(40, p.battery_max_temperature);
  EXPECT_TRUE(p.confirm_before_connecting);
  EXPECT_DOUBLE_EQ(60, p.cpu_scheduling_period_minutes);
  EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(60, p.disk_interval);
  EXPECT_DOUBLE_EQ(90, p.disk_max_used_pct);
  EXPECT_DOUBLE_EQ(0.1, p.disk_min_free_gb);
  EXPECT_DOUBLE_EQ(3, p.idle_time_to_run);
  EXPECT_DOUBLE_EQ(0.5, p.ram_max_used_busy_frac);
  EXPECT_DOUBLE_EQ(0.9, p.ram_max_used_idle_frac);
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_DOUBLE_EQ(25, p.suspend_cpu_usage);
  EXPECT_DOUBLE_EQ(0.75, p.vm_max_used_frac);
  EXPECT_DOUBLE_EQ(0.5, p.work_buf_additional_days);
  EXPECT_DOUBLE_EQ(0.1, p.work_buf_min_days);
  EXPECT_FALSE(p.network_wifi_only);
  EXPECT_EQ(0, p.mod_time);

  // Dirties both kinds of field: those set_defaults() must keep (time, host_specific, source) and
  // those it must restore (the limit and one weekday window).
  p.mod_time = 5;
  p.host_specific = true;
  p.source_project[0] = 'x';
  p.source_project[1] = 0;
  p.cpu_usage_limit = 10;
  p.cpu_times.week[3] = TIME_SPAN{true, 1, 2};
  p.set_defaults();  // keeps the sources and the time
  EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
  EXPECT_FALSE(p.cpu_times.week[3].present);
  EXPECT_EQ(5, p.mod_time);
  EXPECT_TRUE(p.host_specific);
  EXPECT_STREQ("x", p.source_project);
  p.reset();
  EXPECT_EQ(0, p.mod_time);
  EXPECT_FALSE(p.host_specific);
  EXPECT_STREQ("", p.source_project);

  // After reset() the first two flags are true and network_wifi_only is false, so each of the
  // three checks sees a real change.
  p.clear_flags();
  EXPECT_FALSE(p.run_if_user_active);
  EXPECT_FALSE(p.confirm_before_connecting);
  EXPECT_TRUE(p.network_wifi_only);
}

// run_if_user_active defaults to true, yet a block that does not name it leaves it false, because
// clear_flags() runs after the defaults. Flags cleared this way do not count as given.
TEST(GlobalPrefs, ABlockLeavesUnnamedFlagsCleared) {
  GLOBAL_PREFS p;
  READ_RESULT r = read_block(p, "<max_cpus>3</max_cpus>\n</global_preferences>\n");
  ASSERT_EQ(0, r.result);
  EXPECT_FALSE(r.found_venue);
  EXPECT_EQ(3, p.max_cpus);
  EXPECT_FALSE(p.run_if_user_active);
  EXPECT_TRUE(p.network_wifi_only);
  EXPECT_TRUE(r.mask[GIVEN::MAX_CPUS]);
  EXPECT_EQ(1, given_count(r.mask));
}

// Out-of-range values follow different rules for different preferences. Some fall back and do not
// count as given: a cpu_usage_limit of 150 reads as 100 with its flag off. Others are clamped and
// still count: a max_ncpus_pct of 250 becomes 100 with its flag on.
TEST(GlobalPrefs, ValueRules) {
  // Memory percentages are stored as fractions, so 40 reads as 0.4. Zero is not treated alike: a
  // ram_max_used_busy_pct of 0 becomes 1.0, while a vm_max_used_pct of 0 stays 0. A scheduling
  // period of 0.00001 goes back to 60 but is still marked as given.
  struct CASE {
    const char* element;
    // A pointer to member lets one loop check a different double field in each row.
    double GLOBAL_PREFS::*field;  // nullptr for the int preferences, checked below
    double expected;
    int index;  // mask flag, -1 for none
    bool given;
  } cases[] = {
      {"<cpu_usage_limit>0</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100,
       GIVEN::CPU_USAGE_LIMIT, false},
      {"<cpu_usage_limit>150</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100,
       GIVEN::CPU_USAGE_LIMIT, false},
      {"<cpu_usage_limit>100</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100,
       GIVEN::CPU_USAGE_LIMIT, true},
      {"<cpu_usage_limit>0.5</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 0.5,
       GIVEN::CPU_USAGE_LIMIT, true},
      {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 0,
       GIVEN::DAILY_XFER_LIMIT_MB, false},
      {"<daily_xfer_limit_mb>0</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 0,
       GIVEN::DAILY_XFER_LIMIT_MB, true},
      {"<disk_interval>-5</disk_interval>", &GLOBAL_PREFS::disk_interval, 0,
       GIVEN::DISK_INTERVAL, true},
      {"<max_bytes_sec_up>-5</max_bytes_sec_up>", &GLOBAL_PREFS::max_bytes_sec_up, 0,
       GIVEN::MAX_BYTES_SEC_UP, true},
      {"<max_bytes_sec_down>12.5</max_bytes_sec_down>", &GLOBAL_PREFS::max_bytes_sec_down, 12.5,
       GIVEN::MAX_BYTES_SEC_DOWN, true},
      {"<max_ncpus_pct>-3</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 0, GIVEN::MAX_NCPUS_PCT,
       true},
      {"<max_ncpus_pct>250</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 100,
       GIVEN::MAX_NCPUS_PCT, true},
      {"<cpu_scheduling_period_minutes>0.00001</cpu_scheduling_period_minutes>",
       &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60, GIVEN::CPU_SCHEDULING_PERIOD_MINUTES,
       true},
      {"<cpu_scheduling_period_minutes>30</cpu_scheduling_period_minutes>",
       &GLOBAL_PREFS::cpu_scheduling_period_minutes, 30, GIVEN::CPU_SCHEDULING_PERIOD_MINUTES,
       true},
      {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", &GLOBAL_PREFS::ram_max_used_busy_frac,
       1.0, GIVEN::RAM_MAX_USED_BUSY_PCT, true},
      {"<ram_max_used_idle_pct>40</ram_max_used_idle_pct>", &GLOBAL_PREFS::ram_max_used_idle_frac,
       0.4, GIVEN::RAM_MAX_USED_IDLE_PCT, true},
      {"<vm_max_used_pct>0</vm_max_used_pct>", &GLOBAL_PREFS::vm_max_used_frac, 0,
       GIVEN::VM_MAX_USED_PCT, true},
      {"<work_buf_min_days>-1</work_buf_min_days>", &GLOBAL_PREFS::work_buf_min_days, 0,
       GIVEN::WORK_BUF_MIN_DAYS, true},
      {"<work_buf_additional_days>2</work_buf_additional_days>",
       &GLOBAL_PREFS::work_buf_additional_days, 2, GIVEN::WORK_BUF_ADDITIONAL_DAYS, true},
      {"<battery_charge_min_pct>10</battery_charge_min_pct>",
       &GLOBAL_PREFS::battery_charge_min_pct, 10, GIVEN::BATTERY_CHARGE_MIN_PCT, true},
      {"<suspend_if_no_recent_input>7</suspend_if_no_recent_input>",
       &GLOBAL_PREFS::suspend_if_no_recent_input, 7, GIVEN::SUSPEND_IF_NO_RECENT_INPUT, true},
      {"<cpu_usage_limit>fifty</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100,
       GIVEN::CPU_USAGE_LIMIT, false},
  };
  // A new record for each row keeps one row's value from hiding a failure in the next.
  for (const CASE& c : cases) {
    GLOBAL_PREFS p;
    READ_RESULT r = read_block(p, std::string(c.element) + "</global_preferences>");
    ASSERT_EQ(0, r.result) << c.element;
    EXPECT_DOUBLE_EQ(c.expected, p.*c.field) << c.element;
    EXPECT_EQ(c.given, r.mask[c.index]) << c.element;
    EXPECT_EQ(c.given ? 1 : 0, given_count(r.mask)) << c.element;
  }

  // The int fields need their own pointer type and so their own table. A value of -2 becomes 0 in
  // both, but only max_cpus then counts as given.
  struct INT_CASE {
    const char* element;
    int GLOBAL_PREFS::*field;
    int expected;
    int index;
    bool given;
  } int_cases[] = {
      {"<max_cpus>-2</max_cpus>", &GLOBAL_PREFS::max_cpus, 0, GIVEN::MAX_CPUS, true},
      {"<daily_xfer_period_days>-2</daily_xfer_period_days>",
       &GLOBAL_PREFS::daily_xfer_period_days, 0, GIVEN::DAILY_XFER_PERIOD_DAYS, false},
      {"<daily_xfer_period_days>30</daily_xfer_period_days>",
       &GLOBAL_PREFS::daily_xfer_period_days, 30, GIVEN::DAILY_XFER_PERIOD_DAYS, true},
  };
  for (const INT_CASE& c : int_cases) {
    GLOBAL_PREFS p;
    READ_RESULT r = read_block(p, std::string(c.element) + "</global_preferences>");
    ASSERT_EQ(0, r.result) << c.element;
    EXPECT_EQ(c.expected, p.*c.field) << c.element;
    EXPECT_EQ(c.given, r.mask[c.index]) << c.element;
  }
}

// Flags appear both as an empty element and with a value of 1. idle_time_to_run stands after the
// unknown element, whose nested child must be skipped with it, to show that the skip ends in the
// right place.
TEST(GlobalPrefs, FlagsTextsAndTime) {
  FAKE_CLOCK clock(2000000.0);
  GLOBAL_PREFS p;
  READ_RESULT r = read_block(p,
                             "<mod_time>9999999999</mod_time>\n"
                             "<run_on_batteries/>\n<run_if_user_active>1</run_if_user_active>\n"
                             "<run_gpu_if_user_active>1</run_gpu_if_user_active>\n"
                             "<leave_apps_in_memory>1</leave_apps_in_memory>\n"
                             "<confirm_before_connecting>1</confirm_before_connecting>\n"
                             "<hangup_if_dialed>1</hangup_if_dialed>\n"
                             "<dont_verify_images>1</dont_verify_images>\n"
                             "<network_wifi_only>0</network_wifi_only>\n"
                             "<host_specific>1</host_specific>\n"
                             "<source_project>https://a.example/</source_project>\n"
                             "<source_scheduler>https://a.example/cgi</source_scheduler>\n"
                             "<override_file_present>1</override_file_present>\n"
                             "<unknown><nested>1</nested></unknown>\n"
                             "<idle_time_to_run>9</idle_time_to_run>\n"
                             "</global_preferences>");
  ASSERT_EQ(0, r.result);
  EXPECT_DOUBLE_EQ(2000000.0, p.mod_time);  // a time in the future becomes now
  EXPECT_TRUE(p.run_on_batteries);
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_TRUE(p.run_gpu_if_user_active);
  EXPECT_TRUE(p.leave_apps_in_memory);
  EXPECT_TRUE(p.confirm_before_connecting);
  EXPECT_TRUE(p.hangup_if_dialed);
  EXPECT_TRUE(p.dont_verify_images);
  // clear_flags() leaves this one true, so false here proves that the explicit 0 was read.
  EXPECT_FALSE(p.network_wifi_only);
  EXPECT_TRUE(p.host_specific);
  // The block gives 1 for this element, yet the field must stay false.
  EXPECT_FALSE(p.override_file_present);
  EXPECT_STREQ("https://a.example/", p.source_project);
  EXPECT_STREQ("https://a.example/cgi", p.source_scheduler);
  EXPECT_DOUBLE_EQ(9, p.idle_time_to_run);
  // An unknown element at this level is passed over silently, unlike one inside day_prefs, which
  // is reported.
  EXPECT_EQ("", r.messages);
  // The mask has no slot for mod_time, the sources, host_specific or network_wifi_only, so eight
  // flags are expected although more elements were read.
  int expected[] = {GIVEN::RUN_ON_BATTERIES, GIVEN::RUN_IF_USER_ACTIVE,
                    GIVEN::RUN_GPU_IF_USER_ACTIVE, GIVEN::LEAVE_APPS_IN_MEMORY,
                    GIVEN::CONFIRM_BEFORE_CONNECTING, GIVEN::HANGUP_IF_DIALED,
                    GIVEN::DONT_VERIFY_IMAGES, GIVEN::IDLE_TIME_TO_RUN};
  for (int index : expected) EXPECT_TRUE(r.mask[index]) << index;
  EXPECT_EQ(8, given_count(r.mask));

  GLOBAL_PREFS past;
  read_block(past, "<mod_time>1500000</mod_time></global_preferences>");
  EXPECT_DOUBLE_EQ(1500000, past.mod_time);
}

// A window from 4 to 4 loses both its mask flags, while the hours themselves stay stored. The net
// window of 1 to 2 in the same block keeps its flags, so the two windows are judged apart.
TEST(GlobalPrefs, EqualHoursClearTheirWindowFlags) {
  GLOBAL_PREFS p;
  READ_RESULT r = read_block(p,
                             "<start_hour>4</start_hour><end_hour>4</end_hour>\n"
                             "<net_start_hour>1</net_start_hour><net_end_hour>2</net_end_hour>\n"
                             "</global_preferences>");
  ASSERT_EQ(0, r.result);
  EXPECT_DOUBLE_EQ(4, p.cpu_times.start_hour);
  EXPECT_FALSE(r.mask[GIVEN::START_HOUR]);
  EXPECT_FALSE(r.mask[GIVEN::END_HOUR]);
  EXPECT_TRUE(r.mask[GIVEN::NET_START_HOUR]);
  EXPECT_TRUE(r.mask[GIVEN::NET_END_HOUR]);
  EXPECT_DOUBLE_EQ(1, p.net_times.start_hour);
  EXPECT_DOUBLE_EQ(2, p.net_times.end_hour);

  // Now the net window is the equal one. For the CPU window only the start is given: 8 differs
  // from the cleared end of 0, so START_HOUR stays set and END_HOUR was never set.
  GLOBAL_PREFS q;
  r = read_block(q, "<net_start_hour>3</net_start_hour><net_end_hour>3</net_end_hour>"
                    "<start_hour>8</start_hour></global_preferences>");
  EXPECT_TRUE(r.mask[GIVEN::START_HOUR]);
  EXPECT_FALSE(r.mask[GIVEN::END_HOUR]);
  EXPECT_FALSE(r.mask[GIVEN::NET_START_HOUR]);
  EXPECT_FALSE(r.mask[GIVEN::NET_END_HOUR]);
}

// max_cpus is 4 in the general part, 2 for home and 1 for work, so its value tells which part won.
// disk_interval comes after both venues to show whether the read went on past them.
const char VENUE_BLOCK[] =
    "<max_cpus>4</max_cpus>\n"
    "<cpu_usage_limit>50</cpu_usage_limit>\n"
    "<venue name=\"home\">\n"
    "   <max_cpus>2</max_cpus>\n"
    "   <run_if_user_active>1</run_if_user_active>\n"
    "</venue>\n"
    "<venue name=\"work\">\n"
    "   <max_cpus>1</max_cpus>\n"
    "   <idle_time_to_run>30</idle_time_to_run>\n"
    "</venue>\n"
    "<disk_interval>10</disk_interval>\n"
    "</global_preferences>\n";

// The mask starts over together with the values when a venue matches. The general part gave
// max_cpus and cpu_usage_limit, but the count for home covers just the two elements of that
// section.
TEST(GlobalPrefs, AMatchingVenueReplacesTheGeneralValues) {
  GLOBAL_PREFS p;
  READ_RESULT r = read_block(p, VENUE_BLOCK, "home");
  ASSERT_EQ(0, r.result);
  EXPECT_TRUE(r.found_venue);
  EXPECT_EQ(2, p.max_cpus);
  EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);  // the general value was thrown away
  EXPECT_TRUE(p.run_if_user_active);
  EXPECT_DOUBLE_EQ(3, p.idle_time_to_run);  // the other venue is not read
  EXPECT_DOUBLE_EQ(60, p.disk_interval);    // nor anything after the matching one
  EXPECT_TRUE(r.mask[GIVEN::MAX_CPUS]);
  EXPECT_TRUE(r.mask[GIVEN::RUN_IF_USER_ACTIVE]);
  EXPECT_EQ(2, given_count(r.mask));

  // The home section stands before work and must be skipped whole. Its run_if_user_active must not
  // leak in, and the flag reads false rather than its default of true, as after clear_flags().
  GLOBAL_PREFS w;
  r = read_block(w, VENUE_BLOCK, "work");
  EXPECT_TRUE(r.found_venue);
  EXPECT_EQ(1, w.max_cpus);
  EXPECT_DOUBLE_EQ(30, w.idle_time_to_run);
  EXPECT_FALSE(w.run_if_user_active);
}

// An empty host venue and one that no section names give the same result: the general values stand
// and reading goes on after the venues, so disk_interval is 10, not 60. The three flags are
// max_cpus, cpu_usage_limit and disk_interval.
TEST(GlobalPrefs, OtherVenuesArePassedOver) {
  const char* venues[] = {"", "school"};
  for (const char* venue : venues) {
    GLOBAL_PREFS p;
    READ_RESULT r = read_block(p, VENUE_BLOCK, venue);
    ASSERT_EQ(0, r.result) << venue;
    EXPECT_FALSE(r.found_venue) << venue;
    EXPECT_EQ(4, p.max_cpus) << venue;
    EXPECT_DOUBLE_EQ(50, p.cpu_usage_limit) << venue;
    EXPECT_DOUBLE_EQ(10, p.disk_interval) << venue;
    EXPECT_DOUBLE_EQ(3, p.idle_time_to_run) << venue;
    EXPECT_FALSE(p.run_if_user_active) << venue;
    EXPECT_EQ(3, given_count(r.mask)) << venue;
  }
}

// The comment and the CDATA section both hold text that looks like the matching venue tag, and the
// comment has a loose closing bracket that must not end it. A max_cpus of 6 shows that the read
// got to the real tag, whose name follows extra spaces and another attribute.
TEST(GlobalPrefs, VenueNamesSurviveCommentsAndOddSpacing) {
  GLOBAL_PREFS p;
  READ_RESULT r = read_block(p,
                             "<!-- <venue name=\"home\"> a > b -->\n"
                             "<![CDATA[ <venue name=\"home\"> ]]>\n"
                             "<max_cpus>9</max_cpus>\n"
                             "<venue   id=\"7\" name=\"home\" >\n<max_cpus>6</max_cpus>\n</venue>\n"
                             "</global_preferences>",
                             "home");
  ASSERT_EQ(0, r.result);
  EXPECT_TRUE(r.found_venue);
  EXPECT_EQ(6, p.max_cpus);
}

// A weekday window becomes present only if its start and end differ. A missing hour counts as 0,
// so day 3 with just an end of 6 runs from 0 to 6. The elements with day 7 or no day store
// nothing, yet the block as a whole still returns 0.
TEST(GlobalPrefs, DayWindows) {
  GLOBAL_PREFS p;
  READ_RESULT r = read_block(
      p,
      "<day_prefs><day_of_week>0</day_of_week><start_hour>8</start_hour><end_hour>18</end_hour>"
      "<net_start_hour>1</net_start_hour></day_prefs>\n"
      "<day_prefs><day_of_week>2</day_of_week><start_hour>5</start_hour><end_hour>5</end_hour>"
      "</day_prefs>\n"
      "<day_prefs><day_of_week>3</day_of_week><end_hour>6</end_hour><colour>red</colour>"
      "</day_prefs>\n"
      "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour></day_prefs>\n"
      "<day_prefs><start_hour>1</start_hour><end_hour>2</end_hour></day_prefs>\n"
      "</global_preferences>");
  ASSERT_EQ(0, r.result);
  EXPECT_TRUE(p.cpu_times.week[0].present);
  EXPECT_DOUBLE_EQ(8, p.cpu_times.week[0].start_hour);
  EXPECT_DOUBLE_EQ(18, p.cpu_times.week[0].end_hour);
  EXPECT_TRUE(p.net_times.week[0].present);  // start 1, end not given: 0
  EXPECT_DOUBLE_EQ(1, p.net_times.week[0].start_hour);
  EXPECT_DOUBLE_EQ(0, p.net_times.week[0].end_hour);
  EXPECT_FALSE(p.cpu_times.week[2].present);  // equal hours
  EXPECT_TRUE(p.cpu_times.week[3].present);
  EXPECT_DOUBLE_EQ(6, p.cpu_times.week[3].end_hour);
  // The two elements without a valid day must not land on an unnamed weekday. For day 0 the hours
  // 8 and 18 checked above show the same.
  for (int day : {1, 4, 5, 6}) EXPECT_FALSE(p.cpu_times.week[day].present) << day;
  // START_HOUR, END_HOUR and their net counterparts stand for the general ranges, so weekday hours
  // leave the mask empty.
  EXPECT_EQ(0, given_count(r.mask));
  // The search text begins at the colon, so whatever the log line has before it is not checked.
  EXPECT_NE(std::string::npos,
            r.messages.find(": Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; skipping\n"))
      << r.messages;
}

// The texts begin after the day_prefs start tag, where parse_day expects the reader. The last one
// has a valid day but no end tag, and it too must leave every day absent, so a window may be
// stored only once the element is complete.
TEST(GlobalPrefs, ParseDayRefusesDaysOutsideTheWeek) {
  for (const char* text : {"<day_of_week>7</day_of_week><start_hour>1</start_hour></day_prefs>",
                           "<day_of_week>-1</day_of_week><start_hour>1</start_hour></day_prefs>",
                           "<start_hour>1</start_hour></day_prefs>",
                           "<day_of_week>1</day_of_week><start_hour>1</start_hour>"}) {
    READER_ON_TEXT input(text);
    GLOBAL_PREFS p;
    EXPECT_EQ(-112, p.parse_day(input.reader)) << text;
    for (const TIME_SPAN& day : p.cpu_times.week) EXPECT_FALSE(day.present) << text;
  }
}

// Each text stops in a different place: the general part, a venue, a day, an unknown element or
// the middle of a tag. The empty venue name equals the host venue passed by default, while x does
// not.
TEST(GlobalPrefs, InputEndingInsideTheBlockIsAParseError) {
  const char* cases[] = {
      "<max_cpus>2</max_cpus>",
      "<venue name=\"x\"><max_cpus>2</max_cpus>",
      "<venue name=\"\"><max_cpus>2</max_cpus>",
      "<day_prefs><day_of_week>1</day_of_week>",
      "<unknown><a>1</a>",
      "<venue name=\"x\"></venue><max_cpus",
  };
  // parse_day returns -112 for a bad day as well as for input that ends. A bad day lets the block
  // go on, but an unfinished one must fail the whole read.
  for (const char* text : cases) {
    GLOBAL_PREFS p;
    EXPECT_EQ(-112, read_block(p, text).result) << text;
  }
}

}  // namespace
