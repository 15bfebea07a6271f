// How the driver ends a run that should be retried later.
#ifndef TARVANE_WRAPPER_DRIVER_EXIT_H
#define TARVANE_WRAPPER_DRIVER_EXIT_H

// vorna_temporary_exit, which ends the process. When its marker cannot be written it returns;
// going on could then read a powered-off VM as a finished task and hand the project a bogus
// result, so the run ends here without any finish marker and the client starts it again.
[[noreturn]] void driver_temporary_exit(int delay, const char* reason, bool notice);

// The same for an ending recorded in the outcome record, which is removed once the marker is
// written (vorna_temporary_exit ends the process then, so at exit) and kept when it is not: a
// kill in between leaves both, and the next run only repeats the temporary exit.
[[noreturn]] void driver_recorded_temporary_exit(int delay, const char* reason, bool notice);

// When the last VBoxManage could not be started for want of processes or memory on the host,
// logs it and makes a temporary exit that says so: nothing is known then about VirtualBox or
// the guest. Otherwise returns.
void exit_if_host_cannot_start_vboxmanage();

#endif
