// The VM stops on its own between the poll that saw it running and the request that follows
// (pause, resume, save). VirtualBox then answers "not currently running" with no result code;
// the program must take that as done, not retry it, and end the task the way the stopped VM
// asks for.
#include <signal.h>

#include <cstdlib>

#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

struct RACE_CASE {
  const char* name;
  const char* action;                // the controlvm request that comes too late
  std::string job;                   // elements after the base job
  std::vector<std::string> options;  // for the client
  bool finished;                     // a finish; otherwise a temporary exit
  int status;                        // of the finish
  const char* line;                  // logged on the way out
};

void PrintTo(const RACE_CASE& c, std::ostream* out) { *out << c.name; }

class StoppedBeforeTheRequest : public SCENARIO, public ::testing::WithParamInterface<RACE_CASE> {
 protected:
  // The VM process id the program logged, or 0.
  pid_t vm_process() const {
    std::vector<std::string> started = log_lines_starting("Successfully started VM. (PID = '");
    return started.empty() ? 0 : static_cast<pid_t>(atol(started.back().c_str() + 33));
  }
};

TEST_P(StoppedBeforeTheRequest, EndsTheTaskWithoutRetrying) {
  const RACE_CASE& c = GetParam();
  // VirtualBox gets to the request a little late; the VM ends meanwhile (SIGTERM makes the
  // stand-in's VM power itself off).
  home.add_fault(std::string("1 delay 4 : controlvm * ") + c.action);
  write_job(c.job);
  write_guest({"hang"});
  bool stopped = false;
  ASSERT_NO_FATAL_FAILURE(run_client(c.options, {}, [&] {
    if (stopped || count_commands({"controlvm", "*", c.action}) == 0) return;
    pid_t vm = vm_process();
    ASSERT_GT(vm, 0);
    ASSERT_EQ(kill(vm, SIGTERM), 0);
    stopped = true;
  }));
  ASSERT_TRUE(stopped) << "the program never asked";

  EXPECT_NE(slot_file("vbox_trace.txt").find("is not currently running"), std::string::npos);
  EXPECT_EQ(count_commands({"controlvm", "*", c.action}), 1u) << "a refusal without a code is not retried";
  if (c.finished) {
    EXPECT_EQ(run()["finish"]["status"].number(), c.status);
  } else {
    EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 86400);
    EXPECT_TRUE(run()["finish"].is_null());
  }
  EXPECT_TRUE(logged(c.line)) << c.line;
  EXPECT_FALSE(logged("rescheduling task for a later time"));
  EXPECT_FALSE(logged("VM did not stop when requested."));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StoppedBeforeTheRequest,
    ::testing::Values(
        RACE_CASE{"Pause", "pause", "", {"--at", "at 2 suspend"}, true, 0, "Virtual machine exited.\n"},
        RACE_CASE{"Resume", "resume", "  <job_duration>100</job_duration>\n",
                  {"--at", "at 2 suspend", "--at", "at 8 resume"}, true, 194, "VM Premature Shutdown Detected.\n"},
        // After the client's quit the snapshot is taken, then the state is to be saved.
        RACE_CASE{"Save", "savestate", "  <enable_vm_savestate_usage/>\n", {"--at", "at 2 quit"}, false, 0,
                  "Successfully stopped VM.\n"}),
    [](const ::testing::TestParamInfo<RACE_CASE>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
