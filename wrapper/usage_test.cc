/*
 * Runs the built program in a prepared slot and checks that asking for help or the version changes
 * nothing there. A listing taken before the two runs is compared with one taken after them, so a
 * created, deleted or rewritten file shows up as a difference.
 */
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

// Name, size and modification time of everything below dir.
std::map<std::string, std::pair<long long, long long>> listing(const std::string& dir) {
  std::map<std::string, std::pair<long long, long long>> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    // lstat records a link itself, so a dangling one is listed like any other entry.
    lstat(entry.path().c_str(), &st);
    // Seconds and nanoseconds are joined into one number, so a rewrite of the same size within the
    // same second can still be noticed.
    entries[entry.path().string()] = {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return entries;
}

// A person asking what the program is, in a real slot, must not set a run going.
TEST(Usage, HelpAndVersionLeaveTheSlotUntouched) {
  TEMP_DIR scratch, slot;
  ASSERT_TRUE(slot.write("vbox_job.xml", "<vbox_job><enable_shared_directory/></vbox_job>\n"));
  ASSERT_TRUE(slot.write("vm_image.vdi", "disk"));
  ASSERT_TRUE(slot.write("init_data.xml", "<app_init_data></app_init_data>\n"));
  // Taken after the last setup write, or the test's own files would count as changes.
  auto before = listing(slot.path());
  std::string program = test_build_dir() + "/tarvane";

  // --help stands behind another option and its value, which shows that the whole command line is
  // searched.
  PROGRAM_RESULT help = run_program({program, "--ncpus", "2", "--help"}, slot.path(), scratch.path());
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("", help.err);
  for (const char* text : {"usage: tarvane", "--trickle SECONDS", "--ncpus N", "--memory_size_mb MB",
                           "--vmimage N", "--register_only", "vbox_job.xml", "init_data.xml", "stderr.txt",
                           "vbox_checkpoint.xml", "deletes the VM", "disk image", "VBOX_USER_HOME"}) {
    EXPECT_NE(std::string::npos, help.out.find(text)) << text;
  }

  PROGRAM_RESULT version = run_program({program, "--version"}, slot.path(), scratch.path());
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(std::string("tarvane ") + TARVANE_VERSION + "\n", version.out);

  EXPECT_EQ(before, listing(slot.path())) << "no stderr.txt, lock file or shared/ may appear";
}

}  // namespace
