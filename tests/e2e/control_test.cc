// The client's requests while the VM runs: quit (with and without a saved state) and the
// restart that follows, suspend and resume, checkpoints, preference changes, network suspension.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

using Control = SCENARIO;

const std::vector<std::string> RESTART_ONCE = {"--restart", "--restart-delay-cap", "1", "--max-runs", "2"};

std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

TEST_F(Control, QuitPowersOffAndTheRestartReusesTheVm) {
  write_guest({"log guest started", "sleep 8", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client(with(RESTART_ONCE, {"--at", "run 1 at 4 quit"})));

  ASSERT_EQ(report["runs"].size(), 2u);
  EXPECT_EQ(run(0)["temporary_exit"]["delay"].number(), 86400);
  EXPECT_EQ(run(0)["temporary_exit"]["reason"].text(), "");
  EXPECT_EQ(run(1)["finish"]["status"].number(), 0);
  EXPECT_EQ(client_status, 0);
  // Powered off, not saved; the second run finds the VM registered and starts it afresh.
  EXPECT_EQ(count_commands({"controlvm", "*", "savestate"}), 0u);
  long poweroff = first_command({"controlvm", "*", "poweroff"});
  std::vector<WORDS> all = commands();
  long second_start = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].empty() && all[i][0] == "startvm") second_start = static_cast<long>(i);
  }
  EXPECT_GE(poweroff, 0);
  EXPECT_GT(second_start, poweroff);
  EXPECT_EQ(count_commands({"startvm"}), 2u);
  EXPECT_EQ(count_commands({"createvm"}), 1u);
  EXPECT_EQ(count_commands({"snapshot", "*", "restorecurrent"}), 0u);
  // The second VM booted afresh: its log (copied into the slot) shows a start, not a restore.
  std::string vm_log = slot_file("VBox.log");
  EXPECT_NE(vm_log.find("Console: Machine state changed to 'Starting'"), std::string::npos) << vm_log;
  EXPECT_NE(vm_log.find("guest started"), std::string::npos) << vm_log;
}

