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
#include <memory>
#include <mutex>

#include "lib/clock.h"
#include "lib/proc_utils.h"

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

// One read of what the pipe holds (the caller knows it is ready). False at end of file or on
// an error other than EINTR.
bool read_block(int descriptor, char* block, std::string& output) {
  for (;;) {
    ssize_t count = read(descriptor, block, POSIX_CHILD_RUNNER::READ_BLOCK);
    if (count > 0) {
      append_limited(output, block, static_cast<size_t>(count));
      return true;
    }
    if (count < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads whatever the pipe holds without waiting for more (a descendant may keep it open).
void drain(int descriptor, char* block, std::string& output) {
  for (;;) {
    struct pollfd ready = {descriptor, POLLIN, 0};
    int found = poll(&ready, 1, 0);
    if (found < 0 && errno == EINTR) continue;
    if (found <= 0 || !read_block(descriptor, block, output)) return;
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

// The release is built against an older C library than most hosts run: the action is taken
// from the host's library when it has one.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
int close_descriptors_from(posix_spawn_file_actions_t* actions, int lowest) {
  return posix_spawn_file_actions_addclosefrom_np(actions, lowest);
}
#else
extern "C" int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t*, int) __attribute__((weak));
int close_descriptors_from(posix_spawn_file_actions_t* actions, int lowest) {
  int (*const close_from)(posix_spawn_file_actions_t*, int) = posix_spawn_file_actions_addclosefrom_np;
  return close_from ? close_from(actions, lowest) : 0;
}
#endif

// The spawn's attributes and file actions, built once: building them costs more than the
// spawn's own system calls (each file action looks up the descriptor limit). The file actions
// name the pipe's write end, which is nearly always the same descriptor, so they are rebuilt
// only when it differs.
class SPAWN_SETUP {
 public:
  SPAWN_SETUP() = default;
  ~SPAWN_SETUP() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) posix_spawnattr_destroy(&attributes_);
  }
  SPAWN_SETUP(const SPAWN_SETUP&) = delete;
  SPAWN_SETUP& operator=(const SPAWN_SETUP&) = delete;

  // Starts argv with the child's output on write_end. 0 or an error number.
  int spawn(pid_t& pid, int write_end, const std::vector<std::string>& argv,
            const std::vector<std::string>& environment) {
    std::vector<char*> arguments = pointers_to(argv);
    std::vector<char*> variables = pointers_to(environment);
    std::lock_guard<std::mutex> hold(lock_);
    int error = prepare(write_end);
    if (error) return error;
    return posix_spawnp(&pid, argv[0].c_str(), &actions_, &attributes_, arguments.data(), variables.data());
  }

 private:
  int prepare(int write_end) {
    if (!attributes_ready_) {
      int error = prepare_attributes();
      if (error) return error;
    }
    if (actions_ready_ && actions_write_end_ == write_end) return 0;
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    actions_ready_ = false;
    int error = posix_spawn_file_actions_init(&actions_);
    if (error) return error;
    error = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions_, write_end, 1);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions_, write_end, 2);
    // Descriptors are close-on-exec already; this also covers any a library leaked, where
    // the host's C library can (2.34 and later).
    if (!error) error = close_descriptors_from(&actions_, 3);
    if (error) {
      posix_spawn_file_actions_destroy(&actions_);
      return error;
    }
    actions_ready_ = true;
    actions_write_end_ = write_end;
    return 0;
  }

  int prepare_attributes() {
    int error = posix_spawnattr_init(&attributes_);
    if (error) return error;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    error = posix_spawnattr_setsigmask(&attributes_, &none);
    if (!error) error = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (!error) error = posix_spawnattr_setpgroup(&attributes_, 0);
    if (!error) {
      error = posix_spawnattr_setflags(&attributes_,
                                       POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (error) {
      posix_spawnattr_destroy(&attributes_);
      return error;
    }
    attributes_ready_ = true;
    return 0;
  }

  std::mutex lock_;
  bool attributes_ready_ = false;
  bool actions_ready_ = false;
  int actions_write_end_ = -1;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Never destroyed: a command may still be run while the process exits.
SPAWN_SETUP& spawn_setup() {
  static SPAWN_SETUP* const setup = new SPAWN_SETUP;
  return *setup;
}

// Milliseconds to look again for a child whose exit cannot be watched: soon at first, as a
// child that closed its output is about to exit, then at most every 10 ms.
int linger_slice(int looks) { return looks < 4 ? 1 << looks : 10; }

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
  pid_t pid = -1;
  int error = spawn_setup().spawn(pid, ends[1], argv, environment);
  close(ends[1]);
  if (error) {
    close(ends[0]);
    outcome.error_number = error;
    return outcome;
  }
  outcome.started = true;
  int exit_watch = open_process_descriptor(pid);
  std::unique_ptr<char[]> block(new char[READ_BLOCK]);

  double deadline = monotonic_seconds() + time_limit;
  EARLY_END early;
  bool open = true;
  bool exited = false;
  int lingering = 0;
  int status = 0;
  while (!exited) {
    if (monotonic_seconds() >= deadline) {
      kill_and_reap(pid, status);
      outcome.timed_out = true;
      break;
    }
    if (early.advance(pid, status)) break;
    double wake = deadline < early.next_step() ? deadline : early.next_step();
    int slice = slice_until(wake);
    struct pollfd watched[2];
    nfds_t count = 0;
    if (open) watched[count++] = {ends[0], POLLIN, 0};
    if (exit_watch >= 0) watched[count++] = {exit_watch, POLLIN, 0};
    // The pipe is closed but the child lingers, and nothing tells when it exits.
    if (!open && exit_watch < 0 && linger_slice(lingering) < slice) slice = linger_slice(lingering++);
    int ready = poll(count ? watched : nullptr, count, slice);
    if (ready < 0) continue;  // EINTR
    if (open && (watched[0].revents & POLLIN)) {
      open = read_block(ends[0], block.get(), output);
    } else if (open && (watched[0].revents & (POLLHUP | POLLERR))) {
      open = false;  // hung up with nothing left in it: the read would only say end of file
    }
    bool may_have_exited = exit_watch < 0 || (watched[count - 1].revents != 0);
    if (!may_have_exited) continue;
    exited = reaped(pid, status);
    // A child that handed the pipe to a process of its own is done once it exits.
    if (exited && open) drain(ends[0], block.get(), output);
  }
  if (exit_watch >= 0) close(exit_watch);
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

const std::vector<std::string>& untranslated_environment() {
  static std::vector<char*> seen;  // environ's entries when it was built
  static std::vector<std::string> environment;
  static bool built = false;
  size_t count = 0;
  bool same = built;
  for (char** entry = environ; entry && *entry; ++entry, ++count) {
    if (same && (count >= seen.size() || seen[count] != *entry)) same = false;
  }
  // setenv and unsetenv replace or move entries, so equal pointers mean equal contents.
  if (same && count == seen.size()) return environment;
  seen.assign(environ, environ + count);
  environment.clear();
  for (char* entry : seen) {
    if (strncmp(entry, "LC_ALL=", 7) == 0 || strncmp(entry, "LANG=", 5) == 0) continue;
    environment.push_back(entry);
  }
  environment.push_back(std::string("LC_ALL=") + untranslated_locale());
  environment.push_back(std::string("LANG=") + untranslated_locale());
  built = true;
  return environment;
}

void restore_inherited_signals() {
  signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
