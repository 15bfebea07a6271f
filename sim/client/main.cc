// vorna-client: runs one task in a slot as the VORNA client would, for tests and for trying
// a job description and VM image on one machine.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "lib/command_line.h"
#include "sim/client/options.h"
#include "sim/client/report.h"
#include "sim/client/session.h"
#include "sim/client/timeline_svg.h"

namespace fs = std::filesystem;

namespace {

// Shared between the signal handler and the session, which gets the address of this flag.
std::atomic<bool> stop_requested{false};
std::atomic<int> stop_signal{0};

void on_stop_signal(int number) {
  // The number is stored before the flag, so code that sees the flag set also finds the signal. A
  // second signal replaces the number.
  stop_signal.store(number);
  stop_requested.store(true);
}

// The last non-empty line of stderr.txt, read from its last 4 KiB only.
std::string last_log_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // A file of 10000 bytes is read from offset 5904. A last line longer than 4096 bytes therefore
  // loses its beginning.
  std::streamoff from = size > 4096 ? size - 4096 : 0;
  in.seekg(from);
  std::string tail(static_cast<size_t>(size - from), '\0');
  in.read(&tail[0], static_cast<std::streamsize>(tail.size()));
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  return tail.substr(tail.find_last_of('\n') == std::string::npos ? 0 : tail.find_last_of('\n') + 1);
}

// The folder this program is in, or "" when it cannot be told.
std::string self_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : self.parent_path().string();
}

// tarvane of the build this program belongs to (build/sim/vorna-client beside build/tarvane)
// or of the installation (libexec/tarvane/vorna-client beside bin/tarvane).
std::string default_program() {
  std::error_code ec;
  if (self_dir().empty()) return "tarvane";
  fs::path up = fs::path(self_dir()).parent_path();
  for (const fs::path& candidate : {up / "tarvane", up.parent_path() / "bin" / "tarvane"}) {
    if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return (up / "tarvane").string();
}

}  // namespace

int main(int argc, char** argv) {
  CLI_OPTIONS cli;
  std::string error;
  if (!parse_command_line(std::vector<std::string>(argv + 1, argv + argc), cli, error)) {
    fprintf(stderr, "vorna-client: %s\n%s\n", error.c_str(), try_help_line("vorna-client").c_str());
    return 2;
  }
  if (cli.help || cli.version) {
    fputs(cli.help ? USAGE : "vorna-client " TARVANE_VERSION "\n", stdout);
    return 0;
  }
  SESSION_OPTIONS& s = cli.session;
  std::error_code ec;
  if (!fs::is_directory(s.task_dir, ec)) {
    fprintf(stderr, "vorna-client: %s is not a folder\n", s.task_dir.c_str());
    return 2;
  }
  s.task_dir = fs::canonical(s.task_dir, ec).string();
  bool temporary = s.slot_dir.empty();
  if (temporary) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorna-client-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      fprintf(stderr, "vorna-client: cannot make a slot in %s: %s\n", pattern.c_str(), strerror(errno));
      return 2;
    }
    s.slot_dir = pattern;
  } else {
    fs::create_directories(s.slot_dir, ec);
    if (!fs::is_directory(s.slot_dir, ec)) {
      fprintf(stderr, "vorna-client: cannot make the slot %s\n", s.slot_dir.c_str());
      return 2;
    }
    s.slot_dir = fs::canonical(s.slot_dir, ec).string();
  }
  if (s.out_dir.empty()) s.out_dir = s.slot_dir;
  fs::create_directories(s.out_dir, ec);
  s.out_dir = fs::absolute(s.out_dir, ec).string();

  std::string vbox_home = stand_in_home(getenv("VBOX_USER_HOME"), getenv("PATH"), self_dir(), s.out_dir);
  if (!vbox_home.empty()) {
    fs::create_directories(vbox_home, ec);
    setenv("VBOX_USER_HOME", vbox_home.c_str(), 1);
  }

  if (lay_out_slot(s.task_dir, s.slot_dir, cli.link_all, cli.linked, error) != 0) {
    fprintf(stderr, "vorna-client: %s\n", error.c_str());
    return 2;
  }
  s.init = default_init_data(s.slot_dir, s.task_dir);
  for (const std::string& assignment : cli.assignments) apply_override(s.init, assignment);
  s.init.project_preferences = cli.project_preferences;

  std::string program = cli.program.empty() ? default_program() : fs::absolute(cli.program, ec).string();
  s.command.assign(1, program);
  s.command.insert(s.command.end(), cli.program_args.begin(), cli.program_args.end());

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  s.stop = &stop_requested;

  POSIX_RUNNER runner;
  CLIENT_SESSION session(s, runner);
  bool live = cli.live && isatty(STDERR_FILENO);
  std::string log_path = s.slot_dir + "/stderr.txt";
  if (live) {
    session.set_progress_hook([&](const RUN_RECORD& run, double elapsed, bool suspended) {
      // One column short of the width: a line that fills the last one wraps on some terminals.
      size_t width = terminal_width(STDERR_FILENO);
      std::string line = render_live_line(run, elapsed, suspended, last_log_line(log_path), width > 1 ? width - 1 : 1);
      fprintf(stderr, "\r\033[K%s", line.c_str());
      fflush(stderr);
    });
  }
  int rc = session.run(error);
  if (live) fputs("\r\033[K", stderr);
  if (rc == 2) fprintf(stderr, "vorna-client: %s\n", error.c_str());

  REPORT_CONTEXT context{s.slot_dir, s.out_dir, s.command, s.use_mmap, vbox_home};
  if (!cli.report_path.empty()) {
    std::ofstream out(cli.report_path, std::ios::binary | std::ios::trunc);
    out << render_json_report(session.record(), context);
    if (!out) fprintf(stderr, "vorna-client: cannot write %s\n", cli.report_path.c_str());
  }
  if (!cli.svg_path.empty()) {
    std::ofstream out(cli.svg_path, std::ios::binary | std::ios::trunc);
    out << render_timeline_svg(session.record());
    if (!out) fprintf(stderr, "vorna-client: cannot write %s\n", cli.svg_path.c_str());
  }
  if (!cli.quiet) fputs(render_summary(session.record(), context).c_str(), stdout);
  if (temporary && cli.clean) fs::remove_all(s.slot_dir, ec);
  if (int caught = stop_signal.load()) {
    // Ended by a signal, said as one: whoever started us (a shell, a script) sees it so.
    fflush(nullptr);
    signal(caught, SIG_DFL);
    raise(caught);
  }
  return rc;
}
