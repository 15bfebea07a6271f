// Plain-text building blocks of the stand-in's state files: tab-separated lines with escaped
// fields, whole-file reads, atomic replacement, and the journal's argument quoting.
#ifndef TARVANE_SIM_VBOX_TEXT_RECORD_H
#define TARVANE_SIM_VBOX_TEXT_RECORD_H

#include <string>
#include <vector>

namespace simvbox {

// Fields may hold any byte; backslash, tab, line feed and carriage return are escaped.
std::string join_fields(const std::vector<std::string>& fields);
std::vector<std::string> split_fields(const std::string& line);

// One argument as the journal writes it: bare when it is plain, else in double quotes with
// backslash escapes. parse_arguments undoes journal_line.
std::string quote_argument(const std::string& argument);
std::string journal_line(const std::vector<std::string>& arguments);
std::vector<std::string> parse_arguments(const std::string& line);

// Whole-file helpers; every descriptor is close-on-exec.
bool read_text_file(const std::string& path, std::string& text);
// Writes a temporary file beside path and renames it over path.
bool write_file_atomically(const std::string& path, const std::string& text);
bool append_text_file(const std::string& path, const std::string& text);

std::vector<std::string> split_lines(const std::string& text);
std::string trim_text(const std::string& text);
bool starts_with(const std::string& text, const std::string& prefix);
// Strict decimal parse of the whole text.
bool parse_long(const std::string& text, long& value);
bool parse_double(const std::string& text, double& value);

}  // namespace simvbox

#endif
