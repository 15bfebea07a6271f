#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/init_data.h"
#include "api/runtime.h"
#include "diagnostics/diag.h"
#include "job/tag_reader.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/numbers.h"
#include "lib/proc_utils.h"
#include "lib/str_util.h"

namespace {

// Counted in ticks of 0.1 seconds: 300 ticks are the 30 seconds named in the message of
// client_is_gone.
constexpr int HEARTBEAT_TICKS = 300;
constexpr int TICKS_PER_SECOND = 10;
// Must stay a multiple of TICKS_PER_SECOND, because timer_pass asks client_is_gone only on whole
// seconds and would otherwise miss probe ticks. 100 ticks are 10 seconds.
constexpr int PID_PROBE_TICKS = 100;
constexpr size_t REPORT_SIZE = 1024;

// The real number right after tag, when the text has one that is finite.
bool number_after(const char* message, const char* tag, double& value) {
  const char* found = strstr(message, tag);
  if (!found) return false;
  const char* start = found + strlen(tag);
  char* end = nullptr;
  errno = 0;
  double number = strtod(start, &end);
  if (errno != 0 || end == start || !std::isfinite(number)) return false;
  value = number;
  return true;
}

// The format must consume exactly one double. A line that outgrows the local buffer is cut by
// snprintf before it reaches the report.
void append_format(char* report, const char* format, double value) {
  char line[256];
  snprintf(line, sizeof(line), format, value);
  append_bounded(report, line, REPORT_SIZE);
}

void print_prefixed(const char* text) {
  char prefix[64];
  fprintf(stderr, "%s%s", timestamp_prefix(prefix, sizeof(prefix)), text);
}

}  // namespace

// The larger of the client's period and the task's floor, in whole seconds; 300 stands in when
// that comes to zero. A period of 60 with a floor of 120 gives 120, and 0 with 0 gives 300.
int checkpoint_interval() {
  RUNTIME_STATE& state = runtime_state();
  double period = runtime_init_data().checkpoint_period;
  int seconds = truncate_to_int(period);
  if (seconds < state.checkpoint_floor) seconds = state.checkpoint_floor;
  return seconds == 0 ? 300 : seconds;
}

double current_cpu_time() {
  RUNTIME_STATE& state = runtime_state();
  return state.cpu_snapshot + state.starting_cpu;
}

// SIGALRM is blocked on this thread so that the signal lands on the worker, which on_timer_signal
// has to hold; holding this thread instead would stop the passes that read <resume/>. The snapshot
// is refreshed before the pass because the pass reports it. A pass that returns false ends the
// thread, through runtime_exit when an exit was requested.
void* timer_loop(void*) {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  RUNTIME_STATE& state = runtime_state();
  for (;;) {
    sleep_seconds(0.1);
    if (state.timer_quit) return nullptr;
    refresh_cpu_snapshot();
    if (!timer_pass()) {
      if (state.exit_requested) runtime_exit(state.requested_status);
      return nullptr;
    }
  }
}

// Adds user and system time of the whole process, all threads included. If getrusage fails, the
// previous snapshot stays in use.
void refresh_cpu_snapshot() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    runtime_state().cpu_snapshot = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1000000.0 +
                                   usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1000000.0;
  }
}

