// The tag reader, its text streams and the line readers on arbitrary bytes. The first byte
// picks the source (memory text or file) and the reader's buffer sizes; the rest is the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "job/tag_reader.h"
#include "job/text_stream.h"

namespace {

// Reads a document the way the record parsers do, with every kind of typed take.
void walk_document(TAG_READER& reader, unsigned mode) {
  if (!reader.open_root("r")) return;
  char text[64];
  std::string s;
  int i;
  double d;
  bool b;
  unsigned long long u;
  while (!reader.next_tag()) {
    if (!reader.is_tag) continue;
    if (reader.tag_equals("/r")) break;
    if (reader.take_text("t", text, (mode & 8) ? sizeof(text) : 1)) continue;
    if (reader.take_string("s", s)) continue;
    if (reader.take_int("i", i)) continue;
    if (reader.take_double("d", d)) continue;
    if (reader.take_bool("b", b)) continue;
    if (reader.take_ullong("u", u)) continue;
    if (reader.tag_equals("n")) continue;  // nested records are read in line, like the parsers do
    reader.skip_element(reader.tag, mode & 16, "fuzz");
  }
}

void read_items(TAG_READER& reader, size_t capacity) {
  std::vector<char> buffer(capacity);
  for (int guard = 0; guard < 100000; ++guard) {
    ITEM_KIND kind = reader.read_item(buffer.data(), buffer.size());
    if (kind == ITEM_EOF || kind == ITEM_TOO_LONG) break;
    if (std::strlen(buffer.data()) >= buffer.size()) abort();
  }
}

void line_readers(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    char output[16];
    line_field_text(line.c_str(), "<soft_link>", output, sizeof(output));
    bool value;
    line_field_bool(line.c_str(), "b", value);
    line_quoted_value(line.c_str(), "name=", output, sizeof(output));
    char escaped[64];
    escape_xml_text(line.c_str(), escaped, sizeof(escaped));
    if (std::strlen(escaped) >= sizeof(escaped)) abort();
    // With room for every expansion, unescaping gives back the text less its dropped controls.
    std::vector<char> roomy(6 * line.size() + 16);
    escape_xml_text(line.c_str(), roomy.data(), roomy.size());
    unescape_xml_text(roomy.data());
    std::string kept;
    for (const char* p = line.c_str(); *p; ++p) {
      unsigned char b = static_cast<unsigned char>(*p);
      if (b >= 32 || b == 9 || b == 10 || b == 13) kept += *p;
    }
    if (kept != roomy.data()) abort();
    std::vector<char> copy(line.c_str(), line.c_str() + std::strlen(line.c_str()) + 1);
    unescape_xml_text(copy.data());
    trim_blanks(copy.data());
    std::string trimmed = line;
    trim_blanks(trimmed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned mode = data[0];
  std::string text = input_text(data + 1, size - 1);
  std::string terminated = text.c_str();  // a memory stream ends at the first zero byte
  switch (mode & 7) {
    case 0:
    case 1: {
      TEXT_STREAM stream;
      stream.attach_text(terminated.c_str());
      TAG_READER reader(&stream);
      walk_document(reader, mode);
      break;
    }
    case 2:
    case 3: {
      FILE* file = fmemopen(text.empty() ? nullptr : &text[0], text.size(), "r");
      if (!file) break;
      TEXT_STREAM stream;
      stream.attach_file(file);
      TAG_READER reader(&stream);
      walk_document(reader, mode);
      fclose(file);
      break;
    }
    case 4: {
      TEXT_STREAM stream;
      stream.attach_text(terminated.c_str());
      TAG_READER reader(&stream);
      read_items(reader, 1 + (mode >> 3) * 8);
      break;
    }
    case 5: {
      FILE* file = fmemopen(text.empty() ? nullptr : &text[0], text.size(), "r");
      if (!file) break;
      char line[64];
      if (std::fgets(line, sizeof(line), file)) {
        char* element = nullptr;
        if (read_element_text(file, "e", element) == 0) std::free(element);
      }
      fclose(file);
      break;
    }
    case 6: {
      TEXT_STREAM stream;
      stream.attach_text(terminated.c_str());
      char line[32];
      int guard = 0;
      while (stream.read_line(line, static_cast<int>(1 + (mode >> 3))) && ++guard < 100000) {
        if (std::strlen(line) > (mode >> 3)) abort();
      }
      break;
    }
    default:
      line_readers(terminated);
      break;
  }
  return 0;
}
