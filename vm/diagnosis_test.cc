/*
 * Checks how the VM object reads hypervisor logs, passes guest lines on to the program's own log,
 * recognises failure signatures and exchanges text through a floppy image. Nearly all tests work
 * on real files: a test writes a source log under the machine's folder or the VBox home, calls a
 * reader, then compares the returned text, the copy left in the slot or the captured messages.
 * State carries over between calls on the same vm, namely the copy marks, the relay position, the
 * stamp of the last guest line and the run's byte budget, so the order of writes and reads within
 * a test matters.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <functional>

#include "vm/vm_test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class DiagnosisTest : public VM_TEST {};

// Each line is exactly width bytes with its line feed, so offsets can be worked out: 200 lines of
// 100 bytes make 20000. The stamp's seconds stay between 10 and 59, which keeps them two digits
// wide.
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

  // The first line goes once the text has at least 8192 - 115 = 8077 bytes, even when the file was
  // short enough to be read from its start. These sizes sit on both sides of that limit: 8077
  // loses its line, 8076 keeps it.
  struct CASE {
    size_t size;
    bool first_line_removed;
  } cases[] = {{8192 - 115, true}, {8192 - 116, false}, {100, false}};
  for (const CASE& c : cases) {
    // The 11 bytes of the first line and the closing line feed are taken off the size, so the file
    // comes out at exactly c.size bytes.
    std::string small = "first line\n" + std::string(c.size - 11 - 1, 'y') + "\n";
    ASSERT_EQ(c.size, small.size());
    write_vm_log(small);
    EXPECT_EQ(0, vm.read_vm_log(text, true, 8192));
    EXPECT_EQ(c.first_line_removed ? small.substr(11) : small, text) << c.size;
  }
  // A limit of 0 stands for LOG_READ_MAX_BYTES. A read that is not a tail starts at the first byte
  // and never drops a line; the file is still the 100-byte one from the last case.
  EXPECT_EQ(0, vm.read_vm_log(text, false, 0));
  EXPECT_EQ(std::string("first line\n") + std::string(100 - 12, 'y') + "\n", text);

  // A whole read stops at a fixed window.
  std::string longer = numbered_lines(15000, 100);  // 1.5 MB
  write_vm_log(longer);
  EXPECT_EQ(0, vm.read_vm_log(text, false, 0));
  EXPECT_EQ(longer.substr(0, LOG_READ_MAX_BYTES), text);
}

TEST_F(DiagnosisTest, ReadersCopyIntoTheSlotAndTolerateMissingFiles) {
  // With neither a source nor an earlier copy, these three readers still return 0 and leave the
  // caller's string as it was, so a caller cannot tell a missing log by the result.
  std::string text = "untouched";
  EXPECT_EQ(0, vm.read_vm_log(text, true, 8192));
  EXPECT_EQ(0, vm.read_startup_log(text, true, 8192));
  EXPECT_EQ(0, vm.read_service_log(text, true, 8192));
  EXPECT_EQ("untouched", text);
  // The trace is read straight from the slot, with no source to copy from, and its absence is
  // reported as ERR_NOT_FOUND.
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
  // Cleared so that the text below can only come from the slot's copy: a missing source skips the
  // refresh and leaves the old copy in place.
  text.clear();
  EXPECT_EQ(0, vm.read_service_log(text, false, 0));
  EXPECT_EQ("00:00:00.100 main     VBoxSVC started\n", text);
}

// Waits (a few milliseconds) until the file-system clock has passed path's change time.
void let_file_clock_pass(const std::string& path) {
  // The comparison has to be strict and use the same coarse clock as refresh_copy, which records a
  // mark only for a source changed before the current tick. The loop gives up after 1000 pauses of
  // a millisecond, about a second. A failed assertion here leaves only this helper, not the
  // calling test.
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
  // Both texts are 22 bytes long, so size alone could not reveal the change.
  write_vm_log("00:00:01.000000 other\n");
  vm.read_vm_log(text, false, 0);
  EXPECT_EQ("00:00:01.000000 other\n", text);

  // An unchanged log leaves its copy alone.
  let_file_clock_pass(source);
  // The source's change time now lies before the current tick, so this read leaves a copy with a
  // mark, which the next read can rely on.
  vm.read_vm_log(text, false, 0);
  struct stat first, second;
  copy_state(first);
  // Without this wait a needless rewrite could fall in the same tick and leave the copy's change
  // time equal, hiding what the test looks for.
  let_file_clock_pass(copy);
  vm.read_vm_log(text, true, 8192);
  copy_state(second);
  EXPECT_EQ(first.st_ctim.tv_nsec, second.st_ctim.tv_nsec);
  EXPECT_EQ(first.st_ctim.tv_sec, second.st_ctim.tv_sec);
  EXPECT_EQ("00:00:01.000000 other\n", text);

  // The steps run in order, each changing what the one before left. Growth is accepted only if up
  // to 64 bytes before the old end still match: the log is 38 bytes long before "rewritten
  // longer", so all of it is compared and the altered text forces a whole copy. The rewrite at 51
  // bytes again is caught by change time, and the two changes to the copy by its own recorded
  // state.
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
         // Reading between the two writes moves the mark on, so the second growth is measured from
         // 53 bytes rather than 51.
         vm.read_vm_log(text, false, 0);
         slot.write(vm.machine_name + "/Logs/VBox.log", "00:00:01.000000 OTHER\n00:00:02.0 MORE\n00:00:03.0 Y\nz\nw\n");
       },
       "00:00:01.000000 OTHER\n00:00:02.0 MORE\n00:00:03.0 Y\nz\nw\n"},
      {"rotated",
       [&] {
         // The old log lives on under the new name and keeps its inode, so the file written next
         // must have a different one and cannot pass for the same log.
         std::rename(source.c_str(), (source + ".1").c_str());
         write_vm_log("00:00:00.1 new\n");
       },
       "00:00:00.1 new\n"},
  };
  for (const STEP& step : steps) {
    // If the source had changed within the current tick, the next read would record no mark, and
    // the step would get a whole copy without testing any comparison.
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
  // The guest line carries an escape sequence that clears a terminal and a bell; the report must
  // print both as visible text.
  write_vm_log("vm text\n00:00:01.0 Guest Log: \x1b[2J\x07\n");
  slot.write(vm.machine_name + "/Logs/VBoxStartup.log", "startup text\n");
  slot.write("vbox_trace.txt", "trace text\n");
  log();
  vm.report_hypervisor_logs(true);
  // The order printed is service, VM, startup, trace, which is not the order of reading. No exit
  // code follows because the status is still 0.
  EXPECT_EQ("\n    Hypervisor System Log:\n\nsvc text\n\n    VM Execution Log:\n\nvm text\n00:00:01.0 Guest Log: "
            "\\x1b[2J\\x07\n\n    VM Startup Log:\n\n"
            "startup text\n\n    VM Trace Log:\n\ntrace text\n",
            log());

  // The child's exit code 2 sits in the high byte of the wait status, so the report shows 2 * 256
  // = 512, or 0x200. _exit ends the child without running the test program's exit handlers.
  pid_t child = fork();
  if (child == 0) _exit(2);
  vm.vm_process_id = child;
  usleep(100000);
  // Only a new refresh can bring this copy back, which is how the last check knows that the logs
  // were read.
  std::remove(in_slot("VBox.log").c_str());
  vm.report_hypervisor_logs(false);
  EXPECT_EQ("\n    VM Exit Code: 512 (0x200)\n\n", log());
  EXPECT_TRUE(slot.exists("VBox.log")) << "copies are refreshed even without printing";
}

// The first lines VirtualBox writes into a VM process's VBox.log.
std::string log_header(int pid) {
  // The relay accepts a log only when the number after "Process ID: " equals vm_process_id.
  // Neither header line contains "Guest Log:", so neither adds a message.
  return "00:00:00.000100 VirtualBox VM 7.0.18 r162988 linux.amd64 release log\n"
         "00:00:00.000200 Process ID: " + std::to_string(pid) + "\n";
}

TEST_F(DiagnosisTest, GuestLinesAreRelayedOnceAsText) {
  // Two of the four lines after the header qualify: the network line has no guest marker and the
  // third has no readable stamp. The text runs from the first marker on, so the quoted second one
  // stays, and the percent signs must come through as plain text.
  std::string first = log_header(4242) +
                      "00:00:01.000000 VMMDev: Guest Log: boot 100% done, %s %n\n"
                      "00:00:01.500000 E1000#0: link up\n"
                      "bad stamp Guest Log: skipped\n"
                      "00:00:02.000000 Guest Log: second line, Guest Log: quoted\n";
  write_vm_log(first);
  vm.vm_process_id = 4242;
  log();
  vm.relay_guest_log();
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(), ElementsAre("Guest Log: boot 100% done, %s %n", "Guest Log: second line, Guest Log: quoted"));
  // A stamp equal to the last one relayed is not later, so that line is dropped. The final line
  // has no line feed and is held back, which is why the mark checked below stays at the third
  // line's 00:01:00.000001.
  write_vm_log(first + "00:00:02.000000 Guest Log: same stamp again\n00:01:00.000001 Guest Log: third\n"
                       "00:01:05.000000 Guest Log: no line feed yet");
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(), ElementsAre("Guest Log: third"));
  EXPECT_EQ(1, vm.guest_log_mark.minutes);
  EXPECT_EQ(0, vm.guest_log_mark.seconds);
  EXPECT_EQ(1, vm.guest_log_mark.fraction);
}

TEST_F(DiagnosisTest, GuestLinesComeOnlyFromTheLogOfThisRunsVmProcess) {
  // What an earlier run's VM left, its clock far ahead of a new VM's.
  write_vm_log(log_header(1111) + "00:40:00.000000 VMMDev: Guest Log: old run\n");
  log();
  vm.relay_guest_log();  // no VM started yet
  // The header still names 1111, so nothing is taken. Had the old line been accepted, its stamp of
  // 40 minutes would have held back the new VM's early lines.
  vm.vm_process_id = 2222;
  vm.relay_guest_log();  // started, but VirtualBox has not rotated the log yet
  EXPECT_THAT(log_messages(), IsEmpty());

  std::string source = in_slot(vm.machine_name + "/Logs/VBox.log");
  ASSERT_EQ(0, std::rename(source.c_str(), (source + ".1").c_str()));
  write_vm_log(log_header(2222) + "00:00:00.500000 VMMDev: Guest Log: new run\n");
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(), ElementsAre("Guest Log: new run"));

  // A later VM process in the same slot starts a relay of its own, from its log's start.
  ASSERT_EQ(0, std::rename(source.c_str(), (source + ".1").c_str()));
  // This stamp, 0.1 seconds, is earlier than the 0.5 already relayed for process 2222. The line
  // gets through only because a new process id resets the mark.
  write_vm_log(log_header(3333) + "00:00:00.100000 VMMDev: Guest Log: third run\n");
  vm.vm_process_id = 3333;
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(), ElementsAre("Guest Log: third run"));
}

TEST_F(DiagnosisTest, GuestLinesAreRelayedSafelyWhateverTheirLength) {
  // At over 40000 bytes this line spans several 16384-byte read blocks, so its start has to be
  // carried from block to block and the rest skipped up to the line feed.
  std::string huge = "00:00:03.000000 VMMDev: Guest Log: " + std::string(40000, 'h') + "\n";
  std::string text = log_header(7) + "00:00:01.000000 VMMDev: Guest Log: \x1b]0;owned\x07\x1b[2Jcleared\r\n" +
                     "00:00:02.000000 VMMDev: Guest Log: before the long line\n" + huge +
                     "00:00:04.000000 VMMDev: Guest Log: after it\n";
  write_vm_log(text);
  vm.vm_process_id = 7;
  log();
  vm.relay_guest_log();
  std::vector<std::string> messages = log_messages();
  ASSERT_EQ(4u, messages.size());
  // Lines end at the line feed alone, so the carriage return before it belongs to the text and
  // shows as \x0d.
  EXPECT_EQ("Guest Log: \\x1b]0;owned\\x07\\x1b[2Jcleared\\x0d", messages[0]);
  EXPECT_EQ("Guest Log: before the long line", messages[1]);
  // The 4096-byte limit counts from the start of the log line. The stamp and device name take 24
  // bytes, which leaves 4072 for the message.
  std::string kept = huge.substr(huge.find("Guest Log:"), GUEST_LOG_LINE_MAX_BYTES - huge.find("Guest Log:"));
  EXPECT_EQ(kept + " [line cut at 4096 bytes]", messages[2]);
  EXPECT_EQ("Guest Log: after it", messages[3]);

  // A line still being written is taken whole once its line feed comes, even across polls.
  std::string growing = "00:00:05.000000 VMMDev: Guest Log: " + std::string(3000, 'g');
  write_vm_log(text + growing);
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(), IsEmpty());
  // The first part was 35 + 3000 = 3035 bytes, below the limit. With the second the line has 6035,
  // so it comes out once, cut.
  write_vm_log(text + growing + std::string(3000, 'g') + "\n");
  vm.relay_guest_log();
  messages = log_messages();
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(GUEST_LOG_LINE_MAX_BYTES - 24 + std::string(" [line cut at 4096 bytes]").size(), messages[0].size());
}

TEST_F(DiagnosisTest, FloodOfGuestLinesIsRelayedUpToTheRunsBudgetThenCounted) {
  const std::string filler(200, 'f');
  int written = 1;  // a line stamped 0 would not follow the start of the log
  // Guest lines a second apart, 240 bytes each: 12,000 of them make 2.8 MB of log.
  auto flood = [&](int seconds) {
    // written is shared by all calls, so each flood goes on from the last stamp; a repeated stamp
    // would be dropped without being counted.
    std::string text;
    for (int end = written + seconds; written < end; ++written) {
      char stamp[32];
      snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.000000", written / 3600, written / 60 % 60, written % 60);
      text += std::string(stamp) + " VMMDev: Guest Log: line " + std::to_string(written) + " " + filler + "\n";
    }
    return text;
  };
  std::string text = log_header(77) + flood(12000);
  write_vm_log(text);
  vm.vm_process_id = 77;
  // While the VM is active the first line over the budget only starts the report interval, so the
  // first relay gives the budget notice but no count.
  vm.vm_active = true;
  log();
  vm.relay_guest_log();
  std::vector<std::string> messages = log_messages();
  size_t relayed = 0, relayed_bytes = 0;
  for (const std::string& m : messages) {
    if (m.compare(0, 10, "Guest Log:") != 0) continue;
    ++relayed;
    relayed_bytes += m.size() + 1;
  }
  ASSERT_GT(relayed, 0u);
  // The budget is checked before a line is relayed, so the last one may overrun it by less than
  // its own length. A line costs 218 bytes plus the digits of its number: 4729 lines come to
  // 1048731 bytes, 155 over, and 7271 are left to count.
  EXPECT_LE(relayed_bytes, GUEST_LOG_RUN_BUDGET_BYTES + 300);
  EXPECT_GE(relayed_bytes, GUEST_LOG_RUN_BUDGET_BYTES);
  ASSERT_EQ(relayed + 1, messages.size());
  EXPECT_EQ("Guest log relay: this run's guest lines have reached 1048576 bytes; later ones are counted, not relayed.",
            messages.back());
  EXPECT_EQ("Guest Log: line " + std::to_string(relayed) + " " + filler, messages[relayed - 1]) << "in order";

  // While the VM runs the count comes at most once an hour, then whenever the VM stops.
  long long dropped = 12000 - static_cast<long long>(relayed);
  text += flood(100);
  write_vm_log(text);
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(), IsEmpty());
  // The count is due as soon as the clock reaches the report time, so advancing by exactly one
  // interval is enough.
  clock.advance(GUEST_LOG_UNRELAYED_REPORT_SECONDS);
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(),
              ElementsAre("Guest log relay: " + std::to_string(dropped + 100) + " guest lines were not relayed."));
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(), IsEmpty()) << "nothing new to count";
  text += flood(5);
  write_vm_log(text);
  // A stopped VM lifts the wait, so the five new lines are reported at once, without moving the
  // clock.
  vm.vm_active = false;
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(),
              ElementsAre("Guest log relay: " + std::to_string(dropped + 105) + " guest lines were not relayed."));

  // The budget is the run's: a later VM process of the same run gets none afresh.
  std::string source = in_slot(vm.machine_name + "/Logs/VBox.log");
  ASSERT_EQ(0, std::rename(source.c_str(), (source + ".1").c_str()));
  // Stamps start over with the new process. Its three lines pass the reset mark but meet a spent
  // budget, so they only raise the count from 105 to 108.
  written = 1;
  write_vm_log(log_header(78) + flood(3));
  vm.vm_process_id = 78;
  vm.relay_guest_log();
  EXPECT_THAT(log_messages(),
              ElementsAre("Guest log relay: " + std::to_string(dropped + 108) + " guest lines were not relayed."));
}

TEST_F(DiagnosisTest, LogReadsHoldAFixedWindowWhateverTheLogSize) {
  // A log of 32 MB, its header first: the id is found, and neither that nor any other read
  // brings the log into memory.
  write_vm_log(log_header(4321));
  std::string source = in_slot(vm.machine_name + "/Logs/VBox.log");
  // Extending the file leaves zero bytes after the header and no further line feed, so the relay
  // meets one endless line and must not gather it up.
  ASSERT_EQ(0, truncate(source.c_str(), off_t(32) << 20));
  // On Linux ru_maxrss is in kilobytes and never falls, so the difference between two calls is the
  // growth in peak memory; the limit below is 8 MB for a 32 MB log.
  auto peak_kb = [] {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  auto read_everything = [&] {
    long before = peak_kb();
    int pid = vm.find_vm_process_id() == 0 ? vm.vm_process_id : 0;
    std::string text;
    vm.read_vm_log(text, false, 0);
    size_t whole = text.size();
    vm.relay_guest_log();
    long grown = peak_kb() - before;
    _exit(pid == 4321 && whole <= LOG_READ_MAX_BYTES && grown < 8 * 1024 ? 0 : 1);
  };
  // In a child of its own, whose peak is not the earlier tests' (the capture of standard error
  // rules out a death test).
  pid_t child = fork();
  // The lambda ends in _exit, so the child never runs on into the parent's checks; its exit code
  // carries the verdict.
  if (child == 0) read_everything();
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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
  // Each log text goes through all six tests and the full list of matches is compared, so a
  // signature that sets off a second test fails too. Matching is by exact case: 0X80004005 counts
  // as a power-up failure, 0x80004005 does not.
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
    // Set directly because the signature tests search only this string and read no file.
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
  // A failed receive must leave the caller's string alone.
  EXPECT_EQ("kept", data);
  EXPECT_FALSE(slot.exists("vm_floppy.img"));
}

TEST_F(DiagnosisTest, FloppyChannelCarriesData) {
  vm.enable_floppyio = true;
  vm.floppy.reset(new FloppyIO::FloppyIO(in_slot("vm_floppy.img")));
  ASSERT_TRUE(vm.floppy->ready());
  EXPECT_EQ(0, vm.floppy_send("to the guest"));
  // Opened after the host's send, so the guest side has to keep the image's contents to find the
  // message.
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
    // The block closes the earlier run's channel and leaves its image. vm.floppy is never set in
    // this test, so floppy_send must find the channel through floppy_file.
    FloppyIO::FloppyIO earlier(in_slot(vm.floppy_file));
    ASSERT_TRUE(earlier.ready());
    earlier.send("first run");
  }
  FloppyIO::FloppyIO guest(in_slot(vm.floppy_file),
                           FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_CONTENTS | FloppyIO::F_GUEST_SIDE);
  std::string seen;
  guest.receive(seen);
  // Written before the host opens its channel, so opening it must not wipe the image.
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
