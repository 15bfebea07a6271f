// Lets the client's quit, abort and lost heartbeat reach the driver while a VBoxManage child
// runs: a command still running when such a request waits is ended (vm/child_runner.h), so the
// driver can obey the request instead of waiting for a command that may never return.
#ifndef TARVANE_WRAPPER_CLIENT_REQUESTS_H
#define TARVANE_WRAPPER_CLIENT_REQUESTS_H

// Seconds the commands that obey a request may take in all before they are cut short too, so a
// VirtualBox that hangs on every command still lets the run end (the stop then kills the VM
// process) before the client loses patience. Long enough for the snapshot and the saved state
// of a large VM, which keep the task's progress.
constexpr double OBEY_LIMIT = 30;

// Installs the watch over every child from now on (start-up).
void watch_client_requests();
// The driver is obeying the request: the commands that takes run to their end, or at most
// OBEY_LIMIT seconds from now.
void client_request_taken_up();
// A recorded ending not asked for by the client is under way: from now on no request cuts a
// command short (each keeps its own time limit), since the ending answers the request.
void ending_under_way();
// True when a running command should give way: a quit, abort or lost heartbeat waits and the
// driver has not taken it up, or took it up OBEY_LIMIT seconds ago or more.
bool client_request_pressing();

#endif
