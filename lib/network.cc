/*
 * Creates TCP sockets and finds a free port by binding a socket to port 0 and reading back what
 * the kernel assigned. Both functions return 0 or an error code and set their output argument only
 * on success. The probing socket is closed on success and on failure alike.
 */
#include "lib/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/str_util.h"

int create_stream_socket(int family, int& descriptor) {
  int socket_descriptor = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_descriptor < 0) {
    char what[160];
    snprintf(what, sizeof(what), "%s: socket", format_local_time(now_seconds()));
    perror(what);
    return ERR_SOCKET;
  }
  descriptor = socket_descriptor;
  return 0;
}

int find_free_port(bool all_addresses, int& port) {
  int descriptor;
  int result = create_stream_socket(AF_INET, descriptor);
  if (result) return result;
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(all_addresses ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(descriptor, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(descriptor, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) {
    close(descriptor);
    return ERR_BIND;
  }
  // getsockname has replaced the zero port with the assigned one, in network byte order.
  port = ntohs(address.sin_port);
  close(descriptor);
  return 0;
}
