/*
 * Stores run-ending records and parses them back, checking the round trip, the exact text on disk,
 * the refusal of ambiguous or cut-off records and the survival of an old record when its
 * replacement fails. The fixture's write() goes around store() to plant malformed text. Within a
 * test every record lands in the same file, so a later one replaces the earlier.
 */
#include "job/vbox_outcome.h"

#include <gtest/gtest.h>

#include "job/slot_test_support.h"
#include "job/vbox_checkpoint.h"

namespace {

class VboxOutcomeTest : public SLOT_TEST {
 protected:
  // Clears the hook that the crash test installs, so its refusal cannot reach a later test's
  // store().
  void TearDown() override {
    install_checkpoint_replace_hook(nullptr);
    SLOT_TEST::TearDown();
  }
  void write(const std::string& text) {
    FILE* file = fopen(OUTCOME_FILENAME, "we");
    fputs(text.c_str(), file);
    fclose(file);
  }
};

TEST_F(VboxOutcomeTest, RecordsReadBackAsWritten) {
  VBOX_OUTCOME cases[2];
  cases[0].status = 1;
  cases[0].notice = true;
  cases[0].message = "line <one> & \"two\"\n\tcaf\xc3\xa9\n";
  cases[0].tear_down = true;
  cases[0].vm_name = "vorna_0123456789abcdef";
  cases[1].temporary_exit = true;
  cases[1].status = 600;
  for (const VBOX_OUTCOME& c : cases) {
    ASSERT_EQ(0, c.store());
    VBOX_OUTCOME read;
    read.message = "stale";
    ASSERT_EQ(0, read.parse()) << file_content(OUTCOME_FILENAME);
    EXPECT_EQ(c.temporary_exit, read.temporary_exit);
    EXPECT_EQ(c.status, read.status);
    EXPECT_EQ(c.notice, read.notice);
    EXPECT_EQ(c.message, read.message);
    EXPECT_EQ(c.tear_down, read.tear_down);
    EXPECT_EQ(c.vm_name, read.vm_name);
  }
  EXPECT_EQ(
      "<vbox_outcome>\n    <restart_delay>600</restart_delay>\n    <notice>0</notice>\n    <message></message>\n"
      "    <vm_name></vm_name>\n</vbox_outcome>\n",
      file_content(OUTCOME_FILENAME));
  EXPECT_EQ(0, VBOX_OUTCOME::drop());
  EXPECT_EQ(0, VBOX_OUTCOME::drop());
  VBOX_OUTCOME none;
  EXPECT_EQ(-108, none.parse());
}

TEST_F(VboxOutcomeTest, RecordThatDoesNotSayHowToEndIsRefused) {
  // In order: neither ending given, both given, an ending but no closing tag, and no root at all.
  // The first two parse to the end and fail only because finish and delay come out equal.
  const char* texts[] = {
      "<vbox_outcome>\n<notice>1</notice>\n</vbox_outcome>\n",
      "<vbox_outcome>\n<finish_status>0</finish_status>\n<restart_delay>60</restart_delay>\n</vbox_outcome>\n",
      "<vbox_outcome>\n<finish_status>0</finish_status>\n",
      "",
  };
  for (const char* text : texts) {
    write(text);
    VBOX_OUTCOME outcome;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-112, outcome.parse()) << text;
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(VboxOutcomeTest, CrashBeforeTheRenameKeepsTheOldRecordWhole) {
  VBOX_OUTCOME first;
  first.status = 194;
  ASSERT_EQ(0, first.store());
  install_checkpoint_replace_hook([](const char*) { return false; });
  VBOX_OUTCOME second;
  second.status = 3;
  EXPECT_NE(0, second.store());
  VBOX_OUTCOME read;
  ASSERT_EQ(0, read.parse());
  EXPECT_EQ(194, read.status);
}

TEST_F(VboxOutcomeTest, LongMessageIsKeptUpToWhatTheReaderTakes) {
  VBOX_OUTCOME outcome;
  // Written in four pieces: three of 65536 bytes and one of 3392.
  outcome.message = std::string(200000, 'x');
  ASSERT_EQ(0, outcome.store());
  VBOX_OUTCOME read;
  ASSERT_EQ(0, read.parse());
  EXPECT_EQ(outcome.message, read.message);
  outcome.message = std::string(300000, '\n');  // six bytes each once escaped
  ASSERT_EQ(0, outcome.store());
  ASSERT_EQ(0, read.parse());
  // Over 40000 newlines means over 240000 escaped bytes came through; an escape cut in half would
  // show up in the comparison below.
  EXPECT_GT(read.message.size(), 40000u);
  EXPECT_EQ(std::string(read.message.size(), '\n'), read.message);
}

}  // namespace
