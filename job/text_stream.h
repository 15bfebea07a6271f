// Text streams: one object that reads characters and prints formatted text, over a stdio
// file, a zero-terminated text in memory, a caller's print buffer or an MFILE.
#ifndef TARVANE_JOB_TEXT_STREAM_H
#define TARVANE_JOB_TEXT_STREAM_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// A growable in-memory file in front of a stdio file: appends collect in memory and reach
// the file, synced to disk, on flush. Owns its data buffer and its file. Allocation failures
// print a message and end the process with status 1.
class MFILE {
 public:
  static constexpr int INITIAL_SIZE = 65536;
  // Largest single vprintf result is one less than this.
  static constexpr int FORMAT_BUFFER_SIZE = 100000;

  char* data;   // always zero-terminated after the last byte held
  int length;   // bytes held
  FILE* file;   // receives the bytes on flush; nullptr for a pure memory file

  MFILE();
  ~MFILE();  // closes (flushing) a file still open
  MFILE(const MFILE&) = delete;
  MFILE& operator=(const MFILE&) = delete;

  // Opens path (close-on-exec, retrying as open_file does). 0, or -108.
  int open(const char* path, const char* mode);
  // Appends size * count bytes; returns count.
  size_t write(const void* bytes, size_t size, size_t count);
  // Characters formatted, or -1 (a result of FORMAT_BUFFER_SIZE or more appends nothing).
  int vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends text without a newline; returns its length.
  int puts(const char* text);
  // Appends one byte; returns c.
  int _putchar(int c);
  // Writes the held bytes to the file, empties the buffer, flushes and fsyncs the file.
  // 0; -105 short write, -216 failed fflush, -217 failed fsync. Without a file the bytes stay.
  int flush();
  // Flushes and closes the file if there is one and frees the buffer. 0, or flush's code.
  int close();
  // ftell of the file (held bytes not counted), or -1 without a file.
  long tell() const;

 private:
  // Makes room for n more bytes and a terminator; false when memory ran out.
  bool grow(size_t n);
  void append(const char* bytes, size_t n);
};

// Owns nothing: the caller opens and closes the file and keeps buffers alive while in use.
// Reads come from the file if one is attached, else from the memory text; prints go to the
// memory file, else the file, else the print buffer.
struct TEXT_STREAM {
  MFILE* memory_file = nullptr;
  char* print_buffer = nullptr;
  int print_capacity = 0;  // bytes, terminating zero included
  const char* read_position = nullptr;
  FILE* file = nullptr;

  void attach_file(FILE* f) { file = f; }
  void attach_text(const char* text) { read_position = text; }
  void attach_print_buffer(char* buffer, int capacity) {
    print_buffer = buffer;
    print_capacity = capacity;
  }
  void attach_memory_file(MFILE* m) { memory_file = m; }

  // The next character, or -1 at the end of input. From a file: 0-255, a zero byte ends the
  // input. From memory: a signed char, so a 0xFF byte also reads as the end.
  int next_char();
  // Undoes the last next_char (ignored for -1).
  void push_back(int c);
  // One line including its newline, cut to size - 1 characters. False when there is none;
  // from memory, a last line without a newline does not count.
  bool read_line(char* buffer, int size);
  // What MFILE::vprintf, vfprintf or vsnprintf returned.
  int print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int vprint(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
};

#endif
