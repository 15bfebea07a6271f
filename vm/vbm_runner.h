// The one way to run a VBoxManage command: an argument vector (no shell), standard error joined
// to standard output, the result code read from the output, retries, the two trace files.
#ifndef TARVANE_VM_VBM_RUNNER_H
#define TARVANE_VM_VBM_RUNNER_H

#include <initializer_list>
#include <string>
#include <vector>

// The arguments after "VBoxManage -q". Each value reaches VBoxManage as exactly one argument;
// the quoting only matters for the command line written to the trace files.
class VBM_COMMAND {
 public:
  VBM_COMMAND();
  // Keywords (written bare in the trace).
  VBM_COMMAND(std::initializer_list<const char*> words);

  // A keyword or option, written bare.
  VBM_COMMAND& word(const std::string& text);
  // A number, written bare in decimal.
  VBM_COMMAND& number(long long value);
  // A name, path, UUID or rule text, written in double quotes.
  VBM_COMMAND& value(const std::string& text);
  // Seconds the command may run before it is killed (VBOXMANAGE_TIME_LIMIT unless set).
  VBM_COMMAND& within(double seconds);
  double time_limit() const { return time_limit_; }
  // A non-zero exit status fails the command even without a result code in the output (for
  // commands whose silent failure leaves the VM other than the caller believes).
  VBM_COMMAND& exit_status_counts();
  bool counts_exit_status() const { return counts_exit_status_; }

  // The arguments after "VBoxManage -q".
  const std::vector<std::string>& arguments() const { return arguments_; }
  // "VBoxManage", "-q" and the arguments.
  std::vector<std::string> argv() const;
  // "VBoxManage -q" and the arguments separated by single blanks, quoted values in quotes.
  std::string line() const;

 private:
  std::vector<std::string> arguments_;
  std::vector<bool> quoted_;
  double time_limit_;
  bool counts_exit_status_ = false;
};

// VirtualBox result codes the runner and its callers tell apart. They arrive as 32-bit values
// with the high bit set and are held in a signed int (negative).
constexpr int VBOX_CODE_SESSION_LOCKED = static_cast<int>(0x80BB0007u);  // another manager holds the VM
constexpr int VBOX_CODE_UNREACHABLE = static_cast<int>(0x80080005u);     // service cannot be reached
constexpr int VBOX_CODE_RPC_UNAVAILABLE = static_cast<int>(0x800706BAu); // "RPC_S_SERVER_UNAVAILABLE"

// A VBoxManage still running after this many seconds is killed (a wedged VirtualBox service).
constexpr double VBOXMANAGE_TIME_LIMIT = 15 * 60;
// A state poll answers at once from a VirtualBox that works; one this slow is lost contact.
constexpr double STATE_POLL_TIME_LIMIT = 60;
// A command ended early because the client asked the task to quit or abort, or went silent,
// while it ran (the child watch, vm/child_runner.h). The same value as bring_up's cancellation.
constexpr int VBOXMANAGE_CANCELLED = -1000;
// A command marked with exit_status_counts ended with a non-zero exit status and no result code.
constexpr int VBOXMANAGE_EXIT_FAILURE = -1001;

// The result code in output: the hexadecimal number in the first "Details: code NAME (0x...)"
// line, or after the first "(0x" up to ")" when there is no such line; then 0x800706BA whenever
// "RPC_S_SERVER_UNAVAILABLE" appears; 0 when none is there.
int result_code_of(const std::string& output);

// One attempt. output is replaced with what the child printed. 0, the code read from the
// output, -108 when the child cannot be started (logged), -182 when it ran past its time
// limit, VBOXMANAGE_CANCELLED when it was ended early (logged), -148 when it was killed by a
// signal without printing a code, VBOXMANAGE_EXIT_FAILURE as described there.
int run_vboxmanage_once(const VBM_COMMAND& command, std::string& output);

// The exit status of the child of the last attempt: 0 to 255, or -1 when it did not start,
// ran past the limit, was cut short or was ended by a signal. Callers log it where the output
// says too little.
int last_vboxmanage_exit_status();

// Up to 6 attempts (every failure but a cancellation retried with retry_failures; otherwise
// only the two busy codes; none once the child watch asks to stop, which gives
// VBOXMANAGE_CANCELLED), pausing 1 s, or 1, 2, 4, 8, 16 s while busy codes come back. With trace, each attempt
// is appended to vbox_replay.txt and vbox_trace.txt; with log_error, a final failure is logged
// as "Error in <item> for VM: ..." with notes for the busy codes appended to output.
// A command that addresses a VM by an empty name is not run: logged, -161. Returns the last
// attempt's result, 0 for success.
int vbm_popen(const VBM_COMMAND& command, std::string& output, const char* item,
              bool log_error = true, bool retry_failures = true, bool trace = true);

// Appends one entry for a command run to vbox_replay.txt and vbox_trace.txt in the current
// directory; a file that cannot be opened is skipped silently.
void trace_command(const std::string& command_line, const std::string& output, int result);

#endif
