// The program against real guests: the VirtualBox stand-in in its real-VM mode boots the
// task's disk under QEMU (software emulation), and the guest script runs on a Linux kernel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "floppyio/floppyio.h"
#include "lib/clock.h"
#include "sim/client/process_runner.h"
#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

bool on_path(const std::string& program) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Only the exact value "true" counts; an unset variable or "1" does not.
bool under_ci() {
  const char* ci = getenv("CI");
  return ci && std::string(ci) == "true";
}

// The environment variable wins over the path compiled in, and an empty value is treated as unset.
std::string source_dir() {
  const char* dir = getenv("TARVANE_SOURCE_DIR");
  return dir && *dir ? dir : TARVANE_SOURCE_DIR_PATH;
}

// Runs argv to its end; its exit status, or -1 when it could not run or overran.
int run_tool(const std::vector<std::string>& argv, const std::string& output, double limit = 120) {
  POSIX_RUNNER runner;
  pid_t pid = -1;
  std::string problem;
  // Nothing was started in this case, so there is no process to wait for.
  if (runner.start(argv, "/", output, pid, problem) != 0) return -1;
  PROCESS_END end;
  double deadline = now_seconds() + limit;
  while (!runner.poll(pid, end)) {
    if (now_seconds() > deadline) {
      // After the kill the loop keeps polling until the process has really ended, so it can
      // neither linger nor go on writing to the output file.
      runner.kill_all(pid);
      while (!runner.poll(pid, end)) sleep_seconds(0.01);
      return -1;
    }
    sleep_seconds(0.02);
  }
  // Death by a signal is folded into -1, which keeps it apart from real exit statuses such as the
  // 3 that write_real_guest looks for.
  return end.signaled ? -1 : end.status;
}

// The body of a GET / from 127.0.0.1:port, empty when nothing answers.
std::string fetch_page(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Reads give up after two seconds. Since this runs inside a watch, a server that accepts but
  // stays silent would otherwise hold up the run being watched.
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string page;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The array includes a terminating zero, which the "- 1" below keeps out of the request. With
    // HTTP/1.0 the server closes the connection after its answer, so reading to the end yields the
    // complete reply.
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    if (write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
      char buffer[4096];
      // The loop ends at the close, on an error or at the time limit; whatever arrived before that
      // is kept, header lines included.
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) page.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return page;
}

// Takes numbers separated by blanks or line ends and stops at the first word that is not one: "1 2
// x 3" gives 1 and 2.
std::vector<double> numbers_in(const std::string& text) {
  std::vector<double> values;
  std::stringstream lines(text);
  double value;
  while (lines >> value) values.push_back(value);
  return values;
}

// write_real_guest, and the end of the test when it had to be skipped.
#define WRITE_REAL_GUEST(...)                          \
  do {                                                 \
    ASSERT_NO_FATAL_FAILURE((write_real_guest(__VA_ARGS__))); \
    if (IsSkipped()) return;                           \
  } while (0)

// Lets a test see two runs without a real wait: the delay cap of 1 stands against the 86400
// seconds the program asks for on a quit, and the run limit ends the scenario after the second.
const std::vector<std::string> RESTART_ONCE = {"--restart", "--restart-delay-cap", "1", "--max-runs", "2"};

class RealVm : public SCENARIO {
 protected:
  void SetUp() override {
    if (!on_path("qemu-system-x86_64")) {
      // Under CI a skip could go unnoticed, so a missing emulator counts as a failure there.
      if (under_ci()) FAIL() << "qemu-system-x86_64 is not installed on the CI machine";
      GTEST_SKIP() << "qemu-system-x86_64 not found: real-VM tests skipped (apt-get install qemu-system-x86)";
    }
    // Selects real guests in place of scripted ones, which has to happen before a VM is started.
    home.set("guest", "qemu");
    home.set("vm_lifetime", "240");
    write_real_job("");
  }

  // The usual job, with memory enough for a Linux guest.
  void write_real_job(const std::string& elements) {
    std::string base = BASE_JOB;
    const std::string small = "<memory_size_mb>64</memory_size_mb>";
    // The element must appear in BASE_JOB exactly as written here. If its text changes, the
    // assertion stops the test instead of letting Linux boot with 64 MB.
    size_t at = base.find(small);
    ASSERT_NE(at, std::string::npos);
    base.replace(at, small.size(), "<memory_size_mb>256</memory_size_mb>");
    // The base elements are already in the text, so write_job is told not to add them again.
    write_job(base + elements, false);
  }

