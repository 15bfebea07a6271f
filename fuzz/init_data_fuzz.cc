// The client's init_data.xml reader, with its nested host, preferences and proxy records.
#include <cstdint>
#include <cstdio>
#include <string>

#include "api/init_data.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = input_text(data, size);
  FILE* file = fmemopen(text.empty() ? nullptr : &text[0], text.size(), "r");
  if (!file) return 0;
  TASK_INIT_DATA record;
  parse_init_data_file(file, record);
  fclose(file);
  TASK_INIT_DATA copy(record);  // the copies the driver and the controller take
  copy = record;
  return 0;
}
