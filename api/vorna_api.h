// The task side of the conversation with the client: start-up, the client's requests as
// flags, status reports, checkpoint timing, trickles, uploads, graphics announcements and
// every way the process ends. Results are 0 or a negative code of lib/error_codes.h.
#ifndef TARVANE_API_VORNA_API_H
#define TARVANE_API_VORNA_API_H

#include <atomic>
#include <cstddef>
#include <string>

// How much the runtime does on its own. Each flag is 0 or 1. The driver sets only owns_slot,
// watch_client and obey_control_messages and acts on the requests itself.
struct RUNTIME_OPTIONS {
  int reserved_flag = 0;          // carried, never consulted
  int owns_slot = 0;              // take vorna_lockfile; write vorna_finish_called
  int watch_client = 0;           // read heartbeats, notice a lost client (off when standalone)
  int obey_control_messages = 0;  // turn control_in messages into CONTROL_STATUS flags
  int report_progress = 0;        // the timer thread posts its own status once a second
  int self_suspend = 0;           // the runtime holds or ends the worker itself
  int fork_monitor = 0;           // always clear
  int track_children = 0;         // stop, continue and kill descendants along with the task
};

// The client's requests and memory figures. Written by the timer thread, read (and
// reread_app_info also cleared and set) by the driver without a lock.
struct CONTROL_STATUS {
  std::atomic<int> no_heartbeat{0};     // the client is gone and the runtime did not exit
  std::atomic<int> suspended{0};
  std::atomic<int> quit_request{0};     // never returns to 0
  std::atomic<int> reread_app_info{0};
  std::atomic<int> abort_request{0};    // never returns to 0
  std::atomic<double> wss{0};           // last working-set size reported, bytes
  std::atomic<double> max_wss{0};       // last working-set limit reported, bytes
  std::atomic<int> network_suspended{0};

  CONTROL_STATUS() = default;
  // Field by field; each field is read once, so a copy may mix two moments.
  CONTROL_STATUS(const CONTROL_STATUS& other);
  CONTROL_STATUS& operator=(const CONTROL_STATUS& other);
};

// The one instance the runtime keeps.
extern CONTROL_STATUS vorna_status;

// --- Start-up ---

// Core start (diagnostics if not yet started, slot lock, init data, shared area), then the
// SIGALRM handler, the timer thread and, with self_suspend only, the 0.1 s interval timer that
// lets the runtime hold the worker. 0, or the failing step's
// code. Without a client the runtime is standalone and the result is still 0. When another
// process holds the slot lock for more than 35 s this ends the process (temporary exit).
int vorna_start_runtime(const RUNTIME_OPTIONS& options);
// True when there is no client to talk to (decided once, by the first start).
bool vorna_standalone();
// Records the caller as the worker thread and starts the timer thread (32768-byte stack).
// 0 or the pthread error number.
int start_timer_thread();
// "%H:%M:%S (<pid>):" of the current time into buffer, always terminated within size;
// a failure text instead when a step fails. Returns buffer.
char* timestamp_prefix(char* buffer, size_t size);

// --- Client requests, status and checkpoints ---

int vorna_copy_status(CONTROL_STATUS& status);
// True (and inside a critical section) when the checkpoint interval has run out.
bool vorna_checkpoint_due();
// Restarts the checkpoint countdown, leaves the critical section. 0.
int vorna_checkpoint_done();
// The same for a checkpoint that could not be kept: the countdown restarts, but the CPU time
// of the last checkpoint reported stays what it was. 0.
int vorna_checkpoint_skipped();
// Minimum checkpoint interval in seconds; raises a smaller running countdown. 0.
int vorna_set_checkpoint_floor(int seconds);
void vorna_enter_critical();
// With self_suspend, leaving the outermost section carries out a request that arrived
// inside it: an exit (lost client, quit, abort) or a deferred suspend (returns on resume).
void vorna_leave_critical();
// The task's own fraction done (0..1); reports map it into the init data's range. 0.
int vorna_set_fraction_done(double fraction);
double vorna_read_fraction_done();
// The CPU seconds last computed, earlier runs included. 0.
int vorna_cpu_time(double& seconds);
// Seconds the timer thread counted while not suspended.
double vorna_elapsed_seconds();
void vorna_set_byte_counts(double sent, double received);
void vorna_ask_network();
// 0 once the client said the network is available, else 1.
int vorna_poll_network();
void vorna_release_network();
// Called once a second on the timer thread; nullptr removes it.
void vorna_set_tick_callback(void (*callback)());

// The driver's status report on status_out. 0 when posted, -103 when the client has not
// read the previous one yet; 0 at once when standalone. Values are sent as given.
int vorna_post_status(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                      int other_pid, double bytes_sent, double bytes_received);
int vorna_post_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);

// --- Trickles and uploads ---

// Replaces trickle_up.xml and announces it within a second. 0, -108 when the file cannot be
// opened, -103 when the message was not written whole.
int vorna_send_trickle_up(const char* variety, const char* text);
// Asks the client to upload the file now (vorna_ufr_<name>). 0, -108, or the code of
// vorna_resolve_path.
int vorna_upload_file(const std::string& name);
// The status the client reported for the upload, or -161 while none has been seen.
int vorna_upload_outcome(const std::string& name);
// Gives the timer thread up to seconds to announce the trickle and upload requests made so far
// (it does once a second, when the client has read the notice before); returns as soon as it
// has, or at once when no client can be told.
void vorna_wait_for_notices(double seconds);

// --- Ending the process ---

// Reports 1.0 done, lets the timer thread send its last report, waits 2 s, writes
// vorna_finish_called (owns_slot only) and exits with status.
[[noreturn]] void vorna_finish(int status);
// The same with a note for the user (nullptr for none) and whether the client should show it.
[[noreturn]] void vorna_finish_with_note(int status, const char* note, bool notice);
// Writes vorna_temporary_exit (delay, optional reason, optional "notice") and exits with 0.
// Returns -108 only when the file cannot be written; the task then goes on.
int vorna_temporary_exit(int delay_seconds, const char* reason, bool notice);
// Releases the slot lock, stops diagnostics, flushes and exits with status (exit handlers
// run; a crash during teardown still ends with status).
[[noreturn]] void runtime_exit(int status);

// --- Graphics ---

// Rewrites graphics_status.xml with the given figures and the current flags. Always 0.
int vorna_store_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
// Queued for gfx_out (255 characters kept); a later call replaces a pending one. Ignored
// when standalone.
void vorna_announce_web_graphics(const char* url);
void vorna_announce_remote_desktop(const char* address);

#endif
