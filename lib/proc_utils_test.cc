/*
 * Checks process snapshots, CPU sums over process trees, signalling and process handles in two
 * settings. Tests on a temporary directory laid out like /proc use hand-written stat lines, so
 * parsing and sums have exact expected values. Tests on real processes fork children that idle
 * after reporting through a pipe, and a Processes object kills and reaps what is left at the end.
 * A walk marks the records of its table, so a test that walks again takes a new snapshot first.
 * The real children share one parent, so a test that leaves one behind would disturb later queries
 * about this process.
 */
#include "lib/proc_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/error_codes.h"
#include "lib/fake_clock.h"
#include "tests/temp_dir.h"

namespace {

// ---- snapshots of a made-up /proc ----

std::string stat_line(int pid, const std::string& name, int parent, int utime, int stime) {
  // The readers use field 4 (parent), 14 and 15 (times in hundredths of a second) and 22 (start
  // time, fixed at 4242) of the 52 written here. utime 150 and stime 50 thus mean 1.5 s and 0.5 s.
  // snprintf keeps 511 characters, so a very long name loses its closing parenthesis and all the
  // numbers after it.
  char line[512];
  snprintf(line, sizeof(line),
           "%d (%s) S %d %d %d 0 -1 4194560 120 0 0 0 %d %d 0 0 20 0 1 0 4242 10485760 300 "
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
           pid, name.c_str(), parent, pid, pid, utime, stime);
  return line;
}

// Gives each test its own directory to pass as proc_dir, so the host's processes do not enter the
// sums.
class FakeProcTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(proc_.path().empty()); }
  void add(int pid, const std::string& name, int parent, int utime, int stime) {
    add_raw(std::to_string(pid), stat_line(pid, name, parent, utime, stime));
  }
  // The directory name and the pid inside the line are given separately, so a test can make them
  // disagree. mkdir fails on an entry that exists, which catches a pid added twice. An ASSERT_
  // leaves only this helper: the calling test runs on, already marked as failed.
  void add_raw(const std::string& entry, const std::string& line) {
    ASSERT_EQ(0, mkdir((proc_ / entry).c_str(), 0700));
    ASSERT_TRUE(proc_.write(entry + "/stat", line));
  }
  PROCESS_TABLE snapshot() {
    PROCESS_TABLE table;
    EXPECT_EQ(0, procinfo_setup(table, proc_.path().c_str()));
    return table;
  }
  TEMP_DIR proc_;
};

TEST_F(FakeProcTest, TreeSumsCountEachProcessOnce) {
  add(10, "root", 1, 60, 40);        // 1.0 s
  add(20, "child", 10, 150, 50);     // 2.0 s
  add(30, "grandchild", 20, 300, 0);  // 3.0 s
  add(40, "stranger", 1, 700, 0);
  PROCESS_TABLE table = snapshot();
  EXPECT_DOUBLE_EQ(0.6, table[10].user_time);
  EXPECT_DOUBLE_EQ(0.4, table[10].kernel_time);
  EXPECT_DOUBLE_EQ(6.0, cpu_seconds_in_table(table, 10));
  // The walk from 10 left 30 marked as visited. On the same table the sum for 20 would skip it and
  // give 2.0 instead of 5.0.
  table = snapshot();
  EXPECT_DOUBLE_EQ(5.0, cpu_seconds_in_table(table, 20));
  table = snapshot();
  EXPECT_DOUBLE_EQ(0.0, cpu_seconds_in_table(table, 99999));
}

TEST_F(FakeProcTest, DescendantsDepthFirstInPidOrder) {
  add(100, "wrapper", 1, 0, 0);
  add(300, "late", 100, 0, 0);
  add(200, "early", 100, 0, 0);
  add(250, "grandchild", 200, 0, 0);
  add(260, "orphan", 999, 0, 0);  // parent not in the snapshot
  PROCESS_TABLE table = snapshot();
  // Children are linked by going through the map in key order, so 200 comes before 300 although it
  // was added later.
  EXPECT_EQ((std::vector<int>{200, 300}), table[100].children);
  // Stale contents show that the output vector is cleared first, also for a pid that is not in the
  // table.
  std::vector<int> pids = {7, 7};
  descendants_in_table(table, 100, pids);
  // 250 follows its parent 200 and comes before 300: a branch is finished before the next sibling
  // starts.
  EXPECT_EQ((std::vector<int>{200, 250, 300}), pids);
  table = snapshot();
  descendants_in_table(table, 12345, pids);
  EXPECT_TRUE(pids.empty());
}

