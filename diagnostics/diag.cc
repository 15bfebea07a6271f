/*
 * Sends the standard streams into text files, writes time-stamped trace lines to them and keeps
 * those files within a size limit. Everything works on the single record returned by diag_state.
 * diag_start fills it in a fixed order: paths, archive copies, redirection, crash handlers, then
 * the picks from init_data.xml. diag_trace adds the length of its lines to the byte counts, and
 * diag_rotate_outputs compares these counts with the limits, so rotation happens only when a
 * caller asks for it. A second start is refused until diag_stop has cleared the started flag.
 */
#include "diagnostics/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diagnostics/diag_state.h"
#include "job/tag_reader.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"

// The record is a function-local static, built at the first call, so code that runs during static
// initialisation can use it too. Callers get a reference to the same object and change it in
// place.
DIAG_STATE& diag_state() {
  static DIAG_STATE state;
  return state;
}

namespace {

// Room for 255 characters and the terminator; fgets hands out a longer line in pieces, and each
// piece is then searched for tags as a line of its own.
constexpr int LINE_SIZE = 256;

// Only composes the names and touches no file. Without a directory the names are relative, so they
// follow the current directory at the time they are opened.
void set_paths(char* text_path, char* old_path, const char* directory, const char* base) {
  if (directory) {
    snprintf(text_path, PATH_BUFFER_SIZE, "%s/%s.txt", directory, base);
    snprintf(old_path, PATH_BUFFER_SIZE, "%s/%s.old", directory, base);
  } else {
    snprintf(text_path, PATH_BUFFER_SIZE, "%s.txt", base);
    snprintf(old_path, PATH_BUFFER_SIZE, "%s.old", base);
  }
}

// Scans for known tags line by line and is no XML parser: the first match in the chain wins, so a
// second tag on the same line is not picked up. A missing file leaves the picks as diag_start
// cleared them.
void read_init_data_picks(DIAG_STATE& state) {
  FILE* file = open_file("init_data.xml", "r");
  if (!file) return;
  char line[LINE_SIZE];
  char server_name[256] = "";
  int server_port = 0;
  while (fgets(line, sizeof(line), file)) {
    // Tags after the closing element do not count.
    if (strstr(line, "</app_init_data>")) break;
    if (strstr(line, "<vorna_dir>")) {
      line_field_text(line, "<vorna_dir>", state.client_dir, sizeof(state.client_dir));
    } else if (strstr(line, "<symstore>")) {
      line_field_text(line, "<symstore>", state.symstore, sizeof(state.symstore));
    } else if (strstr(line, "<use_http_proxy/>")) {
      state.use_proxy = true;
    } else if (strstr(line, "<http_server_name>")) {
      line_field_text(line, "<http_server_name>", server_name, sizeof(server_name));
    } else if (const char* tag = strstr(line, "<http_server_port>")) {
      const char* digits = tag + strlen("<http_server_port>");
      char* end = nullptr;
      errno = 0;
      long long port = strtoll(digits, &end, 10);
      // strtoll stops at the first non-digit, so "3128</http_server_port>" gives 3128. Text
      // without digits leaves end at digits, and a value outside int is dropped before the cast;
      // in both cases the port keeps its previous value.
      if (errno == 0 && end != digits && port >= INT_MIN && port <= INT_MAX) {
        server_port = static_cast<int>(port);
      }
    }
  }
  fclose(file);
  // The address is put together after the loop because the switch, the name and the port may come
  // in any order. Without the switch it stays empty even when a name was read.
  if (state.use_proxy) {
    snprintf(state.proxy_address, sizeof(state.proxy_address), "%s:%d", server_name, server_port);
  }
}

// Reopens a standard stream on path (mode "a" or "w"). Deliberately not close-on-exec: these
// are the descriptors 1 and 2 every child expects; a child that found 2 closed would write its
// errors into whatever file it opened next. The file is opened before the stream lets go of
// its descriptor, so a file that cannot be opened leaves the stream where it was, able to say
// why (errno is kept for that).
bool reopen(FILE* stream, const char* path, const char* mode) {
  // O_CLOEXEC covers the temporary descriptor until it is closed; the stream's own descriptor must
  // end up without it. O_APPEND puts each write at the end of the file, O_TRUNC empties it at
  // once.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // Text still buffered belongs to the old destination and has to leave before the descriptor
  // changes under the stream.
  fflush(stream);
  int target = fileno(stream);
  if (fd == target) {
    // The descriptor was closed when the program started, and open took its place.
    fcntl(fd, F_SETFD, 0);
  } else {
    // dup2 replaces the target in one step and does not pass on the close-on-exec flag. The errno
    // is saved because close may overwrite it.
    int moved = dup2(fd, target);
    int error = errno;
    close(fd);
    if (moved < 0) {
      errno = error;
      return false;
    }
  }
  // Error and end-of-file marks left from the old descriptor say nothing about the new one.
  clearerr(stream);
  return true;
}

}  // namespace

