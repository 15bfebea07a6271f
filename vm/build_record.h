// Whether the VM of this slot was built to the end. A build cut short (a quit, a kill, a host
// crash) leaves a VM that is registered but lacks what the later steps add, a disk say; started
// as it is, it never completes. The record says so, so the next run builds it again.
#ifndef TARVANE_VM_BUILD_RECORD_H
#define TARVANE_VM_BUILD_RECORD_H

#include <string>

constexpr const char* BUILD_RECORD_FILENAME = "vbox_build.xml";

enum class BUILD_STATE {
  UNKNOWN,   // no record, an unreadable one, or one of another VM (a slot from before the record)
  STARTED,   // the build began and did not finish
  FINISHED,
};

// What the record in the working directory says of the VM of that name.
BUILD_STATE read_build_record(const std::string& machine_name);
// Replaces the record whole (synced temporary file and rename). 0 or the write's code.
int write_build_record(const std::string& machine_name, bool finished);

#endif
