// The client stand-in ending a task for good, at its time limit or on Ctrl-C: the program is
// killed and the VM it started must not run on; the signals are reported as signals. And a
// signal to the program itself, as a service manager stopping the client sends: a quit.
#include <signal.h>

#include "lib/clock.h"
#include "sim/client/process_runner.h"
#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

class STOPPING_SCENARIO : public SCENARIO {
 protected:
  // The run's VM process is gone and VirtualBox holds the VM in state.
  void expect_vm_left(const std::string& state) {
    std::vector<double> named = status_values("other_pid");
    ASSERT_FALSE(named.empty());
    EXPECT_FALSE(process_running(static_cast<pid_t>(named[0]))) << "the VM process is gone";
    std::vector<WORDS> created = commands_matching({"createvm", "--name"});
    ASSERT_EQ(created.size(), 1u);
    simvbox::RUN_RESULT info = home.run({"-q", "showvminfo", created[0][2], "--machinereadable"});
    EXPECT_NE(info.output.find("VMState=\"" + state + "\""), std::string::npos) << info.output;
  }
};

struct STOP_CASE {
  const char* name;
  std::vector<std::string> options;
  int interrupt;  // the signal sent to the client once the loop runs; 0 none
  const char* reason;
};

void PrintTo(const STOP_CASE& c, std::ostream* out) { *out << c.name; }

class ClientEndsTheTask : public STOPPING_SCENARIO, public ::testing::WithParamInterface<STOP_CASE> {};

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

  ASSERT_NO_FATAL_FAILURE(expect_vm_left("poweroff"));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ClientEndsTheTask,
    ::testing::Values(STOP_CASE{"TimeLimit", {"--time-limit", "10"}, 0, "time_limit"},
                      STOP_CASE{"CtrlC", {}, SIGINT, "interrupted"},
                      STOP_CASE{"Terminated", {}, SIGTERM, "interrupted"}),
    [](const ::testing::TestParamInfo<STOP_CASE>& info) { return std::string(info.param.name); });

struct SIGNAL_CASE {
  const char* name;
  int signal_number;
  bool save_state;  // the job lets the VM's state be saved
  const char* after = "Setting checkpoint interval to";  // sent delay seconds after this is logged
  double delay = 1;
};

void PrintTo(const SIGNAL_CASE& c, std::ostream* out) { *out << c.name; }

class SignalToTheProgram : public STOPPING_SCENARIO, public ::testing::WithParamInterface<SIGNAL_CASE> {};

TEST_P(SignalToTheProgram, IsTheClientsQuit) {
  const SIGNAL_CASE& c = GetParam();
  // As under a client not started by nohup, whatever this test inherited; the stand-in passes
  // it on to the program.
  signal(c.signal_number, SIG_DFL);
  if (c.save_state) write_job("  <enable_vm_savestate_usage/>\n");
  write_guest({"hang"});
  double looping_since = -1;
  bool sent = false;
  ASSERT_NO_FATAL_FAILURE(run_client({}, {}, [&] {
    if (looping_since < 0 && logged(c.after)) looping_since = now_seconds();
    int pid = program_pid();
    if (!sent && looping_since >= 0 && now_seconds() >= looping_since + c.delay && pid > 0) {
      sent = kill(pid, c.signal_number) == 0;
    }
  }));
  ASSERT_TRUE(sent);

  EXPECT_EQ(run()["exit"]["status"].number(), 0) << "the program ends on its own, not by the signal";
  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 86400);
  EXPECT_FALSE(slot_has("vorna_finish_called"));
  std::string name = c.signal_number == SIGTERM ? "SIGTERM" : c.signal_number == SIGHUP ? "SIGHUP" : "SIGINT";
  EXPECT_EQ(count_logged("): " + name + " received: the run stops as on a quit from the client.\n"), 1u);
  EXPECT_EQ(count_commands({"controlvm", "*", "savestate"}), c.save_state ? 1u : 0u);
  EXPECT_EQ(count_commands({"controlvm", "*", "poweroff"}), c.save_state ? 0u : 1u);
  EXPECT_EQ(count_commands({"unregistervm"}), 0u) << "kept for the restart";
  ASSERT_NO_FATAL_FAILURE(expect_vm_left(c.save_state ? "saved" : "poweroff"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalToTheProgram,
                         ::testing::Values(SIGNAL_CASE{"Terminate", SIGTERM, false},
                                           SIGNAL_CASE{"HangUpWithSavedState", SIGHUP, true},
                                           SIGNAL_CASE{"Interrupt", SIGINT, false},
                                           SIGNAL_CASE{"TerminateWhileTheLaunchWaits", SIGTERM, false, "Starting VM.", 0}),
                         [](const ::testing::TestParamInfo<SIGNAL_CASE>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
