#include <sys/stat.h>
#include <time.h>

#include <functional>

#include "vm/vm_test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class DiagnosisTest : public VM_TEST {};

std::string numbered_lines(int count, int width) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string line = "00:00:" + std::to_string(10 + i % 50) + ".000000 line " + std::to_string(i) + " ";
    line.resize(width - 1, 'x');
    text += line + "\n";
  }
  return text;
}

TEST_F(DiagnosisTest, TailReadsStartAtAWholeLine) {
  std::string big = numbered_lines(200, 100);  // 20000 bytes
  write_vm_log(big);
  std::string text;
  EXPECT_EQ(0, vm.read_vm_log(text, true, 8192));
  std::string tail = big.substr(big.size() - 8192);
  EXPECT_EQ(tail.substr(tail.find('\n') + 1), text);

  struct CASE {
    size_t size;
    bool first_line_removed;
  } cases[] = {{8192 - 115, true}, {8192 - 116, false}, {100, false}};
  for (const CASE& c : cases) {
    std::string small = "first line\n" + std::string(c.size - 11 - 1, 'y') + "\n";
    ASSERT_EQ(c.size, small.size());
    write_vm_log(small);
    EXPECT_EQ(0, vm.read_vm_log(text, true, 8192));
    EXPECT_EQ(c.first_line_removed ? small.substr(11) : small, text) << c.size;
  }
  EXPECT_EQ(0, vm.read_vm_log(text, false, 0));
  EXPECT_EQ(std::string("first line\n") + std::string(100 - 12, 'y') + "\n", text);
}

TEST_F(DiagnosisTest, TwoTailsFromOneReadMatchTwoReads) {
  std::string long_first_line = std::string(12000, 'f') + "\n" + numbered_lines(30, 100);
  std::string nul_near_end = numbered_lines(200, 100);
  nul_near_end[nul_near_end.size() - 3000] = '\0';
  std::string nul_far_from_end = numbered_lines(200, 100);
  nul_far_from_end[nul_far_from_end.size() - 12000] = '\0';
  const std::string logs[] = {numbered_lines(200, 100), numbered_lines(1, 100), std::string(8192 - 115, 'z'),
                              long_first_line, nul_near_end, nul_far_from_end};
  for (const std::string& log : logs) {
    write_vm_log(log);
    std::string recent, longer, recent_alone, longer_alone;
    EXPECT_EQ(0, vm.read_vm_log_tails(recent, 8192, longer, 16384));
    EXPECT_EQ(0, vm.read_vm_log(recent_alone, true, 8192));
    EXPECT_EQ(0, vm.read_vm_log(longer_alone, true, 16384));
    EXPECT_EQ(recent_alone, recent) << log.size();
    EXPECT_EQ(longer_alone, longer) << log.size();
  }
  std::remove(in_slot(vm.machine_name + "/Logs/VBox.log").c_str());
  std::remove(in_slot("VBox.log").c_str());
  std::string recent = "untouched", longer = "untouched";
  EXPECT_EQ(0, vm.read_vm_log_tails(recent, 8192, longer, 16384));
  EXPECT_EQ("untouched", recent);
  EXPECT_EQ("untouched", longer);
}

TEST_F(DiagnosisTest, ReadersCopyIntoTheSlotAndTolerateMissingFiles) {
  std::string text = "untouched";
  EXPECT_EQ(0, vm.read_vm_log(text, true, 8192));
  EXPECT_EQ(0, vm.read_startup_log(text, true, 8192));
  EXPECT_EQ(0, vm.read_service_log(text, true, 8192));
  EXPECT_EQ("untouched", text);
  EXPECT_EQ(-161, vm.read_command_trace(text, true, 8192));

  slot.write("home/VBoxSVC.log", "00:00:00.100 main     VBoxSVC started\n");
  vm.vbox_home = in_slot("home");
  slot.write(vm.machine_name + "/Logs/VBoxStartup.log", "a78.780: Log file opened\n");
  EXPECT_EQ(0, vm.read_service_log(text, false, 0));
  EXPECT_EQ("00:00:00.100 main     VBoxSVC started\n", text);
  EXPECT_EQ(0, vm.read_startup_log(text, false, 0));
  EXPECT_EQ("a78.780: Log file opened\n", text);
  EXPECT_EQ("00:00:00.100 main     VBoxSVC started\n", slot.read("VBoxSVC.log"));
  EXPECT_EQ("a78.780: Log file opened\n", slot.read("VBoxStartup.log"));

  // Once the source is gone the last copy is what remains to be read.
  std::remove(in_slot("home/VBoxSVC.log").c_str());
  text.clear();
  EXPECT_EQ(0, vm.read_service_log(text, false, 0));
  EXPECT_EQ("00:00:00.100 main     VBoxSVC started\n", text);
}

