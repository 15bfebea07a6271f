// The wrapper's own checkpoint (times and host ports, next to the VM snapshot) and the two
// port files it publishes, all under fixed names in the working directory.
#ifndef TARVANE_JOB_VBOX_CHECKPOINT_H
#define TARVANE_JOB_VBOX_CHECKPOINT_H

#include <functional>

constexpr const char* CHECKPOINT_FILENAME = "vbox_checkpoint.xml";
constexpr const char* WEBAPI_FILENAME = "vbox_webapi.xml";
constexpr const char* REMOTE_DESKTOP_FILENAME = "vbox_remote_desktop.xml";

struct VBOX_CHECKPOINT {
  double elapsed_time;
  double cpu_time;
  int webapi_port;
  int remote_desktop_port;

  VBOX_CHECKPOINT() { clear(); }
  void clear();
  // Reads vbox_checkpoint.xml; fields it lacks keep their values.
  // 0; -108 missing or unopenable (normal on a first run, no message); -112 syntax.
  int parse();
  // Replaces vbox_checkpoint.xml through a synced temporary file and a rename, so a crash
  // leaves the old or the new checkpoint whole; writes each port file only when missing.
  // 0, or the first failure's code (the remaining files are still attempted). file_result,
  // when given, gets vbox_checkpoint.xml's own: 0 once it is durably replaced.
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
