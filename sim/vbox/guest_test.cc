// End-to-end: guest scripts run by the VM process, pause, save and snapshot positions.
#include <stdlib.h>
#include <unistd.h>

#include "sim/vbox/sim_test_support.h"

namespace simvbox {
namespace {

// utime + stime of a process, in seconds.
double cpu_seconds(long pid) {
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold blanks or parentheses, so the fixed fields are
  // counted from the last closing one.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  // Skipping ") " makes fields[0] the state, which is field 3, so field n sits at index n - 3. The
  // added blank pushes the last field.
  for (char c : stat.substr(at + 2) + " ") {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // After the command: state is field 3 of the line; utime and stime are fields 14 and 15.
  return (atof(fields[11].c_str()) + atof(fields[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The window is wall-clock time, so one fully busy thread yields about as many seconds as were
// waited, and an idle process about zero.
double cpu_used_over(long pid, double seconds) {
  double before = cpu_seconds(pid);
  short_pause(seconds);
  return cpu_seconds(pid) - before;
}

class GuestTest : public SIM_FIXTURE {
 protected:
  // Polls until the file exists or the timeout passes. Since a script runs in order, a file's
  // appearance also proves that the commands before it were carried out.
  bool appears(const std::string& name, double timeout = 10) {
    return eventually([&] { return std::filesystem::exists(slot_ + "/shared/" + name); }, timeout);
  }
  std::string counter(const std::string& vm, const std::string& pattern) {
    std::string xml = ok({"-q", "debugvm", vm, "statistics", "--pattern", pattern});
    // Takes the first c="..." attribute in the statistics output: at + 3 skips the three
    // characters c=", and the value runs up to the next quote. An empty result means that no
    // counter matched.
    size_t at = xml.find("c=\"");
    return at == std::string::npos ? "" : xml.substr(at + 3, xml.find('"', at + 3) - at - 3);
  }
};

// Runs one script that mixes good and bad lines, then checks each effect in the log, the shared
// folder, the floppy image and the counters. The two bad lines must be reported and passed over
// without ending the script.
TEST_F(GuestTest, RunsEachCommandFromTheIsoOnPortZero) {
  std::string floppy(28672, '\0');
  floppy.replace(0, 12, "context text");
  // This is FLOPPY_HOST_SYNC_OFFSET, raised to tell the guest that the host area holds data. The
  // text in front is 12 characters long and replaces 12 zero bytes, so the image keeps its size.
  floppy[28670] = 1;
  write_all(slot_ + "/floppy.img", floppy);
  write_all(slot_ + "/context.iso", guest("log progress 50% done, %s %d\n"
                                          "oldlog older form\n"
                                          "rawlog ERROR [COM]: VERR_VMX_MSR_LOCKED_OR_DISABLED\n"
                                          "frobnicate\n"
                                          "write ../outside.txt no\n"
                                          "write status.txt hello\\n\n"
                                          "append status.txt world\\n\n"
                                          "received 100\n"
                                          "received 23\n"
                                          "sent 40\n"
                                          "floppy floppy.txt 5\n"
                                          "write ready.txt 1\n"
                                          "hang\n"));
  ok({"-q", "createvm", "--name", "job", "--basefolder", slot_, "--register"});
  ok({"-q", "storagectl", "job", "--name", "Hard Disk Controller", "--add", "sata", "--controller", "IntelAHCI"});
  ok({"-q", "storagectl", "job", "--name", "Floppy Controller", "--add", "floppy"});
  ok({"-q", "storageattach", "job", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
      "dvddrive", "--medium", slot_ + "/context.iso"});
  ok({"-q", "storageattach", "job", "--storagectl", "Floppy Controller", "--port", "0", "--device", "0", "--medium",
      slot_ + "/floppy.img"});
  ok({"-q", "sharedfolder", "add", "job", "--name", "shared", "--hostpath", slot_ + "/shared"});
  ok({"-q", "startvm", "job", "--type", "headless"});
  // ready.txt is written after the other commands, so once it exists their results can be checked
  // without further waiting. The hang that follows keeps the VM up for the counter and state
  // queries.
  ASSERT_TRUE(appears("ready.txt"));

  std::string log = vm_log("job");
  // The percent signs must come through unchanged, which shows that guest text is not taken as a
  // format string.
  EXPECT_NE(std::string::npos, log.find(" VMMDev: Guest Log: progress 50% done, %s %d\n"));
  EXPECT_NE(std::string::npos, log.find(" Guest Log: older form\n"));
  EXPECT_EQ(std::string::npos, log.find("VMMDev: Guest Log: older form")) << "no VMMDev: prefix in the old form";
  EXPECT_NE(std::string::npos, log.find(" ERROR [COM]: VERR_VMX_MSR_LOCKED_OR_DISABLED\n"));
  EXPECT_NE(std::string::npos, log.find("line 5: unknown command 'frobnicate'"));
  EXPECT_NE(std::string::npos, log.find("line 6: write needs a file name inside the shared folder"));
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/outside.txt"));
  EXPECT_EQ("hello\nworld\n", shared("status.txt"));
  EXPECT_EQ("context text", shared("floppy.txt"));
  EXPECT_EQ(0, read_all(slot_ + "/floppy.img")[28670]) << "the guest takes the data and clears the sync byte";
  // The two received commands add up, 100 + 23, rather than the second replacing the first.
  EXPECT_EQ("123", counter("job", "/Devices/*/ReceiveBytes"));
  EXPECT_EQ("40", counter("job", "/Devices/*/TransmitBytes"));
  EXPECT_EQ("running", state("job"));
  ok({"-q", "controlvm", "job", "poweroff"});
}

// Runs one VM for each way a script can end and checks both the reported state and whether the
// process outlives it. After gurumeditation the process stays until it is powered off; after the
// other two it is gone.
TEST_F(GuestTest, EndsAsTheScriptSays) {
  struct CASE {
    std::string last_line;
    std::string end_state;
    bool process_stays;
  };
  const CASE cases[] = {
      {"poweroff", "poweroff", false},
      {"crash", "aborted", false},
      {"crash gurumeditation", "gurumeditation", true},
  };
  for (const CASE& c : cases) {
    // The distance from the start of the array gives the index, so the machines are called vm0,
    // vm1 and vm2 and do not collide within the slot.
    std::string vm = "vm" + std::to_string(&c - cases);
    make_vm(vm, guest("sleep 0.05\n" + c.last_line + "\n"));
    ok({"-q", "startvm", vm, "--type", "headless"});
    EXPECT_TRUE(reaches(vm, c.end_state)) << c.last_line << ": " << state(vm);
    long pid = vm_pid(vm);
    // cpu_seconds returns -1 when there is no stat entry. A zombie still has one, so the state
    // letter Z after the command name must count as gone as well.
    EXPECT_EQ(c.process_stays, cpu_seconds(pid) >= 0 &&
                                   read_all("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos)
        << c.last_line;
    if (c.process_stays) {
      ok({"-q", "controlvm", vm, "poweroff"});
      EXPECT_EQ("poweroff", state(vm));
    }
  }
}

// Measures the VM process from outside in three phases: free running, paused and capped. The burn
// of 60 seconds far outlasts the three half-second windows, so a low reading cannot come from the
// script having finished.
TEST_F(GuestTest, BurnUsesRealCpuThatPauseAndTheCapTakeAway) {
  make_vm("job", guest("burn 60\n"));
  ok({"-q", "startvm", "job", "--type", "headless"});
  long pid = vm_pid("job");
  ASSERT_GT(pid, 0);
  EXPECT_GT(cpu_used_over(pid, 0.5), 0.1);
  ok({"-q", "controlvm", "job", "pause"});
  EXPECT_LT(cpu_used_over(pid, 0.5), 0.03);
  ok({"-q", "controlvm", "job", "resume"});
  ok({"-q", "controlvm", "job", "cpuexecutioncap", "10"});
  // A 10 percent cap allows about 0.05 s of CPU in a 0.5 s window; the limit of 0.2 leaves room
  // for coarse ticks and uneven throttling.
  EXPECT_LT(cpu_used_over(pid, 0.5), 0.2);
  EXPECT_NE(std::string::npos, ok({"-q", "showvminfo", "job", "--machinereadable"}).find("cpuexecutioncap=10\n"));
  ok({"-q", "controlvm", "job", "poweroff"});
}

// The three files mark positions in the script. Deleting them between runs shows which write
// commands a resumed guest carries out again and which it regards as done.
TEST_F(GuestTest, SavedStateAndSnapshotsResumeTheScriptWhereItStood) {
  make_vm("job", guest("write a.txt 1\n"
                       "sleep 0.5\n"
                       "write b.txt 2\n"
                       "sleep 0.5\n"
                       "write c.txt 3\n"
                       "hang\n"));
  ok({"-q", "startvm", "job", "--type", "headless"});
  ASSERT_TRUE(appears("a.txt"));
  ok({"-q", "controlvm", "job", "pause"});
  ok({"-q", "snapshot", "job", "take", "vorna_1"});
  // Longer than the 0.5 s sleep that separates a.txt from b.txt, so b.txt would appear if the
  // sleep went on during the pause.
  short_pause(0.8);
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/shared/b.txt")) << "guest time stands still while paused";
  ok({"-q", "controlvm", "job", "resume"});
  ASSERT_TRUE(appears("b.txt"));
  ok({"-q", "controlvm", "job", "savestate"});
  ASSERT_EQ("saved", state("job"));
  // Removed while the state is saved: if the restarted guest began at the top, it would write both
  // files again.
  std::filesystem::remove(slot_ + "/shared/a.txt");
  std::filesystem::remove(slot_ + "/shared/b.txt");

  ok({"-q", "startvm", "job", "--type", "headless"});
  ASSERT_TRUE(appears("c.txt"));
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/shared/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/shared/b.txt"));
  ok({"-q", "controlvm", "job", "poweroff"});
  std::filesystem::remove(slot_ + "/shared/c.txt");

  // The snapshot dates from the pause before b.txt, so this run has to repeat b.txt and c.txt but
  // not a.txt.
  ok({"-q", "snapshot", "job", "restorecurrent"});
  ok({"-q", "startvm", "job", "--type", "headless"});
  ASSERT_TRUE(appears("b.txt"));
  ASSERT_TRUE(appears("c.txt"));
  EXPECT_FALSE(std::filesystem::exists(slot_ + "/shared/a.txt")) << "the snapshot was taken after a.txt";
  ok({"-q", "controlvm", "job", "poweroff"});
}

TEST_F(GuestTest, StartsSlowlyWhenTheHostSaysSo) {
  home_.set("boot_seconds", "0.5");
  make_vm("job", "disk");
  ok({"-q", "startvm", "job", "--type", "headless"});
  // Has to be asked within the half second of boot time; the later wait then sees the change to
  // running.
  EXPECT_EQ("starting", state("job"));
  EXPECT_TRUE(reaches("job", "running"));
}

}  // namespace
}  // namespace simvbox
