// The endings that clean the VM up before the run ends (the guest's completion or temporary
// exit, the client's abort, the VM stopping, the job duration running out, the guest's memory
// shortage). Each is recorded in vbox_outcome.xml before its clean-up starts, so a run killed
// during the clean-up is ended the same way by the next run in the slot.
#ifndef TARVANE_WRAPPER_ENDINGS_H
#define TARVANE_WRAPPER_ENDINGS_H

#include <string>

#include "job/vbox_outcome.h"

struct DRIVER;

VBOX_OUTCOME finish_outcome(int status, bool tear_down, bool notice = false, const std::string& message = "");
VBOX_OUTCOME temporary_exit_outcome(int delay, bool notice, const std::string& message);

// The client's abort: the VM torn down, then the finish with 194. It replaces any ending
// recorded before, since the client has the last word.
[[noreturn]] void abort_task(DRIVER& driver);

// "VM Completion File Detected." (or "VM Temporary Exit File Detected."), the guest's file read
// into the driver's state, its message logged; the ending it asks for.
VBOX_OUTCOME read_guest_completion(DRIVER& driver);
VBOX_OUTCOME read_guest_temporary_exit(DRIVER& driver);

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
