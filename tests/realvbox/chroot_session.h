// Commands run inside the realvbox chroot (scripts/realvbox-chroot): each session gets a mount
// and a PID namespace of its own, so its /proc, /tmp (where VirtualBox's service keeps its
// socket) and /dev/shm are private, and everything it started, VirtualBox's service included,
// ends with it. The host's folders given are visible inside at their own paths.
#ifndef TARVANE_TESTS_REALVBOX_CHROOT_SESSION_H
#define TARVANE_TESTS_REALVBOX_CHROOT_SESSION_H

#include <string>
#include <vector>

namespace realvbox {

// The chroot's folder: $TARVANE_REALVBOX_ROOT, or /var/cache/tarvane-realvbox.
std::string chroot_root();
// Empty when the lane can run here; otherwise why not (not root, no chroot built).
std::string why_not_available();

struct CHROOT_COMMAND {
  std::vector<std::string> argv;  // argv[0] is searched on the session's PATH
  std::string output;             // host path of the file that gets standard output and error
  int status = -1;                // filled in: exit status, or 128 + signal
};

struct CHROOT_SESSION {
  std::vector<std::string> binds;        // host folders, visible at the same paths
  std::vector<std::string> environment;  // NAME=VALUE, the whole environment of every command
  std::string directory = "/";           // working directory inside
  double limit = 240;                    // seconds for all the commands together

  // Runs the commands in turn; false (with problem) when the session could not be set up or ran
  // past its limit, in which case everything in it is killed.
  bool run(std::vector<CHROOT_COMMAND>& commands, std::string& problem) const;
};

}  // namespace realvbox

#endif
