// What one monitoring pass costs the program's main thread: the real controller and driver
// polling a running VM of the VirtualBox stand-in once a second, its log grown by a boot of a
// few hundred kilobytes and a guest line a second. The thread's own CPU clock leaves out the
// VBoxManage children and everything the client runtime's timers do. The baseline, measured
// between the passes on the same thread, is the bare poll: the same showvminfo run through the
// same child runner and nothing else. Only their ratio is held to a limit.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_guest.h"
#include "lib/proc_utils.h"
#include "sim/vbox/testkit.h"
#include "vm/child_runner.h"
#include "vm/vm_test_support.h"
#include "wrapper/driver.h"

extern char** environ;

namespace {

// A pass reads the VM log, the shared folder and the trigger files besides its poll: about
// twice the bare poll on the build machines. The limit leaves room for a loaded machine and
// still catches a pass that scans, copies or waits.
constexpr double PASS_TO_POLL_LIMIT = 5;
constexpr int WARM_UP_PASSES = 2;
constexpr int MEASURED_PASSES = 20;  // two of them with the tenth-pass work

class REAL_PROCESS_SERVICES : public FAKE_VM_SERVICES {
 public:
  double tree_cpu_seconds(int pid) override { return cpu_seconds_of_tree(pid); }
};

double thread_cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}


class MonitorPass : public ::testing::Test {
 protected:
  void SetUp() override {
#if TARVANE_BENCH_SANITIZED
    GTEST_SKIP() << "the sanitizers inflate CPU time; measured in the normal build only";
#endif
    setenv("TARVANE_BUILD_DIR", TARVANE_BUILD_DIR_PATH, 0);
    home.export_environment();
    ASSERT_TRUE(slot.write("vm_image.vdi", bench_guest_script(60, "hang\n")));
    vm.machine_name = "vorna_bench";
    vm.vm_description = "pass cost";
    vm.cpu_count_text = "1";
    vm.disk_file = "vm_image.vdi";
    vm.os_name = "Linux26";
    vm.memory_size_mb = 64;
    vm.enable_shared_directory = true;
    ASSERT_EQ(0, vm.prepare_environment());
    testing::internal::CaptureStderr();
  }
  void TearDown() override { testing::internal::GetCapturedStderr(); }

  bool running() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      vm.refresh_state(false);
      if (vm.vm_active && vm.vm_log_text.find("second 1") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  TEMP_DIR slot{true};
  simvbox::SIM_HOME home;  // ends the VM process before the slot goes
  REAL_PROCESS_SERVICES services;
  vboxmanage::VBOX_VM vm;
};

TEST_F(MonitorPass, CostsTheMainThreadAFewBarePolls) {
  ASSERT_EQ(0, vm.bring_up(false));
  ASSERT_TRUE(running()) << testing::internal::GetCapturedStderr();
  DRIVER driver;
  driver.vm = &vm;
  driver.state.tick = 10 - WARM_UP_PASSES;  // the tenth-pass work falls inside the window twice

  for (int i = 0; i < WARM_UP_PASSES; ++i) monitor_pass(driver);
  std::vector<double> costs, polls;
  std::vector<std::string> poll = {"VBoxManage", "-q", "showvminfo", vm.machine_name, "--machinereadable"};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
  for (int i = 0; i < MEASURED_PASSES; ++i) {
    double before = thread_cpu_seconds();
    monitor_pass(driver);
    costs.push_back(thread_cpu_seconds() - before);
    std::string output;
    before = thread_cpu_seconds();
    current_child_runner().run(poll, environment, 60, output);
    polls.push_back(thread_cpu_seconds() - before);
  }
  std::string log = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();

  double mean = std::accumulate(costs.begin(), costs.end(), 0.0) / costs.size();
  double tenth = (costs[9] + costs[19]) / 2;
  std::vector<double> ordinary;
  for (int i = 0; i < MEASURED_PASSES; ++i) {
    if (i % 10 != 9) ordinary.push_back(costs[i]);
  }
  std::sort(ordinary.begin(), ordinary.end());
  std::sort(polls.begin(), polls.end());
  double poll_median = polls[polls.size() / 2];
  printf("monitoring pass, main thread CPU: mean %.3f ms over %d passes; ordinary pass median %.3f ms, "
         "slowest %.3f ms; tenth pass (process scan) %.3f ms\n",
         mean * 1000, MEASURED_PASSES, ordinary[ordinary.size() / 2] * 1000, ordinary.back() * 1000, tenth * 1000);
  printf("bare poll on the same thread: median %.3f ms; ordinary pass / bare poll %.2f\n", poll_median * 1000,
         ordinary[ordinary.size() / 2] / poll_median);
  RecordProperty("mean_pass_us", static_cast<int>(mean * 1e6));
  RecordProperty("bare_poll_us", static_cast<int>(poll_median * 1e6));

  EXPECT_TRUE(vm.vm_active) << log;
  EXPECT_NE(std::string::npos, log.find("Guest Log: bench guest: second")) << "the passes relayed no guest line\n"
                                                                              << log;
  EXPECT_LT(ordinary[ordinary.size() / 2], PASS_TO_POLL_LIMIT * poll_median) << log;
}

}  // namespace
