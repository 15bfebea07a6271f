// A launch that fails is sorted into a later retry or a final end, by its result code and by
// the signatures VirtualBox leaves in the VM's log; then the VM must come online and stay
// reachable.
#include <cstdlib>

#include "lib/clock.h"
#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

// Expected reason of the temporary exit, both in the table below and in the test of a VM that
// refuses to power off.
const char CLEAN_UP[] = "VM environment needed to be cleaned up.";

// The rows fill this struct by position, so a new field belongs at the end with a default, as
// half_built shows; anywhere else it would shift the values of the existing rows. A row uses
// either reason or status, depending on retry_later, and leaves the other empty or 0.
struct LAUNCH_CASE {
  const char* name;
  std::vector<std::string> faults;
  std::vector<std::string> options;  // for the client
  std::string job;                   // elements after the base job
  bool retry_later;                  // temporary exit; otherwise a finish
  std::string reason;                // of the temporary exit
  int status;                        // of the finish; 1 means "any failure code"
  std::string note;                  // logged below an empty line
  bool torn_down;
  bool started;                      // startvm was run
  bool half_built = false;           // the build stopped after createvm
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const LAUNCH_CASE& c, std::ostream* out) { *out << c.name; }

class LaunchFailure : public SCENARIO, public ::testing::WithParamInterface<LAUNCH_CASE> {};

TEST_P(LaunchFailure, IsSortedIntoARetryOrAFinalEnd) {
  const LAUNCH_CASE& c = GetParam();
  for (const std::string& rule : c.faults) home.add_fault(rule);
  if (!c.job.empty()) write_job(c.job);
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client(c.options));

  if (c.retry_later) {
    EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 86400);
    EXPECT_EQ(run()["temporary_exit"]["reason"].text(), c.reason);
    EXPECT_FALSE(run()["temporary_exit"]["notice"].boolean());
    EXPECT_FALSE(slot_has("vorna_finish_called"));
    if (c.half_built) {
      // The retry builds it again rather than start what there is; the task's disk stays.
      EXPECT_EQ(home.run({"-q", "list", "vms"}).output, "");
      EXPECT_EQ(count_commands({"closemedium", "*", "*", "--delete"}), 0u);
    } else {
      EXPECT_EQ(count_commands({"unregistervm"}), 0u);
    }
  } else {
    ASSERT_FALSE(run()["finish"].is_null());
    if (c.status == 1) {
      EXPECT_NE(run()["finish"]["status"].number(), 0);
    } else {
      EXPECT_EQ(run()["finish"]["status"].number(), c.status);
    }
    EXPECT_FALSE(slot_has("vorna_temporary_exit"));
    EXPECT_EQ(count_commands({"unregistervm", "*", "--delete"}), c.torn_down ? 1u : 0u);
    EXPECT_TRUE(slot_has("vbox_checkpoint.xml"));
  }
  if (!c.note.empty()) {
    EXPECT_TRUE(logged("): \n" + c.note)) << "note:\n" << c.note;
  }
  EXPECT_EQ(count_commands({"startvm"}) > 0, c.started);
  EXPECT_FALSE(logged("Reporting VM Process ID to VORNA."));
}

