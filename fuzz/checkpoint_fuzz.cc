// The program's own checkpoint file as a damaged disk or another writer may leave it.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "job/vbox_checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_private_directory();
  if (!write_input_file(CHECKPOINT_FILENAME, data, size)) return 0;
  VBOX_CHECKPOINT checkpoint;
  checkpoint.parse();
  return 0;
}
