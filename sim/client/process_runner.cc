/*
 * Starts the task program with fork and exec, polls for its end, and kills it or a VM process it
 * named. A close-on-exec pipe tells start how the exec went: end of file means the program is
 * running, a step number with errno means it never ran. The pid from start is what poll and
 * kill_all take. Start times read from /proc tell a process from a later one with the same number;
 * the program's own entry disappears once poll has reaped it, so stop_vm_process has to come
 * before that.
 */
#include "sim/client/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "lib/clock.h"
#include "lib/error_codes.h"

namespace {

// Only async-signal-safe calls between fork and exec: report the failing step and errno
// through the close-on-exec pipe, then leave.
[[noreturn]] void child_fail(int report, int step) {
  // errno is copied before write can change it.
  int data[2] = {step, errno};
  ssize_t ignored = write(report, data, sizeof data);
  (void)ignored;
  // _exit, unlike exit, does not flush stdio buffers or run exit handlers inherited from the
  // parent.
  _exit(127);
}

// Indexed by the step numbers start passes to child_fail; keep both in the same order.
const char* step_names[] = {"chdir", "open /dev/null", "open output", "dup2", "exec"};

// The state letter (field 3 of /proc/<pid>/stat) and the start of the process in clock ticks
// since boot (field 22); false when there is no such process.
bool read_stat(pid_t pid, char& state, long long& start) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name in field 2 stands in parentheses and may itself contain spaces or ')', so
  // counting starts after the last ')', where field 3 begins.
  size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int number = 3; fields >> field; ++number) {
    if (number == 3) state = field[0];
    if (number == 22) {
      start = std::atoll(field.c_str());
      return true;
    }
  }
  return false;
}

}  // namespace

bool process_running(pid_t pid, long long* start) {
  char state = 0;
  long long started = -1;
  if (!read_stat(pid, state, started) || state == 'Z' || state == 'X') return false;
  if (start) *start = started;
  return true;
}

int POSIX_RUNNER::start(const std::vector<std::string>& argv, const std::string& directory,
                        const std::string& output, pid_t& pid, std::string& error) {
  if (argv.empty()) {
    error = "no program";
    return ERR_INVALID_PARAM;
  }
  // Built before the fork, since allocating memory is not async-signal-safe. The pointers refer to
  // the strings in argv.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = std::string("pipe2: ") + strerror(errno);
    return ERR_PIPE;
  }
  pid_t child = fork();
  if (child < 0) {
    error = std::string("fork: ") + strerror(errno);
    close(report[0]);
    close(report[1]);
    return ERR_FORK;
  }
  if (child == 0) {
    setpgid(0, 0);
    if (chdir(directory.c_str()) != 0) child_fail(report[1], 0);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) child_fail(report[1], 1);
    if (dup2(in, 0) < 0) child_fail(report[1], 3);
    if (!output.empty()) {
      // The chdir is already done, so a relative output path is taken from directory.
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out < 0) child_fail(report[1], 2);
      if (dup2(out, 1) < 0 || dup2(out, 2) < 0) child_fail(report[1], 3);
    }
    // The stand-in ignores nothing it does not restore: give the child default dispositions.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv(args[0], args.data());
    child_fail(report[1], 4);
  }
  // Set it from both sides so that a kill right after start already reaches the group.
  setpgid(child, child);
  // While the parent held its own write end, the read below would never see end of file.
  close(report[1]);
  int data[2];
  ssize_t got;
  do {
    got = read(report[0], data, sizeof data);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // The failed child is reaped here because the caller gets no pid to poll.
  if (got == static_cast<ssize_t>(sizeof data)) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int step = data[0] >= 0 && data[0] < 5 ? data[0] : 4;
    error = std::string(step_names[step]) + " " + (step == 4 ? argv[0] : step == 0 ? directory : output) +
            ": " + strerror(data[1]);
    return ERR_EXEC;
  }
  pid = child;
  return 0;
}

bool POSIX_RUNNER::poll(pid_t pid, PROCESS_END& end) {
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return false;
  if (done < 0) {
    // Already reaped or not ours: nothing left to watch.
    end.signaled = false;
    // A real exit status is 0 to 255, so -1 cannot be mistaken for one.
    end.status = -1;
    return true;
  }
  end.signaled = WIFSIGNALED(status);
  end.status = end.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
  return true;
}

void POSIX_RUNNER::kill_all(pid_t pid) {
  // For kill, 0 would mean the caller's own process group.
  if (pid <= 0) return;
  // A negative number addresses the group; the second call reaches the process even if it leads no
  // group.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

void POSIX_RUNNER::stop_vm_process(pid_t vm_pid, pid_t program_pid) {
  if (vm_pid <= 1 || vm_pid == getpid()) return;
  char state = 0;
  long long program_start = -1;
  long long vm_start = -1;
  if (!read_stat(program_pid, state, program_start) || !read_stat(vm_pid, state, vm_start)) return;
  // Equal start times pass, as two processes can start within the same clock tick.
  if (vm_start < program_start || kill(vm_pid, SIGTERM) != 0) return;
  double deadline = now_seconds() + 10;
  long long now_start = -1;
  // Blocks the caller for up to about ten seconds. Comparing the start time ends the wait when the
  // number has passed to another process, which must not get the SIGKILL.
  while (process_running(vm_pid, &now_start) && now_start == vm_start) {
    if (now_seconds() > deadline) {
      kill(vm_pid, SIGKILL);
      return;
    }
    sleep_seconds(0.05);
  }
}
