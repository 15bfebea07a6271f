// How a run ends, recorded before the clean-up that comes ahead of the end: a run killed during
// that clean-up leaves the record, and the next run in the slot completes the clean-up and ends
// the task the same way instead of rebuilding a VM that is half gone.
#ifndef TARVANE_JOB_VBOX_OUTCOME_H
#define TARVANE_JOB_VBOX_OUTCOME_H

#include <string>

constexpr const char* OUTCOME_FILENAME = "vbox_outcome.xml";

struct VBOX_OUTCOME {
  bool temporary_exit = false;  // else a finish
  int status = 0;               // the finish's status, or the temporary exit's delay
  bool notice = false;          // the message goes to the user (note or reason)
  std::string message;
  bool tear_down = false;       // the clean-up: tear the VM down, or only power it off
  // The task's VM, which its result name decides: a record left by another task (a slot not
  // emptied, a task folder copied by hand) is told apart by it. Empty in records written
  // before it was kept.
  std::string vm_name;

  // Reads the record. 0; -108 when there is none (no message); -112 when it is unreadable.
  int parse();
  // Replaces the record whole (synced temporary file and rename). 0 or the write's code.
  int store() const;
  // Removes the record; 0 also when there was none.
  static int drop();
};

#endif
