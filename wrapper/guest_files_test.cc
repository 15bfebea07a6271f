/*
 * Runs the guest file functions on real directories: slot_ holds "shared" with whatever a guest
 * could leave there, and outside_ stands for host files that must stay out of reach. The tests
 * plant entries through paths from slot_ and outside_, then call the functions with names relative
 * to "shared", as the wrapper does. Refusals are checked from two sides, by the returned code or
 * kind and by what did or did not change on disk.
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

// Only a component that is exactly ".." is refused, so "..a" and "a/..." pass. "a/.." is refused
// even though it would stay inside the folder, while ".", doubled and trailing slashes do no harm.
TEST(GuestFileName, RefusesEscapes) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"done", true},       {"out/result.dat", true}, {"a/./b", true},    {"", false},
      {"/etc/passwd", false}, {"../init_data.xml", false}, {"a/../../x", false}, {"..", false},
      {"/", false},         {"a/..", false},          {"a/../", false},   {"a/...", true},
      {"..a", true},        {"a//b", true},           {"a/b/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, guest_file_name_ok(c.name)) << c.name;
}

TEST_F(GuestFilesTest, ReadsRegularFilesBelowShared) {
  slot_.write("shared/sub/progress", "0.5\n");
  std::string text;
  EXPECT_EQ(0, load_guest_file("sub/progress", text, 100));
  EXPECT_EQ("0.5\n", text);
  EXPECT_TRUE(guest_file_exists("sub/progress"));
  EXPECT_FALSE(guest_file_exists("sub/missing"));
  EXPECT_EQ(-108, load_guest_file("sub/missing", text, 100));
}

TEST_F(GuestFilesTest, NeverFollowsLinksPlantedByTheGuest) {
  outside_.write("secret", "host data");
  slot_.write("shared/.keep", "");
  // Two places for a link: "trickle" is one itself, while "dir/secret" is a regular file reached
  // through one.
  ASSERT_EQ(0, symlink(outside_.file("secret").c_str(), slot_.file("shared/trickle").c_str()));
  ASSERT_EQ(0, symlink(outside_.path().c_str(), slot_.file("shared/dir").c_str()));
  std::string text;
  EXPECT_EQ(-108, load_guest_file("trickle", text, 100));
  EXPECT_EQ(-108, load_guest_file("dir/secret", text, 100));
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(guest_file_exists("dir/secret"));
  // Deleting removes the link itself, and never reaches through a linked directory.
  EXPECT_EQ(0, delete_guest_file("trickle"));
  EXPECT_FALSE(slot_.exists("shared/trickle"));
  // The entry behind the linked directory does not pass for one already gone, which would give 0.
  EXPECT_EQ(-110, delete_guest_file("dir/secret"));
  EXPECT_TRUE(outside_.exists("secret"));
}

// The cap is inclusive: 5 bytes pass a limit of 5, 6 do not. text still holds "12345" from the
// first call, so the refusal has to empty it.
TEST_F(GuestFilesTest, ReadsNoMoreThanTheCap) {
  slot_.write("shared/exact", "12345");
  slot_.write("shared/over", "123456");
  std::string text;
  EXPECT_EQ(0, load_guest_file("exact", text, 5));
  EXPECT_EQ("12345", text);
  EXPECT_EQ(-118, load_guest_file("over", text, 5));
  EXPECT_TRUE(text.empty());

  // A guest can make a sparse file of any size in the shared folder: refused without a read.
  slot_.write("shared/huge", "");
  // Sets a length of 2 GiB without writing any data, so the file costs the test no disk space.
  ASSERT_EQ(0, truncate(slot_.file("shared/huge").c_str(), off_t(2) << 30));
  // Runs in the child process of EXPECT_EXIT and reports through its exit status. ru_maxrss is a
  // peak, in kilobytes on Linux, so loading the file would push it far beyond the 4096 (4 MiB)
  // allowed here. _exit leaves without running destructors.
  auto read_with_little_memory = [] {
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    std::string text;
    int rc = load_guest_file("huge", text, 65536);
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    _exit(rc == -118 && text.empty() && after.ru_maxrss - before.ru_maxrss < 4096 ? 0 : 1);
  };
  EXPECT_EXIT(read_with_little_memory(), ::testing::ExitedWithCode(0), "");
}

// A link as the last component is OTHER, but one on the way makes the name ABSENT, although
// "linked_dir/regular" does exist outside. "../shared/file" is ABSENT because the name is refused,
// even though the path leads back to a regular file.
TEST_F(GuestFilesTest, EntryKindsAreSeenWithoutFollowingLinks) {
  outside_.write("regular", "x");
  slot_.write("shared/file", "x");
  ASSERT_EQ(0, symlink(outside_.file("regular").c_str(), slot_.file("shared/link").c_str()));
  ASSERT_EQ(0, symlink(outside_.file("none").c_str(), slot_.file("shared/dangling").c_str()));
  ASSERT_EQ(0, mkfifo(slot_.file("shared/fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir(slot_.file("shared/dir").c_str(), 0700));
  ASSERT_EQ(0, symlink(outside_.path().c_str(), slot_.file("shared/linked_dir").c_str()));
  struct CASE {
    const char* name;
    GUEST_ENTRY kind;
  } cases[] = {
      {"file", GUEST_ENTRY::REGULAR}, {"link", GUEST_ENTRY::OTHER},   {"dangling", GUEST_ENTRY::OTHER},
      {"fifo", GUEST_ENTRY::OTHER},   {"dir", GUEST_ENTRY::OTHER},    {"missing", GUEST_ENTRY::ABSENT},
      {"linked_dir/regular", GUEST_ENTRY::ABSENT},                    {"../shared/file", GUEST_ENTRY::ABSENT},
  };
  for (const CASE& c : cases) EXPECT_EQ(c.kind, guest_entry_kind(c.name)) << c.name;
  // The trigger lookup, in one call and by the walk, sees each entry the same way and opens
  // only the regular file.
  for (bool one_call : {true, false}) {
    // The flag is global, so it is set back after the loop; the checks inside are EXPECTs, which
    // let the test get that far when one fails.
    guest_lookup_in_one_call = one_call;
    for (const CASE& c : cases) {
      FILE* file = nullptr;
      EXPECT_EQ(c.kind, open_guest_entry(c.name, file)) << c.name << (one_call ? " in one call" : " walked");
      EXPECT_EQ(c.kind == GUEST_ENTRY::REGULAR, file != nullptr) << c.name;
      if (file) fclose(file);
    }
  }
  guest_lookup_in_one_call = true;
}

TEST_F(GuestFilesTest, TriggerLookupFollowsTheSharedFolderItself) {
  slot_.write("shared/done", "0\n");
  FILE* file = nullptr;
  ASSERT_EQ(GUEST_ENTRY::REGULAR, open_guest_entry("done", file));
  fclose(file);
  // A folder removed and made again is looked into afresh; a link put in its place is not
  // followed.
  ASSERT_EQ(0, rename(slot_.file("shared").c_str(), slot_.file("old_shared").c_str()));
  // No "shared" exists at this moment; the write below makes a new one.
  EXPECT_EQ(GUEST_ENTRY::ABSENT, open_guest_entry("done", file));
  slot_.write("shared/later", "1\n");
  // "done" now lives only in old_shared, so a lookup through a directory kept open from before
  // would still find it.
  EXPECT_EQ(GUEST_ENTRY::ABSENT, open_guest_entry("done", file));
  ASSERT_EQ(GUEST_ENTRY::REGULAR, open_guest_entry("later", file));
  fclose(file);
  ASSERT_EQ(0, rename(slot_.file("shared").c_str(), slot_.file("new_shared").c_str()));
  // old_shared still holds "done", so following this link would give REGULAR.
  ASSERT_EQ(0, symlink("old_shared", slot_.file("shared").c_str()));
  EXPECT_EQ(GUEST_ENTRY::ABSENT, open_guest_entry("done", file));
  // The pointer was left over from the file closed above; the lookup must have cleared it.
  EXPECT_EQ(nullptr, file);
}

// Opening a FIFO for reading normally waits for a writer. None ever comes here, so a blocking open
// would hang the test.
TEST_F(GuestFilesTest, FifoDoesNotBlockAndIsNotRead) {
  slot_.write("shared/.keep", "");
  ASSERT_EQ(0, mkfifo(slot_.file("shared/done").c_str(), 0600));
  std::string text;
  EXPECT_EQ(-108, load_guest_file("done", text, 100));
}

TEST_F(GuestFilesTest, DeleteRefusesEscapingNames) {
  slot_.write("keep", "x");
  slot_.write("shared/.keep", "");
  // Refused by its name alone, although the path leads to a file that exists.
  EXPECT_EQ(-225, delete_guest_file("../keep"));
  EXPECT_TRUE(slot_.exists("keep"));
  EXPECT_EQ(0, delete_guest_file("never-written"));
}

}  // namespace

namespace {

TEST_F(GuestFilesTest, CopyIntoSharedKeepsTheModeAndNeverWritesThroughALink) {
  slot_.write("input.dat", "job input");
  ASSERT_EQ(0, chmod(slot_.file("input.dat").c_str(), 0640));
  slot_.write("shared/.keep", "");
  EXPECT_EQ(0, copy_into_shared("input.dat"));
  EXPECT_EQ("job input", slot_.read("shared/input.dat"));
  struct stat st;
  ASSERT_EQ(0, stat(slot_.file("shared/input.dat").c_str(), &st));
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(0640u, st.st_mode & 07777);

  // A dangling link the guest left where a copy would go: the host file must not appear.
  slot_.write("other.dat", "more input");
  ASSERT_EQ(0, symlink(outside_.file("planted").c_str(), slot_.file("shared/other.dat").c_str()));
  // Creating through the dangling link would make "planted" outside the slot.
  EXPECT_EQ(-108, copy_into_shared("other.dat"));
  EXPECT_FALSE(outside_.exists("planted"));
  EXPECT_EQ(-108, copy_into_shared("missing.dat"));
}

}  // namespace