// Waits (a few milliseconds) until the file-system clock has passed path's change time.
void let_file_clock_pass(const std::string& path) {
  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  for (int i = 0; i < 1000; ++i) {
    timespec tick;
    clock_gettime(CLOCK_REALTIME_COARSE, &tick);
    if (tick.tv_sec > info.st_ctim.tv_sec || (tick.tv_sec == info.st_ctim.tv_sec && tick.tv_nsec > info.st_ctim.tv_nsec)) {
      return;
    }
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  FAIL() << "file clock did not move";
}

TEST_F(DiagnosisTest, SlotCopyFollowsEveryChangeAndIsNotRewrittenOtherwise) {
  std::string source = in_slot(vm.machine_name + "/Logs/VBox.log");
  std::string copy = in_slot("VBox.log");
  std::string text;
  auto copy_state = [&](struct stat& info) { ASSERT_EQ(0, stat(copy.c_str(), &info)); };

  // Changed within the tick of its copy: copied again, even at the same size.
  write_vm_log("00:00:01.000000 first\n");
  vm.read_vm_log(text, false, 0);
  write_vm_log("00:00:01.000000 other\n");
  vm.read_vm_log(text, false, 0);
  EXPECT_EQ("00:00:01.000000 other\n", text);

  // An unchanged log leaves its copy alone.
  let_file_clock_pass(source);
  vm.read_vm_log(text, false, 0);
  struct stat first, second;
  copy_state(first);
  let_file_clock_pass(copy);
  vm.read_vm_log(text, true, 8192);
  copy_state(second);
  EXPECT_EQ(first.st_ctim.tv_nsec, second.st_ctim.tv_nsec);
  EXPECT_EQ(first.st_ctim.tv_sec, second.st_ctim.tv_sec);
  EXPECT_EQ("00:00:01.000000 other\n", text);

  struct STEP {
    const char* what;
    std::function<void()> change;
    std::string expected;
  } steps[] = {
      {"grown", [&] { slot.write(vm.machine_name + "/Logs/VBox.log", "00:00:01.000000 other\n00:00:02.0 more\n"); },
       "00:00:01.000000 other\n00:00:02.0 more\n"},
      {"rewritten longer",
       [&] { slot.write(vm.machine_name + "/Logs/VBox.log", "00:00:01.000000 xxxxx\n00:00:02.0 MORE\n00:00:03.0 y\n"); },
       "00:00:01.000000 xxxxx\n00:00:02.0 MORE\n00:00:03.0 y\n"},
      {"rewritten at the same size",
       [&] { slot.write(vm.machine_name + "/Logs/VBox.log", "00:00:01.000000 OTHER\n00:00:02.0 MORE\n00:00:03.0 Y\n"); },
       "00:00:01.000000 OTHER\n00:00:02.0 MORE\n00:00:03.0 Y\n"},
      {"copy removed", [&] { std::remove(copy.c_str()); }, "00:00:01.000000 OTHER\n00:00:02.0 MORE\n00:00:03.0 Y\n"},
      {"copy edited", [&] { slot.write("VBox.log", "someone else\n"); },
       "00:00:01.000000 OTHER\n00:00:02.0 MORE\n00:00:03.0 Y\n"},
      {"grown twice in a row",
       [&] {
         slot.write(vm.machine_name + "/Logs/VBox.log", "00:00:01.000000 OTHER\n00:00:02.0 MORE\n00:00:03.0 Y\nz\n");
         vm.read_vm_log(text, false, 0);
         slot.write(vm.machine_name + "/Logs/VBox.log", "00:00:01.000000 OTHER\n00:00:02.0 MORE\n00:00:03.0 Y\nz\nw\n");
       },
       "00:00:01.000000 OTHER\n00:00:02.0 MORE\n00:00:03.0 Y\nz\nw\n"},
      {"rotated",
       [&] {
         std::rename(source.c_str(), (source + ".1").c_str());
         write_vm_log("00:00:00.1 new\n");
       },
       "00:00:00.1 new\n"},
  };
  for (const STEP& step : steps) {
    let_file_clock_pass(source);
    vm.read_vm_log(text, false, 0);  // a current copy, marked as such
    step.change();
    EXPECT_EQ(0, vm.read_vm_log(text, false, 0));
    EXPECT_EQ(step.expected, text) << step.what;
    EXPECT_EQ(step.expected, slot.read("VBox.log")) << step.what;
  }
}

TEST_F(DiagnosisTest, ReportWritesTheFourLogsAndTheExitStatus) {
  slot.write("home/VBoxSVC.log", "svc text\n");
  vm.vbox_home = in_slot("home");
  write_vm_log("vm text\n");
  slot.write(vm.machine_name + "/Logs/VBoxStartup.log", "startup text\n");
  slot.write("vbox_trace.txt", "trace text\n");
  log();
  vm.report_hypervisor_logs(true);
  EXPECT_EQ("\n    Hypervisor System Log:\n\nsvc text\n\n    VM Execution Log:\n\nvm text\n\n    VM Startup Log:\n\n"
            "startup text\n\n    VM Trace Log:\n\ntrace text\n",
            log());

  pid_t child = fork();
  if (child == 0) _exit(2);
  vm.vm_process_id = child;
  usleep(100000);
  std::remove(in_slot("VBox.log").c_str());
  vm.report_hypervisor_logs(false);
  EXPECT_EQ("\n    VM Exit Code: 512 (0x200)\n\n", log());
  EXPECT_TRUE(slot.exists("VBox.log")) << "copies are refreshed even without printing";
}

TEST_F(DiagnosisTest, GuestLinesAreRelayedOnceAsText) {
  std::string first = "00:00:01.000000 VMMDev: Guest Log: boot 100% done, %s %n\n"
                      "00:00:01.500000 E1000#0: link up\n"
                      "bad stamp Guest Log: skipped\n"
                      "00:00:02.000000 Guest Log: second line, Guest Log: quoted\n";
  write_vm_log(first);
  log();
  vm.relay_guest_log();
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(), ElementsAre("Guest Log: boot 100% done, %s %n", "Guest Log: second line, Guest Log: quoted"));
  write_vm_log(first + "00:00:02.000000 Guest Log: same stamp again\n00:01:00.000001 Guest Log: third\n"
                       "00:01:05.000000 Guest Log: no line feed yet");
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(), ElementsAre("Guest Log: third"));
  EXPECT_EQ(1, vm.guest_log_mark.minutes);
  EXPECT_EQ(0, vm.guest_log_mark.seconds);
  EXPECT_EQ(1, vm.guest_log_mark.fraction);
}