TEST_F(FakeProcTest, UnusableEntriesAreSkipped) {
  add(100, "kept", 1, 1, 1);
  add(101, "a) b", 100, 5, 5);                      // ')' in the name stops the conversion
  add_raw("102", "102 (short) S 100 1 1\n");        // fewer than 39 fields
  add_raw("103", "");                               // empty
  ASSERT_EQ(0, mkdir((proc_ / "104").c_str(), 0700));  // no stat file
  add_raw("self", stat_line(105, "self", 100, 9, 9));  // not a pid entry
  add_raw("106", stat_line(106, std::string(2000, 'n'), 100, 3, 3));  // line too long
  add(107, "", 100, 1, 1);                                       // empty name
  add(108, "Web (Content", 100, 250, 50);                        // blanks and '(' are fine
  // strtoull skips a newline like any blank, so without the cut at the first newline the 3 numbers
  // on line one and the 40 zeros below would pass for the 36 needed, and 109 would become a
  // record.
  std::string zeros;
  for (int i = 0; i < 40; ++i) zeros += " 0";
  add_raw("109", "109 (cut) S 100 0 0\n" + zeros + "\n");  // the rest on a second line
  PROCESS_TABLE table = snapshot();
  // Only 100 and 108 remain. The line under "self" is well formed, so it is the entry's name alone
  // that keeps 105 out.
  ASSERT_EQ(2u, table.size());
  EXPECT_EQ(100, table.begin()->first);
  EXPECT_EQ((std::vector<int>{108}), table[100].children);
  EXPECT_DOUBLE_EQ(3.0, cpu_seconds_in_table(table, 108));
}

// The 39-conversion scan the stat lines are read by, written out with sscanf as an oracle.
bool scan_39_fields(const std::string& text, int& pid, int& parent, unsigned long long& utime,
                    unsigned long long& stime) {
  // The same limits as the reader's: at most 1023 characters, and nothing after the first newline.
  // Without them the two could differ on long lines for reasons unrelated to the fields.
  std::string line = text.substr(0, 1023);
  line = line.substr(0, line.find('\n') == std::string::npos ? line.size() : line.find('\n') + 1);
  char command[1024], state;
  int i[8];
  unsigned long long u[30];
  long long l[10];
  int converted = sscanf(
      line.c_str(),
      "%d (%1023[^)]) %c %d %d %d %d %d %llu %llu %llu %llu %llu %llu %llu %lld %lld %lld %lld "
      "%lld %lld %llu %llu %lld %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu "
      "%d %d",
      &pid, command, &state, &parent, &i[0], &i[1], &i[2], &i[3], &u[0], &u[1], &u[2], &u[3], &u[4], &utime,
      &stime, &l[0], &l[1], &l[2], &l[3], &l[4], &l[5], &u[5], &u[6], &l[6], &u[7], &u[8], &u[9], &u[10],
      &u[11], &u[12], &u[13], &u[14], &u[15], &u[16], &u[17], &u[18], &u[19], &i[4], &i[5]);
  // sscanf stops at the first field that does not fit and returns the number converted so far, so
  // any lower count means a missing or malformed field. Text after the 39th conversion has no
  // effect.
  return converted == 39;
}

