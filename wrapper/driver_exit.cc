#include "wrapper/driver_exit.h"

#include "api/vorna_api.h"
#include "lib/error_codes.h"
#include "lib/wrapper_log.h"

void driver_temporary_exit(int delay, const char* reason, bool notice) {
  int rc = vorna_temporary_exit(delay, reason, notice);
  wrapper_log("ERROR: Cannot record the temporary exit (%s); ending this run unfinished.", error_text(rc));
  runtime_exit(0);
}
