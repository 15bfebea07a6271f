// VBoxManage stand-in: the entry point. Records the invocation, applies the fault rules and
// warnings of the simulated host, then runs the subcommand.
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "sim/vbox/commands.h"
#include "sim/vbox/text_record.h"

namespace simvbox {

namespace {

using HANDLER = int (*)(CONTEXT&, const ARGS&);

// Handlers get the full argument list with the command word still at args[0]. Names must match
// exactly, and showhdinfo and showmediuminfo share one handler.
const std::map<std::string, HANDLER>& handlers() {
  static const std::map<std::string, HANDLER> table{
      {"list", cmd_list},
      {"createvm", cmd_createvm},
      {"modifyvm", cmd_modifyvm},
      {"registervm", cmd_registervm},
      {"unregistervm", cmd_unregistervm},
      {"showvminfo", cmd_showvminfo},
      {"storagectl", cmd_storagectl},
      {"storageattach", cmd_storageattach},
      {"closemedium", cmd_closemedium},
      {"showhdinfo", cmd_showhdinfo},
      {"showmediuminfo", cmd_showhdinfo},
      {"bandwidthctl", cmd_bandwidthctl},
      {"sharedfolder", cmd_sharedfolder},
      {"startvm", cmd_startvm},
      {"controlvm", cmd_controlvm},
      {"snapshot", cmd_snapshot},
      {"debugvm", cmd_debugvm},
  };
  return table;
}

std::string self_path(const char* argv0) {
  char buffer[4096];
  // readlink adds no terminator, so the string is built from the returned length. If the link
  // can't be read, argv0 is used as given, which may be a relative path.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) return std::string(buffer, static_cast<size_t>(n));
  return argv0;
}

// Runs before apply_fault, so a command that is made to fail with an error still shows the host's
// warnings first.
void print_warnings(const CONTEXT& c) {
  bool user_mismatch = false;
  for (const std::string& w : c.settings.warnings) user_mismatch = user_mismatch || w == "user-mismatch";
  // From 7.0.16 on the real environment is checked as well; for earlier versions the warning
  // appears only when the settings list it. An unset or empty variable, or a user without a passwd
  // entry, is no mismatch.
  if (!user_mismatch && version_at_least(c.version, 7, 0, 16)) {
    passwd* pw = getpwuid(geteuid());
    for (const char* name : {"LOGNAME", "USER"}) {
      const char* value = getenv(name);
      if (pw && value && *value && std::string(value) != pw->pw_name) user_mismatch = true;
    }
  }
  for (const std::string& w : c.settings.warnings) {
    if (w == "kernel-module") {
      out("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
          "         available for the current kernel or it failed to\n"
          "         load. Please recompile the kernel module and install it by\n\n"
          "           sudo /sbin/vboxconfig\n\n"
          "         You will not be able to start VMs until this problem is fixed.\n");
    } else if (w == "debian-driver") {
      out("WARNING: The character device /dev/vboxdrv does not exist.\n"
          "\t Please install the virtualbox-dkms package and the appropriate\n"
          "\t headers, most likely linux-headers-amd64.\n\n"
          "\t You will not be able to start VMs until this problem is fixed.\n");
    } else if (w == "libxml") {
      err("Warning: program compiled against libxml 212 using older 209\n");
    }
  }
  // Printed once and last, whether the settings, LOGNAME, USER or several of them caused it.
  if (user_mismatch) err("WARNING: Environment variable LOGNAME or USER does not correspond to effective user id.\n");
}

// The service log the program copies; VirtualBox's service writes one per user home.
void ensure_service_log(const CONTEXT& c) {
  std::string path = c.home + "/VBoxSVC.log";
  // An existing log is left alone, so its process id and opening time are those of the command
  // that created it.
  if (file_exists(path)) return;
  std::string v = std::to_string(c.version.major) + "." + std::to_string(c.version.minor) + "." +
                  std::to_string(c.version.release) + c.version.tag;
  std::string lines[] = {
      "VirtualBox XPCOM Server " + v + " r" + (c.version.revision.empty() ? "0" : c.version.revision) +
          " linux.amd64 (Jan 15 2024 15:13:46) release log",
      "Log opened " + iso_time_now() + "Z",
      "Build Type: release",
      "OS Product: Linux",
      "Executable: " + c.executable,
      "Process ID: " + std::to_string(getpid()),
      "Package type: LINUX_64BITS_GENERIC",
      "Home directory: " + c.home,
  };
  std::string text;
  for (size_t i = 0; i < sizeof lines / sizeof lines[0]; i++) {
    char stamp[32];
    // The stamps are made up from the line index, 11 microseconds apart: the third line gets
    // 00:00:00.000022.
    snprintf(stamp, sizeof stamp, "00:00:00.%06zu main     ", i * 11);
    text += stamp + lines[i] + "\n";
  }
  append_text_file(path, text);
}

void pause_seconds(double seconds) {
  if (seconds <= 0) return;
  // Splits the time into whole seconds and nanoseconds: 1.25 becomes 1 and 250000000.
  timespec pause{static_cast<time_t>(seconds),
                 static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  // When a signal interrupts the sleep, nanosleep stores the remaining time in pause, so the next
  // round sleeps only the rest.
  while (nanosleep(&pause, &pause) != 0) {
  }
}

// Counts a use of each matching rule; returns the first non-delay rule that fired.
bool pick_fault(const CONTEXT& c, const std::string& command_text, FAULT_RULE& fired, double& delay) {
  bool found = false;
  delay = 0;
  // Without rules neither the lock nor the count file is touched, and fired keeps what the caller
  // put in it.
  if (c.settings.faults.empty()) return false;
  // Held from reading the counts to writing them, so two commands at once can't both take the last
  // use of a limited rule. It ends with this function, so the delay itself is slept without it.
  HOME_LOCK lock(c.home);
  std::string path = state_dir(c.home) + "/faults";
  std::string text;
  read_text_file(path, text);
  std::map<std::string, long> used;
  for (const std::string& line : split_lines(text)) {
    std::vector<std::string> f = split_fields(line);
    long count = 0;
    // Counts are keyed by the rule's text: editing a rule starts a new count, and two rules with
    // identical text share one. Lines that don't parse are dropped.
    if (f.size() == 2 && parse_long(f[0], count)) used[f[1]] = count;
  }
  for (const FAULT_RULE& rule : c.settings.faults) {
    if (!fault_matches(rule, command_text)) continue;
    // A negative times means no limit. With times 2 the rule fires at counts 0 and 1 and is passed
    // over at 2.
    if (rule.times >= 0 && used[rule.text] >= rule.times) continue;
    // Once a fault is chosen, later ones are skipped before they are counted and keep their uses
    // for another command. Delays still add up: 1.5 and 2 make 3.5 seconds.
    if (found && rule.action != "delay") continue;
    used[rule.text]++;
    if (rule.action == "delay") {
      double seconds = 0;
      parse_double(rule.value, seconds);
      delay += seconds;
    } else {
      fired = rule;
      found = true;
    }
  }
  std::string updated;
  // Counts of rules that are no longer in the settings are written back too, so such a rule
  // resumes its count if it returns.
  for (const auto& u : used) updated += join_fields({std::to_string(u.second), u.first}) + "\n";
  write_file_atomically(path, updated);
  return found;
}

// A command that never returns, as when VirtualBox's service stops answering. With
// ignore_term it also outlives SIGTERM, like a VBoxManage that answers it by cancelling an
// operation and then waits for a cancellation that never comes.
[[noreturn]] void hang_forever(const CONTEXT& c, bool ignore_term) {
  if (ignore_term) signal(SIGTERM, SIG_IGN);
  // The start time goes along with the pid because a pid alone may later belong to another
  // process. This has to come before the loop, which never ends.
  remember_hung_command(c.home, getpid(), process_start_ticks(getpid()));
  // pause returns after a handled signal, hence the loop.
  for (;;) pause();
}

// Applies a fault that replaces the command's outcome; returns true when the command
// must not run (its exit status in status).
bool apply_fault(CONTEXT& c, const FAULT_RULE& rule, const ARGS& args, int& status) {
  const std::string& a = rule.action;
  // These actions only set a field in the context; the command still runs and its own code acts on
  // it.
  if (a == "stuck") c.stuck = true;
  if (a == "nopid") c.no_pid_line = true;
  if (a == "powerup-fail") c.powerup_failure = rule.value;
  if (a == "uuid-mismatch") c.uuid_mismatch = true;
  if (a == "state") c.reported_state = rule.value;
  if (a == "die-at-start") c.dies_at_start = true;
  if (a == "late-look") c.late_look = true;
  if (a == "unregistered-then-in-use") c.in_use_after_unregistering = true;
  // This list has to name each action handled above. One left out would fall through to the error
  // code part and stop the command from running.
  if (a == "stuck" || a == "nopid" || a == "powerup-fail" || a == "uuid-mismatch" || a == "state" ||
      a == "die-at-start" || a == "unregistered-then-in-use" || a == "late-look") {
    return false;
  }
  status = 1;
  if (a == "empty") return true;
  if (a == "rpc") {
    print_error_line("Failed to create the VirtualBox object!");
    print_error_line(
        "Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC server is unavailable. "
        "(extended info not available)");
    print_error_line("Most likely, the VirtualBox COM server is not running or failed to start.");
    return true;
  }
  // E_FAIL_CODE stands unless code_from_text puts another code in its place.
  unsigned code = E_FAIL_CODE;
  code_from_text(rule.value, code);
  // This failure means that no VirtualBox object could be created, so it is printed as plain error
  // lines instead of the error block used below.
  if (code == CO_E_SERVER_EXEC_FAILURE) {
    print_error_line("Failed to create the VirtualBox object!");
    print_error_line(
        "Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info not available)");
    print_error_line("Most likely, the VirtualBox COM server is not running or failed to start.");
    return true;
  }
  // The second word is taken as the machine name, so "startvm web" reports on web; a command
  // without one gets an empty name.
  std::string vm = args.size() > 1 ? args[1] : "";
  VBOX_ERROR e;
  e.code = code;
  if (code == VBOX_E_INVALID_OBJECT_STATE) {
    // session_locked wants a machine, and a temporary one with just the name filled in stands for
    // it, without looking up a registered machine.
    MACHINE m;
    m.name = vm;
    e = session_locked(m, args[0] == "startvm");
  } else if (code == VBOX_E_OBJECT_NOT_FOUND) {
    e = machine_not_found(vm);
  } else {
    e.message = "The operation failed on the simulated host (" + code_name(code) + ")";
  }
  print_error_block(e);
  return true;
}

int run(int argc, char** argv) {
  ARGS all(argv + 1, argv + argc);
  CONTEXT c;
  c.home = absolute_path_of(user_home());
  c.executable = self_path(argv[0]);
  // The two internal commands are handled before the journal, settings and faults, so they leave
  // no journal line and no fault rule can hit them. A wrong argument count gives status 2.
  if (!all.empty() && all[0] == "__vmprocess") return all.size() == 3 ? run_vm_process(all[1], all[2]) : 2;
  if (!all.empty() && all[0] == "__killall") {
    // The lock spans the kill, the load and the save, so other holders of it don't see a state
    // between these steps.
    HOME_LOCK lock(c.home);
    int killed = kill_vm_processes(c.home);
    WORLD w(c.home);
    w.load();
    w.save();
    out("Ended " + std::to_string(killed) + " VM process(es).\n");
    return 0;
  }
  state_dir(c.home);  // makes the home on first use
  // Written before the settings are read and faults are picked, so commands that hang or fail are
  // in the journal too.
  append_text_file(c.home + "/simvbox-journal.txt", journal_line(all) + "\n");

  c.settings = load_settings(c.home);
  // The parsed version has to be ready before the language choice, the service log and the
  // warnings, which all use it.
  parse_version(c.settings.version, c.version);
  choose_language(c.settings.language, c.version.major);
  for (const std::string& problem : c.settings.problems) err("simvbox.conf: " + problem + "\n");
  ensure_service_log(c);

  size_t first = 0;
  bool version_only = false;
  // Only flags ahead of the command word are taken here; a "-v" further on stays among the
  // command's own arguments.
  while (first < all.size() && (all[first] == "-q" || all[first] == "--nologo" || all[first] == "-v" ||
                                all[first] == "--version" || all[first] == "-version")) {
    if (all[first] != "-q" && all[first] != "--nologo") version_only = true;
    first++;
  }
  ARGS args(all.begin() + static_cast<long>(first), all.end());
  // Fault rules see "--version" however the flag was spelled, and any words after it are ignored.
  // Otherwise they see the arguments joined by single spaces, such as "startvm web --type
  // headless", without the leading flags.
  std::string command_text = version_only ? "--version" : "";
  for (size_t i = 0; !version_only && i < args.size(); i++) command_text += (i ? " " : "") + args[i];

  FAULT_RULE fired;
  double delay = 0;
  bool has_fault = pick_fault(c, command_text, fired, delay);
  pause_seconds(delay);
  // Hanging and empty faults are settled before print_warnings, so neither shows the host's
  // warnings.
  if (has_fault && fired.action == "hang") hang_forever(c, fired.value == "ignore-term");
  if (has_fault && fired.action == "empty") return 1;
  print_warnings(c);
  int status = 0;
  // apply_fault reads args[0], so an empty command line is passed as one empty word.
  if (has_fault && apply_fault(c, fired, args.empty() ? ARGS{""} : args, status)) return status;

  if (version_only) {
    out(c.settings.version + "\n");
    return 0;
  }
  if (args.empty()) {
    out("Oracle VM VirtualBox Command Line Management Interface Version " + std::to_string(c.version.major) + "." +
        std::to_string(c.version.minor) + "." + std::to_string(c.version.release) + "\n" +
        "Copyright (C) 2005-2024 Oracle and/or its affiliates\n\nUsage: VBoxManage <command> [options]\n");
    return 0;
  }
  auto handler = handlers().find(args[0]);
  try {
    // Thrown inside the try block so that an unknown command ends in the same usage text and
    // status 2 as a handler's syntax error.
    if (handler == handlers().end()) throw SYNTAX_ERROR{"Invalid command '" + args[0] + "'"};
    return handler->second(c, args);
  } catch (const VBOX_ERROR& e) {
    print_error_block(e);
    // Each VBOX_ERROR carries its own exit status, while syntax errors end with 2.
    return e.exit_status;
  } catch (const SYNTAX_ERROR& e) {
    err("\nUsage: VBoxManage " + args[0] + " ...\n\n");
    print_error_line(e.message);
    return 2;
  }
}

}  // namespace

}  // namespace simvbox

int main(int argc, char** argv) { return simvbox::run(argc, argv); }