TEST_F(FakeProcTest, HandReadingAgreesWithTheFieldScan) {
  // Changes the first occurrence only and returns the line as it was when the text is not found,
  // so a pattern that no longer matches stat_line's layout would silently test the plain line
  // again.
  auto replaced = [](std::string line, const std::string& from, const std::string& to) {
    size_t at = line.find(from);
    return at == std::string::npos ? line : line.replace(at, from.size(), to);
  };
  std::string base = stat_line(500, "base", 1, 70, 30);
  std::string tabs = base;
  for (char& c : tabs) c = c == ' ' ? '\t' : c;
  // The 13 zeros cut off here are fields 40 to 52, which leaves a line ending exactly at the last
  // field the reader needs.
  std::string upto_39 = base.substr(0, base.find(" 0 0 0 0 0 0 0 0 0 0 0 0 0\n")) + "\n";
  // Some lines are meant to be refused by both readers. "7x" and "0x46" stop at the x and leave
  // the next number unreadable, while "3x" passes because 3 completes field 39. A utime of -1
  // wraps and the 20-digit one saturates, both to the largest unsigned value. The 900-character
  // name is within the name limit, but the cut at 1023 characters falls before field 37.
  const std::string lines[] = {
      base,
      tabs,
      replaced(base, " S ", "   S  "),
      replaced(base, "500 (", "500("),
      replaced(base, " S 1 ", " S1 "),
      replaced(base, " S 1 ", " S -3 "),
      replaced(base, " S 1 ", " S +1 "),
      replaced(base, " 70 30 ", " 99999999999999999999 30 "),
      replaced(base, " 70 30 ", " -1 30 "),
      replaced(base, " 70 30 ", " 7x 30 "),
      replaced(base, " 17 3 ", " 17 3x "),
      replaced(base, " 70 30 ", " 0x46 30 "),
      replaced(base, "(base)", "()"),
      replaced(base, "(base)", "(a b (c)"),
      replaced(base, "500 (", "x500 ("),
      upto_39,
      upto_39.substr(0, upto_39.rfind(' ')) + "\n",
      upto_39.substr(0, upto_39.size() - 1) + " trailing words\n",
      replaced(base, "(base)", "(" + std::string(900, 'n') + ")"),
  };
  // Each line under a pid of its own: a pid seen twice keeps its first record.
  std::vector<std::string> entries;
  for (const std::string& line : lines) {
    std::string pid = std::to_string(1000 + entries.size());
    // The first "500" in a line is its pid; the later ones are the process group and session,
    // which may stay.
    entries.push_back(replaced(line, "500", pid));
    add_raw(pid, entries.back());
  }
  PROCESS_TABLE table = snapshot();
  std::set<int> expected_pids;
  for (const std::string& line : entries) {
    int pid, parent;
    unsigned long long utime, stime;
    if (!scan_39_fields(line, pid, parent, utime, stime)) continue;
    expected_pids.insert(pid);
    auto found = table.find(pid);
    ASSERT_NE(table.end(), found) << line;
    EXPECT_EQ(parent, found->second.parent_pid) << line;
    EXPECT_DOUBLE_EQ(utime / 100.0, found->second.user_time) << line;
    EXPECT_DOUBLE_EQ(stime / 100.0, found->second.kernel_time) << line;
  }
  std::set<int> pids;
  for (const auto& record : table) pids.insert(record.first);
  // Lines refused by the scan were passed over in the loop, so this comparison is what shows that
  // the hand reader refuses them too.
  EXPECT_EQ(expected_pids, pids);
  // Two empty sets would also be equal; the unchanged base line must have been accepted.
  EXPECT_EQ(1u, pids.count(1000));
}

// A proc directory whose processes list their children per thread, as kernels with
// CONFIG_PROC_CHILDREN do.
class FakeChildrenTest : public FakeProcTest {
 protected:
  // Each pair is a thread id and the text of that thread's children file: pids separated by
  // blanks, or empty.
  void threads(int pid, const std::vector<std::pair<int, std::string>>& lists) {
    for (const auto& list : lists) {
      ASSERT_TRUE(proc_.write(std::to_string(pid) + "/task/" + std::to_string(list.first) + "/children", list.second));
    }
  }
};

