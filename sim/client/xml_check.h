// For tests: a strict little reader of well-formed XML into a tree, enough to check a
// document the stand-in writes (no DTD, no namespaces beyond attributes, UTF-8 taken as bytes).
#ifndef TARVANE_SIM_CLIENT_XML_CHECK_H
#define TARVANE_SIM_CLIENT_XML_CHECK_H

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A node owns its children, so the raw pointers handed out by find and all are good only while the
// root is alive. Text from children is not part of a node's own text.
struct XML_ELEMENT {
  std::string name;
  std::map<std::string, std::string> attributes;  // values with entities undone
  std::vector<std::unique_ptr<XML_ELEMENT>> children;
  std::string text;  // all character data directly inside, entities undone

  // Every element below this one (at any depth) with this name and, when given, a class
  // attribute holding this word.
  void find(const std::string& element, const std::string& klass, std::vector<const XML_ELEMENT*>& out) const {
    for (const auto& child : children) {
      bool named = child->name == element;
      // Spaces are put around both the list and the word, so that "end" matches class "mark end"
      // but not "lane-end".
      std::string classes = " " + (child->attributes.count("class") ? child->attributes.at("class") : "") + " ";
      // The child is added before its own children are searched, which gives the results in
      // document order.
      if (named && (klass.empty() || classes.find(" " + klass + " ") != std::string::npos)) out.push_back(child.get());
      child->find(element, klass, out);
    }
  }
  std::vector<const XML_ELEMENT*> all(const std::string& element, const std::string& klass = "") const {
    std::vector<const XML_ELEMENT*> out;
    find(element, klass, out);
    return out;
  }
};

// A recursive descent reader: at_ is the position in text_, and each helper moves it past what it
// has accepted. Failures travel up as nullptr or false, while error_ keeps the message for parse
// to hand back.
class XML_CHECK {
 public:
  // The root element, or nullptr with error set ("at byte N: ...").
  std::unique_ptr<XML_ELEMENT> parse(const std::string& text, std::string& error) {
    // Resetting all three members lets one checker read several documents in turn.
    text_ = text;
    at_ = 0;
    error_.clear();
    // The declaration is optional and counts only at the very first byte. Its contents are skipped
    // without being checked.
    if (text_.compare(0, 5, "<?xml") == 0) {
      size_t end = text_.find("?>");
      if (end == std::string::npos) return fail(error, "declaration not closed");
      at_ = end + 2;
    }
    skip_misc();
    std::unique_ptr<XML_ELEMENT> root = element();
    if (root) {
      skip_misc();
      // Only white space and comments may follow the root, so "<svg/><svg/>" fails here.
      if (at_ != text_.size()) return fail(error, "content after the root element");
    }
    error = error_;
    return error_.empty() ? std::move(root) : nullptr;
  }

 private:
  std::unique_ptr<XML_ELEMENT> fail(std::string& error, const std::string& why) {
    // The first failure is kept, because it names the byte where reading really stopped; later
    // calls on the way out cannot replace it.
    if (error_.empty()) error_ = "at byte " + std::to_string(at_) + ": " + why;
    error = error_;
    return nullptr;
  }
  std::unique_ptr<XML_ELEMENT> fail(const std::string& why) {
    std::string ignored;
    return fail(ignored, why);
  }
  void skip_space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  void skip_misc() {
    // Alternates between white space and comments until neither is found.
    for (skip_space(); text_.compare(at_, 4, "<!--") == 0; skip_space()) {
      size_t end = text_.find("-->", at_);
      at_ = end == std::string::npos ? text_.size() : end + 3;
    }
  }
  std::string name() {
    size_t start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || strchr("_:-.", text_[at_]))) {
      ++at_;
    }
    // An empty result stands for a bad name. Digits and "-" are allowed inside a name but not at
    // its start.
    if (at_ == start || std::isdigit(static_cast<unsigned char>(text_[start])) || text_[start] == '-') return "";
    return text_.substr(start, at_ - start);
  }
  // Character data up to the next '<' or the quote, with the five entities and &#N; undone.
  bool characters(char stop, std::string& out) {
    // Stops at "<" even when looking for a quote. The caller then finds no closing quote, which is
    // how a "<" inside an attribute value is refused.
    while (at_ < text_.size() && text_[at_] != stop && text_[at_] != '<') {
      unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return false;
      if (c != '&') {
        out += text_[at_++];
        continue;
      }
      size_t end = text_.find(';', at_);
      if (end == std::string::npos) return false;
      std::string entity = text_.substr(at_ + 1, end - at_ - 1);
      static const std::map<std::string, char> known = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      // Decimal references such as "&#65;" become "?" whatever their number. Hexadecimal ones and
      // unknown names, such as "&nbsp;", are refused.
      if (known.count(entity)) out += known.at(entity);
      else if (entity.size() > 1 && entity[0] == '#' && entity.find_first_not_of("0123456789", 1) == std::string::npos) out += '?';
      else return false;
      at_ = end + 1;
    }
    return true;
  }
  std::unique_ptr<XML_ELEMENT> element() {
    if (at_ >= text_.size() || text_[at_] != '<') return fail("expected an element");
    ++at_;
    auto e = std::make_unique<XML_ELEMENT>();
    e->name = name();
    if (e->name.empty()) return fail("bad element name");
    for (;;) {
      // Remembers the position so that an attribute joined to the previous one, as in a="1"b="2",
      // can be refused. The tag endings are tested first because they need no space before them.
      size_t before = at_;
      skip_space();
      if (text_.compare(at_, 2, "/>") == 0) {
        at_ += 2;
        return e;
      }
      if (at_ < text_.size() && text_[at_] == '>') {
        ++at_;
        break;
      }
      if (at_ == before) return fail("expected a space before an attribute");
      std::string attribute = name();
      if (attribute.empty() || at_ + 1 >= text_.size() || text_[at_] != '=' || (text_[at_ + 1] != '"' && text_[at_ + 1] != '\'')) {
        return fail("bad attribute in <" + e->name + ">");
      }
      char quote = text_[at_ + 1];
      at_ += 2;
      std::string value;
      if (!characters(quote, value) || at_ >= text_.size() || text_[at_] != quote) return fail("bad attribute value");
      ++at_;
      // emplace inserts nothing when the key exists, and that reports the duplicate.
      if (!e->attributes.emplace(attribute, value).second) return fail("attribute given twice: " + attribute);
    }
    for (;;) {
      // With "<" as the stop character, quotes are ordinary text. Repeated calls append, so text
      // on both sides of a child ends up joined.
      if (!characters('<', e->text)) return fail("bad character data in <" + e->name + ">");
      if (at_ >= text_.size()) return fail("<" + e->name + "> not closed");
      if (text_.compare(at_, 4, "<!--") == 0) {
        // White space after the comment is skipped too and does not reach the element's text.
        skip_misc();
        continue;
      }
      if (text_.compare(at_, 2, "</") == 0) {
        at_ += 2;
        if (name() != e->name || at_ >= text_.size() || text_[at_] != '>') return fail("end tag does not match <" + e->name + ">");
        ++at_;
        return e;
      }
      std::unique_ptr<XML_ELEMENT> child = element();
      // The child has already recorded its error, so nothing is added here.
      if (!child) return nullptr;
      e->children.push_back(std::move(child));
    }
  }

  std::string text_;
  size_t at_ = 0;
  std::string error_;
};

#endif
