// scripts/realvbox-chroot: the mirror comes from this machine's apt sources, the Debian archive
// and not its security archive, whichever of the two formats names it.
#include "gtest/gtest.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace {

// Runs the chroot script as a separate process and checks its exit status and output, with
// environment variables pointing it at temporary folders in place of the machine's own apt
// settings and chroot. Both tests get the script's path here: a non-empty TARVANE_SOURCE_DIR wins
// over the path built into the test. Each variable is set just before the run and removed right
// after it, ahead of the checks, so it can't reach a later case.
std::string script() {
  const char* dir = std::getenv("TARVANE_SOURCE_DIR");
  return std::string(dir && *dir ? dir : TARVANE_SOURCE_DIR_PATH) + "/scripts/realvbox-chroot";
}

TEST(RealVBoxChrootScript, MirrorIsReadFromTheAptSources) {
  struct CASE {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under the apt folder
    std::string mirror;                                      // empty: none found
  } cases[] = {
      {"deb822, security stanza first",
       {{"sources.list.d/debian.sources",
         "Types: deb\nURIs: http://security.example/debian-security\nSuites: bookworm-security\n"
         "Components: main\n\n# the archive\nTypes: deb\nURIs: http://archive.example/debian\n"
         "Suites: bookworm bookworm-updates\nComponents: main\n"}},
       "http://archive.example/debian"},
      {"deb822, disabled and source-only stanzas skipped",
       {{"sources.list.d/a.sources",
         "Types: deb\nURIs: http://off.example/debian\nSuites: bookworm\nEnabled: no\n\n"
         "Types: deb-src\nURIs: http://src.example/debian\nSuites: bookworm\n\n"
         "Types: deb deb-src\nURIs: http://on.example/debian http://second.example/debian\nSuites: sid\n"}},
       "http://on.example/debian"},
      {"one-line format with options",
       {{"sources.list",
         "# comment\ndeb [signed-by=/usr/share/keyrings/k.gpg arch=amd64] http://line.example/debian bookworm main\n"}},
       "http://line.example/debian"},
      {"one-line security only", {{"sources.list", "deb http://security.example/debian-security bookworm-security main\n"}},
       ""},
      {"nothing", {}, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's source files from supplying the next one's
    // mirror.
    TEMP_DIR apt;
    for (const auto& file : c.files) ASSERT_TRUE(apt.write(file.first, file.second));
    setenv("TARVANE_APT_ETC", apt.path().c_str(), 1);
    PROGRAM_RESULT r = run_program({script(), "--mirror"}, "", apt.path());
    unsetenv("TARVANE_APT_ETC");
    if (c.mirror.empty()) {
      EXPECT_EQ(2, r.status);
      EXPECT_NE(std::string::npos, r.err.find("no Debian mirror found")) << r.err;
    } else {
      EXPECT_EQ(0, r.status) << r.err;
      // Comparing the whole output shows that the address is printed alone, on one line.
      EXPECT_EQ(c.mirror + "\n", r.out);
    }
  }
}

TEST(RealVBoxChrootScript, CheckSaysWhyTheChrootIsNotUsable) {
  TEMP_DIR root;
  // The folder "none" is never created, so the script is given a path that doesn't exist.
  setenv("TARVANE_REALVBOX_ROOT", root.file("none").c_str(), 1);
  PROGRAM_RESULT r = run_program({script(), "--check"}, "", root.path());
  unsetenv("TARVANE_REALVBOX_ROOT");
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("no chroot in " + root.file("none"))) << r.err;
  EXPECT_EQ("", r.out);
}

}  // namespace
