#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "api/init_data.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/proc_utils.h"
#include "lib/wrapper_log.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_vm.h"
#include "vm/vm_services.h"

namespace vboxmanage {

std::string last_vm_state;

namespace {

bool state_seen = false;

// Seconds save_and_halt and power_down wait for the VM to stop before killing it.
constexpr double STOP_WAIT_SECONDS = 300;
// Seconds a VM process of this run gets to end after its stop command was refused.
constexpr double EXIT_GRACE_SECONDS = 10;
// One-second polls start_machine makes for the VM's process id after the first.
constexpr int START_POLL_LIMIT = 45;

int slot_number() {
  TASK_INIT_DATA init_data;
  vm_services().copy_init_data(init_data);
  return init_data.slot;
}

struct STATE_FLAGS {
  const char* state;
  bool active, paused, saving, restoring, crashed, stuck;
};

const STATE_FLAGS STATE_TABLE[] = {
    {"running", true, false, false, false, false, false},
    {"paused", true, true, false, false, false, false},
    {"starting", true, false, false, false, false, false},
    {"stopping", true, false, false, false, false, false},
    {"saving", true, false, true, false, false, false},
    {"restoring", true, false, false, true, false, false},
    {"livesnapshotting", true, false, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false, false},
    {"deletingsnapshotlivepaused", true, false, false, false, false, false},
    {"aborted", false, false, false, false, true, false},
    {"gurumeditation", false, false, false, false, true, true},
};

// The flags of state; false for a state outside the table (all flags cleared).
bool apply_state(VBOX_BASE& vm, const std::string& state) {
  STATE_FLAGS flags = {"", false, false, false, false, false, false};
  bool known = false;
  for (const STATE_FLAGS& row : STATE_TABLE) {
    if (state == row.state) {
      flags = row;
      known = true;
    }
  }
  vm.vm_active = flags.active;
  vm.vm_paused = flags.paused;
  vm.vm_saving = flags.saving;
  vm.vm_restoring = flags.restoring;
  vm.vm_crashed = flags.crashed;
  vm.vm_stuck = flags.stuck;
  vm.vm_stopped = state == "poweroff" || state == "aborted";
  return known;
}

void set_priority(int pid, int nice_value) {
  if (pid > 0) setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice_value);
}

}  // namespace

void forget_last_vm_state() {
  state_seen = false;
  last_vm_state.clear();
}

VBOX_VM::VBOX_VM() = default;

VBOX_VM::~VBOX_VM() = default;

std::string VBOX_VM::slot_path(const std::string& name) {
  std::string slot;
  if (!current_directory(slot)) return name;
  return slot + "/" + name;
}

int VBOX_VM::refresh_state(bool log_state) {
  if (!state_seen) {
    state_seen = true;
    last_vm_state = "poweroff";
  }
  int result = ERR_EXEC;
  if (start_confirmed && vm_process_id != 0 && !vm_process_running()) {
    wrapper_log("Status Report: virtualbox/vboxheadless is no longer running.");
  }
  bool was_active = vm_active;
  std::string output;
  VBM_COMMAND command{"showvminfo"};
  command.value(target_vm).word("--machinereadable").within(STATE_POLL_TIME_LIMIT);
  const char* marker = "VMState=\"";
  size_t at = output.npos;
  int polled = vbm_popen(command, output, "VM state", false, false, false);
  if (polled == 0) at = output.find(marker);
  // The caller obeys the client's request instead of taking this for lost contact.
  if (polled == VBOXMANAGE_CANCELLED) result = VBOXMANAGE_CANCELLED;
  if (at != output.npos) {
    at += strlen(marker);
    size_t end = output.find('"', at);
    std::string state = output.substr(at, end == output.npos ? output.npos : end - at);
    if (!apply_state(*this, state) && log_state) {
      wrapper_log("VM is no longer is a running state. It is in '%s'.", state.c_str());
    }
    if (log_state && state != last_vm_state) {
      wrapper_log("VM state change detected. (old = '%s', new = '%s')", last_vm_state.c_str(), state.c_str());
      last_vm_state = state;
    }
    result = 0;
  }
  // The poll that first finds the VM stopped reads the log once more: what the VM wrote in its
  // last second (an out-of-memory error, say) decides between a retry later and a final end.
  if (vm_active || was_active) read_vm_log(vm_log_text, true, VM_LOG_TAIL_BYTES);
  relay_guest_log();
  return result;
}

int VBOX_VM::start_machine() {
  wrapper_log("Starting VM. (%s, slot#%d)", target_vm.c_str(), slot_number());
  VBM_COMMAND command{"startvm"};
  command.value(target_vm);
  if (run_headless) command.word("--type").word("headless");
  std::string output;
  mark_vm_log_before_start();
  int result = vbm_popen(command, output, "start VM", true, false, true);
  // A start that fails without a code is seen only here and in the missing VM process.
  int exit_status = last_vboxmanage_exit_status();
  if (exit_status > 0) wrapper_log("VBoxManage startvm exited with status %d.", exit_status);
  if (exit_status < 0) wrapper_log("VBoxManage startvm ended without an exit status.");
  if (result) {
    wrapper_log("VM failed to start.");
    // The VM never became active, so no poll has read the log the failure tests search.
    read_start_log();
    return result;
  }
  // A process id left from an earlier start must not pass for the new process.
  vm_process_id = 0;
  int polls = 0;
  result = 0;
  for (;;) {
    sleep_seconds(1);
    ++polls;
    find_vm_process_id();
    if (vm_process_id != 0) break;
    if (polls > START_POLL_LIMIT) {
      result = ERR_TIMEOUT;
      break;
    }
  }
  if (result) {
    wrapper_log("VM failed to start.");
    read_start_log();
    return result;
  }
  wrapper_log("Successfully started VM. (PID = '%d')", vm_process_id);
  start_confirmed = true;
  return 0;
}