TEST_F(FakeChildrenTest, OnlyTheListedTreeIsRead) {
  add(10, "vm", 1, 60, 40);
  threads(10, {{10, "20 "}, {11, ""}, {12, "30 "}});  // a child started by another thread
  add(20, "child", 10, 150, 50);
  threads(20, {{20, "40 60 "}});
  add(30, "helper", 10, 5, 5);
  threads(30, {{30, ""}});
  add(40, "grandchild", 20, 300, 0);
  threads(40, {{40, ""}});
  add(60, "a) b", 20, 500, 0);  // unreadable: left out with what hangs below it
  threads(60, {{60, "70 "}});
  add(70, "below", 60, 700, 0);
  threads(70, {{70, ""}});
  add(50, "stranger", 10, 900, 0);  // claims the VM as parent but no list names it
  threads(50, {{50, ""}});
  const char* proc = proc_.path().c_str();
  // 1.0 for 10, 2.0 for 20, 0.1 for 30 and 3.0 for 40. 30 is found only if the lists of all
  // threads are read, not just the first.
  EXPECT_DOUBLE_EQ(6.1, cpu_seconds_of_tree(10, proc));
  // The scan goes by parent fields, so it adds the 9.0 s of 50. It leaves out 70 as well, because
  // its parent 60 has no record to link it to.
  EXPECT_DOUBLE_EQ(15.1, cpu_seconds_by_scan(10, proc));
  EXPECT_DOUBLE_EQ(5.0, cpu_seconds_of_tree(20, proc));
  // A missing stat file ends the walk with a sum of 0; it does not count as a kernel without
  // lists, so no scan follows.
  EXPECT_DOUBLE_EQ(0.0, cpu_seconds_of_tree(99, proc));
  EXPECT_DOUBLE_EQ(0.0, cpu_seconds_of_tree(60, proc));
}

TEST_F(FakeProcTest, WithoutChildrenListsTheWholeTableIsScanned) {
  add(10, "vm", 1, 60, 40);
  // A thread directory without a children file is what a kernel without the lists shows. ENOENT on
  // the first thread makes the walk give up, and the scan finds 1.0 + 2.0 s.
  ASSERT_EQ(0, mkdir((proc_ / "10/task").c_str(), 0700));
  ASSERT_EQ(0, mkdir((proc_ / "10/task/10").c_str(), 0700));
  add(20, "child", 10, 150, 50);
  add(50, "stranger", 1, 900, 0);
  EXPECT_DOUBLE_EQ(3.0, cpu_seconds_of_tree(10, proc_.path().c_str()));
  testing::internal::CaptureStderr();
  EXPECT_DOUBLE_EQ(0.0, cpu_seconds_of_tree(10, "/nonexistent-proc-directory"));
  // The walk fails silently on a directory it cannot open, so the message appears once, from the
  // scan.
  EXPECT_EQ("procinfo_setup(): can't open /proc\n", testing::internal::GetCapturedStderr());
}

TEST(ProcinfoSetup, MissingProcDirectory) {
  PROCESS_TABLE table;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, procinfo_setup(table, "/nonexistent-proc-directory"));
  EXPECT_EQ("procinfo_setup(): can't open /proc\n", testing::internal::GetCapturedStderr());
  EXPECT_TRUE(table.empty());
}

TEST_F(FakeProcTest, StartTimeIsReadPastAnyNameTheProcessGaveItself) {
  add(10, "plain", 1, 0, 0);
  // The start time is looked for after the last ')', unlike the CPU times, whose reader stops at
  // the first one and refuses such a line.
  add(11, "a) S 1 (odd", 1, 0, 0);  // a name may hold what a stat line is made of
  add_raw("12", "12 (cut) S 1 2 3\n");
  // Lines this short would fail the 39-field reader; the start time needs no more than 22 fields.
  // In the next line the x stands in field 13, among those stepped over.
  add_raw("14", "14 (niced) S 1 14 14 0 -1 4194560 90 0 0 0 5 3 0 0 39 19 1 0 777 1000 50\n");
  add_raw("15", "15 (bad) S 1 15 15 0 -1 4194560 90 0 0 x 5 3 0 0 39 19 1 0 777 1000 50\n");
  add_raw("16", "16 (rt) S 1 16 16 0 -1 4194560 90 0 0 0 5 3 0 0 -100 -20 1 0 888\n");
  const char* proc = proc_.path().c_str();
  EXPECT_EQ(4242u, process_start_time(10, proc));
  EXPECT_EQ(4242u, process_start_time(11, proc));
  EXPECT_EQ(0u, process_start_time(12, proc)) << "too short a line";
  EXPECT_EQ(777u, process_start_time(14, proc));
  EXPECT_EQ(0u, process_start_time(15, proc)) << "a field that is no number";
  EXPECT_EQ(888u, process_start_time(16, proc)) << "negative priority and nice";
  EXPECT_EQ(0u, process_start_time(13, proc)) << "no such process";
  EXPECT_EQ(0u, process_start_time(0, proc));
}

