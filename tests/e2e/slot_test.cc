// What the program must find in the slot before it may start the VM: a shared directory, when
// the job exchanges files through one.
#include <unistd.h>

#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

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

}  // namespace
}  // namespace e2e
