#include "lib/wrapper_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/clock.h"

int wrapper_log(const char* format, ...) {
  if (!format) return 0;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Most lines fit the buffer and are formatted once; a longer one is formatted again whole.
  char buffer[1024];
  int length = vsnprintf(buffer, sizeof(buffer), format, copy);
  va_end(copy);
  std::string longer;
  const char* message = buffer;
  if (length >= static_cast<int>(sizeof(buffer))) {
    longer.assign(static_cast<size_t>(length), '\0');
    vsnprintf(&longer[0], longer.size() + 1, format, args);
    message = longer.c_str();
  } else if (length < 0) {
    buffer[0] = '\0';
  }
  va_end(args);

  char stamp[256];
  time_t now = static_cast<time_t>(now_seconds());
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  // One fprintf so the line is written whole.
  fprintf(stderr, "%s (%d): %s\n", stamp, static_cast<int>(getpid()), message);
  fflush(stderr);
  return length > 0 ? length : 0;
}

double unit_random() { return rand() / 2147483647.0; }
