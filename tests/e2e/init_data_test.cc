// The client's init_data.xml as clients really write it: flags as empty elements, values longer
// than their fields, a project preferences block whose end tag shares a long line. The file
// must still be read, or the run falls back to standalone mode and opens a VM window.
#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

class InitData : public SCENARIO {
 protected:
  // The file was read: no fallback to standalone mode, so the VM starts headless.
  void expect_read_as_a_client_task() {
    EXPECT_FALSE(logged("Can't parse init data file")) << "fell back to standalone mode";
    EXPECT_FALSE(logged("Detected: Headless Mode Disabled"));
    EXPECT_EQ(count_commands({"startvm", "*", "--type", "headless"}), 1u);
    EXPECT_EQ(run()["finish"]["status"].number(), 0);
  }
};

std::string complete_soon() { return std::string("write ") + COMPLETION_FILE + " 0\\n"; }

TEST_F(InitData, EmptyFlagElementsAreSet) {
  write_job("  <enable_floppyio/>\n  <enable_mirel_dataformat/>\n");
  write_guest({"floppy context.txt 20", complete_soon(), "hang"});
  // An empty value is written as start and end tag: <run_on_batteries></run_on_batteries>.
  ASSERT_NO_FATAL_FAILURE(run_client({"--set", "pref.run_on_batteries=", "--set", "proxy.use_http_proxy=",
                                      "--set", "userid=42"}));
  expect_read_as_a_client_task();
  EXPECT_NE(slot_file("shared/context.txt").find("VORNA_USERID=42\n"), std::string::npos);
}

TEST_F(InitData, OverLongValuesAreCutNotDropped) {
  // A 64-bit guest needs acceleration, which needs "vmx" from a feature list over 1023 bytes.
  write_job("  <os_name>Linux26_64</os_name>\n  <enable_floppyio/>\n  <enable_mirel_dataformat/>\n");
  write_guest({"floppy context.txt 20", complete_soon(), "hang"});
  std::string letters;
  for (int i = 0; i < 150; ++i) letters += "\xc3\xa9";
  std::string features = "fpu vmx sse sse2 lm " + std::string(1100, 'x');
  ASSERT_NO_FATAL_FAILURE(run_client({"--set", "host.p_features=" + features, "--set", "user_name=" + letters}));

  expect_read_as_a_client_task();
  EXPECT_FALSE(logged("Hardware acceleration CPU extensions not detected."));
  // 255 bytes would split a letter: 127 of them reach the guest.
  std::string context = slot_file("shared/context.txt");
  EXPECT_EQ(context.substr(0, context.find('\n')), "VORNA_USERNAME=" + letters.substr(0, 254));
}

TEST_F(InitData, ProjectPreferencesEndTagAnywhereInALongLine) {
  write_guest({complete_soon(), "hang"});
  // The end tag follows the last line directly and falls across the task's 255-byte reads.
  ASSERT_NO_FATAL_FAILURE(
      run_client({"--project-preferences", "<max_jobs>2</max_jobs>\n<notes>" + std::string(230, 'n') + "</notes>"}));
  expect_read_as_a_client_task();
}

}  // namespace
}  // namespace e2e
