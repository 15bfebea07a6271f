/*
 * Exercises the file operations of lib/filesys.h on real files under a temporary directory and
 * checks result codes, contents, modes and locks. A test that expects pauses, or their absence,
 * puts a FAKE_CLOCK on the stack first; it stays installed as the program's clock until it goes
 * out of scope, so retry loops finish without real waiting and their pauses can be counted.
 * vorna_failed_file is shared by the whole process, so the tests that must tell a fresh value from
 * a leftover preset it. Record locks exclude other processes only, which is why exclusion is
 * tested from forked children.
 */
#include "lib/filesys.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "lib/error_codes.h"
#include "lib/fake_clock.h"
#include "tests/small_disk.h"
#include "tests/temp_dir.h"

namespace {

// Follows symbolic links, and gives 0 when stat fails, so a missing file cannot match any of the
// non-zero modes the tests expect.
mode_t mode_of(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The whole file, zero bytes included.
std::string read_all(const std::string& path) {
  std::string text;
  // A file that cannot be opened reads as an empty string, the same as an empty file, so callers
  // compare against contents that are not empty.
  if (FILE* file = fopen(path.c_str(), "rbe")) {
    char block[4096];
    size_t count;
    while ((count = fread(block, 1, sizeof(block), file)) > 0) text.append(block, count);
    fclose(file);
  }
  return text;
}

class FilesysTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test builds its paths from an
  // empty directory name.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string at(const std::string& name) { return dir_ / name; }
  TEMP_DIR dir_;
};

TEST_F(FilesysTest, OpenFileForReadingAMissingFileFailsWithoutPause) {
  FAKE_CLOCK clock;
  EXPECT_EQ(nullptr, open_file(at("missing").c_str(), "r"));
  // "r+" also contains the 'r' that makes open_file check for the path first, so it returns before
  // the first pause.
  EXPECT_EQ(nullptr, open_file(at("missing").c_str(), "r+"));
  EXPECT_TRUE(clock.pauses().empty());
}

// Mode "w" skips the existence check, so fopen itself fails on the missing parent. That failure is
// not EINTR, so open_file pauses once and returns instead of retrying.
TEST_F(FilesysTest, OpenFileOtherFailureCostsOnePauseUnderASecond) {
  FAKE_CLOCK clock;
  EXPECT_EQ(nullptr, open_file(at("no-such-dir/file").c_str(), "w"));
  ASSERT_EQ(1u, clock.pauses().size());
  EXPECT_LT(clock.pauses()[0], 1.0);
}

TEST_F(FilesysTest, OpenFileIsCloseOnExec) {
  // The order matters: "w" creates the file that the read modes then need to find.
  for (const char* mode : {"w", "r", "a+", "rb"}) {
    FILE* file = open_file(at("f").c_str(), mode);
    ASSERT_NE(nullptr, file) << mode;
    EXPECT_TRUE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC) << mode;
    fclose(file);
  }
}

TEST_F(FilesysTest, ExistenceAndTypeTests) {
  ASSERT_TRUE(dir_.write("file", "x"));
  ASSERT_EQ(0, mkdir(at("dir").c_str(), 0700));
  ASSERT_EQ(0, symlink(at("file").c_str(), at("link-to-file").c_str()));
  ASSERT_EQ(0, symlink(at("dir").c_str(), at("link-to-dir").c_str()));
  // The dangling link separates the two system calls: stat follows it and fails, while lstat sees
  // the link itself.
  ASSERT_EQ(0, symlink(at("nowhere").c_str(), at("dangling").c_str()));
  struct CASE {
    const char* name;
    bool exists, directory, link;
  };
  const CASE cases[] = {
      {"file", true, false, false},        {"dir", true, true, false},
      {"link-to-file", true, false, true}, {"link-to-dir", true, true, true},
      {"dangling", false, false, true},    {"missing", false, false, false},
  };
  for (const CASE& c : cases) {
    std::string path = at(c.name);
    EXPECT_EQ(c.exists, path_exists(path.c_str())) << c.name;
    EXPECT_EQ(c.directory, is_directory(path.c_str())) << c.name;
    EXPECT_EQ(c.link, is_symbolic_link(path.c_str())) << c.name;
  }
}

