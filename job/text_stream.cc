/*
 * Collects output in a growing memory buffer that can be written to a file, and gives callers one
 * way to read or print over either a file or memory. An MFILE holds what is written until flush or
 * close, and works without a file as a plain text buffer. Its data is either null or terminated at
 * length, and writers keep it so by calling grow before append. TEXT_STREAM picks its source or
 * target anew on each call from the pointers that are set.
 */
#include "job/text_stream.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/error_codes.h"
#include "lib/filesys.h"

MFILE::MFILE() : data(static_cast<char*>(std::malloc(INITIAL_SIZE))), length(0), file(nullptr) {
  if (!data) {
    std::fprintf(stderr, "ERROR: malloc() failed in MFILE::MFILE()\n");
    std::exit(1);
  }
  data[0] = 0;
}

MFILE::~MFILE() { close(); }

int MFILE::open(const char* path, const char* mode) {
  // Closing flushes and frees the earlier text. Without an open file, text already gathered is
  // kept and goes to the new file at the next flush.
  if (file) close();
  file = open_file(path, mode);
  if (!file) return ERR_FOPEN;
  if (!data) {
    data = static_cast<char*>(std::malloc(INITIAL_SIZE));
    if (!data) {
      std::fprintf(stderr, "ERROR: malloc() failed in MFILE::open()\n");
      std::exit(1);
    }
    data[0] = 0;
    length = 0;
  }
  return 0;
}

bool MFILE::grow(size_t n) {
  // length is an int, so the new length plus the terminator must stay within INT_MAX. With length
  // 10 and n 5 the buffer becomes 16 bytes.
  if (n > static_cast<size_t>(INT_MAX - 1 - length)) return false;
  size_t wanted = static_cast<size_t>(length) + n + 1;
  if (!data) {
    // A fresh buffer is never smaller than what it must hold.
    data = static_cast<char*>(std::malloc(wanted > INITIAL_SIZE ? wanted : INITIAL_SIZE));
    length = 0;
    return data != nullptr;
  }
  char* bigger = static_cast<char*>(std::realloc(data, wanted));
  // A failed realloc leaves the old block valid, and data still points to it.
  if (!bigger) return false;
  data = bigger;
  return true;
}

// Does no bounds check: grow(n) must have succeeded just before.
void MFILE::append(const char* bytes, size_t n) {
  std::memcpy(data + length, bytes, n);
  length += static_cast<int>(n);
  data[length] = 0;
}

size_t MFILE::write(const void* bytes, size_t size, size_t count) {
  // A product that would overflow size_t is treated as zero items, so nothing is appended and 0 is
  // returned.
  if (size != 0 && count > SIZE_MAX / size) count = 0;
  size_t n = size * count;
  if (!grow(n)) {
    std::fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                 length, static_cast<unsigned long>(size), static_cast<unsigned long>(count));
    std::exit(1);
  }
  append(static_cast<const char*>(bytes), n);
  return count;
}

int MFILE::vprintf(const char* format, va_list args) {
  std::unique_ptr<char[]> scratch(new char[FORMAT_BUFFER_SIZE]);
  int k = std::vsnprintf(scratch.get(), FORMAT_BUFFER_SIZE, format, args);
  if (k < 0) return -1;
  // k leaves out the terminator, so k equal to the buffer size already means the text was cut; it
  // is then not appended at all.
  if (k >= FORMAT_BUFFER_SIZE) {
    std::fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
    std::fprintf(stderr, "ERROR: format: %s\n", format);
    std::fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, FORMAT_BUFFER_SIZE);
    return -1;
  }
  if (!grow(static_cast<size_t>(k))) {
    std::fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", length, k);
    std::exit(1);
  }
  append(scratch.get(), static_cast<size_t>(k));
  return k;
}

int MFILE::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vprintf(format, args);
  va_end(args);
  return result;
}

int MFILE::puts(const char* text) {
  size_t n = std::strlen(text);
  if (!grow(n)) {
    std::fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", length,
                 static_cast<int>(n));
    std::exit(1);
  }
  append(text, n);
  return static_cast<int>(n);
}

int MFILE::_putchar(int c) {
  if (!grow(1)) {
    std::fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", length);
    std::exit(1);
  }
  char byte = static_cast<char>(c);
  append(&byte, 1);
  return c;
}

int MFILE::flush() {
  if (!file) return 0;
  size_t held = static_cast<size_t>(length);
  size_t written = held ? std::fwrite(data, 1, held, file) : 0;
  // Emptied before the results are checked, so a failed write is not retried with the same bytes.
  length = 0;
  if (data) data[0] = 0;
  if (written != held) return ERR_FWRITE;
  if (std::fflush(file) != 0) return ERR_FFLUSH;
  // fsync covers what the kernel has, so the stdio buffer must be flushed first.
  if (fsync(fileno(file)) != 0) return ERR_FSYNC;
  return 0;
}

int MFILE::close() {
  int result = 0;
  if (file) {
    result = flush();
    // The first error wins; a failing fclose is reported only after a clean flush.
    if (std::fclose(file) != 0 && result == 0) result = ERR_FFLUSH;
    file = nullptr;
  }
  std::free(data);
  data = nullptr;
  length = 0;
  return result;
}

// Counts what has reached the file, not the bytes still held in memory.
long MFILE::tell() const { return file ? std::ftell(file) : -1; }

int TEXT_STREAM::next_char() {
  if (file) {
    int c = std::getc(file);
    return c == 0 ? EOF : c;
  }
  if (!read_position || *read_position == 0) return EOF;
  // Bytes from 128 up come out negative here but positive from a file: 0xE9 is -23 here and 233
  // there. 0xFF becomes -1, which equals EOF.
  return static_cast<signed char>(*read_position++);
}

void TEXT_STREAM::push_back(int c) {
  if (c == EOF) return;
  if (file) {
    std::ungetc(c, file);
  } else if (read_position) {
    // Steps back without looking at c, so it must follow a next_char that returned a character.
    --read_position;
  }
}

bool TEXT_STREAM::read_line(char* buffer, int size) {
  if (size <= 0) return false;
  if (file) return std::fgets(buffer, size, file) != nullptr;
  if (!read_position) return false;
  const char* newline = std::strchr(read_position, '\n');
  if (!newline) return false;
  size_t n = static_cast<size_t>(newline - read_position) + 1;
  // With size 5 and "abcdef\n", four characters are kept but the position moves past all seven.
  // fgets would leave the rest for the next call.
  size_t kept = n < static_cast<size_t>(size - 1) ? n : static_cast<size_t>(size - 1);
  std::memcpy(buffer, read_position, kept);
  buffer[kept] = 0;
  read_position += n;
  return true;
}

int TEXT_STREAM::vprint(const char* format, va_list args) {
  if (memory_file) return memory_file->vprintf(format, args);
  if (file) return std::vfprintf(file, format, args);
  if (!print_buffer || print_capacity <= 0) return -1;
  size_t capacity = static_cast<size_t>(print_capacity);
  // Printing appends after the existing text. The result is the length wanted, which can exceed
  // what fitted.
  size_t used = strnlen(print_buffer, capacity);
  return std::vsnprintf(print_buffer + used, capacity - used, format, args);
}

int TEXT_STREAM::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vprint(format, args);
  va_end(args);
  return result;
}
