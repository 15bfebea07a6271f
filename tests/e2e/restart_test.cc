// What a restarted run takes over from the one before: the checkpoint that decides whether the
// snapshot is restored, and the VM left registered, whose guest still waits for the host.
#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

using Restart = SCENARIO;

const std::vector<std::string> RESTART_ONCE = {"--restart", "--restart-delay-cap", "1", "--max-runs", "2"};

std::string write_file(const std::string& name, const std::string& text) { return "write " + name + " " + text; }

TEST_F(Restart, TemporaryExitInTheFirstPassesKeepsTheWork) {
  // The guest asks for a restart after a few seconds, long before the tenth pass.
  write_guest({"log guest started", "burn 2", write_file(TEMPORARY_EXIT_FILE, "1\\n"), "sleep 2",
               write_file(COMPLETION_FILE, "0\\n"), "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client(RESTART_ONCE));

  ASSERT_EQ(report["runs"].size(), 2u);
  EXPECT_EQ(run(0)["temporary_exit"]["delay"].number(), 1);
  EXPECT_EQ(run(1)["finish"]["status"].number(), 0);
  // The checkpoint held the CPU time, so the second run restored the snapshot and the guest
  // carried on instead of starting over.
  EXPECT_TRUE(logged("Restore from previously saved snapshot.\n"));
  EXPECT_EQ(count_commands({"snapshot", "*", "restorecurrent"}), 1u);
  EXPECT_EQ(slot_file("VBox.log").find("guest started"), std::string::npos);
  std::vector<double> carried = status_values("checkpoint_cpu_time", 1);
  ASSERT_FALSE(carried.empty());
  EXPECT_GT(carried[0], 1.0);
}

TEST_F(Restart, ReusedVmGetsTheFloppyDataAgain) {
  write_job("  <enable_floppyio/>\n");
  // The guest works before it asks for the restart: a checkpoint without CPU time makes the
  // next run boot afresh, and this guest would then only ask for a restart again. Waiting on the
  // floppy alone costs the VM process so little that it is often charged no CPU time at all.
  write_guest({"floppy first.txt 20", "burn 1", write_file(TEMPORARY_EXIT_FILE, "1\\n"), "floppy second.txt 15",
               write_file(COMPLETION_FILE, "0\\n"), "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client(RESTART_ONCE));

  ASSERT_EQ(report["runs"].size(), 2u);
  EXPECT_TRUE(logged("Restore from previously saved snapshot.\n"));
  EXPECT_EQ(run(1)["finish"]["status"].number(), 0);
  EXPECT_EQ(count_commands({"createvm"}), 1u) << "the second run reuses the VM";
  EXPECT_FALSE(slot_file("shared/first.txt").empty());
  // The second run's own init data, not what the first run left on the image.
  EXPECT_EQ(slot_file("shared/second.txt"), slot_file("init_data.xml"));
}

}  // namespace
}  // namespace e2e
