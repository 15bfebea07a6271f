// From the VM's names to an online VM: checkpoint restore, launch, sorting of a failed launch
// into a retry later or a final end, the online wait and the first data for guest and client.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/vorna_api.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/md5.h"
#include "lib/numbers.h"
#include "lib/wrapper_log.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_base.h"
#include "wrapper/client_requests.h"
#include "wrapper/driver.h"
#include "wrapper/driver_exit.h"
#include "wrapper/endings.h"
#include "wrapper/floppy_context.h"
#include "wrapper/shared_exchange.h"

namespace {

const char kCleanupNote[] =
    "    VORNA will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
const char kAlreadyRunningNote[] =
    "   NOTE: VM was already running.\n"
    "    VORNA will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char kServiceCrashNote[] =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
const char kSessionLockNote[] =
    "   NOTE: VM session lock error encountered.\n"
    "    VORNA will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char kExtensionsDisabledNote[] =
    "   NOTE: VORNA has detected that your computer's processor supports hardware acceleration for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: "
    "https://en.wikipedia.org/wiki/X86_virtualization"
    "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
const char kExtensionsMissingNote[] =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char kExtensionsBusyNote[] =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char kHostMemoryNote[] =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char kNoVmProcessNote[] =
    "   NOTE: VirtualBox did not start the VM process.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char kCodelessFailureNote[] =
    "   NOTE: VirtualBox failed a command without saying why.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char kDiskFullNote[] =
    "   NOTE: The disk that holds the slot directory is full.\n"
    "    This is a problem of the host, and so this job will be rescheduled for another time.\n";
const char kCleanupReason[] = "VM environment needed to be cleaned up.";

// Less room than this in the slot's file system counts as a full disk: the VM's settings, its
// floppy image and VirtualBox's logs would not fit.
constexpr double SLOT_DISK_FULL_BYTES = 1 << 20;

bool slot_disk_full() {
  double bytes = 0;
  return free_disk_bytes(".", bytes) == 0 && bytes < SLOT_DISK_FULL_BYTES;
}

// One verdict carries all that prepare_and_launch needs to act on a failed launch. The defaults
// describe the final end, so a failure that no branch recognises gives up. The order of the
// members matters, because the branches fill them by position.
struct LAUNCH_VERDICT {
  bool give_up = true;
  bool skip_tear_down = false;
  bool report_logs = false;
  const char* note = "";
  const char* reason = "";
  int delay;
  int code;
  bool power_off = false;  // before a retry later: the start may have left a VM running
};

LAUNCH_VERDICT sort_failed_launch(VBOX_BASE& vm, int code, int restart_delay) {
  LAUNCH_VERDICT v;
  v.delay = restart_delay;
  v.code = code;
  if (code == BRING_UP_CANCELLED) {
    v = {false, false, false, kCleanupNote, kCleanupReason, restart_delay, code};
  } else if (slot_disk_full()) {
    // The host's condition, whatever VirtualBox made of it: the task and its disk are kept.
    v = {false, false, false, kDiskFullNote, "The disk of the slot directory is full.", restart_delay, code};
  } else if (code == -149) {
    v = {false, false, false, kAlreadyRunningNote, kCleanupReason, restart_delay, code};
  } else if (code == -178) {
    v = {false, false, false, "", "Please upgrade VORNA to the latest version.", 86400, code};
  } else if (code == VBOX_CODE_RPC_UNAVAILABLE) {
    v = {true, true, false, kServiceCrashNote, "", restart_delay, -148};
  } else if (code == VBOX_CODE_SESSION_LOCKED) {
    v = {false, false, false, kSessionLockNote, kCleanupReason, restart_delay, code};
  } else if (vm.log_shows_extensions_disabled()) {
    v = {true, false, false, kExtensionsDisabledNote, "", restart_delay, -148};
  } else if (vm.log_shows_extensions_missing()) {
    v = {true, false, false, kExtensionsMissingNote, "", restart_delay, code};
  } else if (vm.log_shows_extensions_busy()) {
    v = {false, false, false, kExtensionsBusyNote,
         "Forign VM Hypervisor locked hardware acceleration features.", 86400, code};
  } else if (vm.log_shows_host_memory_shortage()) {
    v = {false, false, false, kHostMemoryNote,
         "VM Hypervisor was unable to allocate enough memory to start VM.", restart_delay, code};
  } else if (code == VBOXMANAGE_EXIT_FAILURE) {
    // Nothing says what went wrong, so nothing says the task cannot run another time.
    v = {false, false, false, kCodelessFailureNote, "VirtualBox failed a command without saying why.",
         restart_delay, code};
  } else if (code == ERR_TIMEOUT) {
    // No VM process appeared (or a command hung): nothing says the task cannot run.
    v = {false, false, false, kNoVmProcessNote, "VM Hypervisor failed to start the VM.", restart_delay, code};
    // A VM whose process id was never read may run all the same.
    v.power_off = true;
  } else {
    v.report_logs = true;
  }
  return v;
}

// The task's CPU time as the client has it (from the checkpoints it was told of); 0 when the
// client's value is no time at all.
double told_cpu_time(const DRIVER& d) {
  double told = d.init_data.wu_cpu_time;
  return std::isfinite(told) && told > 0 && told <= CHECKPOINT_TIME_MAX_SECONDS ? told : 0;
}

}  // namespace

