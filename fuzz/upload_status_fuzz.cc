// The client's upload status files (vorna_ufs_<name> in the slot) as the runtime reads them
// when <upload_file_status/> arrives. The first line of the input (letters, digits, '.', '_'
// and '-' kept, at most 250) is the file's name, the rest its content.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "api/runtime.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_private_directory();
  std::string name;
  size_t at = 0;
  for (; at < size && data[at] != '\n'; ++at) {
    char c = static_cast<char>(data[at]);
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    if (kept && name.size() < 250) name += c;
  }
  if (at < size) ++at;
  if (name.empty() || name == "." || name == "..") name = "result";
  std::string file = "vorna_ufs_" + name;
  if (!write_input_file(file.c_str(), data + at, size - at)) return 0;

  reset_runtime_state();
  handle_upload_file_status();
  int status = vorna_upload_outcome(name);
  // A status is only ever taken from a "<status>" element.
  if (status != -161 && input_text(data + at, size - at).find("<status>") == std::string::npos) __builtin_trap();
  unlink(file.c_str());
  return 0;
}