TEST_F(Control, QuitWithSavedStateRestartsFromTheSnapshotAndKeepsTheTime) {
  write_job("  <enable_vm_savestate_usage/>\n  <job_duration>200</job_duration>\n");
  write_guest({"log guest started", "burn 15", "sleep 4", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client(with(RESTART_ONCE, {"--at", "run 1 at 13 quit"})));

  ASSERT_EQ(report["runs"].size(), 2u);
  EXPECT_EQ(run(0)["temporary_exit"]["delay"].number(), 86400);
  EXPECT_EQ(run(1)["finish"]["status"].number(), 0);
  // Run 1: a snapshot, then the state saved instead of a power-off.
  std::vector<WORDS> taken = commands_matching({"snapshot", "*", "take"});
  ASSERT_EQ(taken.size(), 1u);
  int saved_at = atoi(taken[0][3].c_str() + strlen("vorna_"));
  EXPECT_GE(saved_at, 9);
  long save = first_command({"controlvm", "*", "savestate"});
  EXPECT_GT(save, first_command({"snapshot", "*", "take"}));
  EXPECT_EQ(count_commands({"controlvm", "*", "poweroff"}), 1u);  // only the final tear-down
  // Run 2: restored, and the guest carried on instead of starting over (its VM log, copied
  // into the slot, holds only what the restored VM wrote).
  EXPECT_TRUE(logged("Restore from previously saved snapshot.\n"));
  EXPECT_GT(first_command({"snapshot", "*", "restorecurrent"}), save);
  std::string vm_log = slot_file("VBox.log");
  EXPECT_NE(vm_log.find("Console: Machine state changed to 'Restoring'"), std::string::npos) << vm_log;
  EXPECT_EQ(vm_log.find("guest started"), std::string::npos) << vm_log;
  // Elapsed and CPU time continue from the checkpoint.
  std::vector<double> cpu_before = status_values("checkpoint_cpu_time", 0);
  std::vector<double> fractions = status_values("fraction_done", 1);
  std::vector<double> cpu = status_values("current_cpu_time", 1);
  ASSERT_FALSE(fractions.empty());
  ASSERT_FALSE(cpu.empty());
  EXPECT_GE(*std::max_element(fractions.begin(), fractions.end()), saved_at / 200.0 - 1e-9);
  EXPECT_GT(cpu[0], 5.0);
  EXPECT_EQ(run(1)["status"][0]["values"]["checkpoint_cpu_time"].number(), cpu[0]);
}

TEST_F(Control, SuspendPausesTheVmAndStopsTheClock) {
  write_job("  <job_duration>100</job_duration>\n");
  write_guest({"sleep 8", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({"--at", "at 4 suspend", "--at", "at 10 resume"}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);

  long pause = first_command({"controlvm", "*", "pause"});
  long resume = first_command({"controlvm", "*", "resume"});
  ASSERT_GE(pause, 0);
  EXPECT_GT(resume, pause);
  double suspend_sent = run()["control"][0]["sent"].number();
  double resume_sent = run()["control"][1]["sent"].number();
  // No status while suspended (after 3 s for the pause to take on a loaded host, of the 6 s);
  // afterwards the elapsed time (fraction x duration) lags the wall clock by the time spent
  // suspended.
  const JSON_VALUE& status = run()["status"];
  bool after_resume = false;
  for (size_t i = 0; i < status.size(); ++i) {
    double t = status[i]["t"].number();
    EXPECT_FALSE(t > suspend_sent + 3 && t < resume_sent) << "status at " << t;
    if (t > resume_sent + 1 && status[i]["values"]["fraction_done"].number() < 1) {
      after_resume = true;
      EXPECT_LT(status[i]["values"]["fraction_done"].number() * 100, t - 4) << "status at " << t;
    }
  }
  EXPECT_TRUE(after_resume);
}

TEST_F(Control, CheckpointsFollowTheIntervalAndTheFirstWaitsForTheOffset) {
  write_job("  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");
  write_guest({"sleep 28", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({"--checkpoint-period", "3"}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);

  // The image's timestamp of 0 fixes the seed, and with it the offset.
  EXPECT_TRUE(logged("Feature: Checkpoint interval offset (18 seconds)\n"));
  EXPECT_TRUE(logged("Setting checkpoint interval to 3 seconds. (Higher value of (Preference: 3 seconds) or "
                     "(Vbox_job.xml: 2 seconds))\n"));
  std::vector<WORDS> taken = commands_matching({"snapshot", "*", "take"});
  ASSERT_GE(taken.size(), 2u);
  std::vector<int> at;
  for (const WORDS& t : taken) at.push_back(atoi(t[3].c_str() + strlen("vorna_")));
  EXPECT_GE(at[0], 21);
  EXPECT_LE(at[0], 24);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 3);
    EXPECT_LE(at[i] - at[i - 1], 5);
  }
  EXPECT_EQ(count_logged("Checkpoint completed.\n"), taken.size());
  // Each checkpoint but the first drops the one before it (the tear-down drops the last).
  std::string running = log().substr(0, log().find("Deregistering VM."));
  size_t dropped = 0;
  for (size_t at = running.find("Deleting stale snapshot.\n"); at != std::string::npos;
       at = running.find("Deleting stale snapshot.\n", at + 1)) {
    ++dropped;
  }
  EXPECT_EQ(dropped, taken.size() - 1);
  EXPECT_NE(slot_file("vbox_checkpoint.xml").find("<elapsed_time>" + std::to_string(at.back()) + "."),
            std::string::npos);
}

TEST_F(Control, SnapshotThatFailedWithoutACodeIsNoCheckpoint) {
  // The take prints nothing and exits with 1; the temporary exit's checkpoint must not count.
  home.add_fault("1 empty : snapshot * take *");
  write_guest({"burn 3", std::string("write ") + TEMPORARY_EXIT_FILE + " 60\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 60);
  EXPECT_EQ(count_commands({"snapshot", "*", "take"}), 1u);
  EXPECT_TRUE(logged("is not in the snapshot list; the checkpoint failed.\n"));
  EXPECT_FALSE(logged("Checkpoint completed."));
  EXPECT_EQ(count_commands({"snapshot", "*", "delete"}), 0u);
  // The checkpoint of the launch stands: nothing restorable was added.
  EXPECT_NE(slot_file("vbox_checkpoint.xml").find("<cpu_time>0.000000</cpu_time>"), std::string::npos);
}

TEST_F(Control, RestoreThatFindsNoSnapshotCreditsNoTime) {
  // A checkpoint whose snapshot is gone: the guest starts over, so its time is not the task's.
  ASSERT_TRUE(work.write("slot/vbox_checkpoint.xml",
                         "<vbox_checkpoint>\n    <elapsed_time>120.000000</elapsed_time>\n"
                         "    <cpu_time>39.600000</cpu_time>\n</vbox_checkpoint>\n"));
  write_guest({"sleep 2", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_TRUE(logged("Restore found no snapshot; the VM starts afresh.\n"));
  EXPECT_FALSE(logged("Restore completed."));
  std::vector<double> cpu = status_values("current_cpu_time");
  ASSERT_FALSE(cpu.empty());
  EXPECT_LT(*std::max_element(cpu.begin(), cpu.end()), 10);
  for (double credited : status_values("checkpoint_cpu_time")) EXPECT_EQ(credited, 0);
}

TEST_F(Control, PreferenceChangeAppliesCpuAndBandwidthLimits) {
  write_job("  <enable_network/>\n  <minimum_checkpoint_interval>5</minimum_checkpoint_interval>\n");
  write_guest({"sleep 7", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({"--checkpoint-period", "1", "--at",
                                      "at 3 reread_app_info pref.cpu_usage_limit=50 pref.max_bytes_sec_up=10240 "
                                      "pref.max_bytes_sec_down=20480"}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);

  EXPECT_EQ(count_logged("Preference change detected\n"), 2u);
  EXPECT_EQ(count_logged("Setting checkpoint interval to 5 seconds. (Higher value of (Preference: 1 seconds) or "
                         "(Vbox_job.xml: 5 seconds))\n"),
            2u);
  long full = first_command({"controlvm", "*", "cpuexecutioncap", "100"});
  long half = first_command({"controlvm", "*", "cpuexecutioncap", "50"});
  ASSERT_GE(full, 0);
  EXPECT_GT(half, full);
  EXPECT_TRUE(logged("Setting CPU throttle for VM. (50%)\n"));
  // The smaller of the two limits, in kilobytes.
  EXPECT_EQ(count_commands({"bandwidthctl", "*", "set", "*", "--limit", "10K"}), 1u);
  EXPECT_GT(first_command({"bandwidthctl", "*", "set", "*", "--limit", "10K"}), full);
}

TEST_F(Control, NetworkSuspensionUnplugsAndReplugsTheCable) {
  write_job("  <enable_network/>\n");
  write_guest({"sleep 9", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({"--at", "at 3 network_suspend", "--at", "at 6 network_resume"}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);

  long started = first_command({"startvm"});
  std::vector<WORDS> all = commands();
  std::vector<std::string> cable;
  for (size_t i = static_cast<size_t>(started) + 1; i < all.size(); ++i) {
    if (all[i].size() == 4 && all[i][0] == "controlvm" && all[i][2] == "setlinkstate1") cable.push_back(all[i][3]);
  }
  EXPECT_EQ(cable, (std::vector<std::string>{"off", "on"}));
  EXPECT_TRUE(logged("Disabling network access for VM.\n"));
  EXPECT_TRUE(logged("Enabling network access for VM.\n"));
}

}  // namespace
}  // namespace e2e
