// Local time stamps and bounded copies into fixed character buffers.
#ifndef TARVANE_LIB_STR_UTIL_H
#define TARVANE_LIB_STR_UTIL_H

#include <cstddef>

// "%d-%b-%Y %H:%M:%S" of t truncated to whole seconds, in local time; "---" for exactly 0.
// Points into one static buffer the next call overwrites: use it at once, one thread only.
const char* format_local_time(double t);

// Copies at most size - 1 bytes of source and terminates them (nothing written when size is 0).
// Returns strlen(source), so a result >= size means the copy was cut.
size_t copy_bounded(char* destination, const char* source, size_t size);

// Appends as much of source as fits after destination's text and terminates it; nothing is
// appended when size is 0 or destination already holds size - 1 bytes or more.
// Returns the untruncated length: strlen(destination) + strlen(source), where the destination
// length is never read beyond size bytes.
size_t append_bounded(char* destination, const char* source, size_t size);

#endif
