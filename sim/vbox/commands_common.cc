/*
 * Parses command-line options, builds the error values that commands report, and carries the
 * request handshake between a command and the VM process. All access to the saved world here goes
 * through transact, which holds the home's lock from load to save. post_request numbers a request
 * on a loaded machine; once that is saved, ask_vm_process polls in short transactions until the
 * machine's ack_seq reaches the number. The lock is free between polls, which gives the VM process
 * its turn to record the answer.
 */
#include <signal.h>
#include <time.h>

#include "sim/vbox/commands.h"

namespace simvbox {

bool PARSED_OPTIONS::has(const std::string& name) const {
  for (const auto& o : options) {
    if (o.first == name) return true;
  }
  return false;
}

// The loop runs on after a match, so a repeated option yields its last value: "--memory 128
// --memory 256" gives "256". A bare flag is stored with an empty value, which under the default
// fallback looks the same as an absent one; has() tells them apart.
std::string PARSED_OPTIONS::get(const std::string& name, const std::string& fallback) const {
  std::string value = fallback;
  for (const auto& o : options) {
    if (o.first == name) value = o.second;
  }
  return value;
}

PARSED_OPTIONS parse_options(const ARGS& args, size_t first, const std::set<std::string>& flags,
                             const std::set<std::string>& valued) {
  PARSED_OPTIONS parsed;
  for (size_t i = first; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as positional.
    if (a.size() < 2 || a[0] != '-') {
      parsed.positional.push_back(a);
      continue;
    }
    std::string name = a, value;
    // Only the first '=' splits, so "--name=a=b" gives the value "a=b".
    size_t equals = a.find('=');
    bool inline_value = equals != std::string::npos;
    if (inline_value) {
      name = a.substr(0, equals);
      value = a.substr(equals + 1);
    }
    // A flag written with "=value" skips this branch and, unless valued lists it too, is rejected
    // as unknown.
    if (flags.count(name) && !inline_value) {
      parsed.options.push_back({name, ""});
    } else if (valued.count(name)) {
      if (!inline_value) {
        if (i + 1 >= args.size()) throw SYNTAX_ERROR{"Missing argument to '" + name + "'"};
        // The next argument is taken whatever it looks like, so a value may begin with "-".
        // Advancing i keeps the loop from reading it again.
        value = args[++i];
      }
      parsed.options.push_back({name, value});
    } else {
      throw SYNTAX_ERROR{"Unknown option: " + a};
    }
  }
  return parsed;
}

void transact(const std::string& home, const std::function<void(WORLD&)>& body) {
  // Taken before the load and held past the save; otherwise a change saved by another process in
  // between would be overwritten.
  HOME_LOCK lock(home);
  WORLD world(home);
  world.load();
  body(world);
  world.save();
}

VBOX_ERROR machine_not_found(const std::string& name_or_uuid) {
  VBOX_ERROR e;
  e.message = trf("Could not find a registered machine named '%s'", {name_or_uuid});
  e.code = VBOX_E_OBJECT_NOT_FOUND;
  e.context = "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())";
  e.context_file = "VBoxManageInfo.cpp";
  e.context_line = 2779;
  return e;
}

// The reference comes from the given world, so use it only inside the transact body that received
// that world.
MACHINE& require_machine(WORLD& world, const std::string& name_or_uuid) {
  MACHINE* m = world.find_machine(name_or_uuid);
  if (!m) throw machine_not_found(name_or_uuid);
  return *m;
}

VBOX_ERROR session_locked(const MACHINE& m, bool launching) {
  VBOX_ERROR e;
  e.code = VBOX_E_INVALID_OBJECT_STATE;
  e.component = "MachineWrap";
  e.interface_name = "IMachine";
  if (launching) {
    e.message = "The machine '" + m.name + "' is already locked by a session (or being locked or unlocked)";
    e.context =
        "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
        "progress.asOutParam())";
    e.context_file = "VBoxManageMisc.cpp";
    e.context_line = 881;
  } else {
    e.message = "The machine '" + m.name + "' is already locked for a session (or being unlocked)";
    e.context = "LockMachine(a->session, LockType_Write)";
    e.context_file = "VBoxManageModifyVM.cpp";
    e.context_line = 541;
  }
  return e;
}

VBOX_ERROR not_running(const MACHINE& m) {
  VBOX_ERROR e = vbox_error(trf("Machine '%s' is not currently running.", {m.name}), VBOX_E_INVALID_VM_STATE,
                            "SessionMachine", "IMachine");
  e.callee = false;
  e.details = false;
  return e;
}

VBOX_ERROR file_not_found(const std::string& path) {
  VBOX_ERROR e = vbox_error(trf("Could not find file for the medium '%s' (VERR_FILE_NOT_FOUND)", {path}),
                            VBOX_E_FILE_ERROR, "MediumWrap", "IMedium");
  e.context =
      "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
      "pMedium.asOutParam())";
  e.context_file = "VBoxManageDisk.cpp";
  e.context_line = 201;
  return e;
}

// The medium's UUID in the message is made up by new_uuid, not read from the medium; only the
// registered one comes from the caller.
VBOX_ERROR medium_uuid_mismatch(const CONTEXT& c, const std::string& path, const std::string& registered) {
  VBOX_ERROR e = vbox_error("UUID {" + new_uuid() + "} of the medium '" + path + "' does not match the value {" +
                                registered + "} stored in the media registry ('" + c.home + "/VirtualBox.xml')",
                            E_FAIL_CODE, "MediumWrap", "IMedium");
  e.callee = false;
  return e;
}

std::string api_state_name(const std::string& state) {
  static const std::map<std::string, std::string> names{{"poweroff", "PoweredOff"},
                                                        {"saved", "Saved"},
                                                        {"aborted", "Aborted"},
                                                        {"running", "Running"},
                                                        {"paused", "Paused"},
                                                        {"gurumeditation", "Stuck"},
                                                        {"starting", "Starting"},
                                                        {"stopping", "Stopping"},
                                                        {"saving", "Saving"},
                                                        {"restoring", "Restoring"},
                                                        {"snapshotting", "Snapshotting"}};
  auto found = names.find(state);
  // A state outside the table comes back unchanged.
  return found == names.end() ? state : found->second;
}

void set_state(MACHINE& m, const std::string& state) {
  m.state = state;
  m.state_time = iso_time_now();
}

long post_request(MACHINE& m, const std::string& request) {
  // Goes above both counters so the new request cannot look answered already: with request_seq 3
  // and ack_seq 5 it gets 6, whereas 4 would pass the ack_seq >= seq test at once.
  m.request_seq = std::max(m.request_seq, m.ack_seq) + 1;
  m.request = request;
  m.request_error.clear();
  m.request_error_code = 0;
  return m.request_seq;
}

// True means there is nothing left to wait for, not that the request succeeded: a vanished machine
// or a session other than "vm" also ends the wait.
bool ask_vm_process(const std::string& home, const std::string& uuid, long seq, double timeout) {
  long pid = 0;
  timespec start;
  // Monotonic, so setting the wall clock neither shortens nor stretches the wait.
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int round = 0;; round++) {
    bool done = false;
    transact(home, [&](WORLD& w) {
      MACHINE* m = w.find_machine(uuid);
      done = !m || m->session != "vm" || m->ack_seq >= seq;
      if (m) pid = m->vm_pid;
    });
    if (done) return true;
    // The first signal wakes the VM process; later ones cover a wake-up lost in a race.
    if (round % 50 == 0 && pid > 0) kill(static_cast<pid_t>(pid), SIGUSR1);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still sums correctly: from 5.9 s to 6.1 s is 1 - 0.8
    // = 0.2.
    double waited =
        static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
    if (waited > timeout) {
      // Withdraw the request, so a VM process that wakes up later does not act on it.
      transact(home, [&](WORLD& w) {
        MACHINE* m = w.find_machine(uuid);
        // Acknowledging on the VM process's behalf is the withdrawal. The checks leave a newer
        // request alone.
        if (m && m->request_seq == seq && m->ack_seq < seq) m->ack_seq = seq;
      });
      return false;
    }
    // Two milliseconds a round, so the signal is repeated after roughly 100 ms plus the time the
    // polls take.
    timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace simvbox
