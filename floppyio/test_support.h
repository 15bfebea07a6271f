// Whole-file reads and writes for the floppy channel's tests; folders come from TEMP_DIR.
#ifndef TARVANE_FLOPPYIO_TEST_SUPPORT_H
#define TARVANE_FLOPPYIO_TEST_SUPPORT_H

#include <fstream>
#include <iterator>
#include <string>

#include "tests/temp_dir.h"

inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_whole_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

#endif
