// The monitoring loop: one pass a second until the task ends. Every way out is a finish or a
// temporary exit through the client runtime.
#include <cstdio>

#include "api/vorna_api.h"
#include "lib/clock.h"
#include "lib/numbers.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_base.h"
#include "wrapper/client_requests.h"
#include "wrapper/driver.h"
#include "wrapper/driver_exit.h"
#include "wrapper/endings.h"
#include "wrapper/shared_exchange.h"

namespace {

const char kUnmanageable[] = "VM job unmanageable, restarting later.";

// Steps 2 to 10 of a pass: what may end the run whether suspended or not. Returns true when
// the client keeps the task suspended (the running steps are skipped).
bool watch_run(DRIVER& d) {
  VBOX_BASE& vm = *d.vm;
  DRIVER_STATE& s = d.state;

  int polled = vm.refresh_state(true);
  // A poll cut short for the client's quit, abort or silence is no lost contact: the request
  // is obeyed below.
  if (polled && polled != VBOXMANAGE_CANCELLED) {
    wrapper_log("ERROR: Tarvane lost communication with VirtualBox, rescheduling task for a later time.");
    power_off_and_retry_later(d, 86400, kUnmanageable);
  }

  if (vm.enable_graphics_support) vorna_store_graphics_status(s.cpu_time, s.elapsed_time, s.fraction_done);

  if (vorna_status.no_heartbeat || vorna_status.quit_request) {
    log_quit_signal();
    ENDING quit;
    quit.outcome = temporary_exit_outcome(86400, false, "");
    quit.stop = vm.enable_vm_savestate_usage ? VM_STOP::CHECKPOINT_THEN_SAVE : VM_STOP::POWER_OFF;
    quit.recorded = false;
    quit.last_look = false;
    quit.obeys_client = true;
    end_run(d, quit);
  }

  if (vorna_status.abort_request) abort_task(d);

  GUEST_REPORT guest = read_guest_report(vm, s.notice_flag);
  if (guest.asks != GUEST_REPORT::ASKS::NOTHING) end_run(d, guest_ending(d, guest));

  if (!vm.vm_active) {
    if (vm.log_shows_host_memory_shortage()) {
      wrapper_log("NOTE: VirtualBox has failed to allocate enough memory to continue.");
      wrapper_log("  This might be a temporary problem and so this job will be rescheduled for another time.");
      // Its process may linger yet.
      vm.normal_vm_priority();
      power_off_and_retry_later(d, 86400, "VM Hypervisor was unable to allocate enough memory.");
    }
    // Taken before the tear-down: powering off a VM stuck in Guru Meditation clears the flag.
    bool premature = vm.vm_crashed || vm.job_duration > s.elapsed_time;
    int status = 0;
    if (premature) {
      vm.poll_exit_status(s.guest_exit_status);
      status = s.guest_exit_status ? s.guest_exit_status : 194;
    }
    ENDING stopped;
    stopped.outcome = finish_outcome(status, true);
    stopped.report = HYPERVISOR_REPORT::AFTER_STOP;
    stopped.include_logs = premature;
    stopped.stopped_note = premature ? "VM Premature Shutdown Detected." : "Virtual machine exited.";
    end_run(d, stopped);
  }
  if (vm.log_shows_guest_memory_shortage()) {
    wrapper_log("ERROR: VM reports there is not enough memory to finish the task.");
    ENDING short_of_memory;
    short_of_memory.outcome = finish_outcome(205, false);
    short_of_memory.stop = VM_STOP::POWER_OFF;
    short_of_memory.report = HYPERVISOR_REPORT::BEFORE_STOP;
    end_run(d, short_of_memory);
  }

  if (vorna_status.suspended) {
    if (!vm.vm_paused && vm.pause_machine() == VBOX_CODE_SESSION_LOCKED) {
      wrapper_log("ERROR: VM task failed to pause, rescheduling task for a later time.");
      power_off_and_retry_later(d, 86400, kUnmanageable);
    }
    return true;
  }
  if (vm.vm_paused && vm.resume_machine() == VBOX_CODE_SESSION_LOCKED) {
    wrapper_log("ERROR: VM task failed to resume, rescheduling task for a later time.");
    power_off_and_retry_later(d, 86400, kUnmanageable);
  }
  return false;
}

// Steps 11 to 18: accounting, progress, reports, checkpoints and preferences.
void advance_run(DRIVER& d) {
  VBOX_BASE& vm = *d.vm;
  DRIVER_STATE& s = d.state;

  if (s.tick % 10 == 0) {
    s.cpu_time = s.cpu_time_at_start + vm.vm_cpu_seconds();
    pass_trickle_files(vm);
    pass_intermediate_uploads(vm);
  }

  if (vm.job_duration != 0) {
    s.fraction_done = s.elapsed_time / vm.job_duration;
  } else if (!vm.fraction_done_filename.empty()) {
    load_fraction_done(vm, s.fraction_done);
  }
  if (s.fraction_done > 1) s.fraction_done = 1;

  vorna_post_status(s.cpu_time, s.checkpoint_cpu_time, s.fraction_done);

  if (s.elapsed_time - s.status_report_mark >= 6000) {
    s.status_report_mark = s.elapsed_time;
    if (vm.job_duration != 0) wrapper_log("Status Report: Job Duration: '%f'", vm.job_duration);
    if (s.elapsed_time != 0) wrapper_log("Status Report: Elapsed Time: '%f'", s.elapsed_time);
    wrapper_log("Status Report: CPU Time: '%f'", s.cpu_time);
    if (d.init_data.global_preferences.daily_xfer_limit_mb != 0) {
      wrapper_log("Status Report: Network Bytes Sent (Total): '%f'", s.bytes_sent);
      wrapper_log("Status Report: Network Bytes Received (Total): '%f'", s.bytes_received);
    }
    vm.report_hypervisor_status();
  }

  if (vorna_checkpoint_due() &&
      (s.elapsed_time >= s.checkpoint_elapsed_time + s.effective_checkpoint_interval + s.checkpoint_offset ||
       vm.disable_automatic_checkpoints)) {
    if (s.checkpoint_offset > 0) s.checkpoint_offset = 0;
    int rc = vm.take_checkpoint_snapshot(s.elapsed_time);
    // Cut short for the client's request: no checkpoint this time; the next pass obeys the
    // request (with a snapshot of its own when the job saves its state).
    if (rc == VBOXMANAGE_CANCELLED) {
      vorna_leave_critical();
      return;
    }
    if (rc) {
      wrapper_log("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)", rc);
      power_off_and_retry_later(d, 86400, kUnmanageable);
    }
    s.checkpoint_elapsed_time = s.elapsed_time;
    if (store_checkpoint(d) == 0) {
      s.checkpoint_cpu_time = s.cpu_time;
      vorna_checkpoint_done();
    } else {
      vorna_checkpoint_skipped();  // the next try comes an interval later
    }
  }

  if (s.trickle_interval != 0) send_elapsed_trickle(s.elapsed_time, s.trickle_interval);

  if (vorna_status.reread_app_info) {
    vorna_status.reread_app_info = 0;
    wrapper_log("Preference change detected");
    vorna_reload_init_data();
    vorna_copy_init_data(d.init_data);
    apply_resource_limits(d.init_data, vm);
    s.effective_checkpoint_interval = d.init_data.checkpoint_period;
    if (vm.minimum_checkpoint_interval > s.effective_checkpoint_interval) {
      s.effective_checkpoint_interval = vm.minimum_checkpoint_interval;
    }
    wrapper_log(
        "Setting checkpoint interval to %d seconds. (Higher value of (Preference: %d seconds) or "
        "(Vbox_job.xml: %d seconds))",
        truncate_to_int(s.effective_checkpoint_interval), truncate_to_int(d.init_data.checkpoint_period),
        truncate_to_int(vm.minimum_checkpoint_interval));
  }

  if (vm.job_duration != 0 && s.elapsed_time > vm.job_duration) {
    // The output file comes first, so the recorded finish never stands without it.
    if (vm.enable_mirel_dataformat) {
      if (FILE* output = fopen("output", "we")) {
        fputs("Work Unit completed!\n", output);
        fclose(output);
      }
    }
    ENDING over;
    over.outcome = finish_outcome(0, true);
    end_run(d, over);
  }
}

// Steps 19 to 21: network suspension and byte counters, suspended or not.
void follow_network(DRIVER& d) {
  VBOX_BASE& vm = *d.vm;
  DRIVER_STATE& s = d.state;
  if (vm.enable_network) {
    if (vorna_status.network_suspended && !vm.network_blocked) {
      vm.set_network_enabled(false);
    } else if (!vorna_status.network_suspended && vm.network_blocked) {
      vm.set_network_enabled(true);
    }
  }
  if (d.init_data.global_preferences.daily_xfer_limit_mb != 0 && vm.enable_network && !vm.vm_paused) {
    s.byte_poll_countdown -= 1;
    if (s.byte_poll_countdown <= 0) {
      s.byte_poll_countdown = 600;
      double bytes = 0;
      if (vm.count_bytes_sent(bytes) == 0 && bytes != s.bytes_sent) {
        s.bytes_sent = bytes;
        s.byte_counts_changed = true;
      }
      if (vm.count_bytes_received(bytes) == 0 && bytes != s.bytes_received) {
        s.bytes_received = bytes;
        s.byte_counts_changed = true;
      }
    }
  }
  if (s.byte_counts_changed && post_full_status(d) == 0) {
    s.byte_counts_changed = false;
  }
}

}  // namespace

