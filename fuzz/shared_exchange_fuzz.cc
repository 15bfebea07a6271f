// The guest's completion, temporary-exit and progress files in shared/.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "job/vbox_job.h"
#include "wrapper/shared_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_private_directory();
  mkdir("shared", 0700);
  if (!write_input_file("shared/guest_file", data, size)) return 0;
  VBOX_JOB job;
  job.completion_trigger_file = "guest_file";
  job.fraction_done_filename = "guest_file";
  read_guest_report(job);
  // The second job names no completion file, so the same bytes are read as a temporary exit file.
  VBOX_JOB later;
  later.temporary_exit_trigger_file = "guest_file";
  read_guest_report(later);
  double fraction = 0.5;
  load_fraction_done(job, fraction);
  // The test is negated so that NaN, which fails both comparisons, traps too; an untouched 0.5
  // passes.
  if (!(fraction >= 0 && fraction <= 1)) __builtin_trap();
  return 0;
}
