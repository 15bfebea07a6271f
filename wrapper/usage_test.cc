/*
 * Runs the built program in a prepared slot and checks that asking for help or the version prints
 * the expected text, exits with 0 and changes nothing on disk. A listing of the slot taken before
 * the first run is compared with one taken after the last, so a trace left by any of the three
 * runs shows up.
 */
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

// Name, size and modification time of everything below dir.
std::map<std::string, std::pair<long long, long long>> listing(const std::string& dir) {
  std::map<std::string, std::pair<long long, long long>> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    // lstat() describes a link itself, so a dangling one is listed as well.
    lstat(entry.path().c_str(), &st);
    // Nanoseconds catch a file rewritten at the same size within one second: 1 s and 5 ns become
    // 1000000005.
    entries[entry.path().string()] = {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return entries;
}

// A person asking what the program is, in a real slot, must not set a run going.
TEST(Usage, HelpAndVersionLeaveTheSlotUntouched) {
  TEMP_DIR scratch, slot;
  // Asks for the shared directory, so a run that got as far as its set-up would betray itself by
  // creating shared/.
  ASSERT_TRUE(slot.write("vbox_job.xml", "<vbox_job><enable_shared_directory/></vbox_job>\n"));
  ASSERT_TRUE(slot.write("vm_image.vdi", "disk"));
  ASSERT_TRUE(slot.write("init_data.xml", "<app_init_data></app_init_data>\n"));
  auto before = listing(slot.path());
  std::string program = test_build_dir() + "/tarvane";

  for (const char* asked : {"--help", "-h"}) {
    // The request comes after an ordinary option and its value, which shows that the whole command
    // line is searched.
    PROGRAM_RESULT help = run_program({program, "--ncpus", "2", asked}, slot.path(), scratch.path());
    EXPECT_EQ(0, help.status) << asked;
    EXPECT_EQ("", help.err);
    for (const char* text : {"usage: tarvane", "--trickle SECONDS", "--ncpus N", "--memory_size_mb MB",
                             "--vmimage N", "--register_only", "vbox_job.xml", "init_data.xml", "stderr.txt",
                             "vbox_checkpoint.xml", "vbox_outcome.xml", "deletes the VM", "disk image",
                             "VBOX_USER_HOME"}) {
      EXPECT_NE(std::string::npos, help.out.find(text)) << asked << ": " << text;
    }
    // GNU's form: the last line says where bugs go.
    std::string last = help.out.substr(help.out.rfind('\n', help.out.size() - 2) + 1);
    // The search above starts at size() - 2 to step over the final newline and find the one before
    // the last line.
    EXPECT_EQ(0u, last.find("Report bugs to: " TARVANE_BUG_ADDRESS)) << asked << ": " << last;
  }

  PROGRAM_RESULT version = run_program({program, "--version"}, slot.path(), scratch.path());
  EXPECT_EQ(0, version.status);
  // Name and version, the copyright line, the licence, the warranty.
  std::vector<std::string> lines;
  // Takes only lines ended by a newline; text after the last one would be left out of the count.
  for (size_t start = 0, end; (end = version.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(version.out.substr(start, end - start));
  }
  // Must be fatal, because the checks below index up to lines[4].
  ASSERT_EQ(5u, lines.size()) << version.out;
  EXPECT_EQ(std::string("tarvane ") + TARVANE_VERSION, lines[0]);
  EXPECT_EQ(0u, lines[1].find("Copyright (C) 2026 "));
  EXPECT_EQ(0u, lines[2].find("License Expat (MIT): "));
  EXPECT_EQ("There is NO WARRANTY, to the extent permitted by law.", lines[4]);

  EXPECT_EQ(before, listing(slot.path())) << "no stderr.txt, lock file or shared/ may appear";
}

}  // namespace
