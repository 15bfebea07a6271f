/*
 * Tests the defaults, overrides, rendering and file writing of the init data, one test for each.
 * The tests build their own settings and folders, so they share no state and can run in any order.
 * Expected blocks are compared with their line breaks and indentation, so a change of layout fails
 * here too.
 */
#include "sim/client/init_data_writer.h"

#include "gtest/gtest.h"
#include "tests/temp_dir.h"

namespace {

// The added line break in front lets the very first line match as well. Whole lines are compared,
// so an indented element does not count as a match for the bare one.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(InitDataWriter, DefaultsNameTheTaskAndTheHost) {
  TEMP_DIR dir;
  // The trailing slash is deliberate input: it must vanish from wu_name but stay in project_dir.
  INIT_DATA_SETTINGS s = default_init_data(dir.path(), "/projects/example/job-17/");
  EXPECT_EQ(s.fields.get("wu_name"), "job-17");
  EXPECT_EQ(s.fields.get("result_name"), "job-17_0");
  EXPECT_EQ(s.fields.get("project_dir"), "/projects/example/job-17/");
  EXPECT_EQ(s.fields.get("shm_key"), "-1");
  EXPECT_EQ(s.fields.get("authenticator").size(), 32u);
  // Never a fixed key.
  EXPECT_NE(s.fields.get("authenticator"), default_init_data(dir.path(), "/x").fields.get("authenticator"));
  // Asks has and not get, because the value is empty where /proc/cpuinfo has no "flags" line.
  EXPECT_TRUE(s.host.has("p_features"));
  EXPECT_EQ(s.prefs.get("cpu_usage_limit"), "100.000000");
  EXPECT_EQ(s.proxy.get("http_server_port"), "80");
}

TEST(InitDataWriter, OverridesPickTheirBlockAndReplaceInPlace) {
  INIT_DATA_SETTINGS s;
  s.fields.set("slot", "0");
  s.fields.set("ncpus", "1");
  EXPECT_TRUE(apply_override(s, "slot=3"));
  EXPECT_TRUE(apply_override(s, "host.p_features=fpu vmx"));
  EXPECT_TRUE(apply_override(s, "pref.max_bytes_sec_up=1000"));
  EXPECT_TRUE(apply_override(s, "proxy.http_server_name=proxy.example"));
  EXPECT_TRUE(apply_override(s, "user_name=A=B"));
  EXPECT_FALSE(apply_override(s, "noequals"));
  EXPECT_FALSE(apply_override(s, "=1"));
  EXPECT_FALSE(apply_override(s, "host.=1"));
  // The three are slot, ncpus and user_name: slot was replaced, prefixed names went to their
  // blocks, and the refused texts added nothing.
  ASSERT_EQ(s.fields.items().size(), 3u);
  EXPECT_EQ(s.fields.items()[0].second, "3");
  EXPECT_EQ(s.fields.get("user_name"), "A=B");
  EXPECT_EQ(s.host.get("p_features"), "fpu vmx");
  EXPECT_EQ(s.prefs.get("max_bytes_sec_up"), "1000");
  EXPECT_EQ(s.proxy.get("http_server_name"), "proxy.example");
}

TEST(InitDataWriter, DocumentEscapesValuesAndKeepsBlocksApart) {
  INIT_DATA_SETTINGS s;
  // The \x01 byte has to disappear, while the three markup characters turn into entities.
  s.fields.set("user_name", "Tom & <Jerry>\x01");
  s.fields.set("shm_key", "-1");
  s.host.set("p_features", "fpu vmx");
  s.prefs.set("cpu_usage_limit", "50");
  s.proxy.set("http_user_passwd", "a<b");
  s.project_preferences = "<color>red</color>\n<size>2</size>";
  std::string doc = render_init_data(s);
  EXPECT_EQ(doc.compare(0, 16, "<app_init_data>\n"), 0);
  EXPECT_TRUE(has_line(doc, "<user_name>Tom &amp; &lt;Jerry&gt;</user_name>"));
  EXPECT_TRUE(has_line(doc, "<shm_key>-1</shm_key>"));
  EXPECT_TRUE(has_line(doc, "<project_preferences>"));
  EXPECT_TRUE(has_line(doc, "<size>2</size></project_preferences>"));
  EXPECT_NE(doc.find("<host_info>\n    <p_features>fpu vmx</p_features>\n</host_info>\n"), std::string::npos);
  EXPECT_NE(doc.find("<global_preferences>\n    <cpu_usage_limit>50</cpu_usage_limit>\n</global_preferences>\n"),
            std::string::npos);
  EXPECT_NE(doc.find("<proxy_info>\n    <http_user_passwd>a&lt;b</http_user_passwd>\n</proxy_info>\n"),
            std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 17), "</app_init_data>\n");
  s.project_preferences.clear();
  // An empty text removes the element with its tags, unlike an empty block.
  EXPECT_EQ(render_init_data(s).find("project_preferences"), std::string::npos);
}

TEST(InitDataWriter, WritesTheWholeFileOrNothing) {
  TEMP_DIR dir;
  INIT_DATA_SETTINGS s;
  s.fields.set("slot", "2");
  ASSERT_EQ(write_init_data(dir.file("init_data.xml"), s), 0);
  EXPECT_EQ(dir.read("init_data.xml"), render_init_data(s));
  EXPECT_FALSE(dir.exists("init_data.xml.new"));
  // The parent folder does not exist, so opening the temporary file already fails.
  EXPECT_EQ(write_init_data(dir.file("missing/init_data.xml"), s), -108);
}

}  // namespace
