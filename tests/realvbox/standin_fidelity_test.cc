// The stand-in held to what Debian's real VBoxManage answers (tests/realvbox/fidelity_table.h);
// the realvbox lane holds the real tool to the same table.
#include "sim/vbox/testkit.h"
#include "tests/realvbox/fidelity_table.h"
#include "tests/temp_dir.h"

namespace {

TEST(StandInFidelity, AnswersAsDebiansVBoxManageWithoutItsDriver) {
  simvbox::SIM_HOME home;
  TEMP_DIR folder;
  ASSERT_NO_FATAL_FAILURE(realvbox::answer_as_debian_without_driver(home, folder));
  for (const realvbox::FIDELITY_STEP& step : realvbox::fidelity_steps()) {
    std::vector<std::string> args;
    for (const std::string& a : step.args) args.push_back(realvbox::with_folder(a, folder.path()));
    simvbox::RUN_RESULT r = home.run(args);
    realvbox::expect_as_the_real_tool(step, r.status, r.output, folder.path());
  }
}

}  // namespace
