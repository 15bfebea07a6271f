/*
 * Runs the entry and file parsers over tables of good and bad text and spot-checks the action
 * table. The parser returns its findings through reference arguments, so each case starts with a
 * fresh entry and error, except where the file test reuses them.
 */
#include "sim/client/timeline.h"

#include "gtest/gtest.h"

namespace {

TEST(Timeline, ReadsEntriesInTheirSeveralSpellings) {
  // The rows vary the optional parts: "at", a unit joined to the number or standing apart, the
  // "run" prefix and trailing assignments. The run is 1 wherever no prefix is given, and zero is a
  // valid time.
  const struct {
    const char* text;
    int run;
    double at;
    ACTION action;
    std::vector<std::string> assignments;
  } cases[] = {
      {"at 30 s suspend", 1, 30, ACTION::SUSPEND, {}},
      {"at 45s resume", 1, 45, ACTION::RESUME, {}},
      {"60 quit", 1, 60, ACTION::QUIT, {}},
      {"run 2 at 0.5 abort", 2, 0.5, ACTION::ABORT, {}},
      {"at 10 reread_app_info pref.cpu_usage_limit=50 checkpoint_period=600", 1, 10, ACTION::REREAD_APP_INFO,
       {"pref.cpu_usage_limit=50", "checkpoint_period=600"}},
      {"at 1 network_suspend", 1, 1, ACTION::NETWORK_SUSPEND, {}},
      {"at 2 network_resume", 1, 2, ACTION::NETWORK_RESUME, {}},
      {"at 3 heartbeat_off", 1, 3, ACTION::HEARTBEAT_OFF, {}},
      {"at 0 kill", 1, 0, ACTION::KILL, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TIMELINE_ENTRY entry;
    std::string error;
    ASSERT_TRUE(parse_timeline_entry(c.text, entry, error)) << error;
    EXPECT_EQ(entry.run, c.run);
    EXPECT_DOUBLE_EQ(entry.at, c.at);
    EXPECT_EQ(entry.action, c.action);
    EXPECT_EQ(entry.assignments, c.assignments);
    // The text is kept exactly as passed in, not rebuilt from the words.
    EXPECT_EQ(entry.text, c.text);
  }
}

TEST(Timeline, RefusesWhatItCannotRead) {
  // The times cover a missing, a negative and an overflowing value. "run x" and "run 0" fail the
  // same range test, since a word without digits reads as 0.
  for (const char* text : {"", "suspend", "at -1 suspend", "at 1e999 quit", "at 5 sleep", "at 5", "run 0 at 1 quit",
                           "run x at 1 quit", "at 5 quit now", "at 5 reread_app_info novalue", "at 5 reread_app_info =1"}) {
    SCOPED_TRACE(text);
    TIMELINE_ENTRY entry;
    std::string error;
    EXPECT_FALSE(parse_timeline_entry(text, entry, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(Timeline, FileSkipsCommentsAndNamesTheBadLine) {
  std::vector<TIMELINE_ENTRY> entries;
  std::string error;
  // The input mixes a comment, an empty line, a CRLF ending and an indented entry; only the last
  // two lines give entries.
  ASSERT_TRUE(parse_timeline_text("# a test\n\nat 30 s suspend\r\n  at 45 s resume\n", entries, error)) << error;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].action, ACTION::RESUME);
  // The second call appends to the same vector, so nothing is checked about its size afterwards.
  // The comment and blank lines of the first call do not affect the numbering here.
  EXPECT_FALSE(parse_timeline_text("at 1 quit\nat 2 jump\n", entries, error));
  EXPECT_EQ(error.compare(0, 7, "line 2:"), 0) << error;
}

TEST(Timeline, MessagesOfTheActions) {
  EXPECT_STREQ(control_message(ACTION::SUSPEND), "<suspend/>");
  EXPECT_STREQ(control_message(ACTION::REREAD_APP_INFO), "<reread_app_info/>");
  EXPECT_STREQ(control_message(ACTION::NETWORK_RESUME), "<network_available/>");
  // Suspending the network is signalled through heartbeats, so its message is empty, unlike that
  // of network_resume.
  EXPECT_STREQ(control_message(ACTION::NETWORK_SUSPEND), "");
  EXPECT_STREQ(action_name(ACTION::HEARTBEAT_ON), "heartbeat_on");
}

}  // namespace
