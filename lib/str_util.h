// Local time stamps, bounded copies into fixed character buffers, outside text for logs.
#ifndef TARVANE_LIB_STR_UTIL_H
#define TARVANE_LIB_STR_UTIL_H

#include <cstddef>
#include <string>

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

// text with every control character but tab (and line feed when keep_line_feeds) written as
// "\xHH", so outside text put into a log cannot drive the terminal that shows it.
std::string visible_text(const std::string& text, bool keep_line_feeds = false);

// The length of text's first max_bytes bytes, less the start of a UTF-8 sequence cut there.
size_t utf8_cut_length(const std::string& text, size_t max_bytes);

#endif
