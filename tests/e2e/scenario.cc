/*
 * Builds a private world for each test and reads back what happened in it. The constructor lays
 * out a task folder and a slot and writes a default job; a test then adds its guest script and
 * files and starts the client, or the program alone, as a child process. One polling loop drives
 * both kinds of run and calls the test's watch between polls, on the test's own thread. Afterwards
 * the verdict comes from the parsed report, the slot's log and the command journal, the last two
 * read afresh on each query. The slot is not cleared between runs, so a second run takes over from
 * the first.
 */
#include "tests/e2e/scenario.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "lib/clock.h"
#include "sim/client/process_runner.h"

namespace e2e {

const char BASE_JOB[] =
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>64</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <completion_trigger_file>completion.txt</completion_trigger_file>\n"
    "  <temporary_exit_trigger_file>temporary_exit.txt</temporary_exit_trigger_file>\n";

// The environment variable wins over the path compiled in; set but empty, it counts as unset.
std::string build_dir() {
  const char* dir = getenv("TARVANE_BUILD_DIR");
  return dir && *dir ? dir : TARVANE_BUILD_DIR_PATH;
}

std::string program_path() { return build_dir() + "/tarvane"; }

namespace {

// Runs argv to its end or kills it after limit seconds; false on a timeout or no start.
bool run_to_end(const std::vector<std::string>& argv, const std::string& directory, const std::string& output,
                double limit, const WATCH& watch, PROCESS_END& end, std::string& problem, pid_t* running = nullptr) {
  POSIX_RUNNER runner;
  pid_t pid = -1;
  if (runner.start(argv, directory, output, pid, problem) != 0) return false;
  // Handed out before the first watch call, so that a watch can already signal the process.
  if (running) *running = pid;
  double deadline = now_seconds() + limit;
  // The deadline is checked only between watch calls, so a watch that blocks also holds up the
  // timeout.
  while (!runner.poll(pid, end)) {
    if (now_seconds() > deadline) {
      runner.kill_all(pid);
      while (!runner.poll(pid, end)) sleep_seconds(0.01);
      problem = argv[0] + " did not end within " + std::to_string(limit) + " s";
      return false;
    }
    if (watch) watch();
    sleep_seconds(0.05);
  }
  return true;
}

// An entry shorter than the pattern fails at once, which also keeps entry[i] in range. Extra words
// at the entry's end are ignored.
bool matches(const WORDS& entry, const WORDS& pattern) {
  if (entry.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != "*" && pattern[i] != entry[i]) return false;
  }
  return true;
}

// The text after "YYYY-MM-DD HH:MM:SS (PID): " of a wrapper log line, or the line itself.
std::string without_prefix(const std::string& line) {
  size_t mark = line.find("): ");
  // The date and time take 19 characters, so the space after them is at index 19; the size check
  // comes first to keep both index reads in range. The first "): " closes the PID, so a later one
  // in the message itself survives.
  if (line.size() > 20 && line[4] == '-' && line[19] == ' ' && mark != std::string::npos) return line.substr(mark + 3);
  return line;
}

}  // namespace

SCENARIO::SCENARIO() {
  std::error_code ignored;
  std::filesystem::create_directories(work.file("task"), ignored);
  std::filesystem::create_directories(work.file("slot"), ignored);
  // A VM process that a broken run leaves behind still ends on its own.
  home.set("vm_lifetime", "180");
  home.export_environment();
  write_job("");
}

SCENARIO::~SCENARIO() {
  // A sandboxed run keeps its VirtualBox home beside the task folder.
  std::string sandbox_home = work.file("virtualbox");
  if (std::filesystem::exists(sandbox_home + "/simvbox")) {
    const char* previous = getenv("VBOX_USER_HOME");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    std::string saved = previous ? previous : "";
    setenv("VBOX_USER_HOME", sandbox_home.c_str(), 1);
    PROCESS_END end;
    std::string problem;
    // The command finds its home through the environment, hence the switch around it. It runs in
    // the destructor's body, while the work folder still exists; its outcome is not checked.
    run_to_end({simvbox::SIM_HOME::vboxmanage(), "__killall"}, work.path(), "", 30, nullptr, end, problem);
    setenv("VBOX_USER_HOME", saved.c_str(), 1);
  }
}

void SCENARIO::TearDown() {
  // Dumped before the kill, so the journal and log appear as the test left them.
  if (HasFailure()) std::cerr << context();
  home.kill_all();
}

void SCENARIO::write_job(const std::string& elements, bool base) {
  std::string text = "<?xml version=\"1.0\"?>\n<vbox_job>\n";
  if (base) text += BASE_JOB;
  text += elements + "</vbox_job>\n";
  ASSERT_TRUE(work.write("task/vbox_job.xml", text));
}

void SCENARIO::write_guest(const std::vector<std::string>& commands, const std::string& name) {
  std::string text = "#!tarvane-sim-guest\n";
  for (const std::string& command : commands) text += command + "\n";
  ASSERT_TRUE(work.write("slot/" + name, text));
  // Has to follow the write, which sets the modification time to the present.
  utimbuf epoch{0, 0};
  ASSERT_EQ(utime(slot_path(name).c_str(), &epoch), 0);
}

void SCENARIO::write_task_file(const std::string& name, const std::string& text) {
  ASSERT_TRUE(work.write("task/" + name, text));
}

