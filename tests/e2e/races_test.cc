// The VM stops on its own between the poll that saw it running and the request that follows
// (pause, resume, save). VirtualBox then answers "not currently running" with no result code;
// the program must take that as done, not retry it, and end the task the way the stopped VM
// asks for.
#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

struct RACE_CASE {
  const char* name;
  const char* action;                 // the controlvm request that comes too late
  std::string job;                    // elements after the base job
  std::vector<std::string> guest;     // powers the VM off a few seconds after its boot
  std::vector<std::string> options;   // for the client
  const char* lifetime;               // of the VM process, when the guest cannot stop it (paused)
  bool finished;                      // a finish; otherwise a temporary exit
  int status;                         // of the finish
  const char* line;                   // logged on the way out
};

void PrintTo(const RACE_CASE& c, std::ostream* out) { *out << c.name; }

class StoppedBeforeTheRequest : public SCENARIO, public ::testing::WithParamInterface<RACE_CASE> {};

TEST_P(StoppedBeforeTheRequest, EndsTheTaskWithoutRetrying) {
  const RACE_CASE& c = GetParam();
  // The request reaches VirtualBox only once the VM is off.
  home.add_fault(std::string("1 delay 8 : controlvm * ") + c.action);
  if (c.lifetime) home.set("vm_lifetime", c.lifetime);
  write_job(c.job);
  write_guest(c.guest);
  ASSERT_NO_FATAL_FAILURE(run_client(c.options));

  // The race took place: the request met a stopped VM.
  EXPECT_NE(slot_file("vbox_trace.txt").find("is not currently running"), std::string::npos);
  EXPECT_EQ(count_commands({"controlvm", "*", c.action}), 1u) << "a refusal without a code is not retried";
  if (c.finished) {
    EXPECT_EQ(run()["finish"]["status"].number, c.status);
  } else {
    EXPECT_EQ(run()["temporary_exit"]["delay"].number, 86400);
    EXPECT_TRUE(run()["finish"].is_null());
  }
  EXPECT_TRUE(logged(c.line)) << c.line;
  EXPECT_FALSE(logged("rescheduling task for a later time"));
  EXPECT_FALSE(logged("VM did not stop when requested."));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StoppedBeforeTheRequest,
    ::testing::Values(
        // The guest completes and powers off while the client's suspend is on its way.
        RACE_CASE{"Pause", "pause", "", {"sleep 4", std::string("write ") + COMPLETION_FILE + " 0\\n", "poweroff"},
                  {"--at", "at 1 suspend"}, nullptr, true, 0, "VM Completion File Detected.\n"},
        // The VM process ends while paused; the resume finds it gone.
        RACE_CASE{"Resume", "resume", "  <job_duration>100</job_duration>\n", {"hang"},
                  {"--at", "at 1 suspend", "--at", "at 4 resume"}, "9", true, 194,
                  "VM Premature Shutdown Detected.\n"},
        // The client quits; the state is to be saved after the snapshot, but the guest is off.
        RACE_CASE{"Save", "savestate", "  <enable_vm_savestate_usage/>\n", {"sleep 4", "poweroff"},
                  {"--at", "at 1 quit"}, nullptr, false, 0, "Successfully stopped VM.\n"}),
    [](const ::testing::TestParamInfo<RACE_CASE>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
