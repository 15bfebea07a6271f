/*
 * Checks which options the command line parser accepts, the exact one-line message it gives for
 * refused forms, and when stand_in_home offers a home folder. The parsing tests go through parse,
 * which hands a literal argument list to parse_command_line, and then look at the CLI_OPTIONS
 * fields or the error text. The stand_in_home test builds real files under two temporary
 * directories, since the answer hangs on what PATH finds there and on file permissions.
 */
#include "sim/client/options.h"

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "tests/temp_dir.h"

namespace {

// Clears o first, so that a CLI_OPTIONS used for several calls in one test, as the help and
// version test does, carries nothing over from the call before.
bool parse(std::vector<std::string> args, CLI_OPTIONS& o, std::string& error) {
  o = CLI_OPTIONS();
  return parse_command_line(args, o, error);
}

TEST(Options, ReadsSessionSettingsAndProgramArguments) {
  CLI_OPTIONS o;
  std::string error;
  // -120 must be taken as the value of --upload-status although it starts with a dash. The second
  // --upload-status has the NAME=N form, so it adds an entry for out.dat and leaves the general
  // status at -120.
  ASSERT_TRUE(parse({"--mmap", "--slot", "/s", "--at", "at 3 quit", "--time-limit", "2.5", "--restart",
                     "--restart-delay-cap", "0.1", "--upload-status", "-120", "--upload-status", "out.dat=7",
                     "--client-version", "7.2.16", "--sandbox", "--soft-link", "vbox_job.xml", "task", "--",
                     "--trickle", "3600", "--mmap"},
                    o, error))
      << error;
  const SESSION_OPTIONS& s = o.session;
  EXPECT_TRUE(s.use_mmap);
  EXPECT_EQ(s.slot_dir, "/s");
  EXPECT_EQ(s.task_dir, "task");
  ASSERT_EQ(s.timeline.size(), 1u);
  EXPECT_EQ(s.timeline[0].action, ACTION::QUIT);
  EXPECT_DOUBLE_EQ(s.time_limit, 2.5);
  EXPECT_TRUE(s.restart);
  // No --max-runs is given, so 5 is the limit that holds here when the option is left out.
  EXPECT_EQ(s.max_runs, 5);
  EXPECT_DOUBLE_EQ(s.restart_delay_cap, 0.1);
  EXPECT_EQ(s.upload_status, -120);
  EXPECT_EQ(s.upload_status_for.at("out.dat"), 7);
  // --client-version 7.2.16 is split into three assignments and --sandbox adds a fourth, in the
  // order of the options.
  EXPECT_EQ(o.assignments, (std::vector<std::string>{"major_version=7", "minor_version=2", "release=16", "using_sandbox=1"}));
  EXPECT_EQ(o.linked, std::set<std::string>{"vbox_job.xml"});
  // Everything after "--" belongs to the program, options included.
  EXPECT_EQ(o.program_args, (std::vector<std::string>{"--trickle", "3600", "--mmap"}));
}

TEST(Options, RefusesBadInputInOneLine) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no task folder given"},
      {{"a", "b"}, "more than one task folder given"},
      {{"--bogus", "task"}, "unrecognized option '--bogus'"},
      {{"-x", "task"}, "invalid option -- 'x'"},
      {{"--mmap=1", "task"}, "option '--mmap' doesn't allow an argument"},
      {{"task", "--time-limit"}, "option '--time-limit' requires an argument"},
      {{"--time-limit", "-1", "task"}, "--time-limit: not a number of at least 0: -1"},
      {{"--time-limit=ten", "task"}, "--time-limit: not a number of at least 0: ten"},
      {{"--max-runs", "0", "task"}, "--max-runs: not a number of at least 1: 0"},
      {{"--at", "at 5 jump", "task"}, "unknown action \"jump\": at 5 jump"},
      {{"--upload-status", "x=y", "task"}, "--upload-status: expected N or NAME=N: x=y"},
      {{"--set", "novalue", "task"}, "--set: expected NAME=VALUE: novalue"},
      {{"--client-version", "7.2", "task"}, "--client-version: expected MAJOR.MINOR.RELEASE: 7.2"},
  };
  for (const auto& c : cases) {
    CLI_OPTIONS o;
    std::string error;
    EXPECT_FALSE(parse(c.first, o, error)) << ::testing::PrintToString(c.first);
    EXPECT_EQ(c.second, error);
  }
}

TEST(Options, HelpVersionAndThePicture) {
  CLI_OPTIONS o;
  std::string error;
  ASSERT_TRUE(parse({"task", "--timeline", "run.svg", "--no-live"}, o, error)) << error;
  EXPECT_EQ("run.svg", o.svg_path);
  EXPECT_TRUE(o.session.timeline.empty());
  EXPECT_TRUE(o.program_args.empty());
  // --version wins over the unknown option after it and over the absent task folder: the parse
  // still succeeds.
  ASSERT_TRUE(parse({"--version", "--bogus"}, o, error));
  EXPECT_TRUE(o.version);
  ASSERT_TRUE(parse({"-h"}, o, error));
  EXPECT_TRUE(o.help);
}

TEST(Options, OnlyTheStandInBesideTheClientGetsAHomeUnderTheOutput) {
  TEMP_DIR self, other;
  for (const std::string& program : {self.file("bin/VBoxManage"), self.file("VBoxManage"), other.file("VBoxManage"),
                                     other.file("plain/VBoxManage")}) {
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  // Without the execute bit this copy must be passed over, so a PATH with plain first still
  // reaches the one in self's bin.
  std::filesystem::permissions(other.file("plain/VBoxManage"), std::filesystem::perms::owner_read);
  const struct {
    const char* user_home;
    std::string path;
    std::string expected;
  } cases[] = {
      {nullptr, "/nowhere:" + self.file("bin") + ":" + other.path(), "/out/vbox-home"},
      {nullptr, self.path(), "/out/vbox-home"},  // installed side by side
      {"", self.file("bin"), "/out/vbox-home"},
      {"/mine", self.file("bin"), ""},           // the user chose a home
      {nullptr, other.path() + ":" + self.file("bin"), ""},  // another VBoxManage comes first
      {nullptr, other.file("plain") + ":" + self.file("bin"), "/out/vbox-home"},  // not executable: skipped
      {nullptr, "/nowhere", ""},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.expected, stand_in_home(c.user_home, c.path.c_str(), self.path(), "/out"));
  }
  // A null path needs its own check, because c.path.c_str() in the loop is never null.
  EXPECT_EQ("", stand_in_home(nullptr, nullptr, self.path(), "/out"));
}

}  // namespace
