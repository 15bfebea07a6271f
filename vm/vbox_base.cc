#include "vm/vbox_base.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/proc_utils.h"
#include "lib/wrapper_log.h"
#include "vm/build_record.h"
#include "vm/vbm_runner.h"
#include "vm/vm_services.h"

bool operator<(const GUEST_LOG_STAMP& a, const GUEST_LOG_STAMP& b) {
  if (a.hours != b.hours) return a.hours < b.hours;
  if (a.minutes != b.minutes) return a.minutes < b.minutes;
  if (a.seconds != b.seconds) return a.seconds < b.seconds;
  return a.fraction < b.fraction;
}

VBOX_BASE::VBOX_BASE() = default;

VBOX_BASE::~VBOX_BASE() { drop_vm_process_handle(); }

bool VBOX_BASE::version_above(int major, int minor, int release) {
  if (!version_known) return false;
  if (version_major != major) return version_major > major;
  if (version_minor != minor) return version_minor > minor;
  return version_release > release;
}

bool VBOX_BASE::current_directory(std::string& path) {
  // A full path buffer: slot directories deeper than 255 characters are legal.
  char buffer[PATH_BUFFER_SIZE];
  path = getcwd(buffer, sizeof(buffer)) ? buffer : "";
  return !path.empty();
}

bool VBOX_BASE::vm_process_running() {
  if (vm_process_id <= 0) return false;
  VM_SERVICES& services = vm_services();
  if (vm_process_id != vm_process_seen_id) {
    drop_vm_process_handle();
    vm_process_seen_id = vm_process_id;
    // The handle first: a start time read after it belongs to the process it is bound to, or
    // that process has ended and the handle says so.
    vm_process_handle = services.open_process(vm_process_id);
    vm_process_start_time = services.process_start_time(vm_process_id);
    if (vm_process_start_time == 0) drop_vm_process_handle();
  }
  if (vm_process_handle >= 0) return services.process_alive(vm_process_handle);
  return pid_alive(vm_process_id) && services.process_start_time(vm_process_id) == vm_process_start_time;
}

void VBOX_BASE::drop_vm_process_handle() {
  if (vm_process_handle >= 0) close(vm_process_handle);
  vm_process_handle = -1;
}

bool VBOX_BASE::has_settings_file() {
  std::string slot;
  current_directory(slot);
  std::string path = slot + "/" + machine_name + "/" + machine_name + ".vbox";
  return path_exists(path.c_str());
}

namespace {

// A VM registered by an earlier run was not built in this one, so it has no channel yet; its
// image is still attached. It is used as it is: the guest may already have written to it.
void open_existing_floppy(VBOX_BASE& vm) {
  if (vm.floppy || vm.floppy_file.empty() || !path_exists(vm.floppy_file.c_str())) return;
  std::unique_ptr<FloppyIO::FloppyIO> channel(
      new FloppyIO::FloppyIO(vm.floppy_file, FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_CONTENTS));
  if (!channel->ready()) {
    wrapper_log("Opening virtual floppy image failed.");
    wrapper_log("Error Code '%d' Error Message '%s'", channel->error_code, channel->error_message.c_str());
    return;
  }
  vm.floppy = std::move(channel);
}

}  // namespace

int VBOX_BASE::floppy_receive(std::string& data) {
  if (!enable_floppyio) return 1;
  open_existing_floppy(*this);
  if (!floppy) return 1;
  floppy->receive(data);
  return 0;
}

int VBOX_BASE::floppy_send(const std::string& data) {
  if (!enable_floppyio) return 1;
  open_existing_floppy(*this);
  if (!floppy) return 1;
  floppy->send(data);
  return 0;
}

int VBOX_BASE::start_service_process() { return ERR_EXEC; }

int VBOX_BASE::start_front_end() {
  const char* program = run_headless ? "VboxHeadless.exe" : "VirtualBox.exe";
  std::vector<std::string> words = {program, "--startvm", target_vm,
                                    run_headless ? "--vrde config" : "--no-startvm-errormsgbox"};
  std::string command = words[0] + " " + words[1] + " " + words[2] + " " + words[3];
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int result = 0;
  pid_t pid = fork();
  if (pid == 0) {
    execv(program, argv.data());
    _exit(errno);
  }
  if (pid < 0) {
    int error = errno;
    wrapper_log("Status Report: Launching virtualbox/vboxheadless failed!.");
    wrapper_log("        Error: %s (%d)", strerror(error), error);
    result = ERR_FORK;
  } else {
    vm_process_id = pid;
  }
  trace_command(command, "", result);
  return result;
}

// The VM an earlier run began to build and never finished: unregistered (its disks kept) and
// its settings file gone, so it is built again. Returns the registration check's result for
// the VM as it now stands.
int VBOX_BASE::drop_half_built_machine(int registered) {
  if (registered != 0 && (registered != ERR_NOT_FOUND || !has_settings_file())) return registered;
  if (read_build_record(machine_name) != BUILD_STATE::STARTED) return registered;
  wrapper_log("NOTE: The VM's build was cut short by an earlier run; it is built again.");
  if (registered == 0) {
    target_vm = machine_name;
    unregister_machine(false);
  }
  // Never registered, or left by a removal that failed: createvm would refuse to overwrite it.
  std::string slot;
  current_directory(slot);
  std::string settings = slot + "/" + machine_name + "/" + machine_name + ".vbox";
  for (const std::string& path : {settings, settings + "-prev"}) unlink(path.c_str());
  return check_registered();
}

int VBOX_BASE::bring_up(bool revert_snapshot) {
  int result = drop_half_built_machine(check_registered());
  if (result == ERR_NOT_FOUND) {
    if (has_settings_file()) {
      result = register_machine();
      if (result) return result;
    } else {
      if (check_media_registered()) {
        result = unregister_leftover_machine();
        if (result) return result;
      }
      // Recorded first: a build cut short at any step is known as such by the next run.
      if (write_build_record(machine_name, false) != 0) std::remove(BUILD_RECORD_FILENAME);
      result = build_vm();
      if (result == 0) write_build_record(machine_name, true);
      if (result) {
        // A half-built VM would be started as it is by the next try instead of built again.
        if (result != BRING_UP_CANCELLED && check_registered() == 0) unregister_machine(false);
        return result;
      }
    }
  }
  if (registration_only) return ERR_FOPEN;
  target_vm = machine_name;
  refresh_state(false);
  // A VM an earlier run left in Guru Meditation is not active, but it holds the machine's lock
  // until it is powered off: the start would fail on it.
  if ((vm_active || vm_stuck) && power_down() != 0) return ERR_NOT_EXITED;
  if (revert_snapshot) {
    result = revert_to_current_snapshot();
    if (result) return result;
  }
  if (vm_services().launch_cancelled()) return BRING_UP_CANCELLED;
  return start_machine();
}

void VBOX_BASE::tear_down() {
  power_down();
  held_vm_log.drop();
  refresh_vm_log_copy();
  unregister_machine(true);
  std::remove(BUILD_RECORD_FILENAME);
  sleep_seconds(5);
}
