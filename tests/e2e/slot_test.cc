// What the program must find in the slot before it may start the VM: a log it can write, a
// shared directory, when the job exchanges files through one, and no ending record but its own
// task's.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

using StaleRecord = SCENARIO;

struct SHARED_CASE {
  const char* name;
  bool link;  // a link to nothing in its place; otherwise a plain file
  const char* line;
};

void PrintTo(const SHARED_CASE& c, std::ostream* out) { *out << c.name; }

class SharedDirectory : public SCENARIO, public ::testing::WithParamInterface<SHARED_CASE> {};

TEST_P(SharedDirectory, ThatCannotBeMadeEndsTheStartUpWithARetry) {
  if (GetParam().link) {
    ASSERT_EQ(symlink(slot_path("gone").c_str(), slot_path("shared").c_str()), 0);
  } else {
    write_task_file("shared", "not a folder\n");
  }
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, nullptr, 40));

  EXPECT_TRUE(logged(GetParam().line)) << GetParam().line;
  const JSON_VALUE& exit = run()["temporary_exit"];
  EXPECT_EQ(exit["delay"].number(), 86400);
  EXPECT_EQ(exit["reason"].text(), "The shared directory cannot be set up in the slot.");
  EXPECT_FALSE(slot_has("vorna_finish_called"));
  EXPECT_EQ(count_commands({"createvm"}), 0u);
  EXPECT_EQ(count_commands({"startvm"}), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SharedDirectory,
    ::testing::Values(SHARED_CASE{"PlainFile", false, "): ERROR: 'shared' exists but is not a directory.\n"},
                      SHARED_CASE{"LinkToNothing", true, "): ERROR: couldn't created shared directory: "}),
    [](const ::testing::TestParamInfo<SHARED_CASE>& info) { return std::string(info.param.name); });

struct UNWRITABLE_CASE {
  const char* name;
  bool read_only;  // the whole slot; otherwise a directory stands where the log goes
  const char* reason;
};

void PrintTo(const UNWRITABLE_CASE& c, std::ostream* out) { *out << c.name; }

class UnwritableLog : public SCENARIO, public ::testing::WithParamInterface<UNWRITABLE_CASE> {};

TEST_P(UnwritableLog, SaysWhyOnTheGivenStandardErrorAndEndsNonZero) {
  const UNWRITABLE_CASE& c = GetParam();
  std::string why;
  SMALL_DISK* disk = c.read_only ? mount_slot(8 << 20, why) : nullptr;
  if (c.read_only && !disk) GTEST_SKIP() << why;
  write_guest({"hang"});
  ASSERT_TRUE(work.write("slot/vbox_job.xml", work.read("task/vbox_job.xml")));
  if (c.read_only) {
    ASSERT_TRUE(disk->make_read_only(why)) << why;
  } else {
    ASSERT_EQ(mkdir(slot_path("stderr.txt").c_str(), 0755), 0);
  }
  ASSERT_NO_FATAL_FAILURE(run_standalone({}, nullptr, 30));

  EXPECT_NE(program_status, 0);
  EXPECT_EQ(work.read("program.out"),
            std::string("tarvane: cannot write its log stderr.txt in the slot directory: ") + c.reason + "\n");
  EXPECT_TRUE(slot_has("vm_image.vdi"));
  EXPECT_FALSE(slot_has("vorna_temporary_exit"));
  EXPECT_EQ(count_commands({"createvm"}), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, UnwritableLog,
                         ::testing::Values(UNWRITABLE_CASE{"DirectoryInItsPlace", false, "Is a directory"},
                                           UNWRITABLE_CASE{"ReadOnlySlot", true, "Read-only file system"}),
                         [](const ::testing::TestParamInfo<UNWRITABLE_CASE>& info) { return std::string(info.param.name); });

using SlotDisk = SCENARIO;

TEST_F(SlotDisk, FullBeforeTheStartIsATemporaryExitThatKeepsTheTask) {
  std::string why;
  SMALL_DISK* disk = mount_slot(32 << 20, why);
  if (!disk) GTEST_SKIP() << why;
  // The floppy image alone would not fit in what is left.
  write_job("  <enable_floppyio/>\n");
  write_guest({"hang"});
  ASSERT_TRUE(disk->fill(256 << 10));
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, nullptr, 60));

  const JSON_VALUE& exit = run()["temporary_exit"];
  EXPECT_EQ(exit["delay"].number(), 86400);
  EXPECT_EQ(exit["reason"].text(), "The disk of the slot directory is full.");
  EXPECT_TRUE(logged("NOTE: The disk that holds the slot directory is full.\n"));
  EXPECT_FALSE(slot_has("vorna_finish_called"));
  EXPECT_TRUE(slot_has("vm_image.vdi"));
  EXPECT_EQ(count_commands({"createvm"}), 0u);
  EXPECT_EQ(count_commands({"unregistervm"}), 0u);
}

// A slot that still holds another task's ending record (not emptied between tasks, or a task
// folder copied by hand): the new task must run, not finish unstarted and lose its disk.
TEST_F(StaleRecord, OfAnotherTaskIsRemovedAndTheTaskRuns) {
  write_task_file("vbox_outcome.xml",
                  "<vbox_outcome>\n    <finish_status>0</finish_status>\n    <notice>0</notice>\n"
                  "    <message></message>\n    <tear_down/>\n    <vm_name>vorna_0000111122223333</vm_name>\n"
                  "</vbox_outcome>\n");
  write_guest({"sleep 1", std::string("write ") + COMPLETION_FILE + " 3\\n0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_TRUE(logged("NOTE: vbox_outcome.xml belongs to another task (VM 'vorna_0000111122223333', this task's is '"))
      << context();
  EXPECT_FALSE(logged("Completing the ending an earlier run recorded."));
  EXPECT_EQ(count_commands({"startvm"}), 1u);
  EXPECT_EQ(run()["finish"]["status"].number(), 1) << "the guest's own ending";
}

}  // namespace
}  // namespace e2e
