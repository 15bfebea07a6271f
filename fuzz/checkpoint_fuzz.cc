// The program's own checkpoint file as a damaged disk or another writer may leave it. A file
// that reads must also survive being written back and read again.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "job/vbox_checkpoint.h"

namespace {

// Written with six decimals; beyond this a value no longer fits the reader's 255 characters.
bool storable(double value) { return std::isfinite(value) && std::fabs(value) < 1e15; }

bool close_enough(double written, double read) { return std::fabs(written - read) <= 1e-6 * (1 + std::fabs(written)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_private_directory();
  if (!write_input_file(CHECKPOINT_FILENAME, data, size)) return 0;
  VBOX_CHECKPOINT checkpoint;
  if (checkpoint.parse() != 0) return 0;
  if (!storable(checkpoint.elapsed_time) || !storable(checkpoint.cpu_time)) return 0;
  if (checkpoint.store() != 0) abort();
  VBOX_CHECKPOINT again;
  if (again.parse() != 0) abort();
  if (!close_enough(checkpoint.elapsed_time, again.elapsed_time) || !close_enough(checkpoint.cpu_time, again.cpu_time) ||
      checkpoint.webapi_port != again.webapi_port || checkpoint.remote_desktop_port != again.remote_desktop_port) {
    abort();
  }
  return 0;
}
