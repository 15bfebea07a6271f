/*
 * Keeps the state of one simulated VirtualBox home in text files under its simvbox folder: a
 * registry of machines and media, and lists of process ids. Loading reads the registry and each
 * machine's settings file into vectors and keeps the raw texts; callers edit the vectors, and
 * saving rewrites the files whose text has changed. Neither step takes the lock, so a caller needs
 * to hold HOME_LOCK from load to save, or another process's changes may be overwritten. Processes
 * are recognised by pid plus start time, both when loading spots dead VMs and when killing
 * leftovers.
 */
#include "sim/vbox/world.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "sim/vbox/text_record.h"

namespace simvbox {

std::string user_home() {
  const char* home = getenv("VBOX_USER_HOME");
  if (home && *home) return home;
  const char* user = getenv("HOME");
  return std::string(user && *user ? user : ".") + "/.VirtualBox";
}

// Creates each prefix in turn: "/a/b" gives "/a", then the whole path once no slash is left. The
// search starts at 1 to skip the root slash. Results of mkdir are ignored because existing parents
// fail with EEXIST; a real failure surfaces when a file in the folder is opened.
static void make_directories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

std::string state_dir(const std::string& home) {
  std::string dir = home + "/simvbox";
  if (!file_exists(dir)) make_directories(dir);
  return dir;
}

// Blocks until the lock is free, retrying when a signal interrupts the wait. Other failures leave
// fd_ at -1, so callers must check held(). O_CLOEXEC matters because a flock lasts as long as any
// copy of its descriptor: an executed child that inherited it would keep the home locked.
HOME_LOCK::HOME_LOCK(const std::string& home) {
  fd_ = open((state_dir(home) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

HOME_LOCK::~HOME_LOCK() {
  if (fd_ >= 0) close(fd_);
}

bool file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Works on the text alone: symlinks are not resolved and the path need not exist. With base
// "/x/y", "../b/./c" becomes "/x/b/c".
std::string absolute_path_of(const std::string& path, const std::string& base) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    std::string dir = base;
    if (dir.empty()) {
      char buffer[4096];
      dir = getcwd(buffer, sizeof buffer) ? buffer : "/";
    }
    full = dir + "/" + path;
  }
  std::vector<std::string> parts;
  std::string part;
  // The added slash makes the loop flush the last component too.
  for (char c : full + "/") {
    if (c != '/') {
      part += c;
      continue;
    }
    if (part == "..") {
      // At the root there is nothing to pop, so "/.." stays "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  }
  std::string normal;
  for (const std::string& p : parts) normal += "/" + p;
  return normal.empty() ? "/" : normal;
}

unsigned long long process_start_ticks(long pid) {
  if (pid <= 0) return 0;
  std::string text;
  if (!read_text_file("/proc/" + std::to_string(pid) + "/stat", text)) return 0;
  // The command name may itself contain blanks and parentheses, so only the last ')' reliably ends
  // it.
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return 0;
  // A zombie keeps its /proc entry and start time until it is reaped, so the state has to be
  // checked as well.
  if (text[close_paren + 2] == 'Z' || text[close_paren + 2] == 'X') return 0;
  // Fields after the command: state is field 3, start time field 22.
  size_t at = close_paren + 2;
  // Each pass steps over one blank; 19 passes lead from field 3 to field 22.
  for (int field = 3; field < 22; field++) {
    at = text.find(' ', at);
    if (at == std::string::npos) return 0;
    at++;
  }
  return std::strtoull(text.c_str() + at, nullptr, 10);
}

// Comparing start times guards against a reused pid. A start_ticks of 0 means unknown, and then
// any live process with that pid matches.
bool process_matches(long pid, unsigned long long start_ticks) {
  unsigned long long ticks = process_start_ticks(pid);
  return ticks != 0 && (start_ticks == 0 || ticks == start_ticks);
}

void WORLD::load() {
  machines.clear();
  media.clear();
  machine_texts_.clear();
  registry_text_.clear();
  read_text_file(state_dir(home_) + "/registry", registry_text_);
  for (const std::string& line : split_lines(registry_text_)) {
    std::vector<std::string> f = split_fields(line);
    if (f[0] == "machine" && f.size() >= 3) {
      std::string text;
      MACHINE m;
      // A machine skipped here is also missing from the registry that the next save writes.
      if (!read_text_file(f[2], text) || !parse_machine(text, m)) continue;  // settings file gone
      m.settings_file = f[2];
      machines.push_back(m);
      machine_texts_[m.uuid] = text;
    } else if (f[0] == "medium" && f.size() >= 4) {
      // The registry line holds uuid, type, path, while the initialiser takes the path before the
      // type.
      media.push_back({f[1], f[3], f[2]});
    }
  }
  // These corrections stay in memory: machine_texts_ still has the text as loaded, so the next
  // save sees a difference and writes them.
  for (MACHINE& m : machines) {
    if (m.session.empty() || process_matches(m.vm_pid, m.vm_start_ticks)) continue;
    m.state = m.session == "vm" ? "aborted" : "poweroff";
    m.state_time = iso_time_now();
    m.session.clear();
    m.vm_pid = 0;
    m.vm_start_ticks = 0;
  }
}

void WORLD::save() {
  std::string registry;
  for (const MACHINE& m : machines) registry += join_fields({"machine", m.uuid, m.settings_file}) + "\n";
  for (const MEDIUM& d : media) registry += join_fields({"medium", d.uuid, d.type, d.path}) + "\n";
  if (registry != registry_text_) {
    write_file_atomically(state_dir(home_) + "/registry", registry);
    registry_text_ = registry;
  }
  for (const MACHINE& m : machines) {
    std::string text = serialize_machine(m);
    // A new machine gets an empty entry here, so its first settings text counts as changed.
    std::string& saved = machine_texts_[m.uuid];
    if (text == saved) continue;
    // With the folder gone nothing is written, so a deleted machine's file is not recreated.
    if (file_exists(m.folder())) write_file_atomically(m.settings_file, text);
    saved = text;
  }
}

static std::string bare_uuid(const std::string& text) {
  if (text.size() > 2 && text.front() == '{' && text.back() == '}') return text.substr(1, text.size() - 2);
  return text;
}

// All UUIDs are tried before any name, so a name that equals another machine's UUID cannot hide
// it. The pointer refers into machines and is invalid after a load or an insertion.
MACHINE* WORLD::find_machine(const std::string& name_or_uuid) {
  std::string uuid = bare_uuid(name_or_uuid);
  for (MACHINE& m : machines) {
    if (m.uuid == uuid) return &m;
  }
  for (MACHINE& m : machines) {
    if (m.name == name_or_uuid) return &m;
  }
  return nullptr;
}

MACHINE* WORLD::find_machine_by_settings(const std::string& settings_file) {
  for (MACHINE& m : machines) {
    if (m.settings_file == settings_file) return &m;
  }
  return nullptr;
}

MEDIUM* WORLD::find_medium(const std::string& path_or_uuid) {
  std::string uuid = bare_uuid(path_or_uuid);
  for (MEDIUM& d : media) {
    if (d.uuid == uuid) return &d;
  }
  // Stored paths are compared as plain text, so a medium is found only if its path was registered
  // in this normalised form.
  std::string path = absolute_path_of(path_or_uuid);
  for (MEDIUM& d : media) {
    if (d.path == path) return &d;
  }
  return nullptr;
}

std::vector<std::string> WORLD::users_of(const MEDIUM& medium) const {
  std::vector<std::string> users;
  for (const MACHINE& m : machines) {
    for (const ATTACHMENT& a : m.attachments) {
      if (a.medium != medium.uuid) continue;
      std::string user = m.name + " (UUID: " + m.uuid + ")";
      if (!m.snapshots.empty()) {
        user += " [";
        for (size_t i = 0; i < m.snapshots.size(); i++) {
          user += (i ? ", " : "") + m.snapshots[i].name + " (UUID: " + m.snapshots[i].uuid + ")";
        }
        user += "]";
      }
      users.push_back(user);
      // One entry per machine, even if it has the medium attached twice.
      break;
    }
  }
  return users;
}

bool WORLD::medium_in_use(const std::string& uuid) const {
  for (const MACHINE& m : machines) {
    for (const ATTACHMENT& a : m.attachments) {
      if (a.medium == uuid) return true;
    }
  }
  return false;
}

void remember_vm_process(const std::string& home, long pid, unsigned long long ticks) {
  append_text_file(state_dir(home) + "/vmprocs", std::to_string(pid) + "\t" + std::to_string(ticks) + "\n");
}

void remember_hung_command(const std::string& home, long pid, unsigned long long ticks) {
  append_text_file(state_dir(home) + "/hung", std::to_string(pid) + "\t" + std::to_string(ticks) + "\n");
}

namespace {

// The processes listed in a vmprocs-style file ("pid<TAB>start ticks" lines) that still live.
std::vector<std::pair<long, unsigned long long>> live_listed(const std::string& path) {
  std::vector<std::pair<long, unsigned long long>> live;
  std::string text;
  if (!read_text_file(path, text)) return live;
  for (const std::string& line : split_lines(text)) {
    std::vector<std::string> f = split_fields(line);
    long pid = 0;
    if (f.size() < 2 || !parse_long(f[0], pid)) continue;
    unsigned long long ticks = std::strtoull(f[1].c_str(), nullptr, 10);
    if (process_matches(pid, ticks)) live.push_back({pid, ticks});
  }
  return live;
}

}  // namespace

std::vector<long> live_hung_commands(const std::string& home) {
  std::vector<long> pids;
  for (const auto& p : live_listed(state_dir(home) + "/hung")) pids.push_back(p.first);
  return pids;
}

int kill_vm_processes(const std::string& home) {
  std::vector<std::pair<long, unsigned long long>> killed;
  int vm_processes = 0;
  for (const char* list : {"vmprocs", "hung"}) {
    // Built without state_dir, which would create the folder just to look for lists in it.
    std::string path = home + "/simvbox/" + list;
    for (const auto& p : live_listed(path)) {
      if (kill(static_cast<pid_t>(p.first), SIGKILL) != 0) continue;
      killed.push_back(p);
      if (list[0] == 'v') vm_processes++;
    }
    unlink(path.c_str());
  }
  // Polls up to 200 times at 10 ms, since the processes need not be children that could be waited
  // for. A zombie counts as gone, and matching start times keeps a reused pid from prolonging the
  // wait.
  for (int round = 0; round < 200; round++) {
    bool any = false;
    for (const auto& k : killed) any = any || process_matches(k.first, k.second);
    if (!any) break;
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return vm_processes;
}

}  // namespace simvbox
