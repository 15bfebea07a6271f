// Soft-link files: the first byte picks the caller's buffer size, the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/resolve_path.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  enter_private_directory();
  if (!write_input_file("link_file", data + 1, size - 1)) return 0;
  std::vector<char> physical(1 + data[0] * 8u);
  vorna_resolve_path("link_file", physical.data(), physical.size());
  if (std::strlen(physical.data()) >= physical.size()) abort();
  std::string name;
  vorna_resolve_path("link_file", name);
  return 0;
}
