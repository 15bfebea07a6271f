#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"

namespace {

// Tail reads of at least this many bytes less than asked may start inside a line.
constexpr long PARTIAL_LINE_SLACK = 115;

void read_copy(const std::string& copy, std::string& text, bool tail, unsigned max_bytes) {
  if (!path_exists(copy.c_str())) return;
  load_file_string(copy.c_str(), text, tail ? max_bytes : 0, tail);
  if (tail && static_cast<long>(text.size()) >= static_cast<long>(max_bytes) - PARTIAL_LINE_SLACK) {
    size_t newline = text.find('\n');
    if (newline != std::string::npos) text.erase(0, newline + 1);
  }
}

// Copies source (when it exists) over slot/copy_name, then reads that copy.
int read_log(VBOX_BASE& vm, const std::string& source, const char* copy_name, std::string& text, bool tail,
             unsigned max_bytes) {
  std::string slot;
  vm.current_directory(slot);
  std::string copy = slot + "/" + copy_name;
  if (path_exists(source.c_str())) copy_file(source.c_str(), copy.c_str());
  read_copy(copy, text, tail, max_bytes);
  return 0;
}

// A VM log path inside the VM folder; empty without a machine name, so nothing outside the
// slot directory is read.
std::string vm_folder_log(const std::string& machine_name, const char* name) {
  if (machine_name.empty()) return "";
  return machine_name + "/Logs/" + name;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> pieces) {
  for (const char* piece : pieces) {
    if (text.find(piece) != std::string::npos) return true;
  }
  return false;
}

// One decimal field of a time stamp; false unless it fits an int32 and ends at stop.
bool read_stamp_field(const char*& at, char stop, int32_t& value) {
  char* end;
  errno = 0;
  long number = strtol(at, &end, 10);
  if (end == at || errno == ERANGE || number > INT32_MAX || number < INT32_MIN) return false;
  if (stop && *end != stop) return false;
  value = static_cast<int32_t>(number);
  at = stop ? end + 1 : end;
  return true;
}

// "%d:%d:%d.%d" at the start of line.
bool read_stamp(const char* line, GUEST_LOG_STAMP& stamp) {
  const char* at = line;
  return read_stamp_field(at, ':', stamp.hours) && read_stamp_field(at, ':', stamp.minutes) &&
         read_stamp_field(at, '.', stamp.seconds) && read_stamp_field(at, '\0', stamp.fraction);
}

}  // namespace

int VBOX_BASE::read_service_log(std::string& text, bool tail, unsigned max_bytes) {
  std::string source = vbox_home.empty() ? "" : vbox_home + "/VBoxSVC.log";
  return read_log(*this, source, "VBoxSVC.log", text, tail, max_bytes);
}

int VBOX_BASE::read_vm_log(std::string& text, bool tail, unsigned max_bytes) {
  return read_log(*this, vm_folder_log(machine_name, "VBox.log"), "VBox.log", text, tail, max_bytes);
}

int VBOX_BASE::read_startup_log(std::string& text, bool tail, unsigned max_bytes) {
  return read_log(*this, vm_folder_log(machine_name, "VBoxStartup.log"), "VBoxStartup.log", text, tail, max_bytes);
}

int VBOX_BASE::read_command_trace(std::string& text, bool tail, unsigned max_bytes) {
  std::string slot;
  current_directory(slot);
  std::string path = slot + "/vbox_trace.txt";
  if (!path_exists(path.c_str())) return ERR_NOT_FOUND;
  read_copy(path, text, tail, max_bytes);
  return 0;
}

void VBOX_BASE::report_hypervisor_logs(bool include_logs) {
  std::string service_log;
  std::string vm_log;
  std::string trace_log;
  std::string startup_log;
  read_service_log(service_log, true, 8192);
  read_vm_log(vm_log, true, 8192);
  read_command_trace(trace_log, true, 8192);
  read_startup_log(startup_log, true, 8192);
  int status = 0;
  poll_exit_status(status);
  if (include_logs) {
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Startup Log:\n\n%s\n"
            "    VM Trace Log:\n\n%s",
            service_log.c_str(), vm_log.c_str(), startup_log.c_str(), trace_log.c_str());
  }
  if (status != 0) fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, static_cast<unsigned int>(status));
  fflush(stderr);
}

void VBOX_BASE::relay_guest_log() {
  std::string text;
  read_vm_log(text, true, 16384);
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    std::string line = text.substr(start, end - start);
    size_t guest = line.find("Guest Log:");
    if (guest == std::string::npos) continue;
    GUEST_LOG_STAMP stamp;
    if (!read_stamp(line.c_str(), stamp)) continue;
    if (!(guest_log_mark < stamp)) continue;
    guest_log_mark = stamp;
    wrapper_log("%s", line.c_str() + guest);
  }
}

bool VBOX_BASE::log_shows_extensions_disabled() {
  return contains_any(vm_log_text, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                    "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

bool VBOX_BASE::log_shows_extensions_busy() {
  return contains_any(vm_log_text, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::log_shows_extensions_missing() {
  return contains_any(vm_log_text, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::log_shows_powerup_failure() {
  return contains_any(vm_log_text, {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

bool VBOX_BASE::log_shows_host_memory_shortage() {
  return contains_any(vm_log_text, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_BASE::log_shows_guest_memory_shortage() { return contains_any(vm_log_text, {"EXIT_OUT_OF_MEMORY"}); }
