/*
 * Prints a line for a caught signal and, for the fatal ones, a stack trace to standard error
 * before ending the process. install_crash_handlers puts vorna_catch_signal in place; the handler
 * builds its text with write_text and decimal and takes its exit status from the shared
 * diag_state.
 */
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "diagnostics/diag.h"
#include "diagnostics/diag_state.h"

namespace {

constexpr int MAX_FRAMES = 64;

// Only write(2) from here on: the handler may interrupt anything, malloc included.
void write_text(const char* text) {
  size_t length = strlen(text);
  // write may take only part of the text; an error or a zero count gives up, as there is nowhere
  // to report it.
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// Decimal digits of value into buffer (at least 12 bytes), without the C library's printf.
const char* decimal(int value, char* buffer, size_t size) {
  char* end = buffer + size - 1;
  *end = 0;
  // Negating as unsigned also holds for INT_MIN, whose magnitude, 2147483648, does not fit an int.
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  char* digit = end;
  // Digits are set from the right, and the do loop gives "0" for zero. buffer[0] is left free for
  // the minus sign.
  do {
    *--digit = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude && digit > buffer + 1);
  if (value < 0) *--digit = '-';
  return digit;
}

// Null for a signal without a line; the handler then prints its number.
const char* signal_line(int signal_number) {
  switch (signal_number) {
    case SIGHUP: return "SIGHUP: terminal line hangup\n";
    case SIGINT: return "SIGINT: interrupt program\n";
    case SIGILL: return "SIGILL: illegal instruction\n";
    case SIGABRT: return "SIGABRT: abort called\n";
    case SIGBUS: return "SIGBUS: bus error\n";
    case SIGSEGV: return "SIGSEGV: segmentation violation\n";
    case SIGPIPE: return "SIGPIPE: write on a pipe with no reader\n";
    case SIGSYS: return "SIGSYS: system call given invalid argument\n";
    default: return nullptr;
  }
}

}  // namespace

extern "C" __attribute__((used, visibility("default"))) void vorna_catch_signal(int signal_number) {
  char digits[16];
  if (const char* line = signal_line(signal_number)) {
    write_text(line);
  } else {
    write_text("unknown signal ");
    write_text(decimal(signal_number, digits, sizeof(digits)));
    write_text("\n");
  }
  // After SIGPIPE the interrupted write fails with EPIPE and the program goes on.
  if (signal_number == SIGHUP || signal_number == SIGPIPE) return;

  void* frames[MAX_FRAMES];
  int count = backtrace(frames, MAX_FRAMES);
  write_text("Stack trace (");
  write_text(decimal(count, digits, sizeof(digits)));
  write_text(" frames):\n");
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  write_text("\nExiting...\n");
  // _exit skips exit handlers and stdio flushing, which could block on a lock the interrupted code
  // holds.
  _exit(diag_state().crash_exit_status.load());
}

void set_crash_exit_status(int status) { diag_state().crash_exit_status = status; }

int install_crash_handlers() {
  // The first backtrace loads its unwinder and allocates; do that now, not inside a handler.
  void* frames[1];
  backtrace(frames, 1);
  for (int signal_number : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) != 0) continue;
    // The two handler kinds may share storage, so SIG_IGN is looked for only without SA_SIGINFO.
    if (action.sa_handler == SIG_IGN && !(action.sa_flags & SA_SIGINFO)) continue;
    // The handler takes one argument, so the three-argument form is switched off; the other flags
    // and the mask stay.
    action.sa_flags &= ~SA_SIGINFO;
    action.sa_handler = vorna_catch_signal;
    sigaction(signal_number, &action, nullptr);
  }
  return 0;
}
