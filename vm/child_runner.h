// Running one child process with its standard output and error joined into one pipe, behind a
// replaceable runner so tests answer commands by rule instead of starting VirtualBox.
#ifndef TARVANE_VM_CHILD_RUNNER_H
#define TARVANE_VM_CHILD_RUNNER_H

#include <string>
#include <vector>

struct CHILD_OUTCOME {
  bool started = false;   // false: error_number says why the child could not be started
  int error_number = 0;
  bool timed_out = false;  // still running at the limit; killed with its process group
  bool cut_short = false;  // ended early because the watch asked (wait_status tells by which signal)
  int wait_status = 0;     // waitpid status, meaningful when started and not timed out
};

// What a runner asks while a child runs, besides its time limit.
class CHILD_WATCH {
 public:
  virtual ~CHILD_WATCH() = default;
  // Asked at least every 0.1 s while a child runs: true when the program has something more
  // urgent to do than wait for it (the first true counts). Called on the thread that runs the
  // child.
  virtual bool stop_waiting() = 0;
};

// The watch in force, or nullptr (children run to their end or their limit).
CHILD_WATCH* current_child_watch();
// Installs watch (nullptr removes it); returns the previous one. Not owned.
CHILD_WATCH* install_child_watch(CHILD_WATCH* watch);

class CHILD_RUNNER {
 public:
  virtual ~CHILD_RUNNER() = default;
  // Runs argv (argv[0] looked up on PATH, never through a shell) with exactly the given
  // environment ("NAME=value" entries), standard input /dev/null, in a process group of its
  // own. output receives everything it wrote to standard output and error, read in pieces of
  // up to 255 bytes. Waits at most time_limit seconds of monotonic_seconds() time.
  virtual CHILD_OUTCOME run(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment, double time_limit,
                            std::string& output) = 0;
};

// fork/exec through posix_spawn; survives interrupted reads and waits (SIGALRM every 0.1 s).
// Once the watch asks to stop, the child has CUT_GRACE seconds to end by itself; then its
// process group gets SIGTERM, and TERM_GRACE seconds later SIGKILL. It is always reaped.
class POSIX_CHILD_RUNNER : public CHILD_RUNNER {
 public:
  // Output beyond this many bytes is read and dropped, so a runaway child cannot exhaust memory.
  static constexpr size_t OUTPUT_LIMIT = 32u << 20;
  // A healthy command ends well within the first; one that catches SIGTERM to cancel the
  // operation it waits for may need a few seconds of the second.
  static constexpr double CUT_GRACE = 3;
  static constexpr double TERM_GRACE = 5;

  CHILD_OUTCOME run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    double time_limit, std::string& output) override;
};

// The runner in force; the POSIX one unless a test installed another.
CHILD_RUNNER& current_child_runner();
// Installs runner (nullptr restores the POSIX one); returns the previous one. Not owned.
CHILD_RUNNER* install_child_runner(CHILD_RUNNER* runner);

// The program's environment with LC_ALL and LANG set to the first of C.UTF-8, C.utf8,
// en_US.UTF-8, en_US.utf8 that the host has (else C), so VirtualBox prints untranslated text.
std::vector<std::string> untranslated_environment();
// The locale name chosen for it (looked up once).
const char* untranslated_locale();

#endif