  // The boot disk, a real guest image running the commands, put into the slot with a
  // modification time of 0 as write_guest does for the script guest.
  void write_real_guest(const std::vector<std::string>& commands) {
    std::string script = "#!tarvane-sim-guest\n";
    for (const std::string& command : commands) script += command + "\n";
    ASSERT_TRUE(work.write("guest-script.txt", script));
    // The cache lies in the build folder rather than in the test's own folder, so what it holds
    // can outlast a single test.
    int status = run_tool({source_dir() + "/sim/guest/build-image", "--no-install", "--cache",
                           build_dir() + "/guest-cache", "--floppy-tool", build_dir() + "/tarvane-floppy",
                           work.file("guest-script.txt"), slot_path("vm_image.vdi")},
                          work.file("build-image.out"));
    // Status 3 leads to a skip on an ordinary machine. Under CI it falls through to the assertion
    // below and fails like any other nonzero status.
    if (status == 3 && !under_ci()) GTEST_SKIP() << work.read("build-image.out");
    ASSERT_EQ(status, 0) << work.read("build-image.out");
    // Has to follow the build, since writing the image sets a new modification time. With time 0
    // the checkpoint offset comes from the fixed seed, which keeps the timed tests repeatable.
    utimbuf epoch{0, 0};
    ASSERT_EQ(utime(slot_path("vm_image.vdi").c_str(), &epoch), 0);
  }

  // The copy of VBox.log the program leaves in the slot once the VM has stopped.
  std::string vm_log() const { return slot_file("VBox.log"); }
  // The log the running VM writes in its own folder, or empty.
  std::string live_vm_log() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(slot_path(), ignored)) {
      std::string log = "slot/" + entry.path().filename().string() + "/Logs/VBox.log";
      if (entry.is_directory(ignored) && work.exists(log)) return work.read(log);
    }
    return "";
  }

  // A machine "m" of the stand-in alone, without the program: the guest image made by
  // write_real_guest, the folder share/ as the share, and the floppy image if given.
  void start_machine(const std::string& floppy = "") {
    std::string disk = work.file("disk.vdi");
    // The disk is moved, not copied, so write_real_guest must come first and a second call needs a
    // new image.
    ASSERT_EQ(rename(slot_path("vm_image.vdi").c_str(), disk.c_str()), 0);
    std::error_code ignored;
    std::filesystem::create_directories(work.file("share"), ignored);
    // The order matters: the machine exists before it is changed, and a controller before a disk
    // is attached to it. The start is added last, after the optional floppy drive.
    std::vector<std::vector<std::string>> commands = {
        {"createvm", "--name", "m", "--basefolder", work.path(), "--register"},
        {"modifyvm", "m", "--memory", "256"},
        {"storagectl", "m", "--name", "sata", "--add", "sata"},
        {"storageattach", "m", "--storagectl", "sata", "--port", "0", "--device", "0", "--type", "hdd", "--medium",
         disk},
        {"sharedfolder", "add", "m", "--name", "shared", "--hostpath", work.file("share")}};
    if (!floppy.empty()) {
      commands.push_back({"storagectl", "m", "--name", "floppy", "--add", "floppy"});
      commands.push_back({"storageattach", "m", "--storagectl", "floppy", "--port", "0", "--device", "0", "--type",
                          "fdd", "--medium", floppy});
    }
    commands.push_back({"startvm", "m", "--type", "headless"});
    for (const std::vector<std::string>& args : commands) {
      simvbox::RUN_RESULT r = home.run(args);
      // The first command that fails ends the sequence, with its output as the explanation.
      ASSERT_EQ(r.status, 0) << r.output;
    }
  }
  std::string machine_log() const { return work.read("m/Logs/VBox.log"); }
  bool wait_for_guest_log(const std::string& text, double limit = 60) {
    double deadline = now_seconds() + limit;
    // The log prefix and the line end enclose the text, so waiting for "mounted" is not satisfied
    // by "unmounted".
    while (machine_log().find("VMMDev: Guest Log: " + text + "\n") == std::string::npos) {
      if (now_seconds() > deadline) return false;
      sleep_seconds(0.1);
    }
    return true;
  }
};

