// What /proc tells about one running process: the CPU time it used itself (its children not
// counted) and its resident memory.
#ifndef TARVANE_BENCH_PROC_FIGURES_H
#define TARVANE_BENCH_PROC_FIGURES_H

#include <sys/types.h>

#include <string>
#include <vector>

struct PROCESS_FIGURES {
  char state = '?';
  // utime + stime of all its threads, in clock-tick steps (fields 14 and 15 of stat).
  double cpu_seconds = 0;
  // The same time to the nanosecond, summed over the live threads' schedstat; -1 when the
  // kernel keeps no such figure.
  double exact_cpu_seconds = -1;
  // The main thread's share of it.
  double main_thread_cpu_seconds = -1;
  long peak_resident_kb = -1;  // VmHWM
  long resident_kb = -1;       // VmRSS
};

// False when the process is gone or is a zombie, which has no memory figures left.
bool read_process_figures(pid_t pid, PROCESS_FIGURES& figures);

// The state letter and the utime/stime fields of one stat line (the command name may hold
// blanks and parentheses). False when the line has too few fields.
bool parse_stat_line(const std::string& line, char& state, unsigned long long& utime_ticks,
                     unsigned long long& stime_ticks);

// A "Name:   1234 kB" field of a status file, or -1.
long status_field_kb(const std::string& status, const char* name);

// Starts args (looked up on PATH) in environment, standard input from /dev/null, standard output
// and error appended to output; -1 when it cannot be started.
pid_t spawn_logged(std::vector<std::string> args, const std::vector<std::string>& environment,
                   const std::string& output);
// This process's environment, for spawn_logged.
std::vector<std::string> own_environment();

// The children of parent whose command name is name.
std::vector<pid_t> child_processes(pid_t parent, const std::string& name);

#endif
