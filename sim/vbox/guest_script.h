// The simulated guest's program: a medium whose text starts with the marker line is run as
// a script, one command per line (the language is described in sim/README.md).
#ifndef TARVANE_SIM_VBOX_GUEST_SCRIPT_H
#define TARVANE_SIM_VBOX_GUEST_SCRIPT_H

#include <string>
#include <vector>

namespace simvbox {

extern const char kGuestMarker[];  // "#!tarvane-sim-guest"

struct GUEST_COMMAND {
  long line_number = 0;  // in the file, from 1
  std::string verb;
  std::string file;   // write, append, floppy: the shared-folder file
  std::string text;   // write, append, floppyreply (escapes undone), log, oldlog, rawlog (as written)
  double number = 0;  // sleep, burn, received, sent, floppy (timeout)
  std::string mode;   // crash: aborted or gurumeditation
};

struct GUEST_SCRIPT {
  std::vector<GUEST_COMMAND> commands;
  std::vector<std::string> problems;  // "line N: ..." for lines that were skipped
};

bool is_guest_script(const std::string& text);
GUEST_SCRIPT parse_guest_script(const std::string& text);
// A name below the shared folder: relative, no "..", no empty parts.
bool is_safe_shared_name(const std::string& name);

// The floppy image layout the guest reads (host-to-guest area first).
enum : long {
  FLOPPY_IMAGE_SIZE = 28672,
  FLOPPY_AREA_SIZE = 14335,
  FLOPPY_HOST_SYNC_OFFSET = 28670,
  FLOPPY_GUEST_SYNC_OFFSET = 28671,  // raised by the guest once its reply area holds text
};
// Text of the host-to-guest area up to its first zero byte.
std::string floppy_area_text(const std::string& area);

}  // namespace simvbox

#endif
