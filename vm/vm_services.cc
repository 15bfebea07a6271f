/*
 * Forwards each request to the runtime or process helpers, and keeps the process-wide pointer
 * through which vm_services finds the object in force.
 */
#include "vm/vm_services.h"

#include <atomic>

#include "api/init_data.h"
#include "api/vorna_api.h"
#include "lib/proc_utils.h"

namespace {

VM_SERVICES runtime_services;
// Never null, since install_vm_services puts the default in place of nullptr; vm_services
// dereferences it unchecked.
std::atomic<VM_SERVICES*> active{&runtime_services};

}  // namespace

void VM_SERVICES::copy_init_data(TASK_INIT_DATA& data) { vorna_copy_init_data(data); }

bool VM_SERVICES::launch_cancelled() { return vorna_status.no_heartbeat || vorna_status.quit_request; }

double VM_SERVICES::tree_cpu_seconds(int pid) { return cpu_seconds_of_tree(pid); }

// Without the leading :: this would call itself without end.
unsigned long long VM_SERVICES::process_start_time(int pid) { return ::process_start_time(pid); }

int VM_SERVICES::open_process(int pid) { return open_process_handle(pid); }

bool VM_SERVICES::process_alive(int handle) { return process_handle_alive(handle); }

VM_SERVICES& vm_services() { return *active.load(std::memory_order_acquire); }

// The release half pairs with the acquire load in vm_services, so a thread that sees the new
// pointer also sees what was written to the object before.
VM_SERVICES* install_vm_services(VM_SERVICES* services) {
  return active.exchange(services ? services : &runtime_services, std::memory_order_acq_rel);
}
