/*
 * Turns XML text from a TEXT_STREAM into items (tag names, text, CDATA) and typed field values. A
 * caller checks the root with open_root(), then loops on next_tag(), which leaves the item in tag,
 * and offers it to the take_ methods. A take whose name does not match reads nothing, so takes can
 * be tried in turn; one that succeeds has read through the element's end, and skip_element()
 * passes over what no take wanted. The free functions work without a reader: they trim, escape and
 * decode text, pick fields from single lines and collect one element from a FILE.
 */
#include "job/tag_reader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/str_util.h"

namespace {

// Bytes of 128 and up are never white space, whatever the locale.
bool is_blank(int c) { return c >= 0 && c < 128 && std::isspace(c); }

bool ends_with_slash_of(const char* item, const char* name) {
  size_t n = std::strlen(name);
  return std::strncmp(item, name, n) == 0 && item[n] == '/' && item[n + 1] == 0;
}

// Consumes a comment after its "<!--"; false when the input ends first.
bool skip_comment(TEXT_STREAM& stream) {
  char window[40];
  size_t n = 0;
  for (;;) {
    int c = stream.next_char();
    if (c == EOF) return false;
    window[n++] = static_cast<char>(c);
    if (n >= 3 && std::memcmp(window + n - 3, "-->", 3) == 0) return true;
    // Keeps the window from overflowing: at 33 characters the oldest 16 go and 17 stay, which is
    // more than the two a partly read "-->" needs.
    if (n > 32) {
      std::memmove(window, window + 16, n - 16);
      n -= 16;
    }
  }
}

// Reads a CDATA section after its "<![CDATA[" into buffer, whose first 8 bytes held the opener.
// The section ends at its first "]]>" whether or not it fitted; one too long for the buffer is
// cut to fit with cut, else too long.
ITEM_KIND read_cdata(TEXT_STREAM& stream, char* buffer, size_t capacity, bool cut) {
  // What the tag scan left, less the terminator; the text must fit with its "]]>".
  size_t space = capacity > 9 ? capacity - 9 : 0;
  // Counts every character, stored or not, so the true length is known at the end. With a capacity
  // of 64, space is 55: a text of 52 characters plus its 3 closing ones fits, while 53 is too long
  // unless cut is set.
  size_t count = 0;
  size_t stored = 0;
  int last = 0;
  int before_last = 0;
  for (;;) {
    int c = stream.next_char();
    if (c == EOF) return ITEM_EOF;
    if (c == '>' && last == ']' && before_last == ']') {
      // count holds the two brackets but not the '>'. For "a]]]>" it is 4, so the text is the two
      // characters "a]".
      size_t length = count - 2;
      if (length + 3 > space && !cut) return ITEM_TOO_LONG;
      buffer[std::min(length, stored)] = 0;
      return ITEM_CDATA;
    }
    if (stored < space) buffer[stored++] = static_cast<char>(c);
    ++count;
    before_last = last;
    last = c;
  }
}

// Scans a tag after its "<": the name (with any '/'), attributes dropped; or a comment or
// CDATA section.
ITEM_KIND scan_tag(TEXT_STREAM& stream, char* buffer, size_t capacity, bool cut = false) {
  size_t n = 0;
  bool past_name = false;
  for (int count = 0;; ++count) {
    int c = stream.next_char();
    if (c == EOF) return ITEM_EOF;
    if (c == '>') {
      buffer[n] = 0;
      return ITEM_TAG;
    }
    if (is_blank(c)) {
      past_name = true;
    } else if (c == '/' || !past_name) {
      // One byte stays free for the terminator. A tag name that does not fit is refused even when
      // cut is set, since a shortened name could match another field.
      if (n + 1 >= capacity) return ITEM_TOO_LONG;
      buffer[n++] = static_cast<char>(c);
    }
    // count numbers the characters read and n those stored, so both conditions hold only when no
    // blank came in between; "<! --" is not taken for a comment.
    if (count == 2 && n == 3 && std::memcmp(buffer, "!--", 3) == 0) {
      return skip_comment(stream) ? ITEM_COMMENT : ITEM_EOF;
    }
    if (count == 7 && n == 8 && std::memcmp(buffer, "![CDATA[", 8) == 0) {
      return read_cdata(stream, buffer, capacity, cut);
    }
  }
}

// Cuts text to at most limit bytes without splitting a UTF-8 sequence. At most three
// continuation bytes are given back, so text that is not UTF-8 is still cut near the limit.
void cut_on_character(char* text, size_t limit) {
  if (std::strlen(text) <= limit) return;
  size_t n = limit;
  // With limit 4, three letters followed by a two-byte character are 5 bytes long; text[4] is that
  // character's second byte, so the cut moves back to 3 and drops the whole character.
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) --n;
  text[n] = 0;
}

