// The real-VM mode of the stand-in (setting guest = qemu): the VM process supervises a
// qemu-system-x86_64 child built from the machine's settings and drives it over QMP; the
// snapshot commands of a machine without a VM process work on its qcow2 working disks.
#ifndef TARVANE_SIM_VBOX_QEMU_VM_H
#define TARVANE_SIM_VBOX_QEMU_VM_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "sim/vbox/machine.h"
#include "sim/vbox/world.h"

namespace simvbox {

// <machine folder>/qemu: working disks, saved states, QEMU's console and error output.
std::string qemu_folder(const MACHINE& machine);
std::string saved_state_name();                        // relative to qemu_folder
std::string snapshot_state_name(const std::string& snapshot_uuid);

struct QEMU_DISK {
  std::string id;       // QEMU's drive id
  std::string source;   // the attached medium (VDI, qcow2 or raw)
  std::string working;  // its qcow2 working copy in qemu_folder
};

struct QEMU_PLAN {
  std::vector<std::string> argv;  // without -incoming
  std::vector<QEMU_DISK> disks;
  bool cable_connected = true;
  long cap = 100;
};

// The command line for the machine. Empty error: the plan can run.
QEMU_PLAN plan_qemu(WORLD& world, const MACHINE& machine, std::string& error);
// Makes the working copies that do not exist yet. Returns an error text, empty on success.
std::string prepare_disks(const std::vector<QEMU_DISK>& disks);

// A QMP answer: ok, or the error's class and description.
struct QMP_REPLY {
  bool ok = false;
  std::string error_class, error_text, text;
};

class QEMU_PROCESS {
 public:
  QEMU_PROCESS() = default;
  ~QEMU_PROCESS();
  QEMU_PROCESS(const QEMU_PROCESS&) = delete;
  QEMU_PROCESS& operator=(const QEMU_PROCESS&) = delete;

  // Starts QEMU in folder (its working directory) with QMP on a socket pair and the
  // serial console in folder/console.txt; waits for QMP. The child dies with this process.
  bool start(const std::vector<std::string>& argv, const std::string& folder, std::string& error);
  QMP_REPLY execute(const std::string& command, const std::string& arguments = "", double timeout = 30);
  // Complete console lines written since the last call.
  std::vector<std::string> console_lines();
  // The reasons of SHUTDOWN events seen so far ("guest-shutdown", "guest-reset", ...).
  std::vector<std::string> take_shutdowns();
  // Reads pending events for up to seconds; false once QEMU is gone.
  bool pump(double seconds);
  bool alive();
  // quit over QMP, then SIGKILL if it lingers; reaps the child.
  void stop();
  // Saves the whole machine into folder/name through a migration; empty result on success,
  // else QEMU's reason (the migration blocked or failed).
  std::string save_to(const std::string& name);
  // Sends SIGSTOP/SIGCONT to hold QEMU's CPU use to cap percent; call often.
  void throttle(long cap);
  pid_t pid() const { return pid_; }

 private:
  bool read_message(std::string& message, double timeout);
  void note_event(const std::string& message);

  pid_t pid_ = -1;
  int qmp_ = -1;
  int console_ = -1;
  std::string inbox_, console_rest_;
  std::vector<std::string> shutdowns_;
  bool stopped_by_cap_ = false;
  double cap_window_start_ = 0;
};

// Snapshot work on the working disks of a machine that has no VM process: take (also for a
// saved machine, whose state is copied), restore, delete. Returns an error text.
std::string offline_snapshot(WORLD& world, const MACHINE& machine, const std::string& action,
                             const SNAPSHOT& snapshot);

// True when the home's VMs run under QEMU.
bool real_vm_mode(const std::string& home);

}  // namespace simvbox

#endif
