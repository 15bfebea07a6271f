// Start-up: diagnostics and runtime, the banner, options, host and version checks, the job
// description and the shared directory. Then the launch and the loop.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "api/vorna_api.h"
#include "diagnostics/diag.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_vm.h"
#include "wrapper/client_requests.h"
#include "wrapper/driver.h"
#include "wrapper/driver_exit.h"
#include "wrapper/guest_files.h"
#include "wrapper/shared_exchange.h"

namespace {

// The seed mixes the image's age with the clock so that tasks started together on one host
// draw different checkpoint offsets.
void seed_random() {
  struct stat st;
  unsigned now = static_cast<unsigned>(time(nullptr));
  if (stat("vm_image.vdi", &st) == 0) {
    // Tasks started in the same second share the clock value and differ only by the image's time.
    // The product may wrap, which is well defined for unsigned. A slot without a file of this
    // exact name, for instance one with only vm_image_1.vdi, falls back to the clock alone.
    srand(static_cast<unsigned>(st.st_mtime) * now);
  } else {
    srand(now);
  }
}

// A slot that takes no log takes no marker file either, so the run could tell no one why it
// ended: the reason goes to the standard error the program was given, and the status is not
// the 0 of a temporary exit.
void start_diagnostics() {
  if (diag_start_worker(DIAG_WORKER_DEFAULTS) != ERR_FOPEN) return;
  int error = errno;
  fprintf(stderr, "tarvane: cannot write its log stderr.txt in the slot directory: %s\n", strerror(error));
  exit(EXIT_FAILURE);
}

volatile sig_atomic_t quit_signal = 0;
volatile sig_atomic_t quit_signal_logged = 0;

extern "C" void take_signal_as_quit(int signal_number) {
  quit_signal = signal_number;
  vorna_status.quit_request = 1;  // a lock-free atomic: safe in a handler
}

}  // namespace

void set_up_signals() {
  sigset_t quits;
  sigemptyset(&quits);
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction current;
    if (signal_number != SIGTERM && sigaction(signal_number, nullptr, &current) == 0 &&
        current.sa_handler == SIG_IGN) {
      continue;  // nohup, or a shell's background job: whoever started it meant that
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = take_signal_as_quit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
    sigaddset(&quits, signal_number);
  }
  pthread_sigmask(SIG_UNBLOCK, &quits, nullptr);
}

void log_quit_signal() {
  int signal_number = quit_signal;
  if (signal_number == 0 || quit_signal_logged) return;
  quit_signal_logged = 1;
  const char* name = signal_number == SIGTERM ? "SIGTERM" : signal_number == SIGHUP ? "SIGHUP" : "SIGINT";
  wrapper_log("%s received: the run stops as on a quit from the client.", name);
}

// Returns 0 when sharing is off or the directory is ready, and an error only when shared/ cannot
// be had. The job's names are used as they stand, so refuse_unsafe_file_names has to run first.
int prepare_shared_directory(const VBOX_JOB& job) {
  if (!job.enable_shared_directory) return 0;
  if (path_exists("shared") && !is_directory("shared")) {
    wrapper_log("ERROR: 'shared' exists but is not a directory.");
    return ERR_MKDIR;
  }
  if (!path_exists("shared")) {
    int rc = make_directory("shared");
    if (rc) {
      wrapper_log("ERROR: couldn't created shared directory: %s.", error_text(rc));
      return rc;
    }
  }
  // A name already present is skipped, so a restarted task keeps the copy its guest may have
  // changed. A failed copy is only logged and does not stop the start-up.
  for (const std::string& name : job.copy_to_shared) {
    // The guest may have left anything in shared/, links included: never write through one.
    if (guest_file_exists(name)) continue;
    if (copy_into_shared(name) == 0) {
      wrapper_log("Successfully copied '%s' to the shared directory.", name.c_str());
    } else {
      wrapper_log("Failed to copy '%s' to the shared directory.", name.c_str());
    }
  }
  return 0;
}