// Room for the undecoded value of a field of capacity bytes: an entity takes up to six
// characters for each byte it stands for.
size_t raw_value_size(size_t capacity) {
  return std::min(capacity * 6 + 16, std::max(capacity, TAG_READER::STRING_SCRATCH_SIZE));
}

// Base-0 conversions of a whole text; false when it does not convert completely.
bool convert_long(const char* text, long& value, bool& out_of_range) {
  // Base 0 reads "0x10" as 16 and "010" as 8. An out-of-range number still counts as converted,
  // with value at the nearest limit, so take_boolean() can use it as non-zero while convert_int()
  // refuses it.
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 0);
  out_of_range = errno == ERANGE;
  return end != text && *end == 0;
}

bool convert_int(const char* text, int& value) {
  long wide = 0;
  bool out_of_range = false;
  if (!convert_long(text, wide, out_of_range) || out_of_range) return false;
  if (wide < INT_MIN || wide > INT_MAX) return false;
  value = static_cast<int>(wide);
  return true;
}

bool convert_double(const char* text, double& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text, &end);
  // Refuses "1e400" through ERANGE, but strtod() accepts "nan" and "inf", so a caller that needs a
  // finite number has to check.
  return end != text && *end == 0 && errno != ERANGE;
}

bool convert_ullong(const char* text, unsigned long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 0);
  return end != text && *end == 0 && errno != ERANGE;
}

}  // namespace

TAG_READER::TAG_READER(TEXT_STREAM* s) : is_tag(false), stream(s) { tag[0] = 0; }

ITEM_KIND TAG_READER::read_item(char* buffer, size_t capacity) { return read_any(buffer, capacity, false); }

// Returns the next item, leading blanks passed over. Text still open when the input ends is
// reported as ITEM_EOF, so characters after the last tag are dropped.
ITEM_KIND TAG_READER::read_any(char* buffer, size_t capacity, bool cut) {
  if (capacity == 0) return ITEM_TOO_LONG;
  for (;;) {
    int c;
    do {
      c = stream->next_char();
      if (c == EOF) return ITEM_EOF;
    } while (is_blank(c));

    if (c != '<') {
      size_t n = 0;
      while (c != '<') {
        // With cut set, characters beyond the buffer are still read and dropped, so the stream
        // stops at the next '<' whatever the length.
        if (n + 1 < capacity) {
          buffer[n++] = static_cast<char>(c);
        } else if (!cut) {
          return ITEM_TOO_LONG;
        }
        c = stream->next_char();
        if (c == EOF) return ITEM_EOF;
      }
      stream->push_back(c);
      buffer[n] = 0;
      trim_blanks(buffer);
      return ITEM_TEXT;
    }

    ITEM_KIND kind = scan_tag(*stream, buffer, capacity, cut);
    // A comment is passed over but still ends a text: "1<!-- x -->2" arrives as the two texts "1"
    // and "2", which a number field refuses.
    if (kind == ITEM_COMMENT) continue;
    if (kind == ITEM_TAG || kind == ITEM_CDATA) trim_blanks(buffer);
    return kind;
  }
}

// Returns true when reading is over, either at the end of the input or at an item too long for
// tag, so callers loop while it is false.
bool TAG_READER::next_tag() {
  ITEM_KIND kind = read_item(tag, sizeof(tag));
  if (kind == ITEM_EOF || kind == ITEM_TOO_LONG) return true;
  is_tag = kind == ITEM_TAG;
  if (std::strlen(tag) > ITEM_CUT) tag[ITEM_CUT] = 0;
  return false;
}

