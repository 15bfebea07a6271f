// Writes all of size bytes to fd, resuming after interruptions; gives up on any other error.
#ifndef TARVANE_TESTS_REALVBOX_WRITE_ALL_H
#define TARVANE_TESTS_REALVBOX_WRITE_ALL_H

#include <errno.h>
#include <unistd.h>

#include <cstddef>

namespace realvbox {

inline void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace realvbox

#endif
