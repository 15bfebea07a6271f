// bench/run: the program and a bare poller (bench/bare_poller.c) side by side, at the same
// moment, on the VirtualBox and client stand-ins, and one table of what each costs. A
// benchmark, not a test: it prints figures and the targets they are held against, and fails
// only when a run could not be made. See bench/README.md.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "bench/bench_guest.h"
#include "bench/proc_figures.h"
#include "lib/proc_utils.h"
#include "sim/client/json_reader.h"
#include "sim/vbox/testkit.h"
#include "sim/vbox/text_record.h"
#include "tests/temp_dir.h"

extern char** environ;

namespace {

// Wall time, because the client's report gives its start times on this clock and the latencies
// subtract those from the moments the calls were seen.
double wall_now() {
  timeval now;
  gettimeofday(&now, nullptr);
  return now.tv_sec + now.tv_usec / 1e6;
}

// For periods, deadlines and durations, which must not jump when the system's clock is set.
double mono_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// Whether the read worked is not reported; callers take an empty text to mean that there is
// nothing to see yet, as with a log that does not exist so far.
std::string read_text(const std::string& path) {
  std::string text;
  simvbox::read_text_file(path, text);
  return text;
}

struct OPTIONS {
  std::string build_dir;
  int passes = 40;         // measured passes of each round of the steady run
  int rounds = 3;          // steady runs one after the other; the table gives their medians
  std::string readme;      // a README whose sample table is replaced with this run's
  int requests = 10;       // suspend, resume and quit requests each (one quit a run)
  bool big_log = true;     // the peak-RSS run with a 100 MB VM log
  int idle_processes = 1000;  // added to the host's table for the tree-CPU figure
};

// The environment of this process with the stand-in first on PATH and VBOX_USER_HOME set.
std::vector<std::string> environment_for(const simvbox::SIM_HOME& home) {
  std::vector<std::string> environment;
  // Both variables are left out of the copy and added once below, so the child does not receive
  // two entries of one name and have to choose between them.
  for (char** entry = environ; *entry; ++entry) {
    if (strncmp(*entry, "VBOX_USER_HOME=", 15) != 0 && strncmp(*entry, "PATH=", 5) != 0) {
      environment.push_back(*entry);
    }
  }
  const char* path = getenv("PATH");
  environment.push_back("PATH=" + simvbox::SIM_HOME::bin_dir() + ":" + (path ? path : "/usr/bin:/bin"));
  environment.push_back("VBOX_USER_HOME=" + home.path());
  return environment;
}

// Ends a child (SIGINT first, so the client stand-in ends its program and writes its report).
void stop_child(pid_t& pid, int first_signal = SIGINT) {
  // pid is a reference and becomes -1 once the child is reaped. A second call, such as the one
  // from the destructor of CLIENT_RUN, then returns here and cannot signal a process that has
  // since been given the same number.
  if (pid <= 0) return;
  kill(pid, first_signal);
  // 100 tries of 50 ms give the child about 5 s to end by itself before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    usleep(50000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// ---- every VBoxManage invocation of a stand-in home, stamped when it appears ----

struct CALL {
  double wall = 0, mono = 0;
  std::vector<std::string> args;
  bool has(const char* word) const { return std::find(args.begin(), args.end(), word) != args.end(); }
};

// One inotify descriptor serves the journals of all homes. watch returns an index that stays valid
// because feeds are only ever appended. A reference from calls does not last as long: a later
// watch may move the feeds, and a later wait may move the calls inside them.
class JOURNALS {
 public:
  JOURNALS() : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~JOURNALS() { close(inotify_); }
  int watch(const simvbox::SIM_HOME& home) {
    std::string path = home.path() + "/simvbox-journal.txt";
    // inotify can watch only a file that exists, so the journal is created here if need be. It is
    // not truncated, and reading begins at offset 0, so lines already in it are taken in as well.
    close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    FEED feed;
    feed.path = path;
    feed.watch = inotify_add_watch(inotify_, path.c_str(), IN_MODIFY);
    feeds_.push_back(feed);
    return static_cast<int>(feeds_.size()) - 1;
  }
  // Waits up to timeout seconds for new lines and takes them in.
  void wait(double timeout) {
    pollfd ready = {inotify_, POLLIN, 0};
    // The extra millisecond rounds up: 0.0004 s would become 0 ms, and a caller waiting for a
    // close deadline would spin. A timeout of zero or less just looks and returns.
    poll(&ready, 1, timeout <= 0 ? 0 : static_cast<int>(timeout * 1000) + 1);
    char events[4096];
    // The events serve only to wake this up. They are drained until the non-blocking read fails,
    // and then every feed is read, whichever file changed.
    while (read(inotify_, events, sizeof(events)) > 0) {
    }
    // The stamps are taken once for all feeds, so lines that arrive together share one moment. The
    // time is when a line was noticed, slightly after it was written.
    double wall = wall_now(), mono = mono_now();
    for (FEED& feed : feeds_) take_lines(feed, wall, mono);
  }
  const std::vector<CALL>& calls(int feed) const { return feeds_[feed].calls; }

 private:
  struct FEED {
    std::string path;
    int watch = -1;
    off_t offset = 0;
    std::string partial;
    std::vector<CALL> calls;
  };
  static void take_lines(FEED& feed, double wall, double mono) {
    int fd = open(feed.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    ssize_t count;
    // The file is opened anew each time, so the position is kept in feed.offset and pread
    // continues from there.
    while ((count = pread(fd, buffer, sizeof(buffer), feed.offset)) > 0) {
      feed.offset += count;
      feed.partial.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
    size_t line_end;
    // Only whole lines become calls. A line caught half written stays in partial and is completed
    // by a later read.
    while ((line_end = feed.partial.find('\n')) != std::string::npos) {
      CALL call;
      call.wall = wall;
      call.mono = mono;
      call.args = simvbox::parse_journal_line(feed.partial.substr(0, line_end));
      feed.partial.erase(0, line_end + 1);
      feed.calls.push_back(call);
    }
  }
  int inotify_;
  std::vector<FEED> feeds_;
};

// ---- what /proc says about a process and its threads ----

struct THREAD_COUNTS {
  double cpu_seconds = 0;  // schedstat, to the nanosecond
  long voluntary = 0, involuntary = 0;
};

// Counters since the start of the process, so a cost is the difference of two samples. Threads are
// keyed by thread id to be matched between them.
struct PROCESS_SAMPLE {
  double mono = 0;
  double cpu_seconds = 0;
  long peak_kb = -1;
  std::map<int, THREAD_COUNTS> threads;
};

long status_number(const std::string& status, const char* name) {
  // Finds the first place where name occurs and reads the number behind it, as atol skips the
  // blanks in between. The result is -1 when the name is missing, which is also what an unreadable
  // file gives.
  size_t at = status.find(name);
  return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(name));
}

bool sample_process(pid_t pid, PROCESS_SAMPLE& sample) {
  // Cleared first, so a failed call leaves no figures of an earlier sample behind.
  sample = PROCESS_SAMPLE();
  sample.mono = mono_now();
  std::string base = "/proc/" + std::to_string(pid);
  DIR* tasks = opendir((base + "/task").c_str());
  if (!tasks) return false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string task = base + "/task/" + entry->d_name;
    THREAD_COUNTS counts;
    // The first field of schedstat is the time spent on a CPU in nanoseconds; atof stops at the
    // blank after it.
    counts.cpu_seconds = atof(read_text(task + "/schedstat").c_str()) / 1e9;
    std::string status = read_text(task + "/status");
    // This name is also the tail of "nonvoluntary_ctxt_switches:". The search still finds the
    // right line because the kernel prints the voluntary count first.
    counts.voluntary = status_number(status, "voluntary_ctxt_switches:");
    counts.involuntary = status_number(status, "nonvoluntary_ctxt_switches:");
    sample.cpu_seconds += counts.cpu_seconds;
    sample.threads[atoi(entry->d_name)] = counts;
  }
  closedir(tasks);
  // VmHWM is the highest resident size the process has had so far, in kB, so the last sample
  // already covers the earlier ones.
  sample.peak_kb = status_number(read_text(base + "/status"), "VmHWM:");
  // A process that ended while it was being read may leave no thread entries, and that counts as
  // no sample.
  return !sample.threads.empty();
}

// ---- statistics ----

double median(std::vector<double> values) {
  // NaN stands for "not measured" throughout: number and ms print it as a dash, and a target held
  // against it is not met.
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
double mean(const std::vector<double>& values) {
  return values.empty() ? NAN : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // The nearest rank, without interpolation: of 10 values at p = 0.95, ceil(9.5) - 1 = 9 is the
  // index of the largest. The line below keeps the index inside the vector.
  size_t index = static_cast<size_t>(std::ceil(p * values.size())) - 1;
  return values[std::min(index, values.size() - 1)];
}
double maximum(const std::vector<double>& values) {
  return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

// The passes whose position modulo 10 costs most are the tenth passes (the program does its
// tenth-pass work on them); the rest are ordinary.
void split_tenth(const std::vector<double>& costs, std::vector<double>& tenth, std::vector<double>& ordinary) {
  int heaviest = 0;
  double heaviest_cost = -1;
  // Passes 3, 13, 23 and so on form the group of residue 3. Groups are compared by their medians
  // so that a single slow pass does not decide which one is the heaviest. An empty group has the
  // median NaN, which is greater than nothing and is never chosen.
  for (int residue = 0; residue < 10; ++residue) {
    std::vector<double> group;
    for (size_t i = residue; i < costs.size(); i += 10) group.push_back(costs[i]);
    double cost = median(group);
    if (cost > heaviest_cost) {
      heaviest_cost = cost;
      heaviest = residue;
    }
  }
  for (size_t i = 0; i < costs.size(); ++i) (static_cast<int>(i % 10) == heaviest ? tenth : ordinary).push_back(costs[i]);
}

// ---- the runs ----

const char STEADY_JOB[] =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <completion_trigger_file>completion.txt</completion_trigger_file>\n"
    "</vbox_job>\n";

// The steady job plus a temporary-exit trigger file, which the second of the ending runs writes
// from its guest.
const char ENDING_JOB[] =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <completion_trigger_file>completion.txt</completion_trigger_file>\n"
    "  <temporary_exit_trigger_file>temporary_exit.txt</temporary_exit_trigger_file>\n"
    "</vbox_job>\n";

// One client with a VirtualBox home and a work directory of its own. The destructor's body stops
// the client before the two directories, as members, are destroyed, so the client does not lose
// them while it still runs.
struct CLIENT_RUN {
  simvbox::SIM_HOME home;
  TEMP_DIR work;
  pid_t client = -1;
  pid_t program = -1;
  int journal = -1;
  std::string report() const { return work.file("report.json"); }
  std::string log() const { return work.file("slot/stderr.txt"); }

  bool start(const OPTIONS& o, JOURNALS& journals, const std::string& guest, std::vector<std::string> extra,
             const char* job = STEADY_JOB) {
    // The journal is watched before the client is started, so that the first commands are stamped
    // when they appear too.
    journal = journals.watch(home);
    if (!work.write("task/vbox_job.xml", job) || !work.write("task/vm_image.vdi", guest)) return false;
    std::vector<std::string> args = {o.build_dir + "/sim/vorna-client", "--no-live", "--slot", work.file("slot"),
                                     "--program", o.build_dir + "/tarvane", "--report", report(),
                                     "--checkpoint-period", "100000"};
    // The options of the caller go in before the task directory, which has to be the last
    // argument.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(work.file("task"));
    client = spawn_logged(args, environment_for(home), work.file("client.txt"));
    return client > 0;
  }
  // The program's pid once the client has started it (the current one after restarts).
  pid_t find_program() {
    std::vector<pid_t> found = child_processes(client, "tarvane");
    // When no child is found, program keeps the last pid seen while the return value is -1, so
    // callers have to test the return value.
    if (!found.empty()) program = found[0];
    return found.empty() ? -1 : program;
  }
  // Relies on the wording of a line in the program's log. If that line is changed, steady_run
  // never starts its pollers and ends with too few samples.
  bool loop_running() const { return read_text(log()).find("Setting checkpoint interval to") != std::string::npos; }
  ~CLIENT_RUN() { stop_child(client); }
};

// samples and children grow together: children[i] counts the commands seen after sample i, so its
// last element is still being counted. next_sample is 0 while no sample is due.
struct SIDE {  // the program or the poller in the steady run
  pid_t pid = -1;
  std::vector<double> pass_starts;  // monotonic
  std::vector<PROCESS_SAMPLE> samples;
  std::vector<int> children;        // VBoxManage runs between two samples
  double next_sample = 0;
};

// The result of one round. NaN, or -1 for the memory figures, remains where a value could not be
// measured.
struct STEADY_FIGURES {
  std::vector<double> program_cpu, poller_cpu, ticking_cpu;  // seconds a pass
  std::vector<int> program_children, poller_children, ticking_children;
  double program_period = NAN, poller_period = NAN;
  long program_peak_kb = -1, poller_peak_kb = -1;
  std::vector<std::string> wakeups;  // "process thread: per second, per pass"
  // Seconds a pass (means) of single threads: the program's two, the bare poller's one, and
  // poller+'s main thread and ticking thread.
  double program_main_cpu = NAN, program_timer_cpu = NAN, poller_main_cpu = NAN;
  double ticking_main_cpu = NAN, ticking_tick_cpu = NAN;
  double main_wakeups_per_pass = NAN, poller_wakeups_per_pass = NAN;
};

double period_of(const std::vector<double>& starts, size_t from) {
  if (starts.size() < from + 2) return NAN;
  // The mean distance between passes from index from onwards. With 10 starts and from = 3 there
  // are 10 - 1 - 3 = 6 intervals between starts[3] and the last one.
  return (starts.back() - starts[from]) / (starts.size() - 1 - from);
}

enum WHO { PROGRAM, POLLER, TICKING };

void describe_wakeups(WHO who, const SIDE& side, STEADY_FIGURES& f) {
  static const char* const names[] = {"program", "poller", "poller+"};
  // Everything here is the difference between the first and the last sample. The caller must have
  // at least two of them, or passes would be 0; steady_run insists on three.
  const PROCESS_SAMPLE& a = side.samples.front();
  const PROCESS_SAMPLE& b = side.samples.back();
  double seconds = b.mono - a.mono;
  double passes = side.samples.size() - 1;
  int other = 0;
  for (const auto& thread : b.threads) {
    auto before = a.threads.find(thread.first);
    // A thread that started after the first sample has nothing to subtract from and is left out.
    if (before == a.threads.end()) continue;
    // A voluntary switch is a thread giving up the CPU to wait, so the count stands for how often
    // it was woken again. Involuntary switches are preemptions by other load and are reported
    // apart.
    long woken = thread.second.voluntary - before->second.voluntary;
    long preempted = thread.second.involuntary - before->second.involuntary;
    double cpu = (thread.second.cpu_seconds - before->second.cpu_seconds) / passes;
    // On Linux the main thread's id equals the process id.
    bool main_thread = thread.first == side.pid;
    std::string name = main_thread ? "main thread" : "thread " + std::to_string(++other);
    if (who == PROGRAM && !main_thread) name = "timer thread";
    char line[200];
    snprintf(line, sizeof(line), "%-7s %-13s %6.2f a second, %5.2f a pass (and %ld preempted)", names[who],
             name.c_str(), woken / seconds, woken / passes, preempted);
    f.wakeups.push_back(line);
    if (who == PROGRAM) (main_thread ? f.program_main_cpu : f.program_timer_cpu) = cpu;
    if (who == PROGRAM && main_thread) f.main_wakeups_per_pass = woken / passes;
    if (who == POLLER && main_thread) {
      f.poller_main_cpu = cpu;
      f.poller_wakeups_per_pass = woken / passes;
    }
    if (who == TICKING) (main_thread ? f.ticking_main_cpu : f.ticking_tick_cpu) = cpu;
  }
}

// Per-pass figures from samples taken half a second after each pass began.
void collect(const SIDE& side, std::vector<double>& cpu, std::vector<int>& children) {
  // Each cost needs two samples, so 4 samples give 3 costs. Dropping the unfinished count below
  // leaves 3 counts for the same passes.
  for (size_t i = 1; i < side.samples.size(); ++i) {
    cpu.push_back(side.samples[i].cpu_seconds - side.samples[i - 1].cpu_seconds);
  }
  // The last count runs on past the last sample.
  if (side.children.size() > 1) children.assign(side.children.begin(), side.children.end() - 1);
}

bool steady_run(const OPTIONS& o, JOURNALS& journals, CLIENT_RUN& run, STEADY_FIGURES& f,
                const std::function<void()>& beside) {
  // The guest outlasts the measured passes by 40 s for start-up and settling. With 40 passes it
  // logs for 80 s, the loop below gives up after 110 s and the client's own limit is 140 s.
  int seconds = o.passes + 40;
  if (!run.start(o, journals, bench_guest_script(seconds, "hang\n"),
                 {"--time-limit", std::to_string(seconds + 60)})) {
    return false;
  }
  SIDE program, poller, ticking;  // ticking: the poller with a 10 Hz thread
  pid_t poller_pid = -1, ticking_pid = -1;
  std::string uuid;
  size_t seen = 0;
  // The first three passes of each side are not sampled, which keeps start-up costs out of the
  // figures.
  const int settle = 3;
  double give_up = mono_now() + seconds + 30;
  while (mono_now() < give_up) {
    double now = mono_now();
    double wait = 0.2;
    // Sleeps until the nearest sample is due, at most 0.2 s. A sample taken late would reach into
    // the next pass and move cost from one pass to another.
    for (SIDE* side : {&program, &poller, &ticking}) {
      if (side->next_sample > 0) wait = std::min(wait, side->next_sample - now);
    }
    journals.wait(wait);
    // Lets the caller look after the request run, which goes on during the rounds.
    beside();
    now = mono_now();
    const std::vector<CALL>& calls = journals.calls(run.journal);
    for (; seen < calls.size(); ++seen) {
      const CALL& call = calls[seen];
      // The pollers name the VM by its UUID, which tells their calls from the program's, and
      // --nologo marks the one with the ticking thread. Until the UUID is known no poller runs, so
      // every call counts as the program's.
      bool from_poller = !uuid.empty() && call.has(uuid.c_str());
      SIDE& side = !from_poller ? program : call.has("--nologo") ? ticking : poller;
      // Counted before the filter on showvminfo, so commands of any kind are included, each
      // charged to the latest sample.
      if (!side.samples.empty()) side.children.back() += 1;
      if (!call.has("showvminfo")) continue;
      if (!from_poller && program.pid < 0) {
        // The program may also ask for the VM's state while it sets up. Such calls do not count as
        // passes until its log shows that the loop is running.
        if (!run.loop_running() || run.find_program() <= 0) continue;
        program.pid = run.program;
      }
      side.pass_starts.push_back(call.mono);
      // Half a second into a pass of one second its command should be finished and the next one
      // not begun, so two samples in a row enclose the cost of one pass. The fourth pass is the
      // first to be sampled.
      if (side.pass_starts.size() > static_cast<size_t>(settle)) side.next_sample = call.mono + 0.5;
    }
    // The poller starts beside the program once its loop runs, on the program's own VM.
    if (program.pid > 0 && poller_pid < 0) {
      // This call is written to the journal as well, but the program has no samples yet, so it is
      // not counted among its children.
      simvbox::RUN_RESULT vms = run.home.run({"-q", "list", "vms"});
      size_t open = vms.output.find('{'), close = vms.output.find('}');
      if (open == std::string::npos || close == std::string::npos) return false;
      uuid = vms.output.substr(open + 1, close - open - 1);
      // For 40 measured passes a poller needs 3 settling passes and 41 samples, 44 in all; it gets
      // 40 + 3 + 3 = 46 so that it does not end before its last sample.
      poller_pid = spawn_logged({o.build_dir + "/bench/bench_bare_poller", uuid, std::to_string(o.passes + settle + 3)},
                         environment_for(run.home), run.work.file("poller.txt"));
      poller.pid = poller_pid;
      ticking_pid = spawn_logged({o.build_dir + "/bench/bench_bare_poller", uuid, std::to_string(o.passes + settle + 3), "--tick"},
                          environment_for(run.home), run.work.file("ticking.txt"));
      ticking.pid = ticking_pid;
    }
    for (SIDE* side : {&program, &poller, &ticking}) {
      if (side->next_sample <= 0 || now < side->next_sample || side->pid <= 0) continue;
      // Cleared before sampling, so a process that cannot be read is tried again at its next pass
      // and not on every turn of the loop.
      side->next_sample = 0;
      PROCESS_SAMPLE sample;
      if (sample_process(side->pid, sample)) {
        side->samples.push_back(sample);
        side->children.push_back(0);
      }
    }
    size_t enough = static_cast<size_t>(o.passes);
    // One sample more than the passes asked for, because costs are differences between neighbours.
    if (program.samples.size() > enough && poller.samples.size() > enough && ticking.samples.size() > enough) break;
    if (poller_pid > 0 && waitpid(poller_pid, nullptr, WNOHANG) == poller_pid) {
      // The poller is reaped now. 0 keeps it from being signalled below and, being unequal to -1,
      // from being started a second time.
      poller_pid = 0;  // done, or failed
      if (poller.samples.size() <= static_cast<size_t>(o.passes)) break;
    }
  }
  if (program.samples.size() < 3 || poller.samples.size() < 3 || ticking.samples.size() < 3) {
    fprintf(stderr, "bench/run: the steady run gave too few samples (program %zu, pollers %zu, %zu)\n%s\n",
            program.samples.size(), poller.samples.size(), ticking.samples.size(),
            read_text(run.work.file("client.txt")).c_str());
    return false;
  }
  collect(program, f.program_cpu, f.program_children);
  collect(poller, f.poller_cpu, f.poller_children);
  collect(ticking, f.ticking_cpu, f.ticking_children);
  // The program's first intervals still hold the end of its start-up and are skipped. The poller
  // runs nothing but its loop, so all of its passes count.
  f.program_period = period_of(program.pass_starts, settle);
  f.poller_period = period_of(poller.pass_starts, 0);
  f.program_peak_kb = program.samples.back().peak_kb;
  f.poller_peak_kb = poller.samples.back().peak_kb;
  describe_wakeups(PROGRAM, program, f);
  describe_wakeups(POLLER, poller, f);
  describe_wakeups(TICKING, ticking, f);
  if (poller_pid > 0) stop_child(poller_pid, SIGTERM);
  if (ticking_pid > 0) stop_child(ticking_pid, SIGTERM);
  stop_child(run.client);
  return true;
}

// ---- requests: suspend, resume and quit, and the starts they lead to ----

struct LATENCIES {
  std::vector<double> suspend, resume, quit, fresh_start, restart;
  std::vector<double> replayed_fresh_start, replayed_restart;  // the same commands from a shell script
};

std::string requests_timeline(int runs) {
  std::string timeline;
  for (int n = 1; n <= runs; ++n) {
    char entries[200];
    // The loop runs about 3 s after the program starts.
    // Each run puts its requests at another moment of the program's pass, spread evenly over
    // the runs. They lie more than a pass apart: a suspend undone before the next pass is never
    // seen, and needs no pause.
    double phase = std::fmod(n * 0.383, 1.0);
    // For run 1 the phase is 0.383: suspend at 5.38, resume at 7.6 + 0.673 = 8.27 and quit at 10.2
    // + 0.993 = 11.19. Whatever the phase, the moments stay at least 1.6 s apart, since a suspend
    // comes before 6.0 and a resume not before 7.6, and likewise for resume and quit.
    snprintf(entries, sizeof(entries), "run %d at %.2f suspend\nrun %d at %.2f resume\nrun %d at %.2f quit\n", n,
             5 + phase, n, 7.6 + std::fmod(phase + 0.29, 1.0), n, 10.2 + std::fmod(phase + 0.61, 1.0));
    timeline += entries;
  }
  return timeline;
}

// The first call at or after wall time t and before until that carries every word, as seconds
// after t; NaN when there is none.
double first_after(const std::vector<CALL>& calls, double t, double until, std::vector<const char*> words) {
  for (const CALL& call : calls) {
    // The half millisecond allows for a call stamped a touch before t, so the result can be
    // slightly below zero.
    if (call.wall + 0.0005 < t) continue;
    // Calls are kept in the order they were seen, so nothing later can lie inside the window.
    if (call.wall > until) break;
    bool all = true;
    for (const char* word : words) all = all && call.has(word);
    if (all) return call.wall - t;
  }
  return NAN;
}

bool latencies_from(const CLIENT_RUN& run, const std::vector<CALL>& calls, LATENCIES& l) {
  JSON_VALUE report;
  std::string error;
  if (!parse_json(read_text(run.report()), report, error)) {
    fprintf(stderr, "bench/run: no report from the request run: %s\n", error.c_str());
    return false;
  }
  const JSON_VALUE& runs = report["runs"];
  for (size_t i = 0; i < runs.size(); ++i) {
    double started = runs[i]["started_at"].number();
    // The window reaches half a second past the end of the run, for lines that are noticed late.
    double ended = started + runs[i]["duration"].number() + 0.5;
    double start = first_after(calls, started, ended, {"startvm"});
    // The first run finds an empty slot and has to create the VM; later runs continue in the same
    // slot. The two are different work and are kept apart.
    if (!std::isnan(start)) (i == 0 ? l.fresh_start : l.restart).push_back(start);
    const JSON_VALUE& control = runs[i]["control"];
    for (size_t c = 0; c < control.size(); ++c) {
      // A request that was never sent has no moment to measure from. One that was sent but led to
      // no command is pushed as NaN, so that the table can count it as unseen.
      if (control[c]["sent"].is_null()) continue;
      double sent = started + control[c]["sent"].number();
      const std::string& action = control[c]["action"].text();
      if (action == "suspend") l.suspend.push_back(first_after(calls, sent, ended, {"controlvm", "pause"}));
      if (action == "resume") l.resume.push_back(first_after(calls, sent, ended, {"controlvm", "resume"}));
      if (action == "quit") l.quit.push_back(first_after(calls, sent, ended, {"controlvm", "poweroff"}));
    }
  }
  return true;
}

// ---- the ends of a task: a completion, and a temporary exit with its checkpoint ----

struct ENDINGS {
  double exit_after_poweroff = NAN;  // from the completion's power-off command to the program's exit
  double exit_after_vm_end = NAN;    // from the end of the VM's process to the program's exit
  double pause_to_resume = NAN;      // between the checkpoint's pause and resume commands
};

// The wall time the program of the client's first run ended, or NaN.
double first_run_end(const CLIENT_RUN& run) {
  JSON_VALUE report;
  std::string error;
  if (!parse_json(read_text(run.report()), report, error) || report["runs"].size() == 0) return NAN;
  const JSON_VALUE& first = report["runs"][0];
  return first["started_at"].number() + first["duration"].number();
}

// The pointer leads into the vector it was given and is valid only until the journal takes in more
// lines.
const CALL* first_call(const std::vector<CALL>& calls, std::vector<const char*> words, double after = 0) {
  for (const CALL& call : calls) {
    bool all = call.wall >= after;
    for (const char* word : words) all = all && call.has(word);
    if (all) return &call;
  }
  return nullptr;
}

bool ending_runs(const OPTIONS& o, JOURNALS& journals, ENDINGS& e) {
  // Both endings run at the same time, each in its own home and slot. The guests write their
  // trigger files after five seconds and then hang, so it is the program that brings the VM to an
  // end.
  CLIENT_RUN completed, left;
  if (!completed.start(o, journals, bench_guest_script(5, "write completion.txt 0\\n\nhang\n"), {"--time-limit", "60"},
                       ENDING_JOB) ||
      !left.start(o, journals, bench_guest_script(5, "write temporary_exit.txt 1\\n0\\n\nhang\n"), {"--time-limit", "60"},
                  ENDING_JOB)) {
    return false;
  }
  double give_up = mono_now() + 90;
  // The VM's own process: how long it takes to go is the stand-in's part of the end.
  pid_t vm = -1;
  double vm_gone = NAN;
  while ((completed.client > 0 || left.client > 0) && mono_now() < give_up) {
    // The short wait sets the precision of vm_gone, which is noted at the first look that finds
    // the process gone, about 20 ms late at worst on an idle machine.
    journals.wait(0.02);
    for (CLIENT_RUN* run : {&completed, &left}) {
      // A client that has ended is marked with -1, which ends the loop once both are gone and
      // keeps the destructor from signalling its old pid.
      if (run->client > 0 && waitpid(run->client, nullptr, WNOHANG) == run->client) run->client = -1;
    }
    if (vm <= 0) {
      std::string vmprocs = read_text(completed.home.path() + "/simvbox/vmprocs");
      size_t digits = vmprocs.find_first_of("0123456789");
      // The pid is remembered from the first time it appears in the file; from then on only the
      // process itself is watched.
      if (digits != std::string::npos) vm = atoi(vmprocs.c_str() + digits);
    } else if (std::isnan(vm_gone) && !pid_alive(vm)) {
      vm_gone = wall_now();
    }
  }
  // Takes in the lines written since the last wait. After this the journals are not read again
  // here, so the pointers from first_call stay valid.
  journals.wait(0);
  const CALL* poweroff = first_call(journals.calls(completed.journal), {"controlvm", "poweroff"});
  double end = first_run_end(completed);
  if (poweroff) e.exit_after_poweroff = end - poweroff->wall;
  e.exit_after_vm_end = end - vm_gone;
  const std::vector<CALL>& calls = journals.calls(left.journal);
  const CALL* pause = first_call(calls, {"controlvm", "pause"});
  // Searched from the pause onwards, so that an earlier resume cannot be paired with it.
  const CALL* resume = pause ? first_call(calls, {"controlvm", "resume"}, pause->wall) : nullptr;
  if (resume) e.pause_to_resume = resume->wall - pause->wall;
  return true;
}

// Seconds the stand-in takes for one command run from here, the median of three.
double command_seconds(const simvbox::SIM_HOME& home, const std::vector<std::string>& args) {
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    double before = mono_now();
    home.run(args);
    times.push_back(mono_now() - before);
  }
  return median(times);
}

// ---- the same starts replayed by a shell script ----

// The commands one run of the program traced, in order.
struct TRACED_RUN {
  std::vector<std::string> lines;
  size_t start_end = 0;  // lines before this one lead up to the start; it is past the startvm
};

// vbox_trace.txt by the process that wrote it: each entry's header line ends in "(PID): ".
std::vector<TRACED_RUN> traced_runs(const std::string& trace) {
  std::vector<TRACED_RUN> runs;
  std::string pid, last_pid;
  for (const std::string& line : simvbox::split_lines(read_text(trace))) {
    size_t open = line.rfind(" (");
    if (line.size() > 4 && line.compare(line.size() - 3, 3, "): ") == 0 && open != std::string::npos) {
      // For a line ending in " (4711): ", open is the place of the blank before the bracket, and
      // the digits between the brackets are cut out, here "4711".
      pid = line.substr(open + 2, line.size() - 3 - open - 2);
      continue;
    }
    if (line.compare(0, 9, "Command: ") != 0 || pid.empty()) continue;
    // A new pid means that the client has started the program again, so a new run begins.
    if (pid != last_pid) runs.emplace_back();
    last_pid = pid;
    // One command is taken for each header. A "Command: " line with no header of its own before it
    // is ignored.
    pid.clear();
    TRACED_RUN& run = runs.back();
    run.lines.push_back(line.substr(9));
    if (run.start_end == 0 && run.lines.back().find(" startvm ") != std::string::npos) run.start_end = run.lines.size();
  }
  return runs;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // does not loop.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Runs the lines as one /bin/sh script; the seconds from its start to its startvm, or NaN.
double replay_lines(JOURNALS& journals, int feed, const simvbox::SIM_HOME& home, const TEMP_DIR& work,
                    std::vector<std::string> lines, const std::string& from, const std::string& to) {
  std::string script;
  for (std::string& line : lines) {
    replace_all(line, from, to);
    // The script goes on after a command that fails, and all output is thrown away, so what is
    // timed is the commands and little else.
    script += line + " >/dev/null 2>&1\n";
  }
  std::string path = work.file("replay.sh");
  if (!work.write("replay.sh", script)) return NAN;
  double started = wall_now();
  pid_t shell = spawn_logged({"/bin/sh", path}, environment_for(home), work.file("replay.txt"));
  if (shell <= 0) return NAN;
  waitpid(shell, nullptr, 0);
  // The last lines of the journal may not have been taken in yet when the shell ends.
  journals.wait(0.3);
  return first_after(journals.calls(feed), started, wall_now(), {"startvm"});
}

// Each run of the request run's program replayed in order in a home and slot of its own: the
// commands up to its startvm timed, the rest of them run to bring the VM where the next run
// found it.
void replay_starts(JOURNALS& journals, const CLIENT_RUN& run, std::vector<double>& fresh,
                   std::vector<double>& restart) {
  simvbox::SIM_HOME home;
  TEMP_DIR work;
  int feed = journals.watch(home);
  std::string slot = run.work.file("slot");
  std::string copy = work.file("slot");
  std::error_code ignored;
  std::filesystem::create_directories(copy, ignored);
  // The traced commands expect the VM's image in the slot but do not put it there, so it is copied
  // by hand.
  std::filesystem::copy_file(run.work.file("task/vm_image.vdi"), copy + "/vm_image.vdi", ignored);
  std::vector<TRACED_RUN> runs = traced_runs(slot + "/vbox_trace.txt");
  for (size_t i = 0; i < runs.size(); ++i) {
    const TRACED_RUN& r = runs[i];
    // A run without a startvm offers nothing to time, and its commands are not replayed either.
    if (r.start_end == 0) continue;
    std::vector<std::string> start(r.lines.begin(), r.lines.begin() + r.start_end);
    std::vector<std::string> rest(r.lines.begin() + r.start_end, r.lines.end());
    (i == 0 ? fresh : restart).push_back(replay_lines(journals, feed, home, work, start, slot, copy));
    // Not measured. It leaves the VM in the state in which the next run's commands were first
    // given.
    replay_lines(journals, feed, home, work, rest, slot, copy);
  }
}

// ---- the VM's CPU time with a small and a large host process table ----

struct TREE_COST {
  int processes = 0;
  double walk_us = NAN, scan_us = NAN;
};

double microseconds_per_call(const std::function<double()>& call) {
  std::vector<double> times;
  // An odd number of calls, so the median is a time that was really measured; calls slowed by
  // other load do not shift it much.
  for (int i = 0; i < 31; ++i) {
    double before = mono_now();
    call();
    times.push_back((mono_now() - before) * 1e6);
  }
  return median(times);
}

int host_processes() {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = readdir(proc)) count += entry->d_name[0] >= '0' && entry->d_name[0] <= '9';
  closedir(proc);
  return count;
}

TREE_COST tree_cost(pid_t vm) {
  TREE_COST cost;
  // Counted just before the timing, so that the figure in the table belongs to the process table
  // the two methods met.
  cost.processes = host_processes();
  cost.walk_us = microseconds_per_call([&] { return cpu_seconds_of_tree(vm); });
  cost.scan_us = microseconds_per_call([&] { return cpu_seconds_by_scan(vm); });
  return cost;
}

// ---- the table ----

// Everything the table says, printed at the end and, with --readme, put into the README.
std::string report_text;

// Declared apart from its definition because GCC does not accept the attribute after the
// declarator of a definition. It makes the compiler check the arguments against the format.
void emit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* format, ...) {
  // A text longer than 1023 characters is cut there, which matters for anything that joins many
  // values into one call.
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  report_text += line;
}

// buffer must hold at least 32 characters. The result is either buffer or a constant, so callers
// have to use the returned pointer and not buffer itself.
const char* fmt_ms(double seconds, char* buffer) {
  if (std::isnan(seconds)) return "—";
  snprintf(buffer, 32, "%.3f ms", seconds * 1000);
  return buffer;
}

void row(const std::string& name, const std::string& a, const std::string& b, const std::string& ratio,
         const std::string& target) {
  emit("| %-44s | %-17s | %-17s | %-7s | %-30s |\n", name.c_str(), a.c_str(), b.c_str(), ratio.c_str(),
       target.c_str());
}

std::string ms(double seconds) {
  char buffer[32];
  return fmt_ms(seconds, buffer);
}
// The format must contain exactly one conversion for a double, since it is handed to snprintf as
// it is.
std::string number(const char* format, double value) {
  if (std::isnan(value)) return "—";
  char buffer[64];
  snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}
// A comparison with NaN is false, so a figure that could not be measured shows up here as MISSED
// and never as met.
std::string verdict(bool met) { return met ? "met" : "MISSED"; }
// "<= 1.3 x: met" and the like.
std::string held(const char* limit, bool met) { return std::string(limit) + ": " + verdict(met); }

std::vector<double> as_doubles(const std::vector<int>& values) { return std::vector<double>(values.begin(), values.end()); }

// One figure of every round, by a function of the round.
std::vector<double> each_round(const std::vector<STEADY_FIGURES>& rounds,
                               const std::function<double(const STEADY_FIGURES&)>& figure) {
  std::vector<double> values;
  for (const STEADY_FIGURES& f : rounds) values.push_back(figure(f));
  return values;
}

std::string listed(const std::vector<double>& values, const char* format) {
  std::string text;
  for (double v : values) text += (text.empty() ? "" : " ") + number(format, v);
  return text;
}

struct LOAD {
  double one = 0, five = 0;
  int running = 0;
};
LOAD read_load() {
  LOAD load;
  std::string text = read_text("/proc/loadavg");
  // From "0.50 0.40 0.30 2/345 6789" this takes 0.50, 0.40 and 2; %*f passes over the third
  // average. If the file cannot be read, the zeros stay.
  sscanf(text.c_str(), "%lf %lf %*f %d", &load.one, &load.five, &load.running);
  return load;
}

// Replaces what stands between the README's two table markers with table; false when the
// file or a marker is missing.
bool write_readme(const std::string& path, const std::string& table) {
  static const char begin[] = "<!-- bench/run table: written by bench/run --write-readme -->\n";
  static const char end[] = "<!-- end of the bench/run table -->\n";
  std::string text = read_text(path);
  size_t from = text.find(begin);
  // The end marker is searched behind the opening one, so a stray end marker further up is not
  // taken for it. A missing opening marker carries npos on into to.
  size_t to = from == std::string::npos ? from : text.find(end, from);
  if (to == std::string::npos) return false;
  from += strlen(begin);
  text.replace(from, to - from, "```\n" + table + "```\n");
  return simvbox::write_file_atomically(path, text);
}

void usage() {
  fprintf(stderr,
          "usage: bench_run [--long] [--passes N] [--rounds N] [--requests N] [--no-big-log] [--build DIR]\n"
          "                 [--readme FILE]\n"
          "  default: 3 rounds of 40 measured passes, 10 requests of each kind, the 100 MB log run\n"
          "  --long:  3 rounds of 200 passes, 20 requests of each kind\n");
}

}  // namespace

int main(int argc, char** argv) {
  OPTIONS o;
  const char* build = getenv("TARVANE_BUILD_DIR");
  // An empty variable counts as unset. The --build option is read later and overrides both.
  o.build_dir = build && *build ? build : TARVANE_BUILD_DIR_PATH;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--long") {
      o.passes = 200;
      o.requests = 20;
    } else if (a == "--passes" && i + 1 < argc) {
      // At least 20 passes, so that each of the ten groups in split_tenth gets two values. A text
      // that is no number becomes 0 and is raised to 20 too.
      o.passes = std::max(20, atoi(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::max(1, atoi(argv[++i]));
    } else if (a == "--requests" && i + 1 < argc) {
      o.requests = std::max(1, atoi(argv[++i]));
    } else if (a == "--no-big-log") {
      o.big_log = false;
    } else if (a == "--build" && i + 1 < argc) {
      o.build_dir = argv[++i];
    } else if (a == "--readme" && i + 1 < argc) {
      o.readme = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  // Passes the chosen directory on to the child processes and to any code here that looks it up by
  // this variable.
  setenv("TARVANE_BUILD_DIR", o.build_dir.c_str(), 1);
  // Writing to a pipe whose reader has gone then gives an error in place of ending the benchmark.
  signal(SIGPIPE, SIG_IGN);

  int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  LOAD load_before = read_load();
  double bench_start = mono_now();
  fprintf(stderr, "bench/run: %d rounds of %d passes side by side, %d requests of each kind%s...\n", o.rounds,
          o.passes, o.requests, o.big_log ? ", then the 100 MB log run" : "");

  JOURNALS journals;
  CLIENT_RUN requests;
  // The request run goes beside the steady rounds: it only adds a second small program.
  std::string timeline = requests_timeline(o.requests);
  if (!requests.work.write("timeline.txt", timeline) ||
      !requests.start(o, journals, bench_guest_script(60, "hang\n"),
                      {"--restart", "--max-runs", std::to_string(o.requests), "--restart-delay-cap", "0",
                       "--timeline", requests.work.file("timeline.txt"), "--time-limit", "40"})) {
    fprintf(stderr, "bench/run: cannot start the request run\n");
    return 1;
  }
  bool requests_done = false;
  auto follow_requests = [&] {
    // The flag and the pid are tested first, so a client that has been reaped is not waited for
    // again.
    if (!requests_done && requests.client > 0 && waitpid(requests.client, nullptr, WNOHANG) == requests.client) {
      requests.client = -1;
      requests_done = true;
    }
  };
  std::vector<STEADY_FIGURES> rounds;
  for (int r = 0; r < o.rounds; ++r) {
    CLIENT_RUN steady;
    STEADY_FIGURES f;
    if (!steady_run(o, journals, steady, f, follow_requests)) return 1;
    rounds.push_back(f);
  }
  // The rounds may be over before the request run is. The limit is counted from the start of the
  // benchmark, one minute for each run of the program, or 600 s for ten.
  while (!requests_done && mono_now() - bench_start < 60.0 * o.requests) {
    journals.wait(0.2);
    follow_requests();
  }
  journals.wait(0);
  LATENCIES l;
  if (!latencies_from(requests, journals.calls(requests.journal), l)) return 1;
  // The replay reads the trace that the request run left in its slot, so it has to come after that
  // run, while its work directory still exists.
  replay_starts(journals, requests, l.replayed_fresh_start, l.replayed_restart);

  // The tree walk against the full scan, on a VM process tree, with the host's table as it is and
  // with idle processes added; each size measured in three rounds, so the growth is set against
  // the rounds' own spread.
  std::vector<TREE_COST> small_table, large_table;
  double pause_seconds = NAN, take_seconds = NAN, resume_seconds = NAN;  // the stand-in's commands by themselves
  {
    simvbox::SIM_HOME home;
    home.run({"-q", "createvm", "--name", "tree", "--basefolder", home.path() + "/vms", "--register"});
    home.run({"-q", "startvm", "tree", "--type", "headless"});
    pid_t vm = -1;
    std::string vmprocs = read_text(home.path() + "/simvbox/vmprocs");
    if (!vmprocs.empty()) vm = atoi(vmprocs.c_str() + vmprocs.find_first_of("0123456789"));
    if (vm > 0 && pid_alive(vm)) {
      // Measured before the idle processes are added, in the same home and on the same VM, so that
      // the size of the host's table is the main difference between the two sets.
      for (int r = 0; r < 3; ++r) small_table.push_back(tree_cost(vm));
      std::vector<pid_t> idle;
      for (int i = 0; i < o.idle_processes; ++i) {
        pid_t pid = spawn_logged({o.build_dir + "/bench/bench_bare_poller", "--idle"}, environment_for(home), "/dev/null");
        if (pid > 0) idle.push_back(pid);
      }
      // Gives the new processes time to get through their start and fall asleep, as their start-up
      // would disturb the measurement.
      usleep(300000);
      for (int r = 0; r < 3; ++r) large_table.push_back(tree_cost(vm));
      // All are signalled before any is waited for, so they die side by side and not one after the
      // other.
      for (pid_t pid : idle) kill(pid, SIGKILL);
      for (pid_t pid : idle) waitpid(pid, nullptr, 0);
      pause_seconds = command_seconds(home, {"-q", "controlvm", "tree", "pause"});
      take_seconds = command_seconds(home, {"-q", "snapshot", "tree", "take", "bench"});
      resume_seconds = command_seconds(home, {"-q", "controlvm", "tree", "resume"});
    }
  }
  ENDINGS endings;
  if (!ending_runs(o, journals, endings)) fprintf(stderr, "bench/run: cannot start the ending runs\n");

  long big_log_peak_kb = -1;
  double big_log_mb = NAN, big_log_copy_mb = 0;
  if (o.big_log) {
    // 100 MB of boot lines in the VM log before the loop starts (each line gets a 16-byte time
    // stamp there, for the 7 bytes of "rawlog "), then a line a second.
    std::string guest = "#!tarvane-sim-guest\n";
    std::string padding(88, 'x');
    guest.reserve(100u << 20);
    size_t log_bytes = 0;
    for (int i = 0; log_bytes < (100u << 20); ++i) {
      std::string line = "boot line " + std::to_string(i) + " " + padding + "\n";
      guest += "rawlog " + line;
      // The first line counts 101 characters, 117 with the stamp, and the longest 122, so it takes
      // about 860000 lines to fill the 100 MB.
      log_bytes += line.size() + 16;
    }
    for (int s = 1; s <= 60; ++s) guest += "sleep 1\nlog big log guest: second " + std::to_string(s) + "\n";
    guest += "hang\n";
    CLIENT_RUN big;
    if (big.start(o, journals, guest, {"--time-limit", "120"})) {
      double until = mono_now() + 100;
      double loop_seen = -1;
      while (mono_now() < until) {
        journals.wait(0.5);
        if (big.find_program() > 0) {
          PROCESS_SAMPLE sample;
          // The highest reading of all samples is kept, so a program that is started again and
          // begins with a small peak does not hide the earlier one.
          if (sample_process(big.program, sample)) big_log_peak_kb = std::max(big_log_peak_kb, sample.peak_kb);
        }
        if (loop_seen < 0 && big.loop_running()) loop_seen = mono_now();
        // Twelve passes of one second include at least one tenth pass, so the heavier work of that
        // pass is part of the peak.
        if (loop_seen > 0 && mono_now() > loop_seen + 12) break;
      }
      // The VM's own log lies in its folder's Logs/; a copy of it in the slot itself doubles it.
      std::error_code ignored;
      std::string slot = big.work.file("slot");
      for (const auto& entry : std::filesystem::recursive_directory_iterator(slot, ignored)) {
        if (entry.path().filename() != "VBox.log") continue;
        double mb = entry.file_size(ignored) / 1048576.0;
        (entry.path().parent_path() == slot ? big_log_copy_mb : big_log_mb) = mb;
      }
      stop_child(big.client);
    }
  }
  LOAD load_after = read_load();

  // ---- the table: each figure is the median of the rounds' ----
  auto over_rounds = [&](const std::function<double(const STEADY_FIGURES&)>& figure) {
    return median(each_round(rounds, figure));
  };
  double program_median = over_rounds([](const STEADY_FIGURES& f) { return median(f.program_cpu); });
  double ticking_median = over_rounds([](const STEADY_FIGURES& f) { return median(f.ticking_cpu); });
  double poller_median = over_rounds([](const STEADY_FIGURES& f) { return median(f.poller_cpu); });
  double program_mean = over_rounds([](const STEADY_FIGURES& f) { return mean(f.program_cpu); });
  double ticking_mean = over_rounds([](const STEADY_FIGURES& f) { return mean(f.ticking_cpu); });
  // Ratios are taken within each round, where both sides ran at the same moment.
  std::vector<double> floor_ratios =
      each_round(rounds, [](const STEADY_FIGURES& f) { return median(f.program_cpu) / median(f.ticking_cpu); });
  std::vector<double> poller_ratios =
      each_round(rounds, [](const STEADY_FIGURES& f) { return median(f.program_cpu) / median(f.poller_cpu); });
  std::vector<double> main_ratios =
      each_round(rounds, [](const STEADY_FIGURES& f) { return f.program_main_cpu / f.poller_main_cpu; });
  std::vector<double> timer_ratios =
      each_round(rounds, [](const STEADY_FIGURES& f) { return f.program_timer_cpu / f.ticking_tick_cpu; });
  double floor_ratio = median(floor_ratios), main_ratio = median(main_ratios), timer_ratio = median(timer_ratios);
  double program_main = over_rounds([](const STEADY_FIGURES& f) { return f.program_main_cpu; });
  double poller_main = over_rounds([](const STEADY_FIGURES& f) { return f.poller_main_cpu; });
  double program_timer = over_rounds([](const STEADY_FIGURES& f) { return f.program_timer_cpu; });
  double ticking_tick = over_rounds([](const STEADY_FIGURES& f) { return f.ticking_tick_cpu; });
  // The tenth pass is looked for in each round anew, because every round starts its own program
  // and the heavy residue may differ.
  std::vector<double> tenth_ratios = each_round(rounds, [](const STEADY_FIGURES& f) {
    std::vector<double> tenth, ordinary;
    split_tenth(f.program_cpu, tenth, ordinary);
    return median(tenth) / median(ordinary);
  });
  double tenth_ratio = median(tenth_ratios);
  double program_period = over_rounds([](const STEADY_FIGURES& f) { return f.program_period; });
  double poller_period = over_rounds([](const STEADY_FIGURES& f) { return f.poller_period; });
  // The highest round and not the median, because the memory limit is to hold in every one of
  // them.
  double peak_kb = 0;
  for (const STEADY_FIGURES& f : rounds) peak_kb = std::max(peak_kb, static_cast<double>(f.program_peak_kb));
  double poller_peak_kb = over_rounds([](const STEADY_FIGURES& f) { return static_cast<double>(f.poller_peak_kb); });
  double main_wakeups = over_rounds([](const STEADY_FIGURES& f) { return f.main_wakeups_per_pass; });
  double poller_wakeups = over_rounds([](const STEADY_FIGURES& f) { return f.poller_wakeups_per_pass; });
  size_t passes = 0;
  for (const STEADY_FIGURES& f : rounds) passes += f.program_cpu.size();

  emit("bench/run: %d rounds, %zu passes side by side on the stand-ins; %d cores, load %.2f %.2f before, %.2f %.2f "
       "after\n\n",
       o.rounds, passes, cores, load_before.one, load_before.five, load_after.one, load_after.five);
  row("figure", "tarvane", "reference", "ratio", "target");
  emit("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(19, '-').c_str(), std::string(19, '-').c_str(),
       std::string(9, '-').c_str(), std::string(32, '-').c_str());
  row("own CPU a pass, median, against poller+", ms(program_median), ms(ticking_median) + " p+",
      number("%.2f", floor_ratio), held("<= 1.3 x", floor_ratio <= 1.3));
  row("  the same, mean", ms(program_mean), ms(ticking_mean) + " p+", number("%.2f", program_mean / ticking_mean), "");
  row("  against the bare poller, median", ms(program_median), ms(poller_median) + " bare",
      number("%.2f", median(poller_ratios)), "");
  row("main thread a pass (mean), against the poller", ms(program_main), ms(poller_main) + " bare",
      number("%.2f", main_ratio), held("<= 1.5 x", main_ratio <= 1.5));
  double ticking_main = over_rounds([](const STEADY_FIGURES& f) { return f.ticking_main_cpu; });
  row("  poller+'s main thread (two threads)", ms(ticking_main), ms(poller_main) + " bare",
      number("%.2f", ticking_main / poller_main), "");
  row("timer thread a pass (mean), against p+ tick", ms(program_timer), ms(ticking_tick) + " p+",
      number("%.2f", timer_ratio), held("<= 1.15 x", timer_ratio <= 1.15));
  row("own CPU, tenth pass against ordinary (median)", "", "", number("%.2f", tenth_ratio),
      held("<= 3 x", tenth_ratio <= 3));
  // The mean of the first round's counts; the other rounds are not part of this row.
  row("VBoxManage children a pass", number("%.2f", mean(as_doubles(rounds[0].program_children))),
      number("%.2f", mean(as_doubles(rounds[0].poller_children))) + " bare", "", "");
  // A period of 1.0004 s shows as +0.040 % and is within the limit, which allows 0.001 s in either
  // direction.
  row("pass period (median of the rounds' means)", number("%.5f s", program_period),
      number("%.5f s", poller_period) + " bare", number("%+.3f %%", (program_period - 1) * 100),
      held("1 s +- 0.1 %", std::fabs(program_period - 1) <= 0.001));
  row("main thread wake-ups a pass", number("%.2f", main_wakeups), number("%.2f", poller_wakeups) + " bare",
      number("%+.2f", main_wakeups - poller_wakeups), held("<= the poller's + 0.5", main_wakeups <= poller_wakeups + 0.5));
  // The test for more than 0 keeps a peak that was never read from passing as a small one.
  row("peak RSS (highest round)", number("%.1f MB", peak_kb / 1024.0), number("%.1f MB", poller_peak_kb / 1024.0) + " bare",
      "", held("<= 6 MB", peak_kb > 0 && peak_kb <= 6 * 1024));
  if (o.big_log) {
    row("peak RSS, " + number("%.0f MB", big_log_mb) + " VM log at start", number("%.1f MB", big_log_peak_kb / 1024.0),
        "", "", held("<= 6 MB", big_log_peak_kb > 0 && big_log_peak_kb <= 6 * 1024));
    // Judged against the VM's own log: any copy directly in the slot has to stay under a tenth of
    // its size.
    row("  copy of that log in the slot", number("%.1f MB", big_log_copy_mb), "", "",
        held("not doubled", big_log_copy_mb < 0.1 * big_log_mb));
  }
  auto latency_row = [&](const char* name, const std::vector<double>& all, bool target) {
    std::vector<double> values;
    // Requests without an answer are NaN and are taken out first, since sorting needs values that
    // can be ordered. They are not forgiven: a single missing one fails the target.
    for (double v : all) {
      if (!std::isnan(v)) values.push_back(v);
    }
    size_t missing = all.size() - values.size();
    std::string text = number("%.3f s", median(values)) + " / " + number("%.3f s", maximum(values));
    bool met = !values.empty() && missing == 0 && median(values) <= 0.7 && maximum(values) <= 1.2;
    std::string count = "n=" + std::to_string(values.size()) + (missing ? ", " + std::to_string(missing) + " unseen" : "");
    row(name, text, "", count, target ? held("med <= 0.7, max <= 1.2", met) : "");
  };
  latency_row("suspend -> controlvm pause (med / max)", l.suspend, true);
  latency_row("resume -> controlvm resume (med / max)", l.resume, true);
  latency_row("quit -> controlvm poweroff (med / max)", l.quit, true);
  auto start_row = [&](const char* name, const std::vector<double>& program, const std::vector<double>& replayed) {
    double ratio = median(program) / median(replayed);
    row(name, number("%.3f s", median(program)), number("%.3f s", median(replayed)) + " sh",
        number("%.2f", ratio), held("<= 1.5 x", ratio <= 1.5));
  };
  start_row("start -> startvm, fresh slot", l.fresh_start, l.replayed_fresh_start);
  start_row("start -> startvm, restart (median)", l.restart, l.replayed_restart);
  // pause_to_resume ends where the resume command begins, but the VM stays paused until that
  // command has done its work, so the time of one resume is added.
  double paused = endings.pause_to_resume + resume_seconds;
  // The commands by themselves plus 10 ms of the program's own. The row shows the sum without the
  // 10 ms as its reference, which is why they are taken off again there.
  double paused_limit = pause_seconds + take_seconds + resume_seconds + 0.010;
  row("VM paused by a checkpoint", number("%.3f s", paused), number("%.3f s", paused_limit - 0.010) + " cmds",
      number("%+.3f s", paused - paused_limit + 0.010), held("<= the commands + 10 ms", paused <= paused_limit));
  // The fixed pauses of a task's end: 5 s after the VM's removal, 2 s before the process ends.
  const double fixed_pauses = 7;
  row("end of task: VM process gone -> exit", number("%.3f s", endings.exit_after_vm_end),
      number("%.3f s", fixed_pauses) + " fixed", number("%+.3f s", endings.exit_after_vm_end - fixed_pauses),
      held("<= the fixed + 0.5 s", endings.exit_after_vm_end <= fixed_pauses + 0.5));
  row("  from the power-off command", number("%.3f s", endings.exit_after_poweroff), "", "", "");
  auto walk = [](const std::vector<TREE_COST>& costs) {
    std::vector<double> values;
    for (const TREE_COST& cost : costs) values.push_back(cost.walk_us);
    return values;
  };
  auto scan = [](const std::vector<TREE_COST>& costs) {
    std::vector<double> values;
    for (const TREE_COST& cost : costs) values.push_back(cost.scan_us);
    return values;
  };
  for (const std::vector<TREE_COST>* costs : {&small_table, &large_table}) {
    // Nothing was measured when the VM of this part could not be started.
    if (costs->empty()) continue;
    row("VM CPU time read, " + std::to_string(costs->front().processes) + " host processes",
        number("%.0f us walk", median(walk(*costs))), number("%.0f us scan", median(scan(*costs))), "", "");
  }
  if (!small_table.empty() && !large_table.empty()) {
    std::vector<double> small = walk(small_table), large = walk(large_table);
    double base = median(small);
    // A factor turned into a change: 100 us growing to 110 us gives 0.10, a cheaper walk gives a
    // negative number, and the target looks at the size of the change either way.
    double growth = median(large) / base - 1;
    // The margin: the rounds' own spread at either size, and never under 25 %.
    double spread = std::max((maximum(small) - *std::min_element(small.begin(), small.end())) / base,
                             (maximum(large) - *std::min_element(large.begin(), large.end())) / base);
    // With a spread of 0.20 the margin is 0.40; with 0.05 it would be 0.10 and is raised to 0.25.
    // Growth within twice the noise is not taken as an effect of the table's size.
    double margin = std::max(0.25, 2 * spread);
    row("  walk cost growth with the added processes", number("%+.0f %%", growth * 100), "",
        number("+-%.0f %%", margin * 100), held("within the margin", std::fabs(growth) <= margin));
  }
  emit("\nratios of each round: own CPU against poller+ %s; main thread %s; timer thread %s\n",
       listed(floor_ratios, "%.2f").c_str(), listed(main_ratios, "%.2f").c_str(), listed(timer_ratios, "%.2f").c_str());
  emit("\nwake-ups (voluntary context switches) over the measured passes of the first round:\n");
  for (const std::string& line : rounds[0].wakeups) emit("  %s\n", line.c_str());

  // The bare poller does the same work every pass, so a long tail in its costs points to the
  // machine and not to the program.
  double poller_spread = over_rounds([](const STEADY_FIGURES& f) {
    return percentile(f.poller_cpu, 0.95) / median(f.poller_cpu);
  });
  // On 8 cores a one-minute load above 5.6, before or after, counts as busy. The warning is only
  // printed and does not change any verdict.
  bool noisy = load_before.one > cores * 0.7 || load_after.one > cores * 0.7 || poller_spread > 2.5;
  if (noisy) {
    emit("\nWARNING: the machine was busy (load %.2f / %.2f on %d cores; the bare poller's p95 is %.1f x its median):"
         " absolute figures are inflated, the ratios less so.\n",
         load_before.one, load_after.one, cores, poller_spread);
  }
  // Printed before the README is touched, so the figures are not lost when that fails. The running
  // time stands outside report_text and does not go into the README.
  printf("\n%s\nbench/run took %.0f s\n", report_text.c_str(), mono_now() - bench_start);
  if (!o.readme.empty() && !write_readme(o.readme, report_text)) {
    fprintf(stderr, "bench/run: could not write the table into %s\n", o.readme.c_str());
    return 1;
  }
  return 0;
}
