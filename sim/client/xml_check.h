// For tests: a document the stand-in writes, read with pugixml into a small tree that
// assertions walk. pugixml does not check everything a well-formed document needs, so the few
// rules it lets pass (one root element, no control characters, only the predefined entities and
// character references, no attribute given twice) are checked here too.
#ifndef TARVANE_SIM_CLIENT_XML_CHECK_H
#define TARVANE_SIM_CLIENT_XML_CHECK_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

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

class XML_CHECK {
 public:
  // The root element, or nullptr with error set.
  std::unique_ptr<XML_ELEMENT> parse(const std::string& text, std::string& error) {
    if (!lexically_sound(text, error)) return nullptr;
    pugi::xml_document document;
    pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
    if (!parsed) {
      error = "at byte " + std::to_string(parsed.offset) + ": " + parsed.description();
      return nullptr;
    }
    pugi::xml_node root;
    for (pugi::xml_node node : document.children()) {
      if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
        error = "character data outside the root element";
        return nullptr;
      }
      if (node.type() != pugi::node_element) continue;
      if (root) {
        error = "more than one root element";
        return nullptr;
      }
      root = node;
    }
    if (!root) {
      error = "no root element";
      return nullptr;
    }
    return convert(root, error);
  }

 private:
  static std::unique_ptr<XML_ELEMENT> convert(const pugi::xml_node& node, std::string& error) {
    auto e = std::make_unique<XML_ELEMENT>();
    e->name = node.name();
    for (pugi::xml_attribute a : node.attributes()) {
      if (!e->attributes.emplace(a.name(), a.value()).second) {
        error = "attribute given twice in <" + e->name + ">: " + a.name();
        return nullptr;
      }
    }
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) e->text += child.value();
      if (child.type() != pugi::node_element) continue;
      std::unique_ptr<XML_ELEMENT> converted = convert(child, error);
      if (!converted) return nullptr;
      e->children.push_back(std::move(converted));
    }
    return e;
  }

  // Outside comments: no control character but tab and line ends, and every '&' starts one of
  // the five predefined entities or a character reference.
  static bool lexically_sound(const std::string& text, std::string& error) {
    static const std::set<std::string> known = {"amp", "lt", "gt", "quot", "apos"};
    for (size_t at = 0; at < text.size(); ++at) {
      if (text.compare(at, 4, "<!--") == 0) {
        size_t end = text.find("-->", at + 4);
        if (end == std::string::npos) break;  // the parser says so
        at = end + 2;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') {
        error = "at byte " + std::to_string(at) + ": control character " + std::to_string(c);
        return false;
      }
      if (c != '&') continue;
      size_t end = text.find(';', at);
      std::string entity = end == std::string::npos ? "" : text.substr(at + 1, end - at - 1);
      bool reference = entity.size() > 1 && entity[0] == '#' &&
                       (entity[1] == 'x' ? entity.size() > 2 &&
                                               entity.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos
                                         : entity.find_first_not_of("0123456789", 1) == std::string::npos);
      if (!known.count(entity) && !reference) {
        error = "at byte " + std::to_string(at) + ": unknown entity &" + entity.substr(0, 16) + ";";
        return false;
      }
    }
    return true;
  }
};

#endif
