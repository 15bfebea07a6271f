#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/runtime.h"
#include "diagnostics/diag.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/proc_utils.h"
#include "lib/str_util.h"

namespace {

// Outside text on one line, so the closing line stays one.
std::string one_line(const char* text) {
  std::string line = text ? text : "";
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return visible_text(line);
}

}  // namespace

std::string finish_closing_line(int status, const char* note) {
  const char* meaning;
  switch (status) {
    case 0: meaning = "the task is done"; break;
    case 194: meaning = "the task was aborted, or its VM stopped early without a status"; break;
    case 197: meaning = "the job's duration was used up before this run"; break;
    case 205: meaning = "the guest ran out of memory"; break;
    default: meaning = status < 0 ? "the task cannot be run" : "the guest's own exit status"; break;
  }
  std::string line = "finished with status " + describe_result_code(status) + ": " + meaning +
                     (status == 0 ? "; the client reports it to the project" :
                                    "; the client reports it to the project as failed");
  if (note && *note) line += "; note: " + one_line(note);
  return line + ".";
}

std::string temporary_exit_closing_line(int delay_seconds, const char* reason) {
  std::string why = one_line(reason);
  return "rescheduled in " + std::to_string(delay_seconds) + " s: " + (why.empty() ? "no reason given" : why);
}

void vorna_finish(int status) { vorna_finish_with_note(status, nullptr, false); }

void vorna_finish_with_note(int status, const char* note, bool notice) {
  RUNTIME_STATE& state = runtime_state();
  char prefix[64];
  state.fraction_done = 1.0;
  fprintf(stderr, "%s called vorna_finish(%d)\n", timestamp_prefix(prefix, sizeof(prefix)), status);
  state.finish_called = true;
  sleep_seconds(2);
  state.stopped = true;
  if (state.options.owns_slot) {
    if (FILE* file = fopen("vorna_finish_called", "we")) {
      fprintf(file, "%d\n", status);
      if (note) fprintf(file, "%s\n%s\n", note, notice ? "notice" : "");
      fclose(file);
    }
  }
  runtime_exit_closing(status, finish_closing_line(status, note));
}

int vorna_temporary_exit(int delay_seconds, const char* reason, bool notice) {
  FILE* file = fopen("vorna_temporary_exit", "we");
  if (!file) return -108;
  bool written = fprintf(file, "%d\n", delay_seconds) > 0;
  if (reason) {
    written = fprintf(file, "%s\n", reason) > 0 && written;
    if (notice) written = fprintf(file, "notice\n") > 0 && written;
  }
  // A full disk shows only when the buffer goes out. An empty or cut marker would have the
  // client restart the task at once, so none is left and the caller decides.
  if (fclose(file) != 0 || !written) {
    remove("vorna_temporary_exit");
    return -108;
  }
  runtime_exit_closing(0, temporary_exit_closing_line(delay_seconds, reason));
}

namespace {

// Exit handlers destroy objects the timer thread uses (the clock among them), so it ends
// first. It notices within one 0.1 s sleep.
void end_timer_thread(RUNTIME_STATE& state) {
  state.timer_quit = true;
  pthread_join(state.timer_thread, nullptr);
  state.timer_running = false;
}

// The exit the timer thread carries out: the worker is held in the signal handler (which does
// nothing else there), so it touches nothing while exit handlers run. A worker that never
// takes the signal does not keep the process alive.
void hold_worker_for_exit(RUNTIME_STATE& state) {
  if (pthread_kill(state.worker_thread, SIGALRM) != 0) return;
  for (int wait = 0; wait < 1000 && !state.worker_parked; ++wait) {
    struct timespec millisecond = {0, 1000000};
    nanosleep(&millisecond, nullptr);
  }
}

}  // namespace

void runtime_exit(int status) {
  runtime_exit_closing(status, "stopped with status " + describe_result_code(status) +
                                   " before the task ended; the client starts it again");
}

void runtime_exit_closing(int status, const std::string& closing) {
  RUNTIME_STATE& state = runtime_state();
  bool on_timer_thread = state.timer_running && pthread_equal(pthread_self(), state.timer_thread);
  if (state.exiting.exchange(true)) {
    // The other thread is already on its way out and ends the process.
    if (on_timer_thread) pthread_exit(nullptr);
    for (;;) pause();
  }
  if (state.timer_running && !on_timer_thread) end_timer_thread(state);
  if (state.options.owns_slot && state.slot_lock.locked) {
    int result = state.slot_lock.release("vorna_lockfile");
    if (result != 0) {
      char prefix[64];
      fprintf(stderr, "%s Can't unlock lockfile (%d)\n", timestamp_prefix(prefix, sizeof(prefix)), result);
      perror("file unlock failed");
    }
  }
  if (state.options.track_children) terminate_own_descendants(0);
  // The last line of every run: how it ended and what comes next.
  char prefix[64];
  fprintf(stderr, "%s %s\n", timestamp_prefix(prefix, sizeof(prefix)), closing.c_str());
  diag_stop();
  fflush(nullptr);
  if (on_timer_thread) hold_worker_for_exit(state);
  set_crash_exit_status(status);
  exit(status);
}
