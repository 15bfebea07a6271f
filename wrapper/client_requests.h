// Lets the client's quit, abort and lost heartbeat reach the driver while a VBoxManage child
// runs: a command still running when such a request waits is ended (vm/child_runner.h), so the
// driver can obey the request instead of waiting for a command that may never return.
#ifndef TARVANE_WRAPPER_CLIENT_REQUESTS_H
#define TARVANE_WRAPPER_CLIENT_REQUESTS_H

// Installs the watch over every child from now on (start-up).
void watch_client_requests();
// The driver is obeying the request: the commands that takes run to their end.
void client_request_taken_up();
// A quit, abort or lost heartbeat waits and the driver has not taken it up.
bool client_request_waiting();

#endif
