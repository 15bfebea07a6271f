/*
 * Runs a simulated machine as a real QEMU process. Its settings become a command line plus a list
 * of disks; each disk is converted once into a qcow2 working copy, and the process is then started
 * and driven over QMP on its standard input and output. Everything that belongs to the run lies in
 * the machine's qemu folder: working disks, console text, error output and saved states. The order
 * is plan, prepare the disks, start; snapshots of a machine that is not running go through
 * qemu-img on the same working copies. Functions that return a string report failure by it, and an
 * empty one means success.
 */
#include "sim/vbox/qemu_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "sim/vbox/host_settings.h"
#include "sim/vbox/text_record.h"

namespace simvbox {

namespace {

// Time for deadlines and throttling, from a clock that does not jump when the system time is set.
double monotonic_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The pointers refer into the given strings, so that vector must stay alive and unchanged while
// they are in use. The final null is what execvp needs to find the end.
std::vector<char*> argv_of(std::vector<std::string>& text) {
  std::vector<char*> argv;
  for (std::string& t : text) argv.push_back(&t[0]);
  argv.push_back(nullptr);
  return argv;
}

// Runs a helper (qemu-img) to its end; returns its error output when it fails.
std::string run_tool(std::vector<std::string> args) {
  int out[2];
  // The close-on-exec flag keeps the pipe's original descriptors out of the helper; the copies
  // dup2 makes on 1 and 2 do not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) return "cannot make a pipe";
  std::vector<char*> argv = argv_of(args);
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return "cannot fork";
  }
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent's write end has to go, or the read loop would never see the end of the output.
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit the output is still read but thrown away; if reading stopped, the helper
    // could block on a full pipe and never end.
    if (text.size() < 65536) text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  text = trim_text(text);
  // The child exits with 127 when execvp fails, which is reported here as a tool that is not
  // installed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) text = args[0] + " is not installed";
  return text.empty() ? args[0] + " failed" : text;
}

std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// The string value of "key" in a flat JSON text (QMP's answers are small), escapes undone.
std::string json_field(const std::string& text, const std::string& key) {
  // Finds the first occurrence of the key at whatever depth. A missing key and a value that is not
  // a string both give an empty result.
  size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  at = text.find(':', at);
  if (at == std::string::npos) return "";
  at = text.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || text[at] != '"') return "";
  std::string value;
  for (size_t i = at + 1; i < text.size() && text[i] != '"'; i++) {
    if (text[i] == '\\' && i + 1 < text.size()) i++;
    value += text[i];
  }
  return value;
}

// One option value of QEMU's comma-separated syntax: a comma is doubled.
std::string qemu_value(const std::string& text) {
  std::string value;
  for (char c : text) {
    value += c;
    if (c == ',') value += ',';
  }
  return value;
}

}  // namespace

bool real_vm_mode(const std::string& home) { return load_settings(home).guest == "qemu"; }

std::string qemu_folder(const MACHINE& machine) { return machine.folder() + "/qemu"; }
std::string saved_state_name() { return "saved.state"; }
std::string snapshot_state_name(const std::string& snapshot_uuid) { return "snapshot-" + snapshot_uuid + ".state"; }

