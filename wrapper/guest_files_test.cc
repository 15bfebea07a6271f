/*
 * Checks the shared-folder functions against real files, links and FIFOs in scratch directories.
 * slot_ plays the run's directory and holds shared; outside_ plays the host files that must stay
 * out of reach. The code under test opens shared relative to the current directory, so slot_ has
 * to be the current one while a test runs. Error codes are compared as raw numbers, such as -108
 * for a file that cannot be opened.
 */
#include "wrapper/guest_files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/temp_dir.h"

namespace {

class GuestFilesTest : public ::testing::Test {
 protected:
  TEMP_DIR slot_{true};
  TEMP_DIR outside_;
};

// The check looks at the text alone, so no fixture is needed. "a/../../x" falls at its first ".."
// and "a/./b" passes because "." climbs nowhere.
TEST(GuestFileName, RefusesEscapes) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"done", true},       {"out/result.dat", true}, {"a/./b", true},    {"", false},
      {"/etc/passwd", false}, {"../init_data.xml", false}, {"a/../../x", false}, {"..", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, guest_file_name_ok(c.name)) << c.name;
}

TEST_F(GuestFilesTest, ReadsRegularFilesBelowShared) {
  slot_.write("shared/sub/progress", "0.5\n");
  std::string text;
  EXPECT_EQ(0, load_guest_file("sub/progress", text));
  EXPECT_EQ("0.5\n", text);
  EXPECT_TRUE(guest_file_exists("sub/progress"));
  EXPECT_FALSE(guest_file_exists("sub/missing"));
  EXPECT_EQ(-108, load_guest_file("sub/missing", text));
}

TEST_F(GuestFilesTest, NeverFollowsLinksPlantedByTheGuest) {
  outside_.write("secret", "host data");
  slot_.write("shared/.keep", "");
  ASSERT_EQ(0, symlink(outside_.file("secret").c_str(), slot_.file("shared/trickle").c_str()));
  ASSERT_EQ(0, symlink(outside_.path().c_str(), slot_.file("shared/dir").c_str()));
  std::string text;
  // trickle is stopped at the last component and dir/secret already at its directory, so both
  // places that refuse links are exercised.
  EXPECT_EQ(-108, load_guest_file("trickle", text));
  EXPECT_EQ(-108, load_guest_file("dir/secret", text));
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(guest_file_exists("dir/secret"));
  // Deleting removes the link itself, and never reaches through a linked directory.
  EXPECT_EQ(0, delete_guest_file("trickle"));
  EXPECT_FALSE(slot_.exists("shared/trickle"));
  // The linked directory makes open_parent fail with something other than ENOENT, so this returns
  // at once, without the five seconds of retries.
  EXPECT_EQ(-110, delete_guest_file("dir/secret"));
  EXPECT_TRUE(outside_.exists("secret"));
}

TEST_F(GuestFilesTest, FileTooBigForMemoryIsAnErrorNotTheEnd) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit leaves";
#endif
  // A guest can make a sparse file of any size in the shared folder.
  slot_.write("shared/huge", "");
  ASSERT_EQ(0, truncate(slot_.file("shared/huge").c_str(), off_t(64) << 30));
  // EXPECT_EXIT runs this in a child process, so the address-space limit of 1 GiB ends with the
  // child.
  auto read_with_a_gigabyte = [] {
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = rlim_t(1) << 30;
    setrlimit(RLIMIT_AS, &limit);
    std::string text;
    int rc = load_guest_file("huge", text);
    _exit(rc == -101 && text.empty() ? 0 : 1);
  };
  EXPECT_EXIT(read_with_a_gigabyte(), ::testing::ExitedWithCode(0), "");
}

TEST_F(GuestFilesTest, FifoDoesNotBlockAndIsNotRead) {
  slot_.write("shared/.keep", "");
  // Nothing opens the FIFO for writing, so a blocking open would hang the test.
  ASSERT_EQ(0, mkfifo(slot_.file("shared/done").c_str(), 0600));
  std::string text;
  EXPECT_EQ(-108, load_guest_file("done", text));
}

TEST_F(GuestFilesTest, DeleteRefusesEscapingNames) {
  slot_.write("keep", "x");
  slot_.write("shared/.keep", "");
  EXPECT_EQ(-225, delete_guest_file("../keep"));
  EXPECT_TRUE(slot_.exists("keep"));
  EXPECT_EQ(0, delete_guest_file("never-written"));
}

}  // namespace

namespace {

TEST_F(GuestFilesTest, CopyIntoSharedKeepsTheModeAndNeverWritesThroughALink) {
  slot_.write("input.dat", "job input");
  // 0640 differs from the 0600 the copy is created with, so the check below shows that the mode
  // was carried over.
  ASSERT_EQ(0, chmod(slot_.file("input.dat").c_str(), 0640));
  slot_.write("shared/.keep", "");
  EXPECT_EQ(0, copy_into_shared("input.dat"));
  EXPECT_EQ("job input", slot_.read("shared/input.dat"));
  struct stat st;
  ASSERT_EQ(0, stat(slot_.file("shared/input.dat").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);

  // A dangling link the guest left where a copy would go: the host file must not appear.
  slot_.write("other.dat", "more input");
  // Without O_EXCL and O_NOFOLLOW, O_CREAT would follow the link and create planted in outside_.
  ASSERT_EQ(0, symlink(outside_.file("planted").c_str(), slot_.file("shared/other.dat").c_str()));
  EXPECT_EQ(-108, copy_into_shared("other.dat"));
  EXPECT_FALSE(outside_.exists("planted"));
  EXPECT_EQ(-108, copy_into_shared("missing.dat"));
}

}  // namespace