// ---- real processes ----

void burn_cpu(double seconds) {
  // The clock counts the CPU time of the whole process since it began, and a forked child starts
  // from zero. The argument is therefore a total to reach, not an amount to add.
  struct timespec used;
  do {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  } while (used.tv_sec + used.tv_nsec / 1e9 < seconds);
}

// pause returns after a handled signal, hence the loop. A forked child must not get back into the
// test body, where it would go on as a second test runner.
[[noreturn]] void wait_forever() {
  for (;;) pause();
}

// Children this test started; killed and reaped when the test ends.
class Processes {
 public:
  // Killing comes before waiting, since waitpid would block on an idle child. SIGKILL also ends
  // children that are stopped or ignore SIGTERM. Only direct children can be waited for, so deeper
  // ones are just killed.
  ~Processes() {
    for (int pid : all_) kill(pid, SIGKILL);
    for (int pid : direct_) waitpid(pid, nullptr, 0);
  }
  // A child that tells the test it is ready (after ignoring SIGTERM if asked) and then waits.
  int spawn_idle(bool ignore_term = false) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      // Set before the ready byte is written, so a SIGTERM sent once spawn_idle has returned
      // cannot arrive too early.
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      wait_forever();
    }
    // With the parent's write end closed, read returns 0 if the child dies before reporting;
    // otherwise it would block for ever.
    close(ready[1]);
    char byte;
    bool ok = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    // Tracked even when the ready byte did not come, so the child is still killed and reaped.
    if (pid > 0) track(pid, true);
    return ok ? pid : -1;
  }
  void track(int pid, bool direct) {
    all_.push_back(pid);
    if (direct) direct_.push_back(pid);
  }
  // To be called once a test has reaped pid itself: the number may then be given to another
  // process, which the destructor would kill.
  void forget(int pid) {
    for (auto* list : {&all_, &direct_}) {
      for (auto it = list->begin(); it != list->end();) it = *it == pid ? list->erase(it) : it + 1;
    }
  }

 private:
  std::vector<int> all_, direct_;
};

// -1 marks a process that has not reported.
struct TREE {
  int root = -1, child = -1, grandchild = -1;
};

// root -> child -> grandchild, using 0.1, 0.2 and 0.3 s of CPU each before they idle.
TREE spawn_tree(Processes& processes) {
  TREE tree;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return tree;
  pid_t root = fork();
  if (root == 0) {
    // The parent side of each fork leaves the loop and the child side goes round again, so the
    // root ends with depth 0, the child with 1 and the grandchild with 2.
    int depth = 0;
    while (depth < 2 && fork() == 0) ++depth;
    burn_cpu(0.1 * (depth + 1));
    // Sent after the CPU time is used, so the figures have settled once all three messages are in.
    // The depth goes along because the messages may arrive in any order; writes this small to a
    // pipe are not interleaved.
    int message[2] = {depth, static_cast<int>(getpid())};
    if (write(report[1], message, sizeof(message)) != sizeof(message)) _exit(1);
    wait_forever();
  }
  close(report[1]);
  if (root < 0) return tree;
  processes.track(root, true);
  for (int i = 0; i < 3; ++i) {
    int message[2];
    if (read(report[0], message, sizeof(message)) != sizeof(message)) break;
    if (message[0] == 0) tree.root = message[1];
    if (message[0] == 1) tree.child = message[1];
    if (message[0] == 2) tree.grandchild = message[1];
    if (message[0] != 0) processes.track(message[1], false);
  }
  close(report[0]);
  return tree;
}