TEST_F(DiagnosisTest, SignatureTests) {
  using TEST_FN = bool (VBOX_BASE::*)();
  struct SIGNATURE {
    const char* name;
    TEST_FN test;
  } tests[] = {
      {"disabled", &VBOX_BASE::log_shows_extensions_disabled},
      {"busy", &VBOX_BASE::log_shows_extensions_busy},
      {"missing", &VBOX_BASE::log_shows_extensions_missing},
      {"powerup", &VBOX_BASE::log_shows_powerup_failure},
      {"host memory", &VBOX_BASE::log_shows_host_memory_shortage},
      {"guest memory", &VBOX_BASE::log_shows_guest_memory_shortage},
  };
  struct CASE {
    const char* log;
    std::vector<std::string> true_tests;
  } cases[] = {
      {"00:00:01.1 VERR_SVM_IN_USE\n", {"busy"}},
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", {"disabled"}},
      {"Power up failed (vrc=VERR_VMX_MSR_ALL_VMX_DISABLED, rc=E_FAIL)", {"disabled"}},
      {"VERR_SVM_DISABLED", {"disabled"}},
      {"VERR_VMX_MSR_VMXON_DISABLED", {"disabled"}},
      {"VERR_VMX_MSR_SMX_VMXON_DISABLED", {"disabled"}},
      {"VERR_VMX_IN_VMX_ROOT_MODE", {"busy"}},
      {"VERR_VMX_NO_VMX", {"missing"}},
      {"VERR_SVM_NO_SVM", {"missing"}},
      {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", {"powerup"}},
      {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0x80004005))", {}},
      {"VERR_EM_NO_MEMORY", {"host memory"}},
      {"VERR_NO_MEMORY", {"host memory"}},
      {"Out of memory condition when allocating memory with low physical backing. (VERR_NO_LOW_MEMORY)",
       {"host memory"}},
      {"guest: EXIT_OUT_OF_MEMORY", {"guest memory"}},
      {"verr_svm_in_use", {}},
      {"", {}},
  };
  for (const CASE& c : cases) {
    vm.vm_log_text = c.log;
    std::vector<std::string> found;
    for (const SIGNATURE& s : tests) {
      if ((vm.*s.test)()) found.push_back(s.name);
    }
    EXPECT_EQ(c.true_tests, found) << c.log;
  }
}

