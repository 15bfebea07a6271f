// Redirection of the standard streams into files of the slot directory, time-stamped trace
// lines, and the crash handler that prints a stack trace and ends with a fixed status.
#ifndef TARVANE_DIAGNOSTICS_DIAG_H
#define TARVANE_DIAGNOSTICS_DIAG_H

// A bit set given to diag_start. Bits 0x1, 0x2, 0x4 and 0x800 are carried, not consulted.
typedef int DIAG_FLAGS;
enum : int {
  DIAG_ARCHIVE_STDERR = 0x8,     // at start, copy the standard-error file to its ".old" name
  DIAG_ARCHIVE_STDOUT = 0x10,    // the same for standard output
  DIAG_APPEND_STDERR = 0x20,     // standard error appended to its file, size counted, rotated
  DIAG_APPEND_STDOUT = 0x40,     // the same for standard output
  DIAG_REPLACE_STDERR = 0x80,    // standard error written to its file from empty
  DIAG_REPLACE_STDOUT = 0x100,   // the same for standard output
  DIAG_TRACE_TO_STDERR = 0x200,
  DIAG_TRACE_TO_STDOUT = 0x400,
  DIAG_READ_INIT_DATA = 0x1000,  // pick client directory, symbol store, proxy from init_data.xml
  DIAG_HOME_FOLDER = 0x2000,     // output files under $HOME/.VORNA (current directory without HOME)
};

// The driver's flags: standard error appended, trace lines to standard error.
constexpr DIAG_FLAGS DIAG_WORKER_DEFAULTS = 0x227;

// Redirects the streams ("<base>.txt", ".old" for the copies), installs the crash handlers
// and, with DIAG_READ_INIT_DATA, reads the init_data.xml picks. 0; -178 when already started
// or for append and replace of one stream together (the started flag then stays set); -108
// when a stream cannot be reopened (it is left as it was, and errno says why); -179 when the
// handlers cannot be installed.
int diag_start(DIAG_FLAGS flags, const char* stdout_base, const char* stderr_base);
// diag_start with DIAG_READ_INIT_DATA added and the bases "stdout" and "stderr".
int diag_start_worker(DIAG_FLAGS flags);
// diag_start with DIAG_READ_INIT_DATA added and the bases "stdoutgfx" and "stderrgfx".
int diag_start_graphics(DIAG_FLAGS flags);
bool diag_started();
// Clears the started flag (the streams stay where they are). 0.
int diag_stop();
// Moves an appended file that outgrew its limit to its ".old" name and starts it afresh.
// 0, or -108 when the stream cannot be reopened.
int diag_rotate_outputs();
// "[<asctime>] TRACE: <message>\n" to the streams the trace bits name. Returns the character
// count of the last write, 0 when no trace bit is set.
int diag_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Size limits in bytes for the rotation; 0 leaves a limit unchanged (both 2 MiB at start).
void diag_set_output_limits(int stdout_limit, int stderr_limit);
// The status the crash handler ends the process with (193 until the exit path sets it).
void set_crash_exit_status(int status);
// vorna_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE, except those
// set to be ignored. 0.
int install_crash_handlers();

extern "C" {
// The crash handler. SIGHUP and SIGPIPE print their line and return; any other signal prints
// its line and a stack trace and ends the process at once with the crash exit status.
void vorna_catch_signal(int signal_number);
}

// --- Accessors ---
DIAG_FLAGS diag_flags(DIAG_FLAGS mask);
const char* diag_client_dir();
const char* diag_symstore();
// Fills the symbol store only while it is empty (255 characters kept).
void diag_set_symstore(const char* symstore);
bool diag_use_proxy();
// "<host>:<port>" of the HTTP proxy from init_data.xml, or empty.
const char* diag_proxy_address();
bool diag_aborted();
void diag_set_aborted(bool aborted);
// Bytes counted in each redirected stream (starting size plus trace lines).
double diag_stderr_bytes();
double diag_stdout_bytes();

#endif
