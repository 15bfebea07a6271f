/*
 * Checks how a VBoxManage command becomes an argument vector and a trace line, how a result code
 * is read from its output, and how attempts are retried, logged, traced or cancelled. Apart from
 * one test that searches a PATH without VBoxManage, commands go to a fake child runner that gives
 * scripted replies and records what it was asked to run. A fake clock records the pauses between
 * attempts. A fake runner takes effect when constructed and gives way to the previous one when
 * destroyed, so one made inside a loop hides the fixture's own for that round. The trace files are
 * written to the current directory and read back through the temporary directory.
 */
#include "vm/vbm_runner.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/fake_clock.h"
#include "tests/temp_dir.h"
#include "vm/fake_child_runner.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Has the "Details: code" line, so the code is found by that marker; it is one of the two busy
// codes, which are retried even without retry_failures.
const char* const LOCKED_OUTPUT =
    "VBoxManage: error: The machine 'vorna_x' is already locked for a session (or being unlocked)\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component MachineWrap, "
    "interface IMachine, callee nsISupports\n";
// Says "Code" without "Details: ", so the marker search fails and the code comes from the first
// "(0x" instead. It is the other busy code.
const char* const UNREACHABLE_OUTPUT =
    "VBoxManage: error: Failed to create the VirtualBox object!\n"
    "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed "
    "(extended info not available)\n";
// Stands for failures that are not busy codes: retried only with retry_failures, with a constant
// pause and without notes.
const char* const ORDINARY_OUTPUT =
    "VBoxManage: error: Could not find a registered machine named 'vorna_x'\n"
    "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, "
    "interface IVirtualBox, callee nsISupports\n";

