/*
 * Turns scripted client requests from text into TIMELINE_ENTRY values, and maps actions to their
 * words and control messages. One table, action_words, serves both directions: the parser searches
 * it by word, the two lookup functions by action. A file's text is cut into lines, and each line
 * that is neither blank nor a comment goes through the single-entry parser, whose error then gains
 * a line number. Nothing is kept between calls.
 */
#include "sim/client/timeline.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

struct ACTION_WORD {
  ACTION action;
  const char* word;
  const char* message;
};

// Every ACTION needs a row here, because action_name and control_message use the result of
// find_word without a null check. An empty message marks an action that sends nothing through
// control_in.
const ACTION_WORD action_words[] = {
    {ACTION::SUSPEND, "suspend", "<suspend/>"},
    {ACTION::RESUME, "resume", "<resume/>"},
    {ACTION::QUIT, "quit", "<quit/>"},
    {ACTION::ABORT, "abort", "<abort/>"},
    {ACTION::REREAD_APP_INFO, "reread_app_info", "<reread_app_info/>"},
    {ACTION::NETWORK_SUSPEND, "network_suspend", ""},
    {ACTION::NETWORK_RESUME, "network_resume", "<network_available/>"},
    {ACTION::HEARTBEAT_OFF, "heartbeat_off", ""},
    {ACTION::HEARTBEAT_ON, "heartbeat_on", ""},
    {ACTION::KILL, "kill", ""},
};

const ACTION_WORD* find_word(ACTION action) {
  for (const ACTION_WORD& w : action_words) {
    if (w.action == action) return &w;
  }
  return nullptr;
}

// A non-negative finite number, optionally ending in "s".
bool read_seconds(std::string word, double& value) {
  // Takes off one "s" at most, so "45s" reads as 45, while a lone "s" leaves nothing and is
  // refused.
  if (!word.empty() && word.back() == 's') word.pop_back();
  if (word.empty()) return false;
  char* end = nullptr;
  value = strtod(word.c_str(), &end);
  // strtod turns "1e999" into infinity, which isfinite refuses; trailing characters leave end
  // short of the terminator.
  return *end == 0 && std::isfinite(value) && value >= 0;
}

}  // namespace

const char* action_name(ACTION action) { return find_word(action)->word; }

const char* control_message(ACTION action) { return find_word(action)->message; }

bool parse_timeline_entry(const std::string& text, TIMELINE_ENTRY& entry, std::string& error) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  entry = TIMELINE_ENTRY();
  entry.text = text;
  size_t i = 0;
  if (i < words.size() && words[i] == "run") {
    char* end = nullptr;
    long run = i + 1 < words.size() ? strtol(words[i + 1].c_str(), &end, 10) : 0;
    // The order of the tests matters: with no word after "run", end is still null, but run is 0
    // and the first test stops before end is read. The upper bound keeps the cast to int exact.
    if (run < 1 || run > 1000000 || *end != 0) {
      error = "\"run\" needs a run number from 1: " + text;
      return false;
    }
    entry.run = static_cast<int>(run);
    i += 2;
  }
  if (i < words.size() && words[i] == "at") ++i;
  if (i >= words.size() || !read_seconds(words[i], entry.at)) {
    error = "expected a time in seconds: " + text;
    return false;
  }
  ++i;
  // Accepts the unit as a word of its own, as in "at 30 s suspend".
  if (i < words.size() && words[i] == "s") ++i;
  if (i >= words.size()) {
    error = "expected an action: " + text;
    return false;
  }
  const ACTION_WORD* found = nullptr;
  for (const ACTION_WORD& w : action_words) {
    if (words[i] == w.word) found = &w;
  }
  if (found == nullptr) {
    error = "unknown action \"" + words[i] + "\": " + text;
    return false;
  }
  entry.action = found->action;
  // Words after the action are allowed for reread_app_info alone, and each needs a name before its
  // "=", so "=1" and "novalue" both fail.
  for (++i; i < words.size(); ++i) {
    if (entry.action != ACTION::REREAD_APP_INFO || words[i].find('=') == std::string::npos ||
        words[i][0] == '=') {
      error = "unexpected \"" + words[i] + "\": " + text;
      return false;
    }
    entry.assignments.push_back(words[i]);
  }
  return true;
}

bool parse_timeline_text(const std::string& text, std::vector<TIMELINE_ENTRY>& entries,
                         std::string& error) {
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    TIMELINE_ENTRY entry;
    if (!parse_timeline_entry(line.substr(start), entry, error)) {
      error = "line " + std::to_string(number) + ": " + error;
      return false;
    }
    // Appends without clearing, so entries read before a bad line stay in the caller's vector when
    // the parse fails.
    entries.push_back(entry);
  }
  return true;
}
