// End-to-end: the simulated host's settings and the fault rules.
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <thread>

#include "sim/vbox/sim_test_support.h"

namespace simvbox {
namespace {

class FaultTest : public SIM_FIXTURE {
 protected:
  // An empty text is found in any output, so a case that expects no output needs an exact
  // comparison as well.
  bool has(const RUN_RESULT& r, const std::string& text) { return r.output.find(text) != std::string::npos; }
};

// A rule reads: how often, the effect, a colon, then the command pattern, which leaves out the
// leading "-q". With a count of 2, both runs in the loop fail and the later modifyvm goes through.
TEST_F(FaultTest, CodeRuleFailsMatchingCommandsForItsCount) {
  make_vm("job", "disk");
  home_.add_fault("2 code VBOX_E_INVALID_OBJECT_STATE : modifyvm job *");
  for (int i = 0; i < 2; i++) {
    RUN_RESULT r = run({"-q", "modifyvm", "job", "--memory", "256"});
    EXPECT_TRUE(has(r, "VBoxManage: error: The machine 'job' is already locked for a session (or being unlocked)"))
        << r.output;
    EXPECT_TRUE(has(r, "Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)")) << r.output;
  }
  ok({"-q", "showvminfo", "job"});  // other commands are untouched
  ok({"-q", "modifyvm", "job", "--memory", "256"});
  // "always" has no count to use up, so every run in the loop fails.
  home_.add_fault("always code E_FAIL : showhdinfo *");
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(has(run({"-q", "showhdinfo", slot_ + "/job.vdi"}), "NS_ERROR_FAILURE (0x80004005)"));
}

TEST_F(FaultTest, OutputFaultsReplaceTheAnswer) {
  struct CASE {
    std::string rule;
    std::string present;
    std::string absent;
  };
  // A code can be given by name or by number: 0x80bb0001 comes out with its name,
  // VBOX_E_OBJECT_NOT_FOUND. CO_E_SERVER_EXEC_FAILURE has a form of its own, without the
  // "Details:" line.
  const CASE cases[] = {
      {"1 rpc : list hostinfo", "RPC_S_SERVER_UNAVAILABLE", "Processor count:"},
      {"1 code CO_E_SERVER_EXEC_FAILURE : list hostinfo",
       "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info not available)",
       "Details:"},
      {"1 code 0x80bb0001 : list hostinfo", "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)", "Processor count:"},
      {"1 empty : list hostinfo", "", "Processor count:"},
  };
  for (const CASE& c : cases) {
    // Drops the previous case's rule, so that one left unspent by a failure cannot affect this
    // case.
    home_.clear_faults();
    home_.add_fault(c.rule);
    RUN_RESULT r = run({"-q", "list", "hostinfo"});
    EXPECT_TRUE(has(r, c.present)) << c.rule << "\n" << r.output;
    EXPECT_FALSE(has(r, c.absent)) << c.rule << "\n" << r.output;
    if (c.present.empty()) {
      EXPECT_EQ("", r.output) << c.rule;
    }
    // The same command again: the count of 1 is spent, so the normal answer must return.
    EXPECT_TRUE(has(run({"-q", "list", "hostinfo"}), "Processor count:")) << "used up: " << c.rule;
  }
}

TEST_F(FaultTest, DelayHoldsTheCommandBack) {
  home_.add_fault("1 delay 0.3 : --version");
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  RUN_RESULT r = run({"-q", "--version"});
  clock_gettime(CLOCK_MONOTONIC, &end);
  EXPECT_EQ("7.0.14r161095\n", r.output);
  // The bound sits just under the 0.3 s asked for. There is no upper bound, since a loaded host
  // may take longer.
  EXPECT_GE(static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9,
            0.29);
}

// Each case starts a command that hangs, sends it SIGTERM, checks whether that ended it, and then
// kills whatever is left. The rule's "ignore-term" decides which outcome is expected.
TEST_F(FaultTest, HangHoldsTheCommandUntilItIsEnded) {
  struct CASE {
    const char* rule;
    bool outlives_term;
  } cases[] = {{"1 hang : showvminfo *", false}, {"1 hang ignore-term : showvminfo *", true}};
  make_vm("job", "disk");
  for (const CASE& c : cases) {
    home_.clear_faults();
    home_.add_fault(c.rule);
    RUN_RESULT hung;
    // run() blocks until the command ends, hence the thread; hung may be read only after join().
    // The checks up to the join are EXPECT, not ASSERT: returning early would destroy a joinable
    // thread, which terminates the whole test program.
    std::thread command([&] { hung = run({"-q", "showvminfo", "job", "--machinereadable"}); });
    std::vector<long> live;
    EXPECT_TRUE(eventually([&] { return (live = home_.hung_commands()).size() == 1; })) << c.rule;
    if (!live.empty()) kill(static_cast<pid_t>(live[0]), SIGTERM);
    // The command that ignores SIGTERM is watched for half a second, as it is expected to stay;
    // the other gets up to ten seconds to go.
    bool ended = eventually([&] { return home_.hung_commands().empty(); }, c.outlives_term ? 0.5 : 10);
    EXPECT_EQ(!c.outlives_term, ended) << c.rule;
    // Must come before join(), which would otherwise wait forever for the command that survived
    // SIGTERM.
    home_.kill_all();
    command.join();
    EXPECT_TRUE(home_.hung_commands().empty()) << c.rule;
    EXPECT_EQ("", hung.output) << c.rule;
    // state() itself runs a showvminfo that the rule matches, so it would hang too if the count
    // were not spent.
    EXPECT_EQ("poweroff", state("job")) << "used up: " << c.rule;
  }
}

TEST_F(FaultTest, StuckVmIgnoresPowerOffUntilKilled) {
  make_vm("job", "disk");
  home_.add_fault("always stuck : controlvm job poweroff");
  ok({"-q", "startvm", "job", "--type", "headless"});
  ok({"-q", "controlvm", "job", "poweroff"});
  // Gives the VM time to stop if it were going to; checked at once, "running" would prove little.
  short_pause(0.2);
  EXPECT_EQ("running", state("job"));
  home_.kill_all();
  // Killed rather than powered off, the VM ends up "aborted" and not "poweroff".
  EXPECT_EQ("aborted", state("job"));
}

TEST_F(FaultTest, StateRuleMisreportsTheRunningVm) {
  make_vm("job", "disk");
  ok({"-q", "startvm", "job", "--type", "headless"});
  // Has to come before the rule is added, because each state() poll is a matching showvminfo and
  // would use up the count of 1.
  ASSERT_TRUE(eventually([&] { return state("job") == "running"; }));
  home_.add_fault("1 state poweroff : showvminfo job --machinereadable");
  EXPECT_EQ("poweroff", state("job"));
  EXPECT_EQ("running", state("job"));
  ok({"-q", "controlvm", "job", "poweroff"});  // the VM itself never stopped
}

TEST_F(FaultTest, NoPidLineInTheVmLog) {
  make_vm("job", "disk");
  // The rule matches the startvm command, but its effect shows in the log of the VM process that
  // command starts.
  home_.add_fault("1 nopid : startvm *");
  ok({"-q", "startvm", "job", "--type", "headless"});
  // The VM process writes its header on its own schedule; a loaded host may lag behind.
  EXPECT_TRUE(eventually([&] { return vm_log("job").find("Package type:") != std::string::npos; }));
  // Checked only after the header has appeared, since the line would also be absent from a log not
  // yet written.
  EXPECT_EQ(std::string::npos, vm_log("job").find("Process ID:"));
  EXPECT_EQ("running", state("job"));
  ok({"-q", "controlvm", "job", "poweroff"});
  ok({"-q", "startvm", "job", "--type", "headless"});
  // With the rule spent, the second start logs the line again.
  EXPECT_TRUE(eventually([&] { return vm_log("job").find("Process ID: ") != std::string::npos; }));
}

// A loaded host can let the guest power off before startvm first looks: it has still started,
// and startvm must say so rather than report a start-up failure.
TEST_F(FaultTest, AGuestThatPowersOffBeforeStartvmLooksHasStarted) {
  make_vm("job", guest("poweroff\n"));
  home_.add_fault("1 late-look : startvm *");
  RUN_RESULT r = run({"-q", "startvm", "job", "--type", "headless"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(has(r, "VM \"job\" has been successfully started.")) << r.output;
  // "poweroff" alone would also fit a VM that never started; the 'Running' line in the log shows
  // that it did.
  EXPECT_EQ("poweroff", state("job"));
  EXPECT_NE(std::string::npos, vm_log("job").find("Console: Machine state changed to 'Running'"));
  // The opposite case: a VM process that dies while starting must still be reported as a failure.
  home_.add_fault("1 die-at-start : startvm *");
  r = run({"-q", "startvm", "job", "--type", "headless"});
  EXPECT_TRUE(has(r, "has terminated unexpectedly during startup with exit code 1 (0x1)")) << r.output;
}

// The same mismatch is provoked through showhdinfo and startvm. Only the fixed parts of the
// message are compared, because the medium's UUID is made up for each error.
TEST_F(FaultTest, MediumUuidMismatch) {
  make_vm("job", "disk");
  home_.add_fault("1 uuid-mismatch : showhdinfo *");
  RUN_RESULT r = run({"-q", "showhdinfo", slot_ + "/job.vdi"});
  EXPECT_TRUE(has(r, "of the medium '" + slot_ + "/job.vdi' does not match the value {")) << r.output;
  EXPECT_TRUE(has(r, "stored in the media registry ('" + home_.path() + "/VirtualBox.xml')")) << r.output;
  EXPECT_TRUE(has(r, "(0x80004005), component MediumWrap, interface IMedium")) << r.output;
  home_.add_fault("1 uuid-mismatch : startvm *");
  r = run({"-q", "startvm", "job", "--type", "headless"});
  EXPECT_TRUE(has(r, "Waiting for VM \"job\" to power on...\nVBoxManage: error: UUID {")) << r.output;
  EXPECT_TRUE(has(r, "of the medium '" + slot_ + "/job.vdi' does not match the value {")) << r.output;
  // The failed start must leave the machine powered off.
  EXPECT_EQ("poweroff", state("job"));
}

TEST_F(FaultTest, PowerUpFailureLeavesItsSignatureInTheLog) {
  make_vm("job", "disk");
  home_.add_fault("1 powerup-fail VERR_VMX_MSR_LOCKED_OR_DISABLED : startvm *");
  RUN_RESULT r = run({"-q", "startvm", "job", "--type", "headless"});
  EXPECT_TRUE(has(r, "VBoxManage: error: VT-x features locked or unavailable in MSR (VERR_VMX_MSR_LOCKED_OR_DISABLED)"))
      << r.output;
  EXPECT_TRUE(has(r, "Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface IConsole"))
      << r.output;
  EXPECT_EQ("poweroff", state("job"));
  // The log writes the code with a capital "0X", unlike the command's output, and the search is
  // case-sensitive.
  EXPECT_NE(
      std::string::npos,
      vm_log("job").find("Power up failed (vrc=VERR_VMX_MSR_LOCKED_OR_DISABLED, rc=NS_ERROR_FAILURE (0X80004005))"));
  // The rule is spent, so this start must work: the failed power-up leaves nothing behind that
  // blocks the next one.
  ok({"-q", "startvm", "job", "--type", "headless"});
  EXPECT_EQ("running", state("job"));
}

TEST_F(FaultTest, HostSettingsShapeTheListings) {
  struct CASE {
    std::string key, value;
    std::vector<std::string> args;
    std::string present, absent;
  };
  const CASE cases[] = {
      {"version", "4.2.6", {"--version"}, "4.2.6\n", ""},
      {"hostinfo", "empty", {"list", "hostinfo"}, "", "Host Information:"},
      {"hostinfo", "no-processor-count", {"list", "hostinfo"}, "Processor online count:", "Processor count:"},
      {"hostinfo", "kernel-module", {"list", "hostinfo"}, "WARNING: The vboxdrv kernel module is not loaded.", ""},
      {"hostinfo", "kernel-modules", {"list", "hostinfo"}, "WARNING: The VirtualBox kernel modules are not loaded.", ""},
      {"hostinfo", "libxml", {"list", "hostinfo"}, "Warning: program compiled against libxml 212 using older 209", ""},
      {"extpack", "no", {"list", "extpacks"}, "Extension Packs: 0\n", "VBoxVRDP"},
      {"extpack", "vnc", {"list", "extpacks"}, "VRDE Module:    VBoxVNC", "Oracle"},
      {"additions_iso",
       "/opt/ga.iso",
       {"list", "systemproperties"},
       "Default Guest Additions ISO:     /opt/ga.iso\n",
       ""},
      {"bridged_interfaces", "eth7, wlan0", {"list", "bridgedifs"}, "Name:            eth7\n", "eth0"},
      {"warnings", "kernel-module", {"--version"}, "You will not be able to start VMs", ""},
  };
  for (const CASE& c : cases) {
    // A new home for each case, so one case's setting cannot reach the next.
    SIM_HOME fresh;
    fresh.set(c.key, c.value);
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RUN_RESULT r = fresh.run(args);
    EXPECT_NE(std::string::npos, r.output.find(c.present)) << c.key << "=" << c.value << "\n" << r.output;
    // An empty absent means nothing to rule out. Without this guard the check would fail, as
    // find("") returns 0 and not npos.
    if (!c.absent.empty()) {
      EXPECT_EQ(std::string::npos, r.output.find(c.absent)) << c.key << "=" << c.value << "\n" << r.output;
    }
    if (c.present.empty()) {
      EXPECT_EQ("", r.output);
    }
  }
  // The listing's layout depends on the version: here two spaces follow "VRDE Module:", while the
  // vnc case above, on the default version, has four.
  SIM_HOME old;
  old.set("version", "6.1.38_Ubuntur153438");
  RUN_RESULT packs = old.run({"-q", "list", "extpacks"});
  EXPECT_NE(std::string::npos, packs.output.find("Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"));
  EXPECT_NE(std::string::npos, packs.output.find("VRDE Module:  VBoxVRDP\n"));
  SIM_HOME warned;
  warned.set("warnings", "kernel-module");
  RUN_RESULT version = warned.run({"-q", "--version"});
  // A missing warning fails here too: find() then returns npos, the largest value, which is less
  // than nothing.
  EXPECT_LT(version.output.find("WARNING: The vboxdrv"), version.output.find("7.0.14r161095")) << "warnings come first";
}

TEST_F(FaultTest, UserMismatchWarningFromVersion7016) {
  const char* user = getenv("USER");
  // Copied because the setenv below may invalidate the pointer from getenv; afterwards user only
  // tells whether the variable was set.
  std::string saved = user ? user : "";
  setenv("USER", "somebody-else", 1);
  home_.set("version", "7.0.16r162167");
  EXPECT_NE(
      std::string::npos,
      run({"-q", "--version"})
          .output.find("WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.\n"));
  // USER is still wrong here, so the version alone makes the warning go away.
  home_.set("version", "7.0.14r161095");
  EXPECT_EQ("7.0.14r161095\n", run({"-q", "--version"}).output);
  // Restores the variable for later tests in this process, removing it if it was not set before.
  if (user)
    setenv("USER", saved.c_str(), 1);
  else
    unsetenv("USER");
}

TEST_F(FaultTest, EnvironmentOverridesAndBadLinesAreReported) {
  setenv("SIMVBOX_VERSION", "5.2.8r121009", 1);
  // One variable holds several rules, separated by semicolons, each with its own count.
  setenv("SIMVBOX_FAULTS", "1 empty : list extpacks; 1 rpc : list bridgedifs", 1);
  EXPECT_EQ("5.2.8r121009\n", run({"-q", "--version"}).output);
  EXPECT_EQ("", run({"-q", "list", "extpacks"}).output);
  EXPECT_TRUE(has(run({"-q", "list", "bridgedifs"}), "RPC_S_SERVER_UNAVAILABLE"));
  // Cleared so that neither the runs below nor later tests in this process inherit the overrides.
  unsetenv("SIMVBOX_VERSION");
  unsetenv("SIMVBOX_FAULTS");
  // One unknown setting and one rule with a bad count; a single run must report both, so the first
  // bad line does not hide the second.
  home_.set("colour", "blue");
  home_.add_fault("sometimes code E_FAIL : list *");
  RUN_RESULT r = run({"-q", "--version"});
  EXPECT_TRUE(has(r, "simvbox.conf: unknown setting or bad value: colour = blue")) << r.output;
  EXPECT_TRUE(has(r, "simvbox.conf: fault rule times must be 'always' or a positive number")) << r.output;
}

}  // namespace
}  // namespace simvbox