// Counts occurrences that do not overlap. The piece must not be empty, or the search would advance
// by zero and never end.
int count_of(const std::string& text, const std::string& piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

// The rows fix the order of the rules: a "Details: code" line beats an earlier "(0x", and the RPC
// text beats both. The marker counts only if "(0x" follows on the same line, so in the last row
// the search falls back to the first "(0x" and gives 1. An upper-case "(0X" is not recognised and
// gives 0, while a missing ")" lets the number run to the end of the output.
TEST(ResultCode, ReadFromOutput) {
  struct CASE {
    const char* output;
    // Unsigned because codes such as 0x80BB0007 do not fit a positive int; the comparison casts
    // them to the negative int that result_code_of returns.
    unsigned int code;
  } cases[] = {
      {"Waiting for VM \"x\" to power on...\nVM \"x\" has been successfully started.\n", 0},
      {"", 0},
      {LOCKED_OUTPUT, 0x80BB0007u},
      {"error: Details: code VBOX_E_OBJECT_IN_USE (0x80BB000C), component X\n", 0x80BB000Cu},
      {"first (0x80bb0001) then (0x80004005)\n", 0x80BB0001u},
      {"Progress state: NS_ERROR_FAILURE\nerror: code NS_ERROR_FAILURE (0x80004005) RPC_S_SERVER_UNAVAILABLE\n",
       0x800706BAu},
      {"RPC_S_SERVER_UNAVAILABLE only\n", 0x800706BAu},
      {"Power up failed (vrc=VERR_VMX_NO_VMX, rc=E_FAIL (0X80004005))\n", 0},
      {"code (0x80bb0007", 0x80BB0007u},
      // A VM process that dies during its start: its exit code comes first, the result after.
      {"Waiting for VM \"t\" to power on...\n"
       "VBoxManage: error: The virtual machine 't' has terminated unexpectedly during startup with exit code 1 "
       "(0x1)\n"
       "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface IMachine\n",
       0x80004005u},
      {"error: exit code 1 (0x1)\nerror: Details: code E_FAIL (0x80004005)\n"
       "error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c)\n",
       0x80004005u},
      {"(0x1) Details: code without a number\nlater (0x80bb0001)\n", 0x1u},
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(static_cast<int>(c.code), result_code_of(c.output)) << c.output;
  }
}

// Blanks, "$(x)" and an empty text must each stay one argument, since no shell splits or expands
// them. The quotes belong to the line alone; in the vector they would become part of the name or
// path.
TEST(VbmCommand, EachValueIsOneArgumentAndQuotedOnlyInTheLine) {
  VBM_COMMAND command{"storageattach"};
  command.value("vorna_a b").word("--port").number(0).word("--setuuid").value("").word("--medium").value(
      "/slot dir/$(x).vdi");
  EXPECT_THAT(command.argv(), ElementsAre("VBoxManage", "-q", "storageattach", "vorna_a b", "--port", "0",
                                          "--setuuid", "", "--medium", "/slot dir/$(x).vdi"));
  EXPECT_EQ("VBoxManage -q storageattach \"vorna_a b\" --port 0 --setuuid \"\" --medium \"/slot dir/$(x).vdi\"",
            command.line());
}

// Gives each test its own directory, clock and runner, so trace files, pauses and recorded
// commands start empty.
class VbmPopenTest : public ::testing::Test {
 protected:
  TEMP_DIR slot{true};
  FAKE_CLOCK clock;
  FAKE_CHILD_RUNNER runner;
  std::string output;
};

// With a busy code the pause doubles from the second failure on: 1, 2, 4, 8, 16. After the sixth
// attempt retries is 5, which ends the loop before another pause. An ordinary failure never
// doubles the delay, hence five pauses of 1 second.
TEST_F(VbmPopenTest, RetriesAndPausesByCode) {
  struct CASE {
    const char* name;
    const char* output;
    bool retry_failures;
    size_t attempts;
    std::vector<double> pauses;
  } cases[] = {
      {"lock, no retry", LOCKED_OUTPUT, false, 6, {1, 2, 4, 8, 16}},
      {"lock, retry", LOCKED_OUTPUT, true, 6, {1, 2, 4, 8, 16}},
      {"unreachable, no retry", UNREACHABLE_OUTPUT, false, 6, {1, 2, 4, 8, 16}},
      {"ordinary, no retry", ORDINARY_OUTPUT, false, 1, {}},
      {"ordinary, retry", ORDINARY_OUTPUT, true, 6, {1, 1, 1, 1, 1}},
      {"success", "ok\n", true, 1, {}},
  };
  for (const CASE& c : cases) {
    // Fresh fakes for each row, so that attempts and pauses of earlier rows are not counted again.
    FAKE_CLOCK own_clock;
    FAKE_CHILD_RUNNER own_runner;
    own_runner.answer("showvminfo", c.output);
    // A command with no VM argument at all passes the empty-name check: position 1 lies outside
    // its one-element argument list.
    vbm_popen(VBM_COMMAND{"showvminfo"}, output, "VM state", false, c.retry_failures, false);
    EXPECT_EQ(c.attempts, own_runner.commands.size()) << c.name;
    EXPECT_EQ(c.pauses, own_clock.pauses()) << c.name;
  }
}

// Each attempt replaces output, so only the text of the successful third one remains. The two
// failures before it cost pauses of 1 and 2 seconds, although retry_failures is off.
TEST_F(VbmPopenTest, BusyCodeThenSuccessStopsEarly) {
  runner.answer("startvm", {FAKE_REPLY{LOCKED_OUTPUT}, FAKE_REPLY{LOCKED_OUTPUT}, FAKE_REPLY{"started\n"}});
  EXPECT_EQ(0, vbm_popen(VBM_COMMAND{"startvm"}, output, "start VM", true, false, false));
  EXPECT_EQ(3u, runner.commands.size());
  EXPECT_EQ((std::vector<double>{1, 2}), clock.pauses());
  EXPECT_EQ("started\n", output);
}

// Six attempts meet the lock, yet the note appears once, because append_note skips a note whose
// key is already there. The notes join output before the log entry is written, so the caller and
// the log see the same text.
TEST_F(VbmPopenTest, LoggedFailureCarriesTheNotesOnce) {
  runner.answer("createvm", LOCKED_OUTPUT);
  VBM_COMMAND command{"createvm", "--name"};
  command.value("vorna_x");
  testing::internal::CaptureStderr();
  int result = vbm_popen(command, output, "create", true, false, false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(static_cast<int>(0x80BB0007u), result);
  EXPECT_EQ(std::string(LOCKED_OUTPUT) +
                "\nNotes:\n\n"
                "Another VirtualBox management application has locked the session for\n"
                "this VM. VORNA cannot properly monitor this VM\n"
                "and so this job will be aborted.\n\n",
            output);
  EXPECT_EQ(1, count_of(log, "Another VirtualBox management"));
  // The code is logged as a signed decimal: 0x80BB0007 is 2159738887, less 4294967296 gives
  // -2135228409.
  EXPECT_THAT(log, HasSubstr("): Error in create for VM: -2135228409\nCommand:\nVBoxManage -q createvm --name "
                             "\"vorna_x\"\nOutput:\n" +
                             output + "\n"));
}

// The note of each busy code is kept across attempts, even when a later attempt fails with the
// other code.
TEST_F(VbmPopenTest, MixedBusyCodesCollectBothNotes) {
  runner.answer("list", {FAKE_REPLY{UNREACHABLE_OUTPUT}, FAKE_REPLY{LOCKED_OUTPUT}, FAKE_REPLY{UNREACHABLE_OUTPUT}});
  testing::internal::CaptureStderr();
  vbm_popen(VBM_COMMAND{"list", "hostinfo"}, output, "host info", true, false, false);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, count_of(output, "Unable to communicate with VirtualBox.  VirtualBox may need to\nbe reinstalled.\n\n"));
  EXPECT_EQ(1, count_of(output, "Another VirtualBox management application"));
  // The heading "\nNotes:\n\n" is 9 characters long, so the first note must start right behind it.
  // That is the unreachable note, because notes stand in the order in which their codes first came
  // up.
  EXPECT_EQ(output.find("Unable to communicate"), output.find("\nNotes:\n\n") + 9);
}

// Without log_error the output also stays as the child printed it, since notes are added only when
// the failure is logged.
TEST_F(VbmPopenTest, SilentWithoutLogError) {
  runner.answer("showvminfo", ORDINARY_OUTPUT);
  testing::internal::CaptureStderr();
  int result = vbm_popen(VBM_COMMAND{"showvminfo"}, output, "VM state", false, false, false);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(static_cast<int>(0x80BB0001u), result);
  EXPECT_EQ(ORDINARY_OUTPUT, output);
}

// The check comes before the first attempt, so neither retry_failures nor trace has an effect:
// nothing is run and no trace file appears.
TEST_F(VbmPopenTest, CommandAddressingAVmByAnEmptyNameIsNeverRun) {
  VBM_COMMAND snapshot_list{"snapshot"};
  snapshot_list.value("").word("list");
  VBM_COMMAND remove{"unregistervm"};
  remove.value("").word("--delete");
  // Here the VM is named after the subcommand, at position 2 of the arguments, where the other
  // three commands have it at position 1.
  VBM_COMMAND share{"sharedfolder", "add"};
  share.value("").word("--name").value("shared");
  VBM_COMMAND state{"showvminfo"};
  state.value("").word("--machinereadable");
  for (const VBM_COMMAND& command : {snapshot_list, remove, share, state}) {
    FAKE_CHILD_RUNNER own;
    TEMP_DIR own_slot{true};
    // Old text shows that a refused command still clears output, so a caller cannot take an
    // earlier answer for this one.
    output = "left from before";
    testing::internal::CaptureStderr();
    EXPECT_EQ(-161, vbm_popen(command, output, "delete VM", true, true, true)) << command.line();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(own.commands.empty()) << command.line();
    EXPECT_EQ("", output);
    EXPECT_FALSE(own_slot.exists("vbox_replay.txt"));
    EXPECT_THAT(log, HasSubstr("A VBoxManage command without a VM name was not run: " + command.line()));
  }
  // A medium's path or a VM's name that is not empty runs as usual.
  VBM_COMMAND named{"snapshot"};
  named.value("vorna_x").word("list");
  // closemedium is not among the commands that address a VM, so machine_argument gives 0 and its
  // empty value is passed on.
  VBM_COMMAND medium{"closemedium", "disk"};
  medium.value("");
  for (const VBM_COMMAND& command : {named, medium}) {
    FAKE_CHILD_RUNNER own;
    vbm_popen(command, output, "x", false, false, false);
    EXPECT_EQ(1u, own.commands.size()) << command.line();
  }
}

// Tracing happens inside the retry loop, so one call leaves six entries in each file, independent
// of log_error.
TEST_F(VbmPopenTest, TraceRecordsEveryAttempt) {
  runner.answer("showvminfo", ORDINARY_OUTPUT);
  VBM_COMMAND command{"showvminfo"};
  command.value("vorna_x").word("--machinereadable");
  vbm_popen(command, output, "registration detection", false, true, true);
  std::string line = "VBoxManage -q showvminfo \"vorna_x\" --machinereadable";
  std::string replay;
  for (int i = 0; i < 6; ++i) replay += line + "\n";
  EXPECT_EQ(replay, slot.read("vbox_replay.txt"));

  std::string trace = slot.read("vbox_trace.txt");
  std::string body = " (" + std::to_string(getpid()) +
                     "): \nCommand: VBoxManage -q showvminfo \"vorna_x\" --machinereadable\nExit Code: "
                     "-2135228415\nOutput:\n" + ORDINARY_OUTPUT + "\n";
  // Only the length of this sample matters: 19 characters, the width of the time stamp before each
  // entry.
  const size_t stamp = std::string("2024-05-01 10:00:00").size();
  // Must hold before the loop below, which steps through the trace by a fixed entry size and
  // indexes it without further checks.
  ASSERT_EQ(6 * (stamp + body.size()), trace.size()) << trace;
  for (size_t at = 0; at < trace.size(); at += stamp + body.size()) {
    for (size_t i = 0; i < stamp; ++i) {
      // A pattern for the stamp: "0" stands for a digit, any other character for itself. The time
      // itself is not compared.
      const char expected = std::string("0000-00-00 00:00:00")[i];
      if (expected == '0') EXPECT_TRUE(isdigit(static_cast<unsigned char>(trace[at + i]))) << trace;
      else EXPECT_EQ(expected, trace[at + i]) << trace;
    }
    EXPECT_EQ(body, trace.substr(at + stamp, body.size()));
  }
  EXPECT_EQ(6, count_of(trace, std::string("Output:\n") + ORDINARY_OUTPUT + "\n"));
}

// Entries are appended across calls, and the second command leaves none because its trace argument
// is false.
TEST_F(VbmPopenTest, TraceFilesGrowAcrossCommands) {
  vbm_popen(VBM_COMMAND{"--version"}, output, "version check", true, true, true);
  vbm_popen(VBM_COMMAND{"list", "hostinfo"}, output, "host info", true, true, false);
  vbm_popen(VBM_COMMAND{"list", "extpacks"}, output, "extpack detection", false, false, true);
  EXPECT_EQ("VBoxManage -q --version\nVBoxManage -q list extpacks\n", slot.read("vbox_replay.txt"));
  EXPECT_EQ(2, count_of(slot.read("vbox_trace.txt"), "Exit Code: 0\n"));
}

// Shell characters and inner quotes must reach the child unchanged. The untranslated locale
// matters because the result code is looked for behind fixed English words.
TEST_F(VbmPopenTest, ChildGetsTheArgumentVectorLimitAndUntranslatedLocale) {
  VBM_COMMAND command{"modifyvm"};
  command.value("vm name; rm -rf /").word("--description").value("a \"quoted\" text");
  vbm_popen(command, output, "modifydescription", false, false, true);
  ASSERT_EQ(1u, runner.argvs.size());
  EXPECT_THAT(runner.argvs[0], ElementsAre("VBoxManage", "-q", "modifyvm", "vm name; rm -rf /", "--description",
                                           "a \"quoted\" text"));
  EXPECT_EQ(VBOXMANAGE_TIME_LIMIT, runner.last_time_limit);
  // Fixes the number as well as the constant, 15 * 60, so a changed limit is noticed here.
  EXPECT_EQ(900, runner.last_time_limit);
  EXPECT_THAT(runner.last_environment, testing::Contains(std::string("LC_ALL=") + untranslated_locale()));
  // within returns a reference to the temporary command, which lives until the end of this full
  // statement and so outlasts the call.
  vbm_popen(VBM_COMMAND{"showvminfo"}.within(60), output, "VM state", false, false, false);
  EXPECT_EQ(60, runner.last_time_limit);
}

// run_attempt looks at cut_short before it reads the output, so the lock code in the reply is
// never seen. The cancellation is logged twice, once by the attempt and once as the final failure,
// and the trace records -1000.
TEST_F(VbmPopenTest, CancelledCommandIsNeitherRetriedNorPausedFor) {
  CHILD_OUTCOME cut = FAKE_REPLY::started_normally();
  cut.cut_short = true;
  cut.wait_status = SIGTERM;
  // Even a busy code, always retried otherwise, gives way to the client's request.
  runner.answer("snapshot", {FAKE_REPLY{LOCKED_OUTPUT, cut, {}}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(VBOXMANAGE_CANCELLED, vbm_popen(VBM_COMMAND{"snapshot", "take"}, output, "snapshot", true, true, true));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, runner.commands.size());
  EXPECT_TRUE(clock.pauses().empty());
  EXPECT_THAT(log, HasSubstr("): VBoxManage was stopped unfinished, to obey the client's request: "
                             "VBoxManage -q snapshot take\n"));
  EXPECT_THAT(log, HasSubstr("Error in snapshot for VM: -1000\n"));
  EXPECT_EQ(1, count_of(slot.read("vbox_trace.txt"), "Exit Code: -1000\n"));
}

// The rows fix which cause wins: not started, then cut short, then timed out, then a code in the
// output, and only then death by a signal.
TEST_F(VbmPopenTest, ChildFailuresBecomeCodes) {
  CHILD_OUTCOME not_started;
  // Error number 2 is ENOENT, the one for which vbm_popen also logs where the program was
  // searched; run_vboxmanage_once does not.
  not_started.error_number = 2;
  CHILD_OUTCOME timed_out = FAKE_REPLY::started_normally();
  timed_out.timed_out = true;
  CHILD_OUTCOME killed = FAKE_REPLY::started_normally();
  killed.wait_status = SIGSEGV;  // the wait status of a child ended by that signal
  CHILD_OUTCOME exited_badly = FAKE_REPLY::started_normally();
  // A wait status holds the exit status in its second byte, so 1 << 8 means a normal exit with
  // status 1.
  exited_badly.wait_status = 1 << 8;
  CHILD_OUTCOME cut = killed;
  cut.cut_short = true;
  CHILD_OUTCOME cut_at_the_limit = cut;
  // Both flags are set, and cancellation must win, or the caller would see a timeout instead of
  // the client's request.
  cut_at_the_limit.timed_out = true;
  struct CASE {
    const char* name;
    CHILD_OUTCOME outcome;
    const char* output;
    int result;
  } cases[] = {
      {"not started", not_started, "", -108},
      {"timed out", timed_out, "0%...10%...", -182},
      {"timed out after a code", timed_out, LOCKED_OUTPUT, -182},
      {"killed", killed, "Waiting for VM", -148},
      {"killed after a code", killed, ORDINARY_OUTPUT, static_cast<int>(0x80BB0001u)},
      {"exit status 1 without code", exited_badly, "VM has been successfully started.\n", 0},
      {"cut short", cut, "Waiting for VM", -1000},
      {"cut short after a code", cut, ORDINARY_OUTPUT, -1000},
      {"cut short, then at the limit", cut_at_the_limit, "", -1000},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("startvm", {FAKE_REPLY{c.output, c.outcome, {}}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, run_vboxmanage_once(VBM_COMMAND{"startvm"}, output)) << c.name;
    std::string log = testing::internal::GetCapturedStderr();
    if (!c.outcome.started) EXPECT_THAT(log, HasSubstr("): vbm_popen popen failed! (2).\n"));
    else if (c.outcome.cut_short) EXPECT_THAT(log, HasSubstr("client's request: VBoxManage -q startvm\n")) << c.name;
    else EXPECT_EQ("", log) << c.name;
  }
}

// The exit status is consulted only when the output gave no code, so a marked command that prints
// one still returns that code rather than -1001.
TEST_F(VbmPopenTest, ExitStatusFailsOnlyCommandsMarkedForIt) {
  CHILD_OUTCOME exit_0 = FAKE_REPLY::started_normally();
  CHILD_OUTCOME exit_1 = FAKE_REPLY::started_normally();
  exit_1.wait_status = 1 << 8;
  struct CASE {
    const char* name;
    CHILD_OUTCOME outcome;
    const char* output;
    int marked;
    int unmarked;
  } cases[] = {
      {"exit 0", exit_0, "", 0, 0},
      {"exit 1 with an error line", exit_1, "VBoxManage: error: The operation could not be completed\n", -1001, 0},
      {"exit 1 without output", exit_1, "", -1001, 0},
      {"exit 1 with a code", exit_1, ORDINARY_OUTPUT, static_cast<int>(0x80BB0001u),
       static_cast<int>(0x80BB0001u)},
  };
  for (const CASE& c : cases) {
    FAKE_CHILD_RUNNER own;
    own.answer("modifyvm", {FAKE_REPLY{c.output, c.outcome, {}}});
    VBM_COMMAND command{"modifyvm"};
    EXPECT_EQ(c.unmarked, run_vboxmanage_once(command, output)) << c.name;
    // exit_status_counts changes the command itself, so the unmarked run has to come first.
    EXPECT_EQ(c.marked, run_vboxmanage_once(command.exit_status_counts(), output)) << c.name;
  }
}

// One attempt without retry_failures and six with it make the 7 commands, while each call logs its
// final failure once.
TEST_F(VbmPopenTest, UnstartableCommandIsRetriedOnlyWhenAsked) {
  CHILD_OUTCOME not_started;
  not_started.error_number = 2;
  runner.answer("", {FAKE_REPLY{"", not_started, {}}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(-108, vbm_popen(VBM_COMMAND{"list", "hostinfo"}, output, "host info", true, false, true));
  EXPECT_EQ(-108, vbm_popen(VBM_COMMAND{"list", "hostinfo"}, output, "host info", true, true, true));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(7u, runner.commands.size());
  EXPECT_EQ(2, count_of(log, "Error in host info for VM: -108\n"));
  EXPECT_THAT(slot.read("vbox_trace.txt"), HasSubstr("Exit Code: -108\n"));
}

// Asks every child to stop from the first question on.
class STOPPING_WATCH : public CHILD_WATCH {
 public:
  // Remembers the watch that was installed before, so that the destructor can put it back and
  // later tests are not cancelled.
  STOPPING_WATCH() { previous_ = install_child_watch(this); }
  ~STOPPING_WATCH() override { install_child_watch(previous_); }
  bool stop_waiting() override { return true; }

 private:
  CHILD_WATCH* previous_;
};

// The watch is asked after a failed attempt and before the pause, so the first attempt runs to its
// end. It is traced with its own code, -2135228409, and only then does the result become
// VBOXMANAGE_CANCELLED; trace and return value differ here.
TEST_F(VbmPopenTest, RetriesEndWhenTheWatchAsksToStop) {
  STOPPING_WATCH watch;
  runner.answer("", LOCKED_OUTPUT);
  EXPECT_EQ(VBOXMANAGE_CANCELLED, vbm_popen(VBM_COMMAND{"controlvm", "pause"}, output, "pause VM", false, true, true));
  EXPECT_EQ(1u, runner.commands.size());
  EXPECT_TRUE(clock.pauses().empty());
  EXPECT_EQ(1, count_of(slot.read("vbox_trace.txt"), "Exit Code: -2135228409\n"));
}

// Installs no fake runner, so the real search for the program takes place; the fake clock still
// takes the five pauses between the attempts.
TEST(VbmPopenOnTheHost, MissingVBoxManageIsNamedWithThePathSearchedOnce) {
  TEMP_DIR slot{true};
  FAKE_CLOCK clock;
  // Writing a file creates the directory "empty", while "nowhere" is never created. The search
  // thus meets both a directory without the program and a missing one.
  ASSERT_TRUE(slot.write("empty/.keep", ""));
  const char* old_path = getenv("PATH");
  // Copied because the setenv below may invalidate the text getenv points to.
  std::string kept = old_path ? old_path : "";
  std::string searched = slot.file("empty") + ":" + slot.file("nowhere");
  setenv("PATH", searched.c_str(), 1);
  testing::internal::CaptureStderr();
  std::string output;
  int result = vbm_popen(VBM_COMMAND{"--version"}, output, "version check", true, true, true);
  std::string log = testing::internal::GetCapturedStderr();
  // A PATH that was unset is removed again instead of being left empty, as the two are not the
  // same to a program search.
  if (old_path) setenv("PATH", kept.c_str(), 1);
  else unsetenv("PATH");
  EXPECT_EQ(-108, result);
  EXPECT_EQ(6, count_of(log, "vbm_popen popen failed! (2).\n"));
  // The searched path is logged after the retry loop, hence once, against six messages from the
  // single attempts.
  EXPECT_EQ(1, count_of(log, "): ERROR: 'VBoxManage' was not found on PATH (" + searched + ").\n")) << log;
}

// The tests that create a fake runner inside a loop rely on this restoring. Addresses are
// compared, because current_child_runner returns a reference to the installed object.
TEST(RunnerInstall, FakeReplacesAndRestores) {
  CHILD_RUNNER* before = &current_child_runner();
  {
    FAKE_CHILD_RUNNER fake;
    EXPECT_EQ(&fake, &current_child_runner());
  }
  EXPECT_EQ(before, &current_child_runner());
}

}  // namespace
