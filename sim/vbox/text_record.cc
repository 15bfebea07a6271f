/*
 * Turns lists of strings into single lines of text and back, and moves whole files between memory
 * and disk. Two line formats live here: tab-separated records with backslash escapes, and
 * space-separated arguments quoted where needed. In both, line feeds inside a value are escaped,
 * so one record stays on one line and split_lines can cut a file safely into records. The file
 * helpers report failure through their result and retry calls that a signal interrupts.
 */
#include "sim/vbox/text_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace simvbox {

// Raw tabs appear only between fields: {"a<tab>b", "c"} becomes a, backslash, t, b, a real tab,
// then c.
std::string join_fields(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) line += '\t';
    for (char c : fields[i]) {
      switch (c) {
        case '\\':
          line += "\\\\";
          break;
        case '\t':
          line += "\\t";
          break;
        case '\n':
          line += "\\n";
          break;
        case '\r':
          line += "\\r";
          break;
        default:
          line += c;
      }
    }
  }
  return line;
}

// Starts with one empty field, so an empty line yields one field, not none.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      // An unknown escape yields its own character, which is also how a doubled backslash becomes
      // one; a lone backslash at the end of the line stays literal.
      fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

static bool plain_argument(const std::string& argument) {
  // An empty argument must be quoted, or it would vanish between the spaces of the journal line.
  if (argument.empty()) return false;
  // The unsigned type puts bytes from 128 up in the c >= 127 test; as signed values they would
  // fall under the space test.
  for (unsigned char c : argument) {
    if (c <= ' ' || c == '"' || c == '\\' || c == '\'' || c >= 127) return false;
  }
  return true;
}

std::string quote_argument(const std::string& argument) {
  if (plain_argument(argument)) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        quoted += c;
    }
  }
  return quoted + "\"";
}

std::string journal_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); i++) {
    if (i) line += ' ';
    line += quote_argument(arguments[i]);
  }
  return line;
}

std::vector<std::string> parse_arguments(const std::string& line) {
  std::vector<std::string> arguments;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      i++;
      continue;
    }
    std::string argument;
    if (line[i] == '"') {
      // An unclosed quote runs to the end of the line; the increment after the loop then only
      // moves i past the end, which the outer loop accepts.
      for (i++; i < line.size() && line[i] != '"'; i++) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          char e = line[++i];
          argument += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else {
          argument += line[i];
        }
      }
      i++;  // closing quote
    } else {
      while (i < line.size() && line[i] != ' ') argument += line[i++];
    }
    arguments.push_back(argument);
  }
  return arguments;
}

bool read_text_file(const std::string& path, std::string& text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file. On a read error the result is false and text keeps what was read so
    // far.
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

static bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from the bytes already accepted.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_file_atomically(const std::string& path, const std::string& text) {
  // The pid keeps two processes that replace the same file from sharing a temporary; being in the
  // same directory lets rename replace the target in one step.
  std::string temporary = path + ".tmp" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

bool append_text_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  return close(fd) == 0 && ok;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    // A final line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b".
    start = end + 1;
  }
  return lines;
}

std::string trim_text(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares unequal, and an empty prefix matches.
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool parse_long(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long parsed = strtol(text.c_str(), &end, 10);
  // Leftover characters ("12x") or a value out of range fail, and value then keeps its old
  // content, so callers can preset a default.
  if (errno || *end) return false;
  value = parsed;
  return true;
}

bool parse_double(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double parsed = strtod(text.c_str(), &end);
  if (errno || *end) return false;
  value = parsed;
  return true;
}

}  // namespace simvbox
