// Every way a run ends once the VM is up: the guest's trigger files, the client's abort, the
// VM stopping by itself, the job duration running out and memory shortages.
#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

using Endings = SCENARIO;

struct COMPLETION_CASE {
  const char* name;
  const char* file;  // as the guest writes it, escapes for the guest script
  int status;
  const char* message;  // logged and, with the notice flag, the note
  bool notice;
};

void PrintTo(const COMPLETION_CASE& c, std::ostream* out) { *out << c.name; }

class GuestCompletion : public SCENARIO, public ::testing::WithParamInterface<COMPLETION_CASE> {};

TEST_P(GuestCompletion, EndsTheTaskWithTheGuestsStatus) {
  const COMPLETION_CASE& c = GetParam();
  write_guest({"sleep 1.5", std::string("write ") + COMPLETION_FILE + " " + c.file, "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_EQ(run()["exit"]["status"].number, c.status);
  EXPECT_EQ(run()["finish"]["status"].number, c.status);
  EXPECT_EQ(client_status, c.status == 0 ? 0 : 1);
  std::string marker = std::to_string(c.status) + "\n";
  if (c.notice) {
    EXPECT_EQ(run()["finish"]["note"].text, c.message);
    EXPECT_TRUE(run()["finish"]["notice"].boolean);
    marker += std::string(c.message) + "\nnotice\n";
  } else {
    EXPECT_FALSE(run()["finish"]["notice"].boolean);
  }
  EXPECT_EQ(slot_file("vorna_finish_called"), marker);
  EXPECT_FALSE(slot_has("vorna_temporary_exit"));

  EXPECT_TRUE(logged("VM Completion File Detected.\n"));
  if (*c.message) {
    EXPECT_TRUE(logged(std::string("VM Completion Message: ") + c.message + ".\n"));
  } else {
    EXPECT_FALSE(logged("VM Completion Message:"));
  }
  // Torn down: powered off, unregistered with its media; the completion file stays.
  EXPECT_EQ(count_commands({"controlvm", "*", "poweroff"}), 1u);
  EXPECT_EQ(count_commands({"unregistervm", "*", "--delete"}), 1u);
  EXPECT_LT(first_command({"controlvm", "*", "poweroff"}), first_command({"unregistervm"}));
  EXPECT_TRUE(slot_has(std::string("shared/") + COMPLETION_FILE));
}

INSTANTIATE_TEST_SUITE_P(
    Files, GuestCompletion,
    ::testing::Values(COMPLETION_CASE{"FailureWithNotice", "3\\n1\\nall good\\n", 1, "all good\n", true},
                      COMPLETION_CASE{"FailureWithoutNotice", "3\\n0\\nkept in the log\\n", 1, "kept in the log\n", false},
                      COMPLETION_CASE{"Success", "0\\n", 0, "", false}),
    [](const ::testing::TestParamInfo<COMPLETION_CASE>& info) { return std::string(info.param.name); });

TEST_F(Endings, TemporaryExitTriggerAsksForARestartAfterTheGuestsDelay) {
  write_guest({"burn 1", std::string("write ") + TEMPORARY_EXIT_FILE + " 600\\n1\\nback later\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  const JSON_VALUE& exit = run()["temporary_exit"];
  EXPECT_EQ(exit["delay"].number, 600);
  EXPECT_EQ(exit["reason"].text, "back later\n");
  EXPECT_TRUE(exit["notice"].boolean);
  EXPECT_TRUE(run()["finish"].is_null());
  EXPECT_EQ(run()["exit"]["status"].number, 0);
  EXPECT_EQ(report["outcome"]["state"].text, "temporary_exit");
  EXPECT_EQ(slot_file("vorna_temporary_exit"), "600\nback later\n\nnotice\n");
  EXPECT_FALSE(slot_has("vorna_finish_called"));

  EXPECT_TRUE(logged("VM Temporary Exit File Detected.\n"));
  EXPECT_TRUE(logged("VM Temporary Exit Message: back later\n.\n"));
  // The trigger is consumed; a snapshot keeps the work, then the VM is powered off but stays registered.
  EXPECT_FALSE(slot_has(std::string("shared/") + TEMPORARY_EXIT_FILE));
  long snapshot = first_command({"snapshot", "*", "take"});
  long poweroff = first_command({"controlvm", "*", "poweroff"});
  ASSERT_GE(snapshot, 0);
  EXPECT_GT(poweroff, snapshot);
  EXPECT_EQ(count_commands({"unregistervm"}), 0u);
  EXPECT_NE(slot_file("vbox_checkpoint.xml").find("<elapsed_time>"), std::string::npos);
}

TEST_F(Endings, TemporaryExitWithoutNoticeKeepsTheMessageFromTheClient) {
  write_guest({"sleep 1", std::string("write ") + TEMPORARY_EXIT_FILE + " 120\\n0\\nonly for the log\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_EQ(run()["temporary_exit"]["delay"].number, 120);
  EXPECT_FALSE(run()["temporary_exit"]["notice"].boolean);
  EXPECT_EQ(slot_file("vorna_temporary_exit"), "120\n");
  EXPECT_TRUE(logged("VM Temporary Exit Message: only for the log\n.\n"));
}

TEST_F(Endings, AbortTearsTheVmDownAndFinishesWith194) {
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({"--at", "at 4 abort"}));

  EXPECT_EQ(run()["control"][0]["action"].text, "abort");
  EXPECT_EQ(run()["finish"]["status"].number, 194);
  EXPECT_EQ(run()["exit"]["status"].number, 194);
  EXPECT_EQ(slot_file("vorna_finish_called"), "194\n");
  EXPECT_EQ(count_commands({"controlvm", "*", "poweroff"}), 1u);
  EXPECT_EQ(count_commands({"unregistervm", "*", "--delete"}), 1u);
  // The logs go along with the aborted task.
  EXPECT_TRUE(logged("\n    Hypervisor System Log:\n\n"));
  EXPECT_TRUE(logged("\n    VM Execution Log:\n\n"));
  EXPECT_TRUE(logged("Console: Machine state changed to 'Running'"));
}

}  // namespace
}  // namespace e2e