TEST_F(DiagnosisTest, FloppyWithoutChannelDoesNothing) {
  std::string data = "kept";
  vm.enable_floppyio = false;
  EXPECT_EQ(1, vm.floppy_send("x"));
  EXPECT_EQ(1, vm.floppy_receive(data));
  vm.enable_floppyio = true;
  EXPECT_EQ(1, vm.floppy_send("x")) << "no channel yet";
  EXPECT_EQ("kept", data);
  EXPECT_FALSE(slot.exists("vm_floppy.img"));
}

TEST_F(DiagnosisTest, FloppyChannelCarriesData) {
  vm.enable_floppyio = true;
  vm.floppy.reset(new FloppyIO::FloppyIO(in_slot("vm_floppy.img")));
  ASSERT_TRUE(vm.floppy->ready());
  EXPECT_EQ(0, vm.floppy_send("to the guest"));
  FloppyIO::FloppyIO guest(in_slot("vm_floppy.img"), FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_CONTENTS | FloppyIO::F_GUEST_SIDE);
  std::string seen;
  guest.receive(seen);
  EXPECT_EQ("to the guest", seen);
  guest.send("to the host");
  std::string data;
  EXPECT_EQ(0, vm.floppy_receive(data));
  EXPECT_EQ("to the host", data);
}

// A VM registered by an earlier run was not built in this one, so no channel was made; its
// image is still attached and its guest may still be waiting for the host's data.
TEST_F(DiagnosisTest, FloppyChannelOfAReusedVmIsItsExistingImage) {
  vm.enable_floppyio = true;
  vm.floppy_file = "vm_floppy_3.img";
  {
    FloppyIO::FloppyIO earlier(in_slot(vm.floppy_file));
    ASSERT_TRUE(earlier.ready());
    earlier.send("first run");
  }
  FloppyIO::FloppyIO guest(in_slot(vm.floppy_file),
                           FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_CONTENTS | FloppyIO::F_GUEST_SIDE);
  std::string seen;
  guest.receive(seen);
  guest.send("left for the host");

  EXPECT_EQ(0, vm.floppy_send("second run"));
  guest.receive(seen);
  EXPECT_EQ("second run", seen);
  std::string data;
  EXPECT_EQ(0, vm.floppy_receive(data));
  EXPECT_EQ("left for the host", data) << "what the guest wrote before is kept";
}

TEST_F(DiagnosisTest, CurrentDirectoryIsTheSlot) {
  std::string path;
  EXPECT_TRUE(vm.current_directory(path));
  EXPECT_EQ(slot_dir, path);
}

}  // namespace