// One tick of work. False means an exit has been requested and the caller must make no further
// pass; a stopped runtime still returns true, so the thread idles until timer_quit.
bool timer_pass() {
  RUNTIME_STATE& state = runtime_state();
  const RUNTIME_OPTIONS& options = state.options;
  if (state.stopped) return true;
  // After the finish call one last status is posted, if reporting is on, and later passes do
  // nothing.
  if (state.finish_called) {
    if (options.report_progress) {
      state.last_cpu = current_cpu_time();
      post_periodic_status(state.last_cpu, state.checkpoint_cpu);
    }
    state.stopped = true;
    return true;
  }

  int tick = ++state.tick_count;
  // Suspended ticks count for deadlines and the one-second rhythm, but not as elapsed time.
  if (!vorna_status.suspended) ++state.elapsed_ticks;

  if (state.area) {
    char message[CHANNEL_TEXT_SIZE];
    if (options.watch_client) read_heartbeat_channel();
    if (state.poll_trickle_down && state.area->trickle_down_in.take(message)) {
      if (strstr(message, "<upload_file_status/>")) handle_upload_file_status();
    }
    if (options.obey_control_messages && state.area->control_in.take(message)) {
      // Held while the message is handled so that vorna_leave_critical on the worker cannot test
      // suspend_deferred halfway through a change. When the handler returns false it has already
      // released the lock.
      std::unique_lock<std::mutex> lock(state.control_lock);
      if (!handle_control_message(message, lock)) return false;
    }
  }

  // Messages are read on each tick; what follows runs on ticks 10, 20, 30 and so on.
  if (tick % TICKS_PER_SECOND != 0) return true;

  if (!state.checkpoint_due) {
    // The countdown rests while a checkpoint is due and goes on after vorna_checkpoint_done has
    // set a new interval.
    if (--state.seconds_until_checkpoint <= 0) state.checkpoint_due = true;
  }
  if (options.watch_client && client_is_gone()) {
    print_prefixed(" timer handler: client dead, exiting\n");
    // Without self_suspend, or inside a critical section, the loss is only recorded in
    // no_heartbeat. With self_suspend, vorna_leave_critical then exits on it.
    if (options.self_suspend && state.critical_depth == 0) {
      timer_request_exit(0);
      return false;
    }
    vorna_status.no_heartbeat = 1;
  }
  if (options.report_progress && !vorna_status.suspended) {
    state.last_cpu = current_cpu_time();
    post_periodic_status(state.last_cpu, state.checkpoint_cpu);
  }
  send_upload_notices();
  // The pointer is loaded once, so a callback cleared by the worker between the test and the call
  // cannot turn into a null call.
  if (void (*callback)() = state.tick_callback.load()) callback();
  send_graphics_announcements();
  return true;
}

// Tags are searched for independently, so one message may carry several. Quit and abort stay
// latched in vorna_status: a request held back by a critical section is tried again with the next
// control message or on leaving the section. The caller passes the lock held; on a false return it
// has been released.
bool handle_control_message(const char* message, std::unique_lock<std::mutex>& lock) {
  RUNTIME_STATE& state = runtime_state();
  const RUNTIME_OPTIONS& options = state.options;
  if (strstr(message, "<suspend/>")) {
    if (!options.self_suspend) {
      vorna_status.suspended = 1;
    } else if (state.critical_depth != 0) {
      state.suspend_deferred = true;
    } else {
      vorna_status.suspended = 1;
      state.suspend_deferred = false;
      // Passes false because this is the timer thread: waiting here would keep it from ever
      // reading the <resume/> that ends the wait.
      hold_worker(false);
    }
  }
  if (strstr(message, "<resume/>")) {
    if (options.self_suspend) {
      if (vorna_status.suspended && options.track_children) signal_own_descendants(true);
      // A resume that arrives before the deferred suspension took effect cancels it, so the worker
      // is not stopped on leaving its critical section.
      if (!vorna_status.suspended) state.suspend_deferred = false;
    }
    vorna_status.suspended = 0;
  }
  if (vorna_status.quit_request || strstr(message, "<quit/>")) {
    vorna_status.quit_request = 1;
    if (state.critical_depth == 0 && options.self_suspend) {
      lock.unlock();
      timer_request_exit(0);
      return false;
    }
  }
  if (vorna_status.abort_request || strstr(message, "<abort/>")) {
    vorna_status.abort_request = 1;
    if (state.critical_depth == 0 && options.self_suspend) {
      diag_set_aborted(true);
      lock.unlock();
      timer_request_exit(194);
      return false;
    }
  }
  if (strstr(message, "<reread_app_info/>")) vorna_status.reread_app_info = 1;
  if (strstr(message, "<network_available/>")) state.network_available = 1;
  return true;
}

