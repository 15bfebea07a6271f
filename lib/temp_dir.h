// A fresh directory for one test, removed with everything in it when the test ends.
#ifndef TARVANE_LIB_TEMP_DIR_H
#define TARVANE_LIB_TEMP_DIR_H

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class TEMP_DIR {
 public:
  TEMP_DIR() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvane-XXXXXX";
    if (mkdtemp(&pattern[0])) path_ = pattern;
  }
  ~TEMP_DIR() {
    if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  TEMP_DIR(const TEMP_DIR&) = delete;
  TEMP_DIR& operator=(const TEMP_DIR&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes text into name (relative to the directory); false on failure.
  bool write(const std::string& name, const std::string& text) const {
    FILE* file = fopen((*this / name).c_str(), "we");
    if (!file) return false;
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && written;
  }

 private:
  static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
  }
  std::string path_;
};

#endif
