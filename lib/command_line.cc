/*
 * Steps through options with getopt_long, whose position and last bad option live in globals. The
 * constructor resets them, next() advances them, and problem() and operands() read them
 * afterwards, so two parses must not be interleaved.
 */
#include "lib/command_line.h"

COMMAND_LINE::COMMAND_LINE(std::vector<std::string> words) : words_(std::move(words)) {
  // These pointers lead into the strings of words_, which must therefore not change or grow
  // afterwards.
  for (std::string& w : words_) argv_.push_back(&w[0]);
  argv_.push_back(nullptr);
  optind = 0;  // glibc: start over, also when an earlier parse stopped midway
  opterr = 0;
}

int COMMAND_LINE::next(const char* short_options, const option* long_options) {
  long_options_ = long_options;
  return getopt_long(static_cast<int>(words_.size()), argv_.data(), short_options, long_options, nullptr);
}

std::string COMMAND_LINE::problem(int code) const {
  // optind has passed the offending word; a value-taking option at the end is the last word.
  std::string word = optind >= 1 && optind <= static_cast<int>(words_.size()) ? argv_[optind - 1] : "";
  if (code == ':') {
    // optopt names the short option even inside a bundle such as -ab, where the word alone would
    // not tell which letter failed.
    if (optopt != 0 && word.compare(0, 2, "--") != 0) return std::string("option requires an argument -- '") + static_cast<char>(optopt) + "'";
    return "option '" + word.substr(0, word.find('=')) + "' requires an argument";
  }
  if (optopt != 0 && word.compare(0, 2, "--") != 0) return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
  if (word.find('=') != std::string::npos && word.compare(0, 2, "--") == 0) {
    std::string name = word.substr(2, word.find('=') - 2);
    // With quiet declared as no_argument, --quiet=1 is a known name with an unwanted value; other
    // names fall through to unrecognized.
    for (const option* o = long_options_; o && o->name; ++o) {
      if (name == o->name && o->has_arg == no_argument) return "option '--" + name + "' doesn't allow an argument";
    }
  }
  return "unrecognized option '" + word + "'";
}

std::vector<std::string> COMMAND_LINE::operands() const {
  // Meant for after the last option, when optind marks the first operand; the final null pointer
  // is left out.
  return std::vector<std::string>(argv_.begin() + optind, argv_.end() - 1);
}

std::string try_help_line(const std::string& name) { return "Try '" + name + " --help' for more information."; }