TEST_F(FilesysTest, SizeOfFile) {
  ASSERT_TRUE(dir_.write("file", std::string(12345, 'z')));
  double size = -1;
  EXPECT_EQ(0, size_of_file(at("file").c_str(), size));
  EXPECT_EQ(12345.0, size);
  EXPECT_EQ(ERR_NOT_FOUND, size_of_file(at("missing").c_str(), size));
}

// Disk images are often bigger than 2 GiB, also on 32-bit hosts.
TEST_F(FilesysTest, FilesBeyondTwoGigabytesAreSeen) {
  ASSERT_TRUE(dir_.write("vm_image.vdi", ""));
  std::error_code error;
  // 3ULL << 30 is 3221225472 bytes, above the 2147483647 a signed 32-bit size can hold.
  std::filesystem::resize_file(at("vm_image.vdi"), 3ULL << 30, error);  // sparse
  ASSERT_FALSE(error) << error.message();
  EXPECT_TRUE(path_exists(at("vm_image.vdi").c_str()));
  double size = -1;
  EXPECT_EQ(0, size_of_file(at("vm_image.vdi").c_str(), size));
  // The factor 3.0 makes this a double multiplication; 3 * (1 << 30) would overflow an int.
  EXPECT_EQ(3.0 * (1 << 30), size);
}

TEST_F(FilesysTest, MakeDirectoryIs0771WhateverTheUmask) {
  // With this umask mkdir alone would leave 0700, so the 0771 below can come only from the chmod
  // that follows it. The umask is process-wide and is put back before anything is checked.
  mode_t previous = umask(0077);
  int made = make_directory(at("new").c_str());
  umask(previous);
  EXPECT_EQ(0, made);
  EXPECT_TRUE(is_directory(at("new").c_str()));
  EXPECT_EQ(0771u, mode_of(at("new")));
}

TEST_F(FilesysTest, MakeDirectoryExistingAndMissingParent) {
  ASSERT_EQ(0, mkdir(at("there").c_str(), 0700));
  EXPECT_EQ(0, make_directory(at("there").c_str()));
  EXPECT_EQ(0700u, mode_of(at("there")));  // an existing directory is left as it is
  EXPECT_EQ(ERR_MKDIR, make_directory(at("no/parent").c_str()));
  ASSERT_TRUE(dir_.write("plain", ""));
  // A plain file of that name is no directory, so the early success return is not taken and mkdir
  // fails because the name exists.
  EXPECT_EQ(ERR_MKDIR, make_directory(at("plain").c_str()));
}