bool TAG_READER::tag_equals(const char* name) const { return std::strcmp(tag, name) == 0; }

// Sets is_tag for the item just read but leaves tag alone, so after a failed take tag still names
// the field for the next take or skip_element().
bool TAG_READER::read_scratch(char* buffer, size_t capacity) {
  ITEM_KIND kind = read_item(buffer, capacity);
  if (kind == ITEM_EOF || kind == ITEM_TOO_LONG) return false;
  is_tag = kind == ITEM_TAG;
  return true;
}

bool TAG_READER::open_root(const char* root) {
  char item[SCRATCH_SIZE];
  if (!read_scratch(item, sizeof(item)) || !is_tag) return false;
  if (std::strstr(item, "?xml")) {
    if (!read_scratch(item, sizeof(item)) || !is_tag) return false;
  }
  return std::strcmp(item, root) == 0;
}

bool TAG_READER::is_end_tag(const char* item, const char* name) const {
  return item[0] == '/' && std::strcmp(item + 1, name) == 0;
}

// value is set only on success. An element with nothing in it gives zero; the self-closed form
// does not match the name and leaves value alone.
template <typename T, typename CONVERT>
bool TAG_READER::take_number(const char* name, T& value, CONVERT convert) {
  if (!tag_equals(name)) return false;
  char item[SCRATCH_SIZE];
  if (!read_scratch(item, sizeof(item))) return false;
  if (is_tag) {
    if (!is_end_tag(item, name)) return false;
    value = T();
    return true;
  }
  T converted = T();
  // When a text fails to convert, the end tag is still unread, so a following skip_element() on
  // tag can stop right at it.
  if (!convert(item, converted)) return false;
  if (!read_scratch(item, sizeof(item)) || !is_tag || !is_end_tag(item, name)) return false;
  value = converted;
  return true;
}

bool TAG_READER::take_int(const char* name, int& value) {
  return take_number(name, value, convert_int);
}

bool TAG_READER::take_double(const char* name, double& value) {
  return take_number(name, value, convert_double);
}

bool TAG_READER::take_ullong(const char* name, unsigned long long& value) {
  return take_number(name, value, convert_ullong);
}

bool TAG_READER::take_bool(const char* name, bool& value) { return take_boolean(name, value, false); }

bool TAG_READER::take_flag(const char* name, bool& value) { return take_boolean(name, value, true); }

// A self-closed element means true. A start tag followed at once by its end tag means true for
// take_flag(), while take_bool() refuses it.
bool TAG_READER::take_boolean(const char* name, bool& value, bool empty_is_set) {
  if (ends_with_slash_of(tag, name)) {
    value = true;
    return true;
  }
  if (!tag_equals(name)) return false;
  char item[SCRATCH_SIZE];
  if (!read_scratch(item, sizeof(item))) return false;
  if (is_tag) {
    if (!empty_is_set || !is_end_tag(item, name)) return false;
    value = true;
    return true;
  }
  long number = 0;
  bool out_of_range = false;
  // out_of_range needs no test: the value is then LONG_MIN or LONG_MAX, which is non-zero and so
  // true.
  if (!convert_long(item, number, out_of_range)) return false;
  if (!read_scratch(item, sizeof(item)) || !is_tag || !is_end_tag(item, name)) return false;
  value = number != 0;
  return true;
}

bool TAG_READER::take_text(const char* name, char* buffer, size_t capacity) {
  if (capacity == 0) return false;
  if (ends_with_slash_of(tag, name)) {
    buffer[0] = 0;
    return true;
  }
  if (!tag_equals(name)) return false;
  // The value goes to a copy first so that a malformed element leaves the caller's text alone.
  std::vector<char> value(raw_value_size(capacity));
  ITEM_KIND kind = read_any(value.data(), value.size(), true);
  if (kind == ITEM_EOF || kind == ITEM_TOO_LONG) return false;
  is_tag = kind == ITEM_TAG;
  if (is_tag) {
    if (!is_end_tag(value.data(), name)) return false;
    buffer[0] = 0;
    return true;
  }
  char item[SCRATCH_SIZE];
  if (!read_scratch(item, sizeof(item)) || !is_tag || !is_end_tag(item, name)) return false;
  // CDATA is literal, so "&amp;" stays as it is there. Decoding comes before the cut because
  // capacity counts decoded bytes.
  if (kind == ITEM_TEXT) unescape_xml_text(value.data());
  cut_on_character(value.data(), capacity - 1);
  std::memcpy(buffer, value.data(), std::strlen(value.data()) + 1);
  return true;
}

