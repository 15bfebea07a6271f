// End-to-end: the stand-in driven through its command line the way the program drives it.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "sim/vbox/sim_test_support.h"

namespace simvbox {
namespace {

// Collects the identifiers in the order of the listing, which lets the tests address the snapshots
// by position.
std::vector<std::string> snapshot_uuids(const std::string& listing) {
  std::vector<std::string> uuids;
  // The search text is seven characters long, hence at + 7; the identifier ends before the next
  // closing parenthesis.
  for (size_t at = listing.find("(UUID: "); at != std::string::npos; at = listing.find("(UUID: ", at + 1)) {
    uuids.push_back(listing.substr(at + 7, listing.find(')', at) - at - 7));
  }
  return uuids;
}

// "HH:MM:SS.ffffff " at the start of the line.
bool stamped(const std::string& line) {
  // A d stands for a digit and other characters for themselves. The final blank is part of the
  // form, so a line shorter than 16 characters fails at once.
  const std::string form = "dd:dd:dd.dddddd ";
  if (line.size() < form.size()) return false;
  for (size_t i = 0; i < form.size(); i++) {
    bool digit = isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
  }
  return true;
}

// A zombie counts as gone: it waits only for init to reap it.
bool alive(long pid) {
  // A missing process gives no closing parenthesis and so counts as gone. Otherwise the state
  // letter stands two characters after the last one, past a blank.
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return pid > 0 && paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

class LifecycleTest : public SIM_FIXTURE {};

// Follows one machine through its whole life: configure, start, pause, snapshot, save, restore,
// power off and delete. Each step relies on the state left by the one before, so moving a command
// can change what the later ones are expected to return.
TEST_F(LifecycleTest, CreateRunCheckpointAndTearDown) {
  // The text lacks the marker line, so it is not a script and the VM keeps running until it is
  // told otherwise.
  make_vm("job", "not a guest script: the guest idles");
  ok({"-q", "modifyvm", "job", "--memory", "512", "--cpus", "2", "--nic1", "nat", "--natdnsproxy1", "on",
      "--cableconnected1", "off"});
  ok({"-q", "modifyvm", "job", "--natpf1", ",tcp,127.0.0.1,8080,,80"});
  ok({"-q", "bandwidthctl", "job", "add", "job_net", "--type", "network", "--limit", "1024G"});
  std::string info = ok({"-q", "showvminfo", "job", "--machinereadable"});
  EXPECT_NE(std::string::npos, info.find("name=\"job\"\n"));
  EXPECT_NE(std::string::npos, info.find("memory=512\n"));
  EXPECT_NE(std::string::npos, info.find("cableconnected1=\"off\""));
  EXPECT_NE(std::string::npos, info.find("\"Hard Disk Controller-0-0\"=\"" + slot_ + "/job.vdi\""));
  EXPECT_EQ("poweroff", state("job"));

  std::string started = ok({"-q", "startvm", "job", "--type", "headless"});
  EXPECT_NE(std::string::npos,
            started.find("Waiting for VM \"job\" to power on...\nVM \"job\" has been successfully started.\n"));
  ASSERT_TRUE(reaches("job", "running"));
  // Kept for later: after savestate this same process is expected to disappear, and the next start
  // creates another.
  long pid = vm_pid("job");
  ASSERT_TRUE(alive(pid));
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  // After the last parenthesis come a blank, the state letter and another blank, so the parent's
  // pid begins four characters on.
  EXPECT_NE(getpid(), atol(stat.c_str() + stat.rfind(')') + 4)) << "the VM process is not our child";
  EXPECT_NE(getsid(0), getsid(static_cast<pid_t>(pid))) << "the VM process runs in a session of its own";
  // The running VM holds the machine: its cable goes through the session.
  RUN_RESULT locked = run({"-q", "modifyvm", "job", "--cableconnected1", "on"});
  EXPECT_NE(std::string::npos, locked.output.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)")) << locked.output;
  ok({"-q", "controlvm", "job", "setlinkstate1", "on"});

  ok({"-q", "controlvm", "job", "pause"});
  EXPECT_EQ("paused", state("job"));
  // Two snapshots are taken during one pause so that the older can be deleted while the newer
  // stays current, which the asterisk in the listing marks.
  ok({"-q", "snapshot", "job", "take", "vorna_10"});
  ok({"-q", "snapshot", "job", "take", "vorna_20"});
  ok({"-q", "controlvm", "job", "resume"});
  EXPECT_EQ("running", state("job"));
  std::string listing = ok({"-q", "snapshot", "job", "list"});
  std::vector<std::string> uuids = snapshot_uuids(listing);
  ASSERT_EQ(2u, uuids.size()) << listing;
  EXPECT_NE(std::string::npos, listing.find("Name: vorna_20 (UUID: " + uuids[1] + ") *"));
  ok({"-q", "snapshot", "job", "delete", uuids[0]});
  listing = ok({"-q", "snapshot", "job", "list"});
  // Comparing the whole vector shows both that the first snapshot is gone and that the second kept
  // its identifier.
  EXPECT_EQ(std::vector<std::string>{uuids[1]}, snapshot_uuids(listing));

  ok({"-q", "controlvm", "job", "savestate"});
  EXPECT_EQ("saved", state("job"));
  // Polled, because the process may take a moment to exit after the state already reads saved.
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  ok({"-q", "startvm", "job", "--type", "headless"});
  ASSERT_TRUE(reaches("job", "running"));
  // The log must show that this start continued from the saved state instead of booting afresh.
  EXPECT_NE(std::string::npos, vm_log("job").find("Console: Machine state changed to 'Restoring'"));
  ok({"-q", "controlvm", "job", "poweroff"});
  EXPECT_EQ("poweroff", state("job"));
  // Restoring needs a machine that is not running, hence the poweroff before it; the refusal for a
  // running one is checked in RefusesWhatVirtualBoxRefuses.
  ok({"-q", "snapshot", "job", "restorecurrent"});
  EXPECT_EQ("saved", state("job")) << "a snapshot of a running VM restores to a saved state";

  ok({"-q", "snapshot", "job", "delete", uuids[1]});
  // With the last snapshot gone, list ends with status 1 and a message, so a caller must not take
  // that status for a broken machine.
  EXPECT_EQ(1, run({"-q", "snapshot", "job", "list"}).status);
  EXPECT_NE(std::string::npos,
            run({"-q", "snapshot", "job", "list"}).output.find("This machine does not have any snapshots"));
  ok({"-q", "bandwidthctl", "job", "remove", "job_net"});
  // Removing the controller detaches the disk first. Without this step unregistervm --delete would
  // delete job.vdi along with the machine, as the next test shows.
  ok({"-q", "storagectl", "job", "--name", "Hard Disk Controller", "--remove"});
  ok({"-q", "unregistervm", "job", "--delete"});
  EXPECT_NE(std::string::npos,
            run({"-q", "showvminfo", "job", "--machinereadable"}).output.find("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"));
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/job")) << "the settings folder goes";
  EXPECT_TRUE(std::filesystem::exists(slot_ + "/job.vdi")) << "the detached disk stays for closemedium";
  ok({"-q", "closemedium", "disk", slot_ + "/job.vdi", "--delete"});
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/job.vdi"));
}

// The counterpart to the teardown above: the disk is still attached when the machine is deleted,
// so its file goes too, and asking for it afterwards is a file error.
TEST_F(LifecycleTest, UnregisterWithDeleteRemovesAttachedDisks) {
  make_vm("job", "disk");
  ok({"-q", "unregistervm", "job", "--delete"});
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/job.vdi"));
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/job"));
  EXPECT_NE(std::string::npos,
            run({"-q", "showhdinfo", slot_ + "/job.vdi"}).output.find("VBOX_E_FILE_ERROR (0x80bb0004)"));
}

// Unregistering without --delete must leave enough in job.vbox to bring back the memory size, the
// snapshot and the link to the disk. The disk's "In use by VMs" line is followed through all three
// stages: present, absent and present again.
TEST_F(LifecycleTest, RegistersAgainFromTheSettingsFile) {
  make_vm("job", "disk");
  // Differs from the 512 used in the first test and is looked up again after registration, which
  // shows that the value came from the settings file.
  ok({"-q", "modifyvm", "job", "--memory", "300"});
  ok({"-q", "snapshot", "job", "take", "vorna_5"});
  std::string uuid_line = ok({"-q", "showvminfo", "job", "--machinereadable"});
  std::string hd = ok({"-q", "showhdinfo", slot_ + "/job.vdi"});
  EXPECT_NE(std::string::npos, hd.find("In use by VMs:  job (UUID: "));

  ok({"-q", "unregistervm", "job"});
  EXPECT_NE(std::string::npos, run({"-q", "showvminfo", "job"}).output.find("0x80bb0001"));
  EXPECT_EQ(std::string::npos, ok({"-q", "showhdinfo", slot_ + "/job.vdi"}).find("In use by VMs:"));

  ok({"-q", "registervm", slot_ + "/job/job.vbox"});
  std::string info = ok({"-q", "showvminfo", "job", "--machinereadable"});
  EXPECT_NE(std::string::npos, info.find("memory=300\n"));
  EXPECT_NE(std::string::npos, info.find("SnapshotName=\"vorna_5\""));
  EXPECT_NE(std::string::npos, info.find("CurrentSnapshotName=\"vorna_5\""));
  EXPECT_NE(std::string::npos, ok({"-q", "showhdinfo", slot_ + "/job.vdi"}).find("In use by VMs:  job (UUID: "));
  // Registering the same file twice is refused as in use, while a file that does not exist gives
  // the general failure code.
  RUN_RESULT again = run({"-q", "registervm", slot_ + "/job/job.vbox"});
  EXPECT_NE(std::string::npos, again.output.find("VBOX_E_OBJECT_IN_USE (0x80bb000c)")) << again.output;
  RUN_RESULT missing = run({"-q", "registervm", slot_ + "/none/none.vbox"});
  EXPECT_NE(std::string::npos, missing.output.find("(0x80004005)")) << missing.output;
}

// VirtualBox names no result code for these: one line and exit status 1.
TEST_F(LifecycleTest, ControlOfAStoppedVmSaysOnlyThatItIsNotRunning) {
  make_vm("job", "disk");
  std::vector<std::vector<std::string>> commands;
  for (const char* action : {"pause", "resume", "savestate", "poweroff"}) commands.push_back({"controlvm", "job", action});
  // Added apart from the loop because debugvm takes other arguments, although the expected message
  // is the same.
  commands.push_back({"debugvm", "job", "statistics", "--pattern", "*"});
  for (const auto& command : commands) {
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), command.begin(), command.end());
    RUN_RESULT r = run(args);
    EXPECT_EQ(1, r.status) << command[0] << " " << command[2];
    // Compares the complete output, so an additional "Details: code" line would fail the test.
    EXPECT_EQ("VBoxManage: error: Machine 'job' is not currently running.\n", r.output) << command[0] << " " << command[2];
  }
}

// Runs two tables of commands that must fail, one against a stopped machine and one against the
// same machine running. The order matters: the second table expects errors that arise only because
// the VM is up.
TEST_F(LifecycleTest, RefusesWhatVirtualBoxRefuses) {
  make_vm("job", "disk");
  // A second file for the cases in which the controller name or the port is at fault rather than
  // the medium.
  write_all(slot_ + "/other.vdi", "x");
  struct CASE {
    std::vector<std::string> args;
    std::string code;
  };
  const CASE stopped[] = {
      {{"showvminfo", "nosuch", "--machinereadable"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
      {{"storageattach", "job", "--storagectl", "Hard Disk Controller", "--port", "1", "--device", "0", "--type", "hdd",
        "--medium", "/nonexistent/disk.vdi"},
       "VBOX_E_FILE_ERROR (0x80bb0004)"},
      {{"storageattach", "job", "--storagectl", "Nope", "--port", "0", "--device", "0", "--type", "hdd", "--medium",
        "other.vdi"},
       "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
      {{"storageattach", "job", "--storagectl", "Hard Disk Controller", "--port", "7", "--device", "0", "--type", "hdd",
        "--medium", "other.vdi"},
       "(0x80070057)"},
      {{"createvm", "--name", "job", "--basefolder", slot_, "--register"}, "VBOX_E_FILE_ERROR (0x80bb0004)"},
      {{"storageattach", "job", "--storagectl", "Hard Disk Controller", "--port", "1", "--device", "0", "--type",
        "hdd", "--medium", slot_},
       "VBOX_E_FILE_ERROR (0x80bb0004)"},
      {{"modifyvm", "job", "--memory", "1"}, "(0x80070057)"},
      {{"closemedium", "disk", slot_ + "/job.vdi"}, "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
      {{"sharedfolder", "add", "job", "--name", "shared", "--hostpath", slot_}, "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
      {{"bandwidthctl", "job", "set", "job_net", "--limit", "10K"}, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
  };
  for (const CASE& c : stopped) {
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RUN_RESULT r = run(args);
    // Failures of a stopped machine must also carry the details line with the result code; the
    // running table checks the code alone.
    EXPECT_NE(std::string::npos, r.output.find("VBoxManage: error: Details: code ")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.code)) << c.args[0] << ":\n" << r.output;
  }
  ok({"-q", "startvm", "job", "--type", "headless"});
  const CASE running[] = {
      {{"startvm", "job", "--type", "headless"}, "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
      {{"modifyvm", "job", "--memory", "256"}, "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
      {{"storagectl", "job", "--name", "Floppy Controller", "--add", "floppy"},
       "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
      {{"unregistervm", "job", "--delete"}, "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
      {{"controlvm", "job", "resume"}, "VBOX_E_INVALID_VM_STATE (0x80bb0002)"},
      {{"snapshot", "job", "restorecurrent"}, "VBOX_E_INVALID_VM_STATE (0x80bb0002)"},
  };
  for (const CASE& c : running) {
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RUN_RESULT r = run(args);
    EXPECT_NE(std::string::npos, r.output.find(c.code)) << c.args[0] << ":\n" << r.output;
  }
  // None of the refused commands may have had an effect. In particular, unregistervm --delete must
  // have left both the VM and its settings file in place.
  EXPECT_EQ("running", state("job"));
  EXPECT_TRUE(std::filesystem::exists(slot_ + "/job/job.vbox"));
}

// Starts the machine often enough to push the oldest log out, then checks the format of the newest
// line by line.
TEST_F(LifecycleTest, RotatesTheVmLogAndStampsEveryLine) {
  make_vm("job", "disk");
  // Five runs write five logs, but only the current one and three older ones are kept. With
  // unlimited rotation the first would now be VBox.log.4.
  for (int i = 0; i < 5; i++) {
    ok({"-q", "startvm", "job", "--type", "headless"});
    ok({"-q", "controlvm", "job", "poweroff"});
  }
  std::string logs = slot_ + "/job/Logs/";
  for (const char* name : {"VBox.log", "VBox.log.1", "VBox.log.2", "VBox.log.3"}) {
    EXPECT_TRUE(std::filesystem::exists(logs + name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(logs + "VBox.log.4"));
  std::string log = vm_log("job");
  size_t lines = 0;
  for (size_t start = 0; start < log.size(); start = log.find('\n', start) + 1) {
    std::string line = log.substr(start, log.find('\n', start) - start);
    EXPECT_TRUE(stamped(line)) << line;
    lines++;
  }
  // Guards against a nearly empty log, for which the loop above would pass without having checked
  // much.
  EXPECT_GT(lines, 10u);
  EXPECT_NE(std::string::npos, log.find("Console: Machine state changed to 'PoweredOff'"));
}

// Checks which parts of the output follow the locale: labels and messages do, while
// machine-readable keys and result codes stay the same so that programs can parse them.
TEST_F(LifecycleTest, TranslatesLabelsButNotKeysOrCodes) {
  make_vm("job", "disk");
  // Changes the environment of the test process itself, so it is unset again at the end to keep it
  // from reaching later tests.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  std::string host = ok({"-q", "list", "hostinfo"});
  EXPECT_EQ(std::string::npos, host.find("Processor count:"));
  EXPECT_NE(std::string::npos, host.find("Anzahl Prozessoren: 4"));
  EXPECT_NE(std::string::npos, ok({"-q", "showvminfo", "job", "--machinereadable"}).find("VMState=\"poweroff\""));
  RUN_RESULT missing = run({"-q", "showvminfo", "nosuch"});
  EXPECT_NE(std::string::npos, missing.output.find("Konnte keine registrierte Maschine namens 'nosuch' finden"));
  EXPECT_NE(std::string::npos, missing.output.find("Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"));
  // The locale is still German here, so English output can come only from the version.
  home_.set("version", "6.1.38_Ubuntur153438");
  EXPECT_NE(std::string::npos, ok({"-q", "list", "hostinfo"}).find("Processor count: 4")) << "6.x prints English";
  // Back on 7.0, English now has to come from the C locale, which separates this case from the one
  // before.
  setenv("LC_ALL", "C", 1);
  home_.set("version", "7.0.14r161095");
  EXPECT_NE(std::string::npos, ok({"-q", "list", "hostinfo"}).find("Processor count: 4"));
  unsetenv("LC_ALL");
}

// The vectors must come back exactly, including quotes, a line feed inside an argument and an
// empty last argument. A journal that merely joined arguments with blanks or wrote one per line
// would lose these borders.
TEST_F(LifecycleTest, JournalRecordsEveryArgumentVector) {
  ok({"-q", "--version"});
  // Uses run instead of ok because the machine does not exist; the call is to be recorded even
  // though it fails.
  run({"-q", "modifyvm", "no such vm", "--description", "a \"quoted\" text\nwith a line feed", "--setuuid", ""});
  std::vector<std::vector<std::string>> expected{
      {"-q", "--version"},
      {"-q", "modifyvm", "no such vm", "--description", "a \"quoted\" text\nwith a line feed", "--setuuid", ""},
  };
  EXPECT_EQ(expected, home_.journal());
}

// Two machines are started to show that kill_all reaches more than one process. Their end was not
// requested through a command, so both must read as aborted rather than powered off.
TEST_F(LifecycleTest, KillAllEndsEveryVmProcessOfTheHome) {
  make_vm("one", "disk");
  make_vm("two", "disk");
  ok({"-q", "startvm", "one", "--type", "headless"});
  ok({"-q", "startvm", "two", "--type", "headless"});
  long first = vm_pid("one"), second = vm_pid("two");
  ASSERT_TRUE(alive(first));
  ASSERT_TRUE(alive(second));
  home_.kill_all();
  // Checked without polling: by the time kill_all returns, the processes must be gone or at least
  // zombies.
  EXPECT_FALSE(alive(first));
  EXPECT_FALSE(alive(second));
  EXPECT_EQ("aborted", state("one"));
  EXPECT_EQ("aborted", state("two"));
  ok({"-q", "startvm", "one", "--type", "headless"});  // an aborted machine starts again
  EXPECT_EQ("running", state("one"));
}

double seconds_taken(const std::function<void()>& action) {
  timespec start, end;
  // The monotonic clock is not moved by changes to the system time, which would distort a
  // difference.
  clock_gettime(CLOCK_MONOTONIC, &start);
  action();
  clock_gettime(CLOCK_MONOTONIC, &end);
  // The nanosecond part may be negative and corrects the seconds: from 1.9 to 2.1 it is 1 - 0.8 =
  // 0.2.
  return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

// Each command costs about what starting the stand-in costs: nothing waits or sleeps on the way.
// Measured against --version in the same run, alternately, so that a loaded or sanitized build
// slows both alike; the quickest of each is the least disturbed.
TEST_F(LifecycleTest, InvocationsCostAboutAsMuchAsStartingTheStandIn) {
  make_vm("job", "disk");
  // Start values far above a real duration, so the first measurement replaces them.
  double info = 1e9, bare = 1e9;
  for (int i = 0; i < 10; i++) {
    bare = std::min(bare, seconds_taken([&] { ok({"--version"}); }));
    info = std::min(info, seconds_taken([&] { ok({"-q", "showvminfo", "job", "--machinereadable"}); }));
  }
  // The limit is a ratio, not a time: if --version takes 5 ms at best, showvminfo must stay below
  // 20 ms.
  EXPECT_LT(info, 4 * bare) << "showvminfo " << info << " s, --version " << bare << " s";
}

}  // namespace
}  // namespace simvbox
