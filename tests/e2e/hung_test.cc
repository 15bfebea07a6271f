// A VBoxManage that stops answering while the client asks the task to quit or abort: the
// hung command is ended and the request obeyed before the client's grace runs out.
#include <string>
#include <vector>

#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

struct HUNG_CASE {
  const char* name;
  const char* request;              // client timeline action
  std::vector<std::string> faults;  // added once the loop runs
  bool finished;                    // abort: a finish with 194; quit: a temporary exit
  double within;                    // seconds from the request to the end
  const char* also_logged;
};

void PrintTo(const HUNG_CASE& c, std::ostream* out) { *out << c.name; }

class HungCommand : public SCENARIO, public ::testing::WithParamInterface<HUNG_CASE> {};

TEST_P(HungCommand, RequestIsObeyedAndNothingStaysBehind) {
  const HUNG_CASE& c = GetParam();
  write_guest({"log guest started", "hang"});
  // The poll hangs from the second pass on, well before the request at 10 s.
  bool hung = false;
  auto hang_once_running = [&] {
    if (hung || !logged("Setting checkpoint interval")) return;
    for (const std::string& fault : c.faults) home.add_fault(fault);
    hung = true;
  };
  ASSERT_NO_FATAL_FAILURE(run_client({"--quit-grace", "90", "--at", std::string("run 1 at 10 ") + c.request}, {},
                                     hang_once_running));
  ASSERT_TRUE(hung) << context();

  EXPECT_EQ(run()["end_reason"].text(), "exited") << context();
  if (c.finished) {
    EXPECT_EQ(run()["finish"]["status"].number(), 194) << context();
  } else {
    EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 86400) << context();
    EXPECT_EQ(run()["temporary_exit"]["reason"].text(), "") << context();
  }
  // Each bound leaves room for a loaded host; all but the last stay well below the stand-in's
  // default patience (60 s).
  double sent = run()["control"][0]["sent"].number();
  EXPECT_LT(run()["duration"].number() - sent, c.within) << context();
  EXPECT_FALSE(logged("lost communication with VirtualBox")) << context();
  EXPECT_TRUE(logged("): VBoxManage was stopped unfinished, to obey the client's request: VBoxManage -q showvminfo"))
      << context();
  EXPECT_TRUE(logged(c.also_logged)) << context();

  EXPECT_TRUE(home.hung_commands().empty()) << context();
  EXPECT_GE(first_command({"controlvm", "*", "poweroff"}), 0) << context();
  EXPECT_EQ(home.run({"-q", "list", "runningvms"}).output, "") << context();
}

// A hung command outlives SIGTERM or not; the last row is a VirtualBox that hangs on every
// command after the poll, where only killing the VM process stops it.
INSTANTIATE_TEST_SUITE_P(
    Requests, HungCommand,
    ::testing::Values(
        HUNG_CASE{"QuitWhileThePollIgnoresTerm", "quit", {"1 hang ignore-term : showvminfo *"}, false, 15,
                  "Successfully stopped VM."},
        HUNG_CASE{"AbortWhileThePollHangs", "abort", {"1 hang : showvminfo *"}, true, 20,
                  "Successfully stopped VM."},
        // The client counts as gone 30 s after its last heartbeat.
        HUNG_CASE{"ClientGoneWhileThePollHangs", "heartbeat_off", {"1 hang : showvminfo *"}, false, 45,
                  "Successfully stopped VM."},
        HUNG_CASE{"QuitWhileEveryCommandHangs",
                  "quit",
                  {"1 hang ignore-term : showvminfo *", "always hang ignore-term : controlvm *"},
                  false,
                  60,
                  "VM was successfully terminated."}),
    [](const ::testing::TestParamInfo<HUNG_CASE>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