// Builds the command line without creating files or processes. The error text is written only on
// failure and the plan is returned either way, so callers pass in an empty string and check it
// afterwards.
QEMU_PLAN plan_qemu(WORLD& world, const MACHINE& m, std::string& error) {
  QEMU_PLAN plan;
  HOST_SETTINGS settings = load_settings(world.home());
  std::string folder = qemu_folder(m);
  std::vector<std::string>& a = plan.argv;
  // With -S the guest's processors stay frozen until a QMP command lets them continue, and with
  // -no-reboot a guest reset ends QEMU instead of restarting the guest.
  a = {"qemu-system-x86_64", "-name", qemu_value(m.name), "-nodefaults", "-no-user-config", "-accel",
       settings.qemu_accel, "-m", m.option("memory"), "-smp", m.option("cpus"), "-display", "none",
       "-no-reboot", "-S"};
  long cpus = 1;
  if (!parse_long(m.option("cpus"), cpus) || cpus < 1) error = "CPU count " + m.option("cpus") + " not supported";
  parse_long(m.option("cpuexecutioncap"), plan.cap);

  bool ahci = false;
  int drive = 0;
  std::string order;
  for (const CONTROLLER& ctl : m.controllers) {
    for (const ATTACHMENT& at : m.attachments) {
      // Attachments are taken controller by controller. Those with no medium, or whose controller
      // name matches none, add nothing.
      if (at.controller != ctl.name || at.medium.empty()) continue;
      const MEDIUM* d = world.find_medium(at.medium);
      // The registry's location wins; the path stored in the attachment serves when the medium is
      // not registered.
      std::string path = d ? d->path : at.path;
      // The number goes up for floppies too although they do not use the id, so a disk that
      // follows one gets d1, not d0.
      std::string id = "d" + std::to_string(drive++);
      if (ctl.type == "floppy") {
        a.insert(a.end(), {"-drive", "if=floppy,format=raw,cache=writethrough,file=" + qemu_value(path)});
        continue;
      }
      std::string bus;
      if (ctl.type == "ide") {
        bus = "ide." + std::to_string(at.port) + ",unit=" + std::to_string(at.device);
      } else {
        // Every other controller kind is given to the guest as AHCI, one port per attachment.
        if (!ahci) a.insert(a.end(), {"-device", "ahci,id=ahci0"});
        // The AHCI controller may be added only once, ahead of the first drive that refers to it.
        ahci = true;
        bus = "ahci0." + std::to_string(at.port);
      }
      if (at.type == "dvddrive") {
        a.insert(a.end(), {"-drive", "if=none,id=" + id + ",media=cdrom,readonly=on,format=raw,file=" + qemu_value(path),
                           "-device", "ide-cd,drive=" + id + ",bus=" + bus});
        continue;
      }
      // The guest writes to a qcow2 copy named after the medium's UUID, not to the source image.
      QEMU_DISK disk{id, path, folder + "/" + at.medium + ".qcow2"};
      plan.disks.push_back(disk);
      a.insert(a.end(), {"-drive", "if=none,id=" + id + ",format=qcow2,file=" + qemu_value(disk.working), "-device",
                         "ide-hd,drive=" + id + ",bus=" + bus});
    }
  }
  // Boot slots are read in order, so disk, dvd, none, none gives "cd". Other values add no letter,
  // and with no letters the -boot option is left out.
  for (const char* key : {"boot1", "boot2", "boot3", "boot4"}) {
    std::string device = m.option(key);
    if (device == "floppy") order += "a";
    if (device == "dvd") order += "d";
    if (device == "disk") order += "c";
  }
  if (!order.empty()) a.insert(a.end(), {"-boot", "order=" + order});

  int share = 0;
  for (const SHARED_FOLDER& f : m.shared_folders) {
    std::string id = "fs" + std::to_string(share++);
    a.insert(a.end(), {"-fsdev",
                       "local,id=" + id + ",security_model=none,path=" + qemu_value(f.host_path) +
                           (f.readonly ? ",readonly=on" : ""),
                       "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + qemu_value(f.name)});
  }

  std::string nic = m.option("nic1");
  plan.cable_connected = m.option("cableconnected1") == "on";
  if (nic != "none" && nic != "null") {
    std::string netdev = "user,id=n0";
    for (const std::string& rule : m.natpf) {
      // name,protocol,host ip,host port,guest ip,guest port
      std::vector<std::string> f;
      std::string part;
      for (char c : rule + ",") {
        if (c == ',') {
          f.push_back(part);
          part.clear();
        } else {
          part += c;
        }
      }
      if (f.size() < 6 || (f[1] != "tcp" && f[1] != "udp")) continue;
      netdev += ",hostfwd=" + f[1] + ":" + f[2] + ":" + f[3] + "-" + f[4] + ":" + f[5];
    }
    a.insert(a.end(), {"-netdev", netdev, "-device", "e1000,netdev=n0"});
  }
  // These arguments rely on start(): it connects the QMP socket to QEMU's standard input and
  // output, and changes into the qemu folder, where the relative console.txt then lands.
  a.insert(a.end(), {"-chardev", "stdio,id=qmp,signal=off", "-mon", "chardev=qmp,mode=control", "-chardev",
                     "file,id=console,path=console.txt", "-serial", "chardev:console"});
  return plan;
}

std::string prepare_disks(const std::vector<QEMU_DISK>& disks) {
  for (const QEMU_DISK& d : disks) {
    // An existing working copy is kept, as it holds what the guest has written since; converting
    // again would lose that.
    if (file_exists(d.working)) continue;
    std::string folder = d.working.substr(0, d.working.rfind('/'));
    mkdir(folder.c_str(), 0755);
    // The conversion goes to a temporary name and is renamed when complete, so a half-written file
    // is not taken for a finished copy on the next start.
    std::string temporary = d.working + ".part";
    std::string problem = run_tool({"qemu-img", "convert", "-O", "qcow2", d.source, temporary});
    if (!problem.empty()) {
      unlink(temporary.c_str());
      return problem;
    }
    if (rename(temporary.c_str(), d.working.c_str()) != 0) return std::strerror(errno);
  }
  return "";
}

// Ends a process still running at once, without asking it to quit, and reaps it. Call stop() first
// for an orderly end.
QEMU_PROCESS::~QEMU_PROCESS() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (qmp_ >= 0) close(qmp_);
  if (console_ >= 0) close(console_);
}

bool QEMU_PROCESS::start(const std::vector<std::string>& args, const std::string& folder, std::string& error) {
  mkdir(folder.c_str(), 0755);
  std::string console_path = folder + "/console.txt";
  std::string errors_path = folder + "/qemu-errors.txt";
  // The old console text is removed so that lines of an earlier run are not read as new ones.
  unlink(console_path.c_str());
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = "cannot make a socket pair";
    return false;
  }
  std::vector<std::string> text = args;
  std::vector<char*> argv = argv_of(text);
  // Taken before the fork so that the child can compare it with its actual parent.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    error = "cannot fork";
    return false;
  }
  if (pid_ == 0) {
    // QEMU never outlives the VM process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would come. The child notices
    // by its changed parent and exits by itself.
    if (getppid() != parent) _exit(1);
    if (chdir(folder.c_str()) != 0) _exit(1);
    int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Descriptors made by dup2 lose the close-on-exec flag, so these stay open in QEMU while the
    // originals close.
    dup2(pair[1], 0);
    dup2(pair[1], 1);
    if (errors >= 0) dup2(errors, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's copy closed, the socket reports its end as soon as QEMU is gone.
  close(pair[1]);
  qmp_ = pair[0];
  std::string greeting;
  // QMP opens with a greeting and accepts other commands only after qmp_capabilities. If either
  // step fails, QEMU's own error output becomes the error text where there is any, and the process
  // is stopped.
  if (!read_message(greeting, 20) || greeting.find("\"QMP\"") == std::string::npos ||
      !execute("qmp_capabilities").ok) {
    std::string errors;
    read_text_file(errors_path, errors);
    error = trim_text(errors).empty() ? "QEMU did not start" : trim_text(errors);
    stop();
    return false;
  }
  console_ = open(console_path.c_str(), O_RDONLY | O_CLOEXEC);
  return true;
}

bool QEMU_PROCESS::read_message(std::string& message, double timeout) {
  double until = monotonic_now() + timeout;
  for (;;) {
    // Lines already received are handed out before the socket is looked at, so they are still
    // delivered after the connection has closed.
    size_t end = inbox_.find('\n');
    if (end != std::string::npos) {
      message = inbox_.substr(0, end);
      inbox_.erase(0, end + 1);
      return true;
    }
    double left = until - monotonic_now();
    if (qmp_ < 0) return false;
    // Out of time, what has arrived is still taken.
    pollfd p{qmp_, POLLIN, 0};
    // The extra millisecond makes up for the rounding down, which would otherwise turn the last
    // fraction into polls that do not wait. With no time left, poll only looks.
    int ready = poll(&p, 1, left > 0 ? static_cast<int>(left * 1000) + 1 : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = read(qmp_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The closed connection is remembered as -1, so later calls fail at once and do not wait out
    // their timeout.
    if (n <= 0) {
      close(qmp_);
      qmp_ = -1;
      return false;
    }
    inbox_.append(buffer, static_cast<size_t>(n));
  }
}

void QEMU_PROCESS::note_event(const std::string& message) {
  if (json_field(message, "event") == "SHUTDOWN") shutdowns_.push_back(json_field(message, "reason"));
}

QMP_REPLY QEMU_PROCESS::execute(const std::string& command, const std::string& arguments, double timeout) {
  QMP_REPLY reply;
  // A throttled QEMU cannot answer.
  if (stopped_by_cap_ && pid_ > 0) kill(pid_, SIGCONT);
  // Cleared along with the SIGCONT so that the next throttle() call starts from the true state and
  // can stop QEMU again.
  stopped_by_cap_ = false;
  std::string request = "{\"execute\": " + json_string(command) +
                        (arguments.empty() ? "" : ", \"arguments\": " + arguments) + "}\n";
  // A partial write counts as a lost connection too, since half a request cannot be answered.
  if (qmp_ < 0 || write(qmp_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    reply.error_text = "QEMU is gone";
    return reply;
  }
  double until = monotonic_now() + timeout;
  std::string message;
  while (read_message(message, until - monotonic_now())) {
    // Events can arrive between a request and its answer. They are noted and not taken for the
    // answer, so a shutdown in that moment is not lost.
    if (message.find("\"event\"") != std::string::npos) {
      note_event(message);
      continue;
    }
    reply.text = message;
    reply.ok = message.find("\"return\"") != std::string::npos;
    if (!reply.ok) {
      reply.error_class = json_field(message, "class");
      reply.error_text = json_field(message, "desc");
    }
    return reply;
  }
  reply.error_text = qmp_ < 0 ? "QEMU is gone" : "QEMU did not answer " + command;
  return reply;
}

// Returns the lines completed since the last call. The descriptor keeps its position in the file,
// and an unfinished line waits in console_rest_ until its end has been written.
std::vector<std::string> QEMU_PROCESS::console_lines() {
  std::vector<std::string> lines;
  if (console_ < 0) return lines;
  char buffer[4096];
  ssize_t n;
  while ((n = read(console_, buffer, sizeof buffer)) > 0) {
    console_rest_.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = console_rest_.find('\n')) != std::string::npos) {
      std::string line = console_rest_.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      console_rest_.erase(0, end + 1);
    }
    // A line without an end for this long is not one of ours; keep memory bounded.
    if (console_rest_.size() > 65536) console_rest_.clear();
  }
  return lines;
}

// Hands over the noted shutdown reasons and leaves the list empty, so each is reported once.
std::vector<std::string> QEMU_PROCESS::take_shutdowns() {
  std::vector<std::string> taken;
  taken.swap(shutdowns_);
  return taken;
}

// Spends up to the given time collecting events; with 0 it takes only what has already arrived. No
// request is pending here, so each message is treated as an event.
bool QEMU_PROCESS::pump(double seconds) {
  std::string message;
  double until = monotonic_now() + seconds;
  while (read_message(message, until - monotonic_now())) note_event(message);
  return alive();
}

bool QEMU_PROCESS::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    // The process has been reaped, so its pid may now belong to another one; -1 keeps later kill
    // and waitpid calls away from it.
    pid_ = -1;
    return false;
  }
  return true;
}

