// The VM process: started detached by startvm, it writes the VM's log, keeps the machine's
// state, answers requests posted in the settings file (woken by SIGUSR1), and runs the guest.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>

#include "sim/vbox/commands.h"
#include "sim/vbox/guest_script.h"
#include "sim/vbox/qemu_vm.h"
#include "sim/vbox/text_record.h"

namespace simvbox {

namespace {

// The handler may only touch objects of this type. service() clears g_woken, while g_terminate
// stays set once SIGTERM has arrived.
volatile sig_atomic_t g_woken = 0;
volatile sig_atomic_t g_terminate = 0;
int g_wake_fd = -1;

// Sets the flag and also writes a byte to the wake pipe: a signal landing between the flag test
// and poll in wait_wake would otherwise go unnoticed until the timeout. If the pipe is full the
// byte is dropped, but the unread ones already wake poll.
void on_signal(int signal_number) {
  if (signal_number == SIGTERM) g_terminate = 1;
  g_woken = 1;
  char byte = 1;
  if (g_wake_fd >= 0) (void)!write(g_wake_fd, &byte, 1);
}

double monotonic_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One object serves the whole VM process. run() claims the machine record, opens the log, then
// interprets the guest script or hands over to run_real. Waiting loops combine wait_wake, service
// and checks, so requests, SIGTERM and the lifetime limit are noticed in any of them. Many of
// these methods can end the process through finish or end_process, so code after a call to them
// may not run.
class VM_RUN {
 public:
  VM_RUN(const std::string& home, const std::string& uuid) : home_(home), uuid_(uuid) {}
  int run();

 private:
  // Applies change to the machine under the lock; ends the process if the machine is gone.
  void update(const std::function<void(MACHINE&)>& change);
  void log_line(const std::string& text);
  void open_log(const std::string& folder);
  void write_header(bool with_pid);
  void write_filler(long megabytes);
  void finish(const std::string& state, bool keep_position);
  [[noreturn]] void end_process(int status);
  void service();
  void checks();
  // Waits up to seconds of wall time; true when woken.
  bool wait_wake(double seconds);
  void idle_for(double seconds);
  [[noreturn]] void idle_forever();
  void run_for(double seconds, bool burn);
  void execute(const GUEST_COMMAND& command);
  void write_shared(const std::string& name, const std::string& text, bool append);
  void floppy_to_shared(const GUEST_COMMAND& command);
  void floppy_reply(const std::string& text);
  // The real-VM mode: QEMU instead of the script, requests mapped onto QMP.
  [[noreturn]] void run_real(bool restoring);
  bool start_real(bool restoring, std::string& problem);
  void service_real();
  std::string real_request(const std::string& request, bool& ending);
  void relay_console();

