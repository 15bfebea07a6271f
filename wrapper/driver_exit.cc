#include "wrapper/driver_exit.h"

#include <cstdlib>
#include <cstring>

#include "api/vorna_api.h"
#include "job/vbox_outcome.h"
#include "lib/error_codes.h"
#include "lib/wrapper_log.h"
#include "vm/vbm_runner.h"

namespace {

bool drop_outcome_at_exit = false;

void drop_delivered_outcome() {
  if (drop_outcome_at_exit) VBOX_OUTCOME::drop();
}

}  // namespace

void driver_temporary_exit(int delay, const char* reason, bool notice) {
  int rc = vorna_temporary_exit(delay, reason, notice);
  // Cleared before runtime_exit, so an exit handler run there keeps the record for the next run.
  drop_outcome_at_exit = false;
  wrapper_log("ERROR: Cannot record the temporary exit (%s); ending this run unfinished.", error_text(rc));
  runtime_exit(0);
}

void driver_recorded_temporary_exit(int delay, const char* reason, bool notice) {
  static bool registered = std::atexit(drop_delivered_outcome) == 0;
  drop_outcome_at_exit = registered;
  // Without the exit handler a record left behind would repeat this exit for ever.
  if (!registered) VBOX_OUTCOME::drop();
  driver_temporary_exit(delay, reason, notice);
}

void exit_if_host_cannot_start_vboxmanage() {
  int shortage = last_vboxmanage_host_shortage();
  if (!shortage) return;
  // A shortage of processes or memory passes; a day's wait would be out of all proportion.
  const int retry_delay = 600;
  wrapper_log("The host could not start VBoxManage (%s). Rescheduling execution for a later date.",
              strerror(shortage));
  driver_temporary_exit(retry_delay, "The host had no process or memory to spare for VirtualBox.", false);
}
