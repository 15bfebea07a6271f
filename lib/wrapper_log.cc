/*
 * Formats a printf-style message in memory at whatever length it needs, then writes it to standard
 * error behind a time and process id.
 */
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
  // The measuring pass consumes its argument list, so the writing pass needs one of its own.
  va_copy(copy, args);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(length > 0 ? length : 0, '\0');
  // The extra byte is the string's own terminator, which vsnprintf overwrites with another NUL.
  if (length > 0) vsnprintf(&message[0], message.size() + 1, format, args);
  va_end(args);

  char stamp[256];
  time_t now = static_cast<time_t>(now_seconds());
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  // One fprintf so the line is written whole.
  fprintf(stderr, "%s (%d): %s\n", stamp, static_cast<int>(getpid()), message.c_str());
  fflush(stderr);
  return length > 0 ? length : 0;
}

double unit_random() { return rand() / 2147483647.0; }
