// Starting, watching and killing the task program; a seam so that session tests run a
// scripted stand-in process on a fake clock.
#ifndef TARVANE_SIM_CLIENT_PROCESS_RUNNER_H
#define TARVANE_SIM_CLIENT_PROCESS_RUNNER_H

#include <sys/types.h>

#include <string>
#include <vector>

struct PROCESS_END {
  bool signaled = false;
  int status = 0;  // exit status, or the signal number when signaled
};

class PROCESS_RUNNER {
 public:
  virtual ~PROCESS_RUNNER() = default;
  // Runs argv[0] with argv in directory, standard input from /dev/null and, when output is
  // not empty, standard output and error appended to that file. 0 with pid, or an error code
  // with error set (the program could not be executed, for instance).
  virtual int start(const std::vector<std::string>& argv, const std::string& directory,
                    const std::string& output, pid_t& pid, std::string& error) = 0;
  // Without waiting: true once the process has ended, with how it ended.
  virtual bool poll(pid_t pid, PROCESS_END& end) = 0;
  // SIGKILL to the process and everything in its process group.
  virtual void kill_all(pid_t pid) = 0;
  // Ends the VM process that the program program_pid named (not a child: VirtualBox started
  // it on its own): SIGTERM, then SIGKILL when it is still there after a few seconds. Left
  // alone when it started before the program, its number then belonging to another process.
  // Call it before the program is reaped.
  virtual void stop_vm_process(pid_t vm_pid, pid_t program_pid) = 0;
};

// The process exists and has not ended: one that ended but was never reaped (a zombie) does
// not count. start, when given, gets its start in clock ticks since boot.
bool process_running(pid_t pid, long long* start = nullptr);

// fork and exec; the child leads a process group of its own so that it can be killed with
// whatever it started.
class POSIX_RUNNER : public PROCESS_RUNNER {
 public:
  int start(const std::vector<std::string>& argv, const std::string& directory,
            const std::string& output, pid_t& pid, std::string& error) override;
  bool poll(pid_t pid, PROCESS_END& end) override;
  void kill_all(pid_t pid) override;
  void stop_vm_process(pid_t vm_pid, pid_t program_pid) override;
};

#endif
