/*
 * Checks the lookup on real files in a slot directory. Table rows rewrite one file and resolve it
 * again, which covers escapes, a missing end tag and an empty file. The other tests cover names
 * that resolve to themselves and the limits of the result buffer and of the line that is read.
 */
#include "api/resolve_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "job/slot_test_support.h"

namespace {

class ResolvePathTest : public SLOT_TEST {
 protected:
  std::string resolve(const char* name) {
    // A value no case expects, so a call that returned 0 without storing a name would show.
    std::string physical = "stale";
    EXPECT_EQ(0, vorna_resolve_path(name, physical));
    return physical;
  }
};

TEST_F(ResolvePathTest, FollowsTheSoftLinkOnTheFirstLine) {
  struct {
    const char* content;
    const char* physical;
  } cases[] = {
      {"<soft_link>../../projects/example/job_1.xml</soft_link>\n",
       "../../projects/example/job_1.xml"},
      {"  <soft_link>  spaced &amp; escaped </soft_link>", "spaced & escaped"},
      {"<vbox_job>\n<soft_link>second line</soft_link>\n</vbox_job>\n", "input.xml"},
      {"<soft_link>no end tag\n", "input.xml"},
      {"", "input.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(slot_.write("input.xml", c.content));
    EXPECT_EQ(c.physical, resolve("input.xml"));
  }
}

TEST_F(ResolvePathTest, MissingFilesAndSymbolicLinksResolveToThemselves) {
  EXPECT_EQ("absent.xml", resolve("absent.xml"));
  ASSERT_TRUE(slot_.write("target.xml", "<soft_link>elsewhere</soft_link>\n"));
  ASSERT_EQ(0, symlink("target.xml", "linked.xml"));
  // The target holds a soft link that opening linked.xml would reach, so this result shows the
  // symbolic link is noticed before the file is read.
  EXPECT_EQ("linked.xml", resolve("linked.xml"));
  EXPECT_EQ("elsewhere", resolve("target.xml"));
}

TEST_F(ResolvePathTest, BoundsTheResultAndRefusesANullName) {
  ASSERT_TRUE(slot_.write("input.xml", "<soft_link>" + std::string(400, 'p') + "</soft_link>\n"));
  std::string physical;
  EXPECT_EQ(0, vorna_resolve_path("input.xml", physical));
  EXPECT_EQ(std::string(400, 'p'), physical);
  // Six bytes hold five characters and the terminator.
  char small[6];
  EXPECT_EQ(0, vorna_resolve_path("input.xml", small, sizeof(small)));
  EXPECT_STREQ("ppppp", small);
  EXPECT_EQ(0, vorna_resolve_path("unlinked_long_name.xml", small, sizeof(small)));
  EXPECT_STREQ("unlin", small);
  // Only the first 511 characters of the line are read, so a longer link is not seen.
  ASSERT_TRUE(slot_.write("input.xml", "<soft_link>" + std::string(600, 'p') + "</soft_link>\n"));
  EXPECT_EQ(0, vorna_resolve_path("input.xml", physical));
  // physical held 400 letters from the earlier call, so this also shows it was overwritten.
  EXPECT_EQ("input.xml", physical);

  EXPECT_EQ(-116, vorna_resolve_path(nullptr, physical));
  EXPECT_EQ(-116, vorna_resolve_path(nullptr, small, sizeof(small)));
}

}  // namespace
