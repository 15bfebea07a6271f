// Every way a run ends once the VM is up: the guest's trigger files, the client's abort, the
// VM stopping by itself, the job duration running out and memory shortages.
#include <signal.h>

#include <cstdlib>
#include <fstream>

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

  EXPECT_EQ(run()["exit"]["status"].number(), c.status);
  EXPECT_EQ(run()["finish"]["status"].number(), c.status);
  EXPECT_EQ(client_status, c.status == 0 ? 0 : 1);
  std::string marker = std::to_string(c.status) + "\n";
  if (c.notice) {
    EXPECT_EQ(run()["finish"]["note"].text(), c.message);
    EXPECT_TRUE(run()["finish"]["notice"].boolean());
    marker += std::string(c.message) + "\nnotice\n";
  } else {
    EXPECT_FALSE(run()["finish"]["notice"].boolean());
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

struct KILL_CASE {
  const char* name;
  std::vector<std::string> guest;
  std::vector<std::string> options;  // for the first run's client
  WORDS kill_at;                     // the first command of the clean-up that has to run first
  int status;
  const char* marker;
};

void PrintTo(const KILL_CASE& c, std::ostream* out) { *out << c.name; }

class KILLING_SCENARIO : public SCENARIO {
 protected:
  // Runs the client, killing the program once a command matching kill_at was started.
  void run_killed_at(const std::vector<std::string>& options, const WORDS& kill_at) {
    bool killed = false;
    ASSERT_NO_FATAL_FAILURE(run_client(options, {}, [&] {
      int pid = program_pid();
      if (!killed && pid > 0 && count_commands(kill_at) > 0) killed = kill(pid, SIGKILL) == 0;
    }));
    ASSERT_TRUE(killed);
  }
};

class KilledDuringTheTearDown : public KILLING_SCENARIO, public ::testing::WithParamInterface<KILL_CASE> {};

TEST_P(KilledDuringTheTearDown, NextRunEndsTheTaskTheSameWay) {
  const KILL_CASE& c = GetParam();
  write_guest(c.guest);
  ASSERT_NO_FATAL_FAILURE(run_killed_at(c.options, c.kill_at));
  ASSERT_FALSE(slot_has("vorna_finish_called"));
  size_t first_run = commands().size();

  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["finish"]["status"].number(), c.status);
  EXPECT_EQ(slot_file("vorna_finish_called"), c.marker);
  EXPECT_TRUE(logged("Completing the ending an earlier run recorded.\n"));
  // Nothing is built or started again, and nothing stays registered or running.
  std::vector<WORDS> second = commands();
  second.erase(second.begin(), second.begin() + static_cast<long>(first_run));
  for (const WORDS& command : second) {
    EXPECT_NE(command[0], "createvm");
    EXPECT_NE(command[0], "startvm");
  }
  EXPECT_EQ(home.run({"-q", "list", "vms"}).output, "");
  EXPECT_EQ(home.run({"-q", "list", "runningvms"}).output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KilledDuringTheTearDown,
    ::testing::Values(
        KILL_CASE{"CompletionOnceTheDiskIsDeleted",
                  {"sleep 1", std::string("write ") + COMPLETION_FILE + " 3\\n1\\nall good\\n", "hang"}, {},
                  {"closemedium", "disk", "*", "--delete"}, 1, "1\nall good\n\nnotice\n"},
        KILL_CASE{"CompletionWhileTheVmRuns",
                  {"sleep 1", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"}, {},
                  {"controlvm", "*", "poweroff"}, 0, "0\n"},
        KILL_CASE{"AbortOnceTheVmIsRemoved", {"hang"}, {"--at", "at 4 abort"}, {"unregistervm"}, 194, "194\n"}),
    [](const ::testing::TestParamInfo<KILL_CASE>& info) { return std::string(info.param.name); });

using KilledDuringTheTemporaryExit = KILLING_SCENARIO;

TEST_F(KilledDuringTheTemporaryExit, NextRunEndsWithTheGuestsDelayAndTheOneAfterRunsTheTask) {
  // Killed once the snapshot is taken and the guest's file is gone. The guest works first, so
  // that the checkpoint holds CPU time: the run after the delay restores it, and the guest goes
  // on from where the snapshot left it, to the completion.
  write_guest({"burn 1", std::string("write ") + TEMPORARY_EXIT_FILE + " 60\\n1\\nback later\\n", "sleep 3",
               std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_killed_at({}, {"controlvm", "*", "poweroff"}));
  ASSERT_FALSE(slot_has(std::string("shared/") + TEMPORARY_EXIT_FILE));
  ASSERT_FALSE(slot_has("vorna_temporary_exit"));

  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 60);
  EXPECT_EQ(run()["temporary_exit"]["reason"].text(), "back later\n");
  EXPECT_TRUE(logged("Completing the ending an earlier run recorded.\n"));
  EXPECT_EQ(count_commands({"startvm"}), 1u);
  EXPECT_FALSE(slot_has("vbox_outcome.xml"));
  EXPECT_EQ(home.run({"-q", "list", "runningvms"}).output, "");

  // Delivered, the temporary exit is over: the next run starts the VM again, from the checkpoint.
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0) << context();
  EXPECT_TRUE(logged("Restore completed.\n"));
  EXPECT_EQ(count_commands({"snapshot", "*", "restorecurrent"}), 1u);
  EXPECT_EQ(count_commands({"startvm"}), 2u);
}

// The client asks the task to quit while the completion's clean-up removes the VM (a slow
// unregistervm, from about 2 to 22 s): the removal runs to its end and the task finishes with
// the guest's status, leaving nothing registered.
TEST_F(Endings, QuitDuringTheCompletionsCleanUpCutsNothing) {
  home.add_fault("1 delay 20 : unregistervm *");
  write_guest({std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({"--quit-grace", "90", "--at", "at 12 quit"}));

  ASSERT_EQ(run()["control"].size(), 1u) << "the quit came during the clean-up" << context();
  long removal = first_command({"unregistervm"});
  ASSERT_GE(removal, 0);
  EXPECT_EQ(run()["finish"]["status"].number(), 0) << context();
  EXPECT_FALSE(logged("VBoxManage was stopped unfinished")) << context();
  EXPECT_EQ(home.run({"-q", "list", "vms"}).output, "");
}

using KilledDuringTheBuild = KILLING_SCENARIO;

// Killed while the disk is being attached: the VM is registered without its disk, shared folder
// and the rest. The next run builds it again (the disk kept), and the task completes instead
// of starting a VM that never could.
TEST_F(KilledDuringTheBuild, NextRunBuildsTheVmAgainAndTheTaskCompletes) {
  home.add_fault("1 hang : storageattach *");
  write_guest({"sleep 1", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_killed_at({}, {"storageattach"}));
  home.kill_all();  // the hung command the kill left behind
  ASSERT_NE(home.run({"-q", "list", "vms"}).output, "") << "left registered, half built";

  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_TRUE(logged("NOTE: The VM's build was cut short by an earlier run; it is built again.\n")) << context();
  EXPECT_EQ(count_commands({"createvm"}), 2u);
  EXPECT_EQ(run()["finish"]["status"].number(), 0) << context();
  EXPECT_EQ(home.run({"-q", "list", "vms"}).output, "");
}

TEST_F(Endings, TemporaryExitTriggerAsksForARestartAfterTheGuestsDelay) {
  write_guest({"burn 1", std::string("write ") + TEMPORARY_EXIT_FILE + " 600\\n1\\nback later\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  const JSON_VALUE& exit = run()["temporary_exit"];
  EXPECT_EQ(exit["delay"].number(), 600);
  EXPECT_EQ(exit["reason"].text(), "back later\n");
  EXPECT_TRUE(exit["notice"].boolean());
  EXPECT_TRUE(run()["finish"].is_null());
  EXPECT_EQ(run()["exit"]["status"].number(), 0);
  EXPECT_EQ(report["outcome"]["state"].text(), "temporary_exit");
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

  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 120);
  EXPECT_FALSE(run()["temporary_exit"]["notice"].boolean());
  EXPECT_EQ(slot_file("vorna_temporary_exit"), "120\n");
  EXPECT_TRUE(logged("VM Temporary Exit Message: only for the log\n.\n"));
}

TEST_F(Endings, AbortTearsTheVmDownAndFinishesWith194) {
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({"--at", "at 4 abort"}));

  EXPECT_EQ(run()["control"][0]["action"].text(), "abort");
  EXPECT_EQ(run()["finish"]["status"].number(), 194);
  EXPECT_EQ(run()["exit"]["status"].number(), 194);
  EXPECT_EQ(slot_file("vorna_finish_called"), "194\n");
  EXPECT_EQ(count_commands({"controlvm", "*", "poweroff"}), 1u);
  EXPECT_EQ(count_commands({"unregistervm", "*", "--delete"}), 1u);
  // The logs go along with the aborted task.
  EXPECT_TRUE(logged("\n    Hypervisor System Log:\n\n"));
  EXPECT_TRUE(logged("\n    VM Execution Log:\n\n"));
  EXPECT_TRUE(logged("Console: Machine state changed to 'Running'"));
}

TEST_F(Endings, VmThatPowersItselfOffEndsTheTaskWithZero) {
  write_guest({"sleep 2", "poweroff"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_EQ(client_status, 0);
  EXPECT_EQ(slot_file("vorna_finish_called"), "0\n");
  EXPECT_TRUE(logged("Virtual machine exited.\n"));
  EXPECT_FALSE(logged("VM Premature Shutdown Detected."));
  // A clean exit keeps the hypervisor's logs out of the task's output.
  EXPECT_FALSE(logged("    VM Execution Log:"));
  EXPECT_EQ(count_commands({"unregistervm", "*", "--delete"}), 1u);
}

TEST_F(Endings, CrashedVmIsAPrematureShutdown) {
  write_guest({"sleep 2", "crash aborted"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_TRUE(logged("VM Premature Shutdown Detected.\n"));
  EXPECT_TRUE(logged("\n    VM Execution Log:\n\n"));
  // The VM process is not the program's child, so no wait status is known: 194.
  EXPECT_EQ(run()["finish"]["status"].number(), 194);
  EXPECT_EQ(run()["exit"]["status"].number(), 194);
  EXPECT_EQ(slot_file("vorna_finish_called"), "194\n");
  EXPECT_EQ(count_commands({"unregistervm", "*", "--delete"}), 1u);
}

TEST_F(Endings, VmInGuruMeditationIsPoweredOffBeforeItIsRemoved) {
  write_guest({"sleep 2", "crash gurumeditation"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_TRUE(logged("VM Premature Shutdown Detected.\n"));
  EXPECT_EQ(run()["finish"]["status"].number(), 194);
  // Its process holds the machine until the power-off; without it every clean-up step would
  // fail on the lock and the VM would stay behind.
  EXPECT_EQ(count_commands({"controlvm", "*", "poweroff"}), 1u);
  EXPECT_FALSE(logged("is already locked"));
  EXPECT_EQ(count_commands({"unregistervm", "*", "--delete"}), 1u);
  EXPECT_EQ(home.run({"-q", "list", "vms"}).output, "");
}

TEST_F(Endings, VmMisreportedAsStoppedIsPoweredOffAllTheSame) {
  write_guest({"hang"});
  bool lying = false;
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, [&] {
    if (!lying && logged("Setting checkpoint interval to")) {
      // VirtualBox says the VM is off; its process, which this run started, runs on.
      home.add_fault("always state poweroff : showvminfo *");
      lying = true;
    }
  }));
  ASSERT_TRUE(lying);
  EXPECT_TRUE(logged("Virtual machine exited.\n"));
  EXPECT_EQ(count_commands({"controlvm", "*", "poweroff"}), 1u);
  EXPECT_EQ(home.run({"-q", "list", "runningvms"}).output, "");
  EXPECT_EQ(home.run({"-q", "list", "vms"}).output, "");
}

TEST_F(Endings, VmThatStopsBeforeTheJobDurationIsAPrematureShutdown) {
  write_job("  <job_duration>60</job_duration>\n");
  write_guest({"sleep 2", "poweroff"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_TRUE(logged("VM Premature Shutdown Detected.\n"));
  EXPECT_FALSE(logged("Virtual machine exited."));
  EXPECT_EQ(run()["finish"]["status"].number(), 194);
}

TEST_F(Endings, JobDurationRunsOutWithProgressFromTheClockAndTheOutputFile) {
  write_job("  <job_duration>5</job_duration>\n  <enable_mirel_dataformat/>\n");
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_EQ(client_status, 0);
  EXPECT_EQ(slot_file("output"), "Work Unit completed!\n");
  EXPECT_FALSE(logged("VM Premature Shutdown Detected."));
  EXPECT_EQ(count_commands({"unregistervm", "*", "--delete"}), 1u);
  // Fraction done is elapsed time over the duration: each rise is the time between the two
  // reports over 5 s (a pass slower than a second counts its length), up to 1. The times are
  // the client's, read each tenth of a second; half a second leaves room for a loaded host.
  std::vector<double> fractions = status_values("fraction_done");
  std::vector<double> times = status_values("fraction_done", 0, "t");
  ASSERT_GE(fractions.size(), 4u);
  ASSERT_EQ(times.size(), fractions.size());
  int rises = 0;
  for (size_t i = 1; i < fractions.size(); ++i) {
    double step = fractions[i] - fractions[i - 1];
    EXPECT_GE(step, 0);
    if (step > 0 && fractions[i] < 1) {
      EXPECT_NEAR(step * 5, times[i] - times[i - 1], 0.5) << "report " << i;
      ++rises;
    }
  }
  EXPECT_GE(rises, 3);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

TEST_F(Endings, JobDurationWithoutTheDataFormatFlagWritesNoOutputFile) {
  write_job("  <job_duration>3</job_duration>\n");
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_FALSE(slot_has("output"));
}

TEST_F(Endings, JobDurationUsedUpBeforeTheStartEndsWith197) {
  write_job("  <job_duration>600</job_duration>\n");
  write_guest({"hang"});
  ASSERT_TRUE(work.write("slot/vbox_checkpoint.xml",
                         "<vbox_checkpoint>\n    <elapsed_time>600.500000</elapsed_time>\n"
                         "    <cpu_time>10.000000</cpu_time>\n</vbox_checkpoint>\n"));
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_EQ(run()["exit"]["status"].number(), 197);
  EXPECT_TRUE(run()["finish"].is_null());
  EXPECT_FALSE(slot_has("vorna_finish_called"));
  EXPECT_FALSE(slot_has("vorna_temporary_exit"));
  EXPECT_EQ(count_commands({"createvm"}), 0u);
  EXPECT_EQ(count_commands({"startvm"}), 0u);
}

TEST_F(Endings, GuestOutOfMemoryFinishesWith205) {
  write_guest({"sleep 2", "log kernel: EXIT_OUT_OF_MEMORY", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_TRUE(logged("ERROR: VM reports there is not enough memory to finish the task.\n"));
  EXPECT_TRUE(logged("\n    VM Execution Log:\n\n"));
  EXPECT_EQ(run()["finish"]["status"].number(), 205);
  EXPECT_EQ(count_commands({"controlvm", "*", "poweroff"}), 1u);
}

TEST_F(Endings, HostOutOfMemoryWhileRunningAsksForALaterRestart) {
  // The log is read only while the VM runs, so the signature must be there a poll before the end.
  write_guest({"sleep 2", "rawlog PGM: Failed to allocate a page: VERR_NO_MEMORY", "sleep 1.5", "crash aborted"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_TRUE(logged("NOTE: VirtualBox has failed to allocate enough memory to continue.\n"));
  EXPECT_TRUE(logged("  This might be a temporary problem and so this job will be rescheduled for another time.\n"));
  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 86400);
  EXPECT_EQ(run()["temporary_exit"]["reason"].text(), "VM Hypervisor was unable to allocate enough memory.");
  EXPECT_FALSE(run()["temporary_exit"]["notice"].boolean());
  EXPECT_FALSE(slot_has("vorna_finish_called"));
  EXPECT_FALSE(logged("VM Premature Shutdown Detected."));
}

TEST_F(Endings, UnwritableTemporaryExitMarkerEndsTheRunUnfinished) {
  write_guest({"sleep 3", std::string("write ") + TEMPORARY_EXIT_FILE + " 60\\n", "hang"});
  bool blocked = false;
  // A folder where the marker goes, placed once the client has cleared old markers.
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, [&] {
    if (!blocked && logged("Setting checkpoint interval to")) {
      blocked = work.write("slot/vorna_temporary_exit/keep", "");
    }
  }));
  ASSERT_TRUE(blocked);

  EXPECT_TRUE(logged("VM Temporary Exit File Detected.\n"));
  EXPECT_TRUE(logged("ERROR: Cannot record the temporary exit"));
  // The powered-off VM is not taken for a finished task.
  EXPECT_FALSE(logged("Virtual machine exited."));
  EXPECT_FALSE(slot_has("vorna_finish_called"));
  EXPECT_TRUE(run()["finish"].is_null());
  EXPECT_EQ(run()["exit"]["status"].number(), 0);
  EXPECT_EQ(count_commands({"unregistervm"}), 0u);
}

TEST_F(Endings, VmRemovalThatFailsAfterUnregisteringLeavesNothingRegistered) {
  // As VirtualBox does with a snapshot's image lost: unregistervm --delete fails, yet the VM
  // is gone and its media stay registered.
  home.add_fault("1 unregistered-then-in-use : unregistervm *");
  write_guest({"sleep 1", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0) << context();
  EXPECT_EQ(count_commands({"unregistervm"}), 1u) << "a VM already gone is not removed again";
  EXPECT_EQ(home.run({"-q", "list", "vms"}).output, "");
  EXPECT_EQ(home.run({"-q", "list", "hdds"}).output, "");
}

}  // namespace
}  // namespace e2e