void read_heartbeat_channel() {
  RUNTIME_STATE& state = runtime_state();
  char message[CHANNEL_TEXT_SIZE];
  if (!state.area || !state.area->heartbeat_in.take(message)) return;
  // Cleared for each message received, so a message without suspend_network means the network is
  // allowed.
  vorna_status.network_suspended = 0;
  // A heartbeat read at tick 40 moves the deadline to 340. client_is_gone is asked on whole
  // seconds, so the silence is first noticed at tick 350.
  if (strstr(message, "<heartbeat/>")) state.heartbeat_deadline = state.tick_count + HEARTBEAT_TICKS;
  double value;
  if (number_after(message, "<wss>", value)) vorna_status.wss = value;
  if (number_after(message, "<max_wss>", value)) vorna_status.max_wss = value;
  bool suspend_network = false;
  if (line_field_bool(message, "suspend_network", suspend_network)) {
    vorna_status.network_suspended = suspend_network ? 1 : 0;
  }
}

// With a known client pid the process is probed and heartbeats are not consulted; without one the
// heartbeat deadline decides. Signal 0 delivers nothing and only tests for existence, and an error
// other than ESRCH, such as EPERM, does not count as gone.
bool client_is_gone() {
  RUNTIME_STATE& state = runtime_state();
  int client_pid = state.client_pid;
  if (client_pid != 0) {
    if (state.tick_count % PID_PROBE_TICKS != 0) return false;
    if (kill(client_pid, 0) == 0 || errno != ESRCH) return false;
    print_prefixed(" VORNA client no longer exists - exiting\n");
    return true;
  }
  if (state.tick_count > state.heartbeat_deadline) {
    print_prefixed(" No heartbeat from client for 30 sec - exiting\n");
    return true;
  }
  return false;
}

// Returns false when the client has not yet read the previous report. This report is then dropped,
// and the next one is built from fresh values. With no area there is nothing to post, which counts
// as success.
bool post_periodic_status(double cpu, double checkpoint_cpu) {
  RUNTIME_STATE& state = runtime_state();
  if (state.standalone || !state.area) return true;
  char report[REPORT_SIZE];
  snprintf(report, sizeof(report),
           "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n", cpu,
           checkpoint_cpu);
  if (state.want_network) append_bounded(report, "<want_network>1</want_network>\n", sizeof(report));
  double fraction = state.fraction_done;
  // A negative fraction is left out of the report. Others are mapped into the task's share of the
  // whole: 0.2 between 0.5 and 1.0 is reported as 0.6.
  if (fraction >= 0) {
    double start = state.fraction_done_start;
    double end = state.fraction_done_end;
    append_format(report, "<fraction_done>%e</fraction_done>\n", start + fraction * (end - start));
  }
  if (state.bytes_sent != 0) append_format(report, "<bytes_sent>%f</bytes_sent>\n", state.bytes_sent);
  if (state.bytes_received != 0) append_format(report, "<bytes_received>%f</bytes_received>\n", state.bytes_received);
  return state.area->status_out.post(report);
}

