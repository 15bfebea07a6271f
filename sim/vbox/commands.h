// The stand-in's subcommands. Each handler prints its output and returns the exit status, or
// throws VBOX_ERROR / SYNTAX_ERROR, which the entry point prints.
#ifndef TARVANE_SIM_VBOX_COMMANDS_H
#define TARVANE_SIM_VBOX_COMMANDS_H

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/vbox/host_settings.h"
#include "sim/vbox/machine.h"
#include "sim/vbox/messages.h"
#include "sim/vbox/world.h"

namespace simvbox {

using ARGS = std::vector<std::string>;

// What the invocation runs with, fault effects included.
struct CONTEXT {
  std::string home;
  std::string executable;  // this program's path, to start the VM process
  HOST_SETTINGS settings;
  VERSION_INFO version;
  bool stuck = false;           // the VM ignores the state change asked for
  bool no_pid_line = false;     // the VM process leaves "Process ID:" out
  std::string powerup_failure;  // VERR_... the VM process fails its power-up with
  bool uuid_mismatch = false;   // the medium's UUID disagrees with the registry
  std::string reported_state;   // showvminfo --machinereadable claims this VMState instead
  bool dies_at_start = false;   // the VM process ends during start-up (no kernel driver, say)
  bool late_look = false;       // startvm looks only once the VM process has ended (a loaded host)
  bool in_use_after_unregistering = false;  // unregistervm --delete fails once it has unregistered
};

int cmd_list(CONTEXT& c, const ARGS& a);
int cmd_createvm(CONTEXT& c, const ARGS& a);
int cmd_modifyvm(CONTEXT& c, const ARGS& a);
int cmd_registervm(CONTEXT& c, const ARGS& a);
int cmd_unregistervm(CONTEXT& c, const ARGS& a);
int cmd_showvminfo(CONTEXT& c, const ARGS& a);
int cmd_storagectl(CONTEXT& c, const ARGS& a);
int cmd_storageattach(CONTEXT& c, const ARGS& a);
int cmd_closemedium(CONTEXT& c, const ARGS& a);
int cmd_showhdinfo(CONTEXT& c, const ARGS& a);
int cmd_bandwidthctl(CONTEXT& c, const ARGS& a);
int cmd_sharedfolder(CONTEXT& c, const ARGS& a);
int cmd_startvm(CONTEXT& c, const ARGS& a);
int cmd_controlvm(CONTEXT& c, const ARGS& a);
int cmd_snapshot(CONTEXT& c, const ARGS& a);
int cmd_debugvm(CONTEXT& c, const ARGS& a);

// Options after the positional arguments: "--name value", "--name=value", or a bare flag.
struct PARSED_OPTIONS {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // in order, repeats kept
  bool has(const std::string& name) const;
  std::string get(const std::string& name, const std::string& fallback = "") const;
};
// flags take no value; valued take one; anything else starting with "-" is a syntax error.
PARSED_OPTIONS parse_options(const ARGS& args, size_t first, const std::set<std::string>& flags,
                             const std::set<std::string>& valued);

// Runs body on the freshly loaded world under the home's lock, then saves. A throw skips
// the save, so a failed command changes nothing.
void transact(const std::string& home, const std::function<void(WORLD&)>& body);

MACHINE& require_machine(WORLD& world, const std::string& name_or_uuid);
VBOX_ERROR machine_not_found(const std::string& name_or_uuid);
VBOX_ERROR session_locked(const MACHINE& machine, bool launching);
// "Machine '…' is not currently running.", the line alone with no result code, as VirtualBox
// prints it for controlvm and debugvm (exit status 1).
VBOX_ERROR not_running(const MACHINE& machine);
VBOX_ERROR file_not_found(const std::string& path);
VBOX_ERROR medium_uuid_mismatch(const CONTEXT& c, const std::string& path, const std::string& registered);
// State name as the API spells it: "PoweredOff", "Running", ...
std::string api_state_name(const std::string& state);
void set_state(MACHINE& machine, const std::string& state);

// Asks the VM process for something and waits (up to timeout) until it has done it or gone.
// Returns false when the VM process did not answer in time.
bool ask_vm_process(const std::string& home, const std::string& uuid, long seq, double timeout = 30);
long post_request(MACHINE& machine, const std::string& request);

// Snapshot tree as `snapshot list` prints it (human-readable or machine-readable form).
std::string snapshot_listing(const MACHINE& machine, bool machine_readable);
// A path given on the command line, made absolute against the working directory.
std::string host_path(const std::string& path);

// The VM process: `VBoxManage __vmprocess <home> <uuid>`.
int run_vm_process(const std::string& home, const std::string& uuid);

}  // namespace simvbox

#endif
