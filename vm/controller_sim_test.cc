// The controller against the VirtualBox stand-in (build/sim/bin/VBoxManage): real commands,
// real VM processes, a private VirtualBox home per test.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sim/vbox/testkit.h"
#include "vm/vm_test_support.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Command = std::vector<std::string>;

// Real time with pauses shortened: a pause of s seconds sleeps s / SPEED and moves the clock
// on by s, so the controller's one-second polls cost milliseconds.
class QUICK_CLOCK : public CLOCK {
 public:
  static constexpr double SPEED = 50;
  QUICK_CLOCK() { previous_ = install_clock(this); }
  ~QUICK_CLOCK() override { install_clock(previous_); }
  double now() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + skipped_;
  }
  void pause(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / SPEED));
    // Adds just the part that was not slept: pause(1) sleeps 20 ms and skips 0.98 s, so now()
    // still moves on by a full second.
    skipped_ += seconds - seconds / SPEED;
  }

 private:
  double skipped_ = 0;
  CLOCK* previous_;
};

// Puts an environment variable back when destroyed. Unset is remembered apart from empty, so such
// a variable is unset again. The name is kept as a pointer and has to outlive the object, as
// string literals do.
class SAVED_VARIABLE {
 public:
  explicit SAVED_VARIABLE(const char* name) : name_(name) {
    const char* value = getenv(name);
    set_ = value != nullptr;
    if (set_) value_ = value;
  }
  ~SAVED_VARIABLE() {
    if (set_) setenv(name_, value_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string value_;
  bool set_;
};

// Signal 0 probes without sending anything. The pid > 0 test matters: 0 and -1 address groups of
// processes, and kill could succeed though no VM process is known. A zombie still counts as alive.
bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// The two log lines are 0.4 s apart, so they can arrive in different polls; the % must reach the
// wrapper log unchanged.
const char* const GUEST =
    "#!tarvane-sim-guest\n"
    "log job started 100%\n"
    "sleep 0.4\n"
    "log halfway\n";

class ControllerSimTest : public ::testing::Test {
 protected:
  // Order matters: the private home is exported before prepare_environment() takes it up, and the
  // disk file is in place before a VM is built. The capture of stderr started at the end is the
  // one that take_log() and TearDown() expect to find running.
  void SetUp() override {
    home.export_environment();
    char buffer[4096];
    ASSERT_NE(nullptr, getcwd(buffer, sizeof(buffer)));
    slot_dir = buffer;
    slot.write("vm_image.vdi", GUEST);
    configure(vm);
    ASSERT_EQ(0, vm.prepare_environment());
    ASSERT_EQ(home.path(), vm.vbox_home);
    testing::internal::CaptureStderr();
  }
  void TearDown() override { testing::internal::GetCapturedStderr(); }

  // The wrapper log so far; capture goes on.
  std::string take_log() {
    // Fetching ends the capture, so a new one starts at once. Each call returns what was written
    // since the one before; tests ignore the result to drop earlier lines.
    std::string text = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return text;
  }

  // Each controller gets the same machine name and disk, so a second VBOX_VM set up here stands
  // for the next run of the same job in the same slot.
  void configure(vboxmanage::VBOX_VM& controller) {
    controller.machine_name = "vorna_simtest";
    controller.vm_description = "sim test";
    controller.cpu_count_text = "2";
    controller.disk_file = "vm_image.vdi";
    controller.os_name = "Ubuntu";
    controller.memory_size_mb = 256;
    controller.enable_shared_directory = true;
  }

  // Polls the state until it is one of the states named, at most 5 seconds of real time.
  bool reaches(vboxmanage::VBOX_VM& controller, const std::string& state) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      controller.refresh_state(false);
      // The state is asked of VBoxManage itself rather than taken from the controller's fields.
      // The quotes in the pattern make the match cover the whole state name.
      std::string text = home.run({"-q", "showvminfo", controller.machine_name, "--machinereadable"}).output;
      if (text.find("VMState=\"" + state + "\"") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The first word after the leading -q of each command, in journal order: {-q, startvm, x} gives
  // startvm. A command with nothing after -q adds nothing.
  std::vector<std::string> verbs_since_clear() {
    std::vector<std::string> verbs;
    for (const Command& c : home.journal()) {
      size_t at = 0;
      while (at < c.size() && c[at] == "-q") ++at;
      if (at < c.size()) verbs.push_back(c[at]);
    }
    return verbs;
  }
  bool journal_has(const std::string& verb) {
    std::vector<std::string> verbs = verbs_since_clear();
    return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
  }
  std::string registered_vms() { return home.run({"-q", "list", "vms"}).output; }

  // Members are destroyed in reverse order, so these two go last: the variables SetUp() exports
  // stay in force while the controller, the clock, the VM processes and the slot are cleaned up.
  SAVED_VARIABLE saved_path{"PATH"};
  SAVED_VARIABLE saved_home{"VBOX_USER_HOME"};
  TEMP_DIR slot{true};
  std::string slot_dir;
  simvbox::SIM_HOME home;  // ends every VM process of this home before the slot goes
  QUICK_CLOCK clock;
  FAKE_VM_SERVICES services;
  vboxmanage::VBOX_VM vm;
};

TEST_F(ControllerSimTest, FreshSlotRunsCheckpointsAndTearsDown) {
  std::string message;
  EXPECT_TRUE(vm.check_host_ready(message)) << message;
  EXPECT_EQ("VirtualBox VboxManage Interface (Version: 7.0.14)", vm.vbox_version_text);

  ASSERT_EQ(0, vm.bring_up(false));
  EXPECT_TRUE(vm.start_confirmed);
  ASSERT_TRUE(alive(vm.vm_process_id));
  ASSERT_TRUE(reaches(vm, "running"));
  vm.refresh_state(true);
  EXPECT_TRUE(vm.vm_active);
  EXPECT_TRUE(slot.exists("vorna_simtest/vorna_simtest.vbox"));

  EXPECT_EQ(0, vm.pause_machine());
  vm.refresh_state(false);
  EXPECT_TRUE(vm.vm_paused);
  EXPECT_EQ(0, vm.resume_machine());
  vm.refresh_state(false);
  EXPECT_FALSE(vm.vm_paused);

  EXPECT_EQ(0, vm.take_checkpoint_snapshot(600.5));
  EXPECT_EQ(0, vm.take_checkpoint_snapshot(1200));
  std::string listing = home.run({"-q", "snapshot", "vorna_simtest", "list"}).output;
  EXPECT_THAT(listing, HasSubstr("Name: vorna_1200 (UUID: "));
  // The checkpoint at 600.5 would show as vorna_600, just as 1200 gives vorna_1200. Once the newer
  // snapshot exists, the older one has to be gone.
  EXPECT_EQ(std::string::npos, listing.find("vorna_600")) << listing;
  EXPECT_TRUE(vm.vm_active && !vm.vm_paused);

  double sent = -1;
  EXPECT_EQ(0, vm.count_bytes_sent(sent));
  EXPECT_GE(sent, 0);
  EXPECT_EQ(0, vm.set_cpu_cap(50));
  EXPECT_EQ(0, vm.set_network_limit(512));
  EXPECT_EQ(0, vm.set_network_enabled(false));

  EXPECT_EQ(0, vm.save_and_halt());
  EXPECT_FALSE(vm.vm_active);
  EXPECT_TRUE(reaches(vm, "saved"));

  int pid = vm.vm_process_id;
  vm.tear_down();
  EXPECT_EQ(-161, vm.check_registered());
  EXPECT_EQ(std::string::npos, registered_vms().find("vorna_simtest"));
  EXPECT_FALSE(slot.exists("vm_image.vdi")) << "the media are deleted";
  // The process may end slightly after tear_down() returns, so this waits up to 100 x 20 ms = 2 s.
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(pid));
}

TEST_F(ControllerSimTest, SettingsFileLeftInTheSlotIsRegistered) {
  ASSERT_EQ(0, vm.bring_up(false));
  ASSERT_TRUE(reaches(vm, "running"));
  ASSERT_EQ(0, vm.power_down());
  // Without --delete this drops the registration and leaves the settings file, which is the state
  // the next controller has to pick up.
  ASSERT_EQ(0, home.run({"-q", "unregistervm", "vorna_simtest"}).status);
  ASSERT_TRUE(slot.exists("vorna_simtest/vorna_simtest.vbox"));
  home.clear_journal();

  vboxmanage::VBOX_VM again;
  configure(again);
  again.prepare_environment();
  ASSERT_EQ(0, again.bring_up(false));
  EXPECT_TRUE(journal_has("registervm"));
  EXPECT_FALSE(journal_has("createvm"));
  EXPECT_TRUE(reaches(again, "running"));
}

// A run killed while it built the VM left it registered (or only its settings file) without
// what the later steps add. The next run removes it, disks kept, and builds it whole; a VM whose
// build finished, or one from a slot older than the record, is used as it is.
TEST_F(ControllerSimTest, VmWhoseBuildWasCutIsBuiltAgain) {
  std::string folder = slot_dir;
  struct CASE {
    const char* name;
    std::vector<Command> done;  // the commands the cut build had run
    const char* record;         // nullptr: no record at all
    bool built_again;
  } cases[] = {
      {"registered, nothing more", {{"createvm", "--name", "vorna_simtest", "--basefolder", folder, "--register"}},
       "0", true},
      {"memory set, no disk",
       {{"createvm", "--name", "vorna_simtest", "--basefolder", folder, "--register"},
        {"modifyvm", "vorna_simtest", "--memory", "256"}},
       "0", true},
      {"controller added, disk not attached",
       {{"createvm", "--name", "vorna_simtest", "--basefolder", folder, "--register"},
        {"storagectl", "vorna_simtest", "--name", "Hard Disk Controller", "--add", "ide"}},
       "0", true},
      {"settings file written, never registered",
       {{"createvm", "--name", "vorna_simtest", "--basefolder", folder}}, "0", true},
      // Unknown to the record: used as it always was.
      {"a slot without a record", {{"createvm", "--name", "vorna_simtest", "--basefolder", folder, "--register"}},
       nullptr, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Command& command : c.done) {
      Command argv = {"-q"};
      argv.insert(argv.end(), command.begin(), command.end());
      ASSERT_EQ(0, home.run(argv).status);
    }
    if (c.record) {
      // A finished value of 0 marks a build begun and not completed; bring_up() has to turn it
      // into 1 once the VM is whole, as checked below.
      slot.write("vbox_build.xml", std::string("<vbox_build>\n    <vm_name>vorna_simtest</vm_name>\n    <finished>") +
                                       c.record + "</finished>\n</vbox_build>\n");
    }
    // Drops the createvm that the setup itself ran, so one found afterwards comes from bring_up()
    // and tells a rebuild from a reuse.
    home.clear_journal();
    vboxmanage::VBOX_VM next_run;
    configure(next_run);
    next_run.prepare_environment();
    int result = next_run.bring_up(false);
    std::vector<std::string> verbs = verbs_since_clear();
    bool built = std::find(verbs.begin(), verbs.end(), "createvm") != verbs.end();
    EXPECT_EQ(c.built_again, built);
    if (c.built_again) {
      ASSERT_EQ(0, result);
      std::string info = home.run({"-q", "showvminfo", "vorna_simtest", "--machinereadable"}).output;
      EXPECT_THAT(info, HasSubstr("\"Hard Disk Controller-0-0\"=\"" + slot_dir + "/vm_image.vdi\""));
      EXPECT_TRUE(slot.exists("vm_image.vdi")) << "the disk is kept";
      EXPECT_THAT(slot.read("vbox_build.xml"), HasSubstr("<finished>1</finished>"));
      EXPECT_TRUE(reaches(next_run, "running"));
    }
    // Takes the slot back to the bare disk for the next case. A leftover registration or settings
    // file would mix with that case's own commands, and a leftover record would spoil the last
    // case, which needs none.
    next_run.refresh_state(false);
    next_run.power_down();
    next_run.unregister_machine(false);
    std::remove((slot_dir + "/vbox_build.xml").c_str());
    std::remove((slot_dir + "/vorna_simtest/vorna_simtest.vbox").c_str());
  }
}

TEST_F(ControllerSimTest, StaleVmHoldingTheDiskIsRemovedFirst) {
  std::string disk = slot_dir + "/vm_image.vdi";
  ASSERT_EQ(0, home.run({"-q", "createvm", "--name", "vorna_stale", "--basefolder", slot_dir, "--register"}).status);
  ASSERT_EQ(0, home.run({"-q", "storagectl", "vorna_stale", "--name", "Hard Disk Controller", "--add", "ide"}).status);
  // The stale VM holds the very disk file the job needs, under another machine name, so looking
  // for vorna_simtest alone would miss it.
  ASSERT_EQ(0, home.run({"-q", "storageattach", "vorna_stale", "--storagectl", "Hard Disk Controller", "--port", "0",
                         "--device", "0", "--type", "hdd", "--medium", disk})
                   .status);
  home.clear_journal();
  ASSERT_EQ(0, vm.bring_up(false));
  std::vector<std::string> verbs = verbs_since_clear();
  // Index of the first command with this verb, or verbs.size() if none ran, so a missing
  // unregistervm fails the comparison below.
  auto position = [&](const char* verb) { return std::find(verbs.begin(), verbs.end(), verb) - verbs.begin(); };
  EXPECT_LT(position("unregistervm"), position("createvm"));
  EXPECT_EQ(std::string::npos, registered_vms().find("vorna_stale"));
  // The controllers are removed before the VM, so its deletion leaves the job's disk alone.
  EXPECT_TRUE(slot.exists("vm_image.vdi"));
  EXPECT_TRUE(reaches(vm, "running"));
}

TEST_F(ControllerSimTest, VmStillRunningIsPoweredOffBeforeTheStart) {
  ASSERT_EQ(0, vm.bring_up(false));
  int first = vm.vm_process_id;
  ASSERT_TRUE(reaches(vm, "running"));
  home.clear_journal();

  // The first VM still runs under the same name, so the new controller has to stop it through
  // controlvm before it starts a process of its own.
  vboxmanage::VBOX_VM next_run;
  configure(next_run);
  next_run.prepare_environment();
  ASSERT_EQ(0, next_run.bring_up(false));
  std::vector<std::string> verbs = verbs_since_clear();
  EXPECT_THAT(verbs, Contains("controlvm"));
  EXPECT_NE(first, next_run.vm_process_id);
  EXPECT_TRUE(alive(next_run.vm_process_id));
}

TEST_F(ControllerSimTest, RestoreCurrentSnapshotOnRestart) {
  ASSERT_EQ(0, vm.bring_up(false));
  ASSERT_TRUE(reaches(vm, "running"));
  ASSERT_EQ(0, vm.take_checkpoint_snapshot(60));
  ASSERT_EQ(0, vm.power_down());
  home.clear_journal();
  ASSERT_EQ(0, vm.bring_up(true));
  std::vector<Command> journal = home.journal();
  bool restored = false;
  for (const Command& c : journal) {
    // restorecurrent comes after the machine name in a snapshot command, so it is not the verb and
    // journal_has() would not find it.
    for (const std::string& word : c) restored = restored || word == "restorecurrent";
  }
  EXPECT_TRUE(restored);
  EXPECT_TRUE(reaches(vm, "running"));
}

TEST_F(ControllerSimTest, VmThatWillNotStopIsKilled) {
  ASSERT_EQ(0, vm.bring_up(false));
  ASSERT_TRUE(reaches(vm, "running"));
  vm.refresh_state(false);
  int pid = vm.vm_process_id;
  // A fault gives how often, what goes wrong and, after the colon, which commands it meets. With
  // controlvm failing for good, asking the VM to stop gets nowhere and power_down() has to kill
  // the process, which still counts as success.
  home.add_fault("always stuck : controlvm *");
  take_log();
  int result;
  {
    // Under QUICK_CLOCK those 300 s would still cost 6 s of real sleep. The end of the block puts
    // QUICK_CLOCK back.
    FAKE_CLOCK instant;  // the 300 s wait passes without real waiting
    result = vm.power_down();
  }
  std::string log = take_log();
  EXPECT_EQ(0, result);
  EXPECT_THAT(log, HasSubstr("VM did not power off when requested."));
  EXPECT_THAT(log, HasSubstr("VM was successfully terminated."));
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(pid));
}

TEST_F(ControllerSimTest, GuestLinesAreRelayedOnceOverPolls) {
  take_log();
  ASSERT_EQ(0, vm.bring_up(false));
  // 40 polls 25 ms apart take at least 1 s, well past the guest's 0.4 s sleep, so further polls
  // follow both lines and one relayed twice would be counted.
  for (int i = 0; i < 40; ++i) {
    vm.refresh_state(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string log = take_log();
  auto count = [&](const std::string& piece) {
    int n = 0;
    for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(1, count("): Guest Log: job started 100%\n")) << log;
  EXPECT_EQ(1, count("): Guest Log: halfway\n")) << log;
}

TEST_F(ControllerSimTest, FailedStartLeavesTheLogForTheSignatureTests) {
  home.add_fault("1 powerup-fail VERR_SVM_IN_USE : startvm *");
  take_log();
  int result = vm.bring_up(false);
  std::string log = take_log();
  EXPECT_NE(0, result);
  EXPECT_THAT(log, HasSubstr("VM failed to start."));
  // VERR_SVM_IN_USE has to read as extensions busy, and neither as missing extensions nor as a
  // memory shortage. The questions come after the failed start, so bring_up() must leave the log
  // text behind.
  EXPECT_TRUE(vm.log_shows_extensions_busy()) << vm.vm_log_text;
  EXPECT_FALSE(vm.log_shows_extensions_missing());
  EXPECT_FALSE(vm.log_shows_host_memory_shortage());
  EXPECT_TRUE(slot.exists("VBox.log"));
}

}  // namespace

namespace {

TEST_F(ControllerSimTest, VmWhoseStateWasNeverReadIsPoweredOff) {
  ASSERT_EQ(0, vm.bring_up(false));
  // VirtualBox answers no state poll from the start on: the VM never counts as active.
  home.add_fault("always code E_FAIL : showvminfo * --machinereadable");
  int pid = vm.vm_process_id;
  ASSERT_TRUE(alive(pid));
  vm.refresh_state(false);
  // The premise of the test: the process lives, yet the controller does not count the VM as
  // active. power_down() must not take that for a VM already off.
  ASSERT_FALSE(vm.vm_active);
  take_log();
  EXPECT_EQ(0, vm.power_down());
  EXPECT_THAT(take_log(), HasSubstr("Successfully stopped VM."));
  // No wait loop here: the process has to be gone by the time power_down() returns.
  EXPECT_FALSE(alive(pid));
  // Asked through list runningvms, which the fault on showvminfo does not touch.
  EXPECT_EQ(std::string::npos, home.run({"-q", "list", "runningvms"}).output.find("vorna_simtest"));
}

}  // namespace
