#include "sim/client/json_reader.h"

#include <nlohmann/json.hpp>

JSON_VALUE JSON_VALUE::operator[](const std::string& name) const {
  JSON_VALUE member;
  member.document_ = document_;
  member.path_ = path_ + "." + name;
  if (node_ && node_->is_object()) {
    auto found = node_->find(name);
    if (found != node_->end()) member.node_ = &*found;
  }
  return member;
}

JSON_VALUE JSON_VALUE::operator[](size_t index) const {
  JSON_VALUE element;
  element.document_ = document_;
  element.path_ = path_ + "[" + std::to_string(index) + "]";
  if (node_ && node_->is_array() && index < node_->size()) element.node_ = &(*node_)[index];
  return element;
}

const nlohmann::json& JSON_VALUE::need(const char* kind) const {
  if (!node_) throw JSON_MISSING(path_ + " is missing, not " + kind);
  return *node_;
}

double JSON_VALUE::number() const {
  const nlohmann::json& v = need("a number");
  if (!v.is_number()) throw JSON_MISSING(path_ + " is " + v.type_name() + ", not a number");
  return v.get<double>();
}

std::string JSON_VALUE::text() const {
  const nlohmann::json& v = need("a string");
  if (!v.is_string()) throw JSON_MISSING(path_ + " is " + v.type_name() + ", not a string");
  return v.get<std::string>();
}

bool JSON_VALUE::boolean() const {
  const nlohmann::json& v = need("a boolean");
  if (!v.is_boolean()) throw JSON_MISSING(path_ + " is " + v.type_name() + ", not a boolean");
  return v.get<bool>();
}

bool JSON_VALUE::is_null() const { return need("null").is_null(); }

bool JSON_VALUE::is_number() const { return need("a number").is_number(); }

bool JSON_VALUE::has(const std::string& name) const {
  const nlohmann::json& v = need("an object");
  return v.is_object() && v.contains(name);
}

size_t JSON_VALUE::size() const {
  const nlohmann::json& v = need("an array");
  if (!v.is_array() && !v.is_object()) throw JSON_MISSING(path_ + " is " + v.type_name() + ", not an array");
  return v.size();
}

bool parse_json(const std::string& text, JSON_VALUE& value, std::string& error) {
  try {
    value.document_ = std::make_shared<const nlohmann::json>(nlohmann::json::parse(text));
  } catch (const nlohmann::json::parse_error& e) {
    error = e.what();
    return false;
  }
  value.node_ = value.document_.get();
  value.path_ = "$";
  return true;
}
