/*
 * Gives a fuzzing process one temporary working directory and writes input bytes to files, which
 * land there when their names are relative.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// Empty until the directory exists; this is what makes later calls to enter_private_directory
// return at once.
std::string private_directory;

void remove_private_directory() {
  std::error_code ignored;
  // Leaves the directory before deleting it; errors are ignored because the process is already
  // exiting.
  std::filesystem::current_path("/", ignored);
  if (!private_directory.empty()) std::filesystem::remove_all(private_directory, ignored);
}

}  // namespace

void enter_private_directory() {
  if (!private_directory.empty()) return;
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvane-fuzz-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so pattern then holds the real path.
  if (!mkdtemp(&pattern[0])) {
    perror("mkdtemp");
    abort();
  }
  private_directory = pattern;
  if (chdir(private_directory.c_str()) != 0) {
    perror("chdir");
    abort();
  }
  atexit(remove_private_directory);
}

bool write_input_file(const char* name, const uint8_t* data, size_t size) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    // A short write continues with the remaining bytes; an error or zero ends the loop and yields
    // false.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size;
}
