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

double wall_now() {
  timeval now;
  gettimeofday(&now, nullptr);
  return now.tv_sec + now.tv_usec / 1e6;
}

double mono_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

std::string read_text(const std::string& path) {
  std::string text;
  simvbox::read_text_file(path, text);
  return text;
}

struct OPTIONS {
  std::string build_dir;
  int passes = 60;         // measured passes of the steady run
  int requests = 10;       // suspend, resume and quit requests each (one quit a run)
  bool big_log = true;     // the peak-RSS run with a 100 MB VM log
  int idle_processes = 1000;  // added to the host's table for the tree-CPU figure
};

// The environment of this process with the stand-in first on PATH and VBOX_USER_HOME set.
std::vector<std::string> environment_for(const simvbox::SIM_HOME& home) {
  std::vector<std::string> environment;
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
  if (pid <= 0) return;
  kill(pid, first_signal);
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

class JOURNALS {
 public:
  JOURNALS() : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~JOURNALS() { close(inotify_); }
  int watch(const simvbox::SIM_HOME& home) {
    std::string path = home.path() + "/simvbox-journal.txt";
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
    poll(&ready, 1, timeout <= 0 ? 0 : static_cast<int>(timeout * 1000) + 1);
    char events[4096];
    while (read(inotify_, events, sizeof(events)) > 0) {
    }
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
    while ((count = pread(fd, buffer, sizeof(buffer), feed.offset)) > 0) {
      feed.offset += count;
      feed.partial.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
    size_t line_end;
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

struct PROCESS_SAMPLE {
  double mono = 0;
  double cpu_seconds = 0;
  long peak_kb = -1;
  std::map<int, THREAD_COUNTS> threads;
};

long status_number(const std::string& status, const char* name) {
  size_t at = status.find(name);
  return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(name));
}

bool sample_process(pid_t pid, PROCESS_SAMPLE& sample) {
  sample = PROCESS_SAMPLE();
  sample.mono = mono_now();
  std::string base = "/proc/" + std::to_string(pid);
  DIR* tasks = opendir((base + "/task").c_str());
  if (!tasks) return false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string task = base + "/task/" + entry->d_name;
    THREAD_COUNTS counts;
    counts.cpu_seconds = atof(read_text(task + "/schedstat").c_str()) / 1e9;
    std::string status = read_text(task + "/status");
    counts.voluntary = status_number(status, "voluntary_ctxt_switches:");
    counts.involuntary = status_number(status, "nonvoluntary_ctxt_switches:");
    sample.cpu_seconds += counts.cpu_seconds;
    sample.threads[atoi(entry->d_name)] = counts;
  }
  closedir(tasks);
  sample.peak_kb = status_number(read_text(base + "/status"), "VmHWM:");
  return !sample.threads.empty();
}

// ---- statistics ----

double median(std::vector<double> values) {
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

struct CLIENT_RUN {
  simvbox::SIM_HOME home;
  TEMP_DIR work;
  pid_t client = -1;
  pid_t program = -1;
  int journal = -1;
  std::string report() const { return work.file("report.json"); }
  std::string log() const { return work.file("slot/stderr.txt"); }

  bool start(const OPTIONS& o, JOURNALS& journals, const std::string& guest, std::vector<std::string> extra) {
    journal = journals.watch(home);
    if (!work.write("task/vbox_job.xml", STEADY_JOB) || !work.write("task/vm_image.vdi", guest)) return false;
    std::vector<std::string> args = {o.build_dir + "/sim/vorna-client", "--no-live", "--slot", work.file("slot"),
                                     "--program", o.build_dir + "/tarvane", "--report", report(),
                                     "--checkpoint-period", "100000"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(work.file("task"));
    client = spawn_logged(args, environment_for(home), work.file("client.txt"));
    return client > 0;
  }
  // The program's pid once the client has started it (the current one after restarts).
  pid_t find_program() {
    std::vector<pid_t> found = child_processes(client, "tarvane");
    if (!found.empty()) program = found[0];
    return found.empty() ? -1 : program;
  }
  bool loop_running() const { return read_text(log()).find("Setting checkpoint interval to") != std::string::npos; }
  ~CLIENT_RUN() { stop_child(client); }
};

struct SIDE {  // the program or the poller in the steady run
  pid_t pid = -1;
  std::vector<double> pass_starts;  // monotonic
  std::vector<PROCESS_SAMPLE> samples;
  std::vector<int> children;        // VBoxManage runs between two samples
  double next_sample = 0;
};

struct STEADY_FIGURES {
  std::vector<double> program_cpu, poller_cpu, ticking_cpu;  // seconds a pass
  std::vector<int> program_children, poller_children, ticking_children;
  double program_period = NAN, poller_period = NAN;
  long program_peak_kb = -1, poller_peak_kb = -1;
  std::vector<std::string> wakeups;  // "process thread: per second, per pass"
  double program_main_cpu = NAN;        // seconds a pass of the main thread alone
  double main_wakeups_per_pass = NAN;
};

double period_of(const std::vector<double>& starts, size_t from) {
  if (starts.size() < from + 2) return NAN;
  return (starts.back() - starts[from]) / (starts.size() - 1 - from);
}

void describe_wakeups(const char* who, const SIDE& side, STEADY_FIGURES& f, bool program) {
  const PROCESS_SAMPLE& a = side.samples.front();
  const PROCESS_SAMPLE& b = side.samples.back();
  double seconds = b.mono - a.mono;
  double passes = side.samples.size() - 1;
  int other = 0;
  for (const auto& thread : b.threads) {
    auto before = a.threads.find(thread.first);
    if (before == a.threads.end()) continue;
    long woken = thread.second.voluntary - before->second.voluntary;
    long preempted = thread.second.involuntary - before->second.involuntary;
    std::string name = thread.first == side.pid ? "main thread" : "thread " + std::to_string(++other);
    if (program && thread.first != side.pid) name = "timer thread";
    char line[200];
    snprintf(line, sizeof(line), "%-7s %-13s %6.2f a second, %5.2f a pass (and %ld preempted)", who, name.c_str(),
             woken / seconds, woken / passes, preempted);
    f.wakeups.push_back(line);
    if (program && thread.first == side.pid) {
      f.main_wakeups_per_pass = woken / passes;
      f.program_main_cpu = (thread.second.cpu_seconds - before->second.cpu_seconds) / passes;
    }
  }
}

// Per-pass figures from samples taken half a second after each pass began.
void collect(const SIDE& side, std::vector<double>& cpu, std::vector<int>& children) {
  for (size_t i = 1; i < side.samples.size(); ++i) {
    cpu.push_back(side.samples[i].cpu_seconds - side.samples[i - 1].cpu_seconds);
  }
  // The last count runs on past the last sample.
  if (side.children.size() > 1) children.assign(side.children.begin(), side.children.end() - 1);
}

bool steady_run(const OPTIONS& o, JOURNALS& journals, CLIENT_RUN& run, STEADY_FIGURES& f,
                const std::function<void()>& beside) {
  int seconds = o.passes + 40;
  if (!run.start(o, journals, bench_guest_script(seconds, "hang\n"),
                 {"--time-limit", std::to_string(seconds + 60)})) {
    return false;
  }
  SIDE program, poller, ticking;  // ticking: the poller with a 10 Hz thread
  pid_t poller_pid = -1, ticking_pid = -1;
  std::string uuid;
  size_t seen = 0;
  const int settle = 3;
  double give_up = mono_now() + seconds + 30;
  while (mono_now() < give_up) {
    double now = mono_now();
    double wait = 0.2;
    for (SIDE* side : {&program, &poller, &ticking}) {
      if (side->next_sample > 0) wait = std::min(wait, side->next_sample - now);
    }
    journals.wait(wait);
    beside();
    now = mono_now();
    const std::vector<CALL>& calls = journals.calls(run.journal);
    for (; seen < calls.size(); ++seen) {
      const CALL& call = calls[seen];
      bool from_poller = !uuid.empty() && call.has(uuid.c_str());
      SIDE& side = !from_poller ? program : call.has("--nologo") ? ticking : poller;
      if (!side.samples.empty()) side.children.back() += 1;
      if (!call.has("showvminfo")) continue;
      if (!from_poller && program.pid < 0) {
        if (!run.loop_running() || run.find_program() <= 0) continue;
        program.pid = run.program;
      }
      side.pass_starts.push_back(call.mono);
      if (side.pass_starts.size() > static_cast<size_t>(settle)) side.next_sample = call.mono + 0.5;
    }
    // The poller starts beside the program once its loop runs, on the program's own VM.
    if (program.pid > 0 && poller_pid < 0) {
      simvbox::RUN_RESULT vms = run.home.run({"-q", "list", "vms"});
      size_t open = vms.output.find('{'), close = vms.output.find('}');
      if (open == std::string::npos || close == std::string::npos) return false;
      uuid = vms.output.substr(open + 1, close - open - 1);
      poller_pid = spawn_logged({o.build_dir + "/bench/bench_bare_poller", uuid, std::to_string(o.passes + settle + 3)},
                         environment_for(run.home), run.work.file("poller.txt"));
      poller.pid = poller_pid;
      ticking_pid = spawn_logged({o.build_dir + "/bench/bench_bare_poller", uuid, std::to_string(o.passes + settle + 3), "--tick"},
                          environment_for(run.home), run.work.file("ticking.txt"));
      ticking.pid = ticking_pid;
    }
    for (SIDE* side : {&program, &poller, &ticking}) {
      if (side->next_sample <= 0 || now < side->next_sample || side->pid <= 0) continue;
      side->next_sample = 0;
      PROCESS_SAMPLE sample;
      if (sample_process(side->pid, sample)) {
        side->samples.push_back(sample);
        side->children.push_back(0);
      }
    }
    size_t enough = static_cast<size_t>(o.passes);
    if (program.samples.size() > enough && poller.samples.size() > enough && ticking.samples.size() > enough) break;
    if (poller_pid > 0 && waitpid(poller_pid, nullptr, WNOHANG) == poller_pid) {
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
  f.program_period = period_of(program.pass_starts, settle);
  f.poller_period = period_of(poller.pass_starts, 0);
  f.program_peak_kb = program.samples.back().peak_kb;
  f.poller_peak_kb = poller.samples.back().peak_kb;
  describe_wakeups("program", program, f, true);
  describe_wakeups("poller", poller, f, false);
  describe_wakeups("poller+", ticking, f, false);
  if (poller_pid > 0) stop_child(poller_pid, SIGTERM);
  if (ticking_pid > 0) stop_child(ticking_pid, SIGTERM);
  stop_child(run.client);
  return true;
}

// ---- requests: suspend, resume and quit, and the starts they lead to ----

struct LATENCIES {
  std::vector<double> suspend, resume, quit, fresh_start, restart;
};

std::string requests_timeline(int runs) {
  std::string timeline;
  for (int n = 1; n <= runs; ++n) {
    char entries[200];
    // The loop runs about 3 s after the program starts.
    // Each run puts its requests at another moment of the program's pass.
    double phase = std::fmod(n * 0.383, 1.0);
    snprintf(entries, sizeof(entries), "run %d at %.2f suspend\nrun %d at %.2f resume\nrun %d at %.2f quit\n", n,
             5 + phase, n, 6.6 + std::fmod(phase + 0.29, 1.0), n, 8.2 + std::fmod(phase + 0.61, 1.0));
    timeline += entries;
  }
  return timeline;
}

// The first call at or after wall time t and before until that carries every word, as seconds
// after t; NaN when there is none.
double first_after(const std::vector<CALL>& calls, double t, double until, std::vector<const char*> words) {
  for (const CALL& call : calls) {
    if (call.wall + 0.0005 < t) continue;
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
    double ended = started + runs[i]["duration"].number() + 0.5;
    double start = first_after(calls, started, ended, {"startvm"});
    if (!std::isnan(start)) (i == 0 ? l.fresh_start : l.restart).push_back(start);
    const JSON_VALUE& control = runs[i]["control"];
    for (size_t c = 0; c < control.size(); ++c) {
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

// ---- the VM's CPU time with a small and a large host process table ----

struct TREE_COST {
  int processes = 0;
  double walk_us = NAN, scan_us = NAN;
};

double microseconds_per_call(const std::function<double()>& call) {
  std::vector<double> times;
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
  cost.processes = host_processes();
  cost.walk_us = microseconds_per_call([&] { return cpu_seconds_of_tree(vm); });
  cost.scan_us = microseconds_per_call([&] { return cpu_seconds_by_scan(vm); });
  return cost;
}

// ---- the table ----

const char* fmt_ms(double seconds, char* buffer) {
  if (std::isnan(seconds)) return "—";
  snprintf(buffer, 32, "%.3f ms", seconds * 1000);
  return buffer;
}

void row(const char* name, const std::string& a, const std::string& b, const std::string& ratio,
         const std::string& target) {
  printf("| %-44s | %-17s | %-16s | %-7s | %-24s |\n", name, a.c_str(), b.c_str(), ratio.c_str(), target.c_str());
}

std::string ms(double seconds) {
  char buffer[32];
  return fmt_ms(seconds, buffer);
}
std::string number(const char* format, double value) {
  if (std::isnan(value)) return "—";
  char buffer[64];
  snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}
std::string verdict(bool met) { return met ? "met" : "MISSED"; }

std::vector<double> as_doubles(const std::vector<int>& values) { return std::vector<double>(values.begin(), values.end()); }

struct LOAD {
  double one = 0, five = 0;
  int running = 0;
};
LOAD read_load() {
  LOAD load;
  std::string text = read_text("/proc/loadavg");
  sscanf(text.c_str(), "%lf %lf %*f %d", &load.one, &load.five, &load.running);
  return load;
}

void usage() {
  fprintf(stderr,
          "usage: bench_run [--long] [--passes N] [--requests N] [--no-big-log] [--build DIR]\n"
          "  default: 60 measured passes, 10 requests of each kind, the 100 MB log run (about 2 minutes)\n"
          "  --long:  600 passes (10 minutes), 20 requests of each kind\n");
}

}  // namespace

int main(int argc, char** argv) {
  OPTIONS o;
  const char* build = getenv("TARVANE_BUILD_DIR");
  o.build_dir = build && *build ? build : TARVANE_BUILD_DIR_PATH;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--long") {
      o.passes = 600;
      o.requests = 20;
    } else if (a == "--passes" && i + 1 < argc) {
      o.passes = std::max(20, atoi(argv[++i]));
    } else if (a == "--requests" && i + 1 < argc) {
      o.requests = std::max(1, atoi(argv[++i]));
    } else if (a == "--no-big-log") {
      o.big_log = false;
    } else if (a == "--build" && i + 1 < argc) {
      o.build_dir = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  setenv("TARVANE_BUILD_DIR", o.build_dir.c_str(), 1);
  signal(SIGPIPE, SIG_IGN);

  int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  LOAD load_before = read_load();
  double bench_start = mono_now();
  fprintf(stderr, "bench/run: %d passes side by side, %d requests of each kind%s...\n", o.passes, o.requests,
          o.big_log ? ", then the 100 MB log run" : "");

  JOURNALS journals;
  CLIENT_RUN steady, requests;
  // The request run goes beside the steady one: it only adds a second small program.
  std::string timeline = requests_timeline(o.requests);
  if (!requests.work.write("timeline.txt", timeline) ||
      !requests.start(o, journals, bench_guest_script(60, "hang\n"),
                      {"--restart", "--max-runs", std::to_string(o.requests), "--restart-delay-cap", "0",
                       "--timeline", requests.work.file("timeline.txt"), "--time-limit", "40"})) {
    fprintf(stderr, "bench/run: cannot start the request run\n");
    return 1;
  }
  std::vector<TREE_COST> tree_costs;
  bool requests_done = false;
  auto follow_requests = [&] {
    if (!requests_done && requests.client > 0 && waitpid(requests.client, nullptr, WNOHANG) == requests.client) {
      requests.client = -1;
      requests_done = true;
    }
  };
  STEADY_FIGURES f;
  if (!steady_run(o, journals, steady, f, follow_requests)) return 1;
  while (!requests_done && mono_now() - bench_start < 60.0 * o.requests) {
    journals.wait(0.2);
    follow_requests();
  }
  journals.wait(0);
  LATENCIES l;
  if (!latencies_from(requests, journals.calls(requests.journal), l)) return 1;

  // The tree walk against the full scan, on a VM process tree, with the host's table as it is and
  // with idle processes added.
  {
    simvbox::SIM_HOME home;
    home.run({"-q", "createvm", "--name", "tree", "--basefolder", home.path() + "/vms", "--register"});
    home.run({"-q", "startvm", "tree", "--type", "headless"});
    pid_t vm = -1;
    std::string vmprocs = read_text(home.path() + "/simvbox/vmprocs");
    if (!vmprocs.empty()) vm = atoi(vmprocs.c_str() + vmprocs.find_first_of("0123456789"));
    if (vm > 0 && pid_alive(vm)) {
      tree_costs.push_back(tree_cost(vm));
      std::vector<pid_t> idle;
      for (int i = 0; i < o.idle_processes; ++i) {
        pid_t pid = spawn_logged({o.build_dir + "/bench/bench_bare_poller", "--idle"}, environment_for(home), "/dev/null");
        if (pid > 0) idle.push_back(pid);
      }
      usleep(300000);
      tree_costs.push_back(tree_cost(vm));
      for (pid_t pid : idle) kill(pid, SIGKILL);
      for (pid_t pid : idle) waitpid(pid, nullptr, 0);
    }
  }

  long big_log_peak_kb = -1;
  double big_log_mb = NAN;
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
          if (sample_process(big.program, sample)) big_log_peak_kb = std::max(big_log_peak_kb, sample.peak_kb);
        }
        if (loop_seen < 0 && big.loop_running()) loop_seen = mono_now();
        if (loop_seen > 0 && mono_now() > loop_seen + 12) break;
      }
      std::error_code ignored;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(big.work.file("slot"), ignored)) {
        if (entry.path().filename() == "VBox.log") big_log_mb = entry.file_size(ignored) / 1048576.0;
      }
      stop_child(big.client);
    }
  }
  LOAD load_after = read_load();

  // ---- the table ----
  std::vector<double> tenth, ordinary;
  split_tenth(f.program_cpu, tenth, ordinary);
  double program_median = median(f.program_cpu), poller_median = median(f.poller_cpu);
  double program_mean = mean(f.program_cpu), poller_mean = mean(f.poller_cpu);
  double tenth_ratio = median(tenth) / median(ordinary);

  printf("\nbench/run: %zu passes side by side on the stand-ins; %d cores, load %.2f %.2f before, %.2f %.2f after\n\n",
         f.program_cpu.size(), cores, load_before.one, load_before.five, load_after.one, load_after.five);
  row("figure", "tarvane", "bare poller", "ratio", "target");
  printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(19, '-').c_str(), std::string(18, '-').c_str(),
         std::string(9, '-').c_str(), std::string(26, '-').c_str());
  row("own CPU per pass, median", ms(program_median), ms(poller_median), number("%.2f", program_median / poller_median),
      "<= 2 x: " + verdict(program_median <= 2 * poller_median));
  row("own CPU per pass, mean", ms(program_mean), ms(poller_mean), number("%.2f", program_mean / poller_mean),
      "<= 2.5 x: " + verdict(program_mean <= 2.5 * poller_mean));
  double ticking_median = median(f.ticking_cpu), ticking_mean = mean(f.ticking_cpu);
  row("  against poller+ (a 10 Hz thread), median", ms(program_median), ms(ticking_median),
      number("%.2f", program_median / ticking_median), "");
  row("  against poller+ (a 10 Hz thread), mean", ms(program_mean), ms(ticking_mean),
      number("%.2f", program_mean / ticking_mean), "");
  row("  of which the main thread (mean)", ms(f.program_main_cpu), "", "", "");
  row("  and the timer thread (mean)", ms(program_mean - f.program_main_cpu), "", "", "");
  row("own CPU per pass, p95", ms(percentile(f.program_cpu, 0.95)), ms(percentile(f.poller_cpu, 0.95)),
      number("%.2f", percentile(f.program_cpu, 0.95) / percentile(f.poller_cpu, 0.95)), "");
  row("own CPU, tenth pass (median)", ms(median(tenth)), "—", number("%.2f", tenth_ratio),
      "<= 3 x ordinary: " + verdict(tenth_ratio <= 3));
  row("VBoxManage children per pass", number("%.2f", mean(as_doubles(f.program_children))),
      number("%.2f", mean(as_doubles(f.poller_children))), "", "");
  row("pass period (mean)", number("%.5f s", f.program_period), number("%.5f s", f.poller_period),
      number("%+.3f %%", (f.program_period - 1) * 100),
      "1 s +- 0.1 %: " + verdict(std::fabs(f.program_period - 1) <= 0.001));
  row("peak RSS", number("%.1f MB", f.program_peak_kb / 1024.0), number("%.1f MB", f.poller_peak_kb / 1024.0), "",
      "<= 6 MB: " + verdict(f.program_peak_kb > 0 && f.program_peak_kb <= 6 * 1024));
  if (o.big_log) {
    row(("peak RSS, " + number("%.0f MB", big_log_mb) + " VM log at start").c_str(),
        number("%.1f MB", big_log_peak_kb / 1024.0), "", "",
        "<= 8 MB: " + verdict(big_log_peak_kb > 0 && big_log_peak_kb <= 8 * 1024));
  }
  auto latency_row = [&](const char* name, const std::vector<double>& all, bool target) {
    std::vector<double> values;
    for (double v : all) {
      if (!std::isnan(v)) values.push_back(v);
    }
    size_t missing = all.size() - values.size();
    std::string text = number("%.3f s", median(values)) + " / " + number("%.3f s", maximum(values));
    bool met = !values.empty() && missing == 0 && median(values) <= 0.7 && maximum(values) <= 1.2;
    std::string count = "n=" + std::to_string(values.size()) + (missing ? ", " + std::to_string(missing) + " unseen" : "");
    row(name, text, "", count, target ? "med <= 0.7, max <= 1.2: " + verdict(met) : "");
  };
  latency_row("suspend -> controlvm pause (med / max)", l.suspend, true);
  latency_row("resume -> controlvm resume (med / max)", l.resume, true);
  latency_row("quit -> controlvm poweroff (med / max)", l.quit, true);
  latency_row("start -> startvm, fresh slot", l.fresh_start, false);
  latency_row("start -> startvm, restart (med / max)", l.restart, false);
  for (const TREE_COST& cost : tree_costs) {
    row(("VM CPU time read, " + std::to_string(cost.processes) + " host processes").c_str(),
        number("%.0f us walk", cost.walk_us), number("%.0f us scan", cost.scan_us), "", "");
  }
  if (tree_costs.size() == 2) {
    double growth = tree_costs[1].walk_us / tree_costs[0].walk_us - 1;
    row("  walk cost growth with the added processes", number("%+.0f %%", growth * 100), "", "",
        "within 10 %: " + verdict(std::fabs(growth) <= 0.10));
  }
  printf("\nwake-ups (voluntary context switches) over the measured passes:\n");
  for (const std::string& line : f.wakeups) printf("  %s\n", line.c_str());
  printf("  main thread target: <= 2 a pass: %s\n", verdict(f.main_wakeups_per_pass <= 2).c_str());

  double poller_spread = percentile(f.poller_cpu, 0.95) / poller_median;
  bool noisy = load_before.one > cores * 0.7 || load_after.one > cores * 0.7 || poller_spread > 2.5;
  if (noisy) {
    printf("\nWARNING: the machine was busy (load %.2f / %.2f on %d cores; the bare poller's p95 is %.1f x its median):"
           " absolute figures are inflated, the ratios less so.\n",
           load_before.one, load_after.one, cores, poller_spread);
  }
  printf("\nbench/run took %.0f s\n", mono_now() - bench_start);
  return 0;
}
