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

// The first executable NAME in the folders of path (a PATH value), or "".
std::string find_on_path(const std::string& name, const char* path);

// VBOX_USER_HOME for the program when the variable is unset and the VBoxManage that path
// gives is the VirtualBox stand-in built or installed beside this client (in self_dir/bin or
// self_dir): out_dir/vbox-home, so that the stand-in keeps out of the user's own VirtualBox
// folder. "" otherwise: a real VirtualBox keeps the home its user chose.
std::string stand_in_home(const char* vbox_user_home, const char* path, const std::string& self_dir,
                          const std::string& out_dir);

#endif