void QEMU_PROCESS::stop() {
  if (pid_ <= 0) return;
  // execute also wakes a process stopped by the cap, which could not act on the request otherwise.
  // QEMU then has 5 seconds to end before it is killed.
  if (qmp_ >= 0) execute("quit", "", 5);
  double until = monotonic_now() + 5;
  while (alive() && monotonic_now() < until) {
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string QEMU_PROCESS::save_to(const std::string& name) {
  // QEMU runs the command in its working directory, the machine's qemu folder.
  QMP_REPLY r = execute("migrate", "{\"uri\": " + json_string("exec:cat > " + name) + "}");
  if (!r.ok) return r.error_text;
  for (;;) {
    // The migrate command returns before the state is written, so its progress is asked for every
    // 20 ms until it completes or fails.
    QMP_REPLY q = execute("query-migrate");
    if (!q.ok) return q.error_text;
    std::string status = json_field(q.text, "status");
    if (status == "completed") return "";
    if (status == "failed" || status == "cancelled") {
      std::string why = json_field(q.text, "error-desc");
      return why.empty() ? "the migration " + status : why;
    }
    timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void QEMU_PROCESS::throttle(long cap) {
  if (pid_ <= 0) return;
  // At 100 or more there is no limit, and a process stopped under an earlier cap has to be woken.
  if (cap >= 100) {
    if (stopped_by_cap_) kill(pid_, SIGCONT);
    stopped_by_cap_ = false;
    return;
  }
  // A 100 ms window: QEMU runs for cap percent of it and is stopped for the rest.
  double now = monotonic_now();
  if (now - cap_window_start_ >= 0.1) cap_window_start_ = now;
  // With cap = 40 QEMU runs for the first 40 ms of each window and is stopped for the other 60.
  // This works only if the method is called many times per window; signals are sent just when the
  // state changes.
  bool run = now - cap_window_start_ < 0.1 * static_cast<double>(cap) / 100.0;
  if (run && stopped_by_cap_) kill(pid_, SIGCONT);
  if (!run && !stopped_by_cap_) kill(pid_, SIGSTOP);
  stopped_by_cap_ = !run;
}

std::string offline_snapshot(WORLD& world, const MACHINE& m, const std::string& action, const SNAPSHOT& s) {
  std::string error;
  QEMU_PLAN plan = plan_qemu(world, m, error);
  if (!error.empty()) return error;
  std::string folder = qemu_folder(m);
  // A disk that was never started has no working copy yet, so one is made for the snapshot to be
  // stored in.
  if (action == "take") {
    std::string problem = prepare_disks(plan.disks);
    if (!problem.empty()) return problem;
  }
  for (const QEMU_DISK& d : plan.disks) {
    if (!file_exists(d.working)) continue;  // never started, nothing to go back to
    // The qemu-img flags create, apply or delete the snapshot inside the qcow2 file, under the
    // snapshot's UUID.
    std::string flag = action == "take" ? "-c" : action == "restore" ? "-a" : "-d";
    std::string problem = run_tool({"qemu-img", "snapshot", flag, s.uuid, d.working});
    // A failed delete on one disk does not keep the others from being cleaned up; take and restore
    // stop at the first problem.
    if (!problem.empty() && action != "delete") return problem;
  }
  std::string saved = folder + "/" + saved_state_name();
  std::string kept = folder + "/" + snapshot_state_name(s.uuid);
  std::error_code failed;
  auto copy = [&](const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, failed);
    return failed ? "cannot copy " + from + ": " + failed.message() : std::string();
  };
  // A saved machine's memory state belongs to the snapshot as much as its disks do, so a copy is
  // kept under the snapshot's name.
  if (action == "take" && m.state == "saved") return copy(saved, kept);
  if (action == "restore") {
    // The current saved state matches the disks as they were before the restore, so it must go. A
    // snapshot taken while running puts its own state in that place.
    unlink(saved.c_str());
    if (s.online) return copy(kept, saved);
  }
  if (action == "delete") unlink(kept.c_str());
  return "";
}

}  // namespace simvbox
