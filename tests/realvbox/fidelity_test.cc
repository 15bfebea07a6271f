// The fidelity table run on the real tool in the chroot and, side by side, on the stand-in.
#include <sys/stat.h>

#include <fstream>

#include "sim/vbox/testkit.h"
#include "tests/realvbox/chroot_session.h"
#include "tests/realvbox/fidelity_table.h"
#include "tests/temp_dir.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RealVBoxFidelity, RealToolAndStandInAnswerAlike) {
  std::string why = realvbox::why_not_available();
  if (!why.empty()) GTEST_SKIP() << why;
  TEMP_DIR work;
  const std::string folder = work.file("vms");
  mkdir(folder.c_str(), 0755);
  mkdir(work.file("vbox").c_str(), 0755);
  realvbox::CHROOT_SESSION session;
  // One bind covers the images, VirtualBox's settings and the output files, so each path means the
  // same inside and outside the chroot.
  session.binds = {work.path()};
  session.directory = work.path();
  session.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + work.path(),
                         "VBOX_USER_HOME=" + work.file("vbox"), "USER=root", "LOGNAME=root", "LANG=C.UTF-8"};
  std::vector<realvbox::CHROOT_COMMAND> commands;
  auto add = [&](const std::vector<std::string>& args) {
    realvbox::CHROOT_COMMAND c;
    c.argv = {"/usr/bin/VBoxManage"};
    for (const std::string& a : args) c.argv.push_back(realvbox::with_folder(a, folder));
    // The size is taken before the push, giving out-0, out-1 and so on.
    c.output = work.file("out-" + std::to_string(commands.size()));
    commands.push_back(c);
  };
  // These two commands leave x.vdi on disk but unregistered, the state the table's first step
  // expects.
  add({"-q", "createmedium", "disk", "--filename", "@/x.vdi", "--size", "8"});
  add({"-q", "closemedium", "disk", "@/x.vdi"});
  const std::vector<realvbox::FIDELITY_STEP> steps = realvbox::fidelity_steps();
  for (const realvbox::FIDELITY_STEP& step : steps) add(step.args);
  std::string problem;
  // True only says that every command reported a status, so the two preparing commands are checked
  // separately below.
  ASSERT_TRUE(session.run(commands, problem)) << problem;
  ASSERT_EQ(0, commands[0].status) << read_file(commands[0].output);
  ASSERT_EQ(0, commands[1].status) << read_file(commands[1].output);

  simvbox::SIM_HOME home;
  TEMP_DIR sim_folder;
  // An ASSERT inside the helper returns only from the helper; this wrapper stops the test as well.
  ASSERT_NO_FATAL_FAILURE(realvbox::answer_as_debian_without_driver(home, sim_folder));
  for (size_t i = 0; i < steps.size(); ++i) {
    // Skips the two preparing commands: step 0 is commands[2].
    const realvbox::CHROOT_COMMAND& real = commands[i + 2];
    std::string real_output = read_file(real.output);
    realvbox::expect_as_the_real_tool(steps[i], real.status, real_output, folder);
    std::vector<std::string> args;
    for (const std::string& a : steps[i].args) args.push_back(realvbox::with_folder(a, sim_folder.path()));
    simvbox::RUN_RESULT sim = home.run(args);
    EXPECT_EQ(real.status, sim.status) << steps[i].name;
    EXPECT_EQ(result_code_of(real_output), result_code_of(sim.output)) << steps[i].name;
  }
}

}  // namespace
