// What a session saw, as a JSON document for tests, a summary for people and the one-line
// live display.
#ifndef TARVANE_SIM_CLIENT_REPORT_H
#define TARVANE_SIM_CLIENT_REPORT_H

#include <string>

#include "sim/client/session.h"

struct REPORT_CONTEXT {
  std::string slot_dir;
  std::string out_dir;
  std::vector<std::string> command;
  bool use_mmap = false;
  std::string vbox_home;  // VBOX_USER_HOME chosen for the VirtualBox stand-in, or ""
};

std::string json_string(const std::string& text);
std::string render_json_report(const SESSION_RECORD& record, const REPORT_CONTEXT& context);
std::string render_summary(const SESSION_RECORD& record, const REPORT_CONTEXT& context);
// At most width characters, no line end; the log line without its date and process id.
std::string render_live_line(const RUN_RECORD& run, double elapsed, bool suspended,
                             const std::string& last_message, size_t width);
// The columns of the terminal on fd, else COLUMNS, else 80.
size_t terminal_width(int fd);

#endif
