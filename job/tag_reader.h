// A pull-style reader for the program's small XML-like files: it walks a stream item by item
// (a tag or the text between tags), skips comments and attributes, reads CDATA, keeps no tree.
// Typed takes recognise one element (start tag, value, end tag) at the current item.
#ifndef TARVANE_JOB_TAG_READER_H
#define TARVANE_JOB_TAG_READER_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "job/text_stream.h"

enum ITEM_KIND {
  ITEM_COMMENT,   // skipped; read_item starts over and never returns it
  ITEM_EOF,       // failure: input ended first
  ITEM_CDATA,
  ITEM_TAG,
  ITEM_TEXT,
  ITEM_TOO_LONG,  // failure: the item did not fit
};

struct TAG_READER {
  static constexpr size_t ITEM_SIZE = 4096;
  // next_tag cuts longer items to this many characters.
  static constexpr size_t ITEM_CUT = 246;
  static constexpr size_t SCRATCH_SIZE = 256;
  static constexpr size_t STRING_SCRATCH_SIZE = 262144;

  // Current item: a tag name ("vbox_job", "/vbox_job", "enable_network/") without brackets
  // or attributes, or a trimmed text.
  char tag[ITEM_SIZE];
  bool is_tag;
  TEXT_STREAM* stream;  // not owned

  explicit TAG_READER(TEXT_STREAM* s);

  // Reads the next item into buffer (capacity bytes, terminator included); the reader's own
  // state is untouched. Comments are skipped; tags, texts and CDATA texts come back trimmed.
  ITEM_KIND read_item(char* buffer, size_t capacity);
  // Reads the next item into tag and sets is_tag. True when the input is exhausted or an item
  // did not fit; false when an item was read. Parsers loop `while (!reader.next_tag())`.
  bool next_tag();
  bool tag_equals(const char* name) const;
  // Reads the document start (an optional "?xml" declaration, then the root start tag) and
  // checks the root's name. tag is not changed.
  bool open_root(const char* root);

  // Each take returns true and stores the value when the current item is the element name
  // and a well-formed value and end tag follow. A non-matching name returns false having read
  // nothing; a malformed element returns false after consuming the items it read.
  // A value longer than capacity - 1 bytes once decoded is cut there, before any UTF-8
  // character the cut would split.
  bool take_text(const char* name, char* buffer, size_t capacity);
  bool take_string(const char* name, std::string& value);
  bool take_int(const char* name, int& value);
  bool take_double(const char* name, double& value);
  // Only numbers and the self-closing form ("name/", true) are booleans.
  bool take_bool(const char* name, bool& value);
  // take_bool for the client's files, which also write a set flag as an empty element:
  // "<name></name>" is true as well.
  bool take_flag(const char* name, bool& value);
  bool take_ullong(const char* name, unsigned long long& value);

  // Skips to the end of the element whose start tag (current item) is tag; with warn, says so
  // on standard error first, naming where.
  void skip_element(const char* tag, bool warn, const char* where);

 private:
  // read_item; with cut, a text or CDATA text too long for buffer is cut to fit and the rest
  // of it passed over instead of failing.
  ITEM_KIND read_any(char* buffer, size_t capacity, bool cut);
  // Reads an item into buffer skipping comments and sets is_tag from it; false on failure.
  bool read_scratch(char* buffer, size_t capacity);
  bool take_boolean(const char* name, bool& value, bool empty_is_set);
  bool is_end_tag(const char* item, const char* name) const;
  template <typename T, typename CONVERT>
  bool take_number(const char* name, T& value, CONVERT convert);
};

// "<" and "&" as entities, bytes >= 128 and tab, newline, carriage return as "&#N;", other
// control bytes dropped. Stops before overrunning capacity; output always terminated.
void escape_xml_text(const char* text, char* output, size_t capacity);
// Decodes the five named entities and "&#N;" in place. A "&#" without decimal digits becomes
// a zero byte, ending the text there.
void unescape_xml_text(char* text);
// Removes leading and trailing C-locale white space; bytes >= 128 are never white space.
void trim_blanks(char* text);
void trim_blanks(std::string& text);

// Line readers for files read line by line rather than through a TAG_READER.
// pattern is a whole start tag ("<soft_link>"); the value runs to the next "<" in the line,
// cut to capacity - 1, trimmed and unescaped. False without the pattern or a following "<".
bool line_field_text(const char* line, const char* pattern, char* output, size_t capacity);
// "<name/>" or "<name />" is true; "<name>" followed by a number (base 0, trailing text
// allowed) is its non-zero-ness. False when neither form is there or the number is out of range.
bool line_field_bool(const char* line, const char* name, bool& value);
// The text between the two double quotes after the first occurrence of pattern, cut to
// capacity - 1; empty when there is none.
void line_quoted_value(const char* line, const char* pattern, char* output, size_t capacity);
// Reads from file, line by line, the rest of element name whose start tag was just read, and
// returns "<name>\n", the lines, "</name>\n" in a malloc'ed text the caller frees. The line
// holding the end tag is not kept; the end tag is found wherever it falls in a long line.
// 0; -112 when the file ends first; -101 out of memory (text is nullptr on failure).
int read_element_text(FILE* file, const char* name, char*& text);

#endif
