// Snapshots of the process table from /proc, CPU time of process trees and signalling the
// program's own descendants. Each query builds its own snapshot; nothing is cached or shared.
#ifndef TARVANE_LIB_PROC_UTILS_H
#define TARVANE_LIB_PROC_UTILS_H

#include <map>
#include <vector>

struct PROCESS_RECORD {
  int pid = 0;
  int parent_pid = 0;
  double user_time = 0;    // seconds
  double kernel_time = 0;  // seconds
  bool visited = false;    // already counted by the current walk
  std::vector<int> children;  // ascending pid order
};

// One snapshot, keyed and ordered by pid.
typedef std::map<int, PROCESS_RECORD> PROCESS_TABLE;

// Fills an empty table from proc_dir (normally /proc) and links children to parents.
// Unreadable or malformed entries are skipped. Without a readable proc_dir it writes
// "procinfo_setup(): can't open /proc" to standard error and leaves the table empty.
// Always returns 0.
int procinfo_setup(PROCESS_TABLE& table, const char* proc_dir = "/proc");

// User plus kernel seconds of pid and all its descendants in table (marks them visited);
// 0 when pid is not in the table.
double cpu_seconds_in_table(PROCESS_TABLE& table, int pid);
// All descendants of pid in table, depth first, pre-order, children in ascending pid order.
void descendants_in_table(PROCESS_TABLE& table, int pid, std::vector<int>& pids);

// cpu_seconds_in_table for pid on the host now. Where the kernel lists each thread's children
// (proc_dir/PID/task/TID/children) only pid's own tree is read, so the cost follows the tree's
// size; elsewhere a fresh snapshot of the whole of proc_dir is taken.
double cpu_seconds_of_tree(int pid, const char* proc_dir = "/proc");
// The same always through a fresh snapshot.
double cpu_seconds_by_scan(int pid, const char* proc_dir = "/proc");
// descendants_in_table on a fresh snapshot of /proc.
void list_descendants(int pid, std::vector<int>& pids);

// SIGCONT (resume) or SIGSTOP to every descendant of this process; results ignored.
void signal_own_descendants(bool resume);

// pid 0: SIGTERM to every descendant of this process. Otherwise SIGTERM to pid, then up to
// 10 one-second waits while any of this process's descendants is still an unreaped child
// (exited ones are reaped), then SIGTERM to every descendant, old and new. A negative pid is
// never signalled itself.
void terminate_own_descendants(int pid);

// SIGKILL to pid: 0, or -164 when it cannot be sent or pid is 0 or below (which would reach a
// process group or every process of the user).
int kill_pid(int pid);

// When pid started, in clock ticks since boot (field 22 of its stat line): with the pid, what
// tells one process from a later one given the same pid. 0 when it cannot be read (no such
// process, no /proc).
unsigned long long process_start_time(int pid, const char* proc_dir = "/proc");

// False only when pid is 0 or below or signal 0 reports no such process; a process that may
// not be signalled still counts as alive.
bool pid_alive(int pid);

// A close-on-exec descriptor that stays bound to pid's process after its id is given to
// another and becomes readable when it exits (a pidfd); -1 when pid is 0 or below, is gone,
// or the kernel has no such descriptor.
int open_process_descriptor(int pid);
// open_process_descriptor, when process_handle_alive can be asked of it.
int open_process_handle(int pid);
// pid_alive for the process a descriptor of open_process_handle stands for, whatever has
// since been given its id: false once it is reaped or the descriptor is not open.
bool process_handle_alive(int handle);

#endif
