// The job description reader on an arbitrary vbox_job.xml, then the name check that guards
// the shared directory, then the VM built from the job with every VBoxManage command answered
// by the fake runner (no child runs, no port is taken).
#include <cstdint>

#include "fuzz/controller_support.h"
#include "fuzz/fuzz_support.h"
#include "job/vbox_job.h"
#include "lib/fake_clock.h"
#include "vm/fake_child_runner.h"
#include "vm/vbox_vm.h"
#include "wrapper/shared_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FAKE_CLOCK clock;
  install_quiet_services();
  enter_private_directory();
  if (!write_input_file("vbox_job.xml", data, size)) return 0;
  VBOX_JOB job;
  job.parse();
  refuse_unsafe_file_names(job);

  FAKE_CHILD_RUNNER runner;
  vboxmanage::VBOX_VM vm;
  if (vm.parse() != 0) return 0;
  refuse_unsafe_file_names(vm);
  vm.machine_name = "vorna_fuzz";
  vm.disk_file = "vm_image.vdi";
  vm.floppy_file = "floppy.img";
  vm.iso_file = "vm_isocontext.iso";
  vm.cache_file = "vm_cache.vdi";
  vm.cpu_count_text = "1";
  if (vm.pf_host_port == 0) vm.pf_guest_port = 0;  // a free host port would be searched for
  vm.enable_remotedesktop = false;
  vm.build_vm();
  return 0;
}
