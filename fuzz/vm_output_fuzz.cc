// What the controller reads from VirtualBox: VBoxManage output (answered by the fake runner,
// no child runs) and the VM's VBox.log. The first byte picks the operation; the rest is both
// every command's output and the log.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/controller_support.h"
#include "fuzz/fuzz_support.h"
#include "lib/fake_clock.h"
#include "vm/fake_child_runner.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_vm.h"

namespace {

const char* const MACHINE = "vorna_fuzz";

void exercise(vboxmanage::VBOX_VM& vm, unsigned operation) {
  std::string text;
  double bytes = 0;
  switch (operation % 9) {
    case 0:
      vm.vm_active = true;
      vm.refresh_state(true);
      vm.refresh_state(false);
      break;
    case 1:
      vm.prepare_environment();
      vm.version_above(5, 2, 0);
      break;
    case 2:
      vm.prune_snapshots(operation & 8);
      break;
    case 3:
      vm.count_bytes_sent(bytes);
      vm.count_bytes_received(bytes);
      break;
    case 4:
      vm.find_vm_process_id();
      break;
    case 5:
      vm.find_vm_process_id();  // guest lines are relayed only from the log of a known VM process
      vm.relay_guest_log();
      vm.relay_guest_log();
      break;
    case 6:
      vm.check_registered();
      vm.check_media_registered();
      vm.has_remote_display_pack();
      vm.find_bridge_interface(text);
      vm.find_guest_additions_image(text);
      vm.check_host_ready(text);
      break;
    case 7:
      vm.unregister_leftover_machine();
      break;
    default:
      vm.start_confirmed = false;  // no process id from the log is ever signalled
      vm.read_vm_log(vm.vm_log_text, true, 8192);
      vm.log_shows_extensions_disabled();
      vm.log_shows_extensions_busy();
      vm.log_shows_extensions_missing();
      vm.log_shows_powerup_failure();
      vm.log_shows_host_memory_shortage();
      vm.log_shows_guest_memory_shortage();
      vm.report_hypervisor_logs(true);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static FAKE_CLOCK clock;  // retries and start waits pass at once
  install_quiet_services();
  enter_private_directory();
  std::string output = input_text(data + 1, size - 1);
  mkdir(MACHINE, 0700);
  mkdir((std::string(MACHINE) + "/Logs").c_str(), 0700);
  if (!write_input_file((std::string(MACHINE) + "/Logs/VBox.log").c_str(), data + 1, size - 1)) return 0;
  // Copies and traces of the previous input would be taken for this one's.
  unlink("VBox.log");
  unlink("vbox_trace.txt");
  unlink("vbox_replay.txt");

  FAKE_CHILD_RUNNER runner;
  runner.answer("", output);
  result_code_of(output);
  vboxmanage::forget_last_vm_state();
  vboxmanage::VBOX_VM vm;
  vm.machine_name = MACHINE;
  vm.target_vm = MACHINE;
  vm.disk_file = "vm_image.vdi";
  exercise(vm, data[0]);
  return 0;
}
