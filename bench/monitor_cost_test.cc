// What the monitoring loop costs the program on a real run, set against a bare poller
// (bench/bare_poller.c: the same VBoxManage command once a second and nothing else) polling the
// same VM at the same moment: the program run by the client stand-in against the VirtualBox
// stand-in, with a guest that logs a line a second and otherwise waits. Figures depend on the
// machine, so the only limit on time is a ratio to the poller measured in the same run, wide
// enough for a loaded machine; it catches busy waiting and work that grows with the run. The
// program (its VBoxManage children not counted) must also stay under 8 MB resident.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_guest.h"
#include "bench/proc_figures.h"
#include "gtest/gtest.h"
#include "sim/client/json_reader.h"
#include "sim/vbox/testkit.h"
#include "tests/temp_dir.h"


namespace {

// The program has a 10 Hz timer thread and more work a pass; it measures 3.5 to 5 times the
// poller on the build machines.
constexpr double PASS_CPU_RATIO_LIMIT = 8;
constexpr long RESIDENT_BUDGET_KB = 8 * 1024;

// The loop is measured from a little after its first pass for this long; the guest completes
// a few seconds after the end of that window.
constexpr double SETTLE_SECONDS = 2;
constexpr double WINDOW_SECONDS = 18;
constexpr int GUEST_SECONDS = 24;

double monotonic_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

std::string build_dir() {
  const char* dir = getenv("TARVANE_BUILD_DIR");
  return dir && *dir ? dir : TARVANE_BUILD_DIR_PATH;
}


const char JOB[] =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <completion_trigger_file>completion.txt</completion_trigger_file>\n"
    "</vbox_job>\n";

struct SAMPLE {
  double at = 0;  // seconds since the client was started
  PROCESS_FIGURES figures;
};

class MONITOR_COST : public ::testing::Test {
 protected:
  void SetUp() override {
#if TARVANE_BENCH_SANITIZED
    GTEST_SKIP() << "the sanitizers inflate CPU time and memory; measured in the normal build only";
#endif
    setenv("TARVANE_BUILD_DIR", build_dir().c_str(), 0);
    ASSERT_FALSE(work.path().empty());
    ASSERT_FALSE(home.path().empty());
    home.export_environment();
    ASSERT_TRUE(work.write("task/vbox_job.xml", JOB));
    ASSERT_TRUE(work.write("task/vm_image.vdi", bench_guest_script(GUEST_SECONDS, "write completion.txt 0\\n\nhang\n")));
  }

  void TearDown() override {
    for (pid_t child : {client, reference}) {
      if (child <= 0) continue;
      kill(child, SIGKILL);
      int status;
      waitpid(child, &status, 0);
    }
  }

  // Starts the client stand-in on the task, its output into a file of the work folder.
  void start_client() {
    started = monotonic_now();
    client = spawn_logged({build_dir() + "/sim/vorna-client", "--no-live", "--slot", work.file("slot"), "--program",
                         build_dir() + "/tarvane", "--report", work.file("report.json"), "--time-limit", "70",
                         work.file("task")},
                        own_environment(), work.file("client.txt"));
  }

  // The bare poller on the program's own VM, by its UUID, for the length of the window.
  void start_bare_poller() {
    std::string vms = home.run({"-q", "list", "vms"}).output;
    size_t open = vms.find('{'), close = vms.find('}');
    if (open == std::string::npos || close == std::string::npos) return;
    reference = spawn_logged({build_dir() + "/bench/bench_bare_poller", vms.substr(open + 1, close - open - 1),
                            std::to_string(int(WINDOW_SECONDS) + 3)},
                           own_environment(), work.file("reference.txt"));
  }

  double since_start() const { return monotonic_now() - started; }
  bool loop_running() const { return work.read("slot/stderr.txt").find("Setting checkpoint interval to") != std::string::npos; }

  // Follows the program until the client ends: the window samples and the last figures seen.
  void follow_run() {
    pid_t program = -1;
    double loop_seen = -1;
    while (since_start() < 90) {
      int status;
      pid_t done = waitpid(client, &status, WNOHANG);
      if (done == client) {
        client_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        client = -1;
        return;
      }
      if (program < 0) {
        std::vector<pid_t> found = child_processes(client, "tarvane");
        if (!found.empty()) program = found[0];
      }
      SAMPLE now;
      now.at = since_start();
      if (program > 0 && read_process_figures(program, now.figures)) {
        last = now;
        if (loop_seen < 0 && loop_running()) loop_seen = now.at;
        if (loop_seen >= 0 && window_start.at == 0 && now.at >= loop_seen + SETTLE_SECONDS) {
          window_start = now;
          start_bare_poller();
        }
        // A second in, so its own start-up is not counted.
        if (window_start.at != 0 && reference > 0 && poller_start.at == 0 && now.at >= window_start.at + 1.05) {
          poller_start.at = now.at;
          read_process_figures(reference, poller_start.figures);
        }
        if (window_start.at != 0 && window_end.at == 0 && now.at >= window_start.at + WINDOW_SECONDS) {
          window_end = now;
          poller_end.at = now.at;
          if (reference > 0) read_process_figures(reference, poller_end.figures);
        }
      }
      usleep(100000);
    }
  }

