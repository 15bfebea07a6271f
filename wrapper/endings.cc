#include "wrapper/endings.h"

#include "api/vorna_api.h"
#include "lib/error_codes.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_base.h"
#include "wrapper/client_requests.h"
#include "wrapper/driver.h"
#include "wrapper/driver_exit.h"
#include "wrapper/shared_exchange.h"

VBOX_OUTCOME finish_outcome(int status, bool tear_down, bool notice, const std::string& message) {
  VBOX_OUTCOME outcome;
  outcome.status = status;
  outcome.tear_down = tear_down;
  outcome.notice = notice;
  outcome.message = message;
  return outcome;
}

// The delay travels in the status field, which deliver_outcome passes on as a delay once
// temporary_exit is set. tear_down stays false, so complete_earlier_ending powers the VM down
// instead of tearing it down.
VBOX_OUTCOME temporary_exit_outcome(int delay, bool notice, const std::string& message) {
  VBOX_OUTCOME outcome = finish_outcome(delay, false, notice, message);
  outcome.temporary_exit = true;
  return outcome;
}

void record_outcome(const VBOX_OUTCOME& outcome) {
  int rc = outcome.store();
  if (rc) {
    wrapper_log("ERROR: Cannot record how this run ends (%s); a kill during the clean-up would lose it.",
                error_text(rc));
  }
}

void deliver_outcome(const VBOX_OUTCOME& outcome) {
  if (outcome.temporary_exit) {
    driver_recorded_temporary_exit(outcome.status, outcome.notice ? outcome.message.c_str() : nullptr,
                                   outcome.notice);
  }
  if (outcome.notice) vorna_finish_with_note(outcome.status, outcome.message.c_str(), outcome.notice);
  vorna_finish(outcome.status);
}

// CPU time is otherwise read every tenth pass only: a checkpoint stored in between (the first
// passes included, where it is still 0 and the next run would not restore the snapshot) gets
// a fresh reading. A VM process that can no longer be read never takes time back.
// Only a checkpoint durably written may be told to the client, or a restart would report less
// CPU time than the client was given (a full disk, say).
int store_checkpoint(DRIVER& d) {
  DRIVER_STATE& s = d.state;
  double now = s.cpu_time_at_start + d.vm->vm_cpu_seconds();
  if (now > s.cpu_time) s.cpu_time = now;
  d.checkpoint.snapshot_name = d.vm->last_snapshot_name;
  int written = ERR_FOPEN;
  d.checkpoint.store_times(s.elapsed_time, s.cpu_time, &written);
  if (written == 0) {
    s.checkpoint_failure_logged = false;
    return 0;
  }
  if (!s.checkpoint_failure_logged) {
    wrapper_log("ERROR: The checkpoint file %s cannot be written: %s (%d). The checkpoint is not reported.",
                CHECKPOINT_FILENAME, error_text(written), written);
    s.checkpoint_failure_logged = true;
  }
  return written;
}

int take_checkpoint(DRIVER& d) {
  int snapshot = d.vm->take_checkpoint_snapshot(d.state.elapsed_time);
  if (snapshot == 0 && store_checkpoint(d) == 0) vorna_checkpoint_done();
  return snapshot;
}

void end_run(DRIVER& d, const ENDING& e) {
  VBOX_BASE& vm = *d.vm;
  // From here on a request of the client is answered by this ending. A retry later that is
  // not recorded only powers the VM off, which the next run does as well: a request still
  // cuts its commands, so a VirtualBox that hangs cannot hold the run.
  bool checkpoint_first = e.stop == VM_STOP::CHECKPOINT_THEN_POWER_OFF;
  if (e.obeys_client) {
    client_request_taken_up();
  } else if (e.recorded && !checkpoint_first) {
    ending_under_way();
  }
  if (e.last_look) pass_guest_files_before_ending(vm);
  if (e.recorded) {
    VBOX_OUTCOME outcome = e.outcome;
    outcome.vm_name = vm.machine_name;
    record_outcome(outcome);
    // Recorded before the guest's file goes: one of the two is always there to be found.
    if (e.outcome.temporary_exit) drop_temporary_exit_file(vm);
  }
  // A VM that has stopped has no process left to renice.
  if (vm.vm_active) vm.normal_vm_priority();
  if (e.report == HYPERVISOR_REPORT::BEFORE_STOP) vm.report_hypervisor_logs(e.include_logs);
  switch (e.stop) {
    case VM_STOP::TEAR_DOWN:
      vm.tear_down();
      break;
    case VM_STOP::POWER_OFF:
      vm.power_down();
      break;
    case VM_STOP::CHECKPOINT_THEN_POWER_OFF:
      // The snapshot only keeps the guest's work: a request of the client may still cut it
      // (a hung one would hold the run for its whole time limit), and an abort then overrides
      // the guest's wish. The clean-up after it runs to its end.
      if (take_checkpoint(d) == VBOXMANAGE_CANCELLED && vorna_status.abort_request) abort_task(d);
      if (e.recorded) ending_under_way();
      vm.power_down();
      break;
    case VM_STOP::CHECKPOINT_THEN_SAVE:
      take_checkpoint(d);
      vm.save_and_halt();
      break;
  }
  if (e.stopped_note) wrapper_log("%s", e.stopped_note);
  if (e.report == HYPERVISOR_REPORT::AFTER_STOP) vm.report_hypervisor_logs(e.include_logs);
  if (!e.recorded && e.outcome.temporary_exit) {
    driver_temporary_exit(e.outcome.status, e.outcome.notice ? e.outcome.message.c_str() : e.reason,
                          e.outcome.notice);
  }
  deliver_outcome(e.outcome);
}