int VBOX_VM::stop_machine(bool save_state) {
  wrapper_log(save_state ? "Stopping VM." : "Powering off VM.");
  // A VM in Guru Meditation counts as stopped, but it keeps the machine locked until it is
  // powered off: the clean-up after it would fail and leave it running.
  bool stuck = !save_state && vm_stuck;
  // A VM this run started is stopped whatever the last poll said: a poll that fails keeps the
  // flags, so a VM never seen active may be running all the same. Its process tells.
  bool ours = start_confirmed && vm_process_running();
  bool seen_running = vm_active || stuck;
  if (!seen_running && !ours) return 0;
  auto stopped = [&] {
    if (ours) return !vm_process_running();
    return !vm_active && !vm_saving && !(stuck && vm_stuck);
  };
  // True when VirtualBox took the command: a refusal may come without a code, and then only
  // its exit status tells.
  auto send = [&](bool save) {
    VBM_COMMAND command{"controlvm"};
    command.value(target_vm).word(save ? "savestate" : "poweroff");
    std::string output;
    // Refused for a VM VirtualBox already sees stopped, which is no error worth a report.
    int result = vbm_popen(command, output, save ? "stop VM" : "poweroff VM", seen_running, false, true);
    int exit_status = last_vboxmanage_exit_status();
    if (result == 0 && exit_status != 0 && seen_running) {
      wrapper_log("VBoxManage controlvm exited with status %d.", exit_status);
    }
    return result == 0 && exit_status == 0;
  };
  bool sent = send(save_state);
  // A VM whose state could not be saved is powered off: it never stays running.
  if (!sent && save_state && refresh_state(false) != VBOXMANAGE_CANCELLED && !stopped()) {
    wrapper_log("The VM's state was not saved; powering it off instead.");
    sent = send(false);
  }
  // After a refusal only a process already on its way out is worth a wait, and one poll tells
  // whether the VM had stopped already.
  double wait = sent ? STOP_WAIT_SECONDS : ours ? EXIT_GRACE_SECONDS : 0;
  double deadline = monotonic_seconds() + wait;
  for (;;) {
    // Polls cut short for the client cannot see the VM stop: the kill below ends it.
    if (refresh_state(false) == VBOXMANAGE_CANCELLED) break;
    if (stopped() || monotonic_seconds() >= deadline) break;
    sleep_seconds(1);
  }
  if (stopped()) {
    wrapper_log("Successfully stopped VM.");
    return 0;
  }
  wrapper_log(save_state ? "VM did not stop when requested." : "VM did not power off when requested.");
  // Whatever VirtualBox says, a process that is no longer the VM is not killed for it.
  int result = vm_process_running() ? kill_pid(vm_process_id) : ERR_KILL;
  wrapper_log(result ? "VM was NOT successfully terminated." : "VM was successfully terminated.");
  return result;
}

int VBOX_VM::save_and_halt() { return stop_machine(true); }

int VBOX_VM::power_down() { return stop_machine(false); }

int VBOX_VM::pause_machine() {
  normal_vm_priority();
  VBM_COMMAND command{"controlvm"};
  command.value(target_vm).word("pause");
  std::string output;
  int result = vbm_popen(command, output, "pause VM", true, true, true);
  if (result == 0) vm_paused = true;
  return result;
}

int VBOX_VM::resume_machine() {
  lower_vm_priority();
  VBM_COMMAND command{"controlvm"};
  command.value(target_vm).word("resume");
  std::string output;
  int result = vbm_popen(command, output, "resume VM", true, true, true);
  if (result == 0) vm_paused = false;
  return result;
}

int VBOX_VM::find_vm_process_id() {
  int pid = 0;
  if (read_vm_log_process_id(pid) != 0) return ERR_NOT_FOUND;
  vm_process_id = pid;
  vm_process_running();  // its identity is noted now, while it is known to be the VM's
  return 0;
}

int VBOX_VM::poll_exit_status(int& status) {
  status = 0;
  int wait_status = 0;
  if (vm_process_id > 0 && waitpid(vm_process_id, &wait_status, WNOHANG) == vm_process_id) status = wait_status;
  return 0;
}

void VBOX_VM::lower_vm_priority() {
  if (vm_process_running()) set_priority(vm_process_id, 10);
}

void VBOX_VM::normal_vm_priority() {
  if (vm_process_running()) set_priority(vm_process_id, 0);
}

void VBOX_VM::report_hypervisor_status() {}

}  // namespace vboxmanage
