// What the program refuses before it builds a VM, and the runs without a full client
// session: standalone, registration only, a slot held by another process.
#include <fcntl.h>
#include <unistd.h>

#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

// Each test prepares a simulated VirtualBox host and a task, runs the program once through
// run_client or run_standalone, and then judges it by what it left behind: the client's report,
// the log, files in the slot and the recorded VBoxManage commands. Settings, faults and task files
// must be in place before that run. The two table-driven suites cover the refusals: a host or
// configuration problem ends in a temporary exit that keeps the task, a bad job file finishes it
// with an error code. The Startup tests cover runs that get further, stop at registration, have no
// client or meet a held lock.
struct REFUSAL_CASE {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;  // of the simulated host
  std::vector<std::string> faults;
  std::vector<std::string> options;
  // Each entry is the full text after the log prefix, without its newline.
  std::vector<std::string> log_lines;
  std::string reason;
  bool notice;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing row would be
// printed as raw bytes.
void PrintTo(const REFUSAL_CASE& c, std::ostream* out) { *out << c.name; }

class StartupRefusal : public SCENARIO, public ::testing::WithParamInterface<REFUSAL_CASE> {};

TEST_P(StartupRefusal, RetriesADayLaterWithoutBuildingAVm) {
  const REFUSAL_CASE& c = GetParam();
  for (const auto& setting : c.settings) home.set(setting.first, setting.second);
  for (const std::string& rule : c.faults) home.add_fault(rule);
  write_guest({"hang"});
  // A fatal assertion inside a helper only leaves that helper. The wrapper ends the test too, so
  // the checks below don't read the report of a run that failed.
  ASSERT_NO_FATAL_FAILURE(run_client(c.options));

  // The "): " in front and the newline behind pin the whole message. In HostInfoUnanswered,
  // "WARNING: Communication with VM Hypervisor failed." therefore isn't satisfied by the longer
  // line that goes on with "(Possibly Out of Memory).".
  for (const std::string& line : c.log_lines) EXPECT_TRUE(logged("): " + line + "\n")) << line;
  const JSON_VALUE& exit = run()["temporary_exit"];
  // 86400 s is 24 * 60 * 60, the day in the test's name.
  EXPECT_EQ(exit["delay"].number(), 86400);
  EXPECT_EQ(exit["reason"].text(), c.reason);
  EXPECT_EQ(exit["notice"].boolean(), c.notice);
  EXPECT_FALSE(slot_has("vorna_finish_called"));
  EXPECT_EQ(count_commands({"createvm"}), 0u);
  // The interval line must be absent as well: the refusal has to come before the program reports
  // its checkpoint settings.
  EXPECT_FALSE(logged("Detected: Minimum checkpoint interval"));
}

// The log and the temporary exit word the same refusal differently, so the version rows need both
// this text and UPGRADE. Those rows are also the ones that expect a notice.
const char REFUSED_VERSION[] = "Incompatible version of VirtualBox detected. Please upgrade to a later version.";
const char UPGRADE[] = "Incompatible version of VirtualBox detected; please upgrade.";
const char NO_ANSWER[] = "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.";

// The string "4.2.60r1" begins with "4.2.6", so that row expects the same refusal as 4.2.6r82870.
// The names returned by the lambda become part of the test names and must be unique within the
// suite.
INSTANTIATE_TEST_SUITE_P(
    Rows, StartupRefusal,
    ::testing::Values(
        REFUSAL_CASE{"SandboxWantsAWindow", {}, {}, {"--sandbox", "--vbox-window"},
                     {"Invalid configuration detected.",
                      "NOTE: VORNA cannot be installed as a service and run VirtualBox in headfull mode at the same "
                      "time."},
                     "Incompatible configuration detected.", false},
        REFUSAL_CASE{"Version4_2_6", {{"version", "4.2.6r82870"}}, {}, {}, {REFUSED_VERSION}, UPGRADE, true},
        REFUSAL_CASE{"Version4_2_18", {{"version", "4.2.18r88780"}}, {}, {}, {REFUSED_VERSION}, UPGRADE, true},
        REFUSAL_CASE{"Version4_3_0", {{"version", "4.3.0r89960"}}, {}, {}, {REFUSED_VERSION}, UPGRADE, true},
        REFUSAL_CASE{"Version4_2_60HasTheTextOf4_2_6", {{"version", "4.2.60r1"}}, {}, {}, {REFUSED_VERSION},
                     UPGRADE, true},
        REFUSAL_CASE{"HostInfoUnanswered", {{"hostinfo", "empty"}}, {}, {},
                     // Empty output also lacks the processor count; the later test's text wins.
                     {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
                      "WARNING: Communication with VM Hypervisor failed.", NO_ANSWER},
                     "Communication with VM Hypervisor failed.", false},
        REFUSAL_CASE{"KernelModuleMissing", {{"hostinfo", "kernel-module"}}, {}, {},
                     {"WARNING: The VirtualBox kernel modules are not loaded.",
                      "WARNING: Please update/recompile VirtualBox kernel drivers.", NO_ANSWER},
                     "Please update/recompile VirtualBox kernel drivers.", false},
        REFUSAL_CASE{"VersionCheckFails", {}, {"always code 0x80004005 : --version"}, {},
                     {"Could not detect VM Hypervisor. Rescheduling execution for a later date."},
                     "Detection of VM Hypervisor failed.", false}),
    [](const ::testing::TestParamInfo<REFUSAL_CASE>& info) { return std::string(info.param.name); });

struct JOB_FILE_CASE {
  const char* name;
  const char* text;  // nullptr: no job file at all
  // Expected in three places: the log line, the client's report and the finish file.
  int code;
  const char* line;
};

void PrintTo(const JOB_FILE_CASE& c, std::ostream* out) { *out << c.name; }

class BadJobFile : public SCENARIO, public ::testing::WithParamInterface<JOB_FILE_CASE> {};

TEST_P(BadJobFile, FinishesWithTheReadersCode) {
  const JOB_FILE_CASE& c = GetParam();
  // An empty text would still be a file, so a null pointer marks the missing one. The unlink is
  // asserted because the fixture is expected to have put a job file there already; otherwise the
  // row would test nothing.
  if (c.text) {
    write_task_file("vbox_job.xml", c.text);
  } else {
    ASSERT_EQ(unlink(work.file("task/vbox_job.xml").c_str()), 0);
  }
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  EXPECT_TRUE(logged(c.line)) << c.line;
  EXPECT_TRUE(logged("ERROR: Cannot parse job file: " + std::to_string(c.code) + "\n"));
  EXPECT_EQ(run()["finish"]["status"].number(), c.code);
  // A finish without a message writes the code alone, "-112\n" for example; the standalone test
  // below shows the form with message and notice.
  EXPECT_EQ(slot_file("vorna_finish_called"), std::to_string(c.code) + "\n");
  EXPECT_EQ(count_commands({"createvm"}), 0u);
}

// Truncated XML and a well-formed file with the wrong root share -112, while a file that can't be
// opened gives -108.
INSTANTIATE_TEST_SUITE_P(
    Files, BadJobFile,
    ::testing::Values(JOB_FILE_CASE{"CutShort", "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory", -112,
                                    "tarvane (7.5.26167): starting"},
                      JOB_FILE_CASE{"WrongRoot", "<job>\n</job>\n", -112, "tarvane (7.5.26167): starting"},
                      JOB_FILE_CASE{"Missing", nullptr, -108, "VBOX_JOB::parse(): can't open job file vbox_job.xml"}),
    [](const ::testing::TestParamInfo<JOB_FILE_CASE>& info) { return std::string(info.param.name); });

using Startup = SCENARIO;

TEST_F(Startup, CommandLineOptionsShapeTheVm) {
  write_guest({"sleep 1", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  // Fractions round up: 2.5 processors become 3 and 100.2 MB become 101, which rounding to nearest
  // would have made 100. The unknown option stands before the last one to show that it doesn't end
  // the run.
  ASSERT_NO_FATAL_FAILURE(run_client({}, {"--ncpus", "2.5", "--memory_size_mb", "100.2", "--trickle", "3600",
                                          "--unknown", "--vmimage"}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_TRUE(logged("Feature: Enabling trickle-ups (Interval: 3600.000000)\n"));
  EXPECT_EQ(count_commands({"modifyvm", "*", "--cpus", "3"}), 1u);
  EXPECT_EQ(count_commands({"modifyvm", "*", "--memory", "101"}), 1u);
  // --vmimage given last has no value: the usual disk.
  EXPECT_EQ(count_commands({"storageattach", "*", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
                            "0", "--type", "hdd", "--setuuid", "", "--medium", slot_path("vm_image.vdi")}),
            1u);
}

TEST_F(Startup, NumberedDiskImageAndFilesCopiedForTheGuest) {
  // One file that exists, one that is absent and one whose name leaves the folder. Neither of the
  // last two may stop the task, which still finishes with 0.
  write_job("  <copy_to_shared>input.dat</copy_to_shared>\n  <copy_to_shared>missing.dat</copy_to_shared>\n"
            "  <copy_to_shared>../outside.dat</copy_to_shared>\n");
  write_task_file("input.dat", "input for the guest");
  // The second argument names the disk image, which has to match the number given to --vmimage
  // below.
  write_guest({"sleep 1", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"}, "vm_image_3.vdi");
  ASSERT_NO_FATAL_FAILURE(run_client({}, {"--vmimage", "3"}));

  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_GE(count_commands({"storageattach", "*", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
                            "0", "--type", "hdd", "--setuuid", "", "--medium", slot_path("vm_image_3.vdi")}),
            1u);
  EXPECT_EQ(slot_file("shared/input.dat"), "input for the guest");
  EXPECT_TRUE(logged("Successfully copied 'input.dat' to the shared directory.\n"));
  EXPECT_TRUE(logged("Failed to copy 'missing.dat' to the shared directory.\n"));
  EXPECT_TRUE(logged("ERROR: Refusing file name '../outside.dat' from the job file"));
  EXPECT_FALSE(logged("copied '../outside.dat'"));
}

TEST_F(Startup, RegistrationOnlyBuildsTheVmAndStops) {
  write_guest({"hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}, {"--register_only"}));

  // Registration alone still reports a finish, with a nonzero status, and the VM created is
  // unregistered and deleted in the same run.
  EXPECT_EQ(run()["finish"]["status"].number(), -108);
  EXPECT_EQ(count_commands({"createvm"}), 1u);
  EXPECT_EQ(count_commands({"startvm"}), 0u);
  EXPECT_EQ(count_commands({"unregistervm", "*", "--delete"}), 1u);
  EXPECT_TRUE(slot_has("vbox_checkpoint.xml"));
  EXPECT_TRUE(logged("\n    Hypervisor System Log:\n\n"));
}

TEST_F(Startup, StandaloneRunNeedsNoClient) {
  // The completion file's lines are the exit code, the notice flag and the message: 0, 1 and
  // "alone" come back as "0\nalone\n\nnotice\n" in the finish file checked at the end.
  write_guest({"sleep 1", std::string("write ") + COMPLETION_FILE + " 0\\n1\\nalone\\n", "hang"});
  // With no client to set up the slot, the test places the job file there itself.
  ASSERT_TRUE(work.write("slot/vbox_job.xml", work.read("task/vbox_job.xml")));
  ASSERT_NO_FATAL_FAILURE(run_standalone({"--vmimage", "2"}));

  EXPECT_EQ(program_status, 0);
  EXPECT_TRUE(logged("Detected: Headless Mode Disabled\n"));
  EXPECT_TRUE(logged("VM Completion Message: alone\n.\n"));
  EXPECT_EQ(count_commands({"createvm", "--name", "vorna_standalone"}), 1u);
  EXPECT_EQ(count_commands({"modifyvm", "vorna_standalone", "--description", "standalone"}), 1u);
  // Without a client the VM gets a window, and --vmimage is not used.
  EXPECT_EQ(count_commands({"startvm", "vorna_standalone", "--type", "headless"}), 0u);
  // A pattern also matches commands that go on after its last word, so this count alone would
  // accept a headless start; the check above excludes it.
  EXPECT_EQ(count_commands({"startvm", "vorna_standalone"}), 1u);
  EXPECT_EQ(count_commands({"storageattach", "vorna_standalone", "*", "*", "*", "*", "*", "*", "*", "hdd", "*", "*",
                            "--medium", slot_path("vm_image.vdi")}),
            1u);
  EXPECT_EQ(slot_file("vorna_finish_called"), "0\nalone\n\nnotice\n");
}

TEST_F(Startup, SlotHeldByAnotherProcessIsRetriedLater) {
  write_guest({"hang"});
  int fd = open(slot_path("vorna_lockfile").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The empty braces zero l_start and l_len, and a length of 0 reaches to the end of the file, so
  // the whole file is locked.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
  // Not wrapped in ASSERT_NO_FATAL_FAILURE, which would return before close(fd). The lock belongs
  // to this process and must last for the whole run; closing the descriptor releases it, and only
  // then is a failure acted on.
  run_client({});
  close(fd);
  ASSERT_FALSE(HasFatalFailure());

  // A held lock is retried after ten minutes, not after the day that the refusals above ask for.
  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 600);
  EXPECT_EQ(run()["temporary_exit"]["reason"].text(), "Waiting to acquire lock");
  EXPECT_TRUE(logged("Can't acquire lockfile ("));
  EXPECT_TRUE(logged(") - waiting 35s\n"));
  EXPECT_TRUE(logged(") - exiting\n"));
  EXPECT_EQ(count_commands({"createvm"}), 0u);
}

}  // namespace
}  // namespace e2e
