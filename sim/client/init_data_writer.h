// The init_data.xml the stand-in writes into a slot before each start of the task: top-level
// fields, then the host_info, global_preferences and proxy_info blocks. Values are kept as
// text in a fixed order so that options can replace defaults or add fields of their own.
#ifndef TARVANE_SIM_CLIENT_INIT_DATA_WRITER_H
#define TARVANE_SIM_CLIENT_INIT_DATA_WRITER_H

#include <string>
#include <utility>
#include <vector>

// Name/value pairs in writing order; setting a known name replaces its value in place.
class FIELD_LIST {
 public:
  void set(const std::string& name, const std::string& value);
  // Empty when the name is not set.
  std::string get(const std::string& name) const;
  bool has(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct INIT_DATA_SETTINGS {
  FIELD_LIST fields;  // top-level elements of app_init_data
  FIELD_LIST host;    // host_info
  FIELD_LIST prefs;   // global_preferences
  FIELD_LIST proxy;   // proxy_info
  std::string project_preferences;  // raw XML inside project_preferences; none when empty
};

// Where a NAME=VALUE override goes: "host.", "pref." and "proxy." prefixes pick a block,
// anything else is a top-level field. False when the text has no "=" or an empty name.
bool apply_override(INIT_DATA_SETTINGS& settings, const std::string& assignment);

// Defaults that describe this machine (processor, memory, disk of the slot's file system)
// and a fresh random authenticator; the caller sets the slot, the area key and the like.
INIT_DATA_SETTINGS default_init_data(const std::string& slot_dir, const std::string& task_dir);

// Escapes &, < and > and drops control bytes other than tab and line ends.
std::string xml_escape(const std::string& text);

// The whole document.
std::string render_init_data(const INIT_DATA_SETTINGS& settings);
// Writes the document to path through a temporary file and a rename. 0 or -108/-103/-109.
int write_init_data(const std::string& path, const INIT_DATA_SETTINGS& settings);

#endif
