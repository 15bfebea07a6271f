// Option parsing with getopt_long for the project's small tools: a mutable copy of the
// arguments, a fresh start of getopt for each parse, and GNU-style messages.
#ifndef TARVANE_LIB_COMMAND_LINE_H
#define TARVANE_LIB_COMMAND_LINE_H

#include <getopt.h>

#include <string>
#include <vector>

class COMMAND_LINE {
 public:
  // words[0] is the program name. Resets getopt, so parses may follow one another.
  explicit COMMAND_LINE(std::vector<std::string> words);
  COMMAND_LINE(const COMMAND_LINE&) = delete;
  COMMAND_LINE& operator=(const COMMAND_LINE&) = delete;

  // getopt_long on the copy, silent; short_options should start with ':' so that a missing
  // value is told apart from an unknown option.
  int next(const char* short_options, const option* long_options);
  // The message for the '?' or ':' that next returned, without the program name.
  std::string problem(int code) const;
  // The arguments getopt left over (operands), in order.
  std::vector<std::string> operands() const;

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  const option* long_options_ = nullptr;
};

// The line that follows a problem: "Try 'NAME --help' for more information."
std::string try_help_line(const std::string& name);

#endif
