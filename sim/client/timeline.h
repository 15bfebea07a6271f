// Scripted client requests: "at 30 s suspend", "run 2 at 5 quit",
// "at 10 reread_app_info pref.cpu_usage_limit=50". Times count from the start of the run
// the entry belongs to (run 1 unless a "run N" prefix says otherwise); each entry fires once.
#ifndef TARVANE_SIM_CLIENT_TIMELINE_H
#define TARVANE_SIM_CLIENT_TIMELINE_H

#include <string>
#include <vector>

enum class ACTION {
  SUSPEND,
  RESUME,
  QUIT,
  ABORT,
  REREAD_APP_INFO,  // rewrites init_data.xml with the assignments first
  NETWORK_SUSPEND,  // heartbeats carry suspend_network from now on
  NETWORK_RESUME,   // heartbeats drop it and "<network_available/>" is sent
  HEARTBEAT_OFF,
  HEARTBEAT_ON,
  KILL,  // the program's process group gets SIGKILL
};

struct TIMELINE_ENTRY {
  int run = 1;
  double at = 0;
  ACTION action = ACTION::SUSPEND;
  std::vector<std::string> assignments;  // NAME=VALUE, for REREAD_APP_INFO only
  std::string text;                      // the entry as written, for reports
};

// The action's word ("suspend", "network_resume", ...).
const char* action_name(ACTION action);
// The control_in message an action sends, or "" for actions that send none.
const char* control_message(ACTION action);

// One entry; false with error set for text it cannot read. Blank text is an error too.
bool parse_timeline_entry(const std::string& text, TIMELINE_ENTRY& entry, std::string& error);
// One entry a line; blank lines and lines starting with "#" are skipped. The error names
// the line number.
bool parse_timeline_text(const std::string& text, std::vector<TIMELINE_ENTRY>& entries,
                         std::string& error);

#endif
