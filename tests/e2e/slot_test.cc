// What the program must find in the slot before it may start the VM: a shared directory, when
// the job exchanges files through one, and no ending record but its own task's.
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