// Last line of the firmware note; the table checks only how that note begins.
const char HARDWARE_NOTE_END[] = "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchFailure,
    ::testing::Values(
        LAUNCH_CASE{"QuitBeforeTheStart", {"1 delay 4 : createvm *"}, {"--at", "at 1 quit"}, "", true, CLEAN_UP, 0,
                    "    VORNA will be notified that it needs to clean up the environment.\n"
                    "    This is a temporary problem and so this job will be rescheduled for another time.\n",
                    false, false},
        LAUNCH_CASE{"AccelerationNeededOnAHostWithout", {}, {"--set", "host.p_features=fpu sse sse2"},
                    "  <os_name>Linux26_64</os_name>\n", true, "Please upgrade VORNA to the latest version.", 0, "",
                    false, false, true},
        LAUNCH_CASE{"ServiceUnavailable", {"always rpc : startvm *"}, {}, "", false, "", -148,
                    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
                    "    operation and this job cannot be recovered.\n",
                    false, true},
        LAUNCH_CASE{"SessionLocked", {"always code 0x80BB0007 : startvm *"}, {}, "", true, CLEAN_UP, 0,
                    "   NOTE: VM session lock error encountered.\n"
                    "    VORNA will be notified that it needs to clean up the environment.\n",
                    false, true},
        LAUNCH_CASE{"ExtensionsDisabledInFirmware", {"always powerup-fail VERR_VMX_MSR_LOCKED_OR_DISABLED : startvm *"},
                    {}, "", false, "", -148,
                    "   NOTE: VORNA has detected that your computer's processor supports hardware acceleration for\n",
                    true, true},
        LAUNCH_CASE{"ExtensionsDisabledInFirmwareSince50",
                    {"always powerup-fail VERR_VMX_MSR_ALL_VMX_DISABLED : startvm *"}, {}, "", false, "", -148,
                    "   NOTE: VORNA has detected that your computer's processor supports hardware acceleration for\n",
                    true, true},
        LAUNCH_CASE{"ExtensionsMissing", {"always powerup-fail VERR_VMX_NO_VMX : startvm *"}, {}, "", false, "", 1,
                    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured "
                    "to require\n",
                    true, true},
        LAUNCH_CASE{"ExtensionsHeldByAnotherHypervisor", {"always powerup-fail VERR_SVM_IN_USE : startvm *"}, {}, "",
                    true, "Forign VM Hypervisor locked hardware acceleration features.", 0,
                    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
                    "acceleration\n",
                    false, true},
        LAUNCH_CASE{"HostMemoryShortage", {"always powerup-fail VERR_NO_MEMORY : startvm *"}, {}, "", true,
                    "VM Hypervisor was unable to allocate enough memory to start VM.", 0,
                    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
                    "machine.\n",
                    false, true},
        LAUNCH_CASE{"HostShortOfLowMemory", {"always powerup-fail VERR_NO_LOW_MEMORY : startvm *"}, {}, "", true,
                    "VM Hypervisor was unable to allocate enough memory to start VM.", 0,
                    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
                    "machine.\n",
                    false, true},
        LAUNCH_CASE{"AnyOtherFailure", {"always code 0x80004005 : startvm *"}, {}, "", false, "", 1, "", true,
                    true},
        // The VM process exits with 1 during its start-up (no kernel driver): that 1 comes first
        // in VirtualBox's text and is no guest status; the result code of its Details line is.
        LAUNCH_CASE{"VmThatDiesDuringItsStartUp", {"always die-at-start : startvm *"}, {}, "", false, "",
                    static_cast<int>(0x80004005u), "", true, true}),
    [](const ::testing::TestParamInfo<LAUNCH_CASE>& info) { return std::string(info.param.name); });

class Launch : public SCENARIO {
 protected:
  // State polls from the VM's start to its first power-off. The online wait polls at most once a
  // second, so a slow host makes fewer of them, never more; a program that sat the five-minute
  // wait out would make one a second until the client stand-in's time limit ends it (140 s).
  size_t polls_while_starting() const {
    std::vector<WORDS> all = commands();
    size_t polls = 0;
    bool started = false;
    for (const WORDS& command : all) {
      if (command[0] == "startvm") started = true;
      if (!started) continue;
      if (command.size() > 2 && command[0] == "controlvm" && command[2] == "poweroff") break;
      polls += command[0] == "showvminfo";
    }
    return polls;
  }
};

TEST_F(Launch, FirmwareNoteEndsWithItsErrorCode) {
  home.add_fault("always powerup-fail VERR_SVM_DISABLED : startvm *");
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["finish"]["status"].number(), -148);
  EXPECT_TRUE(logged("    Please enable this feature in your computer's BIOS.\n"));
  EXPECT_TRUE(logged(HARDWARE_NOTE_END));
}

// Same fault as the AnyOtherFailure row, whose note is empty. For a code without an explanation of
// its own, the log must carry the hypervisor's logs and the failed command.
TEST_F(Launch, UnknownFailureReportsTheHypervisorLogs) {
  home.add_fault("always code 0x80004005 : startvm *");
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_TRUE(logged("\n    Hypervisor System Log:\n\n"));
  EXPECT_TRUE(logged("\n    VM Trace Log:\n\n"));
  EXPECT_TRUE(logged("Command: VBoxManage -q startvm"));
}

