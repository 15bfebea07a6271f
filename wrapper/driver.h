// The driver: start-up, launch and the monitoring loop of one task run.
#ifndef TARVANE_WRAPPER_DRIVER_H
#define TARVANE_WRAPPER_DRIVER_H

#include <string>

#include "api/init_data.h"
#include "job/vbox_checkpoint.h"

class VBOX_BASE;
struct VBOX_JOB;

// Run-time values of the one run this process makes.
struct DRIVER_STATE {
  double elapsed_time = 0;
  double cpu_time = 0;
  double cpu_time_at_start = 0;
  double checkpoint_elapsed_time = 0;
  double checkpoint_cpu_time = 0;
  double effective_checkpoint_interval = 0;
  double checkpoint_offset = 0;
  double status_report_mark = 0;
  double fraction_done = 0;
  double trickle_interval = 0;
  double option_ncpus = 0;
  double option_memory_mb = 0;
  int option_image_index = 0;
  double bytes_sent = 0;
  double bytes_received = 0;
  bool byte_counts_changed = false;
  double byte_poll_countdown = 600;
  int tick = 0;
  double next_pass_due = 0;  // monotonic seconds; 0 until the first pass has begun
  int restart_delay = 86400;
  int guest_exit_status = 0;
  bool notice_flag = false;
  std::string guest_message;
  bool checkpoint_failure_logged = false;  // until a checkpoint file is written again
};

// Everything the driver owns for the whole run.
struct DRIVER {
  DRIVER_STATE state;
  TASK_INIT_DATA init_data;
  VBOX_CHECKPOINT checkpoint;
  VBOX_BASE* vm = nullptr;  // created at start-up, never destroyed before the process ends
};

// Reads the five options into state (and register_only). A value-taking option given last has
// no value and counts as absent; anything unknown is ignored.
void parse_command_line(int argc, char** argv, DRIVER_STATE& state, bool& register_only);

// With enable_shared_directory: makes "shared" (mode 0771) unless it is there, then copies
// the job's copy_to_shared files into it. 0, or a negative code after logging why "shared"
// cannot be a directory (a job that needs it cannot run then).
int prepare_shared_directory(const VBOX_JOB& job);

// The signals of the process, set once at start-up: SIGTERM (a service manager's stop), SIGHUP
// and SIGINT (Ctrl-C) become the client's quit, obeyed as it is (the VM powered off or its
// state saved, then a temporary exit). A hang-up or interrupt inherited as ignored stays so.
void set_up_signals();
// Logs, once, which of those signals asked the run to quit; nothing when none did.
void log_quit_signal();

// Names, CPU count and memory of the VM, set on the controller before the launch.
void set_vm_names(DRIVER& driver, bool standalone);

// How long the launch waits for the VM to come online: 300 seconds, or fewer when
// TARVANE_ONLINE_WAIT_SECONDS says so (a seam for tests of the timeout; it cannot lengthen it).
double online_wait_seconds();

// Launch through the online wait, the floppy handoff and the announcements.
// Returns only to go on into the loop, or with 197 when the job duration was already used up.
int prepare_and_launch(DRIVER& driver);

// One pass of the monitoring loop, paced to a second; it returns unless the run ended.
void monitor_pass(DRIVER& driver);
// Passes for ever, one per second; every way out ends the process.
[[noreturn]] void run_monitoring_loop(DRIVER& driver);

// The status message with the VM's process id and byte counts; 0 when posted.
int post_full_status(DRIVER& driver);

// Hands the user's CPU and network limits to the VM.
void apply_resource_limits(const TASK_INIT_DATA& init_data, VBOX_BASE& vm);

int wrapper_main(int argc, char** argv);

#endif
