#include "vm/vbm_runner.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "vm/child_runner.h"

VBM_COMMAND::VBM_COMMAND() : time_limit_(VBOXMANAGE_TIME_LIMIT) {}

VBM_COMMAND::VBM_COMMAND(std::initializer_list<const char*> words) : VBM_COMMAND() {
  for (const char* text : words) word(text);
}

VBM_COMMAND& VBM_COMMAND::within(double seconds) {
  time_limit_ = seconds;
  return *this;
}

VBM_COMMAND& VBM_COMMAND::exit_status_counts() {
  counts_exit_status_ = true;
  return *this;
}

// arguments_ and quoted_ must grow together, because line() looks up both with the same index.
VBM_COMMAND& VBM_COMMAND::word(const std::string& text) {
  arguments_.push_back(text);
  quoted_.push_back(false);
  return *this;
}

VBM_COMMAND& VBM_COMMAND::number(long long value) { return word(std::to_string(value)); }

VBM_COMMAND& VBM_COMMAND::value(const std::string& text) {
  arguments_.push_back(text);
  quoted_.push_back(true);
  return *this;
}

std::vector<std::string> VBM_COMMAND::argv() const {
  std::vector<std::string> all = {"VBoxManage", "-q"};
  all.insert(all.end(), arguments_.begin(), arguments_.end());
  return all;
}

std::string VBM_COMMAND::line() const {
  std::string text = "VBoxManage -q";
  for (size_t i = 0; i < arguments_.size(); ++i) {
    text += ' ';
    if (quoted_[i]) {
      text += '"' + arguments_[i] + '"';
    } else {
      text += arguments_[i];
    }
  }
  return text;
}

namespace {

// The hexadecimal number from the "0x" at `at` up to the next ")".
int code_at(const std::string& output, size_t at) {
  size_t end = output.find(')', at);
  std::string digits = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return static_cast<int>(static_cast<unsigned int>(strtoull(digits.c_str(), nullptr, 16)));
}

// The "(0x" of the first "Details: code NAME (0x...)" line; npos without one. Before that line
// VirtualBox may print other numbers in that form, such as a VM process's exit code.
size_t details_code(const std::string& output) {
  const std::string marker = "Details: code ";
  for (size_t at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
    size_t line_end = output.find('\n', at);
    size_t code = output.find("(0x", at);
    if (code != std::string::npos && (line_end == std::string::npos || code < line_end)) return code;
  }
  return std::string::npos;
}

}  // namespace

int result_code_of(const std::string& output) {
  int result = 0;
  size_t marker = details_code(output);
  if (marker == std::string::npos) marker = output.find("(0x");
  if (marker != std::string::npos) result = code_at(output, marker + 1);
  if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) result = VBOX_CODE_RPC_UNAVAILABLE;
  return result;
}

