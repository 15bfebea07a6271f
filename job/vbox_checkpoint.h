// The wrapper's own checkpoint (times and host ports, next to the VM snapshot) and the two
// port files it publishes, all under fixed names in the working directory.
#ifndef TARVANE_JOB_VBOX_CHECKPOINT_H
#define TARVANE_JOB_VBOX_CHECKPOINT_H

#include <functional>
#include <string>

constexpr const char* CHECKPOINT_FILENAME = "vbox_checkpoint.xml";
constexpr const char* WEBAPI_FILENAME = "vbox_webapi.xml";
constexpr const char* REMOTE_DESKTOP_FILENAME = "vbox_remote_desktop.xml";
// The name of the snapshot the checkpoint was taken with, beside it.
constexpr const char* CHECKPOINT_SNAPSHOT_FILENAME = "vbox_snapshot.xml";
// Times beyond this many seconds (over 30 years) are no task's.
constexpr double CHECKPOINT_TIME_MAX_SECONDS = 1e9;

struct VBOX_CHECKPOINT {
  double elapsed_time;
  double cpu_time;
  int webapi_port;
  int remote_desktop_port;
  // The snapshot the times belong to; empty when none was taken (or the checkpoint is older
  // than the name's file).
  std::string snapshot_name;

  VBOX_CHECKPOINT() { clear(); }
  void clear();
  // Reads vbox_checkpoint.xml (and the snapshot's name beside it); fields it lacks keep their
  // values. 0; -108 missing or unopenable (normal on a first run, no message); -112 syntax.
  int parse();
  // parse, then the values checked: a time that is not a number, negative or above
  // CHECKPOINT_TIME_MAX_SECONDS, or a port outside 0 (none) to 65535, is refused. A checkpoint
  // that cannot be read or is refused is logged and cleared, as if absent. 0; -108 absent;
  // -112 unreadable or refused.
  int load();
  // Replaces vbox_checkpoint.xml through a synced temporary file and a rename, so a crash
  // leaves the old or the new checkpoint whole; writes each port file only when missing. The
  // snapshot's name goes first (or its file is removed when there is none), so a kill in
  // between leaves a name newer than the times, never times the snapshot does not hold.
  // 0, or the first failure's code (the remaining files are still attempted). file_result,
  // when given, gets that of the checkpoint itself (the name and the times): 0 once both are
  // durably in place.
  int store(int* file_result = nullptr);
  int store_times(double elapsed, double cpu, int* file_result = nullptr);
};

class TEXT_STREAM;

// Writes final_name through a synced temporary file beside it and a rename, so a crash leaves
// the old or the whole new content. 0, -108, the flush's code, or -109 (rename).
int replace_file(const char* final_name, const std::function<void(TEXT_STREAM&)>& print);

// Test seam: called once the new content of a file is written and synced, just before it
// replaces the old file (by its final name). Returning false abandons that replacement, as a
// crash at that moment would. nullptr (the default) never abandons. Returns the previous hook.
using CHECKPOINT_REPLACE_HOOK = bool (*)(const char* final_name);
CHECKPOINT_REPLACE_HOOK install_checkpoint_replace_hook(CHECKPOINT_REPLACE_HOOK hook);

#endif
