// The real vorna-client running the scripted fake task, in real time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "gtest/gtest.h"
#include "lib/clock.h"
#include "sim/client/json_reader.h"
#include "sim/client/process_runner.h"
#include "sim/client/xml_check.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

// Falls back to the current directory, so without the variable the tests must be started in the
// build folder.
std::string build_dir() {
  const char* dir = getenv("TARVANE_BUILD_DIR");
  return dir ? dir : ".";
}

// A test calls run_client once and then reads report, exit_status and the files left behind. The
// slot, the output, the report and the client's own output all lie under work, apart from the task
// folder.
class ClientEndToEnd : public ::testing::Test {
 protected:
  ClientEndToEnd() {
    task.write("vbox_job.xml", "<vbox_job>\n</vbox_job>\n");
    task.write("vm_image.vdi", "disk image");
  }

  // Runs vorna-client on the task folder with the fake task and these steps; reads the report.
  void run_client(std::vector<std::string> options, const std::vector<std::string>& steps) {
    // The fixed options come first and a test's own follow, so a test can give one again:
    // ProgramThatCannotStartIsReported relies on its later --program taking effect.
    std::vector<std::string> argv = {build_dir() + "/sim/vorna-client", "--slot", slot(), "--out", work.file("out"),
                                     "--report", work.file("report.json"), "--no-live",
                                     "--program", build_dir() + "/sim/client/sim_client_fake_task"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(task.path());
    // What follows the "--" is passed on to the fake task, one argument for each step.
    argv.push_back("--");
    argv.insert(argv.end(), steps.begin(), steps.end());
    POSIX_RUNNER runner;
    pid_t pid;
    std::string error;
    // A failed ASSERT only returns from this helper, not from the test. Callers therefore wrap
    // run_client in ASSERT_NO_FATAL_FAILURE, or they would go on to check an empty report.
    ASSERT_EQ(runner.start(argv, work.path(), work.file("client.out"), pid, error), 0) << error;
    PROCESS_END end;
    double deadline = now_seconds() + 30;
    while (!runner.poll(pid, end)) {
      if (now_seconds() > deadline) {
        // Kill before failing, because FAIL returns at once and would leave the hung client
        // running after the test.
        runner.kill_all(pid);
        FAIL() << "vorna-client did not end";
      }
      sleep_seconds(0.02);
    }
    // The status below is an exit status only if no signal ended the client.
    ASSERT_FALSE(end.signaled);
    exit_status = end.status;
    std::string text = work.read("report.json");
    // The report is required even when the client exits with 1, since the tests of unfinished runs
    // read their outcome from it.
    ASSERT_TRUE(parse_json(text, report, error)) << error << "\n" << work.read("client.out");
  }
  std::string slot() const { return work.file("slot"); }
  std::string slot_file(const std::string& name) const { return work.read("slot/" + name); }
  // Counts from 0, while the fake task's "run N:" steps count from 1: run(0) reports what "run 1:"
  // did.
  JSON_VALUE run(size_t i) const { return report["runs"][i]; }

  TEMP_DIR task, work;
  JSON_VALUE report;
  // Stays at -1, which is no process's exit status, until a client has ended normally.
  int exit_status = -1;
};

// Takes one run through both directions of the shared area. The wait steps fix the order: no
// status is posted before a heartbeat has arrived, and the task goes on after its upload only when
// the answer is there.
TEST_F(ClientEndToEnd, SegmentTaskTalksOverEveryChannelAndFinishes) {
  ASSERT_NO_FATAL_FAILURE(run_client(
      {"--wss", "1000", "--timeline", work.file("run.svg")},
      {"attach", "log started on the channels", "wait <heartbeat/>", "status 1.5 0.25 1.0",
       "trickle results <result>42</result>", "upload out.dat shared payload-bytes", "wait <upload_file_status/>",
       "gfx <web_graphics_url>http://localhost:8080</web_graphics_url>", "sleep 0.3",
       "finish 0 1 all done"}));
  EXPECT_EQ(exit_status, 0) << work.read("client.out");
  EXPECT_EQ(report["shared_area"].text(), "sysv");
  EXPECT_EQ(report["outcome"]["state"].text(), "finished");
  const JSON_VALUE& r = run(0);
  // The step "finish 0 1 all done" gives status 0, a notice flag of 1 and the remaining words as
  // the note. The fake task writes them to vorna_finish_called, from which the three values here
  // derive.
  EXPECT_EQ(r["finish"]["status"].number(), 0);
  EXPECT_EQ(r["finish"]["note"].text(), "all done");
  EXPECT_TRUE(r["finish"]["notice"].boolean());
  ASSERT_EQ(r["status"].size(), 1u);
  // The step lists CPU time, fraction and checkpoint time in that order, so "status 1.5 0.25 1.0"
  // means fraction 0.25 and CPU time 1.5.
  EXPECT_EQ(r["status"][0]["values"]["fraction_done"].number(), 0.25);
  EXPECT_EQ(r["status"][0]["values"]["current_cpu_time"].number(), 1.5);
  std::string svg_error;
  std::unique_ptr<XML_ELEMENT> svg = XML_CHECK().parse(work.read("run.svg"), svg_error);
  ASSERT_TRUE(svg) << svg_error;
  // One run makes one lane, and the marks for its trickle and its finish are looked up inside that
  // lane.
  ASSERT_EQ(svg->all("g", "lane").size(), 1u);
  EXPECT_EQ(svg->all("g", "lane")[0]->all("g", "trickle").size(), 1u);
  EXPECT_EQ(svg->all("g", "lane")[0]->all("g", "finish").size(), 1u);
  ASSERT_EQ(r["trickles"].size(), 1u);
  EXPECT_EQ(r["trickles"][0]["variety"].text(), "results");
  EXPECT_EQ(r["trickles"][0]["body"].text(), "<result>42</result>");
  // The saved file holds the variety line as well, while the report splits it from the body.
  EXPECT_EQ(work.read("out/trickles/trickle_0001.xml"), "<variety>results</variety>\n<result>42</result>");
  ASSERT_EQ(r["uploads"].size(), 1u);
  EXPECT_EQ(r["uploads"][0]["status"].number(), 0);
  EXPECT_EQ(work.read("out/uploads/out.dat"), "payload-bytes");
  EXPECT_EQ(slot_file("vorna_ufs_out.dat"), "<status>0</status>\n");
  EXPECT_EQ(r["announcements"][0]["value"].text(), "http://localhost:8080");
  // The task saw what the client sent: heartbeats with the memory figure, the upload answer.
  std::string log = slot_file("fake_task.log");
  // The report's number is converted to long because to_string of a double would add decimals, and
  // the task logs the key as a plain integer.
  EXPECT_NE(log.find("attach sysv " + std::to_string(static_cast<long>(r["shm_key"].number()))), std::string::npos);
  EXPECT_NE(log.find("heartbeat_in <heartbeat/><wss>1000.000000</wss>"), std::string::npos) << log;
  EXPECT_NE(log.find("trickle_down_in <upload_file_status/>"), std::string::npos) << log;
  // The word "log" is the step's verb, so the text on standard error begins with "started".
  EXPECT_NE(slot_file("stderr.txt").find("started on the channels\n"), std::string::npos);
  // The segment is gone with the run.
  EXPECT_LT(shmget(static_cast<key_t>(r["shm_key"].number()), 0, 0), 0);
}

// The two waits prove that suspend and resume reached the task through the mapped file. After them
// it hangs, so only the quit message, handled by its reader thread, ends it with status 0.
TEST_F(ClientEndToEnd, MappedFileTaskFollowsTheTimelineUntilItQuits) {
  ASSERT_NO_FATAL_FAILURE(run_client({"--mmap", "--at", "at 0.3 suspend", "--at", "at 0.6 resume", "--at",
                                      "at 0.9 quit"},
                                     {"attach", "wait <suspend/>", "wait <resume/>", "hang"}));
  EXPECT_EQ(report["shared_area"].text(), "mmap");
  const JSON_VALUE& r = run(0);
  // A key of -1 is what makes the fake task open vorna_mmap_file and not look for a segment.
  EXPECT_EQ(r["shm_key"].number(), -1);
  ASSERT_EQ(r["control"].size(), 3u);
  EXPECT_EQ(r["control"][2]["message"].text(), "<quit/>");
  // Never early; late by a loaded machine's delay at most, not by seconds of its own.
  EXPECT_GE(r["control"][2]["sent"].number(), 0.9);
  EXPECT_LT(r["control"][2]["sent"].number(), 0.9 + 3);
  EXPECT_EQ(r["end_reason"].text(), "exited");
  EXPECT_EQ(r["exit"]["status"].number(), 0);
  // Left without finishing: the client would start it again later.
  EXPECT_EQ(report["outcome"]["state"].text(), "exited");
  // The client's status follows the outcome, not the task's: the task exited with 0 but never
  // finished, so the client returns 1.
  EXPECT_EQ(exit_status, 1);
  EXPECT_NE(slot_file("fake_task.log").find("attach mmap"), std::string::npos);
  EXPECT_FALSE(work.exists("slot/vorna_mmap_file"));
}

// The fake task counts its starts in a file in the slot, so the "run 2:" step is reached only if
// the slot's contents survive the restart.
TEST_F(ClientEndToEnd, TemporaryExitIsFollowedByASecondRunInTheSameSlot) {
  ASSERT_NO_FATAL_FAILURE(run_client({"--restart", "--restart-delay-cap", "0.2", "--mmap"},
                                     {"run 1: temporary_exit 3600 1 VM busy", "run 2: finish 0"}));
  EXPECT_EQ(exit_status, 0);
  ASSERT_EQ(report["runs"].size(), 2u);
  // The report keeps the delay the task asked for, 3600 s, although the cap cuts the actual wait
  // to 0.2 s.
  EXPECT_EQ(run(0)["temporary_exit"]["delay"].number(), 3600);
  EXPECT_EQ(run(0)["temporary_exit"]["reason"].text(), "VM busy");
  EXPECT_TRUE(run(0)["temporary_exit"]["notice"].boolean());
  EXPECT_EQ(run(0)["restart_wait"].number(), 0.2);
  // Report times are rounded to the millisecond.
  EXPECT_GE(run(1)["start"].number() + 0.002, run(0)["start"].number() + run(0)["duration"].number() + 0.2);
  EXPECT_EQ(report["outcome"]["state"].text(), "finished");
  // Two starts in all: the finish in the second run brings no third.
  EXPECT_EQ(slot_file("fake_task.runs"), "2\n");
}

TEST_F(ClientEndToEnd, TimeLimitKillsAHangingTaskAndSaysSo) {
  // Without an attach step no reader thread runs, so no message can end this task; it has to be
  // killed.
  ASSERT_NO_FATAL_FAILURE(run_client({"--time-limit", "0.5"}, {"hang"}));
  EXPECT_EQ(run(0)["end_reason"].text(), "time_limit");
  // Signal 9 is SIGKILL.
  EXPECT_EQ(run(0)["exit"]["signal"].number(), 9);
  EXPECT_LT(run(0)["duration"].number(), 10);  // the hang would last until this test's own limit, 30 s
  EXPECT_EQ(report["outcome"]["state"].text(), "time_limit");
  EXPECT_NE(work.read("client.out").find("time limit reached, killed"), std::string::npos);
}

TEST_F(ClientEndToEnd, SoftLinkFilesNameTheTaskFiles) {
  ASSERT_NO_FATAL_FAILURE(run_client({"--soft-link", "vbox_job.xml"}, {"exit 0"}));
  std::string link = slot_file("vbox_job.xml");
  ASSERT_EQ(link.compare(0, 11, "<soft_link>"), 0) << link;
  // "<soft_link>" is 11 characters long, so the path starts at 11 and its length is the closing
  // tag's position less 11.
  std::string named = link.substr(11, link.find("</soft_link>") - 11);
  // The link may be relative to the slot. Resolving both sides also keeps symbolic links in the
  // temporary folder's path from making equal files look different.
  EXPECT_EQ(std::filesystem::canonical(std::filesystem::path(slot()) / named),
            std::filesystem::canonical(task.file("vbox_job.xml")));
  // A file not named by --soft-link shows its own content in the slot and no link text.
  EXPECT_EQ(slot_file("vm_image.vdi"), "disk image");
  EXPECT_NE(slot_file("init_data.xml").find("<project_dir>" + std::filesystem::canonical(task.path()).string()),
            std::string::npos);
}

TEST_F(ClientEndToEnd, ProgramThatCannotStartIsReported) {
  ASSERT_NO_FATAL_FAILURE(run_client({"--program", work.file("no-such-program")}, {}));
  EXPECT_EQ(exit_status, 1);
  EXPECT_EQ(report["outcome"]["state"].text(), "start_failed");
  // The message has to name the program, so that a wrong path can be recognised from the report
  // alone.
  EXPECT_NE(run(0)["start_error"].text().find("no-such-program"), std::string::npos);
}

}  // namespace