double online_wait_seconds() {
  const double standard = 300;
  const char* text = getenv("TARVANE_ONLINE_WAIT_SECONDS");
  if (!text || !*text) return standard;
  char* end = nullptr;
  double seconds = strtod(text, &end);
  // The variable can shorten the wait but not lengthen it. "45" gives 45 s, while "600", "0",
  // "-5", "45s" and "nan" all fail a test and give 300 s.
  return *end == 0 && seconds > 0 && seconds < standard ? seconds : standard;
}

// Adds the process id and byte counts to the three figures that advance_run posts. The result
// matters to follow_network, which keeps byte_counts_changed set and posts again on the next pass
// until this returns 0.
int post_full_status(DRIVER& d) {
  DRIVER_STATE& s = d.state;
  return vorna_post_status(s.cpu_time, s.checkpoint_cpu_time, s.fraction_done, d.vm->vm_process_id,
                           s.bytes_sent, s.bytes_received);
}

void set_vm_names(DRIVER& d, bool standalone) {
  VBOX_BASE& vm = *d.vm;
  const TASK_INIT_DATA& init = d.init_data;
  char name[256];
  vm.machine_name = "vorna_";
  if (standalone) {
    vm.machine_name += "standalone";
    vm.vm_description = "standalone";
    vm.disk_file = "vm_image.vdi";
  } else {
    // The name depends on result_name alone, so every run of the same task arrives at the same
    // machine name. The full result name stays readable in the description.
    vm.machine_name += md5_text(std::string(init.result_name)).substr(0, 16);
    vm.vm_description = init.result_name;
    // Index 0 means the plain image name; index 2, for example, selects vm_image_2.vdi.
    if (d.state.option_image_index) {
      snprintf(name, sizeof(name), "%s_%d.%s", "vm_image", d.state.option_image_index, "vdi");
      vm.disk_file = name;
    } else {
      vm.disk_file = "vm_image.vdi";
    }
  }
  if (vm.enable_floppyio) {
    if (standalone) {
      snprintf(name, sizeof(name), "%s.%s", "vm_floppy", "img");
    } else {
      snprintf(name, sizeof(name), "%s_%d.%s", "vm_floppy", init.slot, "img");
    }
    vm.floppy_file = name;
  }
  if (vm.enable_cache_disk) vm.cache_file = "vm_cache.vdi";
  if (vm.enable_isocontextualization) vm.iso_file = "vm_isocontext.iso";

  const DRIVER_STATE& s = d.state;
  // An option other than 0 wins over the client's count, even when it is lower, and fractions
  // round up. With ncpus 2.5 and no option the VM gets "3"; with ncpus 4 and option 1 it gets "1".
  if (init.ncpus > 1 || s.option_ncpus > 1) {
    double count = s.option_ncpus != 0 ? std::ceil(s.option_ncpus) : std::ceil(init.ncpus);
    snprintf(name, sizeof(name), "%d", truncate_to_int(count));
    vm.cpu_count_text = name;
  } else {
    vm.cpu_count_text = "1";
  }
  if (vm.memory_size_mb > 1 || s.option_memory_mb > 1) {
    vm.memory_size_mb =
        s.option_memory_mb != 0 ? std::ceil(s.option_memory_mb) : std::ceil(vm.memory_size_mb);
  }
}