TEST_F(RealVm, SampleWorkReachesTheClientAndTheFloppyContextTheGuest) {
  write_real_job(
      "  <fraction_done_filename>progress.txt</fraction_done_filename>\n"
      "  <trickle_trigger_file>progress_trickle</trickle_trigger_file>\n"
      "  <intermediate_upload_file>result_part1.dat</intermediate_upload_file>\n"
      "  <enable_floppyio/>\n");
  // The program looks for trickles and uploads every ten seconds: the guest leaves it time.
  WRITE_REAL_GUEST({"log sample guest: starting", "floppy context.xml 30",
                                            "write progress.txt 0.4\\n",
                                            "write progress_trickle <progress>0.4</progress>\\n",
                                            "write result_part1.dat first part\\n", "burn 12",
                                            "write progress.txt 1\\n", "sleep 2",
                                            std::string("write ") + COMPLETION_FILE + " 0\\n0\\nreal guest done\\n",
                                            "hang"});
  double started = now_seconds();
  ASSERT_NO_FATAL_FAILURE(run_client({"--out", work.file("out")}));
  double took = now_seconds() - started;
  EXPECT_EQ(run()["finish"]["status"].number(), 0) << context();
  std::cout << "boot to completion: " << took << " s of client time\n";

  EXPECT_NE(vm_log().find("VMMDev: Guest Log: sample guest: starting"), std::string::npos) << vm_log();
  EXPECT_TRUE(logged("Guest Log: sample guest: starting\n")) << log();
  std::vector<double> fractions = status_values("fraction_done");
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(*std::max_element(fractions.begin(), fractions.end()), 1.0);
  EXPECT_TRUE(std::find(fractions.begin(), fractions.end(), 0.4) != fractions.end());
  ASSERT_EQ(run()["trickles"].size(), 1u) << context();
  EXPECT_NE(run()["trickles"][0]["body"].text().find("<progress>0.4</progress>"), std::string::npos) << context();
  EXPECT_EQ(work.read("out/uploads/result_part1.dat"), "first part\n");
  // The whole of init_data.xml went through the guest's /dev/fd0.
  EXPECT_EQ(slot_file("shared/context.xml"), slot_file("init_data.xml"));
}

TEST_F(RealVm, FloppyCarriesTextBothWaysWhileTheGuestWaits) {
  // The stand-in alone, with the test as the host: the guest polls /dev/fd0 before anything
  // arrives, so a stale cache in the guest would keep the text from it.
  std::string floppy = work.file("floppy.img");
  // The image is created here, before start_machine attaches it to the VM.
  FloppyIO::FloppyIO host(floppy);  // a fresh, zeroed image
  ASSERT_TRUE(host.ready());
  WRITE_REAL_GUEST({"log waiting", "floppy got.txt 60", "floppyreply got it\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(start_machine(floppy));
  ASSERT_TRUE(wait_for_guest_log("waiting"));
  sleep_seconds(2);  // the guest tool polls by now
  // 13 is the length of "for the guest", so the whole text was taken.
  ASSERT_EQ(host.send("for the guest"), 13);
  // Set only after the send, so the handshake and its 30 second limit apply to the reply alone.
  host.handshake = true;
  host.sync_timeout = 30;
  std::string reply;
  // Seven bytes: the six of "got it" and the line end.
  EXPECT_EQ(host.receive(reply), 7) << machine_log();
  EXPECT_EQ(reply, "got it\n");
  EXPECT_EQ(work.read("share/got.txt"), "for the guest");
}

TEST_F(RealVm, SavingStateIsRefusedWhileTheGuestHasTheShareMounted) {
  WRITE_REAL_GUEST({"mountshare", "log mounted", "sleep 10", "umountshare", "log unmounted", "hang"});
  ASSERT_NO_FATAL_FAILURE(start_machine());
  // From here the guest keeps the share mounted for ten seconds, and both requests below have to
  // be made within that time.
  ASSERT_TRUE(wait_for_guest_log("mounted"));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"controlvm", "m", "savestate"}, {"snapshot", "m", "take", "s1"}}) {
    simvbox::RUN_RESULT r = home.run(args, 60);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Details: code NS_ERROR_FAILURE (0x80004005)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("mounted"), std::string::npos) << r.output;
  }
  // A refused request must leave the machine running, not paused or half saved.
  simvbox::RUN_RESULT info = home.run({"showvminfo", "m", "--machinereadable"});
  EXPECT_NE(info.output.find("VMState=\"running\""), std::string::npos) << info.output;
  EXPECT_EQ(home.run({"snapshot", "m", "list"}).status, 1);  // none was kept
  // Once the guest lets go of the share, the same request works.
  ASSERT_TRUE(wait_for_guest_log("unmounted"));
  simvbox::RUN_RESULT saved = home.run({"controlvm", "m", "savestate"}, 60);
  EXPECT_EQ(saved.status, 0) << saved.output << machine_log();
  info = home.run({"showvminfo", "m", "--machinereadable"});
  EXPECT_NE(info.output.find("VMState=\"saved\""), std::string::npos) << info.output;
}

