// The client's init_data.xml reader, with its nested host, preferences and proxy records;
// the same bytes then go to the preferences reader alone, as a file holding a venue for this
// host, and to the host description reader in its benchmarks-only form.
#include <cstdint>
#include <cstdio>
#include <string>

#include "api/init_data.h"
#include "fuzz/fuzz_support.h"
#include "job/tag_reader.h"
#include "job/text_stream.h"

namespace {

FILE* open_text(std::string& text) { return fmemopen(text.empty() ? nullptr : &text[0], text.size(), "r"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = input_text(data, size);
  FILE* file = open_text(text);
  if (!file) return 0;
  TASK_INIT_DATA record;
  parse_init_data_file(file, record);
  fclose(file);
  TASK_INIT_DATA copy(record);  // the copies the driver and the controller take
  copy = record;

  file = open_text(text);
  if (!file) return 0;
  {
    TEXT_STREAM stream;
    stream.attach_file(file);
    TAG_READER reader(&stream);
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_GIVEN mask;
    bool found_venue = false;
    prefs.read_block(reader, "home", found_venue, mask);
  }
  rewind(file);
  {
    TEXT_STREAM stream;
    stream.attach_file(file);
    TAG_READER reader(&stream);
    HOST_DESCRIPTION host;
    host.parse(reader, true);
  }
  fclose(file);
  return 0;
}