void apply_resource_limits(const TASK_INIT_DATA& init_data, VBOX_BASE& vm) {
  const GLOBAL_PREFS& prefs = init_data.global_preferences;
  double cap = prefs.cpu_usage_limit;
  if (cap == 0) cap = 100;
  if (cap < 1) cap = 1;
  vm.set_cpu_cap(truncate_to_int(cap));

  double limit = prefs.max_bytes_sec_up;
  if (prefs.max_bytes_sec_down != 0 && (limit == 0 || limit > prefs.max_bytes_sec_down)) {
    limit = prefs.max_bytes_sec_down;
  }
  if (limit != 0) vm.set_network_limit(truncate_to_int(limit / 1024));
}

void monitor_pass(DRIVER& d) {
  DRIVER_STATE& s = d.state;
  // Passes are due a whole second apart on the monotonic clock, so a late wake-up or a slow
  // pass shortens the next pause instead of shifting every later pass.
  double due = s.next_pass_due > 0 ? s.next_pass_due : monotonic_seconds();
  s.tick += 1;
  bool suspended = watch_run(d);
  if (!suspended) advance_run(d);
  follow_network(d);

  double now = monotonic_seconds();
  double length = now - due;
  double credit = 1;
  if (length < 0 || length > 60) {
    s.next_pass_due = now + 1;  // a stall this long is not counted: start afresh
  } else if (length < 1) {
    s.next_pass_due = due + 1;
  } else {
    s.next_pass_due = now;  // an overlong pass is not made up
    credit = length;
  }
  sleep_until(s.next_pass_due);
  if (!vorna_status.suspended && !d.vm->vm_paused) s.elapsed_time += credit;
}

void run_monitoring_loop(DRIVER& d) {
  for (;;) monitor_pass(d);
}
