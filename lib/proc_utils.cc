#include "lib/proc_utils.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "lib/clock.h"
#include "lib/error_codes.h"

namespace {

// The first 39 fields of a stat line. The command name stops at its first ')', so a name
// holding one makes the line fail to convert and the process is left out.
bool parse_stat_line(const char* line, PROCESS_RECORD& record) {
  char command[1024];
  char state;
  int pid, parent, pgrp, session, tty, tpgid;
  unsigned long long flags, minflt, cminflt, majflt, cmajflt, utime, stime;
  long long cutime, cstime, priority, nice, threads, itreal;
  unsigned long long starttime, vsize;
  long long rss;
  unsigned long long rsslim, startcode, endcode, startstack, kstkesp, kstkeip, signal, blocked,
      sigignore, sigcatch, wchan, nswap, cnswap;
  int exit_signal, processor;
  int converted = sscanf(
      line,
      "%d (%1023[^)]) %c %d %d %d %d %d %llu %llu %llu %llu %llu %llu %llu %lld %lld %lld %lld "
      "%lld %lld %llu %llu %lld %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu "
      "%d %d",
      &pid, command, &state, &parent, &pgrp, &session, &tty, &tpgid, &flags, &minflt, &cminflt,
      &majflt, &cmajflt, &utime, &stime, &cutime, &cstime, &priority, &nice, &threads, &itreal,
      &starttime, &vsize, &rss, &rsslim, &startcode, &endcode, &startstack, &kstkesp, &kstkeip,
      &signal, &blocked, &sigignore, &sigcatch, &wchan, &nswap, &cnswap, &exit_signal, &processor);
  if (converted != 39) return false;
  record.pid = pid;
  record.parent_pid = parent;
  record.user_time = utime / 100.0;
  record.kernel_time = stime / 100.0;
  return true;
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
  while (struct dirent* entry = readdir(directory)) {
    if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    std::string path = std::string(proc_dir) + "/" + entry->d_name + "/stat";
    FILE* file = fopen(path.c_str(), "re");
    if (!file) continue;
    char line[1024];
    bool read = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    PROCESS_RECORD record;
    if (read && parse_stat_line(line, record)) table.emplace(record.pid, record);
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

double cpu_seconds_of_tree(int pid) {
  PROCESS_TABLE table;
  procinfo_setup(table);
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

bool pid_alive(int pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno != ESRCH;
}
