/*
 * Builds the record of how a run ends, stores it, cleans up the VM and hands the result to the
 * client. An ending passes through record_outcome, then the clean-up, then deliver_outcome, which
 * does not return, so anything still to be done has to come before it. complete_earlier_ending
 * goes through the same steps at start-up, taking the outcome from the stored record or, failing
 * that, from the guest's own files.
 */
#include "wrapper/endings.h"

#include "api/vorna_api.h"
#include "lib/error_codes.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"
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

void abort_task(DRIVER& d) {
  VBOX_OUTCOME aborted = finish_outcome(194, true);
  record_outcome(aborted);
  d.vm->normal_vm_priority();
  d.vm->tear_down();
  d.vm->report_hypervisor_logs(true);
  deliver_outcome(aborted);
}

VBOX_OUTCOME read_guest_completion(DRIVER& d) {
  DRIVER_STATE& s = d.state;
  wrapper_log("VM Completion File Detected.");
  load_completion_file(*d.vm, s.guest_exit_status, s.notice_flag, s.guest_message);
  // Just the logged copy of the message goes through visible_text; the outcome carries the text as
  // it was read.
  if (!s.guest_message.empty()) wrapper_log("VM Completion Message: %s.", visible_text(s.guest_message, true).c_str());
  return finish_outcome(s.guest_exit_status, true, s.notice_flag, s.guest_message);
}

VBOX_OUTCOME read_guest_temporary_exit(DRIVER& d) {
  DRIVER_STATE& s = d.state;
  wrapper_log("VM Temporary Exit File Detected.");
  load_temporary_exit_file(*d.vm, s.restart_delay, s.notice_flag, s.guest_message);
  if (!s.guest_message.empty()) wrapper_log("VM Temporary Exit Message: %s.", visible_text(s.guest_message, true).c_str());
  return temporary_exit_outcome(s.restart_delay, s.notice_flag, s.guest_message);
}

void complete_earlier_ending(DRIVER& d) {
  VBOX_BASE& vm = *d.vm;
  VBOX_OUTCOME outcome;
  int rc = outcome.parse();
  if (rc == 0) {
    wrapper_log("Completing the ending an earlier run recorded.");
  } else {
    // ERR_FOPEN is taken to mean there is no record and stays quiet. Any other error is logged,
    // then handled as if there were no record.
    if (rc != ERR_FOPEN) wrapper_log("ERROR: Cannot read %s (%s); ignoring it.", OUTCOME_FILENAME, error_text(rc));
    // The guest's own report outlives a run killed before it recorded its ending.
    if (has_completion_file(vm)) {
      // Completion is looked for first, so it wins when the guest left both files.
      outcome = read_guest_completion(d);
    } else if (has_temporary_exit_file(vm)) {
      outcome = read_guest_temporary_exit(d);
    } else {
      return;
    }
    // A recorded ending had its last look; this one may have been cut short before it.
    pass_guest_files_before_ending(vm);
    record_outcome(outcome);
    // Dropped after the recording step, so a kill between the two still finds the guest's request
    // on disk.
    if (outcome.temporary_exit) drop_temporary_exit_file(vm);
  }
  // Whatever the earlier run left: a VM still running, stuck, half removed or gone.
  vm.target_vm = vm.machine_name;
  vm.refresh_state(false);
  if (outcome.tear_down) {
    vm.tear_down();
  } else {
    vm.power_down();
  }
  deliver_outcome(outcome);
}