int diag_start(DIAG_FLAGS flags, const char* stdout_base, const char* stderr_base) {
  DIAG_STATE& state = diag_state();
  if (state.started) return ERR_INVALID_PARAM;
  // Set before the checks, so a start that fails further down still counts as started, and
  // diag_stop is needed before another try.
  state.started = true;
  state.flags = flags;
  state.stdout_path[0] = state.stdout_old[0] = state.stderr_path[0] = state.stderr_old[0] = 0;
  state.client_dir[0] = state.symstore[0] = state.proxy_address[0] = 0;
  state.use_proxy = false;

  if (((flags & DIAG_APPEND_STDERR) && (flags & DIAG_REPLACE_STDERR)) ||
      ((flags & DIAG_APPEND_STDOUT) && (flags & DIAG_REPLACE_STDOUT))) {
    return ERR_INVALID_PARAM;
  }

  const char* directory = nullptr;
  char home_folder[PATH_BUFFER_SIZE];
  if (flags & DIAG_HOME_FOLDER) {
    // Without HOME the files stay in the current directory.
    const char* home = getenv("HOME");
    // An empty HOME is treated like an unset one; otherwise the folder would become "/.VORNA" at
    // the root.
    if (home && *home) {
      snprintf(home_folder, sizeof(home_folder), "%s/.VORNA", home);
      if (!is_directory(home_folder)) make_directory(home_folder);
      directory = home_folder;
    }
  }
  set_paths(state.stdout_path, state.stdout_old, directory, stdout_base);
  set_paths(state.stderr_path, state.stderr_old, directory, stderr_base);

  // The copies must be made before the streams are reopened, since replacing a file empties it.
  if (flags & DIAG_ARCHIVE_STDERR) copy_file(state.stderr_path, state.stderr_old);
  if (flags & DIAG_ARCHIVE_STDOUT) copy_file(state.stdout_path, state.stdout_old);

  if (flags & (DIAG_APPEND_STDERR | DIAG_REPLACE_STDERR)) {
    bool append = flags & DIAG_APPEND_STDERR;
    // What the file already holds counts toward its limit: a file of 1000 bytes starts the count
    // at 1000.
    if (append) size_of_file(state.stderr_path, state.stderr_bytes);
    // Standard error goes first. If it fails, standard output is not redirected and no crash
    // handler is installed.
    if (!reopen(stderr, state.stderr_path, append ? "a" : "w")) return ERR_FOPEN;
    // diag_rotate_outputs copies this file without flushing first and so depends on the stream
    // being unbuffered.
    setvbuf(stderr, nullptr, _IONBF, 0);
    state.stderr_stream = stderr;
  }
  if (flags & (DIAG_APPEND_STDOUT | DIAG_REPLACE_STDOUT)) {
    bool append = flags & DIAG_APPEND_STDOUT;
    if (append) size_of_file(state.stdout_path, state.stdout_bytes);
    if (!reopen(stdout, state.stdout_path, append ? "a" : "w")) return ERR_FOPEN;
    state.stdout_stream = stdout;
  }

  // Installed once the streams are in place, so that crash output lands in the redirected files,
  // and installed even when no stream is redirected.
  if (install_crash_handlers() != 0) return ERR_SIGNAL_OP;
  if (flags & DIAG_READ_INIT_DATA) read_init_data_picks(state);
  return 0;
}

