/*
 * Turns times and text into forms that fit fixed buffers, logs and byte limits. The functions
 * stand alone, except that format_local_time fills its static buffer through copy_bounded. Lengths
 * count bytes, not characters, and only utf8_cut_length looks at where a character begins.
 */
#include "lib/str_util.h"

#include <cstdio>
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
  // Either failure yields an empty string, because the buffer's contents are unspecified when
  // strftime returns 0.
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

std::string visible_text(const std::string& text, bool keep_line_feeds) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    // Where char is signed, UTF-8 bytes are negative, hence below 0x20, and without the cast would
    // be escaped as control characters.
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte == 0x7f) && c != '\t' && !(keep_line_feeds && c == '\n')) {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\x%02x", byte);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

size_t utf8_cut_length(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  size_t length = max_bytes;
  // Back over continuation bytes to the lead byte of the sequence that does not fit whole.
  size_t at = length;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
  // Continuation bytes all the way back to the start leave no lead byte to drop, so the full
  // max_bytes is kept.
  return (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80 ? length : at;
}