// A failed ASSERT only returns from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop the test as well. With the default limit of 150 the client is told 140 seconds, so its
// own limit runs out before the loop here kills it.
void SCENARIO::run_client(const std::vector<std::string>& options, const std::vector<std::string>& args,
                          const WATCH& watch, double limit) {
  std::vector<std::string> argv = {build_dir() + "/sim/vorna-client",
                                   "--slot", slot_path(),
                                   "--out", work.file("out"),
                                   "--report", work.file("report.json"),
                                   "--program", program_path(),
                                   "--no-live",
                                   "--time-limit", std::to_string(limit - 10),
                                   "--quit-grace", "30"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(work.file("task"));
  if (!args.empty()) {
    argv.push_back("--");
    argv.insert(argv.end(), args.begin(), args.end());
  }
  PROCESS_END end;
  std::string problem;
  interrupted_ = 0;
  bool ended = run_to_end(argv, work.path(), work.file("client.out"), limit, watch, end, problem, &client_pid_);
  // Cleared before the first ASSERT can return: the process is gone, and its id could pass to
  // another one.
  client_pid_ = -1;
  ASSERT_TRUE(ended) << problem;
  if (end.signaled) {
    // Without an interrupt the expected value is 0, which no signal has, so an unasked-for signal
    // fails the test. An interrupted client may also exit normally.
    ASSERT_EQ(end.status, interrupted_) << "client killed by signal " << end.status;
    client_signal = end.status;
  } else {
    client_status = end.status;
  }
  std::string error;
  // Required after an interrupt too: the client must still have left a readable report.
  ASSERT_TRUE(parse_json(work.read("report.json"), report, error)) << error;
}

void SCENARIO::interrupt_client(int signal_number) {
  // The id is -1 outside a run, and kill with -1 would signal every process the user may reach.
  if (client_pid_ <= 0 || interrupted_) return;
  interrupted_ = signal_number;
  kill(client_pid_, signal_number);
}

void SCENARIO::run_standalone(const std::vector<std::string>& args, const WATCH& watch, double limit) {
  std::vector<std::string> argv = {program_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  PROCESS_END end;
  std::string problem;
  ASSERT_TRUE(run_to_end(argv, slot_path(), work.file("program.out"), limit, watch, end, problem)) << problem;
  // Unlike in run_client, an end by signal is a failure here whatever the test did.
  ASSERT_FALSE(end.signaled) << "program killed by signal " << end.status;
  program_status = end.status;
}

SMALL_DISK* SCENARIO::mount_slot(size_t bytes, std::string& why) {
  // The fixture keeps ownership; the caller's pointer is valid only while the fixture lives.
  slot_disk_.reset(new SMALL_DISK(work.file("slot"), bytes));
  if (slot_disk_->ok()) return slot_disk_.get();
  why = slot_disk_->why();
  slot_disk_.reset();
  return nullptr;
}

int SCENARIO::program_pid() const {
  std::string text = log();
  // In "YYYY-MM-DD HH:MM:SS (123): " the parenthesis is at index 20 and the digits start at 21,
  // where atoi reads 123 and stops at the closing one.
  if (text.size() < 22 || text[19] != ' ' || text[20] != '(') return 0;
  int pid = atoi(text.c_str() + 21);
  std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
  std::string argv0;
  // Arguments in cmdline are separated by NUL bytes, so this reads the program path alone. For a
  // process that has ended it stays empty and the result is 0; an id reused by another program
  // fails the comparison too.
  std::getline(command, argv0, '\0');
  return argv0 == program_path() ? pid : 0;
}

std::string SCENARIO::slot_path(const std::string& name) const {
  return name.empty() ? work.file("slot") : work.file("slot/" + name);
}

std::string SCENARIO::slot_file(const std::string& name) const { return work.read("slot/" + name); }

bool SCENARIO::slot_has(const std::string& name) const { return work.exists("slot/" + name); }

bool SCENARIO::logged(const std::string& text) const { return log().find(text) != std::string::npos; }

size_t SCENARIO::count_logged(const std::string& text) const {
  std::string all = log();
  size_t count = 0;
  // Counts occurrences that don't overlap. The text must not be empty, since the search advances
  // by its length.
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
  return count;
}

std::vector<std::string> SCENARIO::log_lines_starting(const std::string& text) const {
  std::vector<std::string> lines;
  std::string all = log();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = without_prefix(all.substr(start, end - start));
    // The newline is already cut off, so a text ending in "\n", as logged() is often given, would
    // never match here.
    if (line.compare(0, text.size(), text) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<WORDS> SCENARIO::commands() const {
  std::vector<WORDS> all;
  for (WORDS entry : home.journal()) {
    if (!entry.empty() && entry[0] == "-q") entry.erase(entry.begin());
    all.push_back(entry);
  }
  return all;
}

std::vector<WORDS> SCENARIO::commands_matching(const WORDS& pattern) const {
  std::vector<WORDS> found;
  for (const WORDS& entry : commands()) {
    if (matches(entry, pattern)) found.push_back(entry);
  }
  return found;
}

// Positions count every journal entry, so two results can be compared for order; rule out -1
// first, as it sorts before any real position.
long SCENARIO::first_command(const WORDS& pattern) const {
  std::vector<WORDS> all = commands();
  for (size_t i = 0; i < all.size(); ++i) {
    if (matches(all[i], pattern)) return static_cast<long>(i);
  }
  return -1;
}

std::vector<double> SCENARIO::status_values(const std::string& field, size_t run_index, const std::string& what) const {
  std::vector<double> values;
  JSON_VALUE messages = run(run_index)["status"];
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i]["values"].has(field)) continue;
    // The field selects the message even when another member is read, so calls with and without
    // what give lists of equal length that pair up by index.
    values.push_back(what.empty() ? messages[i]["values"][field].number() : messages[i][what].number());
  }
  return values;
}

std::string SCENARIO::context() const {
  std::string text = "---- stderr.txt\n" + log() + "---- client\n" + work.read("client.out") + "---- journal\n";
  for (const WORDS& entry : commands()) {
    for (const std::string& word : entry) text += word + " ";
    text += "\n";
  }
  return text;
}

}  // namespace e2e
