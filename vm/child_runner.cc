#include "vm/child_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "lib/clock.h"

extern char** environ;

namespace {

POSIX_CHILD_RUNNER posix_runner;
std::atomic<CHILD_RUNNER*> active{&posix_runner};
std::atomic<CHILD_WATCH*> watch_in_force{nullptr};

// Longest real wait between two looks at the clock, in milliseconds.
constexpr int POLL_SLICE_MS = 100;

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

void append_limited(std::string& output, const char* bytes, size_t count) {
  if (output.size() >= POSIX_CHILD_RUNNER::OUTPUT_LIMIT) return;
  size_t room = POSIX_CHILD_RUNNER::OUTPUT_LIMIT - output.size();
  output.append(bytes, count < room ? count : room);
}

// Reads what the pipe holds now. False at end of file or on an error other than EINTR/EAGAIN.
bool read_available(int descriptor, std::string& output) {
  char piece[255];
  for (;;) {
    ssize_t count = read(descriptor, piece, sizeof(piece));
    if (count > 0) {
      append_limited(output, piece, static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// waitpid without blocking; true once the child has been reaped.
bool reaped(pid_t pid, int& status) {
  for (;;) {
    pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) return true;
    if (result < 0 && errno == EINTR) continue;
    return result < 0;  // ECHILD: nothing left to wait for
  }
}

void signal_group(pid_t pid, int signal_number) {
  kill(-pid, signal_number);
  kill(pid, signal_number);
}

void kill_and_reap(pid_t pid, int& status) {
  signal_group(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Milliseconds until deadline, at most one slice and never negative.
int slice_until(double deadline) {
  double remaining = deadline - monotonic_seconds();
  if (remaining <= 0) return 0;
  return remaining * 1000 < POLL_SLICE_MS ? static_cast<int>(remaining * 1000) + 1 : POLL_SLICE_MS;
}

// When a child is ended early: the watch is asked every slice; from its first yes the child
// gets a grace, SIGTERM, another grace and SIGKILL.
class EARLY_END {
 public:
  EARLY_END() : watch_(current_child_watch()) {}

  // The next moment something is due (SIGTERM or SIGKILL), or a huge value.
  double next_step() const { return step_at_; }
  bool cut_short() const { return terminated_; }

  // Looks at the watch and the graces; true once the child was killed and reaped.
  bool advance(pid_t pid, int& status) {
    bool stop = watch_ && watch_->stop_waiting();
    double now = monotonic_seconds();
    if (!asked_) {
      if (!stop) return false;
      asked_ = true;
      step_at_ = now + POSIX_CHILD_RUNNER::CUT_GRACE;
    }
    if (now < step_at_) return false;
    if (!terminated_) {
      signal_group(pid, SIGTERM);
      terminated_ = true;
      step_at_ = now + POSIX_CHILD_RUNNER::TERM_GRACE;
      return false;
    }
    kill_and_reap(pid, status);
    return true;
  }

 private:
  CHILD_WATCH* watch_;
  bool asked_ = false;
  bool terminated_ = false;
  double step_at_ = 1e300;
};

class SPAWN_SETUP {
 public:
  SPAWN_SETUP() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SPAWN_SETUP() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SPAWN_SETUP(const SPAWN_SETUP&) = delete;
  SPAWN_SETUP& operator=(const SPAWN_SETUP&) = delete;

  // 0 or an error number.
  int prepare(int write_end) {
    int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions, write_end, 1);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions, write_end, 2);
    // Descriptors are close-on-exec already; this also covers any a library leaked.
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (!error) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (!error) error = posix_spawnattr_setsigdefault(&attributes, &all);
    if (!error) error = posix_spawnattr_setpgroup(&attributes, 0);
    if (!error) {
      error = posix_spawnattr_setflags(
          &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return error;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

CHILD_OUTCOME POSIX_CHILD_RUNNER::run(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment,
                                      double time_limit, std::string& output) {
  CHILD_OUTCOME outcome;
  output.clear();
  if (argv.empty()) {
    outcome.error_number = EINVAL;
    return outcome;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    outcome.error_number = errno;
    return outcome;
  }
  SPAWN_SETUP setup;
  int error = setup.prepare(ends[1]);
  pid_t pid = -1;
  if (!error) {
    std::vector<char*> arguments = pointers_to(argv);
    std::vector<char*> variables = pointers_to(environment);
    error = posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attributes,
                         arguments.data(), variables.data());
  }
  close(ends[1]);
  if (error) {
    close(ends[0]);
    outcome.error_number = error;
    return outcome;
  }
  outcome.started = true;
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);

  double deadline = monotonic_seconds() + time_limit;
  EARLY_END early;
  bool open = true;
  bool exited = false;
  int status = 0;
  while (!exited) {
    if (monotonic_seconds() >= deadline) {
      kill_and_reap(pid, status);
      outcome.timed_out = true;
      break;
    }
    if (early.advance(pid, status)) break;
    double wake = deadline < early.next_step() ? deadline : early.next_step();
    if (open) {
      struct pollfd watch = {ends[0], POLLIN, 0};
      int ready = poll(&watch, 1, slice_until(wake));
      if (ready > 0) open = read_available(ends[0], output);
    } else {
      // The pipe is closed but the child lingers: look again shortly.
      poll(nullptr, 0, slice_until(wake) < 10 ? slice_until(wake) : 10);
    }
    exited = reaped(pid, status);
    // A child that handed the pipe to a process of its own is done once it exits.
    if (exited && open) read_available(ends[0], output);
  }
  close(ends[0]);
  outcome.cut_short = early.cut_short();
  outcome.wait_status = status;
  return outcome;
}

CHILD_WATCH* current_child_watch() { return watch_in_force.load(std::memory_order_acquire); }

CHILD_WATCH* install_child_watch(CHILD_WATCH* watch) {
  return watch_in_force.exchange(watch, std::memory_order_acq_rel);
}

CHILD_RUNNER& current_child_runner() { return *active.load(std::memory_order_acquire); }

CHILD_RUNNER* install_child_runner(CHILD_RUNNER* runner) {
  return active.exchange(runner ? runner : &posix_runner, std::memory_order_acq_rel);
}

const char* untranslated_locale() {
  static const char* const chosen = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"}) {
      locale_t probe = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
      if (probe) {
        freelocale(probe);
        return name;
      }
    }
    return "C";
  }();
  return chosen;
}

std::vector<std::string> untranslated_environment() {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (strncmp(*entry, "LC_ALL=", 7) == 0 || strncmp(*entry, "LANG=", 5) == 0) continue;
    environment.push_back(*entry);
  }
  environment.push_back(std::string("LC_ALL=") + untranslated_locale());
  environment.push_back(std::string("LANG=") + untranslated_locale());
  return environment;
}
