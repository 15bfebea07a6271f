// A VBoxManage that stops answering while the client asks the task to quit or abort: the
// hung command is ended and the request obeyed before the client's grace runs out.
#include <string>
#include <vector>

#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

struct HUNG_CASE {
  const char* name;
  const char* request;  // client timeline action
  const char* hang;     // fault action given to the next state poll
  bool finished;        // abort: a finish with 194; quit: a temporary exit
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
    home.add_fault(std::string("1 ") + c.hang + " : showvminfo *");
    hung = true;
  };
  ASSERT_NO_FATAL_FAILURE(run_client({"--at", std::string("run 1 at 10 ") + c.request}, {}, hang_once_running));
  ASSERT_TRUE(hung) << context();

  EXPECT_EQ(run()["end_reason"].text, "exited") << context();
  if (c.finished) {
    EXPECT_EQ(run()["finish"]["status"].number, 194) << context();
  } else {
    EXPECT_EQ(run()["temporary_exit"]["delay"].number, 86400) << context();
    EXPECT_EQ(run()["temporary_exit"]["reason"].text, "") << context();
  }
  // Well inside the client's grace (30 s), although the command ignored SIGTERM or not.
  double sent = run()["control"][0]["sent"].number;
  EXPECT_LT(run()["duration"].number - sent, 15) << context();
  EXPECT_FALSE(logged("lost communication with VirtualBox")) << context();

  EXPECT_TRUE(home.hung_commands().empty()) << context();
  EXPECT_GE(first_command({"controlvm", "*", "poweroff"}), 0) << context();
  EXPECT_EQ(home.run({"-q", "list", "runningvms"}).output, "") << context();
}

INSTANTIATE_TEST_SUITE_P(Requests, HungCommand,
                         ::testing::Values(HUNG_CASE{"QuitWhileThePollIgnoresTerm", "quit", "hang ignore-term", false},
                                           HUNG_CASE{"AbortWhileThePollHangs", "abort", "hang", true}),
                         [](const ::testing::TestParamInfo<HUNG_CASE>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