// Posts the caller's own figures; unlike the periodic report, the fraction is not scaled to the
// start and end range. ERR_WRITE means the previous status is still unread.
int vorna_post_status(double cpu_time, double checkpoint_cpu_time, double fraction_done, int other_pid,
                      double bytes_sent, double bytes_received) {
  RUNTIME_STATE& state = runtime_state();
  if (state.standalone || !state.area) return 0;
  char report[REPORT_SIZE];
  snprintf(report, sizeof(report),
           "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
           "<fraction_done>%e</fraction_done>\n",
           cpu_time, checkpoint_cpu_time, fraction_done);
  if (other_pid != 0) {
    char line[64];
    snprintf(line, sizeof(line), "<other_pid>%d</other_pid>\n", other_pid);
    append_bounded(report, line, sizeof(report));
  }
  if (bytes_sent != 0) append_format(report, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
  if (bytes_received != 0) append_format(report, "<bytes_received>%f</bytes_received>\n", bytes_received);
  return state.area->status_out.post(report) ? 0 : ERR_WRITE;
}

int vorna_post_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
  return vorna_post_status(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

// Only what is safe in a signal handler: the exit itself runs on the timer thread, which waits
// for the worker to be held here first.
void on_timer_signal(int) {
  RUNTIME_STATE& state = runtime_state();
  // A suspended worker sleeps inside the handler, so it makes no progress until a resume or an
  // exit request ends the loop.
  if (state.options.self_suspend) {
    while (vorna_status.suspended && state.critical_depth == 0 && !state.exit_requested) sleep_seconds(1);
  }
  if (state.exit_requested) {
    // Tells the timer thread that the worker is held. pause() returns after any handled signal,
    // hence the loop: the worker must not run on during the exit.
    state.worker_parked = true;
    for (;;) pause();
  }
}

int hold_worker(bool wait) {
  if (runtime_state().options.track_children) signal_own_descendants(false);
  if (wait) {
    while (vorna_status.suspended) sleep_seconds(1);
  }
  return 0;
}

// Only records the exit. The status is stored before the flag that announces it.
void timer_request_exit(int status) {
  RUNTIME_STATE& state = runtime_state();
  state.requested_status = status;
  state.exit_requested = true;
}

int vorna_copy_status(CONTROL_STATUS& status) {
  status = vorna_status;
  return 0;
}

// A true result leaves the caller inside a critical section, so it must be followed by
// vorna_checkpoint_done, which leaves it again.
bool vorna_checkpoint_due() {
  if (!runtime_state().checkpoint_due) return false;
  vorna_enter_critical();
  return true;
}

int vorna_checkpoint_done() {
  RUNTIME_STATE& state = runtime_state();
  double cpu = current_cpu_time();
  state.last_cpu = cpu;
  state.checkpoint_cpu = cpu;
  return vorna_checkpoint_skipped();
}

int vorna_checkpoint_skipped() {
  RUNTIME_STATE& state = runtime_state();
  state.seconds_until_checkpoint = checkpoint_interval();
  vorna_leave_critical();
  state.checkpoint_due = false;
  return 0;
}

int vorna_set_checkpoint_floor(int seconds) {
  RUNTIME_STATE& state = runtime_state();
  state.checkpoint_floor = seconds;
  // Raises the running countdown but never shortens it: with 40 seconds left a floor of 60 gives
  // 60, while with 100 left it stays 100.
  if (seconds > state.seconds_until_checkpoint) state.seconds_until_checkpoint = seconds;
  return 0;
}

void vorna_enter_critical() { ++runtime_state().critical_depth; }

// Sections nest, and only the outermost leave acts on requests recorded meanwhile. A leave without
// a matching enter is brought back to depth 0.
void vorna_leave_critical() {
  RUNTIME_STATE& state = runtime_state();
  int depth = --state.critical_depth;
  if (depth < 0) {
    state.critical_depth = 0;
    depth = 0;
  }
  if (depth != 0 || !state.options.self_suspend) return;
  if (vorna_status.no_heartbeat) runtime_exit(0);
  if (vorna_status.quit_request) runtime_exit(0);
  if (vorna_status.abort_request) runtime_exit(194);
  std::unique_lock<std::mutex> lock(state.control_lock);
  if (state.suspend_deferred) {
    state.suspend_deferred = false;
    vorna_status.suspended = 1;
    // timer_pass needs this lock to handle <resume/>, so waiting with it held would never end.
    lock.unlock();
    hold_worker(true);
  }
}

int vorna_set_fraction_done(double fraction) {
  runtime_state().fraction_done = fraction;
  return 0;
}

double vorna_read_fraction_done() { return runtime_state().fraction_done; }

// Gives the figure last stored by a status report or a checkpoint, not a fresh measurement.
int vorna_cpu_time(double& seconds) {
  seconds = runtime_state().last_cpu;
  return 0;
}

double vorna_elapsed_seconds() { return runtime_state().elapsed_ticks * 0.1; }

void vorna_set_byte_counts(double sent, double received) {
  RUNTIME_STATE& state = runtime_state();
  state.bytes_sent = sent;
  state.bytes_received = received;
}

void vorna_ask_network() {
  RUNTIME_STATE& state = runtime_state();
  state.want_network = 1;
  // Forgets an earlier grant, so vorna_poll_network returns 1 until the client sends a new
  // <network_available/>.
  state.network_available = 0;
}

int vorna_poll_network() { return runtime_state().network_available ? 0 : 1; }

void vorna_release_network() { runtime_state().want_network = 0; }

void vorna_set_tick_callback(void (*callback)()) { runtime_state().tick_callback = callback; }