TEST(ProcessTree, CpuSecondsAndDescendantsOfARealTree) {
  Processes processes;
  TREE tree = spawn_tree(processes);
  ASSERT_GT(tree.root, 0);
  ASSERT_GT(tree.child, 0);
  ASSERT_GT(tree.grandchild, 0);

  // 0.1 + 0.2 + 0.3 s; without the root 0.5 s is left. The margin allows for times counted in
  // hundredths of a second and for overshoot in burn_cpu.
  EXPECT_NEAR(0.6, cpu_seconds_of_tree(tree.root), 0.06);
  EXPECT_NEAR(0.5, cpu_seconds_of_tree(tree.child), 0.05);
  EXPECT_NEAR(0.3, cpu_seconds_of_tree(tree.grandchild), 0.04);

  std::vector<int> pids;
  list_descendants(tree.root, pids);
  EXPECT_EQ((std::vector<int>{tree.child, tree.grandchild}), pids);
  list_descendants(getpid(), pids);
  // Holds only if this process has no other children, so earlier tests must have reaped theirs.
  EXPECT_EQ((std::vector<int>{tree.root, tree.child, tree.grandchild}), pids);
  list_descendants(tree.grandchild, pids);
  EXPECT_TRUE(pids.empty());
}

bool kernel_lists_children() {
  return access(("/proc/self/task/" + std::to_string(getpid()) + "/children").c_str(), R_OK) == 0;
}

// Every process of the host as a proc directory whose children lists follow the parent fields,
// so the walk can be set against the scan on the host's real table on any kernel.
bool mirror_proc(const TEMP_DIR& mirror) {
  // All stat lines are read before anything is written, so walk and scan later work on one frozen
  // table. A process that ends in between gives no line and is left out.
  std::vector<std::pair<int, std::string>> stats;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (!isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (std::getline(in, line)) stats.emplace_back(std::stoi(name), line + "\n");
  }
  std::map<int, std::string> children;
  for (const auto& stat : stats) {
    if (!mirror.write(std::to_string(stat.first) + "/stat", stat.second)) return false;
    // The name may hold ')' itself, so the state and the parent are looked for after the last one.
    size_t close = stat.second.rfind(')');
    int parent = 0;
    if (close != std::string::npos && sscanf(stat.second.c_str() + close + 1, " %*c %d", &parent) == 1) {
      children[parent] += std::to_string(stat.first) + " ";
    }
  }
  // A second pass, because a child can be listed after its parent and the lists are complete only
  // now. One thread entry per process is enough, as the walk joins the lists of all threads; a
  // process without children gets an empty file.
  for (const auto& stat : stats) {
    std::string pid = std::to_string(stat.first);
    if (!mirror.write(pid + "/task/" + pid + "/children", children[stat.first])) return false;
  }
  return true;
}

