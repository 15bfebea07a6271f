// The diagnostics' one state record, shared by the start, the trace and the crash handler.
#ifndef TARVANE_DIAGNOSTICS_DIAG_STATE_H
#define TARVANE_DIAGNOSTICS_DIAG_STATE_H

#include <atomic>
#include <cstdio>

#include "diagnostics/diag.h"

struct DIAG_STATE {
  bool started = false;
  DIAG_FLAGS flags = 0;
  char stdout_path[4096] = "";
  char stdout_old[4096] = "";
  char stderr_path[4096] = "";
  char stderr_old[4096] = "";
  FILE* stderr_stream = nullptr;  // the reopened standard streams
  FILE* stdout_stream = nullptr;
  double stderr_bytes = 0;
  double stdout_bytes = 0;
  double stdout_limit = 2097152;
  double stderr_limit = 2097152;
  // Read by the crash handler on whichever thread the signal hits.
  std::atomic<int> crash_exit_status{193};
  char client_dir[4096] = "";
  char symstore[256] = "";
  bool use_proxy = false;
  char proxy_address[256] = "";
  bool aborted = false;
};

DIAG_STATE& diag_state();

#endif
