#include "lib/str_util.h"

#include <cstring>
#include <ctime>

const char* format_local_time(double t) {
  static char stamp[100];
  if (t == 0) {
    copy_bounded(stamp, "---", sizeof(stamp));
    return stamp;
  }
  time_t seconds = static_cast<time_t>(t);
  struct tm local;
  if (!localtime_r(&seconds, &local) || strftime(stamp, sizeof(stamp), "%d-%b-%Y %H:%M:%S", &local) == 0) {
    stamp[0] = '\0';
  }
  return stamp;
}

size_t copy_bounded(char* destination, const char* source, size_t size) {
  size_t length = strlen(source);
  if (size == 0) return length;
  size_t count = length < size - 1 ? length : size - 1;
  memcpy(destination, source, count);
  destination[count] = '\0';
  return length;
}

size_t append_bounded(char* destination, const char* source, size_t size) {
  size_t used = strnlen(destination, size);
  size_t length = strlen(source);
  if (size == 0 || used + 1 >= size) return used + length;
  size_t room = size - 1 - used;
  size_t count = length < room ? length : room;
  memcpy(destination + used, source, count);
  destination[used + count] = '\0';
  return used + length;
}