// root -> child, plus a second child forked by another thread of the root; all use CPU, then
// idle, so their times hold still while they are read.
TEST(ProcessTree, WalkAndScanAgreeOnARealTree) {
  Processes processes;
  int report[2];
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  pid_t root = fork();
  ASSERT_GE(root, 0);
  if (root == 0) {
    auto start_child = [&] {
      // The calling side returns here; the forked child goes on below and never leaves the lambda.
      if (fork() != 0) return;
      burn_cpu(0.15);
      int pid = getpid();
      if (write(report[1], &pid, sizeof(pid)) != sizeof(pid)) _exit(1);
      wait_forever();
    };
    start_child();
    std::thread(start_child).join();
    // Reaches 0.1 s for the whole root process, including what the extra thread used. With 0.15 s
    // for each child the tree comes to 0.4 s.
    burn_cpu(0.1);
    wait_forever();
  }
  close(report[1]);
  processes.track(root, true);
  for (int i = 0; i < 2; ++i) {
    int pid = 0;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(pid)), read(report[0], &pid, sizeof(pid)));
    processes.track(pid, false);
  }
  close(report[0]);
  // Wait until the three have done their work and the figure holds still.
  double last = -1;
  // The root does not report when it is done, so its time is polled for up to 5 s. Two equal
  // readings alone could come from a root that has not run yet, hence the lower bound of 0.35.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double now = cpu_seconds_by_scan(root);
    if (now == last && now >= 0.35) break;
    last = now;
  }

  double scanned = cpu_seconds_by_scan(root);
  EXPECT_NEAR(0.4, scanned, 0.06);
  // Without children lists cpu_seconds_of_tree falls back to the scan, and this compares the scan
  // with itself. The mirror below makes the walk run on any kernel.
  EXPECT_NEAR(scanned, cpu_seconds_of_tree(root), 1e-9);

  TEMP_DIR mirror;
  ASSERT_TRUE(mirror_proc(mirror));
  for (int pid : {root, 1, static_cast<int>(getppid())}) {
    EXPECT_NEAR(cpu_seconds_by_scan(pid, mirror.path().c_str()), cpu_seconds_of_tree(pid, mirror.path().c_str()),
                1e-6)
        << pid;
  }
  EXPECT_NEAR(scanned, cpu_seconds_of_tree(root, mirror.path().c_str()), 1e-9);
  // Placed after the assertions, so a skip loses no check and only reports that the live
  // comparison did not exercise the walk.
  if (!kernel_lists_children()) {
    GTEST_SKIP() << "this kernel keeps no children lists; the walk was checked on a mirror of /proc only";
  }
}

TEST(ProcessTree, GoneProcessHasNoTime) {
  Processes processes;
  int pid = processes.spawn_idle();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, kill_pid(pid));
  // Until it is reaped, an exited process keeps its stat entry and its times.
  ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
  processes.forget(pid);
  EXPECT_EQ(0.0, cpu_seconds_of_tree(pid));
}

TEST(SignalOwnDescendants, StopsAndContinuesChildren) {
  Processes processes;
  int pid = processes.spawn_idle();
  ASSERT_GT(pid, 0);
  int status = 0;
  signal_own_descendants(false);
  // WUNTRACED makes waitpid report a stop as well as an exit. The child is not reaped by this, so
  // it stays tracked.
  ASSERT_EQ(pid, waitpid(pid, &status, WUNTRACED));
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(SIGSTOP, WSTOPSIG(status));
  signal_own_descendants(true);
  ASSERT_EQ(pid, waitpid(pid, &status, WCONTINUED));
  EXPECT_TRUE(WIFCONTINUED(status));
}

