/*
 * Brings the runtime up in a fixed order: diagnostics, slot lock, init data, shared area, then the
 * counters taken from the init data. vorna_start_runtime runs that core, installs the signal
 * handler, starts the timer thread and, for self-suspending tasks, arms the interval timer. The
 * steps share one heap-allocated state object and the global vorna_status. Without init data or a
 * shared area the start still succeeds, in standalone mode.
 */
#include "api/runtime.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "api/init_data.h"
#include "diagnostics/diag.h"
#include "lib/clock.h"
#include "lib/error_codes.h"

CONTROL_STATUS vorna_status;

CONTROL_STATUS::CONTROL_STATUS(const CONTROL_STATUS& other) { *this = other; }

// Atomics cannot be copied, so each field is loaded and stored on its own. The copy as a whole is
// not atomic: with a concurrent writer its fields may come from different moments.
CONTROL_STATUS& CONTROL_STATUS::operator=(const CONTROL_STATUS& other) {
  no_heartbeat = other.no_heartbeat.load();
  suspended = other.suspended.load();
  quit_request = other.quit_request.load();
  reread_app_info = other.reread_app_info.load();
  abort_request = other.abort_request.load();
  wss = other.wss.load();
  max_wss = other.max_wss.load();
  network_suspended = other.network_suspended.load();
  return *this;
}

namespace {

// Never destroyed: the timer thread may still run while exit handlers do.
RUNTIME_STATE* state_instance = nullptr;

constexpr const char* LOCK_FILE_NAME = "vorna_lockfile";
constexpr int LOCK_RETRY_SECONDS = 35;
// At 0.1 s a tick, 300 ticks allow 30 s of silence.
constexpr int HEARTBEAT_TICKS = 300;

// Returns only with the lock held, on the first try or on a second one 35 s later; otherwise the
// process leaves through vorna_temporary_exit.
void take_slot_lock(RUNTIME_STATE& state) {
  char prefix[64];
  int result = state.slot_lock.acquire(LOCK_FILE_NAME);
  if (result == 0) return;
  fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n", timestamp_prefix(prefix, sizeof(prefix)),
          result, LOCK_RETRY_SECONDS);
  sleep_seconds(LOCK_RETRY_SECONDS);
  result = state.slot_lock.acquire(LOCK_FILE_NAME);
  if (result == 0) return;
  fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n", timestamp_prefix(prefix, sizeof(prefix)), result);
  vorna_temporary_exit(600, "Waiting to acquire lock", false);
}

// A key of -1 selects the mapped file in the slot directory, another key the shared memory
// segment. A failure is not passed to the caller: it turns standalone on, and nothing here turns
// it off again.
void attach_area(RUNTIME_STATE& state) {
  char prefix[64];
  if (state.standalone) {
    fprintf(stderr, "%s Standalone mode, so not using shared memory.\n", timestamp_prefix(prefix, sizeof(prefix)));
    return;
  }
  const TASK_INIT_DATA& init_data = runtime_init_data();
  SHARED_AREA* base = nullptr;
  int result = init_data.shm_key != -1 ? attach_shmem(init_data.shm_key, base)
                                       : attach_mmap_file("vorna_mmap_file", base);
  if (result != 0 || !base) {
    fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
            timestamp_prefix(prefix, sizeof(prefix)), -1);
    state.standalone = true;
    return;
  }
  state.area = base;
}

}  // namespace

// Created on first use without a lock, so the first call must come before a second thread exists.
RUNTIME_STATE& runtime_state() {
  if (!state_instance) state_instance = new RUNTIME_STATE;
  return *state_instance;
}

// References obtained from runtime_state() before this call dangle afterwards.
void reset_runtime_state() {
  delete state_instance;
  state_instance = new RUNTIME_STATE;
}