int prepare_and_launch(DRIVER& d) {
  VBOX_BASE& vm = *d.vm;
  DRIVER_STATE& s = d.state;

  complete_earlier_ending(d);

  d.checkpoint.load();
  s.elapsed_time = d.checkpoint.elapsed_time;
  s.cpu_time = d.checkpoint.cpu_time;
  vm.pf_host_port = d.checkpoint.webapi_port;
  vm.remote_desktop_port = d.checkpoint.remote_desktop_port;
  vm.expected_snapshot_name = d.checkpoint.snapshot_name;
  bool restore = s.cpu_time > 0;
  // The CPU time the client was told last never goes back, whatever became of the checkpoint.
  double told = told_cpu_time(d);
  if (told > s.cpu_time) s.cpu_time = told;
  s.checkpoint_elapsed_time = s.elapsed_time;
  s.cpu_time_at_start = s.cpu_time;
  s.checkpoint_cpu_time = s.cpu_time;

  if (vm.job_duration != 0 && s.elapsed_time > vm.job_duration) return 197;

  // On a full disk the build would fail, and the failure would end the task for good.
  int rc = slot_disk_full() ? ERR_WRITE : vm.bring_up(restore);
  if (rc == BRING_UP_CANCELLED) {
    log_quit_signal();
    client_request_taken_up();
    // As between passes: an abort ends the task, whatever the launch had done.
    if (vorna_status.abort_request) abort_task(d);
  }
  if (rc) {
    LAUNCH_VERDICT v = sort_failed_launch(vm, rc, s.restart_delay);
    if (v.give_up) {
      if (!v.skip_tear_down) vm.tear_down();
      d.checkpoint.store_times(s.elapsed_time, s.cpu_time);
      if (*v.note) wrapper_log("\n%s", v.note);
      if (v.report_logs) vm.report_hypervisor_logs(true);
      vorna_finish(v.code);
    }
    if (v.power_off) {
      vm.refresh_state(false);
      vm.power_down();
    }
    if (vm.vm_process_id) post_full_status(d);
    sleep_seconds(5);
    if (*v.note) wrapper_log("\n%s", v.note);
    driver_temporary_exit(v.delay, v.reason, false);
  }

  if (vm.restore_found_nothing) {
    // The guest starts over, so the checkpoint's time was never restored; the CPU time counts
    // on from what the client was told.
    wrapper_log("The checkpoint's elapsed time (%f s) and CPU time (%f s) are not credited.", s.elapsed_time,
                s.cpu_time);
    s.elapsed_time = s.checkpoint_elapsed_time = 0;
    s.cpu_time = s.cpu_time_at_start = s.checkpoint_cpu_time = told_cpu_time(d);
    d.checkpoint.snapshot_name.clear();
  }

  wrapper_log("Reporting VM Process ID to VORNA.");
  post_full_status(d);

  double deadline = monotonic_seconds() + online_wait_seconds();
  do {
    // A poll cut short for a request of the client: the loop's first pass obeys it.
    int polled = vm.refresh_state(false);
    if (polled == VBOXMANAGE_CANCELLED) break;
    if (vm.vm_active && !vm.vm_restoring) break;
    // Stopped since its start, it will not come online: the loop's first pass ends the run as
    // for any VM that stopped, instead of the wait blaming the host.
    if (polled == 0 && vm.vm_stopped) break;
    sleep_seconds(1);
  } while (monotonic_seconds() <= deadline);

  vm.lower_vm_priority();
  vm.refresh_state(true);
  if (!vm.vm_active && monotonic_seconds() > deadline) {
    wrapper_log("NOTE: VM failed to enter an online state within the timeout period.");
    wrapper_log("  This might be a temporary problem and so this job will be rescheduled for another time.");
    vm.normal_vm_priority();
    power_off_and_retry_later(d, 86400, "VM Hypervisor failed to enter an online state in a timely fashion.",
                              HYPERVISOR_REPORT::AFTER_STOP);
  }

  hand_floppy_context(d.init_data, vm);
  advertise_web_application(vm.pf_host_port);
  advertise_remote_desktop(vm.remote_desktop_port);

  d.checkpoint.webapi_port = vm.pf_host_port;
  d.checkpoint.remote_desktop_port = vm.remote_desktop_port;
  d.checkpoint.store_times(s.elapsed_time, s.cpu_time);

  vorna_status.reread_app_info = 1;
  return 0;
}
