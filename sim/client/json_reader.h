// A small JSON reader so that tests can assert on the stand-in's report field by field.
#ifndef TARVANE_SIM_CLIENT_JSON_READER_H
#define TARVANE_SIM_CLIENT_JSON_READER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

struct JSON_VALUE {
  enum KIND { NUL, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JSON_VALUE> items;
  std::map<std::string, JSON_VALUE> fields;

  // A missing field or index, or a value of another kind, reads as null.
  const JSON_VALUE& operator[](const std::string& name) const;
  const JSON_VALUE& operator[](size_t index) const;
  size_t size() const { return kind == ARRAY ? items.size() : kind == OBJECT ? fields.size() : 0; }
  bool is_null() const { return kind == NUL; }
};

// The whole text must be one value (blanks around it allowed). \u escapes below 256 become
// that byte, others UTF-8. False with error set (and an offset) on anything else.
bool parse_json(const std::string& text, JSON_VALUE& value, std::string& error);

#endif