void power_off_and_retry_later(DRIVER& d, int delay, const char* reason, HYPERVISOR_REPORT report) {
  ENDING e;
  e.outcome = temporary_exit_outcome(delay, false, "");
  e.stop = VM_STOP::POWER_OFF;
  e.recorded = false;
  e.last_look = false;
  e.reason = reason;
  e.report = report;
  end_run(d, e);
}

void abort_task(DRIVER& d) {
  ENDING e;
  e.outcome = finish_outcome(194, true);
  e.last_look = false;
  e.obeys_client = true;
  e.report = HYPERVISOR_REPORT::AFTER_STOP;
  end_run(d, e);
}

ENDING guest_ending(DRIVER& d, const GUEST_REPORT& report) {
  DRIVER_STATE& s = d.state;
  s.notice_flag = report.notice;
  s.guest_message = report.message;
  std::string shown = visible_text(s.guest_message, true);
  ENDING e;
  if (report.asks == GUEST_REPORT::ASKS::COMPLETION) {
    wrapper_log("VM Completion File Detected.");
    s.guest_exit_status = report.value;
    if (!s.guest_message.empty()) wrapper_log("VM Completion Message: %s.", shown.c_str());
    e.outcome = finish_outcome(s.guest_exit_status, true, s.notice_flag, s.guest_message);
  } else {
    wrapper_log("VM Temporary Exit File Detected.");
    s.restart_delay = report.value;
    if (!s.guest_message.empty()) wrapper_log("VM Temporary Exit Message: %s.", shown.c_str());
    e.outcome = temporary_exit_outcome(s.restart_delay, s.notice_flag, s.guest_message);
    e.stop = VM_STOP::CHECKPOINT_THEN_POWER_OFF;
  }
  return e;
}

void complete_earlier_ending(DRIVER& d) {
  VBOX_BASE& vm = *d.vm;
  ENDING e;
  int rc = e.outcome.parse();
  if (rc == 0 && e.outcome.vm_name != vm.machine_name) {
    // Obeyed, it would end this task without ever starting it, and delete its disk.
    wrapper_log("NOTE: %s belongs to another task (VM '%s', this task's is '%s'); it is removed and ignored.",
                OUTCOME_FILENAME, visible_text(e.outcome.vm_name, false).c_str(), vm.machine_name.c_str());
    VBOX_OUTCOME::drop();
    rc = ERR_FOPEN;
  }
  if (rc == 0) {
    wrapper_log("Completing the ending an earlier run recorded.");
    // A recorded ending had its last look; recording it again changes nothing.
    e.last_look = false;
  } else {
    if (rc != ERR_FOPEN) wrapper_log("ERROR: Cannot read %s (%s); ignoring it.", OUTCOME_FILENAME, error_text(rc));
    // The guest's own report outlives a run killed before it recorded its ending.
    GUEST_REPORT report = read_guest_report(vm, d.state.notice_flag);
    if (report.asks == GUEST_REPORT::ASKS::NOTHING) return;
    e = guest_ending(d, report);
  }
  // Whatever the earlier run left: a VM still running, stuck, half removed or gone. Its
  // checkpoint, if any, was the earlier run's to take.
  e.stop = e.outcome.tear_down ? VM_STOP::TEAR_DOWN : VM_STOP::POWER_OFF;
  vm.target_vm = vm.machine_name;
  vm.refresh_state(false);
  end_run(d, e);
}