// Unknown arguments are ignored and a field whose option is absent keeps its value. For "--ncpus
// 2" the helper moves i on to the 2, atof turns it into 2.0, and the loop goes on behind it. atof
// and atoi give 0 for text that is not a number.
void parse_command_line(int argc, char** argv, DRIVER_STATE& state, bool& register_only) {
  // A value-taking option in last place has nothing to take and counts as absent.
  auto value_after = [&](int& i) -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--trickle")) {
      if (const char* v = value_after(i)) state.trickle_interval = atof(v);
    }
    if (!strcmp(argv[i], "--ncpus")) {
      if (const char* v = value_after(i)) state.option_ncpus = atof(v);
    }
    if (!strcmp(argv[i], "--memory_size_mb")) {
      if (const char* v = value_after(i)) state.option_memory_mb = atof(v);
    }
    if (!strcmp(argv[i], "--vmimage")) {
      if (const char* v = value_after(i)) state.option_image_index = atoi(v);
    }
    if (!strcmp(argv[i], "--register_only")) register_only = true;
  }
}

int wrapper_main(int argc, char** argv) {
  static DRIVER driver;  // lives until the process ends, as the runtime's exit paths expect
  DRIVER& d = driver;
  d.state = DRIVER_STATE();
  d.init_data.clear();
  d.checkpoint.clear();

  start_diagnostics();

  RUNTIME_OPTIONS options;
  options.owns_slot = 1;
  options.watch_client = 1;
  options.obey_control_messages = 1;
  vorna_start_runtime(options);
  // After the runtime's start, which clears the client's requests.
  set_up_signals();
  watch_client_requests();

  wrapper_log("tarvane (%d.%d.%d): starting", 7, 5, 26167);

  vorna_reload_init_data();
  vorna_copy_init_data(d.init_data);

  d.vm = new vboxmanage::VBOX_VM();
  VBOX_BASE& vm = *d.vm;

  parse_command_line(argc, argv, d.state, vm.registration_only);
  seed_random();

  d.state.checkpoint_offset = static_cast<int>(unit_random() * 100000) % 600;
  wrapper_log("Feature: Checkpoint interval offset (%d seconds)", static_cast<int>(d.state.checkpoint_offset));
  if (d.state.trickle_interval > 0) {
    wrapper_log("Feature: Enabling trickle-ups (Interval: %f)", d.state.trickle_interval);
  }

  if (vm.prepare_environment()) {
    wrapper_log("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
    driver_temporary_exit(86400, "Detection of VM Hypervisor failed.", false);
  }
  if (!vm.vbox_version_text.empty()) wrapper_log("Detected: %s", vm.vbox_version_text.c_str());

  std::string app_info = std::string(d.init_data.project_dir) + "/app_info.xml";
  if (path_exists(app_info.c_str())) wrapper_log("Detected: Anonymous Platform Enabled");
  if (d.init_data.using_sandbox) wrapper_log("Detected: Sandbox Configuration Enabled");
  bool standalone = vorna_standalone();
  if (d.init_data.vbox_window || standalone) {
    wrapper_log("Detected: Headless Mode Disabled");
    vm.run_headless = false;
  }
  if (d.init_data.using_sandbox && d.init_data.vbox_window) {
    wrapper_log("Invalid configuration detected.");
    wrapper_log("NOTE: VORNA cannot be installed as a service and run VirtualBox in headfull mode at the same time.");
    driver_temporary_exit(86400, "Incompatible configuration detected.", false);
  }

  for (const char* refused : {"4.2.6", "4.2.18", "4.3.0"}) {
    if (vm.vbox_version_text.find(refused) != std::string::npos) {
      wrapper_log("Incompatible version of VirtualBox detected. Please upgrade to a later version.");
      driver_temporary_exit(86400, "Incompatible version of VirtualBox detected; please upgrade.", true);
    }
  }

  if (!vm.check_host_ready(d.state.guest_message)) {
    wrapper_log("Could not communicate with VM Hypervisor. Rescheduling execution for a later date.");
    driver_temporary_exit(86400, d.state.guest_message.c_str(), false);
  }

  int rc = vm.parse();
  if (rc) {
    wrapper_log("ERROR: Cannot parse job file: %d", rc);
    vorna_finish(rc);
  }
  refuse_unsafe_file_names(vm);
  wrapper_log("Detected: Minimum checkpoint interval (%f seconds)", vm.minimum_checkpoint_interval);
  // The guest could never report through it; the slot may be mended before the next run.
  if (prepare_shared_directory(vm)) {
    driver_temporary_exit(86400, "The shared directory cannot be set up in the slot.", false);
  }

  set_vm_names(d, standalone);
  rc = prepare_and_launch(d);
  if (rc) return rc;
  run_monitoring_loop(d);
}
