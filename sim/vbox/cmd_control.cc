/*
 * These functions carry out startvm, controlvm, snapshot and debugvm against a shared record of
 * machines, which they read and change inside transact(). For a running machine a command posts a
 * numbered request to the VM's own process, leaves the transaction, waits for the answer with
 * ask_vm_process() and then has throw_refusal() raise what that process refused. startvm creates
 * that process and polls the record until it is up or has failed. Errors leave as thrown
 * VBOX_ERROR or SYNTAX_ERROR values, and the normal text is printed after the transaction that
 * produced it.
 */
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sim/vbox/commands.h"
#include "sim/vbox/qemu_vm.h"
#include "sim/vbox/text_record.h"

namespace simvbox {

namespace {

// nanosleep() wants less than a full second in the nanosecond field, hence the split: 1500 ms
// becomes 1 s and 500000000 ns. A signal may cut the pause short, which does no harm to the
// polling loops here because they look again anyway.
void pause_ms(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

// This clock is not moved when the system time is set, so a deadline computed from it keeps its
// length.
double monotonic_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Starts `<executable> __vmprocess <home> <uuid>` in a session of its own, not a child of
// this process (double fork), with the standard streams on /dev/null.
bool spawn_vm_process(const CONTEXT& c, const std::string& uuid) {
  // argv will hold pointers into these strings, so the vector has to stay alive and unchanged
  // until execv().
  std::vector<std::string> text{c.executable, "__vmprocess", c.home, uuid};
  std::vector<char*> argv;
  // The loop variable must be a reference; the address of a copy would dangle after its round.
  for (std::string& t : text) argv.push_back(&t[0]);
  argv.push_back(nullptr);
  pid_t first = fork();
  if (first < 0) return false;
  if (first == 0) {
    // A freshly forked child leads no process group, so setsid() succeeds. The second child
    // belongs to the new session without leading it, and so cannot pick up a controlling terminal
    // by opening one.
    setsid();
    pid_t second = fork();
    // The first child leaves at once whether or not the second fork worked and tells the caller
    // which by its status, 1 or 0. Its exit is also what detaches the second child from the
    // command. _exit() keeps it from flushing output buffers copied from the parent a second time.
    if (second != 0) _exit(second < 0 ? 1 : 0);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // The descriptor itself closes on exec, but the copies made by dup2() do not carry that flag,
    // so 0, 1 and 2 stay open in the new program.
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    long limit = sysconf(_SC_OPEN_MAX);
    // Inherited descriptors from 3 up are closed so that the long-lived VM process does not hold
    // the caller's files or pipes open. With a limit of 1024 this covers 3 to 1023; an unknown or
    // very large limit is replaced by 65536.
    for (long fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); fd++) close(static_cast<int>(fd));
    execv(argv[0], argv.data());
    // Reached only if execv() failed. Nobody waits for this status, since the first child has
    // already reported success.
    _exit(127);
  }
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  // True means that the second fork worked, not that the program started; cmd_startvm() finds that
  // out from the record.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct POWERUP_TEXT {
  const char* code;
  const char* text;
};

const POWERUP_TEXT kPowerupTexts[] = {
    {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
    {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x features locked or unavailable in MSR"},
    {"VERR_VMX_MSR_VMXON_DISABLED", "VT-x is disabled in the BIOS"},
    {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)"},
    {"VERR_VMX_NO_VMX", "VT-x is not available"},
    {"VERR_SVM_NO_SVM", "AMD-V is not available"},
    {"VERR_VMX_IN_VMX_ROOT_MODE", "VT-x is being used by another hypervisor"},
    {"VERR_SVM_IN_USE", "AMD-V is being used by another hypervisor"},
    {"VERR_NO_LOW_MEMORY", "Out of memory condition when allocating memory with low physical backing."},
    {"VERR_EM_NO_MEMORY", "Unable to allocate and lock memory. The virtual machine will be paused."},
    {"VERR_NO_MEMORY", "Failed to allocate memory"},
};

// The code has to match an entry exactly, and an unknown one gets the general sentence. The code
// itself is not lost, as powerup_failure_message() appends it: "VT-x is not available
// (VERR_VMX_NO_VMX)".
std::string powerup_text(const std::string& code) {
  for (const POWERUP_TEXT& p : kPowerupTexts) {
    if (code == p.code) return p.text;
  }
  return "The VM failed to power up";
}

std::string powerup_failure_message(const std::string& code) { return powerup_text(code) + " (" + code + ")"; }

// A VM process that does not answer (stopped by a signal, say).
VBOX_ERROR vm_process_silent() {
  return vbox_error("Timed out waiting for the VM process to answer (VERR_TIMEOUT)", E_FAIL_CODE, "ConsoleWrap",
                    "IConsole");
}

VBOX_ERROR snapshot_not_found(const std::string& name) {
  return vbox_error("Could not find a snapshot named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND, "MachineWrap",
                    "IMachine");
}

// What the real VM could not do, as VirtualBox reports a failed operation.
void refuse_if(const std::string& problem) {
  // An empty string means that the operation worked. Callers run this before they change the
  // snapshot list, so a refused operation does not get as far as those changes.
  if (!problem.empty()) throw vbox_error(problem + " (VERR_NOT_SUPPORTED)", E_FAIL_CODE, "SessionMachine", "IMachine");
}

// Call this after the VM process has answered. It raises the error recorded for request seq, and
// does nothing if there is none.
void throw_refusal(const std::string& home, const std::string& uuid, long seq) {
  VBOX_ERROR e;
  transact(home, [&](WORLD& w) {
    MACHINE* m = w.find_machine(uuid);
    // The number has to match, or the refusal of another command's later request would be reported
    // as this one's. A machine that has gone from the record counts as no refusal.
    if (!m || m->request_seq != seq || m->request_error.empty()) return;
    e = vbox_error(m->request_error, m->request_error_code, "ConsoleWrap", "IConsole");
    e.callee = false;
  });
  // The error is carried out of the transaction and thrown here; an empty message marks that
  // nothing was found.
  if (!e.message.empty()) throw e;
}

}  // namespace

int cmd_startvm(CONTEXT& c, const ARGS& a) {
  PARSED_OPTIONS o = parse_options(a, 1, {}, {"--type", "--putenv", "-E"});
  if (o.positional.size() != 1) throw SYNTAX_ERROR{"Incorrect number of parameters"};
  std::string type = o.get("--type", "gui");
  if (type != "headless" && type != "gui" && type != "sdl" && type != "separate") {
    throw SYNTAX_ERROR{"Invalid session type '" + type + "'"};
  }
  // These carry what the transaction finds to the code after it, where the messages are printed
  // and thrown.
  std::string uuid, name, bridge_problem, mismatch_path, mismatch_uuid;
  transact(c.home, [&](WORLD& w) {
    MACHINE& m = require_machine(w, o.positional[0]);
    if (m.active()) throw session_locked(m, true);
    if (m.option("nic1") == "bridged") {
      bool known = false;
      for (const std::string& i : c.settings.bridged_interfaces) known = known || i == m.option("bridgeadapter1");
      if (!known) bridge_problem = m.option("bridgeadapter1");
    }
    uuid = m.uuid;
    name = m.name;
    for (const ATTACHMENT& at : m.attachments) {
      // The first attachment with a medium is the one reported; the check on mismatch_path keeps
      // later ones from replacing it.
      if (c.uuid_mismatch && !at.medium.empty() && mismatch_path.empty()) {
        mismatch_path = at.path;
        mismatch_uuid = at.medium;
      }
    }
    // Leaving before the first assignment keeps the machine as it was when the start is going to
    // be refused. The "Waiting" line below still appears ahead of the error.
    if (!bridge_problem.empty() || !mismatch_path.empty()) return;
    m.session = "launching";
    // Until the VM process exists, the record names this command's own process. The start ticks go
    // with the pid because a pid alone can be given to another process later.
    m.vm_pid = getpid();
    m.vm_start_ticks = process_start_ticks(getpid());
    m.start_error = c.powerup_failure;
    m.no_pid_line = c.no_pid_line;
    // This has to be cleared before the spawn: the loop below takes came_up with an empty session
    // as a start that worked, so a value left from an earlier run would turn a failure into a
    // success.
    m.came_up = false;
    m.request.clear();
    // Both counters go back to zero together with the request, so nothing left over from an
    // earlier session looks unanswered.
    m.request_seq = m.ack_seq = 0;
    set_state(m, m.state == "saved" ? "restoring" : "starting");
  });
  out(trf("Waiting for VM \"%s\" to power on...", {name}) + "\n");
  // If both problems were found, the medium is reported and the interface is not.
  if (!mismatch_path.empty()) throw medium_uuid_mismatch(c, mismatch_path, mismatch_uuid);
  if (!bridge_problem.empty()) {
    VBOX_ERROR e =
        vbox_error("Nonexistent host networking interface, name '" + bridge_problem + "' (VERR_INTERNAL_ERROR)",
                   E_FAIL_CODE, "ConsoleWrap", "IConsole");
    e.callee = false;
    throw e;
  }
  // With dies_at_start no process is made at all. The polling loop then sees spawned false, cleans
  // up the record and ends in the "terminated unexpectedly" message.
  bool spawned = !c.dies_at_start && spawn_vm_process(c, uuid);
  std::string outcome;  // "up", "failed", or "" while waiting
  std::string failure;
  double deadline = monotonic_now() + 15;
  // With late_look the command does not look for success until the session has ended or the 15 s
  // have passed. A VM that came up and stopped again in the meantime is then recognised by came_up
  // alone.
  while (c.late_look && spawned && monotonic_now() < deadline) {
    bool ended = false;
    transact(c.home, [&](WORLD& w) {
      MACHINE* m = w.find_machine(uuid);
      ended = !m || m->session.empty();
    });
    if (ended) break;
    pause_ms(2);
  }
  while (outcome.empty()) {
    transact(c.home, [&](WORLD& w) {
      MACHINE* m = w.find_machine(uuid);
      if (!m) {
        outcome = "failed";
      } else if (m->session == "vm" || (m->session.empty() && m->came_up)) {
        // An empty session with came_up set is a VM that started and has already ended, which
        // still counts as started. This is tested ahead of the deadline, so a VM that came up just
        // in time is not thrown away.
        outcome = "up";
      } else if (m->session.empty()) {
        // The session ended without ever coming up, so start_error holds the code for the message,
        // if there is one.
        outcome = "failed";
        failure = m->start_error;
      } else if (!spawned || monotonic_now() > deadline) {
        // No process was started or it took too long, so the record is put back to powered off;
        // otherwise the machine would stay "launching". failure stays empty, which selects the
        // general message below.
        m->session.clear();
        m->vm_pid = 0;
        set_state(*m, "poweroff");
        outcome = "failed";
      }
    });
    if (outcome.empty()) pause_ms(2);
  }
  if (outcome == "up") {
    out(trf("VM \"%s\" has been successfully started.", {name}) + "\n");
    return 0;
  }
  VBOX_ERROR e;
  e.callee = false;
  if (!failure.empty()) {
    e.message = powerup_failure_message(failure);
    e.component = "ConsoleWrap";
    e.interface_name = "IConsole";
  } else {
    e.message = "The virtual machine '" + name + "' has terminated unexpectedly during startup with exit code 1 (0x1)";
    e.component = "MachineWrap";
    e.interface_name = "IMachine";
  }
  throw e;
}

int cmd_controlvm(CONTEXT& c, const ARGS& a) {
  if (a.size() < 3) throw SYNTAX_ERROR{"Not enough parameters"};
  const std::string& action = a[2];
  static const std::set<std::string> known{"pause",           "resume",        "poweroff",        "savestate",
                                           "cpuexecutioncap", "setlinkstate1", "acpipowerbutton", "reset"};
  if (!known.count(action)) throw SYNTAX_ERROR{"Invalid parameter '" + action + "'"};
  bool needs_value = action == "cpuexecutioncap" || action == "setlinkstate1";
  // The command name, the machine and the action make three arguments, and the two actions with a
  // value need a fourth.
  if (a.size() != (needs_value ? 4u : 3u)) throw SYNTAX_ERROR{"Incorrect number of parameters"};
  // Zero means that no request was posted, and the waiting and refusal steps at the end are then
  // skipped.
  long seq = 0;
  std::string uuid;
  transact(c.home, [&](WORLD& w) {
    MACHINE& m = require_machine(w, a[1]);
    // A machine that is still launching is refused here too, as its session is not yet "vm".
    if (m.session != "vm") throw not_running(m);
    uuid = m.uuid;
    VBOX_ERROR e;
    e.code = VBOX_E_INVALID_VM_STATE;
    e.component = "ConsoleWrap";
    e.interface_name = "IConsole";
    e.callee = false;
    std::string state_name = api_state_name(m.state);
    if (action == "pause" && m.state != "running") {
      e.message = "Cannot pause the machine as it is not running (machine state: " + state_name + ")";
      throw e;
    }
    if (action == "resume" && m.state != "paused") {
      e.message = "Cannot resume the machine as it is not paused (machine state: " + state_name + ")";
      throw e;
    }
    if (action == "savestate" && m.state != "running" && m.state != "paused") {
      e.message =
          "Cannot save the execution state as the machine is not running or paused (machine state: " + state_name + ")";
      throw e;
    }
    if (action == "cpuexecutioncap") {
      long cap = 0;
      // Both ends are allowed: 1 and 100 pass, 0 and 101 do not. The option is stored only after
      // this check, so a bad value leaves the old cap in place.
      if (!parse_long(a[3], cap) || cap < 1 || cap > 100) {
        e.message = "Invalid CPU execution cap value: " + a[3] + " (must be in range [1, 100])";
        e.code = E_INVALIDARG_CODE;
        e.component = "MachineWrap";
        e.interface_name = "IMachine";
        throw e;
      }
      m.options["cpuexecutioncap"] = std::to_string(cap);
    }
    if (action == "setlinkstate1") {
      if (a[3] != "on" && a[3] != "off") throw SYNTAX_ERROR{"Invalid link state '" + a[3] + "'"};
      m.options["cableconnected1"] = a[3];
      // The option is stored in any case, but the VM process is told only for a qemu guest. With
      // another guest seq stays 0 and the command ends without waiting.
      if (c.settings.guest == "qemu") seq = post_request(m, "link");
      return;
    }
    // With stuck set, the action is accepted but never reaches the VM process: poweroff prints its
    // progress and returns 0 while the machine's state stays as it was. An execution cap is exempt
    // and goes through.
    if (c.stuck && action != "cpuexecutioncap") return;
    std::string request = action == "cpuexecutioncap" ? "cap" : action;
    seq = post_request(m, request);
  });
  // Saving a real VM's state can take a while.
  if (seq && !ask_vm_process(c.home, uuid, seq, action == "savestate" ? 60 : 10)) throw vm_process_silent();
  // The refusal is looked up after the answer has come, because before that the record may not
  // hold it yet.
  if (seq) throw_refusal(c.home, uuid, seq);
  if (action == "poweroff" || action == "savestate") print_progress();
  return 0;
}

// Siblings appear in the order they have in m.snapshots. The walk starts from snapshots with an
// empty parent, so one whose parent is not in the list would not be shown; deletion re-hangs
// children for that reason.
std::string snapshot_listing(const MACHINE& m, bool machine_readable) {
  std::string text;
  std::string current_node;
  // Depth first from the roots; the suffix counts children as VirtualBox does ("-1-2").
  std::function<void(const std::string&, int, const std::string&)> walk = [&](const std::string& parent, int depth,
                                                                              const std::string& suffix) {
    int child = 0;
    for (const SNAPSHOT& s : m.snapshots) {
      if (s.parent != parent) continue;
      child++;
      std::string number = std::to_string(child);
      // The first root has no suffix and deeper ones add to their parent's: the root's second
      // child is "-2" and that child's first child "-2-1".
      std::string my_suffix = depth > 0 ? suffix + "-" + number : child == 1 ? "" : "-" + number;
      if (machine_readable) {
        text += "SnapshotName" + my_suffix + "=\"" + s.name + "\"\n";
        text += "SnapshotUUID" + my_suffix + "=\"" + s.uuid + "\"\n";
        if (!s.description.empty()) text += "SnapshotDescription" + my_suffix + "=\"" + s.description + "\"\n";
        // The suffix is known only during the walk, so the current snapshot's node name is noted
        // here for the closing lines.
        if (s.uuid == m.current_snapshot) current_node = "SnapshotName" + my_suffix;
      } else {
        // The indent is 3 spaces for a root, 6 for its children and so on.
        std::string indent(static_cast<size_t>(3 * (depth + 1)), ' ');
        text +=
            indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" + (s.uuid == m.current_snapshot ? " *" : "") + "\n";
        if (!s.description.empty()) text += indent + "Description: " + s.description + "\n";
      }
      walk(s.uuid, depth + 1, my_suffix);
    }
  };
  walk("", 0, "");
  if (machine_readable && !m.current_snapshot.empty()) {
    const SNAPSHOT* current = m.find_snapshot(m.current_snapshot);
    if (current) {
      text += "CurrentSnapshotName=\"" + current->name + "\"\n";
      text += "CurrentSnapshotUUID=\"" + current->uuid + "\"\n";
      text += "CurrentSnapshotNode=\"" + current_node + "\"\n";
    }
  }
  return text;
}

int cmd_snapshot(CONTEXT& c, const ARGS& a) {
  if (a.size() < 3) throw SYNTAX_ERROR{"Not enough parameters"};
  const std::string& action = a[2];
  PARSED_OPTIONS o =
      parse_options(a, 3, {"--live", "--machinereadable", "--details", "--pause"}, {"--description", "--uniquename"});
  // The refusals that depend on the machine's state share this error and fill in just the message.
  VBOX_ERROR state_error;
  state_error.code = VBOX_E_INVALID_VM_STATE;
  state_error.component = "SessionMachine";
  state_error.interface_name = "IMachine";
  state_error.callee = false;
  if (action == "list") {
    std::string text;
    bool empty = false;
    transact(c.home, [&](WORLD& w) {
      MACHINE& m = require_machine(w, a[1]);
      empty = m.snapshots.empty();
      text = empty ? tr("This machine does not have any snapshots") + "\n"
                   : snapshot_listing(m, o.has("--machinereadable"));
    });
    out(text);
    // An empty list is reported by the exit status 1 along with the text, not by a thrown error.
    return empty ? 1 : 0;
  }
  if (action == "take") {
    if (o.positional.size() != 1) throw SYNTAX_ERROR{"Missing snapshot name"};
    long seq = 0;
    std::string uuid;
    // The identifier is made before anything else because the VM process is told it in the request
    // and the record stores the same one later.
    std::string snapshot_uuid = new_uuid();
    transact(c.home, [&](WORLD& w) {
      MACHINE& m = require_machine(w, a[1]);
      uuid = m.uuid;
      if (m.session == "launching") {
        state_error.message = "Cannot take a snapshot of the machine while it is changing the state (machine state: " +
                              api_state_name(m.state) + ")";
        throw state_error;
      }
      // A running machine takes the snapshot in its own process first. The record gets its entry
      // in a second transaction after the answer, so a timeout or a refusal leaves no snapshot
      // listed.
      if (m.session == "vm") seq = post_request(m, "snapshot " + snapshot_uuid);
    });
    if (seq && !ask_vm_process(c.home, uuid, seq, 60)) throw vm_process_silent();
    if (seq) throw_refusal(c.home, uuid, seq);
    transact(c.home, [&](WORLD& w) {
      // The machine is looked up afresh because the record may have changed during the wait. The
      // identifier is used since it names the same machine as before.
      MACHINE& m = require_machine(w, uuid);
      SNAPSHOT s;
      s.uuid = snapshot_uuid;
      s.parent = m.current_snapshot;
      s.name = o.positional[0];
      s.description = o.get("--description");
      s.time = iso_time_now();
      // Online means that there is an execution state to return to: the machine is running, or its
      // state was saved.
      s.online = m.session == "vm" || m.state == "saved";
      if (s.online) s.position = m.position;
      // This comes before the snapshot is added, so a refusal throws before the list or the
      // current snapshot changes.
      if (c.settings.guest == "qemu" && m.session != "vm") refuse_if(offline_snapshot(w, m, "take", s));
      m.snapshots.push_back(s);
      m.current_snapshot = s.uuid;
    });
    print_progress();
    out("Snapshot taken. UUID: " + snapshot_uuid + "\n");
    return 0;
  }
  if (action == "delete") {
    if (o.positional.size() != 1) throw SYNTAX_ERROR{"Missing snapshot name"};
    long seq = 0;
    std::string uuid;
    transact(c.home, [&](WORLD& w) {
      MACHINE& m = require_machine(w, a[1]);
      const SNAPSHOT* s = m.find_snapshot(o.positional[0]);
      if (!s) {
        throw snapshot_not_found(o.positional[0]);
      }
      if (m.session == "launching") {
        state_error.message = "Cannot delete a snapshot of the machine while it is changing the state";
        throw state_error;
      }
      // A copy is needed because s points into m.snapshots, which is replaced below while the
      // identifier and the parent are still in use.
      SNAPSHOT gone = *s;
      if (c.settings.guest == "qemu" && m.session == "vm") {
        seq = post_request(m, "snapdel " + gone.uuid);
        uuid = m.uuid;
      } else if (c.settings.guest == "qemu") {
        refuse_if(offline_snapshot(w, m, "delete", gone));
      }
      std::vector<SNAPSHOT> kept;
      for (SNAPSHOT other : m.snapshots) {
        if (other.uuid == gone.uuid) continue;
        // Children move up to the deleted snapshot's parent: in a chain A, B, C, deleting B leaves
        // C under A. Deleting a root makes its children roots.
        if (other.parent == gone.uuid) other.parent = gone.parent;
        kept.push_back(other);
      }
      m.snapshots = kept;
      // If the current snapshot was deleted, its parent becomes current; for a root that is empty,
      // meaning none.
      if (m.current_snapshot == gone.uuid) m.current_snapshot = gone.parent;
    });
    if (seq && !ask_vm_process(c.home, uuid, seq, 30)) throw vm_process_silent();
    if (seq) throw_refusal(c.home, uuid, seq);
    print_progress();
    return 0;
  }
  if (action == "restorecurrent" || action == "restore") {
    if (action == "restore" && o.positional.size() != 1) throw SYNTAX_ERROR{"Missing snapshot name"};
    std::string text;
    bool none = false;
    transact(c.home, [&](WORLD& w) {
      MACHINE& m = require_machine(w, a[1]);
      if (m.active()) {
        state_error.message =
            "Cannot delete the current state of the running machine (machine state: " + api_state_name(m.state) + ")";
        throw state_error;
      }
      // For restorecurrent the lookup uses the identifier of the current snapshot. Finding nothing
      // there gives a plain message and status 1, while an unknown name given to restore is thrown
      // as an error.
      const SNAPSHOT* s = m.find_snapshot(action == "restore" ? o.positional[0] : m.current_snapshot);
      if (!s && action == "restorecurrent") {
        none = true;
        return;
      }
      if (!s) {
        throw snapshot_not_found(o.positional[0]);
      }
      if (c.settings.guest == "qemu") refuse_if(offline_snapshot(w, m, "restore", *s));
      text = "Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n";
      m.current_snapshot = s->uuid;
      // A snapshot of a powered-off machine has no position of its own, so the guest goes back to
      // a default one.
      m.position = s->online ? s->position : GUEST_POSITION();
      // An online snapshot leaves the machine "saved", so the next startvm sets it to "restoring"
      // instead of "starting".
      set_state(m, s->online ? "saved" : "poweroff");
    });
    if (none) {
      out(tr("This machine does not have any snapshots") + "\n");
      return 1;
    }
    out(text);
    print_progress();
    return 0;
  }
  throw SYNTAX_ERROR{"Invalid parameter '" + action + "'"};
}

int cmd_debugvm(CONTEXT& c, const ARGS& a) {
  if (a.size() < 3 || a[2] != "statistics") throw SYNTAX_ERROR{"Invalid parameter"};
  PARSED_OPTIONS o = parse_options(a, 3, {"--reset", "--descriptions"}, {"--pattern"});
  std::string pattern = o.get("--pattern", "*");
  std::string text;
  transact(c.home, [&](WORLD& w) {
    MACHINE& m = require_machine(w, a[1]);
    if (m.session != "vm") throw not_running(m);
    if (o.has("--reset")) {
      // A reset clears both counts and leaves text empty, so no statistics are printed.
      m.rx_bytes = m.tx_bytes = 0;
      return;
    }
    char rx[64], tx[64];
    snprintf(rx, sizeof rx, "%.0f", m.rx_bytes);
    snprintf(tx, sizeof tx, "%.0f", m.tx_bytes);
    // The received and the transmitted count each appear under two names, so a pattern written for
    // either naming finds them.
    const std::pair<std::string, std::string> counters[] = {
        {"/Devices/e1000#0/ReceiveBytes", rx},
        {"/Devices/e1000#0/TransmitBytes", tx},
        {"/Public/NetAdapter/0/BytesReceived", rx},
        {"/Public/NetAdapter/0/BytesTransmitted", tx},
    };
    text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    for (const auto& counter : counters) {
      if (fnmatch(pattern.c_str(), counter.first.c_str(), 0) != 0) continue;
      text += "<Counter c=\"" + counter.second + "\" unit=\"bytes\" name=\"" + counter.first + "\"/>\n";
    }
    text += "</Statistics>\n";
  });
  out(text);
  return 0;
}

}  // namespace simvbox
