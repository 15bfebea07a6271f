/*
 * Reads JSON text by recursive descent into a tree of JSON_VALUE. parse_json clears the result and
 * runs one PARSER over the text; its methods share a single offset and the first error message,
 * and value calls itself for the members of objects and arrays. The lookup operators return a
 * shared null for whatever is missing, so a chain of lookups needs no checks in between.
 */
#include "sim/client/json_reader.h"

#include <cstdlib>

namespace {

// Handed out by reference from both lookup operators, so it has to live as long as the program and
// stay unchanged.
const JSON_VALUE null_value;

class PARSER {
 public:
  explicit PARSER(const std::string& text) : s_(text) {}

  bool document(JSON_VALUE& v, std::string& error) {
    bool ok = value(v, 0);
    blanks();
    // Text after a complete value is an error: "1 2" fails with offset 2, the place of the second
    // number.
    if (ok && i_ != s_.size()) ok = fail("trailing text");
    if (!ok) error = error_ + " at offset " + std::to_string(i_);
    return ok;
  }

 private:
  bool fail(const char* why) {
    // The first reason wins, since it is the most exact. For an unclosed field name, "unterminated
    // string" is kept when the caller then reports "expected a field name".
    if (error_.empty()) error_ = why;
    return false;
  }
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool word(const char* w) {
    size_t n = std::char_traits<char>::length(w);
    if (s_.compare(i_, n, w) != 0) return fail("unexpected word");
    i_ += n;
    return true;
  }
  bool string(std::string& out) {
    // The caller has to make sure that the offset is inside the text.
    if (s_[i_] != '"') return fail("expected a string");
    for (++i_; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character leaves the loop and counts as an unterminated string.
      if (++i_ >= s_.size()) break;
      switch (s_[i_]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (i_ + 4 >= s_.size()) return fail("short \\u escape");
          char* end = nullptr;
          std::string hex = s_.substr(i_ + 1, 4);
          long code = strtol(hex.c_str(), &end, 16);
          if (*end != 0) return fail("bad \\u escape");
          // Moves to the last digit; the loop's own increment steps past it.
          i_ += 4;
          if (code < 256) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xc0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3f));
          } else {
            // Three UTF-8 bytes: 20ac splits into 2, 02 and 2c and becomes e2 82 ac.
            out += static_cast<char>(0xe0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (code & 0x3f));
          }
          break;
        }
        default: out += s_[i_];
      }
    }
    return fail("unterminated string");
  }
  bool value(JSON_VALUE& v, int depth) {
    // Bounds the recursion and so the stack. The outermost value has depth 0, so 65 levels pass
    // and the next one fails.
    if (depth > 64) return fail("nested too deeply");
    blanks();
    if (i_ >= s_.size()) return fail("unexpected end");
    char c = s_[i_];
    if (c == '{') {
      v.kind = JSON_VALUE::OBJECT;
      ++i_;
      blanks();
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
      for (;;) {
        blanks();
        std::string name;
        if (i_ >= s_.size() || !string(name)) return fail("expected a field name");
        blanks();
        if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':'");
        ++i_;
        if (!value(v.fields[name], depth + 1)) return false;
        blanks();
        if (i_ < s_.size() && s_[i_] == ',') {
          // Back at the top a name is required, so a comma right before "}" is refused.
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v.kind = JSON_VALUE::ARRAY;
      ++i_;
      blanks();
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
      for (;;) {
        // The element is read in place. The reference to it stays valid because the nested call
        // changes only the element's own members.
        v.items.emplace_back();
        if (!value(v.items.back(), depth + 1)) return false;
        blanks();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      v.kind = JSON_VALUE::STRING;
      return string(v.text);
    }
    if (c == 't' || c == 'f') {
      v.kind = JSON_VALUE::BOOLEAN;
      v.boolean = c == 't';
      return word(c == 't' ? "true" : "false");
    }
    if (c == 'n') return word("null");
    const char* begin = s_.c_str() + i_;
    char* end = nullptr;
    v.number = strtod(begin, &end);
    if (end == begin) return fail("unexpected character");
    v.kind = JSON_VALUE::NUMBER;
    // strtod stopped at the first character that is not part of the number; "12.5," moves the
    // offset by four.
    i_ += static_cast<size_t>(end - begin);
    return true;
  }

  const std::string& s_;
  size_t i_ = 0;
  std::string error_;
};

}  // namespace

const JSON_VALUE& JSON_VALUE::operator[](const std::string& name) const {
  if (kind != OBJECT) return null_value;
  auto found = fields.find(name);
  return found == fields.end() ? null_value : found->second;
}

const JSON_VALUE& JSON_VALUE::operator[](size_t index) const {
  return kind == ARRAY && index < items.size() ? items[index] : null_value;
}

bool parse_json(const std::string& text, JSON_VALUE& value, std::string& error) {
  // Without this, fields from an earlier parse would remain. After a failure the value holds
  // whatever was read before the error.
  value = JSON_VALUE();
  return PARSER(text).document(value, error);
}