// Fake time, but each pause gives real children a moment to act on their signals.
class SLOW_FAKE_CLOCK : public FAKE_CLOCK {
 public:
  void pause(double seconds) override {
    // The base class records the pause, which the tests count; the real 20 ms give the child time
    // to die between two passes.
    FAKE_CLOCK::pause(seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

TEST(TerminateOwnDescendants, ZeroSignalsEveryDescendantAtOnce) {
  Processes processes;
  int first = processes.spawn_idle();
  int second = processes.spawn_idle();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  FAKE_CLOCK clock;
  terminate_own_descendants(0);
  EXPECT_TRUE(clock.pauses().empty());
  for (int pid : {first, second}) {
    int status = 0;
    // A blocking wait, because the signals have only been sent when terminate_own_descendants
    // returns.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    processes.forget(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << pid;
  }
}

TEST(TerminateOwnDescendants, ZeroWithoutChildrenReturnsAtOnce) {
  FAKE_CLOCK clock;
  terminate_own_descendants(0);
  EXPECT_TRUE(clock.pauses().empty());
}

TEST(TerminateOwnDescendants, ReapsAChildThatEnds) {
  Processes processes;
  int pid = processes.spawn_idle();
  ASSERT_GT(pid, 0);
  SLOW_FAKE_CLOCK clock;
  terminate_own_descendants(pid);
  errno = 0;
  // ECHILD shows that the child was reaped inside the loop and not left for the caller.
  EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));  // already reaped
  EXPECT_EQ(ECHILD, errno);
  processes.forget(pid);
  // The pass that reaps the child still counts it and sleeps; the next finds none left and
  // returns. So there is at least one pause, and fewer than ten when the child dies in time.
  EXPECT_GE(clock.pauses().size(), 1u);
  EXPECT_LT(clock.pauses().size(), 10u);
}

TEST(TerminateOwnDescendants, WaitsTenSecondsForAChildThatIgnoresTerm) {
  Processes processes;
  int pid = processes.spawn_idle(true);
  ASSERT_GT(pid, 0);
  FAKE_CLOCK clock;
  terminate_own_descendants(pid);
  // One pause for each of the ten passes. The SIGTERM sent after them is ignored too, so the child
  // is still there for the checks below.
  EXPECT_EQ(std::vector<double>(10, 1.0), clock.pauses());
  EXPECT_EQ(0, waitpid(pid, nullptr, WNOHANG));  // still running
  EXPECT_TRUE(pid_alive(pid));
}

TEST(KillPid, KillsALiveProcess) {
  Processes processes;
  // The child ignores SIGTERM, so only a signal that cannot be ignored ends it.
  int pid = processes.spawn_idle(true);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, kill_pid(pid));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  processes.forget(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(ERR_KILL, kill_pid(pid));
}

TEST(KillPid, RefusesPidsThatNameGroups) {
  // Run in a child alone in its own process group: if 0 were passed on to kill(), only that
  // child would die, and the test would see it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    // The exit status carries the verdict to the parent. _exit leaves without running the exit
    // handlers and buffers inherited from the test program.
    _exit(kill_pid(0) == ERR_KILL && kill_pid(-5) == ERR_KILL ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // A child killed by its own signal has not exited normally and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(PidAlive, SelfGoneAndInvalid) {
  EXPECT_TRUE(pid_alive(getpid()));
  // Without privileges, signal 0 to process 1 fails with EPERM, which must still count as alive.
  EXPECT_TRUE(pid_alive(1));
  Processes processes;
  int pid = processes.spawn_idle();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(pid_alive(pid));
  ASSERT_EQ(0, kill_pid(pid));
  ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
  processes.forget(pid);
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(-1));
}

TEST(ProcessStartTime, RealProcessesStartAfterThisOneAndLoseItWhenGone) {
  unsigned long long own = process_start_time(getpid());
  ASSERT_GT(own, 0u);
  Processes processes;
  int pid = processes.spawn_idle();
  ASSERT_GT(pid, 0);
  unsigned long long child = process_start_time(pid);
  // Not strictly greater: a child started within the same clock tick has the same value.
  EXPECT_GE(child, own);
  EXPECT_EQ(child, process_start_time(pid)) << "the same process keeps it";
  ASSERT_EQ(0, kill_pid(pid));
  ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
  processes.forget(pid);
  EXPECT_EQ(0u, process_start_time(pid));
}

TEST(ProcessHandle, AnswersForItsProcessUntilItIsReaped) {
  EXPECT_EQ(-1, open_process_handle(0));
  EXPECT_EQ(-1, open_process_handle(-1));
  Processes processes;
  int pid = processes.spawn_idle();
  ASSERT_GT(pid, 0);
  int handle = open_process_handle(pid);
  if (handle < 0) GTEST_SKIP() << "this kernel has no process descriptors";
  EXPECT_NE(0, fcntl(handle, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(process_handle_alive(handle));
  ASSERT_EQ(0, kill(pid, SIGKILL));
  siginfo_t info;
  // Waits for the exit but leaves the child unreaped, the state in which the handle must still
  // answer true.
  ASSERT_EQ(0, waitid(P_PID, pid, &info, WEXITED | WNOWAIT));
  EXPECT_TRUE(process_handle_alive(handle)) << "exited but not reaped: as pid_alive says";
  ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
  processes.forget(pid);
  EXPECT_FALSE(process_handle_alive(handle));
  EXPECT_EQ(-1, open_process_handle(pid));
  close(handle);
  // The call now fails with an error other than EPERM, which counts as not alive.
  EXPECT_FALSE(process_handle_alive(handle)) << "a descriptor that is no longer open vouches for nothing";
}

}  // namespace
