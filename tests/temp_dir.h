// A temporary directory that removes itself; optionally the working directory while alive.
#ifndef TARVANE_TESTS_TEMP_DIR_H
#define TARVANE_TESTS_TEMP_DIR_H

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

class TEMP_DIR {
 public:
  explicit TEMP_DIR(bool enter = false) {
    char pattern[] = "/tmp/tarvane-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
    if (enter && !path_.empty()) {
      previous_ = std::filesystem::current_path().string();
      std::filesystem::current_path(path_);
    }
  }
  ~TEMP_DIR() {
    if (!previous_.empty()) std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TEMP_DIR(const TEMP_DIR&) = delete;
  TEMP_DIR& operator=(const TEMP_DIR&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file below the directory, making parent folders.
  void write(const std::string& name, const std::string& content) const {
    std::filesystem::path target = file(name);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& name) const {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(file(name), ignored));
  }

 private:
  std::string path_;
  std::string previous_;
};

#endif
