// The stand-in's view of one VirtualBox user home: registered machines and known media,
// loaded and saved as a whole under an exclusive lock.
#ifndef TARVANE_SIM_VBOX_WORLD_H
#define TARVANE_SIM_VBOX_WORLD_H

#include <map>
#include <string>
#include <vector>

#include "sim/vbox/machine.h"

namespace simvbox {

// The user home the program chose: VBOX_USER_HOME, else $HOME/.VirtualBox.
std::string user_home();
std::string state_dir(const std::string& home);  // <home>/simvbox, created on demand

// Holds <home>/simvbox/lock exclusively for its lifetime.
class HOME_LOCK {
 public:
  explicit HOME_LOCK(const std::string& home);
  ~HOME_LOCK();
  HOME_LOCK(const HOME_LOCK&) = delete;
  HOME_LOCK& operator=(const HOME_LOCK&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class WORLD {
 public:
  explicit WORLD(const std::string& home) : home_(home) {}
  // Reads the registry and every registered machine's settings file. A machine whose VM
  // process has gone without saying so becomes "aborted" (or "poweroff" if it never came up).
  void load();
  // Writes back what changed, each file atomically.
  void save();

  const std::string& home() const { return home_; }
  std::vector<MACHINE> machines;
  std::vector<MEDIUM> media;

  // By UUID (braces allowed), then by name; nullptr when unknown.
  MACHINE* find_machine(const std::string& name_or_uuid);
  MACHINE* find_machine_by_settings(const std::string& settings_file);
  MEDIUM* find_medium(const std::string& path_or_uuid);
  // "name (UUID: uuid)" for each machine that has the medium attached, snapshots in brackets.
  std::vector<std::string> users_of(const MEDIUM& medium) const;
  bool medium_in_use(const std::string& uuid) const;

 private:
  std::string home_;
  std::string registry_text_;
  std::map<std::string, std::string> machine_texts_;  // settings text as loaded, by UUID
};

// Absolute, lexically normalised path (relative names are taken from base, default cwd).
std::string absolute_path_of(const std::string& path, const std::string& base = "");
bool file_exists(const std::string& path);

// /proc start time of a live, non-zombie process; 0 when there is none.
unsigned long long process_start_ticks(long pid);
bool process_matches(long pid, unsigned long long start_ticks);

// Remembers a VM process so that kill_vm_processes can end it even if its machine is gone.
void remember_vm_process(const std::string& home, long pid, unsigned long long ticks);
// SIGKILLs every remembered VM process of the home that still lives, and every hung command;
// waits until they are gone (at most about two seconds). Returns how many VM processes were killed.
int kill_vm_processes(const std::string& home);
// Remembers a command held by a hang fault, so that tests can tell whether it was ended.
void remember_hung_command(const std::string& home, long pid, unsigned long long ticks);
// The remembered hung commands that still live (zombies count as ended).
std::vector<long> live_hung_commands(const std::string& home);

}  // namespace simvbox

#endif