TEST_F(FilesysTest, CopyFileKeepsContentsAndMode) {
  // Several 64 KiB blocks and a partial one, with every byte value.
  std::string contents;
  // 7 and 256 have no common factor, so any 256 steps in a row yield each byte value once. 200000
  // bytes make three full blocks of 65536 and a last one of 3392.
  for (int i = 0; i < 200000; ++i) contents += static_cast<char>(i * 7);
  ASSERT_TRUE(dir_.write("source", contents));
  ASSERT_EQ(0, chmod(at("source").c_str(), 0600));
  EXPECT_EQ(0, copy_file(at("source").c_str(), at("copy").c_str()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 bytes of binary data.
  EXPECT_TRUE(contents == read_all(at("copy")));
  EXPECT_EQ(0600u, mode_of(at("copy")));

  ASSERT_EQ(0, chmod(at("source").c_str(), 0751));
  // The copy now exists with mode 0600, and opening it for writing keeps that mode, so 0751 shows
  // that the mode is set on an existing destination too.
  EXPECT_EQ(0, copy_file(at("source").c_str(), at("copy").c_str()));
  EXPECT_EQ(0751u, mode_of(at("copy")));
}

TEST_F(FilesysTest, CopyFileThroughALinkTakesTheTargetsMode) {
  ASSERT_TRUE(dir_.write("target", "data"));
  ASSERT_EQ(0, chmod(at("target").c_str(), 0640));
  ASSERT_EQ(0, symlink(at("target").c_str(), at("link").c_str()));
  EXPECT_EQ(0, copy_file(at("link").c_str(), at("copy").c_str()));
  EXPECT_EQ("data", read_all(at("copy")));
  EXPECT_EQ(0640u, mode_of(at("copy")));
  EXPECT_FALSE(is_symbolic_link(at("copy").c_str()));
}

TEST_F(FilesysTest, CopyFileOpenFailures) {
  FAKE_CLOCK clock;  // the failed open of the destination pauses
  EXPECT_EQ(ERR_FOPEN, copy_file(at("missing").c_str(), at("copy").c_str()));
  // The source is opened first, so its absence is noticed before the destination is created.
  EXPECT_FALSE(path_exists(at("copy").c_str()));
  ASSERT_TRUE(dir_.write("source", "x"));
  EXPECT_EQ(ERR_FOPEN, copy_file(at("source").c_str(), at("no/dir/copy").c_str()));
}

TEST_F(FilesysTest, CopyFileReportsAFullDisk) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  FAKE_CLOCK clock;
  ASSERT_TRUE(dir_.write("source", std::string(1000, 'q')));
  // 1000 bytes normally fit in the stdio buffer, so fwrite reports success and the full device
  // shows up only when fclose flushes. The code must come from that close.
  EXPECT_EQ(ERR_FWRITE, copy_file(at("source").c_str(), "/dev/full"));
}

TEST_F(FilesysTest, FreeDiskBytesFollowTheDiskFillingUp) {
  SMALL_DISK disk(at("disk"), 2 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  double bytes = -1;
  ASSERT_EQ(0, free_disk_bytes(at("disk").c_str(), bytes));
  EXPECT_GT(bytes, 1 << 20);
  EXPECT_LE(bytes, 2 << 20);
  ASSERT_TRUE(disk.fill(100 << 10));
  ASSERT_EQ(0, free_disk_bytes(at("disk").c_str(), bytes));
  // After the fill at most 102400 bytes may be reported, against more than 1048576 before it.
  EXPECT_LE(bytes, 100 << 10);
  EXPECT_EQ(ERR_NOT_FOUND, free_disk_bytes(at("missing").c_str(), bytes));
}

TEST_F(FilesysTest, DeleteFile) {
  FAKE_CLOCK clock;
  EXPECT_EQ(0, delete_file(at("missing").c_str()));
  ASSERT_TRUE(dir_.write("file", "x"));
  EXPECT_EQ(0, delete_file(at("file").c_str()));
  EXPECT_FALSE(path_exists(at("file").c_str()));
  EXPECT_TRUE(clock.pauses().empty());
}

TEST_F(FilesysTest, DeleteFileGivesUpAfterFiveSecondsAndNamesThePath) {
  // unlink refuses a directory, whoever runs the test.
  ASSERT_EQ(0, mkdir(at("stuck").c_str(), 0700));
  strcpy(vorna_failed_file, "untouched");
  FAKE_CLOCK clock;
  double start = clock.now();
  EXPECT_EQ(ERR_UNLINK, delete_file(at("stuck").c_str()));
  EXPECT_GE(clock.now() - start, 5.0);
  // The loop looks at the time after each failed unlink, so its last pause starts before the 5 s
  // mark and adds at most 2 s.
  EXPECT_LT(clock.now() - start, 5.0 + 2.0);
  EXPECT_GT(clock.pauses().size(), 1u);
  for (double pause : clock.pauses()) EXPECT_LE(pause, 2.0);
  EXPECT_STREQ(at("stuck").c_str(), vorna_failed_file);
}

// Turns the blocking directory into a plain file during the second pause.
class UNBLOCKING_CLOCK : public FAKE_CLOCK {
 public:
  explicit UNBLOCKING_CLOCK(std::string path) : path_(std::move(path)) {}
  void pause(double seconds) override {
    // The base call advances the time and releases its mutex before the directory is swapped, so
    // the next unlink already meets the plain file.
    FAKE_CLOCK::pause(seconds);
    if (++pauses_seen_ == 2) {
      // The directory has to go first, since fopen cannot open a directory for writing.
      rmdir(path_.c_str());
      FILE* file = fopen(path_.c_str(), "we");
      if (file) fclose(file);
    }
  }

 private:
  std::string path_;
  int pauses_seen_ = 0;
};

TEST_F(FilesysTest, DeleteFileRetriesUntilTheUnlinkSucceeds) {
  ASSERT_EQ(0, mkdir(at("busy").c_str(), 0700));
  strcpy(vorna_failed_file, "untouched");
  UNBLOCKING_CLOCK clock(at("busy"));
  double start = clock.now();
  // The first unlink and the one after the first pause both meet the directory; the one after the
  // second pause meets the plain file and succeeds.
  EXPECT_EQ(0, delete_file(at("busy").c_str()));
  EXPECT_FALSE(path_exists(at("busy").c_str()));
  EXPECT_LT(clock.now() - start, 4.0);  // two random pauses of at most 2 s
  // delete_file writes the path only when it gives up, so a late success must leave the preset
  // text.
  EXPECT_STREQ("untouched", vorna_failed_file);
}

TEST_F(FilesysTest, DeleteFileInReadOnlyDirectory) {
  // Unlinking needs write permission on the directory, not on the file, and root bypasses that
  // check.
  if (geteuid() == 0) GTEST_SKIP() << "root may unlink in a read-only directory";
  ASSERT_EQ(0, mkdir(at("ro").c_str(), 0700));
  ASSERT_TRUE(dir_.write("ro/file", "x"));
  ASSERT_EQ(0, chmod(at("ro").c_str(), 0500));
  FAKE_CLOCK clock;
  int result = delete_file(at("ro/file").c_str());
  // Made writable again before the checks, so that the file inside can be removed afterwards.
  chmod(at("ro").c_str(), 0700);
  EXPECT_EQ(ERR_UNLINK, result);
  EXPECT_STREQ(at("ro/file").c_str(), vorna_failed_file);
}

TEST(VornaFailedFile, IsExportedUnderItsPlainName) {
  EXPECT_EQ(4096u, sizeof(vorna_failed_file));
  // dlsym finds the name only if it is unmangled and present in the dynamic symbol table; equal
  // addresses show that it is this very array.
  EXPECT_EQ(static_cast<void*>(vorna_failed_file), dlsym(RTLD_DEFAULT, "vorna_failed_file"));
}

TEST_F(FilesysTest, LoadFileHeadAndTail) {
  std::string contents;
  // The characters run from '!' (33) to 'z' (122), so no zero byte cuts the text short when it is
  // turned into a string below.
  for (int i = 0; i < 1000; ++i) contents += static_cast<char>('!' + i % 90);
  ASSERT_TRUE(dir_.write("data", contents));
  struct CASE {
    size_t maximum;
    bool tail;
    std::string expected;
  };
  // A tail of 100 seeks to 1000 - 100 = 900. A maximum of 0 means no limit, and 1000 or 5000 does
  // not cut a file of 1000 bytes, so tail has no effect there.
  const CASE cases[] = {
      {100, true, contents.substr(900)}, {100, false, contents.substr(0, 100)},
      {0, false, contents},              {0, true, contents},
      {1000, true, contents},            {5000, true, contents},
      {1, true, contents.substr(999)},
  };
  for (const CASE& c : cases) {
    char* text = nullptr;
    ASSERT_EQ(0, load_file(at("data").c_str(), text, c.maximum, c.tail)) << c.maximum;
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(c.expected, std::string(text)) << c.maximum << " " << c.tail;
    free(text);
  }
}

TEST_F(FilesysTest, LoadFileErrorsAndEmptyFile) {
  // Starts as a non-null dummy that is never dereferenced or freed, so the null afterwards proves
  // that load_file reset it on failure.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(ERR_NOT_FOUND, load_file(at("missing").c_str(), text));
  EXPECT_EQ(nullptr, text);
  ASSERT_TRUE(dir_.write("empty", ""));
  ASSERT_EQ(0, load_file(at("empty").c_str(), text));
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("", text);
  free(text);
}

TEST_F(FilesysTest, LoadFileStringStopsAtTheFirstZeroAndClearsOnError) {
  // The length of 9 (4 + 1 + 4) is given because a string built from the bare literal would end at
  // the zero byte.
  ASSERT_TRUE(dir_.write("zero", std::string("head\0tail", 9)));
  std::string text = "old";
  EXPECT_EQ(0, load_file_string(at("zero").c_str(), text));
  EXPECT_EQ("head", text);
  // The last 4 of 9 bytes start at offset 5, just past the zero byte, so the whole tail survives.
  EXPECT_EQ(0, load_file_string(at("zero").c_str(), text, 4, true));
  EXPECT_EQ("tail", text);
  EXPECT_EQ(ERR_NOT_FOUND, load_file_string(at("missing").c_str(), text));
  EXPECT_EQ("", text);
}

TEST_F(FilesysTest, AbsolutePath) {
  char cwd[PATH_BUFFER_SIZE];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
  char output[PATH_BUFFER_SIZE];
  absolute_path("init_data.xml", output);
  EXPECT_EQ(std::string(cwd) + "/init_data.xml", output);
  absolute_path("", output);
  EXPECT_STREQ(cwd, output);

  std::string long_name(PATH_BUFFER_SIZE, 'n');
  absolute_path(long_name.c_str(), output);
  // The name alone fills the buffer size, so the result is cut to 4095 characters plus the
  // terminator, with the directory part intact in front.
  EXPECT_EQ(PATH_BUFFER_SIZE - 1, strlen(output));
  EXPECT_EQ(0, strncmp(output, cwd, strlen(cwd)));
}

TEST_F(FilesysTest, DirectoryListingHidesDotNames) {
  for (const char* name : {".hidden", "a", "b", "..x"}) ASSERT_TRUE(dir_.write(name, ""));
  ASSERT_EQ(0, mkdir(at("sub").c_str(), 0700));
  DIRECTORY_LISTING listing(dir_.path().c_str());
  // A set, because readdir returns names in no particular order.
  std::set<std::string> names;
  std::string name;
  while (listing.next_entry(name)) names.insert(name);
  EXPECT_EQ((std::set<std::string>{"a", "b", "sub"}), names);
  EXPECT_FALSE(listing.next_entry(name));

  DIRECTORY_LISTING missing(at("missing").c_str());
  EXPECT_FALSE(missing.next_entry(name));
}

// Tries the lock from a forked child; returns the child's acquire result.
int acquire_in_child(const std::string& path) {
  // A forked child does not inherit the parent's record locks, so it competes for the file like an
  // unrelated process.
  pid_t child = fork();
  if (child == 0) {
    LOCKED_FILE lock;
    int result = lock.acquire(path.c_str());
    // An exit status keeps only 8 bits, so the negative code is negated to fit: -154 leaves as 154
    // and is negated back below. _exit also skips the exit handlers and stdio flushing copied from
    // the test process.
    _exit(-result);
  }
  int status = 0;
  // 1 marks a failure of the helper itself; acquire returns only 0 or negative codes, so the two
  // cannot be confused.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return -WEXITSTATUS(status);
}

TEST_F(FilesysTest, LockExcludesASecondProcess) {
  std::string path = at("vorna_lockfile");
  {
    LOCKED_FILE lock;
    EXPECT_EQ(-1, lock.descriptor);
    EXPECT_FALSE(lock.locked);
    // Cleared so that the 0664 passed to open reaches the file unreduced.
    mode_t previous = umask(0);
    int acquired = lock.acquire(path.c_str());
    umask(previous);
    ASSERT_EQ(0, acquired);
    EXPECT_TRUE(lock.locked);
    EXPECT_TRUE(fcntl(lock.descriptor, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0664u, mode_of(path));
    EXPECT_EQ(ERR_FCNTL, acquire_in_child(path));
    // Acquiring again in the same process succeeds: the lock is per process.
    EXPECT_EQ(0, lock.acquire(path.c_str()));

    EXPECT_EQ(0, lock.release(path.c_str()));
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(-1, lock.descriptor);
    EXPECT_FALSE(path_exists(path.c_str()));
    // release deleted the file, so the child creates it anew; its lock ends with the child, while
    // the file stays.
    EXPECT_EQ(0, acquire_in_child(path));
  }
  {
    // Destruction drops the lock but leaves the file.
    LOCKED_FILE lock;
    ASSERT_EQ(0, lock.acquire(path.c_str()));
  }
  EXPECT_TRUE(path_exists(path.c_str()));
  EXPECT_EQ(0, acquire_in_child(path));
}

TEST_F(FilesysTest, LockRefusedKeepsTheDescriptorAndTheOtherHoldersFile) {
  std::string path = at("vorna_lockfile");
  // ready carries the child's one-byte report to the parent; done keeps the child waiting until
  // the parent closes its end.
  int ready[2], done[2];
  ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(done, O_CLOEXEC));
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    // If the child kept its own copy of this write end, its read on done would never see end of
    // file.
    close(done[1]);
    LOCKED_FILE lock;
    char byte = lock.acquire(path.c_str()) == 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    // Blocks while the lock is held. The parent never writes, so the read returns 0 once done[1]
    // is closed, and only an error is negative.
    if (read(done[0], &byte, 1) < 0) _exit(3);
    _exit(0);
  }
  // With this copy closed, a child that dies early makes the read below return 0 instead of
  // hanging.
  close(ready[1]);
  close(done[0]);
  char byte = 0;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  ASSERT_EQ('y', byte);

  LOCKED_FILE lock;
  EXPECT_EQ(ERR_FCNTL, lock.acquire(path.c_str()));
  EXPECT_FALSE(lock.locked);
  int kept = lock.descriptor;
  EXPECT_GE(kept, 0);
  EXPECT_EQ(ERR_FCNTL, lock.acquire(path.c_str()));
  // The retry reuses the open descriptor rather than opening a second one.
  EXPECT_EQ(kept, lock.descriptor);
  // Releasing a lock never held leaves the holder's file alone.
  EXPECT_EQ(0, lock.release(path.c_str()));
  EXPECT_TRUE(path_exists(path.c_str()));

  close(done[1]);
  int status = 0;
  // Waiting for the exit makes sure the kernel has dropped the holder's lock before the last
  // attempt, which opens the file again because release reset the descriptor.
  ASSERT_EQ(holder, waitpid(holder, &status, 0));
  close(ready[0]);
  EXPECT_EQ(0, lock.acquire(path.c_str()));
}

TEST_F(FilesysTest, LockOpenFailure) {
  LOCKED_FILE lock;
  // O_CREAT creates the file but not its missing parent directories, so open fails before any lock
  // is tried.
  EXPECT_EQ(ERR_OPEN, lock.acquire(at("no/dir/lock").c_str()));
  EXPECT_EQ(-1, lock.descriptor);
  EXPECT_FALSE(lock.locked);
}

}  // namespace