  std::string home_, uuid_;
  HOST_SETTINGS settings_;
  VERSION_INFO version_;
  int log_fd_ = -1;
  double log_start_ = 0, started_ = 0, last_check_ = 0;
  int wake_[2] = {-1, -1};
  // Index of the current script command and the seconds already spent in it; a saved machine
  // stores both, so a restore can resume in the middle of a command.
  GUEST_POSITION position_;
  bool paused_ = false;
  long cap_ = 100;
  std::string shared_dir_, floppy_path_, boot_path_;
  bool real_ = false;
  QEMU_PLAN plan_;
  // plan_error_ is filled inside run()'s transaction but reported by start_real, once the log is
  // open.
  std::string qemu_folder_, plan_error_;
  std::unique_ptr<QEMU_PROCESS> qemu_;
};

void VM_RUN::update(const std::function<void(MACHINE&)>& change) {
  bool gone = false;
  transact(home_, [&](WORLD& w) {
    MACHINE* m = w.find_machine(uuid_);
    // A record whose session is "vm" under another pid belongs to a newer VM process, so this one
    // must leave it alone. The exit waits until transact has returned, because _exit inside the
    // callback would cut the transaction short.
    if (!m || (m->session == "vm" && m->vm_pid != getpid())) {
      gone = true;
      return;
    }
    change(*m);
  });
  if (gone) end_process(0);
}

void VM_RUN::log_line(const std::string& text) {
  if (log_fd_ < 0) return;
  double elapsed = monotonic_now() - log_start_;
  long long micro = static_cast<long long>(elapsed * 1e6);  // a 32-bit long ends at 35 minutes
  char stamp[48];
  // For 3725.5 seconds micro is 3725500000, which prints as 01:02:05.500000. Hours are not wrapped
  // at 24.
  snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%06lld ", micro / 3600000000LL, micro / 60000000LL % 60,
           micro / 1000000LL % 60, micro % 1000000LL);
  std::string line = stamp + text + "\n";
  (void)!write(log_fd_, line.data(), line.size());
}

void VM_RUN::open_log(const std::string& folder) {
  std::string base = folder + "/VBox.log";
  // Rotation runs from the oldest log to the newest; the reverse order would overwrite a log
  // before it had moved on. Failures are ignored, since a first start has nothing to rotate.
  unlink((base + ".3").c_str());
  rename((base + ".2").c_str(), (base + ".3").c_str());
  rename((base + ".1").c_str(), (base + ".2").c_str());
  rename(base.c_str(), (base + ".1").c_str());
  log_fd_ = open(base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  log_start_ = monotonic_now();
}

void VM_RUN::write_header(bool with_pid) {
  std::string v = std::to_string(version_.major) + "." + std::to_string(version_.minor) + "." +
                  std::to_string(version_.release) + version_.tag;
  std::string revision = version_.revision.empty() ? "0" : version_.revision;
  utsname names;
  bool named = uname(&names) == 0;
  log_line("VirtualBox VM " + v + " r" + revision + " linux.amd64 (Jan 15 2024 15:13:46) release log");
  log_line("Log opened " + iso_time_now() + "Z");
  log_line("Build Type: release");
  log_line("OS Product: Linux");
  log_line(std::string("OS Release: ") + (named ? names.release : ""));
  log_line(std::string("OS Version: ") + (named ? names.version : ""));
  log_line("DMI Product Name: Simulated Host");
  log_line("DMI Product Version: 1.0");
  if (version_at_least(version_, 6, 1, 0)) log_line("Firmware type: BIOS");
  long ram = settings_.host_memory_mb;
  char host_ram[128];
  // Three quarters of the configured memory is reported as available: 16384 MB total gives 12288
  // MB, or 12.0GB.
  snprintf(host_ram, sizeof host_ram, "Host RAM: %ldMB (%.1fGB) total, %ldMB (%.1fGB) available", ram,
           static_cast<double>(ram) / 1024, ram * 3 / 4, static_cast<double>(ram * 3 / 4) / 1024);
  log_line(host_ram);
  char exe[4096];
  // readlink adds no terminator, so the string is built from the returned length; a failure leaves
  // the path empty.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  log_line("Executable: " + std::string(exe, n > 0 ? static_cast<size_t>(n) : 0));
  if (with_pid) log_line("Process ID: " + std::to_string(getpid()));
  log_line("Package type: LINUX_64BITS_GENERIC");
  log_line("Installed Extension Packs:");
  if (settings_.extpack == "no") {
    log_line("  None installed!");
  } else if (settings_.extpack == "vnc") {
    log_line("  VNC (Version: " + v + " r" + revision + "; VRDE Module: VBoxVNC)");
  } else {
    log_line(std::string("  ") +
             (version_at_least(version_, 7, 1, 0) ? "Oracle VirtualBox Extension Pack"
                                                  : "Oracle VM VirtualBox Extension Pack") +
             " (Version: " + v + " r" + revision + "; VRDE Module: VBoxVRDP)");
  }
}

// Lines of a busy VM's log, written in large blocks so that even a log of hundreds of
// megabytes takes a moment.
void VM_RUN::write_filler(long megabytes) {
  if (megabytes <= 0) return;
  std::string block;
  long number = 0;
  // A line has at most 127 characters, so stopping 128 short of 1 MiB keeps the block below that
  // size.
  while (block.size() < (1u << 20) - 128) {
    char line[128];
    snprintf(line, sizeof line, "00:00:00.%06ld PGM: filler line %ld of a busy VM's log\n", number % 1000000, number);
    block += line;
    ++number;
  }
  for (long i = 0; i < megabytes && log_fd_ >= 0; ++i) (void)!write(log_fd_, block.data(), block.size());
}

void VM_RUN::end_process(int status) {
  // _exit runs no destructors, so the QEMU object has to be released by hand.
  qemu_.reset();
  if (log_fd_ >= 0) close(log_fd_);
  _exit(status);
}

// Ends the run in state ("poweroff" or "saved") and leaves the machine to VirtualBox again.
void VM_RUN::finish(const std::string& state, bool keep_position) {
  // QEMU ends before the record changes, so no command can see the machine as off while QEMU still
  // has its disks open.
  if (qemu_) qemu_->stop();
  log_line("Console: Machine state changed to '" + api_state_name(state) + "'");
  update([&](MACHINE& m) {
    set_state(m, state);
    // A kept position lets the script continue after a restore; any other ending makes the next
    // start begin at the first command.
    m.position = keep_position ? position_ : GUEST_POSITION();
    m.session.clear();
    m.vm_pid = 0;
    m.vm_start_ticks = 0;
    // A pending request is acknowledged in the same transaction as the state change, so nobody
    // sees one without the other.
    m.ack_seq = m.request_seq;
  });
  end_process(0);
}

void VM_RUN::service() {
  // The flag is cleared before the pipe is drained, and the request is read after both. A signal
  // landing in between is thus either served in this pass or leaves the flag or a byte behind for
  // another one.
  g_woken = 0;
  char drain[64];
  // The pipe is non-blocking, so the read fails once it is empty and ends the loop.
  while (read(wake_[0], drain, sizeof drain) > 0) {
  }
  if (g_terminate) finish("poweroff", false);
  if (real_) return service_real();
  std::string ending;
  update([&](MACHINE& m) {
    // A request is pending while its number is above the acknowledged one: request 5 with ack 4 is
    // served, and ack then becomes 5. A wake with nothing pending changes nothing.
    if (m.request_seq <= m.ack_seq) return;
    const std::string& r = m.request;
    // A pause or resume that does not fit the current state falls through to the acknowledgement
    // without effect.
    if (r == "pause" && m.state == "running") {
      set_state(m, "paused");
      paused_ = true;
      log_line("Console: Machine state changed to 'Paused'");
    } else if (r == "resume" && m.state == "paused") {
      set_state(m, "running");
      paused_ = false;
      log_line("Console: Machine state changed to 'Running'");
    } else if (r == "position" || starts_with(r, "snapshot ")) {
      m.position = position_;
    } else if (r == "cap") {
      parse_long(m.option("cpuexecutioncap"), cap_);
    } else if (r == "poweroff" || r == "acpipowerbutton" || r == "savestate") {
      // Only noted here: finish runs an update of its own, so it has to wait until this
      // transaction has closed.
      ending = r == "savestate" ? r : "poweroff";
      return;  // finish() acknowledges
    }
    m.ack_seq = m.request_seq;
  });
  if (ending == "poweroff") {
    log_line("Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
    finish("poweroff", false);
  }
  if (ending == "savestate") {
    log_line("Console: Machine state changed to 'Saving'");
    finish("saved", true);
  }
}

void VM_RUN::checks() {
  double now = monotonic_now();
  // Callers come here after every short slice, so the work, which includes a transaction, is
  // limited to once per half second.
  if (now - last_check_ < 0.5) return;
  last_check_ = now;
  if (!file_exists(home_ + "/simvbox")) end_process(0);  // the user home was removed under us
  if (now - started_ > settings_.vm_lifetime) finish("poweroff", false);
  // The empty change is there for update's ownership test, which ends this process when the
  // machine is gone or taken over.
  update([](MACHINE&) {});
}

bool VM_RUN::wait_wake(double seconds) {
  if (g_woken) return true;
  pollfd p{wake_[0], POLLIN, 0};
  int ms = static_cast<int>(seconds * 1000);
  // A negative timeout would make poll wait without end, hence the clamp to 0. A signal can make
  // poll fail with EINTR, so g_woken is looked at again.
  int ready = poll(&p, 1, ms < 0 ? 0 : ms);
  return ready > 0 || g_woken;
}

void VM_RUN::idle_for(double seconds) {
  double until = monotonic_now() + seconds;
  // The remaining time is computed from the deadline, so time spent in service or checks does not
  // lengthen the wait.
  for (double left = seconds; left > 0; left = until - monotonic_now()) {
    if (wait_wake(std::min(left, 0.5))) service();
    checks();
  }
}

void VM_RUN::idle_forever() {
  for (;;) {
    if (wait_wake(0.5)) service();
    checks();
  }
}

// Spends seconds of guest time on the current command; paused time does not count.
void VM_RUN::run_for(double seconds, bool burn) {
  // Progress lives in position_.done rather than in a local, so a sleep of 10 saved after 4
  // seconds has 6 left when it is restored.
  while (position_.done < seconds) {
    if (paused_) {
      if (wait_wake(0.5)) service();
      checks();
      continue;
    }
    double slice = std::min(seconds - position_.done, 0.05);
    double start = monotonic_now();
    bool woken = false;
    if (burn) {
      // With a cap of 40, a slice of 0.05 seconds spins for 0.02 and waits out the rest. The
      // volatile counter keeps the compiler from removing the loop.
      double busy = slice * static_cast<double>(cap_) / 100.0;
      volatile unsigned long spin = 0;
      while (monotonic_now() - start < busy && !g_woken) {
        for (int i = 0; i < 20000; i++) spin = spin + 1;
      }
      double rest = slice - (monotonic_now() - start);
      woken = g_woken || (rest > 0 && wait_wake(rest));
    } else {
      woken = wait_wake(slice);
    }
    // Measured time is added, not the planned slice, and before service(), because a savestate or
    // snapshot request copies position_ into the record.
    position_.done += monotonic_now() - start;
    if (woken) service();
    checks();
  }
}

void VM_RUN::write_shared(const std::string& name, const std::string& text, bool append) {
  if (shared_dir_.empty()) {
    log_line("VMMDev: Guest Log: tarvane-sim guest: no shared folder named 'shared'");
    return;
  }
  // O_NOFOLLOW makes the open fail when the name itself is a symbolic link, so a link placed in
  // the shared folder cannot redirect the write.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  int fd = open((shared_dir_ + "/" + name).c_str(), flags, 0644);
  if (fd < 0) {
    log_line("VMMDev: Guest Log: tarvane-sim guest: cannot write shared/" + name);
    return;
  }
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

void VM_RUN::floppy_to_shared(const GUEST_COMMAND& c) {
  for (;;) {
    int fd = floppy_path_.empty() ? -1 : open(floppy_path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      char sync = 0;
      // The host's sync byte is 1 when the area holds a complete message. The file is opened
      // afresh on each round until that happens or the time runs out.
      if (pread(fd, &sync, 1, FLOPPY_HOST_SYNC_OFFSET) == 1 && sync == 1) {
        std::string area(FLOPPY_AREA_SIZE, '\0');
        ssize_t n = pread(fd, &area[0], area.size(), 0);
        area.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // The byte is lowered only after the area has been read, so a host waiting for it does not
        // overwrite a message still in use.
        char zero = 0;
        (void)!pwrite(fd, &zero, 1, FLOPPY_HOST_SYNC_OFFSET);
        close(fd);
        write_shared(c.file, floppy_area_text(area), false);
        return;
      }
      close(fd);
    }
    if (position_.done >= c.number) {
      log_line("VMMDev: Guest Log: tarvane-sim guest: nothing arrived on the floppy");
      return;
    }
    // run_for takes a target for position_.done, not a duration: at 1.20 seconds the target is
    // 1.25, and never beyond the command's limit.
    run_for(std::min(position_.done + 0.05, c.number), false);
  }
}

void VM_RUN::floppy_reply(const std::string& text) {
  int fd = floppy_path_.empty() ? -1 : open(floppy_path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    log_line("VMMDev: Guest Log: tarvane-sim guest: cannot reply on the floppy");
    return;
  }
  std::string area(FLOPPY_AREA_SIZE, '\0');
  // The text is cut to one byte less than the area, which leaves a closing zero; the zero filling
  // also wipes an earlier, longer reply.
  area.replace(0, std::min(text.size(), area.size() - 1), text, 0, area.size() - 1);
  (void)!pwrite(fd, area.data(), area.size(), FLOPPY_AREA_SIZE);
  // The guest's sync byte is raised after the reply is written, so a host that sees it finds the
  // whole text.
  char raised = 1;
  (void)!pwrite(fd, &raised, 1, FLOPPY_GUEST_SYNC_OFFSET);
  close(fd);
}

void VM_RUN::execute(const GUEST_COMMAND& c) {
  bool modern = version_at_least(version_, 5, 0, 0);
  if (c.verb == "sleep") {
    run_for(c.number, false);
  } else if (c.verb == "burn") {
    run_for(c.number, true);
  } else if (c.verb == "write" || c.verb == "append") {
    write_shared(c.file, c.text, c.verb == "append");
  } else if (c.verb == "log") {
    log_line((modern ? "VMMDev: Guest Log: " : "Guest Log: ") + c.text);
  } else if (c.verb == "oldlog") {
    log_line("Guest Log: " + c.text);
  } else if (c.verb == "rawlog") {
    log_line(c.text);
  } else if (c.verb == "received" || c.verb == "sent") {
    update([&](MACHINE& m) {
      if (m.option("cableconnected1") != "on") return;  // an unplugged cable carries nothing
      (c.verb == "received" ? m.rx_bytes : m.tx_bytes) += c.number;
    });
  } else if (c.verb == "floppy") {
    floppy_to_shared(c);
  } else if (c.verb == "floppyreply") {
    floppy_reply(c.text);
  } else if (c.verb == "poweroff") {
    log_line("Guest requested power off");
    finish("poweroff", false);
  } else if (c.verb == "crash") {
    if (c.mode == "aborted") end_process(1);  // gone without a word: VirtualBox calls it aborted
    log_line("!!! VCPU0: Guru Meditation -2701 (VERR_TRPM_DONT_PANIC)");
    // The process stays alive in this state and still serves requests, so a poweroff can end it.
    update([](MACHINE& m) { set_state(m, "gurumeditation"); });
    idle_forever();
  } else if (c.verb == "hang" || c.verb == "halt") {
    idle_forever();
  }
}

int VM_RUN::run() {
  started_ = monotonic_now();
  settings_ = load_settings(home_);
  parse_version(settings_.version, version_);
  real_ = settings_.guest == "qemu";
  // The pipe must exist before the handlers are installed. O_NONBLOCK keeps both the handler's
  // write and the drain loop in service() from blocking.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  g_wake_fd = wake_[1];
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A write to a QEMU that has gone then returns an error instead of killing this process.
  // Ignoring SIGHUP lets the VM outlive the terminal that started it.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);

  bool launching = false, restoring = false, no_pid = false;
  std::string start_error, log_folder;
  transact(home_, [&](WORLD& w) {
    MACHINE* m = w.find_machine(uuid_);
    // The "launching" session is the ticket for exactly one VM process; without it run() returns 1
    // and leaves the record untouched.
    if (!m || m->session != "launching") return;
    launching = true;
    restoring = m->state == "restoring";
    start_error = m->start_error;
    no_pid = m->no_pid_line;
    log_folder = m->log_folder();
    position_ = restoring ? m->position : GUEST_POSITION();
    parse_long(m->option("cpuexecutioncap"), cap_);
    for (const SHARED_FOLDER& f : m->shared_folders) {
      if (f.name == "shared") shared_dir_ = f.host_path;
    }
    for (const CONTROLLER& ctl : m->controllers) {
      for (const ATTACHMENT& a : m->attachments) {
        if (a.controller != ctl.name || a.medium.empty()) continue;
        const MEDIUM* d = w.find_medium(a.medium);
        // The registered medium's path takes precedence; the attachment's own path serves when the
        // medium is not found.
        std::string path = d ? d->path : a.path;
        if (ctl.type == "floppy" && floppy_path_.empty()) floppy_path_ = path;
        if (ctl.type != "floppy" && a.port == 0 && a.device == 0 && boot_path_.empty()) boot_path_ = path;
      }
    }
    // A pid can be reused, so it is stored with the process's start time, and the pair identifies
    // this process.
    unsigned long long ticks = process_start_ticks(getpid());
    // In real mode the session stays "launching" until run_real has QEMU going, while script mode
    // becomes "vm" at once unless a start error is set.
    if (real_) {
      plan_ = plan_qemu(w, *m, plan_error_);
      qemu_folder_ = qemu_folder(*m);
      m->vm_pid = getpid();
      m->vm_start_ticks = ticks;
      m->rx_bytes = m->tx_bytes = 0;
    } else if (start_error.empty()) {
      m->session = "vm";
      m->came_up = true;
      m->vm_pid = getpid();
      m->vm_start_ticks = ticks;
      m->rx_bytes = m->tx_bytes = 0;
    }
    remember_vm_process(home_, getpid(), ticks);
  });
  if (!launching) return 1;
  open_log(log_folder);
  write_header(!no_pid);
  write_filler(settings_.log_filler_mb);
  if (!start_error.empty()) {
    log_line(
        "ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
        "aComponent={ConsoleWrap} aText={" +
        start_error + "}, preserve=false aResultDetail=0");
    log_line("Console: Machine state changed to 'PoweredOff'");
    log_line("Power up failed (vrc=" + start_error + ", rc=NS_ERROR_FAILURE (0X80004005))");
    // A failed restore goes back to "saved" instead of "poweroff", so the machine still counts as
    // having a saved state.
    transact(home_, [&](WORLD& w) {
      MACHINE* m = w.find_machine(uuid_);
      if (!m) return;
      set_state(*m, restoring ? "saved" : "poweroff");
      m->session.clear();
      m->vm_pid = 0;
    });
    end_process(1);
  }
  log_line(std::string("Console: Machine state changed to '") + (restoring ? "Restoring" : "Starting") + "'");
  if (real_) run_real(restoring);
  idle_for(settings_.boot_seconds);
  update([&](MACHINE& m) {
    if (m.state == "starting" || m.state == "restoring") set_state(m, "running");
  });
  log_line("Console: Machine state changed to 'Running'");

  GUEST_SCRIPT script;
  std::string text;
  // A boot disk that is absent, unreadable or not a script leaves the script empty, and the VM
  // then just idles as running.
  if (!boot_path_.empty() && read_text_file(boot_path_, text) && is_guest_script(text)) {
    script = parse_guest_script(text);
  }
  for (const std::string& problem : script.problems) log_line("tarvane-sim guest script: " + problem);
  // A restored run enters at the saved line with its done value intact; done returns to 0 only
  // after a command has completed.
  while (position_.line < static_cast<long>(script.commands.size())) {
    execute(script.commands[static_cast<size_t>(position_.line)]);
    position_.line++;
    position_.done = 0;
  }
  idle_forever();
}

// --- The real-VM mode -----------------------------------------------------------------

bool VM_RUN::start_real(bool restoring, std::string& problem) {
  if (!plan_error_.empty()) {
    problem = plan_error_;
    return false;
  }
  problem = prepare_disks(plan_.disks);
  if (!problem.empty()) return false;
  std::vector<std::string> argv = plan_.argv;
  std::string saved = qemu_folder_ + "/" + saved_state_name();
  if (restoring) {
    if (!file_exists(saved)) {
      problem = "the saved state is missing";
      return false;
    }
    // The bare file name works because QEMU runs with qemu_folder_ as its working directory.
    argv.insert(argv.end(), {"-incoming", "exec:cat " + saved_state_name()});
  }
  qemu_.reset(new QEMU_PROCESS);
  if (!qemu_->start(argv, qemu_folder_, problem)) return false;
  log_line("QEMU: process " + std::to_string(qemu_->pid()) + " started (" + settings_.qemu_accel + ")");
  if (restoring) {
    // The incoming state is read before the guest may run.
    for (;;) {
      // The status is polled until QEMU leaves "inmigrate". The pump call below provides the pause
      // between polls and notices a QEMU that has died.
      QMP_REPLY q = qemu_->execute("query-status");
      if (!q.ok) {
        problem = q.error_text;
        return false;
      }
      if (q.text.find("\"inmigrate\"") == std::string::npos) break;
      if (!qemu_->pump(0.02)) {
        problem = "QEMU ended while restoring the saved state";
        return false;
      }
    }
    // Once loaded, the state is spent: the guest goes on changing its disks, and the old memory
    // would no longer match them.
    unlink(saved.c_str());
  }
  // The cable is unplugged before "cont", so the guest does not run with a link the settings say
  // is down.
  if (!plan_.cable_connected) qemu_->execute("set_link", "{\"name\": \"n0\", \"up\": false}");
  cap_ = plan_.cap;
  QMP_REPLY go = qemu_->execute("cont");
  if (!go.ok) {
    problem = go.error_text;
    return false;
  }
  return true;
}

void VM_RUN::run_real(bool restoring) {
  std::string problem;
  if (!start_real(restoring, problem)) {
    qemu_.reset();
    const char* code = restoring ? "VERR_SSM_LOAD_FAILED" : "VERR_VD_IMAGE_READ_ERROR";
    log_line("QEMU: " + problem);
    log_line("Power up failed (vrc=" + std::string(code) + ", rc=NS_ERROR_FAILURE (0X80004005))");
    transact(home_, [&](WORLD& w) {
      MACHINE* m = w.find_machine(uuid_);
      if (!m) return;
      m->start_error = code;
      set_state(*m, restoring ? "saved" : "poweroff");
      m->session.clear();
      m->vm_pid = 0;
    });
    end_process(1);
  }
  // From here on update() accepts this process as the owner, so this has to precede the loop,
  // whose service and checks calls depend on it.
  transact(home_, [&](WORLD& w) {
    MACHINE* m = w.find_machine(uuid_);
    if (!m) return;
    m->session = "vm";
    m->came_up = true;
    set_state(*m, "running");
  });
  log_line("Console: Machine state changed to 'Running'");
  for (;;) {
    // A cap works by stopping and continuing QEMU in turns, so the loop runs every 10 ms under a
    // cap and every 50 ms without one.
    if (wait_wake(cap_ < 100 ? 0.01 : 0.05)) service();
    qemu_->throttle(paused_ ? 100 : cap_);
    // Console output is relayed before shutdown events are handled, so the guest's last lines
    // reach the log before finish or end_process closes it.
    relay_console();
    bool alive = qemu_->pump(0);
    for (const std::string& reason : qemu_->take_shutdowns()) {
      if (reason == "guest-shutdown") {
        log_line("Guest requested power off");
        finish("poweroff", false);
      }
      // "host-qmp-quit" is the result of a quit sent from this side and is ignored. Any other
      // reason, such as "guest-reset", ends the process with the record left as it is.
      if (reason != "host-qmp-quit") {
        log_line("QEMU: the guest stopped (" + reason + ")");
        end_process(1);  // gone without a word: VirtualBox calls it aborted
      }
    }
    if (!alive) {
      // Picks up lines that QEMU wrote between the relay above and its end.
      relay_console();
      log_line("QEMU: process ended unexpectedly");
      end_process(1);
    }
    checks();
  }
}

// Lines the guest's init marks for the host: "@tvg log TEXT", "@tvg oldlog TEXT", "@tvg raw TEXT".
void VM_RUN::relay_console() {
  bool modern = version_at_least(version_, 5, 0, 0);
  for (const std::string& line : qemu_->console_lines()) {
    size_t at = line.find("@tvg ");
    if (at == std::string::npos) continue;
    // The marker may follow other text: "[1.0] @tvg log ready" leaves "log ready", logged as
    // "VMMDev: Guest Log: ready" from version 5.0 on.
    std::string rest = line.substr(at + 5);
    if (starts_with(rest, "log ")) log_line((modern ? "VMMDev: Guest Log: " : "Guest Log: ") + rest.substr(4));
    if (starts_with(rest, "oldlog ")) log_line("Guest Log: " + rest.substr(7));
    if (starts_with(rest, "raw ")) log_line(rest.substr(4));
  }
}

void VM_RUN::service_real() {
  std::string request;
  long seq = 0;
  update([&](MACHINE& m) {
    if (m.request_seq <= m.ack_seq) return;
    // The request is copied out so that the slow exchange with QEMU happens outside the
    // transaction; a second update then records the outcome.
    request = m.request;
    seq = m.request_seq;
  });
  if (request.empty()) return;
  bool ending = false;
  std::string refusal = real_request(request, ending);
  update([&](MACHINE& m) {
    // If a newer request has replaced this one meanwhile, acknowledging would mark it as done
    // unseen. It stays pending, and its own signal brings the next pass.
    if (m.request_seq != seq) return;
    if (!refusal.empty()) {
      m.request_error = refusal;
      m.request_error_code = E_FAIL_CODE;
    }
    if (request == "pause" && refusal.empty()) set_state(m, "paused");
    if (request == "resume" && refusal.empty()) set_state(m, "running");
    if (request == "cap") parse_long(m.option("cpuexecutioncap"), cap_);
    // "cap" and "link" pass through real_request without action; their new values are read from
    // the record here.
    if (request == "link") {
      bool up = m.option("cableconnected1") == "on";
      qemu_->execute("set_link", std::string("{\"name\": \"n0\", \"up\": ") + (up ? "true" : "false") + "}");
    }
    m.ack_seq = m.request_seq;
  });
}

// Does what the request asks of QEMU; returns why it could not, empty on success.
std::string VM_RUN::real_request(const std::string& r, bool& ending) {
  auto run = [&](const std::string& command, const std::string& arguments = "") {
    QMP_REPLY reply = qemu_->execute(command, arguments);
    return reply.ok ? std::string() : reply.error_text;
  };
  // Stops at the first disk that fails and returns its error, so later disks remain untouched.
  auto each_disk = [&](const std::string& command, const std::string& name) {
    std::string problem;
    for (size_t i = 0; i < plan_.disks.size() && problem.empty(); i++) {
      problem = run(command, "{\"device\": \"" + plan_.disks[i].id + "\", \"name\": \"" + name + "\"}");
    }
    return problem;
  };
  if (r == "pause" && !paused_) {
    std::string problem = run("stop");
    if (!problem.empty()) return problem;
    paused_ = true;
    log_line("Console: Machine state changed to 'Paused'");
  } else if (r == "resume" && paused_) {
    std::string problem = run("cont");
    if (!problem.empty()) return problem;
    paused_ = false;
    log_line("Console: Machine state changed to 'Running'");
  } else if (r == "poweroff") {
    ending = true;
    log_line("Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
    finish("poweroff", false);
  } else if (r == "acpipowerbutton") {
    // Success means only that the button press was delivered. If the guest obeys, run_real later
    // sees a "guest-shutdown" event.
    return run("system_powerdown");
  } else if (r == "reset") {
    return run("system_reset");
  } else if (r == "savestate") {
    // The guest is halted so that memory and disks stand still while the state is written. A
    // machine that was already paused stays paused on failure.
    if (!paused_) run("stop");
    std::string problem = qemu_->save_to(saved_state_name());
    if (problem.empty()) {
      ending = true;
      log_line("Console: Machine state changed to 'Saving'");
      // finish does not return, so the lines below are the failure path. No script position is
      // kept, because the guest's progress is in the state file.
      finish("saved", false);
    }
    unlink((qemu_folder_ + "/" + saved_state_name()).c_str());
    if (!paused_) run("cont");
    log_line("QEMU: cannot save the state: " + problem);
    return "Failed to save the machine state: " + problem + " (VERR_NOT_SUPPORTED)";
  } else if (starts_with(r, "snapshot ")) {
    std::string name = r.substr(9);
    if (!paused_) run("stop");
    // Disks and memory are captured under the same halt, so the two parts of the snapshot belong
    // to the same moment.
    std::string problem = each_disk("blockdev-snapshot-internal-sync", name);
    if (problem.empty()) problem = qemu_->save_to(snapshot_state_name(name));
    if (!problem.empty()) {
      // Undoes the disks done so far: if the third of four failed, the first two lose the snapshot
      // again and the loop stops at the third. The partial state file goes too.
      each_disk("blockdev-snapshot-delete-internal-sync", name);
      unlink((qemu_folder_ + "/" + snapshot_state_name(name)).c_str());
      log_line("QEMU: cannot take the snapshot: " + problem);
      problem = "Failed to take the snapshot: " + problem + " (VERR_NOT_SUPPORTED)";
    }
    if (!paused_) run("cont");
    return problem;
  } else if (starts_with(r, "snapdel ")) {
    std::string name = r.substr(8);
    // The result is ignored, so a snapshot without a state file can still be deleted from the
    // disks.
    unlink((qemu_folder_ + "/" + snapshot_state_name(name)).c_str());
    return each_disk("blockdev-snapshot-delete-internal-sync", name);
  }
  // Unknown requests and a repeated pause or resume also end here and count as success.
  return "";
}

}  // namespace

int run_vm_process(const std::string& home, const std::string& uuid) { return VM_RUN(home, uuid).run(); }

}  // namespace simvbox
