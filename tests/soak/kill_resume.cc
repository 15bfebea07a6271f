// Kill-and-resume soak: runs tasks on the real program, the client stand-in and the VirtualBox
// stand-in, kills the program with SIGKILL at random moments and at the dangerous ones, starts
// it again in the same slot and checks that the task still ends with the guest's outcome, that
// the checkpoint always reads, that elapsed time never goes back by more than one interval and
// that nothing stays registered or running.
//
//   soak_kill_resume [--kills=N] [--seed=S] [--shard=I/M] [--moments=LIST] [--keep]
//
// --kills (or TARVANE_SOAK_KILLS) is the total over all M shards; this process makes the kills
// whose number modulo M is I. Every kill's moment, victim and delay come from the seed (or
// TARVANE_SOAK_SEED), printed first, so a failing plan can be run again; the timing of the
// processes themselves is real and varies. --moments (or TARVANE_SOAK_MOMENTS) is a comma list
// of startup, build, launch, snapshot, checkpoint, teardown, random (default: all). Exit status 0
// when every task kept its outcome.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "job/vbox_checkpoint.h"
#include "lib/clock.h"
#include "sim/client/json_reader.h"
#include "sim/client/process_runner.h"
#include "sim/vbox/testkit.h"
#include "sim/vbox/text_record.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr double CHECKPOINT_PERIOD = 3;
constexpr int KILLS_PER_TASK = 2;
constexpr int MAX_CLIENT_RUNS = 6;  // one invocation of the client stand-in, restarts included
constexpr double CLIENT_LIMIT = 150;
constexpr const char* ALL_MOMENTS[] = {"startup", "build", "launch", "snapshot", "checkpoint", "teardown", "random"};

std::string build_dir() {
  const char* dir = getenv("TARVANE_BUILD_DIR");
  return dir && *dir ? dir : TARVANE_BUILD_DIR_PATH;
}

