#include "sim/vbox/testkit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "sim/vbox/text_record.h"
#include "sim/vbox/world.h"

extern char** environ;

namespace simvbox {

static double monotonic_seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

SIM_HOME::SIM_HOME() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/simvbox-home-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp fills in the X characters in place, hence the writable copy ending in NUL. On failure
  // path_ stays empty, which the destructor checks before it deletes anything.
  if (mkdtemp(buffer.data())) path_ = buffer.data();
}

SIM_HOME::~SIM_HOME() {
  if (path_.empty()) return;
  kill_all();
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string SIM_HOME::bin_dir() {
  const char* build = getenv("TARVANE_BUILD_DIR");
  return std::string(build && *build ? build : ".") + "/sim/bin";
}

std::string SIM_HOME::vboxmanage() { return bin_dir() + "/VBoxManage"; }

void SIM_HOME::set(const std::string& key, const std::string& value) {
  std::string line = key + " = " + value;
  for (std::string& existing : lines_) {
    // The " =" is part of the comparison, so setting "boot" cannot overwrite a "boot_seconds"
    // line.
    if (starts_with(existing, key + " =")) {
      existing = line;
      write_settings();
      return;
    }
  }
  lines_.push_back(line);
  write_settings();
}

// Appends without going through set, which would replace the first fault line; several rules can
// stand side by side.
void SIM_HOME::add_fault(const std::string& rule) {
  lines_.push_back("fault = " + rule);
  write_settings();
}

void SIM_HOME::clear_faults() {
  std::vector<std::string> kept;
  for (const std::string& line : lines_) {
    if (!starts_with(line, "fault =")) kept.push_back(line);
  }
  lines_ = kept;
  write_settings();
}

void SIM_HOME::write_settings() const {
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  write_file_atomically(path_ + "/simvbox.conf", text);
}

// Changes the calling process itself, for code that finds VBoxManage through PATH. run does not
// depend on it.
void SIM_HOME::export_environment() const {
  setenv("VBOX_USER_HOME", path_.c_str(), 1);
  const char* path = getenv("PATH");
  std::string search = bin_dir() + ":" + (path ? path : "/usr/bin:/bin");
  setenv("PATH", search.c_str(), 1);
}

RUN_RESULT SIM_HOME::run(const std::vector<std::string>& args, double timeout_seconds) const {
  RUN_RESULT result;
  std::string program = vboxmanage();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; e++) {
    // An inherited value is dropped, as with two entries of the same name the child might read the
    // wrong one.
    if (!starts_with(*e, "VBOX_USER_HOME=")) env_text.push_back(*e);
  }
  env_text.push_back("VBOX_USER_HOME=" + path_);
  std::vector<char*> envp;
  // These pointers lead into env_text, which must not change until execve has used them.
  for (std::string& e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{"VBoxManage"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  int fds[2];
  // The flag closes both pipe ends at execve. The copies dup2 makes do not carry it, so the
  // program keeps just its output and error streams.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // With this write end open, read would never report the end of the output.
  close(fds[1]);
  double deadline = monotonic_seconds() + timeout_seconds;
  bool timed_out = false;
  // Reads until every holder of the write end has closed it, not merely until the command exits. A
  // background process that keeps the inherited output open therefore holds run until the
  // deadline.
  for (;;) {
    int wait_ms = static_cast<int>((deadline - monotonic_seconds()) * 1000);
    if (wait_ms <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout or a death by signal, status keeps the initial value from RUN_RESULT. A
  // program that could not be started gives 127.
  if (!timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

std::vector<std::vector<std::string>> SIM_HOME::journal() const {
  std::vector<std::vector<std::string>> entries;
  std::string text;
  // No journal file means no entries, which is also the state clear_journal leaves behind.
  if (!read_text_file(path_ + "/simvbox-journal.txt", text)) return entries;
  for (const std::string& line : split_lines(text)) entries.push_back(parse_journal_line(line));
  return entries;
}

void SIM_HOME::clear_journal() const { unlink((path_ + "/simvbox-journal.txt").c_str()); }

void SIM_HOME::kill_all() const { run({"__killall"}); }

std::vector<long> SIM_HOME::hung_commands() const { return live_hung_commands(path_); }

std::vector<std::string> parse_journal_line(const std::string& line) { return parse_arguments(line); }

}  // namespace simvbox