TEST_F(Launch, VmLeftRunningThatWillNotPowerOffIsRetriedLater) {
  write_guest({"hang"});
  // The first program is killed with its VM still running.
  ASSERT_NO_FATAL_FAILURE(run_client({"--at", "at 4 kill"}));
  ASSERT_EQ(run()["end_reason"].text(), "killed");
  home.add_fault("always code 0x80004005 : controlvm * poweroff");
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_EQ(run()["temporary_exit"]["reason"].text(), CLEAN_UP);
  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 86400);
  EXPECT_TRUE(logged("): \n   NOTE: VM was already running.\n"
                     "    VORNA will be notified that it needs to clean up the environment.\n"));
  EXPECT_EQ(count_commands({"startvm"}), 1u);
}

struct NO_PROCESS_CASE {
  const char* name;
  const char* fault;
  const char* exit_line;  // logged for startvm, or nullptr when it exits with 0
};

void PrintTo(const NO_PROCESS_CASE& c, std::ostream* out) { *out << c.name; }

class StartWithoutAVmProcess : public SCENARIO, public ::testing::WithParamInterface<NO_PROCESS_CASE> {};

TEST_P(StartWithoutAVmProcess, IsRetriedLaterWithNothingLeftRunning) {
  const NO_PROCESS_CASE& c = GetParam();
  home.add_fault(c.fault);
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  if (c.exit_line) {
    EXPECT_TRUE(logged(c.exit_line));
  } else {
    EXPECT_FALSE(logged("VBoxManage startvm exited"));
  }
  EXPECT_TRUE(logged("VM failed to start.\n"));
  EXPECT_TRUE(logged("): \n   NOTE: VirtualBox did not start the VM process.\n"));
  EXPECT_EQ(run()["temporary_exit"]["reason"].text(), "VM Hypervisor failed to start the VM.");
  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 86400);
  EXPECT_TRUE(run()["finish"].is_null());
  EXPECT_FALSE(slot_has("vorna_finish_called"));
  EXPECT_EQ(count_commands({"startvm"}), 1u);
  EXPECT_EQ(count_commands({"unregistervm"}), 0u);
  EXPECT_EQ(home.run({"-q", "list", "runningvms"}).output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StartWithoutAVmProcess,
    ::testing::Values(
        // startvm prints nothing, exits with 1 and starts no VM process.
        NO_PROCESS_CASE{"CodelessFailure", "always empty : startvm *", "VBoxManage startvm exited with status 1.\n"},
        // The VM runs, but its log never names its process.
        NO_PROCESS_CASE{"ProcessNeverNamed", "always nopid : startvm *", nullptr}),
    [](const ::testing::TestParamInfo<NO_PROCESS_CASE>& info) { return std::string(info.param.name); });

TEST_F(Launch, VmLeftInGuruMeditationIsPoweredOffBeforeTheStart) {
  write_guest({"sleep 4", "crash gurumeditation"});
  // The first program dies while its VM runs on into Guru Meditation.
  ASSERT_NO_FATAL_FAILURE(run_client({"--at", "at 3 kill"}));
  ASSERT_EQ(run()["end_reason"].text(), "killed");
  bool stuck = false;
  for (int i = 0; i < 300 && !stuck; ++i) {
    std::string vms = home.run({"-q", "list", "vms"}).output;  // "name" {uuid}
    size_t open = vms.find('{'), close = vms.find('}');
    if (open != std::string::npos && close != std::string::npos) {
      std::string uuid = vms.substr(open + 1, close - open - 1);
      stuck = home.run({"-q", "showvminfo", uuid, "--machinereadable"}).output.find("VMState=\"gurumeditation\"") !=
              std::string::npos;
    }
    if (!stuck) sleep_seconds(0.05);
  }
  ASSERT_TRUE(stuck) << context();
  write_guest({"sleep 1", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  size_t first_run_commands = commands().size();
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_FALSE(logged("(0x80bb0007)"));
  std::vector<WORDS> second = commands();
  second.erase(second.begin(), second.begin() + static_cast<long>(first_run_commands));
  long poweroff = -1, start = -1;
  for (size_t i = 0; i < second.size(); ++i) {
    if (poweroff < 0 && second[i].size() > 2 && second[i][0] == "controlvm" && second[i][2] == "poweroff") {
      poweroff = static_cast<long>(i);
    }
    if (start < 0 && second[i][0] == "startvm") start = static_cast<long>(i);
  }
  ASSERT_GE(poweroff, 0);
  EXPECT_LT(poweroff, start);
  EXPECT_EQ(count_commands({"startvm"}), 2u);
}

TEST_F(Launch, LostCommunicationWithVirtualBoxRetriesLater) {
  write_guest({"hang"});
  bool broken = false;
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, [&] {
    if (!broken && logged("Setting checkpoint interval to")) {
      // One unanswered poll is enough; later ones answer, so the power-off can be confirmed.
      home.add_fault("1 code 0x80004005 : showvminfo *");
      broken = true;
    }
  }));
  ASSERT_TRUE(broken);
  EXPECT_TRUE(logged("ERROR: Tarvane lost communication with VirtualBox, rescheduling task for a later time.\n"));
  EXPECT_EQ(run()["temporary_exit"]["reason"].text(), "VM job unmanageable, restarting later.");
  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 86400);
  EXPECT_GE(count_commands({"controlvm", "*", "poweroff"}), 1u);
}

