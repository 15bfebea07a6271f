// The stand-in's command line.
#ifndef TARVANE_SIM_CLIENT_OPTIONS_H
#define TARVANE_SIM_CLIENT_OPTIONS_H

#include <set>
#include <string>
#include <vector>

#include "sim/client/session.h"

struct CLI_OPTIONS {
  SESSION_OPTIONS session;  // everything but the init data, which needs the slot first
  std::string program;      // empty: tarvane beside the folder this program is in
  std::vector<std::string> program_args;
  bool clean = false;
  bool link_all = false;
  std::set<std::string> linked;
  std::vector<std::string> assignments;  // NAME=VALUE for init_data.xml, in order
  std::string project_preferences;
  std::string report_path;
  bool live = true;
  bool quiet = false;
  std::string svg_path;  // --timeline FILE.svg: the picture of the run
  bool help = false;
  bool version = false;
};

extern const char USAGE[];

// False with error set (one line) for an unknown option, a missing or bad value, or no task
// folder. args exclude the program name.
bool parse_command_line(const std::vector<std::string>& args, CLI_OPTIONS& options, std::string& error);

#endif
