/*
 * Runs a batch of commands in a chroot under new mount and PID namespaces and collects their exit
 * statuses. run() forks an outer process that unshares and forks again, and that second child,
 * process 1 of the new PID namespace, does the work in session_main. Both children write text
 * lines into one pipe, which the caller reads until end of file or the deadline and parses only
 * afterwards. The children work on forked copies of the batch, so the pipe is the only way a
 * status gets back.
 */
#include "tests/realvbox/chroot_session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/clock.h"
#include "tests/realvbox/write_all.h"

namespace realvbox {

namespace {

void make_path(const std::string& path) {
  // Starts at 1 to skip the leading slash: "/a/b" makes "/a", then "/a/b". Results are ignored
  // because a folder may exist already; a mount point that could not be made shows up in the mount
  // that follows.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0755);
  }
}

void write_line(int fd, const std::string& text) {
  std::string line = text + "\n";
  write_all(fd, line.data(), line.size());
}

// The pointers lead into words, which must outlive the list and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> list;
  for (std::string& w : words) list.push_back(&w[0]);
  list.push_back(nullptr);
  return list;
}

// Process 1 of the session: sets up the mounts, runs each command, reports on report_fd
// ("status N" per command, or "problem TEXT") and returns; its end ends the namespace.
int session_main(const CHROOT_SESSION& s, std::vector<CHROOT_COMMAND> commands, int report_fd) {
  const std::string root = chroot_root();
  auto fail = [&](const std::string& what) {
    write_line(report_fd, "problem " + what + ": " + strerror(errno));
    return 1;
  };
  // Has to come first: on a shared mount, the mounts below would spread to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making mounts private");
  if (mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0) return fail("mounting /proc");
  for (const char* folder : {"/tmp", "/dev/shm"}) {
    make_path(root + folder);
    if (mount("tmpfs", (root + folder).c_str(), "tmpfs", 0, "mode=1777") != 0) return fail(folder);
  }
  // Binds follow the tmpfs mounts, so a host folder under /tmp lands on top of the new /tmp
  // instead of being hidden by it.
  for (const std::string& bind : s.binds) {
    make_path(root + bind);
    if (mount(bind.c_str(), (root + bind).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail(bind);
  }
  if (chroot(root.c_str()) != 0 || chdir(s.directory.c_str()) != 0) return fail("entering the chroot");
  for (CHROOT_COMMAND& c : commands) {
    // Opened after the chroot, so the path reaches the host's file only when it lies under a bind.
    // The copies dup2 makes lose the close-on-exec flag, so the command keeps 1 and 2 but not out.
    int out = open(c.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail("opening " + c.output);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<std::string> argv = c.argv;
      std::vector<std::string> env = s.environment;
      std::vector<char*> envp = pointers(env);
      // The search follows PATH of the environment the command gets, not the test's own.
      environ = envp.data();
      execvp(argv[0].c_str(), pointers(argv).data());
      _exit(127);
    }
    close(out);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // A command ended by SIGKILL (9) reports 137, as a shell would.
    int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    write_line(report_fd, "status " + std::to_string(status));
  }
  return 0;
}

}  // namespace

std::string chroot_root() {
  const char* root = getenv("TARVANE_REALVBOX_ROOT");
  return root && *root ? root : "/var/cache/tarvane-realvbox";
}

std::string why_not_available() {
  if (geteuid() != 0) return "the realvbox lane needs root (chroot, mount and PID namespaces)";
  std::string root = chroot_root();
  if (access((root + "/.tarvane-realvbox-ready").c_str(), F_OK) != 0 ||
      access((root + "/usr/bin/VBoxManage").c_str(), X_OK) != 0) {
    return "no VirtualBox chroot in " + root + " (build it with scripts/realvbox-chroot --ensure)";
  }
  return "";
}

bool CHROOT_SESSION::run(std::vector<CHROOT_COMMAND>& commands, std::string& problem) const {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    problem = "pipe failed";
    return false;
  }
  pid_t outer = fork();
  if (outer < 0) {
    problem = "fork failed";
    return false;
  }
  if (outer == 0) {
    close(report[0]);
    // CLONE_NEWPID applies only to children forked later, hence the second fork. Unsharing in the
    // outer process leaves the caller's own namespaces alone.
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
      write_line(report[1], std::string("problem unshare: ") + strerror(errno));
      _exit(1);
    }
    pid_t first = fork();
    if (first == 0) _exit(session_main(*this, commands, report[1]));
    // The outer process itself stays in the caller's PID namespace, so this is the number the
    // caller can kill; inside the session the same process is 1.
    write_line(report[1], "pid " + std::to_string(first));
    int wait_status = 0;
    while (first > 0 && waitpid(first, &wait_status, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  // While the caller held this end open, read would never see end of file.
  close(report[1]);
  std::string text;
  double deadline = monotonic_seconds() + limit;
  pid_t first = -1;
  bool timed_out = false;
  for (;;) {
    double left = deadline - monotonic_seconds();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{report[0], POLLIN, 0};
    // The cast drops fractions, so the 1 added makes a remaining 0.4 ms a wait of 1 ms rather than
    // a busy loop.
    int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[512];
    ssize_t n = read(report[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (first < 0 && text.compare(0, 4, "pid ") == 0) first = atoi(text.c_str() + 4);
  }
  close(report[0]);
  // Process 1's end takes every other process of the session with it.
  if (timed_out && first > 0) kill(first, SIGKILL);
  int wait_status = 0;
  while (waitpid(outer, &wait_status, 0) < 0 && errno == EINTR) {
  }
  size_t next = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, 8, "problem ") == 0) problem = line.substr(8);
    // Statuses are matched by order alone: the third line fills commands[2]. Commands that were
    // not reached keep the status they had.
    if (line.compare(0, 7, "status ") == 0 && next < commands.size()) commands[next++].status = atoi(line.c_str() + 7);
  }
  if (timed_out) problem = "the session ran past " + std::to_string(limit) + " s and was killed";
  // Success is judged from problem itself, so the caller must pass it in empty. A command's
  // non-zero exit does not make this false.
  return problem.empty() && next == commands.size();
}

}  // namespace realvbox
