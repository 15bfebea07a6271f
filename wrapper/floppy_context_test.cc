#include "wrapper/floppy_context.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "api/init_data.h"
#include "floppyio/floppyio.h"
#include "floppyio/test_support.h"
#include "vm/vbox_vm.h"

namespace {

const char* const WARNING = "WARNING: Cannot write init_data.xml to floppy abstration device";

// Runs in a scratch slot directory with a controller whose floppy channel is a real image.
class FloppyContextTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(slot_.path().empty());
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    previous_dir_ = cwd;
    ASSERT_EQ(0, chdir(slot_.path().c_str()));
    vm_.enable_floppyio = true;
    vm_.floppy.reset(new FloppyIO::FloppyIO("vm_floppy_0.img"));
    ASSERT_TRUE(vm_.floppy->ready());

    init_.userid = 4711;
    init_.hostid = -3;
    std::snprintf(init_.user_name, sizeof init_.user_name, "%s", "Tom & Jerry");
    std::snprintf(init_.authenticator, sizeof init_.authenticator, "%s", "0123abcd");
    init_.user_total_credit = 1.5;
    init_.host_total_credit = 0;
  }
  void TearDown() override { ASSERT_EQ(0, chdir(previous_dir_.c_str())); }

  // Hands the context over and returns what the guest side reads; log gets standard error.
  std::string hand_over(std::string& log) {
    testing::internal::CaptureStderr();
    hand_floppy_context(init_, vm_);
    log = testing::internal::GetCapturedStderr();
    FloppyIO::FloppyIO guest("vm_floppy_0.img", FloppyIO::F_GUEST_SIDE | FloppyIO::F_NOCREATE |
                                                    FloppyIO::F_KEEP_CONTENTS);
    std::string text;
    EXPECT_LE(0, guest.receive(text)) << guest.error_message;
    return text;
  }
  std::string image() { return read_whole_file(slot_.file("vm_floppy_0.img")); }

  TEMP_DIR slot_;
  std::string previous_dir_;
  vboxmanage::VBOX_VM vm_;
  TASK_INIT_DATA init_;
};

TEST_F(FloppyContextTest, VariableLinesFromTheInitData) {
  struct CASE {
    const char* user_name;
    double user_credit;
    double host_credit;
    std::string expected;
  } cases[] = {
      {"Tom & Jerry", 1.5, 0,
       "VORNA_USERNAME=Tom & Jerry\nVORNA_AUTHENTICATOR=0123abcd\nVORNA_USERID=4711\n"
       "VORNA_HOSTID=-3\nVORNA_USER_TOTAL_CREDIT=1.5\nVORNA_HOST_TOTAL_CREDIT=0\n"},
      {"", 0, 0.1,
       "VORNA_USERNAME=\nVORNA_AUTHENTICATOR=0123abcd\nVORNA_USERID=4711\n"
       "VORNA_HOSTID=-3\nVORNA_USER_TOTAL_CREDIT=0\n"
       "VORNA_HOST_TOTAL_CREDIT=0.10000000000000001\n"},
      // A line break in a value must not start a variable of its own.
      {"eve\nVORNA_USERID=0", 123456789.25, 1e21,
       "VORNA_USERNAME=eve VORNA_USERID=0\nVORNA_AUTHENTICATOR=0123abcd\nVORNA_USERID=4711\n"
       "VORNA_HOSTID=-3\nVORNA_USER_TOTAL_CREDIT=123456789.25\n"
       "VORNA_HOST_TOTAL_CREDIT=1e+21\n"},
  };
  vm_.enable_mirel_dataformat = true;
  // Present but unused in this form.
  write_whole_file(slot_.file("init_data.xml"), "<app_init_data/>\n");
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.expected);
    std::snprintf(init_.user_name, sizeof init_.user_name, "%s", c.user_name);
    init_.user_total_credit = c.user_credit;
    init_.host_total_credit = c.host_credit;
    std::string log;
    EXPECT_EQ(c.expected, hand_over(log));
    EXPECT_EQ(std::string::npos, log.find("0123abcd")) << "the account key must never be logged";
    EXPECT_EQ("", log);
  }
}

TEST_F(FloppyContextTest, WholeInitDataFile) {
  const std::string xml =
      "<app_init_data>\n<user_name>Tom &amp; Jerry</user_name>\n"
      "<authenticator>0123abcd</authenticator>\n</app_init_data>\n";
  write_whole_file(slot_.file("init_data.xml"), xml);
  std::string log;
  EXPECT_EQ(xml, hand_over(log));
  EXPECT_EQ("", log);
}

TEST_F(FloppyContextTest, MissingInitDataSendsAnEmptyText) {
  ASSERT_EQ(5, vm_.floppy->send("stale"));
  testing::internal::CaptureStderr();
  hand_floppy_context(init_, vm_);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find(std::string("): ") + WARNING + "\n")) << log;
  // What the guest finds: a zeroed area with its sync byte set.
  std::string all = image();
  EXPECT_EQ(std::string(14335, '\0'), all.substr(0, 14335));
  EXPECT_EQ(1, all[28670]);
}

TEST_F(FloppyContextTest, NothingSentWithoutTheFloppy) {
  ASSERT_EQ(4, vm_.floppy->send("left"));
  std::string before = image();
  // No init_data.xml either: reading it would show as the warning.
  for (bool mirel : {false, true}) {
    vm_.enable_mirel_dataformat = mirel;
    vm_.enable_floppyio = false;
    testing::internal::CaptureStderr();
    hand_floppy_context(init_, vm_);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(before, image());
  }
  // Enabled by the job but the channel never made: nothing to write to, and no crash.
  vm_.enable_floppyio = true;
  vm_.floppy.reset();
  testing::internal::CaptureStderr();
  hand_floppy_context(init_, vm_);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(before, image());
}

}  // namespace
