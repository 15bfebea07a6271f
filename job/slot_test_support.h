// Test fixture for code that works on fixed names in the working (slot) directory: each test
// runs inside a fresh directory of its own and returns to where it was afterwards.
#ifndef TARVANE_JOB_SLOT_TEST_SUPPORT_H
#define TARVANE_JOB_SLOT_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/temp_dir.h"

// The whole content of a file, or "<missing>" when it cannot be opened.
inline std::string file_content(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return "<missing>";
  int c;
  while ((c = fgetc(file)) != EOF) text += static_cast<char>(c);
  fclose(file);
  return text;
}

class SLOT_TEST : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(slot_.path().empty());
    ASSERT_NE(nullptr, getcwd(previous_, sizeof(previous_)));
    ASSERT_EQ(0, chdir(slot_.path().c_str()));
  }
  void TearDown() override { ASSERT_EQ(0, chdir(previous_)); }

  TEMP_DIR slot_;

 private:
  char previous_[4096];
};

#endif
