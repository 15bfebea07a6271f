// What a restarted run takes over from the one before: the checkpoint that decides whether the
// snapshot is restored, and the VM left registered, whose guest still waits for the host.
#include <cstdio>
#include <cstdlib>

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

// A checkpoint no run can have written (edited by hand, or by a program gone wrong): refused
// with a line in the log and taken as absent, so no snapshot restore, no time from it reported
// to the client and no address with its port announced.
TEST_F(Restart, CheckpointWithValuesNoRunCanHaveIsTakenAsAbsent) {
  write_task_file("vbox_checkpoint.xml",
                  "<vbox_checkpoint>\n    <elapsed_time>120</elapsed_time>\n    <cpu_time>nan</cpu_time>\n"
                  "    <webapi_port>-7</webapi_port>\n    <remote_desktop_port>0</remote_desktop_port>\n"
                  "</vbox_checkpoint>\n");
  write_guest({"sleep 1", write_file(COMPLETION_FILE, "0\\n"), "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_TRUE(logged("ERROR: vbox_checkpoint.xml holds values no run can have")) << context();
  EXPECT_FALSE(logged("localhost:-7")) << context();
  EXPECT_EQ(count_commands({"snapshot", "*", "restorecurrent"}), 0u);
  for (double cpu : status_values("current_cpu_time")) EXPECT_LT(cpu, 60) << "no time taken from it";
  EXPECT_EQ(run()["finish"]["status"].number(), 0);
}

// The snapshot current at the restart holds no saved state (taken while the VM was off, here by
// hand): the guest boots afresh, so nothing of the checkpoint is credited, and the CPU time
// counts on from what the client was told instead of going back to 0.
TEST_F(Restart, RestoreThatBringsTheVmBackPoweredOffCreditsNothing) {
  write_guest({"log guest started", "burn 2", write_file(TEMPORARY_EXIT_FILE, "1\\n"), "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  ASSERT_EQ(run()["temporary_exit"]["delay"].number(), 1) << context();
  // What the client knows of the task's CPU time, as its next init data carries it.
  std::string checkpoint = slot_file("vbox_checkpoint.xml");
  size_t at = checkpoint.find("<cpu_time>");
  ASSERT_NE(at, std::string::npos) << checkpoint;
  double told = atof(checkpoint.c_str() + at + 10);
  ASSERT_GT(told, 1.0) << context();
  std::string listed = home.run({"-q", "list", "vms"}).output;
  ASSERT_EQ(listed.compare(0, 7, "\"vorna_"), 0) << listed;
  std::string vm = listed.substr(1, listed.find('"', 1) - 1);
  ASSERT_EQ(home.run({"-q", "snapshot", vm, "take", "vorna_by_hand"}).status, 0);
  size_t first_log = log().size();

  char told_text[32];
  snprintf(told_text, sizeof(told_text), "wu_cpu_time=%f", told);
  ASSERT_NO_FATAL_FAILURE(run_client({"--set", told_text}));
  std::string second = log().substr(first_log);
  EXPECT_NE(second.find("Restore failed; the VM starts afresh.\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("Restore completed."), std::string::npos) << second;
  EXPECT_NE(second.find("are not credited."), std::string::npos) << second;
  std::vector<double> cpu = status_values("current_cpu_time");
  ASSERT_FALSE(cpu.empty());
  EXPECT_GE(cpu.front(), told) << "the CPU time never goes back";
  // Booted afresh: the guest's first line comes a second time.
  EXPECT_EQ(count_logged("Guest Log: guest started\n"), 2u) << context();
}

}  // namespace
}  // namespace e2e
