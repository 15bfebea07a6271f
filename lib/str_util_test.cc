/*
 * Pins the string helpers to exact results, mostly through tables of cases at and around each size
 * limit. The copy tests fill their buffers with known bytes first, so that a write past the
 * terminator, or at size 0, shows up. The time test changes TZ for the whole process and unsets it
 * at the end, since other tests may share the process.
 */
#include "lib/str_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

TEST(FormatLocalTime, ZeroIsDashes) { EXPECT_STREQ("---", format_local_time(0)); }

TEST(FormatLocalTime, TruncatesToSecondsInLocalTime) {
  setenv("TZ", "UTC0", 1);
  // localtime_r is not required to reread TZ, so tzset has to follow each change.
  tzset();
  // The .999 must be dropped, not rounded, or the stamp would end in :10.
  EXPECT_STREQ("05-Mar-2014 17:02:09", format_local_time(1394038929.999));
  // EST5 is five hours behind UTC without daylight saving, so 17:02:09 becomes 12:02:09.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_STREQ("05-Mar-2014 12:02:09", format_local_time(1394038929.2));
  unsetenv("TZ");
  tzset();
}

TEST(CopyBounded, CutsTerminatesAndReturnsSourceLength) {
  struct CASE {
    const char* source;
    size_t size;
    const char* stored;
  };
  // Ten characters need size 11 to fit with their terminator; size 10 already loses the final 9.
  const CASE cases[] = {
      {"0123456789", 5, "0123"},      {"0123456789", 11, "0123456789"},
      {"0123456789", 10, "012345678"}, {"0123456789", 1, ""},
      {"", 4, ""},
  };
  for (const CASE& c : cases) {
    char buffer[16];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(strlen(c.source), copy_bounded(buffer, c.source, c.size)) << c.source << " " << c.size;
    EXPECT_STREQ(c.stored, buffer) << c.source << " " << c.size;
    // Nothing past the terminator is touched.
    EXPECT_EQ('x', buffer[strlen(c.stored) + 1]) << c.source << " " << c.size;
  }
}

TEST(CopyBounded, SizeZeroWritesNothing) {
  char buffer[4] = {'k', 'e', 'e', 'p'};
  EXPECT_EQ(3u, copy_bounded(buffer, "abc", 0));
  EXPECT_EQ(0, memcmp(buffer, "keep", 4));
}

TEST(AppendBounded, AppendsWhatFitsAndReturnsFullLength) {
  struct CASE {
    const char* start;
    const char* source;
    size_t size;
    size_t returned;
    const char* stored;
  };
  // In the cut case the room is 6 - 1 - 3 = 2, so "de" is stored while 3 + 5 = 8 is returned.
  const CASE cases[] = {
      {"abc", "def", 10, 6, "abcdef"},   // fits
      {"abc", "defgh", 6, 8, "abcde"},   // cut to size - 1
      {"abc", "def", 7, 6, "abcdef"},    // exactly fits
      {"abcd", "xyz", 5, 7, "abcd"},     // destination already full
      {"", "xyz", 3, 3, "xy"},           // empty destination
      {"abc", "", 4, 3, "abc"},          // nothing to append
  };
  for (const CASE& c : cases) {
    char buffer[16];
    memset(buffer, 'x', sizeof(buffer));
    strcpy(buffer, c.start);
    EXPECT_EQ(c.returned, append_bounded(buffer, c.source, c.size)) << c.start << "+" << c.source;
    EXPECT_STREQ(c.stored, buffer) << c.start << "+" << c.source;
  }
}

TEST(AppendBounded, UnterminatedDestinationIsNotReadPastSize) {
  // A destination that fills its whole buffer without a terminator: nothing is appended and
  // nothing beyond the buffer is read (the sanitizer build would catch an overread).
  char* buffer = static_cast<char*>(malloc(4));
  memcpy(buffer, "full", 4);
  EXPECT_EQ(4u + 2u, append_bounded(buffer, "ab", 4));
  EXPECT_EQ(0, memcmp(buffer, "full", 4));
  free(buffer);
  char empty_size[1] = {'q'};
  EXPECT_EQ(2u, append_bounded(empty_size, "ab", 0));
  EXPECT_EQ('q', empty_size[0]);
}

TEST(VisibleText, ControlCharactersAreWrittenOut) {
  struct CASE {
    // A std::string rather than a pointer, so that a case can hold a NUL byte in the middle.
    std::string text;
    bool keep_line_feeds;
    const char* shown;
  } cases[] = {
      {"\x1b[2J\x1b]0;owned\x07 done", false, "\\x1b[2J\\x1b]0;owned\\x07 done"},
      {"a\tb\r\nc", false, "a\tb\\x0d\\x0ac"},
      {"a\tb\r\nc", true, "a\tb\\x0d\nc"},
      {std::string("nul\0del\x7f", 8), false, "nul\\x00del\\x7f"},
      {"100% caf\xc3\xa9", false, "100% caf\xc3\xa9"},  // bytes of other characters stay
  };
  for (const CASE& c : cases) EXPECT_EQ(c.shown, visible_text(c.text, c.keep_line_feeds)) << c.shown;
}

TEST(Utf8CutLength, NeverSplitsACharacter) {
  // Characters start at bytes 0, 1, 2 and 4 of seven, so limits of 5 and 6 fall inside the last
  // one and back up to 4.
  const std::string text = "ab\xc3\xa9\xe2\x82\xac";  // a b é €
  struct CASE {
    size_t max_bytes;
    size_t length;
  } cases[] = {{100, 7}, {7, 7}, {6, 4}, {5, 4}, {4, 4}, {3, 2}, {2, 2}, {0, 0}};
  for (const CASE& c : cases) EXPECT_EQ(c.length, utf8_cut_length(text, c.max_bytes)) << c.max_bytes;
}