// Far above what either test needs (an ending at once, a 4 s wait) and far below a full wait.
constexpr size_t FEW_POLLS = 30;

TEST_F(Launch, VmSeenStoppedAfterItsStartEndsTheOnlineWaitAtOnce) {
  // Every poll reads the VM aborted: it will never come online, and the five-minute wait
  // would only end in blaming the host.
  home.add_fault("always state aborted : showvminfo * --machinereadable");
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_LT(polls_while_starting(), FEW_POLLS) << context();
  EXPECT_FALSE(logged("NOTE: VM failed to enter an online state within the timeout period."));
  EXPECT_TRUE(logged("VM Premature Shutdown Detected.\n")) << context();
  ASSERT_FALSE(run()["finish"].is_null()) << context();
  EXPECT_NE(run()["finish"]["status"].number(), 0);
  EXPECT_EQ(home.run({"-q", "list", "vms"}).output, "");
}

TEST_F(Launch, IsoAndCacheDiskTaskStartsInAFreshSlot) {
  // No vm_image.vdi: the guest boots from the ISO and keeps its data on the cache disk, a file
  // VirtualBox has never seen (showhdinfo would answer for it all the same).
  write_job("  <enable_isocontextualization/>\n  <enable_cache_disk/>\n");
  write_guest({"sleep 1", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"}, "vm_isocontext.iso");
  write_task_file("vm_cache.vdi", "cache disk");
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  ASSERT_FALSE(run()["finish"].is_null()) << context();
  EXPECT_EQ(run()["finish"]["status"].number(), 0) << context();
  EXPECT_EQ(count_commands({"showhdinfo"}), 0u);
  for (const WORDS& command : commands()) {
    for (const char* verb : {"showvminfo", "snapshot", "unregistervm", "storagectl", "bandwidthctl", "controlvm"}) {
      if (command[0] == verb && command.size() > 1) {
        EXPECT_NE(command[1], "") << verb;
      }
    }
  }
  EXPECT_EQ(home.run({"-q", "list", "vms"}).output, "");
  EXPECT_EQ(home.run({"-q", "list", "hdds"}).output, "");
}

TEST_F(Launch, VmThatDoesNotComeOnlineInTimeIsRetriedLater) {
  // The program's seam shortens its five-minute wait; the path is the same.
  struct SHORT_WAIT {
    SHORT_WAIT() { setenv("TARVANE_ONLINE_WAIT_SECONDS", "4", 1); }
    ~SHORT_WAIT() { unsetenv("TARVANE_ONLINE_WAIT_SECONDS"); }
  } short_wait;
  // Stuck from the first moment: never active, so never online.
  write_guest({"crash gurumeditation"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_LT(polls_while_starting(), FEW_POLLS) << context();
  EXPECT_TRUE(logged("NOTE: VM failed to enter an online state within the timeout period.\n"));
  EXPECT_EQ(run()["temporary_exit"]["reason"].text(),
            "VM Hypervisor failed to enter an online state in a timely fashion.");
  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 86400);
  // The stuck VM is powered off, and neither the floppy handoff nor the loop follows.
  EXPECT_GE(count_commands({"controlvm", "*", "poweroff"}), 1u);
  EXPECT_FALSE(logged("Setting checkpoint interval to"));
}

}  // namespace
}  // namespace e2e
