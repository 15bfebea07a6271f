/*
 * Recognises a medium's text as a guest script and turns it into a list of commands with parsed
 * operands. A caller has to test the marker with is_guest_script itself, because
 * parse_guest_script skips the first line without looking at it. Each later line that is neither
 * blank nor a # comment is cut into a verb and its operands, then lands either in commands or,
 * with its line number, in problems, so one bad line does not stop the rest. Nothing is executed
 * here.
 */
#include "sim/vbox/guest_script.h"

#include "sim/vbox/text_record.h"

namespace simvbox {

const char kGuestMarker[] = "#!tarvane-sim-guest";

bool is_guest_script(const std::string& text) {
  size_t end = text.find('\n');
  // Without a line feed, end is npos and substr takes the whole text, so a medium holding just the
  // marker still counts.
  std::string first = text.substr(0, end);
  if (!first.empty() && first.back() == '\r') first.pop_back();
  return trim_text(first) == kGuestMarker;
}

bool is_safe_shared_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::string part;
  // The added slash closes the last part so that it is checked too: "a/.." gives "a" and "..", and
  // "a/" gives "a" and an empty part; both are refused.
  for (char c : name + "/") {
    if (c != '/') {
      part += c;
      continue;
    }
    if (part.empty() || part == "." || part == "..") return false;
    part.clear();
  }
  return true;
}

static std::string unescape(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); i++) {
    // A backslash at the very end has nothing to escape and is kept. Characters other than n and t
    // stand for themselves, so two backslashes give one.
    if (text[i] == '\\' && i + 1 < text.size()) {
      char e = text[++i];
      plain += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// Splits off the first blank-separated word; rest gets the text after one blank.
static std::string take_word(std::string text, std::string& rest) {
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) {
    rest.clear();
    return "";
  }
  size_t end = text.find(' ', start);
  if (end == std::string::npos) {
    rest.clear();
    return text.substr(start);
  }
  rest = text.substr(end + 1);
  return text.substr(start, end - start);
}

GUEST_SCRIPT parse_guest_script(const std::string& text) {
  GUEST_SCRIPT script;
  std::vector<std::string> lines = split_lines(text);
  for (size_t i = 1; i < lines.size(); i++) {
    std::string line = lines[i];
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    GUEST_COMMAND c;
    c.line_number = static_cast<long>(i + 1);
    std::string rest;
    c.verb = take_word(line, rest);
    std::string problem;
    auto need_number = [&](bool positive_only) {
      // take_word copies its first argument, so rest can be both the source and the place for what
      // is left.
      std::string word = take_word(rest, rest);
      if (!parse_double(word, c.number) || c.number < 0 || (positive_only && c.number == 0)) {
        problem = c.verb + " needs a number, not '" + word + "'";
      }
    };
    if (c.verb == "sleep" || c.verb == "burn" || c.verb == "received" || c.verb == "sent") {
      need_number(false);
    } else if (c.verb == "write" || c.verb == "append") {
      c.file = take_word(rest, rest);
      c.text = unescape(rest);
      if (!is_safe_shared_name(c.file)) problem = c.verb + " needs a file name inside the shared folder";
    } else if (c.verb == "floppy") {
      c.file = take_word(rest, rest);
      // Set before the optional operand is read, so 30 stands when no timeout is given; an
      // explicit 0 is refused.
      c.number = 30;
      if (!trim_text(rest).empty()) need_number(true);
      if (!is_safe_shared_name(c.file)) problem = "floppy needs a file name inside the shared folder";
    } else if (c.verb == "floppyreply") {
      c.text = unescape(rest);
    } else if (c.verb == "log" || c.verb == "oldlog" || c.verb == "rawlog") {
      c.text = rest;
    } else if (c.verb == "crash") {
      c.mode = trim_text(rest).empty() ? "aborted" : trim_text(rest);
      if (c.mode != "aborted" && c.mode != "gurumeditation") problem = "crash takes aborted or gurumeditation";
    } else if (c.verb != "poweroff" && c.verb != "hang" && c.verb != "halt") {
      problem = "unknown command '" + c.verb + "'";
    }
    if (!problem.empty()) {
      script.problems.push_back("line " + std::to_string(c.line_number) + ": " + problem);
      continue;
    }
    script.commands.push_back(c);
  }
  return script;
}

std::string floppy_area_text(const std::string& area) {
  size_t zero = area.find('\0');
  return zero == std::string::npos ? area : area.substr(0, zero);
}

}  // namespace simvbox
