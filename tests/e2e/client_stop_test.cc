// The client stand-in ending a task for good, at its time limit or on Ctrl-C: the program is
// killed and the VM it started must not run on; the signals are reported as signals.
#include <signal.h>

#include "lib/clock.h"
#include "sim/client/process_runner.h"
#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

struct STOP_CASE {
  const char* name;
  std::vector<std::string> options;
  int interrupt;  // the signal sent to the client once the loop runs; 0 none
  const char* reason;
};

void PrintTo(const STOP_CASE& c, std::ostream* out) { *out << c.name; }

class ClientEndsTheTask : public SCENARIO, public ::testing::WithParamInterface<STOP_CASE> {};

TEST_P(ClientEndsTheTask, StopsTheProgramAndItsVm) {
  const STOP_CASE& c = GetParam();
  write_guest({"hang"});
  double looping_since = -1;
  ASSERT_NO_FATAL_FAILURE(run_client(c.options, {}, [&] {
    if (!c.interrupt) return;
    if (looping_since < 0 && logged("Setting checkpoint interval to")) looping_since = now_seconds();
    if (looping_since >= 0 && now_seconds() > looping_since + 1) interrupt_client(c.interrupt);
  }));

  EXPECT_EQ(client_signal, c.interrupt) << "the client ends by the signal it was sent";
  EXPECT_EQ(run()["end_reason"].text(), c.reason);
  EXPECT_EQ(run()["exit"]["signal"].number(), SIGKILL);
  EXPECT_EQ(report["outcome"]["signal"].number(), SIGKILL);
  EXPECT_TRUE(report["outcome"]["exit_status"].is_null());
  EXPECT_NE(work.read("client.out").find("outcome: " + std::string(c.reason) + ", killed by signal 9\n"),
            std::string::npos);

  std::vector<double> named = status_values("other_pid");
  ASSERT_FALSE(named.empty());
  EXPECT_FALSE(process_running(static_cast<pid_t>(named[0]))) << "the VM process is gone";
  std::vector<WORDS> created = commands_matching({"createvm", "--name"});
  ASSERT_EQ(created.size(), 1u);
  simvbox::RUN_RESULT info = home.run({"-q", "showvminfo", created[0][2], "--machinereadable"});
  EXPECT_NE(info.output.find("VMState=\"poweroff\""), std::string::npos) << info.output;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ClientEndsTheTask,
    ::testing::Values(STOP_CASE{"TimeLimit", {"--time-limit", "10"}, 0, "time_limit"},
                      STOP_CASE{"CtrlC", {}, SIGINT, "interrupted"},
                      STOP_CASE{"Terminated", {}, SIGTERM, "interrupted"}),
    [](const ::testing::TestParamInfo<STOP_CASE>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