bool TAG_READER::take_string(const char* name, std::string& value) {
  if (!tag_equals(name) && !ends_with_slash_of(tag, name)) return false;
  std::unique_ptr<char[]> scratch(new char[STRING_SCRATCH_SIZE]);
  if (!take_text(name, scratch.get(), STRING_SCRATCH_SIZE)) return false;
  value = scratch.get();
  return true;
}

void TAG_READER::skip_element(const char* start_tag, bool warn, const char* where) {
  if (warn) {
    std::fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
                 format_local_time(now_seconds()), start_tag, where);
  }
  if (std::strchr(start_tag, '/')) return;
  // Elements still open, innermost last; a list rather than recursion so deep nesting in a
  // file cannot exhaust the stack.
  std::vector<std::string> open{start_tag};
  char item[SCRATCH_SIZE];
  while (!open.empty()) {
    // Reads single characters rather than items, so a text of any length inside the skipped
    // element cannot stop the skipping.
    int c = stream->next_char();
    if (c == EOF) return;
    if (c != '<') continue;
    ITEM_KIND kind = scan_tag(*stream, item, sizeof(item));
    if (kind == ITEM_EOF) return;
    // scan_tag() has consumed comments and CDATA whole, so tags written inside them do not count
    // as nesting.
    if (kind != ITEM_TAG) continue;
    if (is_end_tag(item, open.back().c_str())) {
      open.pop_back();
    } else if (!std::strchr(item, '/')) {
      open.push_back(item);
    }
  }
}

void trim_blanks(char* text) {
  size_t start = 0;
  while (is_blank(static_cast<unsigned char>(text[start]))) ++start;
  size_t n = std::strlen(text + start);
  if (start) std::memmove(text, text + start, n + 1);
  while (n > 0 && is_blank(static_cast<unsigned char>(text[n - 1]))) --n;
  text[n] = 0;
}

void trim_blanks(std::string& text) {
  size_t start = 0;
  while (start < text.size() && is_blank(static_cast<unsigned char>(text[start]))) ++start;
  size_t end = text.size();
  while (end > start && is_blank(static_cast<unsigned char>(text[end - 1]))) --end;
  text = text.substr(start, end - start);
}

void unescape_xml_text(char* text) {
  static const struct {
    const char* entity;
    char character;
  } NAMED[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  // Decoding in place works because a decoded character is never longer than its reference. One
  // pass from left to right turns "&amp;lt;" into "&lt;" and no further.
  const char* in = text;
  char* out = text;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    bool named = false;
    for (const auto& e : NAMED) {
      size_t n = std::strlen(e.entity);
      if (std::strncmp(in, e.entity, n) == 0) {
        *out++ = e.character;
        in += n;
        named = true;
        break;
      }
    }
    if (named) continue;
    if (in[1] != '#') {
      *out++ = *in++;
      continue;
    }
    const char* digits = in + 2;
    // Kept modulo 256 at each digit, so a long run of digits cannot overflow: "&#300;" gives 44, a
    // comma.
    unsigned number = 0;
    const char* p = digits;
    while (*p >= '0' && *p <= '9') number = (number * 10 + static_cast<unsigned>(*p++ - '0')) & 0xFF;
    *out++ = static_cast<char>(number);
    if (number == 0) break;
    const char* semicolon = std::strchr(digits, ';');
    in = semicolon ? semicolon + 1 : p;
  }
  *out = 0;
}

