// For tests: a read-only view of a JSON document (parsed by nlohmann::json) that assertions
// read field by field. Reading a value that is absent, or of another kind than asked, throws
// JSON_MISSING, which fails the test that reads it: a missing field never reads as 0 or "".
#ifndef TARVANE_SIM_CLIENT_JSON_READER_H
#define TARVANE_SIM_CLIENT_JSON_READER_H

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct JSON_MISSING : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class JSON_VALUE {
 public:
  JSON_VALUE() = default;  // an empty document: every read throws

  // A member or an element; when absent, a view that throws on every read but has().
  JSON_VALUE operator[](const std::string& name) const;
  JSON_VALUE operator[](size_t index) const;

  double number() const;
  std::string text() const;
  bool boolean() const;
  bool is_null() const;  // present and null
  bool has(const std::string& name) const;  // an object holding that member
  size_t size() const;   // elements of an array, members of an object
  bool is_number() const;  // present and a number
  const std::string& path() const { return path_; }

 private:
  friend bool parse_json(const std::string& text, JSON_VALUE& value, std::string& error);
  const nlohmann::json& need(const char* kind) const;

  std::shared_ptr<const nlohmann::json> document_;
  const nlohmann::json* node_ = nullptr;
  std::string path_ = "$";
};

// The whole text must be one JSON value (blanks around it allowed); false with error set on
// anything else.
bool parse_json(const std::string& text, JSON_VALUE& value, std::string& error);

#endif
