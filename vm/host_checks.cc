/*
 * Asks VBoxManage about the host and turns its text output into fields of VBOX_VM.
 * prepare_environment settles the VirtualBox home directory first, then reads the version and
 * looks for the Guest Additions image; the other queries stand alone and run one list command
 * each. Output is searched for known labels or phrases instead of being read by position, so
 * warnings printed ahead of the answer do not shift it. Only a failed version command makes the
 * preparation fail: an unreadable version or a missing image is recorded and tolerated.
 */
#include <cstdlib>
#include <cstring>

#include "api/init_data.h"
#include "job/tag_reader.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "vm/vbm_runner.h"
#include "vm/vbox_vm.h"
#include "vm/vm_services.h"

namespace vboxmanage {

namespace {

bool contains(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

// One decimal number at at (digits only, no sign, no overflow); moves at past it.
bool read_number(const char*& at, int& value) {
  if (*at < '0' || *at > '9') return false;
  long number = 0;
  while (*at >= '0' && *at <= '9') {
    number = number * 10 + (*at++ - '0');
    // Tested after each digit: 1000000000 still passes and fits an int, 1000000001 is refused. On
    // refusal value keeps its old content, though at has already moved.
    if (number > 1000000000L) return false;
  }
  value = static_cast<int>(number);
  return true;
}

// "major.minor.release" at the start of text (anything may follow, as in 5.2.8r121009).
bool read_version(const char* text, int& major, int& minor, int& release) {
  const char* at = text;
  // The increment steps over the dot. "7.2" fails here or on the next line for want of a second
  // dot, with major perhaps already written, so callers must use the numbers only on success.
  if (!read_number(at, major) || *at++ != '.') return false;
  if (!read_number(at, minor) || *at++ != '.') return false;
  return read_number(at, release);
}

// The first line that starts with a digit, carriage returns removed. VirtualBox may print
// warnings (kernel module missing, user name mismatch) before the version.
std::string version_line(const std::string& output) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a newline runs to the end of the output; start then lands beyond the
    // size and ends the loop.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    std::string cleaned;
    for (char c : line) {
      if (c != '\r') cleaned += c;
    }
    if (!cleaned.empty() && cleaned[0] >= '0' && cleaned[0] <= '9') return cleaned;
    start = end + 1;
  }
  return "";
}

// The trimmed text after label up to the line's end; false when the label is absent.
bool labelled_value(const std::string& output, const char* label, std::string& value) {
  // Takes the first occurrence anywhere in the output, so with several entries the first one wins.
  size_t at = output.find(label);
  if (at == std::string::npos) return false;
  at += strlen(label);
  size_t end = output.find('\n', at);
  // A label with nothing behind it still returns true with an empty value; callers check for that
  // themselves.
  value = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  trim_blanks(value);
  return true;
}

}  // namespace

int VBOX_VM::prepare_environment() {
  TASK_INIT_DATA init_data;
  vm_services().copy_init_data(init_data);
  vbox_install_dir.clear();

  const char* user_home = getenv("VBOX_USER_HOME");
  const char* home = getenv("HOME");
  // VBOX_USER_HOME takes precedence over the .VirtualBox directory under HOME.
  if (user_home) {
    vbox_home = user_home;
  } else if (home) {
    vbox_home = std::string(home) + "/.VirtualBox";
  }
  // A sandbox, or a missing HOME, overrides both choices above, even a VBOX_USER_HOME that was
  // already set. The directory lies beside the project's own and is exported, replacing the old
  // value, before the first VBoxManage command below.
  if (init_data.using_sandbox || !home) {
    vbox_home = std::string(init_data.project_dir) + "/../virtualbox";
    if (!path_exists(vbox_home.c_str())) make_directory(vbox_home.c_str());
    if (setenv("VBOX_USER_HOME", vbox_home.c_str(), 1) != 0) {
      wrapper_log("Failed to modify the VBOX_USER_HOME path.");
    }
  }

  int result = check_version();
  if (result) return result;
  // The result is dropped on purpose: without an image additions_iso is simply left empty and
  // preparation succeeds.
  find_guest_additions_image(additions_iso);
  return 0;
}

