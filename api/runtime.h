// The runtime's process-wide state and the steps of its timer thread, for the runtime's own
// modules and their tests. The task uses api/vorna_api.h.
#ifndef TARVANE_API_RUNTIME_H
#define TARVANE_API_RUNTIME_H

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "api/shmem.h"
#include "api/vorna_api.h"
#include "lib/filesys.h"

struct UPLOAD_STATUS_ENTRY {
  std::string name;  // logical file name
  int status;
};

// One instance per process. Flags and counters are atomics: each has one writing side (the
// timer thread, the worker, or the SIGALRM handler on the worker) and readers on the other.
struct RUNTIME_STATE {
  RUNTIME_OPTIONS options;
  std::atomic<bool> standalone{false};
  SHARED_AREA* area = nullptr;  // set by the core start, before the timer thread exists
  LOCKED_FILE slot_lock;
  pthread_t worker_thread{};
  pthread_t timer_thread{};

  // Taken from the init data at the core start, so the timer thread never reads the record
  // the worker may be reloading.
  std::atomic<int> client_pid{0};
  std::atomic<double> fraction_done_start{0};
  std::atomic<double> fraction_done_end{1};

  std::atomic<int> tick_count{0};
  std::atomic<int> elapsed_ticks{0};
  std::atomic<int> heartbeat_deadline{0};
  std::atomic<int> critical_depth{0};
  std::atomic<bool> suspend_deferred{false};
  std::atomic<int> seconds_until_checkpoint{0};
  std::atomic<bool> checkpoint_due{false};
  std::atomic<int> checkpoint_floor{0};
  std::atomic<double> starting_cpu{0};
  std::atomic<double> last_cpu{0};
  std::atomic<double> checkpoint_cpu{0};
  std::atomic<double> cpu_snapshot{0};  // user plus system seconds of the whole process, when read
  std::atomic<double> fraction_done{-1};
  std::atomic<double> bytes_sent{0};
  std::atomic<double> bytes_received{0};
  std::atomic<int> want_network{0};
  std::atomic<int> network_available{1};
  std::atomic<void (*)()> tick_callback{nullptr};
  std::atomic<bool> finish_called{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> exit_requested{false};
  std::atomic<int> requested_status{0};
  std::atomic<bool> timer_running{false};
  std::atomic<bool> timer_quit{false};  // the exit path asks the timer thread to end
  std::atomic<bool> exiting{false};     // the exit path has begun
  std::atomic<bool> worker_parked{false};  // held in the signal handler while the timer thread exits
  std::mutex control_lock;  // one control_in message at a time

  std::atomic<bool> have_new_trickle_up{false};
  std::atomic<bool> have_new_upload_file{false};
  std::atomic<bool> poll_trickle_down{false};
  std::mutex upload_lock;  // the timer thread appends while the worker looks up
  std::vector<UPLOAD_STATUS_ENTRY> upload_statuses;

  std::mutex announcement_lock;  // a new announcement may replace one being sent
  char web_graphics_url[256] = "";
  char remote_desktop_addr[256] = "";
  std::atomic<bool> web_graphics_pending{false};
  std::atomic<bool> remote_desktop_pending{false};
};

RUNTIME_STATE& runtime_state();
// A fresh state, as at program start (tests only; no runtime thread may be running). The
// shared area stays attached elsewhere; the caller detaches it.
void reset_runtime_state();

// Steps 1 to 8 of the start, without the timer thread and the interval timer.
int runtime_core_start(const RUNTIME_OPTIONS& options);

// The timer thread's body: SIGALRM blocked, then for ever a sleep of 0.1 s, the CPU snapshot
// when the pass will read it, and timer_pass; an exit that timer_pass requested is carried out here.
void* timer_loop(void*);
// One tick after the sleep. False when the timer thread must end (an exit was requested).
bool timer_pass();
void refresh_cpu_snapshot();
// True when the next timer_pass reads the snapshot (its once-a-second tick, or the finish).
bool cpu_snapshot_read_next_pass();
// Handles one control_in message; the caller holds lock, which is released before an exit
// is requested. False when an exit was requested.
bool handle_control_message(const char* message, std::unique_lock<std::mutex>& lock);
void read_heartbeat_channel();
bool client_is_gone();
bool post_periodic_status(double cpu, double checkpoint_cpu);
// SIGALRM on the worker: holds it while a self-suspending task is suspended, and for good once
// an exit was requested.
void on_timer_signal(int signal_number);
int hold_worker(bool wait);
void timer_request_exit(int status);

// The closing line of a run, the last line of its log: how it ended and what happens next.
std::string finish_closing_line(int status, const char* note);
std::string temporary_exit_closing_line(int delay_seconds, const char* reason);
// runtime_exit, with closing as that line (runtime_exit itself says the run stopped early).
[[noreturn]] void runtime_exit_closing(int status, const std::string& closing);
void handle_upload_file_status();
void send_upload_notices();
void send_graphics_announcements();

// The checkpoint period of the init data in whole seconds, raised to the floor; 0 gives 300.
int checkpoint_interval();
// The CPU snapshot plus the CPU seconds of earlier runs.
double current_cpu_time();

#endif
