// TCP sockets and a port the kernel picks as free at the moment of asking.
#ifndef TARVANE_LIB_NETWORK_H
#define TARVANE_LIB_NETWORK_H

// A close-on-exec TCP stream socket of the address family. 0, or -153 after printing
// "<local time>: socket: <system error>" to standard error.
int create_stream_socket(int family, int& descriptor);

// 0 with a port that is free now but not reserved (another process may take it before it is
// used). Binds 127.0.0.1 unless all_addresses. -153 no socket, -180 bind failed.
int find_free_port(bool all_addresses, int& port);

#endif
