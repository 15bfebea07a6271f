// Helpers the fuzz targets share: a private working directory and input written to files.
#ifndef TARVANE_FUZZ_FUZZ_SUPPORT_H
#define TARVANE_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Makes a fresh temporary directory the working directory, once per process; it is removed
// when the process exits normally.
void enter_private_directory();

// Replaces the file name (relative to the working directory) with the given bytes; false
// when it cannot be written.
bool write_input_file(const char* name, const uint8_t* data, size_t size);

// The bytes as a text: everything up to the end, zero bytes included.
inline std::string input_text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

#endif
