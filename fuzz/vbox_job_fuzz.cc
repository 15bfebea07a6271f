// The job description reader on an arbitrary vbox_job.xml, then the name check that guards
// the shared directory.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "job/vbox_job.h"
#include "wrapper/shared_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_private_directory();
  if (!write_input_file("vbox_job.xml", data, size)) return 0;
  VBOX_JOB job;
  job.parse();
  refuse_unsafe_file_names(job);
  return 0;
}
