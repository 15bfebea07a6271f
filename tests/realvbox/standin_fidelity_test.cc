// The stand-in held to what Debian's real VBoxManage answers (tests/realvbox/fidelity_table.h);
// the realvbox lane holds the real tool to the same table.
#include "sim/vbox/testkit.h"
#include "tests/realvbox/fidelity_table.h"
#include "tests/temp_dir.h"

namespace {

TEST(StandInFidelity, AnswersAsDebiansVBoxManageWithoutItsDriver) {
  simvbox::SIM_HOME home;
  home.set("version", "7.2.22_Debianr175245");
  home.set("warnings", "debian-driver");
  home.add_fault("1 die-at-start : startvm *");
  TEMP_DIR folder;
  ASSERT_TRUE(folder.write("x.vdi", "an image"));
  for (const realvbox::FIDELITY_STEP& step : realvbox::fidelity_steps()) {
    std::vector<std::string> args;
    for (const std::string& a : step.args) args.push_back(realvbox::with_folder(a, folder.path()));
    simvbox::RUN_RESULT r = home.run(args);
    realvbox::expect_as_the_real_tool(step, r.status, r.output, folder.path());
  }
}

}  // namespace