namespace {

int last_exit_status = -1;

// One attempt; spawn_error receives why the child could not be started (0 when it was).
int run_attempt(const VBM_COMMAND& command, std::string& output, int& spawn_error) {
  output.clear();
  spawn_error = 0;
  CHILD_OUTCOME outcome =
      current_child_runner().run(command.argv(), untranslated_environment(), command.time_limit(), output);
  // The exit status has a meaning only for a child that ended by itself; -1 lies outside 0 to 255
  // and so marks the other outcomes.
  bool exited = outcome.started && !outcome.timed_out && !outcome.cut_short && WIFEXITED(outcome.wait_status);
  last_exit_status = exited ? WEXITSTATUS(outcome.wait_status) : -1;
  if (!outcome.started) {
    spawn_error = outcome.error_number;
    wrapper_log("vbm_popen popen failed! (%d).", outcome.error_number);
    return ERR_FOPEN;
  }
  // Tested before the time limit: a child with both flags set counts as cancelled, which vbm_popen
  // does not retry.
  if (outcome.cut_short) {
    wrapper_log("VBoxManage was stopped unfinished, to obey the client's request: %s", command.line().c_str());
    return VBOXMANAGE_CANCELLED;
  }
  // Returned before the output is parsed, so a busy code printed by a child that then hung does
  // not count as busy.
  if (outcome.timed_out) return ERR_TIMEOUT;
  int result = result_code_of(output);
  // A child killed before it could print a code has not succeeded.
  if (result == 0 && WIFSIGNALED(outcome.wait_status)) result = ERR_EXEC;
  // A code read from the output is more precise and is kept; the comparison also leaves out the -1
  // of other endings.
  if (result == 0 && command.counts_exit_status() && last_exit_status > 0) result = VBOXMANAGE_EXIT_FAILURE;
  return result;
}

// What posix_spawnp searches when PATH is unset.
std::string default_search_path() {
  char buffer[256] = "";
  size_t size = confstr(_CS_PATH, buffer, sizeof(buffer));
  // confstr returns the size needed, final null included: 0 means no value, more than 256 a
  // truncated one. Both give the fixed path.
  return size > 0 && size <= sizeof(buffer) ? buffer : "/bin:/usr/bin";
}

// The error number alone does not tell an operator that VirtualBox is missing or where it was
// looked for.
void log_missing_program(const VBM_COMMAND& command) {
  const char* path = getenv("PATH");
  std::string searched = path ? path : "unset, so the default " + default_search_path();
  wrapper_log("ERROR: '%s' was not found on PATH (%s).", command.argv()[0].c_str(), searched.c_str());
}

// The position of the argument naming the VM in commands that address one; 0 for others.
size_t machine_argument(const std::vector<std::string>& arguments) {
  static const char* const addressing[] = {"showvminfo",   "modifyvm", "storagectl", "storageattach",
                                           "bandwidthctl", "startvm",  "controlvm",  "snapshot",
                                           "debugvm",      "unregistervm"};
  if (arguments.empty()) return 0;
  for (const char* name : addressing) {
    if (arguments[0] == name) return 1;
  }
  return arguments[0] == "sharedfolder" ? 2 : 0;
}

// key must be a part of text, since finding it in notes is what keeps a repeated busy code from
// adding its note twice.
void append_note(std::string& notes, const char* key, const char* text) {
  if (notes.find(key) == std::string::npos) notes += text;
}

void append_to(const char* name, const std::string& text) {
  FILE* file = open_file(name, "a");
  if (!file) return;
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

}  // namespace

int last_vboxmanage_exit_status() { return last_exit_status; }

int run_vboxmanage_once(const VBM_COMMAND& command, std::string& output) {
  int spawn_error = 0;
  return run_attempt(command, output, spawn_error);
}

void trace_command(const std::string& command_line, const std::string& output, int result) {
  append_to("vbox_replay.txt", command_line + "\n");

  char stamp[64];
  time_t now = static_cast<time_t>(now_seconds());
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  std::string entry = std::string(stamp) + " (" + std::to_string(getpid()) + "): \nCommand: " + command_line +
                      "\nExit Code: " + std::to_string(result) + "\nOutput:\n" + output + "\n";
  append_to("vbox_trace.txt", entry);
}

int vbm_popen(const VBM_COMMAND& command, std::string& output, const char* item, bool log_error,
              bool retry_failures, bool trace) {
  const std::string command_line = command.line();
  // An empty name is no VM: VirtualBox may read it as another or fail in ways no caller expects.
  size_t machine = machine_argument(command.arguments());
  if (machine && machine < command.arguments().size() && command.arguments()[machine].empty()) {
    output.clear();
    wrapper_log("A VBoxManage command without a VM name was not run: %s", command_line.c_str());
    return ERR_NOT_FOUND;
  }
  int retries = 0;
  double delay = 1.0;
  std::string notes;
  int result = 0;
  int spawn_error = 0;
  for (;;) {
    result = run_attempt(command, output, spawn_error);
    if (trace) trace_command(command_line, output, result);
    // A cancelled command is not tried again: the client's request comes first.
    if (result == 0 || result == VBOXMANAGE_CANCELLED) break;
    bool busy = false;
    if (result == VBOX_CODE_SESSION_LOCKED) {
      append_note(notes, "Another VirtualBox management",
                  "Another VirtualBox management application has locked the session for\n"
                  "this VM. VORNA cannot properly monitor this VM\n"
                  "and so this job will be aborted.\n\n");
      busy = true;
    } else if (result == VBOX_CODE_UNREACHABLE) {
      append_note(notes, "Unable to communicate with VirtualBox",
                  "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                  "be reinstalled.\n\n");
      busy = true;
    }
    if (busy && retries != 0) delay *= 2;
    if (!retry_failures && !busy) break;
    if (retries > 4) break;
    // Nor is a request of the client kept waiting by the pauses between attempts.
    CHILD_WATCH* watch = current_child_watch();
    if (watch && watch->stop_waiting()) {
      result = VBOXMANAGE_CANCELLED;
      break;
    }
    ++retries;
    sleep_seconds(delay);
  }
  if (spawn_error == ENOENT) log_missing_program(command);
  if (result != 0 && log_error) {
    if (!notes.empty()) output += "\nNotes:\n\n" + notes;
    wrapper_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item, result, command_line.c_str(),
                output.c_str());
  }
  return result;
}
