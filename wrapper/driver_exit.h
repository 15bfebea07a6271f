// How the driver ends a run that should be retried later.
#ifndef TARVANE_WRAPPER_DRIVER_EXIT_H
#define TARVANE_WRAPPER_DRIVER_EXIT_H

// vorna_temporary_exit, which ends the process. When its marker cannot be written it returns;
// going on could then read a powered-off VM as a finished task and hand the project a bogus
// result, so the run ends here without any finish marker and the client starts it again.
[[noreturn]] void driver_temporary_exit(int delay, const char* reason, bool notice);

#endif
