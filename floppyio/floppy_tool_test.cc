/*
 * Exercises the guest's floppy command against a real FloppyIO object playing the host on the same
 * image file. Most checks call run_floppy_tool in-process with string streams and compare exit
 * status, output and messages exactly; the last one spawns the built program. Text flows both
 * ways: the host sends and the tool prints, or the tool sends and the host receives. Each test
 * starts from a zeroed image, and a host send must come before the run that is expected to print
 * it.
 */
#include "floppyio/floppy_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "floppyio/floppyio.h"
#include "floppyio/test_support.h"
#include "lib/fake_clock.h"

extern char** environ;

namespace {

class FloppyToolTest : public testing::Test {
 protected:
  // Opened with default flags, the host truncates and zeroes the image, so both sync bytes start
  // at 0 and no handshake makes send or receive wait.
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    image_ = scratch_.file("vm_floppy.img");
    host_.reset(new FloppyIO::FloppyIO(image_));
    ASSERT_TRUE(host_->ready());
  }

  // The argv pointers borrow from args, which must not change once they are collected. Each call
  // replaces out_ and err_, so check them before the next run.
  int run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "tarvane-floppy");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = run_floppy_tool(static_cast<int>(argv.size()), argv.data(), in, out, err);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  // Declared before host_, so it is destroyed after it: the host closes the image first.
  TEMP_DIR scratch_;
  std::string dir_;
  std::string image_;
  std::unique_ptr<FloppyIO::FloppyIO> host_;
  std::string out_;
  std::string err_;
};

TEST_F(FloppyToolTest, PrintsWhatTheHostSentUnchanged) {
  const std::string context = "VORNA_USERNAME=A & B\nVORNA_AUTHENTICATOR=k3y\n";
  ASSERT_EQ(static_cast<int>(context.size()), host_->send(context));
  EXPECT_EQ(0, run({image_}));
  EXPECT_EQ(context, out_);
  EXPECT_EQ("", err_);
  // 28670 is the host's outgoing sync byte, 28672 - 2; the host's send raised it to 1 and taking
  // the text must put it back to 0.
  EXPECT_EQ(0, read_whole_file(image_)[28670]) << "the host's sync byte must be cleared";
}

TEST_F(FloppyToolTest, SendsRepliesTheHostCanRead) {
  std::string text;
  EXPECT_EQ(0, run({"--send", "done 0", image_}));
  EXPECT_EQ("", out_);
  EXPECT_EQ(6, host_->receive(text));
  EXPECT_EQ("done 0", text);

  // Reading first, then a reply from standard input.
  ASSERT_EQ(2, host_->send("hi"));
  EXPECT_EQ(0, run({"--receive", "--send-file", "-", image_}, "from stdin\n"));
  EXPECT_EQ("hi", out_);
  EXPECT_EQ(11, host_->receive(text));
  EXPECT_EQ("from stdin\n", text);

  // Each area holds 28672 / 2 - 1 = 14335 bytes and the last stays zero as terminator, so 15000
  // characters are cut to 14334.
  write_whole_file(dir_ + "/reply.txt", std::string(15000, 'r'));
  EXPECT_EQ(0, run({"--send-file", dir_ + "/reply.txt", image_}));
  EXPECT_EQ("tarvane-floppy: reply cut to 14334 characters\n", err_);
  EXPECT_EQ(14334, host_->receive(text));
  EXPECT_EQ(std::string(14334, 'r'), text);
}

TEST_F(FloppyToolTest, WaitGivesUpAfterItsLimit) {
  FAKE_CLOCK clock;
  EXPECT_EQ(1, run({"--wait", "3", image_}));
  EXPECT_EQ("", out_);
  EXPECT_EQ("tarvane-floppy: Timed-out while waiting for sync! (error -2)\n", err_);
  // The wait compares whole seconds: starting at 10.0 the deadline is 13, and polling every 0.25 s
  // goes on until 14.0, a pause of 4 s. A start between whole seconds pauses less, but still over
  // 3.
  EXPECT_GE(clock.total_paused(), 3.0);
  EXPECT_LE(clock.total_paused(), 4.0);

  ASSERT_EQ(4, host_->send("late"));
  EXPECT_EQ(0, run({"--wait", "3", image_}));
  EXPECT_EQ("late", out_);
}