std::string read_file(const std::string& path) {
  std::string text;
  simvbox::read_text_file(path, text);
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// --- Processes of one task's world ---

struct PROCESS_INFO {
  pid_t pid;
  pid_t parent;
  std::string command_line;  // arguments joined by blanks
  std::string environment;   // NUL-separated, as in /proc
};

std::vector<PROCESS_INFO> all_processes() {
  std::vector<PROCESS_INFO> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
    PROCESS_INFO info;
    info.pid = atoi(name.c_str());
    std::string stat = read_file("/proc/" + name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    info.parent = atoi(stat.c_str() + close + 4);
    info.command_line = read_file("/proc/" + name + "/cmdline");
    std::replace(info.command_line.begin(), info.command_line.end(), '\0', ' ');
    info.environment = read_file("/proc/" + name + "/environ");
    found.push_back(info);
  }
  return found;
}

// Every process that belongs to the task under this VirtualBox home: the program, its
// VBoxManage children and the VM processes. The harness and the client stand-in are left out.
std::vector<pid_t> task_processes(const std::string& home, pid_t client) {
  std::vector<pid_t> pids;
  std::string variable = "VBOX_USER_HOME=" + home;
  for (const PROCESS_INFO& p : all_processes()) {
    if (p.pid == getpid() || p.pid == client) continue;
    bool in_environment = false;
    for (const std::string& entry : split(p.environment, '\0')) in_environment = in_environment || entry == variable;
    if (in_environment || p.command_line.find("__vmprocess " + home + " ") != std::string::npos) {
      pids.push_back(p.pid);
    }
  }
  return pids;
}

pid_t child_of(pid_t parent) {
  for (const PROCESS_INFO& p : all_processes()) {
    if (p.parent == parent) return p.pid;
  }
  return 0;
}

// --- The plan ---

struct KILL_PLAN {
  int number;          // over all shards
  std::string moment;  // one of ALL_MOMENTS
  bool host_crash;     // false: the program alone; true: the program, its children and the VMs
  double delay;        // seconds after the moment is seen
};

double uniform(std::mt19937_64& random, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(random);
}

KILL_PLAN plan_kill(unsigned long seed, int number, const std::vector<std::string>& moments) {
  std::mt19937_64 random(seed * 1000003ull + static_cast<unsigned long long>(number));
  KILL_PLAN plan;
  plan.number = number;
  plan.moment = moments[std::uniform_int_distribution<size_t>(0, moments.size() - 1)(random)];
  plan.host_crash = std::uniform_int_distribution<int>(0, 1)(random) == 1;
  if (plan.moment == "startup") plan.delay = uniform(random, 0, 1.5);
  else if (plan.moment == "build") plan.delay = uniform(random, 0, 1.0);
  else if (plan.moment == "launch") plan.delay = uniform(random, 0, 0.6);
  else if (plan.moment == "snapshot") plan.delay = uniform(random, 0, 0.3);
  else if (plan.moment == "checkpoint") plan.delay = uniform(random, 0, 1.0);
  else if (plan.moment == "teardown") plan.delay = uniform(random, 0, 7.5);
  else plan.delay = uniform(random, 1, 32);
  return plan;
}

std::string describe(const KILL_PLAN& plan) {
  char text[160];
  snprintf(text, sizeof(text), "kill %d: %s + %.2f s, %s", plan.number, plan.moment.c_str(), plan.delay,
           plan.host_crash ? "host crash (program, children, VMs)" : "program alone");
  return text;
}

// --- One task ---

// The guest works 30 s of guest time; the program's first checkpoint of a run comes after
// the 18 s offset and one 3 s interval, then one every 3 s.
const char GUEST[] =
    "#!tarvane-sim-guest\n"
    "log soak guest started\n"
    "burn 0.3\n"
    "sleep 8\n"
    "write progress.txt 0.33\\n\n"
    "burn 0.3\n"
    "sleep 8\n"
    "write progress.txt 0.66\\n\n"
    "burn 0.3\n"
    "sleep 13\n"
    "write completion.txt %s\n"
    "hang\n";

const char JOB[] =
    "<?xml version=\"1.0\"?>\n<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"
    "  <fraction_done_filename>progress.txt</fraction_done_filename>\n"
    "  <completion_trigger_file>completion.txt</completion_trigger_file>\n"
    "  <temporary_exit_trigger_file>temporary_exit.txt</temporary_exit_trigger_file>\n"
    "</vbox_job>\n";

struct OUTCOME {
  const char* file;  // completion file as the guest script writes it
  int status;        // the finish it must give
};
constexpr OUTCOME OUTCOMES[] = {{"0\\n", 0}, {"3\\n1\\nguest failed\\n", 1}};

class TASK {
 public:
  TASK(int number, const OUTCOME& outcome) : number_(number), outcome_(outcome) {
    fs::create_directories(work_.file("slot"));
    fs::create_directories(work_.file("task"));  // empty: the harness lays out the slot itself
    home_.set("vm_lifetime", "600");
    // The stand-in builds a VM in a tenth of a second; at VirtualBox's pace a kill can land
    // between any two of the build's commands.
    for (const char* verb : {"modifyvm", "storagectl", "storageattach", "sharedfolder"}) {
      home_.add_fault(std::string("always delay 0.05 : ") + verb + " *");
    }
    home_.export_environment();
    work_.write("slot/vbox_job.xml", JOB);
    char guest[sizeof(GUEST) + 64];
    snprintf(guest, sizeof(guest), GUEST, outcome.file);
    work_.write("slot/vm_image.vdi", guest);
  }

  // One invocation of the client stand-in in the slot; with a plan, the program is killed at
  // its moment. Returns false with problems noted when a check fails. killed tells whether
  // the kill was made (the moment may not come before the task ends).
  bool run_client(const KILL_PLAN* plan, bool& killed, bool& finished) {
    killed = false;
    finished = false;
    std::vector<std::string> argv = {build_dir() + "/sim/vorna-client", "--slot", work_.file("slot"),
                                     "--report", work_.file("report.json"), "--program", build_dir() + "/tarvane",
                                     "--no-live", "--quiet", "--restart", "--max-runs",
                                     std::to_string(MAX_CLIENT_RUNS), "--restart-delay-cap", "0",
                                     "--checkpoint-period", std::to_string(static_cast<int>(CHECKPOINT_PERIOD)),
                                     "--time-limit", std::to_string(static_cast<int>(CLIENT_LIMIT - 10)),
                                     "--quit-grace", "30", "--set", "wu_name=soak", "--set", "result_name=soak_0",
                                     work_.file("task")};
    // The image's timestamp seeds the checkpoint offset: 0 gives every run the same 18 s.
    utimbuf epoch{0, 0};
    utime(work_.file("slot/vm_image.vdi").c_str(), &epoch);
    size_t journal_start = read_file(home_.path() + "/simvbox-journal.txt").size();
    size_t trace_start = read_file(work_.file("slot/vbox_trace.txt")).size();
    size_t log_start = read_file(work_.file("slot/stderr.txt")).size();
    POSIX_RUNNER runner;
    pid_t client = -1;
    std::string problem;
    if (runner.start(argv, work_.path(), work_.file("client.out"), client, problem) != 0) {
      return fail("cannot start the client stand-in: " + problem);
    }
    double start = now_seconds();
    double seen_at = -1;  // when the moment showed
    pid_t program_seen = 0;
    PROCESS_END end;
    bool ok = true;
    while (!runner.poll(client, end)) {
      double now = now_seconds();
      if (now - start > CLIENT_LIMIT) {
        runner.kill_all(client);
        while (!runner.poll(client, end)) sleep_seconds(0.01);
        return fail("the client stand-in did not end within " + std::to_string(CLIENT_LIMIT) + " s");
      }
      ok = watch_checkpoint() && ok;
      if (plan && !killed) {
        pid_t program = child_of(client);
        if (seen_at < 0 && program != 0) {
          if (plan->moment == "random") {
            seen_at = start;
          } else if (plan->moment == "startup") {
            if (program != program_seen) seen_at = now;
          } else if (plan->moment == "build") {
            // Somewhere among the build's commands, from createvm on.
            if (gained(home_.path() + "/simvbox-journal.txt", journal_start, {"createvm "})) seen_at = now;
          } else if (plan->moment == "launch") {
            if (gained(home_.path() + "/simvbox-journal.txt", journal_start, {"startvm "})) seen_at = now;
          } else if (plan->moment == "snapshot") {
            if (gained(home_.path() + "/simvbox-journal.txt", journal_start, {"snapshot ", " take "})) seen_at = now;
          } else if (plan->moment == "checkpoint") {
            if (gained(work_.file("slot/vbox_trace.txt"), trace_start, {"snapshot ", " take "})) seen_at = now;
          } else if (plan->moment == "teardown") {
            if (gained(work_.file("slot/stderr.txt"), log_start, {"VM Completion File Detected."})) seen_at = now;
          }
          program_seen = program;
        }
        if (seen_at >= 0 && now >= seen_at + plan->delay) {
          program = child_of(client);
          if (program != 0) {
            make_kill(*plan, program, client);
            killed = true;
          }
        }
      }
      sleep_seconds(0.02);
    }
    if (end.signaled) return fail("the client stand-in was killed by signal " + std::to_string(end.status));
    ok = check_checkpoint_after_run() && ok;
    JSON_VALUE report;
    std::string error;
    if (!parse_json(read_file(work_.file("report.json")), report, error)) return fail("report: " + error);
    try {
      std::string state = report["outcome"]["state"].text();
      if (state == "finished") {
        finished = true;
        int status = static_cast<int>(report["outcome"]["exit_status"].number());
        if (status != outcome_.status) {
          ok = fail("finished with " + std::to_string(status) + " instead of the guest's " +
                    std::to_string(outcome_.status));
        }
      } else if (!killed) {
        ok = fail("the client stand-in ended with '" + state + "' without a kill");
      }
    } catch (const JSON_MISSING& e) {
      return fail(std::string("report: ") + e.what());
    }
    return ok;
  }

  // After the task's last run: nothing registered, nothing running.
  bool check_nothing_left() {
    bool ok = true;
    for (const char* what : {"vms", "runningvms", "hdds"}) {
      simvbox::RUN_RESULT listed = home_.run({"-q", "list", what});
      if (listed.status != 0 || !listed.output.empty()) {
        ok = fail(std::string("'list ") + what + "' after the end shows: " + listed.output);
      }
    }
    sleep_seconds(0.5);  // a VM process that was told to stop may still be on its way out
    std::vector<pid_t> left = task_processes(home_.path(), 0);
    if (!left.empty()) {
      std::string pids;
      for (pid_t pid : left) pids += " " + std::to_string(pid);
      ok = fail("processes of the task still running:" + pids);
    }
    return ok;
  }

  void keep() {
    std::string copy = work_.path() + ".kept";
    std::error_code ec;
    fs::copy(work_.path(), copy, fs::copy_options::recursive, ec);
    fs::copy(home_.path(), copy + "/virtualbox", fs::copy_options::recursive, ec);
    fprintf(stderr, "  task %d kept in %s\n", number_, copy.c_str());
  }

  const std::vector<std::string>& problems() const { return problems_; }

 private:
  bool fail(const std::string& problem) {
    problems_.push_back(problem);
    fprintf(stderr, "  task %d: FAILED: %s\n", number_, problem.c_str());
    return false;
  }

  // The file grew past start with a line holding every piece.
  static bool gained(const std::string& path, size_t start, const std::vector<std::string>& pieces) {
    std::string text = read_file(path);
    if (text.size() <= start) return false;
    for (const std::string& line : split(text.substr(start), '\n')) {
      bool all = true;
      for (const std::string& piece : pieces) all = all && line.find(piece) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  void make_kill(const KILL_PLAN& plan, pid_t program, pid_t client) {
    if (!plan.host_crash) {
      kill(program, SIGKILL);
      return;
    }
    // A crash of the host stops everything at once; the stand-in's state stays on disk.
    kill(program, SIGKILL);
    for (int round = 0; round < 3; ++round) {
      for (pid_t pid : task_processes(home_.path(), client)) kill(pid, SIGKILL);
    }
  }

  // The checkpoint, whenever it is there, reads whole; its elapsed time never falls back by
  // more than one interval below the highest seen.
  bool check_checkpoint(const std::string& text, bool after_run) {
    if (text.empty()) return true;
    std::string previous = fs::current_path().string();
    fs::current_path(work_.file("slot"));
    VBOX_CHECKPOINT checkpoint;
    checkpoint.elapsed_time = -1;
    int rc = checkpoint.parse();
    fs::current_path(previous);
    if (rc != 0 || checkpoint.elapsed_time < 0 || text.find("</vbox_checkpoint>") == std::string::npos) {
      // Read while the program replaced it: only a failure once the program is gone.
      if (after_run) return fail("vbox_checkpoint.xml does not read (" + std::to_string(rc) + "): " + text);
      return true;
    }
    if (checkpoint.elapsed_time < highest_elapsed_ - CHECKPOINT_PERIOD) {
      return fail("elapsed time went back from " + std::to_string(highest_elapsed_) + " to " +
                  std::to_string(checkpoint.elapsed_time));
    }
    highest_elapsed_ = std::max(highest_elapsed_, checkpoint.elapsed_time);
    return true;
  }

  bool watch_checkpoint() {
    std::string text = read_file(work_.file("slot/vbox_checkpoint.xml"));
    if (text == last_checkpoint_) return true;
    last_checkpoint_ = text;
    return check_checkpoint(text, false);
  }

  bool check_checkpoint_after_run() {
    last_checkpoint_ = read_file(work_.file("slot/vbox_checkpoint.xml"));
    return check_checkpoint(last_checkpoint_, true);
  }

  int number_;
  OUTCOME outcome_;
  TEMP_DIR work_;
  simvbox::SIM_HOME home_;
  double highest_elapsed_ = 0;
  std::string last_checkpoint_;
  std::vector<std::string> problems_;
};

bool option_value(const std::string& arg, const char* name, std::string& value) {
  std::string prefix = std::string("--") + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

std::string environment_or(const char* name, const std::string& fallback) {
  const char* value = getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  int kills = atoi(environment_or("TARVANE_SOAK_KILLS", "10").c_str());
  unsigned long seed = strtoul(environment_or("TARVANE_SOAK_SEED", "1").c_str(), nullptr, 10);
  std::string moment_list = environment_or("TARVANE_SOAK_MOMENTS", "");
  int shard = 0;
  int shards = 1;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (option_value(arg, "kills", value)) {
      kills = atoi(value.c_str());
    } else if (option_value(arg, "seed", value)) {
      seed = strtoul(value.c_str(), nullptr, 10);
    } else if (option_value(arg, "moments", value)) {
      moment_list = value;
    } else if (option_value(arg, "shard", value)) {
      if (sscanf(value.c_str(), "%d/%d", &shard, &shards) != 2 || shards < 1 || shard < 0 || shard >= shards) {
        fprintf(stderr, "soak: bad --shard %s\n", value.c_str());
        return 2;
      }
    } else if (arg == "--keep") {
      keep = true;
    } else {
      fprintf(stderr, "usage: %s [--kills=N] [--seed=S] [--shard=I/M] [--moments=LIST] [--keep]\n", argv[0]);
      return 2;
    }
  }
  if (moment_list.empty()) moment_list = "startup,build,launch,snapshot,checkpoint,teardown,random";
  std::vector<std::string> moments = split(moment_list, ',');
  for (const std::string& m : moments) {
    if (std::find(std::begin(ALL_MOMENTS), std::end(ALL_MOMENTS), m) == std::end(ALL_MOMENTS)) {
      fprintf(stderr, "soak: unknown moment %s\n", m.c_str());
      return 2;
    }
  }
  std::string joined;
  for (const std::string& m : moments) joined += (joined.empty() ? "" : ",") + m;
  printf("soak: seed %lu, %d kills over %d shard(s), this is shard %d, moments %s\n", seed, kills, shards, shard,
         joined.c_str());
  printf("soak: replay with --seed=%lu --kills=%d --shard=%d/%d --moments=%s\n", seed, kills, shard, shards,
         joined.c_str());
  fflush(stdout);

  std::vector<KILL_PLAN> plans;
  for (int n = shard; n < kills; n += shards) plans.push_back(plan_kill(seed, n, moments));

  int made = 0;
  int lost = 0;
  int tasks = 0;
  size_t next = 0;
  std::vector<std::string> failures;
  while (next < plans.size()) {
    ++tasks;
    int task_number = shard + shards * (tasks - 1);
    const OUTCOME& outcome = OUTCOMES[static_cast<size_t>(task_number) % (sizeof(OUTCOMES) / sizeof(OUTCOMES[0]))];
    TASK task(task_number, outcome);
    printf("task %d (guest ends with %d)\n", task_number, outcome.status);
    bool ok = true;
    bool finished = false;
    int kills_in_task = 0;
    while (next < plans.size() && kills_in_task < KILLS_PER_TASK && !finished) {
      const KILL_PLAN& plan = plans[next];
      bool killed = false;
      double t0 = now_seconds();
      ok = task.run_client(&plan, killed, finished) && ok;
      printf("  %s: %s (%.1f s)\n", describe(plan).c_str(), killed ? "made" : "moment not reached, task ended",
             now_seconds() - t0);
      fflush(stdout);
      if (!killed) break;  // the plan moves on to the next task
      ++made;
      ++kills_in_task;
      ++next;
    }
    for (int attempt = 0; attempt < 3 && !finished && ok; ++attempt) {
      bool killed = false;
      ok = task.run_client(nullptr, killed, finished) && ok;
    }
    if (!finished) ok = false;
    ok = task.check_nothing_left() && ok;
    printf("  task %d: %s\n", task_number, ok ? "outcome kept" : "LOST");
    fflush(stdout);
    if (!ok) {
      lost += kills_in_task;
      for (const std::string& p : task.problems()) failures.push_back("task " + std::to_string(task_number) + ": " + p);
      if (keep) task.keep();
    }
    if (kills_in_task == 0 && next < plans.size()) {
      // A moment this task never reached (a checkpoint in a run too short for one) is not retried.
      printf("  %s: skipped\n", describe(plans[next]).c_str());
      ++next;
    }
  }
  printf("soak: %d kills made in %d tasks, %d kills in tasks that lost the guest's outcome\n", made, tasks, lost);
  for (const std::string& f : failures) printf("soak: %s\n", f.c_str());
  return failures.empty() ? 0 : 1;
}