// Fails only when the command fails. Output without a readable version returns 0 with
// version_known false, and the three version numbers keep their earlier values.
int VBOX_VM::check_version() {
  std::string output;
  int result = vbm_popen(VBM_COMMAND{"--version"}, output, "version check", true, true, true);
  if (result) return result;
  int major = 0;
  int minor = 0;
  int release = 0;
  version_known = read_version(version_line(output).c_str(), major, minor, release);
  if (version_known) {
    version_major = major;
    version_minor = minor;
    version_release = release;
    vbox_version_text = "VirtualBox VboxManage Interface (Version: " + std::to_string(major) + "." +
                        std::to_string(minor) + "." + std::to_string(release) + ")";
  } else {
    vbox_version_text = "VirtualBox VboxManage Interface (Version: Unknown)";
  }
  return 0;
}

// No check returns early, so a later finding replaces an earlier message: when the processor count
// is missing and a driver warning is present, the caller gets the advice about kernel drivers.
bool VBOX_VM::check_host_ready(std::string& message) {
  std::string output;
  bool ready = vbm_popen(VBM_COMMAND{"list", "hostinfo"}, output, "host info", true, true, true) == 0;
  if (output.empty()) {
    wrapper_log("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
    message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
    ready = false;
  }
  if (!contains(output, "Processor count:")) {
    wrapper_log("WARNING: Communication with VM Hypervisor failed.");
    message = "Communication with VM Hypervisor failed.";
    ready = false;
  }
  // Some packagings word it by the device the missing module would create.
  if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.") ||
      contains(output, "WARNING: The VirtualBox kernel modules are not loaded.") ||
      contains(output, "WARNING: The character device /dev/vboxdrv does not exist.")) {
    wrapper_log("WARNING: The VirtualBox kernel modules are not loaded.");
    wrapper_log("WARNING: Please update/recompile VirtualBox kernel drivers.");
    message = "Please update/recompile VirtualBox kernel drivers.";
    ready = false;
  }
  // Both pieces are required, as the text between and after them varies.
  if (contains(output, "Warning: program compiled against ") && contains(output, " using older ")) {
    wrapper_log("WARNING: VirtualBox incompatible dependencies detected.");
    message = "Please update/reinstall VirtualBox";
    ready = false;
  }
  return ready;
}

bool VBOX_VM::has_remote_display_pack() {
  std::string output;
  // A failed listing counts as no pack.
  if (vbm_popen(VBM_COMMAND{"list", "extpacks"}, output, "extpack detection", false, false, true)) return false;
  // VirtualBox 7 dropped "VM" from the pack's name.
  bool pack = contains(output, "Oracle VM VirtualBox Extension Pack") ||
              contains(output, "Oracle VirtualBox Extension Pack");
  // The pack's name alone is not enough; the listing must also mention VBoxVRDP.
  return pack && contains(output, "VBoxVRDP");
}

int VBOX_VM::find_guest_additions_image(std::string& path) {
  std::string output;
  int result = vbm_popen(VBM_COMMAND{"list", "systemproperties"}, output, "guest additions", true, true, true);
  // The path is kept only if the label is there, has a value and names an existing file; otherwise
  // it is emptied, so no caller sees a stale or dangling path.
  if (labelled_value(output, "Default Guest Additions ISO:", path) && !path.empty() && path_exists(path.c_str())) {
    return result;
  }
  path.clear();
  return ERR_NOT_FOUND;
}

// Picks the first interface listed. Without a "Name:" label, name is left as the caller passed it;
// with an empty one it is emptied, and both cases return ERR_NOT_FOUND.
int VBOX_VM::find_bridge_interface(std::string& name) {
  std::string output;
  int result = vbm_popen(VBM_COMMAND{"list", "bridgedifs"}, output, "default interface", true, true, true);
  if (!labelled_value(output, "Name:", name)) return ERR_NOT_FOUND;
  return name.empty() ? ERR_NOT_FOUND : result;
}

}  // namespace vboxmanage
