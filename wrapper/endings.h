// The ways a run ends once the VM may exist: an ending is an outcome (a finish or a temporary
// exit) and how the VM is stopped, and end_run is the one place that carries it out. Endings
// that clean the VM up (the guest's completion or temporary exit, the client's abort, the VM
// stopping, the job duration running out, the guest's memory shortage) are recorded in
// vbox_outcome.xml before their clean-up starts, so a run killed during the clean-up is ended
// the same way by the next run in the slot.
#ifndef TARVANE_WRAPPER_ENDINGS_H
#define TARVANE_WRAPPER_ENDINGS_H

#include <string>

#include "job/vbox_outcome.h"
#include "wrapper/shared_exchange.h"

struct DRIVER;

VBOX_OUTCOME finish_outcome(int status, bool tear_down, bool notice = false, const std::string& message = "");
VBOX_OUTCOME temporary_exit_outcome(int delay, bool notice, const std::string& message);

// How an ending stops the VM.
enum class VM_STOP {
  TEAR_DOWN,                  // power off, unregister with the media deleted
  POWER_OFF,                  // the VM stays registered
  CHECKPOINT_THEN_POWER_OFF,  // a snapshot and the wrapper checkpoint first
  CHECKPOINT_THEN_SAVE,       // the same, then the VM's state is saved (a power-off if that fails)
};

// VirtualBox's logs to standard error, before or after the VM is stopped.
enum class HYPERVISOR_REPORT { NONE, BEFORE_STOP, AFTER_STOP };

struct ENDING {
  VBOX_OUTCOME outcome;
  VM_STOP stop = VM_STOP::TEAR_DOWN;
  // Recorded before the clean-up (a recorded temporary exit also drops the guest's file).
  bool recorded = true;
  // The trickles and uploads the guest left are handed on first (before the record).
  bool last_look = true;
  // The client's quit or abort, which the ending answers: its commands are cut short once they
  // have taken the client's patience. A recorded ending's clean-up runs to the end with its
  // own time limits, whatever the client asks meanwhile; only the snapshot before a power-off,
  // which keeps work and cleans nothing up, may still be cut (an abort then ends the task).
  bool obeys_client = false;
  // An unrecorded temporary exit's reason, given to the client without notice.
  const char* reason = nullptr;
  HYPERVISOR_REPORT report = HYPERVISOR_REPORT::NONE;
  bool include_logs = true;
  const char* stopped_note = nullptr;  // logged once the VM is stopped, before the report
};

// Carries the ending out and ends the process.
[[noreturn]] void end_run(DRIVER& driver, const ENDING& ending);

// A clean-up that needs no record: the VM powered off (VirtualBox's logs reported after it with
// AFTER_STOP), then a temporary exit with the reason.
[[noreturn]] void power_off_and_retry_later(DRIVER& driver, int delay, const char* reason,
                                            HYPERVISOR_REPORT report = HYPERVISOR_REPORT::NONE);

// The wrapper checkpoint with the VM's current CPU time (never less than before): 0 once the
// checkpoint itself (snapshot name and times) is durably written, else that code, logged once
// until a checkpoint is written again.
int store_checkpoint(DRIVER& driver);
// A snapshot and, when it was taken and its checkpoint written, the checkpoint told to the
// client; the snapshot's result.
int take_checkpoint(DRIVER& driver);

// The client's abort: the VM torn down, then the finish with 194. It replaces any ending
// recorded before, since the client has the last word.
[[noreturn]] void abort_task(DRIVER& driver);

// The ending the guest asks for in report ("VM Completion File Detected." or "VM Temporary Exit
// File Detected.", its message logged), copied into the driver's state.
ENDING guest_ending(DRIVER& driver, const GUEST_REPORT& report);

// Writes the record; a failure is logged and the ending goes on.
void record_outcome(const VBOX_OUTCOME& outcome);
// The finish (with the message as a note when notice is set) or the temporary exit (with the
// message as its reason when notice is set). A temporary exit's record goes once its marker is
// written; a finish's stays, so the task ends the same way however often it is started again.
[[noreturn]] void deliver_outcome(const VBOX_OUTCOME& outcome);

// At start-up, before any VM is built or started: an ending an earlier run recorded, or a
// completion or temporary-exit file the guest left, is completed (clean-up, then the end).
// Returns when there is none.
void complete_earlier_ending(DRIVER& driver);

#endif