// Returns buffer so the call can stand in an fprintf argument list. A failure puts its message
// where the prefix would be, and long text is cut: six bytes keep 12:34 of 12:34:56.
char* timestamp_prefix(char* buffer, size_t size) {
  if (size == 0) return buffer;
  double now = now_seconds();
  if (now < 0) {
    snprintf(buffer, size, "time() failed");
    return buffer;
  }
  time_t seconds = static_cast<time_t>(now);
  struct tm local;
  if (!localtime_r(&seconds, &local)) {
    snprintf(buffer, size, "localtime() failed");
    return buffer;
  }
  char clock_text[64];
  if (strftime(clock_text, sizeof(clock_text), "%H:%M:%S", &local) == 0) {
    snprintf(buffer, size, "strftime() failed");
    return buffer;
  }
  if (snprintf(buffer, size, "%s (%d):", clock_text, static_cast<int>(getpid())) < 0) {
    snprintf(buffer, size, "sprintf() failed");
  }
  return buffer;
}

bool vorna_standalone() { return runtime_state().standalone; }

int runtime_core_start(const RUNTIME_OPTIONS& options) {
  RUNTIME_STATE& state = runtime_state();
  state.options = options;
  if (!diag_started()) {
    int result = diag_start_worker(DIAG_WORKER_DEFAULTS);
    if (result != 0) return result;
  }
  vorna_status.no_heartbeat = 0;
  vorna_status.suspended = 0;
  vorna_status.quit_request = 0;
  vorna_status.abort_request = 0;

  // Taken before the init data is read and the area attached, so a process waiting for the lock
  // touches neither.
  if (state.options.owns_slot) take_slot_lock(state);

  if (vorna_reload_init_data() != 0) {
    state.standalone = true;
  } else {
    attach_area(state);
  }

  const TASK_INIT_DATA& init_data = runtime_init_data();
  state.client_pid = init_data.client_pid;
  state.fraction_done_start = init_data.fraction_done_start;
  state.fraction_done_end = init_data.fraction_done_end;
  state.starting_cpu = init_data.wu_cpu_time;
  state.last_cpu = init_data.wu_cpu_time;
  state.checkpoint_cpu = init_data.wu_cpu_time;
  // Negative means the task has not set a fraction yet.
  state.fraction_done = -1;
  state.seconds_until_checkpoint = checkpoint_interval();

  if (state.standalone) state.options.watch_client = 0;
  state.heartbeat_deadline = state.tick_count + HEARTBEAT_TICKS;
  return 0;
}

int start_timer_thread() {
  RUNTIME_STATE& state = runtime_state();
  // Recorded before the thread is created, which must therefore happen on the worker itself.
  state.worker_thread = pthread_self();
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 32768);
  int result = pthread_create(&state.timer_thread, &attributes, timer_loop, nullptr);
  pthread_attr_destroy(&attributes);
  if (result == 0) state.timer_running = true;
  if (result != 0) {
    char prefix[64];
    fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d", timestamp_prefix(prefix, sizeof(prefix)), result);
    return result;
  }
  return 0;
}

int vorna_start_runtime(const RUNTIME_OPTIONS& options) {
  runtime_state().options = options;
  int result = runtime_core_start(options);
  if (result != 0) return result;
  // The handler is in place before the timer thread may send the signal.
  struct sigaction action = {};
  action.sa_handler = on_timer_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  result = sigaction(SIGALRM, &action, nullptr);
  if (result != 0) {
    perror("vorna start_timer_thread() sigaction");
    return result;
  }
  result = start_timer_thread();
  if (result != 0) return result;
  // Only a task the runtime holds while suspended needs the worker interrupted ten times a
  // second; otherwise the signal comes only to hold the worker while the process exits.
  if (!runtime_state().options.self_suspend) return 0;
  struct itimerval interval = {};
  interval.it_value.tv_usec = 100000;
  // With a zero interval the timer would fire only once.
  interval.it_interval.tv_usec = 100000;
  result = setitimer(ITIMER_REAL, &interval, nullptr);
  if (result != 0) {
    perror("vorna start_timer_thread() setitimer");
    return result;
  }
  return 0;
}
