#include "lib/proc_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "lib/clock.h"
#include "lib/error_codes.h"

namespace {

const char* skip_blanks(const char* at) {
  while (isspace(static_cast<unsigned char>(*at))) ++at;
  return at;
}

// The first 39 fields of a stat line: pid, the command name in parentheses, the state and 36
// numbers. The name stops at its first ')' and holds 1 to 1023 characters, so a name holding
// one makes the line fail to convert and the process is left out. Read by hand rather than by
// sscanf: this runs for every process on the host, ten times a minute.
bool parse_stat_line(const char* line, PROCESS_RECORD& record) {
  constexpr int NUMBERS = 36;
  constexpr long NAME_LIMIT = 1023;
  char* end;
  long pid = strtol(line, &end, 10);
  if (end == line) return false;
  const char* at = skip_blanks(end);
  if (*at != '(') return false;
  const char* name = at + 1;
  const char* close = strchr(name, ')');
  if (!close || close == name || close - name > NAME_LIMIT) return false;
  at = skip_blanks(close + 1);
  if (*at == '\0') return false;  // the state letter
  ++at;
  unsigned long long numbers[NUMBERS];
  for (unsigned long long& number : numbers) {
    number = strtoull(at, &end, 10);
    if (end == at) return false;
    at = end;
  }
  // Fields 4, 14 and 15 of the line.
  record.pid = static_cast<int>(pid);
  record.parent_pid = static_cast<int>(static_cast<long long>(numbers[0]));
  record.user_time = numbers[10] / 100.0;
  record.kernel_time = numbers[11] / 100.0;
  return true;
}

// One line of at most 1023 characters of proc_dir/entry/stat; false when it cannot be read.
bool read_stat_line(int proc_fd, const char* entry, char (&line)[1024]) {
  char path[4096];
  if (snprintf(path, sizeof(path), "%s/stat", entry) >= static_cast<int>(sizeof(path))) return false;
  int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t count;
  do {
    count = read(fd, line, sizeof(line) - 1);
  } while (count < 0 && errno == EINTR);
  close(fd);
  if (count <= 0) return false;
  line[count] = '\0';
  if (char* newline = strchr(line, '\n')) newline[1] = '\0';
  return true;
}

// The pids listed in proc_dir's entry/task/TID/children for every thread of entry, appended to
// children. False when the kernel keeps no such lists (built without CONFIG_PROC_CHILDREN); a
// process that has just gone simply lists none.
bool read_children(int proc_fd, int pid, std::vector<int>& children) {
  char path[64];
  snprintf(path, sizeof(path), "%d/task", pid);
  int task_fd = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task_fd < 0) return true;
  DIR* tasks = fdopendir(task_fd);
  if (!tasks) {
    close(task_fd);
    return true;
  }
  bool provided = true;
  bool first = true;
  std::string text;
  while (struct dirent* entry = readdir(tasks)) {
    if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    char name[300];
    snprintf(name, sizeof(name), "%s/children", entry->d_name);
    int fd = openat(task_fd, name, O_RDONLY | O_CLOEXEC);
    // A thread that ended meanwhile has no list; the first one missing means none has.
    if (fd < 0 && first && errno == ENOENT) {
      provided = false;
      break;
    }
    first = false;
    if (fd < 0) continue;
    text.clear();
    char buffer[4096];
    for (;;) {
      ssize_t count = read(fd, buffer, sizeof(buffer));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      text.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
    const char* at = text.c_str();
    for (;;) {
      char* end;
      long child = strtol(at, &end, 10);
      if (end == at) break;
      if (child > 0 && child <= INT_MAX) children.push_back(static_cast<int>(child));
      at = end;
    }
  }
  closedir(tasks);
  return provided;
}

// cpu_seconds_in_table of pid without a snapshot of the host: only the stat files of pid and of
// its descendants, found through the kernel's children lists. False, with nothing read, when the
// kernel keeps no such lists. As in a snapshot, a process whose stat line cannot be read is left
// out with everything below it.
bool cpu_seconds_by_children(const char* proc_dir, int pid, double& seconds) {
  int proc_fd = open(proc_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return false;
  std::vector<int> pending{pid};
  std::set<int> counted;
  double user = 0;
  double kernel = 0;
  bool provided = true;
  while (!pending.empty()) {
    int next = pending.back();
    pending.pop_back();
    if (!counted.insert(next).second) continue;
    char entry[32];
    snprintf(entry, sizeof(entry), "%d", next);
    char line[1024];
    PROCESS_RECORD record;
    if (!read_stat_line(proc_fd, entry, line) || !parse_stat_line(line, record)) continue;
    if (!read_children(proc_fd, next, pending)) {
      provided = false;
      break;
    }
    user += record.user_time;
    kernel += record.kernel_time;
  }
  close(proc_fd);
  if (provided) seconds = user + kernel;
  return provided;
}

// Field 22 (starttime) of a stat line. The name may hold ')' and blanks: the last ')' ends it.
unsigned long long start_time_in_line(const char* line) {
  const char* close = strrchr(line, ')');
  if (!close) return 0;
  const char* at = skip_blanks(close + 1);
  if (*at == '\0') return 0;  // the state letter
  ++at;
  constexpr int FIELDS_BEFORE = 18;  // fields 4 to 21, some negative (priority, nice)
  // Read every pass: the fields before are stepped over, only the start time is converted.
  for (int field = 0; field < FIELDS_BEFORE; ++field) {
    at = skip_blanks(at);
    if (*at == '-' || *at == '+') ++at;
    if (!isdigit(static_cast<unsigned char>(*at))) return 0;
    while (isdigit(static_cast<unsigned char>(*at))) ++at;
  }
  char* end;
  unsigned long long number = strtoull(at, &end, 10);
  return end == at ? 0 : number;
}

// Depth first, pre-order below root, children in table order; visited records are skipped and
// each record reached is marked and handed to visit.
template <typename VISIT>
void walk_descendants(PROCESS_TABLE& table, PROCESS_RECORD& root, VISIT visit) {
  std::vector<int> pending(root.children.rbegin(), root.children.rend());
  while (!pending.empty()) {
    int pid = pending.back();
    pending.pop_back();
    auto found = table.find(pid);
    if (found == table.end() || found->second.visited) continue;
    PROCESS_RECORD& record = found->second;
    record.visited = true;
    visit(record);
    pending.insert(pending.end(), record.children.rbegin(), record.children.rend());
  }
}

}  // namespace

int procinfo_setup(PROCESS_TABLE& table, const char* proc_dir) {
  DIR* directory = opendir(proc_dir);
  if (!directory) {
    fputs("procinfo_setup(): can't open /proc\n", stderr);
    return 0;
  }
  int proc_fd = dirfd(directory);
  while (struct dirent* entry = readdir(directory)) {
    if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    char line[1024];
    PROCESS_RECORD record;
    if (read_stat_line(proc_fd, entry->d_name, line) && parse_stat_line(line, record)) {
      table.emplace(record.pid, record);
    }
  }
  closedir(directory);
  for (auto& entry : table) {
    auto parent = table.find(entry.second.parent_pid);
    if (parent != table.end() && parent->first != entry.first) {
      parent->second.children.push_back(entry.first);
    }
  }
  return 0;
}

double cpu_seconds_in_table(PROCESS_TABLE& table, int pid) {
  auto found = table.find(pid);
  if (found == table.end()) return 0;
  PROCESS_RECORD& root = found->second;
  root.visited = true;
  double user = root.user_time;
  double kernel = root.kernel_time;
  walk_descendants(table, root, [&](PROCESS_RECORD& record) {
    user += record.user_time;
    kernel += record.kernel_time;
  });
  return user + kernel;
}

void descendants_in_table(PROCESS_TABLE& table, int pid, std::vector<int>& pids) {
  pids.clear();
  auto found = table.find(pid);
  if (found == table.end()) return;
  found->second.visited = true;
  walk_descendants(table, found->second, [&](PROCESS_RECORD& record) { pids.push_back(record.pid); });
}

double cpu_seconds_of_tree(int pid, const char* proc_dir) {
  double seconds = 0;
  if (pid > 0 && cpu_seconds_by_children(proc_dir, pid, seconds)) return seconds;
  return cpu_seconds_by_scan(pid, proc_dir);
}

double cpu_seconds_by_scan(int pid, const char* proc_dir) {
  PROCESS_TABLE table;
  procinfo_setup(table, proc_dir);
  return cpu_seconds_in_table(table, pid);
}

void list_descendants(int pid, std::vector<int>& pids) {
  PROCESS_TABLE table;
  procinfo_setup(table);
  descendants_in_table(table, pid, pids);
}

void signal_own_descendants(bool resume) {
  std::vector<int> pids;
  list_descendants(getpid(), pids);
  for (int pid : pids) kill(pid, resume ? SIGCONT : SIGSTOP);
}

void terminate_own_descendants(int pid) {
  std::vector<int> descendants;
  list_descendants(getpid(), descendants);
  if (pid == 0) {
    for (int descendant : descendants) kill(descendant, SIGTERM);
    return;
  }
  if (pid > 0) kill(pid, SIGTERM);
  // A child reaped here may have its pid reused by the time the stragglers are signalled.
  std::set<int> reaped;
  for (int pass = 0; pass < 10; ++pass) {
    bool any_child = false;
    for (int descendant : descendants) {
      if (reaped.count(descendant)) continue;
      int status;
      pid_t waited = waitpid(descendant, &status, WNOHANG);
      if (waited < 0) continue;
      any_child = true;
      if (waited == descendant) reaped.insert(descendant);
    }
    if (!any_child) return;
    sleep_seconds(1);
  }
  for (int descendant : descendants) {
    if (!reaped.count(descendant)) kill(descendant, SIGTERM);
  }
  std::vector<int> fresh;
  list_descendants(getpid(), fresh);
  for (int descendant : fresh) kill(descendant, SIGTERM);
}

int kill_pid(int pid) {
  if (pid <= 0) return ERR_KILL;
  return kill(pid, SIGKILL) == 0 ? 0 : ERR_KILL;
}

unsigned long long process_start_time(int pid, const char* proc_dir) {
  if (pid <= 0) return 0;
  // Asked every pass: the entry's path in one open, not the directory first.
  std::string entry = std::string(proc_dir) + "/" + std::to_string(pid);
  char line[1024];
  return read_stat_line(AT_FDCWD, entry.c_str(), line) ? start_time_in_line(line) : 0;
}

bool pid_alive(int pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno != ESRCH;
}

int open_process_descriptor(int pid) {
  if (pid <= 0) return -1;
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
#else
  return -1;
#endif
}

int open_process_handle(int pid) {
#ifdef SYS_pidfd_send_signal
  int handle = open_process_descriptor(pid);
  if (handle < 0) return -1;
  // A kernel or filter that refuses the signal call would make a live process look gone.
  if (syscall(SYS_pidfd_send_signal, handle, 0, nullptr, 0) != 0 && errno != ESRCH && errno != EPERM) {
    close(handle);
    return -1;
  }
  return handle;
#else
  return -1;
#endif
}

bool process_handle_alive(int handle) {
#ifdef SYS_pidfd_send_signal
  if (syscall(SYS_pidfd_send_signal, handle, 0, nullptr, 0) == 0) return true;
  return errno == EPERM;
#else
  (void)handle;
  return false;
#endif
}