TEST_F(FloppyToolTest, FailuresAndBadCommandLines) {
  std::string missing = dir_ + "/fd0";
  EXPECT_EQ(1, run({missing}));
  EXPECT_EQ("tarvane-floppy: cannot open " + missing + ": No such file or directory\n", err_);
  struct stat st;
  EXPECT_NE(0, stat(missing.c_str(), &st)) << "no image may be made on the guest";

  EXPECT_EQ(1, run({"--send-file", dir_ + "/none.txt", image_}));
  EXPECT_EQ("tarvane-floppy: cannot read " + dir_ + "/none.txt\n", err_);

  // Holds only the middle of the expected message; the loop adds the program prefix and the help
  // hint.
  struct CASE {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no device given"},
      {{"--bogus", image_}, "unrecognized option '--bogus'"},
      {{"-x", image_}, "invalid option -- 'x'"},
      {{"--receive=yes", image_}, "option '--receive' doesn't allow an argument"},
      {{"--wait", "soon", image_}, "not a number of seconds: soon"},
      {{"--wait", "-1", image_}, "not a number of seconds: -1"},
      {{"--send", "a", "--send", "b", image_}, "only one reply can be sent"},
      {{image_, "--send"}, "option '--send' requires an argument"},
      {{image_, image_}, "only one device can be given"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(2, run(c.args));
    EXPECT_EQ("tarvane-floppy: " + c.message + "\nTry 'tarvane-floppy --help' for more information.\n", err_);
  }
  // Options may follow the device, and a value may be joined with "=".
  EXPECT_EQ(0, run({image_, "--send=late reply"}));
  std::string text;
  EXPECT_EQ(10, host_->receive(text));
  EXPECT_EQ("late reply", text);

  EXPECT_EQ(0, run({"--help"}));
  EXPECT_EQ(0u, out_.find("usage: tarvane-floppy"));
  EXPECT_NE(std::string::npos, out_.find("\nReport bugs to: " TARVANE_BUG_ADDRESS "\n"));
  EXPECT_EQ(0, run({"--version", image_}));
  EXPECT_EQ(0u, out_.find(std::string("tarvane-floppy ") + TARVANE_VERSION + "\nCopyright (C) 2026 "));
  EXPECT_NE(std::string::npos, out_.find("\nLicense Expat (MIT): "));
}

// What its --help promises a start-up script that asks too early.
TEST_F(FloppyToolTest, WithoutWaitAnUnwrittenChannelPrintsNothingAndSucceeds) {
  EXPECT_EQ(0, run({image_}));
  EXPECT_EQ("", out_);
  EXPECT_EQ("", err_);
}

// The installed command itself, as a guest's start-up script runs it.
TEST_F(FloppyToolTest, BuiltCommandPrintsTheHostText) {
  // The environment variable takes precedence over the path fixed at compile time.
  const char* build_dir = std::getenv("TARVANE_BUILD_DIR");
  if (!build_dir) build_dir = TARVANE_BUILD_DIR_PATH;
  std::string tool = std::string(build_dir) + "/tarvane-floppy";
  ASSERT_EQ(0, access(tool.c_str(), X_OK)) << tool;
  ASSERT_EQ(10, host_->send("<app_init>"));

  std::string out_path = dir_ + "/out.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 of the child becomes this file, so its standard output can be read back
  // afterwards.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // posix_spawn needs a null-terminated array of non-const pointers, hence the casts and the final
  // nullptr.
  std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>(image_.c_str()),
                             nullptr};
  pid_t pid;
  ASSERT_EQ(0, posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Waiting for the child to end makes sure its output is complete before the file is read.
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("<app_init>", read_whole_file(out_path));
}

}  // namespace
