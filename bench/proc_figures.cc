/*
 * Reads text files under /proc and turns them into CPU and memory figures, and starts child
 * processes whose output goes to a log. read_process_figures joins the pieces: the stat line gives
 * state and tick counts, the status file gives memory, and the task folder gives per-thread
 * nanoseconds. A file that cannot be opened reads as empty text, which the parsers then report as
 * false or -1. Nothing is kept between calls.
 */
#include "bench/proc_figures.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// A /proc file is small; anything past the limit is not needed.
std::string read_proc_file(const std::string& path, size_t limit = 16384) {
  // The limit is tested before each piece, not within it: with the default, four full pieces make
  // 16384 bytes and end the loop.
  std::string text;
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return text;
  char piece[4096];
  size_t count;
  while (text.size() < limit && (count = fread(piece, 1, sizeof(piece), file)) > 0) text.append(piece, count);
  fclose(file);
  return text;
}

// First field of a thread's schedstat: nanoseconds spent on a CPU; -1 without one.
double thread_run_seconds(const std::string& task_folder) {
  std::string text = read_proc_file(task_folder + "/schedstat");
  char* end = nullptr;
  unsigned long long nanoseconds = strtoull(text.c_str(), &end, 10);
  // strtoull leaves end at the start when it finds no digits, which tells an empty file from a
  // thread that has run for 0 ns.
  return end == text.c_str() ? -1 : nanoseconds / 1e9;
}

// The sum over every live thread, and the main thread's own figure.
void threads_run_seconds(pid_t pid, double& total, double& main_thread) {
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  // -1 stays in place until a thread gives a figure, so no reading at all differs from a sum of
  // zero.
  total = main_thread = -1;
  DIR* tasks = opendir(folder.c_str());
  if (!tasks) return;
  std::string main_name = std::to_string(pid);
  while (struct dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    double seconds = thread_run_seconds(folder + "/" + entry->d_name);
    // A thread can end between readdir and the read; its file is then gone and it drops out of the
    // sum.
    if (seconds < 0) continue;
    total = (total < 0 ? 0 : total) + seconds;
    // The main thread's id equals the process id.
    if (main_name == entry->d_name) main_thread = seconds;
  }
  closedir(tasks);
}

}  // namespace

bool parse_stat_line(const std::string& line, char& state, unsigned long long& utime_ticks,
                     unsigned long long& stime_ticks) {
  // The last parenthesis ends the name, since the name may hold some itself: "7 (a) b (c) R 1"
  // leaves " R 1".
  size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(line.substr(name_end + 1));
  // After the name: field 3 (state) onwards; utime and stime are fields 14 and 15.
  std::string field;
  std::vector<std::string> values;
  while (values.size() < 13 && fields >> field) values.push_back(field);
  // values[0] is field 3, so field n is values[n - 3]: utime, field 14, is values[11]. On false,
  // the tick outputs may already be changed, but state is not.
  if (values.size() < 13 || values[0].size() != 1) return false;
  char* end = nullptr;
  utime_ticks = strtoull(values[11].c_str(), &end, 10);
  if (*end) return false;
  stime_ticks = strtoull(values[12].c_str(), &end, 10);
  if (*end) return false;
  state = values[0][0];
  return true;
}

long status_field_kb(const std::string& status, const char* name) {
  // The leading newline ties the name to the start of a line, so "XVmHWM:" does not match; status
  // gets one too, for a field on its first line.
  std::string key = std::string("\n") + name + ":";
  size_t at = ("\n" + status).find(key);
  if (at == std::string::npos) return -1;
  // The -1 takes back the added newline: in "VmHWM: 12 kB" the key has 7 characters and at is 0,
  // so value starts at index 6, " 12 kB".
  const char* value = status.c_str() + at + key.size() - 1;
  char* end = nullptr;
  long kb = strtol(value, &end, 10);
  return end == value ? -1 : kb;
}

bool read_process_figures(pid_t pid, PROCESS_FIGURES& figures) {
  std::string folder = "/proc/" + std::to_string(pid);
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  char state = '?';
  if (!parse_stat_line(read_proc_file(folder + "/stat"), state, utime, stime) || state == 'Z' || state == 'X') {
    return false;
  }
  std::string status = read_proc_file(folder + "/status");
  long peak = status_field_kb(status, "VmHWM");
  long resident = status_field_kb(status, "VmRSS");
  // figures is written only past this point, so a false return leaves the caller's values as they
  // were.
  if (peak < 0 || resident < 0) return false;
  figures.state = state;
  // At 100 ticks a second, 17 + 29 ticks make 0.46 s.
  figures.cpu_seconds = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
  threads_run_seconds(pid, figures.exact_cpu_seconds, figures.main_thread_cpu_seconds);
  figures.peak_resident_kb = peak;
  figures.resident_kb = resident;
  return true;
}

// Unreaped zombies are found too, as their stat line stays. The kernel cuts a process's command
// name to 15 bytes, so name has to be given in that form.
std::vector<pid_t> child_processes(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    // Passes over entries such as "self", where strtol stops before the end.
    if (*end || pid <= 0) continue;
    std::string line = read_proc_file(std::string("/proc/") + entry->d_name + "/stat");
    size_t open = line.find('(');
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    if (line.compare(open + 1, close - open - 1, name) != 0) continue;
    char state;
    long ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return found;
}

// args must hold at least the program. The caller has to reap the returned process with waitpid.
pid_t spawn_logged(std::vector<std::string> args, const std::vector<std::string>& environment, const std::string& output) {
  std::vector<char*> argv;
  // argv points into the strings of args, which therefore must not change until the spawn is done.
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(&variable[0]);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Runs after output is opened on 1, so both streams share one open file and its append mode.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error ? -1 : pid;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable; ++variable) variables.push_back(*variable);
  return variables;
}
