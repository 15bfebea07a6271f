#include "sim/client/options.h"

#include "gtest/gtest.h"

namespace {

bool parse(std::vector<std::string> args, CLI_OPTIONS& o, std::string& error) {
  o = CLI_OPTIONS();
  return parse_command_line(args, o, error);
}

TEST(Options, ReadsSessionSettingsAndProgramArguments) {
  CLI_OPTIONS o;
  std::string error;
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
  EXPECT_EQ(s.max_runs, 5);
  EXPECT_DOUBLE_EQ(s.restart_delay_cap, 0.1);
  EXPECT_EQ(s.upload_status, -120);
  EXPECT_EQ(s.upload_status_for.at("out.dat"), 7);
  EXPECT_EQ(o.assignments, (std::vector<std::string>{"major_version=7", "minor_version=2", "release=16", "using_sandbox=1"}));
  EXPECT_EQ(o.linked, std::set<std::string>{"vbox_job.xml"});
  // Everything after "--" belongs to the program, options included.
  EXPECT_EQ(o.program_args, (std::vector<std::string>{"--trickle", "3600", "--mmap"}));
}

TEST(Options, RefusesBadInput) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a", "b"},
      {"--bogus", "task"},
      {"task", "--time-limit"},
      {"--time-limit", "-1", "task"},
      {"--time-limit", "ten", "task"},
      {"--max-runs", "0", "task"},
      {"--at", "at 5 jump", "task"},
      {"--upload-status", "x=y", "task"},
      {"--set", "novalue", "task"},
      {"--client-version", "7.2", "task"},
  };
  for (const auto& args : cases) {
    CLI_OPTIONS o;
    std::string error;
    EXPECT_FALSE(parse(args, o, error)) << ::testing::PrintToString(args);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