namespace {

// A person's mistakes get one line and a pointer to --help; --help and --version succeed.
TEST(ClientCommandLine, WrongOptionIsOneLineAndStatusTwo) {
  TEMP_DIR scratch;
  std::string client = test_build_dir() + "/sim/vorna-client";
  PROGRAM_RESULT wrong = run_program({client, "--slots", "x", "task"}, "", scratch.path());
  EXPECT_EQ(2, wrong.status);
  // The complaint goes to standard error only, so output piped elsewhere stays empty.
  EXPECT_EQ("", wrong.out);
  EXPECT_EQ("vorna-client: unrecognized option '--slots'\nTry 'vorna-client --help' for more information.\n",
            wrong.err);
  PROGRAM_RESULT help = run_program({client, "--help"}, "", scratch.path());
  EXPECT_EQ(0, help.status);
  // Position 0 means the help text begins with the usage line.
  EXPECT_EQ(0u, help.out.find("usage: vorna-client"));
  PROGRAM_RESULT version = run_program({client, "--version"}, "", scratch.path());
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(std::string("vorna-client ") + TARVANE_VERSION + "\n", version.out);
}

// On a narrow terminal every refresh of the live line overwrites the one before: each fits
// the width less one column, holds no line end, and shows the log line without its prefix.
TEST(ClientLiveLine, FitsANarrowTerminalAndStaysOnOneLine) {
  TEMP_DIR task, work;
  task.write("vbox_job.xml", "<vbox_job>\n</vbox_job>\n");
  task.write("vm_image.vdi", "disk image");
  // O_NONBLOCK lets a read with nothing waiting return at once, which ends drain's loop; O_CLOEXEC
  // keeps the client from inheriting the master side.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  ASSERT_GE(master, 0);
  // The terminal side can be opened only after both grantpt and unlockpt, so they come before the
  // spawn.
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = 80;
  ASSERT_EQ(0, ioctl(master, TIOCSWINSZ, &size));
  std::string terminal = ptsname(master);

  // No --no-live here, unlike in run_client, because the live line is what is tested.
  std::vector<std::string> argv = {
      test_build_dir() + "/sim/vorna-client", "--slot", work.file("slot"), "--out", work.file("out"),
      "--program", test_build_dir() + "/sim/client/sim_client_fake_task", task.path(), "--",
      "attach", "status 1 0.5", "log 2026-12-31 20:29:26 (4242): a log line too long for a narrow terminal",
      "sleep 1.6", "finish 0"};
  std::vector<char*> args;
  // The pointers lead into argv's strings, so argv must stay unchanged until the spawn is done.
  for (std::string& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, work.file("summary.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Only standard error is the terminal. The summary goes to a file, so it cannot mix with the
  // refreshes examined below.
  posix_spawn_file_actions_addopen(&actions, 2, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), ::environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(0, spawned);

  std::string seen;
  // Called throughout the run, because a terminal buffer that nobody empties would in the end
  // block the client's writes.
  auto drain = [&] {
    char block[4096];
    for (ssize_t got; (got = read(master, block, sizeof block)) > 0;) seen.append(block, static_cast<size_t>(got));
  };
  int status = 0;
  double deadline = now_seconds() + 30;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    drain();
    if (now_seconds() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed client, so that it does not remain as a zombie.
      waitpid(pid, &status, 0);
      FAIL() << "vorna-client did not end";
    }
    sleep_seconds(0.02);
  }
  // Picks up what was written between the last read and the client's end; it must come before the
  // close.
  drain();
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << work.read("summary.txt");

  const std::string refresh = "\r\033[K";
  int shown = 0, with_log = 0;
  // Cuts the output at each clearing sequence. Output of the form clear, A, clear, B yields an
  // empty piece, then A, then B; the empty piece before the first clear is skipped and not
  // counted.
  for (size_t at = 0; at < seen.size();) {
    size_t next = seen.find(refresh, at);
    std::string line = seen.substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next == std::string::npos ? seen.size() : next + refresh.size();
    if (line.empty()) continue;
    ++shown;
    // 80 columns less one. The size is in bytes, so it is never less than the number of
    // characters.
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(std::string::npos, line.find_first_of("\r\n")) << line;
    // 4242 is the process number in the log line's prefix, so finding it would mean that the
    // prefix was not removed.
    EXPECT_EQ(std::string::npos, line.find("4242")) << line;
    // The status step's fraction 0.5 is shown as 50.0%, with the log text following directly.
    if (line.find("50.0% a log line") != std::string::npos) ++with_log;
  }
  EXPECT_GE(shown, 2) << seen;
  EXPECT_GE(with_log, 1) << seen;
  EXPECT_EQ(0u, seen.find(refresh)) << "every line starts by clearing the one before";
}

// Run as documented, with the VirtualBox stand-in first on PATH and no VBOX_USER_HOME, the
// stand-in gets a home under the run's output and leaves the user's own ~/.VirtualBox alone.
TEST(ClientStandInHome, IsUnderTheOutputNotTheUsersVirtualBoxFolder) {
  TEMP_DIR work;
  std::string bin = test_build_dir() + "/sim/bin";
  std::string saved_path = getenv("PATH") ? getenv("PATH") : "", saved_home = getenv("HOME") ? getenv("HOME") : "";
  // The pointer later tells only whether the variable was set. Its text is copied first, since
  // changing the environment may invalidate it.
  const char* user_home = getenv("VBOX_USER_HOME");
  std::string saved_user_home = user_home ? user_home : "";
  setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  // Moves the user's home into the work folder, so a stray .VirtualBox would appear there and can
  // be checked for.
  setenv("HOME", work.file("home").c_str(), 1);
  unsetenv("VBOX_USER_HOME");
  PROGRAM_RESULT r = run_program({test_build_dir() + "/sim/vorna-client", "--slot", work.file("slot"), "--out",
                                  work.file("out"), "--time-limit", "3", "--no-live",
                                  std::string(TARVANE_SOURCE_DIR_PATH) + "/examples/sample-task"},
                                 "", work.path());
  // The client's choice of home does not reach this process, so the variable is set here to aim
  // the __killall call at the same home.
  setenv("VBOX_USER_HOME", work.file("out/vbox-home").c_str(), 1);
  run_program({bin + "/VBoxManage", "__killall"}, "", work.path());
  // The environment is shared by the whole test process, so it is put back before the checks.
  setenv("PATH", saved_path.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
  // A variable that was unset is removed again, since set but empty is a different state.
  if (user_home) setenv("VBOX_USER_HOME", saved_user_home.c_str(), 1);
  else unsetenv("VBOX_USER_HOME");

  EXPECT_FALSE(std::filesystem::exists(work.file("home/.VirtualBox"))) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(work.file("out/vbox-home/simvbox-journal.txt"))) << r.out << r.err;
  EXPECT_NE(r.out.find("VirtualBox stand-in's home (VBOX_USER_HOME): " + work.file("out/vbox-home") + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(work.read("out/vbox-home/simvbox-journal.txt").find("--version"), std::string::npos);
}

}  // namespace