// Writes bytes from 128 up, tab, line feed and carriage return as decimal references, one per
// byte, which unescape_xml_text() turns back. Other control characters below 32 are dropped.
void escape_xml_text(const char* text, char* output, size_t capacity) {
  if (capacity == 0) return;
  size_t n = 0;
  output[0] = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    char expansion[8];
    unsigned char b = *p;
    if (b == '<') {
      std::strcpy(expansion, "&lt;");
    } else if (b == '&') {
      std::strcpy(expansion, "&amp;");
    } else if (b >= 128 || b == 9 || b == 10 || b == 13) {
      std::snprintf(expansion, sizeof(expansion), "&#%d;", b);
    } else if (b >= 32) {
      expansion[0] = static_cast<char>(b);
      expansion[1] = 0;
    } else {
      continue;
    }
    size_t length = std::strlen(expansion);
    if (n + length >= capacity) break;
    std::memcpy(output + n, expansion, length + 1);
    n += length;
    if (n + 8 > capacity) break;
  }
}

bool line_field_text(const char* line, const char* pattern, char* output, size_t capacity) {
  if (capacity == 0) return false;
  const char* p = std::strstr(line, pattern);
  if (!p) return false;
  p = std::strchr(p, '>');
  if (!p) return false;
  ++p;
  const char* end = std::strchr(p, '<');
  if (!end) return false;
  size_t n = static_cast<size_t>(end - p);
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(output, p, n);
  output[n] = 0;
  // Trimmed before decoding, so blanks written as references at either end are kept.
  trim_blanks(output);
  unescape_xml_text(output);
  return true;
}

bool line_field_bool(const char* line, const char* name, bool& value) {
  if (!std::strstr(line, name)) return false;
  std::string tag = std::string("<") + name;
  if (std::strstr(line, (tag + "/>").c_str()) || std::strstr(line, (tag + " />").c_str())) {
    value = true;
    return true;
  }
  tag += ">";
  const char* p = std::strstr(line, tag.c_str());
  if (!p) return false;
  errno = 0;
  long number = std::strtol(p + tag.size(), nullptr, 0);
  if (errno == ERANGE) return false;
  value = number != 0;
  return true;
}

void line_quoted_value(const char* line, const char* pattern, char* output, size_t capacity) {
  if (capacity == 0) return;
  output[0] = 0;
  const char* p = std::strstr(line, pattern);
  if (!p) return;
  const char* open = std::strchr(p + std::strlen(pattern), '"');
  if (!open) return;
  const char* close = std::strchr(open + 1, '"');
  if (!close) return;
  copy_bounded(output, std::string(open + 1, close).c_str(), capacity);
}

// Expects the caller to have read the start tag's line already, and puts a start tag in front
// itself. On success text is a malloc() block the caller must free(); otherwise it is null.
int read_element_text(FILE* file, const char* name, char*& text) {
  text = nullptr;
  std::string start = std::string("<") + name + ">\n";
  std::string end = std::string("</") + name + ">";
  size_t length = start.size();
  char* collected = static_cast<char*>(std::malloc(length + 1));
  if (!collected) return ERR_MALLOC;
  std::memcpy(collected, start.c_str(), length + 1);

  auto append = [&](const char* more) {
    size_t n = std::strlen(more);
    char* bigger = static_cast<char*>(std::realloc(collected, length + n + 1));
    // A failed realloc() leaves the old block valid, so collected can still be freed by the loop
    // below.
    if (!bigger) return false;
    collected = bigger;
    std::memcpy(collected + length, more, n + 1);
    length += n;
    return true;
  };

  TEXT_STREAM stream;
  stream.attach_file(file);
  // Whole lines, so that an end tag split between two reads is still found.
  auto read_whole_line = [&stream](std::string& line) {
    line.clear();
    char chunk[256];
    while (stream.read_line(chunk, sizeof(chunk))) {
      line += chunk;
      if (!line.empty() && line.back() == '\n') break;
    }
    return !line.empty();
  };
  std::string line;
  while (read_whole_line(line)) {
    bool last = line.find(end) != std::string::npos;
    if (!append(last ? (end + "\n").c_str() : line.c_str())) {
      std::free(collected);
      return ERR_MALLOC;
    }
    if (last) {
      text = collected;
      return 0;
    }
  }
  std::free(collected);
  return ERR_XML_PARSE;
}