int diag_start_worker(DIAG_FLAGS flags) {
  return diag_start(flags | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int diag_start_graphics(DIAG_FLAGS flags) {
  // With bases of its own, this start can share a directory with a worker without sharing its
  // files.
  return diag_start(flags | DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

bool diag_started() { return diag_state().started; }

int diag_stop() {
  diag_state().started = false;
  return 0;
}

int diag_rotate_outputs() {
  DIAG_STATE& state = diag_state();
  // The count must exceed the limit, not just reach it. It covers the starting size and the trace
  // lines; other writes to the stream are not in it.
  if ((state.flags & DIAG_APPEND_STDERR) && state.stderr_bytes > state.stderr_limit) {
    if (!state.stderr_stream) return ERR_FOPEN;
    // Standard error is unbuffered, so the file already holds everything written.
    copy_file(state.stderr_path, state.stderr_old);
    state.stderr_bytes = 0;
    if (!reopen(state.stderr_stream, state.stderr_path, "w")) return ERR_FOPEN;
    setvbuf(state.stderr_stream, nullptr, _IONBF, 0);
  }
  if ((state.flags & DIAG_APPEND_STDOUT) && state.stdout_bytes > state.stdout_limit) {
    if (!state.stdout_stream) return ERR_FOPEN;
    // Standard output may be buffered, so the pending text is flushed to make it part of the copy.
    fflush(state.stdout_stream);
    state.stdout_bytes = 0;
    copy_file(state.stdout_path, state.stdout_old);
    if (!reopen(state.stdout_stream, state.stdout_path, "w")) return ERR_FOPEN;
  }
  return 0;
}

int diag_trace(const char* format, ...) {
  DIAG_STATE& state = diag_state();
  // Leaves before any formatting, so a trace call costs little while tracing is off.
  if (!(state.flags & (DIAG_TRACE_TO_STDERR | DIAG_TRACE_TO_STDOUT))) return 0;

  char stamp[64] = "";
  time_t now = static_cast<time_t>(now_seconds());
  struct tm local;
  char asctime_text[64];
  if (localtime_r(&now, &local) && asctime_r(&local, asctime_text)) {
    copy_bounded(stamp, asctime_text, sizeof(stamp));
  }
  // asctime_r ends its text with a newline, which would split the trace line. If the time cannot
  // be converted, the stamp stays empty and the line begins with "[]".
  if (char* newline = strrchr(stamp, '\n')) *newline = 0;
  if (char* carriage = strrchr(stamp, '\r')) *carriage = 0;

  char message[4096];
  va_list arguments;
  va_start(arguments, format);
  // A message longer than 4095 characters is cut here.
  vsnprintf(message, sizeof(message), format, arguments);
  va_end(arguments);

  int written = 0;
  if (state.flags & DIAG_TRACE_TO_STDERR) {
    // A failed write returns a negative number, which must not lower the count. With both trace
    // bits set, the value returned is the one for standard output.
    written = fprintf(stderr, "[%s] TRACE: %s\n", stamp, message);
    if (written > 0) state.stderr_bytes += written;
  }
  if (state.flags & DIAG_TRACE_TO_STDOUT) {
    written = fprintf(stdout, "[%s] TRACE: %s\n", stamp, message);
    if (written > 0) state.stdout_bytes += written;
  }
  return written;
}

void diag_set_output_limits(int stdout_limit, int stderr_limit) {
  DIAG_STATE& state = diag_state();
  if (stdout_limit) state.stdout_limit = stdout_limit;
  if (stderr_limit) state.stderr_limit = stderr_limit;
}

DIAG_FLAGS diag_flags(DIAG_FLAGS mask) { return diag_state().flags & mask; }
// The text accessors return pointers into the shared record, not copies; the next successful or
// failed start that gets past the started check empties these buffers.
const char* diag_client_dir() { return diag_state().client_dir; }
const char* diag_symstore() { return diag_state().symstore; }

void diag_set_symstore(const char* symstore) {
  DIAG_STATE& state = diag_state();
  // A store read from init_data.xml wins over this one. Call it after diag_start, which clears the
  // field.
  if (!state.symstore[0]) copy_bounded(state.symstore, symstore, sizeof(state.symstore));
}

bool diag_use_proxy() { return diag_state().use_proxy; }
const char* diag_proxy_address() { return diag_state().proxy_address; }
bool diag_aborted() { return diag_state().aborted; }
void diag_set_aborted(bool aborted) { diag_state().aborted = aborted; }
double diag_stderr_bytes() { return diag_state().stderr_bytes; }
double diag_stdout_bytes() { return diag_state().stdout_bytes; }