TEST_F(RealVm, SuspendStopsTheGuestClockAndResumeGoesOn) {
  std::vector<std::string> guest = {"log ticking"};
  for (int i = 0; i < 16; i++) guest.insert(guest.end(), {"clock clock.txt", "sleep 1"});
  guest.insert(guest.end(), {std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  WRITE_REAL_GUEST(guest);
  ASSERT_NO_FATAL_FAILURE(run_client({"--at", "at 12 suspend", "--at", "at 22 resume"}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0) << context();
  EXPECT_NE(vm_log().find("Console: Machine state changed to 'Paused'"), std::string::npos) << vm_log();
  std::vector<double> clock = numbers_in(slot_file("shared/clock.txt"));
  ASSERT_EQ(clock.size(), 16u) << slot_file("shared/clock.txt");
  // Ten seconds suspended, yet no step of the guest's clock comes near that: a second of sleep
  // and what a loaded host's scheduling adds.
  for (size_t i = 1; i < clock.size(); i++) EXPECT_LT(clock[i] - clock[i - 1], 6) << "step " << i;
  EXPECT_GE(count_commands({"controlvm", "*", "pause"}), 1u);
  EXPECT_GE(count_commands({"controlvm", "*", "resume"}), 1u);
}

TEST_F(RealVm, QuitPowersOffAndTheRestartBootsAgain) {
  ASSERT_NO_FATAL_FAILURE(
      write_real_guest({"log guest started", "sleep 14", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"}));
  ASSERT_NO_FATAL_FAILURE(run_client({RESTART_ONCE[0], RESTART_ONCE[1], RESTART_ONCE[2], RESTART_ONCE[3],
                                      RESTART_ONCE[4], "--at", "run 1 at 12 quit"}));
  ASSERT_EQ(report["runs"].size(), 2u) << context();
  EXPECT_EQ(run(0)["temporary_exit"]["delay"].number(), 86400);
  EXPECT_EQ(run(1)["finish"]["status"].number(), 0);
  EXPECT_EQ(count_commands({"startvm"}), 2u);
  std::string vm = vm_log();
  EXPECT_NE(vm.find("Console: Machine state changed to 'Starting'"), std::string::npos) << vm;
  EXPECT_NE(vm.find("VMMDev: Guest Log: guest started"), std::string::npos) << vm;
}

TEST_F(RealVm, GuestAsksForATemporaryExit) {
  WRITE_REAL_GUEST(
      {"sleep 1", std::string("write ") + TEMPORARY_EXIT_FILE + " 600\\n1\\nback later\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 600) << context();
  EXPECT_EQ(run()["temporary_exit"]["reason"].text(), "back later\n");
  EXPECT_FALSE(slot_has(std::string("shared/") + TEMPORARY_EXIT_FILE));
}

TEST_F(RealVm, AnnouncedWebAddressReachesTheGuestHttpd) {
  write_real_job("  <enable_network/>\n  <pf_guest_port>80</pf_guest_port>\n");
  ASSERT_NO_FATAL_FAILURE(
      write_real_guest({"httpd 80", "log httpd up", "sleep 25", std::string("write ") + COMPLETION_FILE + " 0\\n",
                        "hang"}));
  std::string page;
  double next_try = 0;
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, [&] {
    if (!page.empty() || now_seconds() < next_try) return;
    next_try = now_seconds() + 1;
    std::vector<std::string> web = log_lines_starting("Detected: Web Application Enabled (http://localhost:");
    if (web.empty() || live_vm_log().find("httpd up") == std::string::npos) return;
    page = fetch_page(atoi(web[0].c_str() + strlen("Detected: Web Application Enabled (http://localhost:")));
  }));
  EXPECT_EQ(run()["finish"]["status"].number(), 0) << context();
  EXPECT_NE(page.find("tarvane real guest"), std::string::npos) << page << context();
}

TEST_F(RealVm, BurningGuestReportsItsCpuTime) {
  ASSERT_NO_FATAL_FAILURE(
      write_real_guest({"burn 24", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"}));
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0) << context();
  std::vector<double> cpu = status_values("current_cpu_time");
  ASSERT_FALSE(cpu.empty());
  // QEMU's CPU time is the guest's: about one second a second while it burns.
  EXPECT_GE(*std::max_element(cpu.begin(), cpu.end()), 15.0) << context();
}

TEST_F(RealVm, CheckpointIsRestoredAfterAQuit) {
  write_real_job("  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n");
  ASSERT_NO_FATAL_FAILURE(
      write_real_guest({"log guest started", "sleep 34", std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"}));
  ASSERT_NO_FATAL_FAILURE(run_client({RESTART_ONCE[0], RESTART_ONCE[1], RESTART_ONCE[2], RESTART_ONCE[3],
                                      RESTART_ONCE[4], "--checkpoint-period", "3", "--at", "run 1 at 27 quit"}));
  ASSERT_EQ(report["runs"].size(), 2u) << context();
  EXPECT_EQ(run(1)["finish"]["status"].number(), 0) << context();
  EXPECT_GE(count_logged("Checkpoint completed.\n"), 1u) << log();
  EXPECT_TRUE(logged("Restore from previously saved snapshot.\n")) << log();
  // The second VM continued from the snapshot instead of booting: its log never shows the start.
  std::string vm = vm_log();
  EXPECT_NE(vm.find("Console: Machine state changed to 'Restoring'"), std::string::npos) << vm;
  EXPECT_EQ(vm.find("guest started"), std::string::npos) << vm;
}

// A real guest that stops living, under a limit of 20 s: checkpoints would come every 2 s from
// 20 s on, but only after a sign of life since the one before.
struct SILENT_REAL_CASE {
  const char* name;
  const char* memory;  // memory_size_mb of the job
  std::vector<std::string> guest;
  const char* last;    // the ending's "last:", or "" for a guest that completes
  size_t least_checkpoints, most_checkpoints;
};

void PrintTo(const SILENT_REAL_CASE& c, std::ostream* out) { *out << c.name; }

class SilentRealGuest : public RealVm, public ::testing::WithParamInterface<SILENT_REAL_CASE> {};

TEST_P(SilentRealGuest, EndsWithinTheLimitOrRunsOn) {
  const SILENT_REAL_CASE& c = GetParam();
  if (IsSkipped()) return;
  std::string base = BASE_JOB;
  const std::string small = "<memory_size_mb>64</memory_size_mb>";
  base.replace(base.find(small), small.size(), std::string("<memory_size_mb>") + c.memory + "</memory_size_mb>");
  write_job(base + "  <guest_silence_limit>20</guest_silence_limit>\n"
                   "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n",
            false);
  WRITE_REAL_GUEST(c.guest);
  ASSERT_NO_FATAL_FAILURE(run_client({"--checkpoint-period", "1"}));
  size_t checkpoints = count_commands({"snapshot", "*", "take", "*"});
  EXPECT_GE(checkpoints, c.least_checkpoints) << context();
  EXPECT_LE(checkpoints, c.most_checkpoints) << context();
  std::vector<std::string> ending = log_lines_starting("No sign of life from the guest for 20 s (last: ");
  if (std::string(c.last).empty()) {
    EXPECT_EQ(run()["finish"]["status"].number(), 0) << context();
    EXPECT_TRUE(ending.empty()) << context();
    return;
  }
  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 86400) << context();
  ASSERT_EQ(ending.size(), 1u) << context();
  EXPECT_EQ(ending[0].find(std::string("No sign of life from the guest for 20 s (last: ") + c.last + " at "), 0u)
      << ending[0];
  // The program's own measure to the ending, and the log's to the end of the run.
  std::vector<LOG_LINE> lines = timed_log_lines();
  size_t at = ending[0].rfind(" at ");
  int last_sign = at == std::string::npos ? -1 : seconds_of_day(ending[0].substr(at + 4, 8));
  for (const LOG_LINE& line : lines) {
    if (line.text.find("from the guest's last sign of life") != std::string::npos) {
      std::cout << "[ measured ] " << c.name << ": " << line.text << " " << lines.back().at - last_sign
                << " s to the end of the run.\n";
    }
  }
  EXPECT_EQ(home.run({"-q", "list", "runningvms"}).output, "") << context();
}

INSTANTIATE_TEST_SUITE_P(
    Guests, SilentRealGuest,
    ::testing::Values(
        // The line before the halt lets the first checkpoint (20 s) through, and no other.
        SILENT_REAL_CASE{"HaltedKernel", "256", {"log halting", "halt"}, "guest log line", 1, 1},
        // Too little memory: the boot loader never hands over to the kernel.
        SILENT_REAL_CASE{"NeverBoots", "32", {"log never seen"}, "none since the VM started", 0, 0},
        // Quiet for 16 s twice, under the limit; at most one checkpoint per sign of life (three),
        // where checkpoints every 2 s from 20 s on would make a dozen. A slow host may let the
        // third line's checkpoint in before the completion is seen.
        SILENT_REAL_CASE{"BackJustUnderTheLimit",
                         "256",
                         {"log first", "sleep 16", "log second", "sleep 16", "log third",
                          std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"},
                         "",
                         1,
                         3}),
    [](const ::testing::TestParamInfo<SILENT_REAL_CASE>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
