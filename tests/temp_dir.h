// A fresh directory for one test, removed with everything in it when the test ends;
// optionally the working directory while it lives.
#ifndef TARVANE_TESTS_TEMP_DIR_H
#define TARVANE_TESTS_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TEMP_DIR {
 public:
  explicit TEMP_DIR(bool enter = false) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvane-XXXXXX";
    if (mkdtemp(&pattern[0])) path_ = pattern;
    if (enter && !path_.empty()) {
      previous_ = std::filesystem::current_path().string();
      std::filesystem::current_path(path_);
    }
  }
  ~TEMP_DIR() {
    std::error_code ignored;
    if (!previous_.empty()) std::filesystem::current_path(previous_, ignored);
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TEMP_DIR(const TEMP_DIR&) = delete;
  TEMP_DIR& operator=(const TEMP_DIR&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }

  // Writes text into name (relative to the directory), making parent folders; false on failure.
  bool write(const std::string& name, const std::string& text) const {
    std::filesystem::path target = file(name);
    std::error_code ignored;
    std::filesystem::create_directories(target.parent_path(), ignored);
    std::ofstream out(target, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The entry itself exists (a dangling link counts).
  bool exists(const std::string& name) const {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(file(name), ignored));
  }

 private:
  std::string path_;
  std::string previous_;
};

#endif