  // Status messages the client received inside the window: one per monitoring pass.
  int passes_in_window() {
    JSON_VALUE value;
    std::string error;
    if (!parse_json(work.read("report.json"), value, error)) return -1;
    const JSON_VALUE& run = value["runs"][0];
    double run_start = run["start"].number();
    int passes = 0;
    const JSON_VALUE& status = run["status"];
    for (size_t i = 0; i < status.size(); ++i) {
      double at = run_start + status[i]["t"].number();
      if (at > window_start.at && at <= window_end.at) ++passes;
    }
    return passes;
  }

  std::string context() const {
    return "client:\n" + work.read("client.txt") + "\nprogram log:\n" + work.read("slot/stderr.txt");
  }

  TEMP_DIR work;
  simvbox::SIM_HOME home;
  pid_t client = -1;
  pid_t reference = -1;
  int client_status = -1;
  double started = 0;
  SAMPLE window_start, window_end, last;
  SAMPLE poller_start, poller_end;  // the bare poller
};

TEST_F(MONITOR_COST, OnePassAndTheWholeRunStayWithinBudget) {
  start_client();
  ASSERT_GT(client, 0);
  follow_run();
  ASSERT_EQ(client_status, 0) << "the task did not finish with 0\n" << context();
  ASSERT_NE(window_end.at, 0) << "the run ended before the measurement window closed\n" << context();

  int passes = passes_in_window();
  double seconds = window_end.at - window_start.at;
  ASSERT_GE(passes, WINDOW_SECONDS - 3) << "far fewer passes than seconds\n" << context();
  ASSERT_LE(passes, WINDOW_SECONDS + 2) << context();

  const PROCESS_FIGURES& a = window_start.figures;
  const PROCESS_FIGURES& b = window_end.figures;
  double tick_cpu = b.cpu_seconds - a.cpu_seconds;
  // Clock ticks are 10 ms, too coarse for a millisecond a pass; the threads' own figures are exact.
  double cpu = a.exact_cpu_seconds >= 0 && b.exact_cpu_seconds >= 0 ? b.exact_cpu_seconds - a.exact_cpu_seconds
                                                                    : tick_cpu;
  double per_pass = cpu / passes;
  long peak = last.figures.peak_resident_kb;

  double main_thread = b.main_thread_cpu_seconds - a.main_thread_cpu_seconds;
  double poller_cpu = poller_end.figures.exact_cpu_seconds - poller_start.figures.exact_cpu_seconds;
  double poller_per_pass = poller_cpu / (poller_end.at - poller_start.at);
  printf("monitoring loop: %d passes in %.1f s; program CPU %.2f ms (clock ticks: %.0f ms), %.3f ms a pass\n",
         passes, seconds, cpu * 1000, tick_cpu * 1000, per_pass * 1000);
  printf("  main thread %.3f ms a pass, other threads %.3f ms a pass\n", main_thread * 1000 / passes,
         (cpu - main_thread) * 1000 / passes);
  printf("  bare poller beside it: %.3f ms a pass; ratio %.2f\n", poller_per_pass * 1000, per_pass / poller_per_pass);
  printf("whole run: program CPU %.1f ms (clock ticks: %.0f ms); peak resident %ld kB, last resident %ld kB\n",
         last.figures.exact_cpu_seconds * 1000, last.figures.cpu_seconds * 1000, peak, last.figures.resident_kb);
  RecordProperty("cpu_us_per_pass", static_cast<int>(per_pass * 1e6));
  RecordProperty("poller_cpu_us_per_pass", static_cast<int>(poller_per_pass * 1e6));
  RecordProperty("peak_resident_kb", static_cast<int>(peak));

  ASSERT_GT(poller_cpu, 0) << "the bare poller gave no figure\n" << work.read("reference.txt");
  EXPECT_LT(per_pass, PASS_CPU_RATIO_LIMIT * poller_per_pass) << context();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, RESIDENT_BUDGET_KB);
}

}  // namespace
