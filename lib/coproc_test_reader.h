// Test helper: a tag reader over a text held in memory, the way the readers meet a file.
#ifndef TARVANE_LIB_COPROC_TEST_READER_H
#define TARVANE_LIB_COPROC_TEST_READER_H

#include <cstdio>
#include <string>

#include "job/tag_reader.h"
#include "job/text_stream.h"

struct READER_ON_TEXT {
  explicit READER_ON_TEXT(const std::string& text) : text_(text) {
    file = fmemopen(const_cast<char*>(text_.data()), text_.size(), "r");
    stream.attach_file(file);
  }
  ~READER_ON_TEXT() {
    if (file) std::fclose(file);
  }
  READER_ON_TEXT(const READER_ON_TEXT&) = delete;
  READER_ON_TEXT& operator=(const READER_ON_TEXT&) = delete;

  // Reads the first item; true when it is the start tag name.
  bool open_start_tag(const char* name) { return !reader.next_tag() && reader.tag_equals(name); }

  std::string text_;
  FILE* file = nullptr;
  TEXT_STREAM stream;
  TAG_READER reader{&stream};
};

#endif
