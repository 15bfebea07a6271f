#include "sim/client/options.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

const char USAGE[] =
    "usage: vorna-client [options] TASK_DIR [-- PROGRAM_ARGUMENT...]\n"
    "Runs the task in TASK_DIR in a slot as the VORNA client would.\n"
    "  --slot DIR               run in DIR (made when missing); default a fresh temporary one\n"
    "  --out DIR                where trickles/ and uploads/ go (default: the slot)\n"
    "  --clean                  remove the temporary slot at the end\n"
    "  --soft-links             lay out every task file as a soft-link file\n"
    "  --soft-link NAME         lay out this task file as a soft-link file (repeatable)\n"
    "  --program PATH           the program to run (default: tarvane of this build)\n"
    "  --mmap                   shared area in vorna_mmap_file, shm_key -1\n"
    "  --no-heartbeat           send nothing on heartbeat_in\n"
    "  --client-pid             write our pid as client_pid; heartbeats drop <heartbeat/>\n"
    "  --wss BYTES, --max-wss BYTES   memory figures sent with each heartbeat\n"
    "  --at ENTRY               a timeline entry, e.g. \"at 30 s suspend\" (repeatable)\n"
    "  --timeline FILE          timeline entries, one a line\n"
    "  --time-limit SECONDS     kill a run that lasts longer\n"
    "  --quit-grace SECONDS     kill a run still alive this long after quit or abort (60)\n"
    "  --restart                start the program again after a temporary exit\n"
    "  --max-runs N             at most N runs with --restart (5)\n"
    "  --restart-delay-cap S    wait at most S seconds before starting again\n"
    "  --upload-status N | NAME=N   status written for uploads (0)\n"
    "  --set NAME=VALUE         init_data.xml field; host., pref., proxy. pick a block\n"
    "  --project-preferences XML    raw project_preferences content\n"
    "  --ncpus N, --checkpoint-period S, --slot-number N, --client-version X.Y.Z,\n"
    "  --sandbox, --vbox-window    shorthands for --set\n"
    "  --report FILE            write a JSON report of everything observed\n"
    "  --inherit-output         leave the program's output on our terminal\n"
    "  --no-live                no live status line\n"
    "  --quiet                  no summary at the end\n";

namespace {

bool to_number(const std::string& text, double& value) {
  char* end = nullptr;
  value = strtod(text.c_str(), &end);
  return !text.empty() && *end == 0 && std::isfinite(value);
}

bool to_int(const std::string& text, int& value) {
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || v < -2147483647L - 1 || v > 2147483647L) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

bool parse_command_line(const std::vector<std::string>& args, CLI_OPTIONS& o, std::string& error) {
  std::vector<std::string> positional;
  SESSION_OPTIONS& s = o.session;
  bool max_runs_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    auto number = [&](double& out, double minimum) {
      std::string text;
      if (!value(text)) return false;
      if (!to_number(text, out) || out < minimum) {
        error = a + ": not a number of at least " + std::to_string(static_cast<long>(minimum)) + ": " + text;
        return false;
      }
      return true;
    };
    auto assign = [&](const std::string& name) {
      std::string text;
      if (!value(text)) return false;
      o.assignments.push_back(name + "=" + text);
      return true;
    };
    std::string text;
    double d = 0;
    if (a == "--") {
      o.program_args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
      return true;
    } else if (a == "--slot") {
      if (!value(s.slot_dir)) return false;
    } else if (a == "--out") {
      if (!value(s.out_dir)) return false;
    } else if (a == "--clean") {
      o.clean = true;
    } else if (a == "--soft-links") {
      o.link_all = true;
    } else if (a == "--soft-link") {
      if (!value(text)) return false;
      o.linked.insert(text);
    } else if (a == "--program") {
      if (!value(o.program)) return false;
    } else if (a == "--mmap") {
      s.use_mmap = true;
    } else if (a == "--no-heartbeat") {
      s.heartbeats = false;
    } else if (a == "--client-pid") {
      s.client_pid = true;
    } else if (a == "--wss") {
      if (!number(s.wss, 0)) return false;
    } else if (a == "--max-wss") {
      if (!number(s.max_wss, 0)) return false;
    } else if (a == "--at") {
      if (!value(text)) return false;
      TIMELINE_ENTRY entry;
      if (!parse_timeline_entry(text, entry, error)) return false;
      s.timeline.push_back(entry);
    } else if (a == "--timeline") {
      if (!value(text)) return false;
      std::ifstream in(text);
      if (!in) {
        error = text + ": cannot read";
        return false;
      }
      std::stringstream content;
      content << in.rdbuf();
      if (!parse_timeline_text(content.str(), s.timeline, error)) {
        error = text + ": " + error;
        return false;
      }
    } else if (a == "--time-limit") {
      if (!number(s.time_limit, 0)) return false;
    } else if (a == "--quit-grace") {
      if (!number(s.quit_grace, 0)) return false;
    } else if (a == "--restart") {
      s.restart = true;
    } else if (a == "--max-runs") {
      if (!number(d, 1)) return false;
      s.max_runs = static_cast<int>(std::min(d, 1000000.0));
      max_runs_given = true;
    } else if (a == "--restart-delay-cap") {
      if (!number(s.restart_delay_cap, 0)) return false;
    } else if (a == "--upload-status") {
      if (!value(text)) return false;
      size_t equals = text.rfind('=');
      int status = 0;
      if (!to_int(equals == std::string::npos ? text : text.substr(equals + 1), status) || equals == 0) {
        error = a + ": expected N or NAME=N: " + text;
        return false;
      }
      if (equals == std::string::npos) s.upload_status = status;
      else s.upload_status_for[text.substr(0, equals)] = status;
    } else if (a == "--set") {
      if (!value(text)) return false;
      if (text.find('=') == std::string::npos || text[0] == '=') {
        error = a + ": expected NAME=VALUE: " + text;
        return false;
      }
      o.assignments.push_back(text);
    } else if (a == "--project-preferences") {
      if (!value(o.project_preferences)) return false;
    } else if (a == "--ncpus") {
      if (!assign("ncpus")) return false;
    } else if (a == "--checkpoint-period") {
      if (!assign("checkpoint_period")) return false;
    } else if (a == "--slot-number") {
      if (!assign("slot")) return false;
    } else if (a == "--client-version") {
      if (!value(text)) return false;
      int v[3] = {0, 0, 0};
      std::istringstream parts(text);
      std::string part;
      for (int k = 0; k < 3; ++k) {
        if (!std::getline(parts, part, '.') || !to_int(part, v[k]) || v[k] < 0) {
          error = a + ": expected MAJOR.MINOR.RELEASE: " + text;
          return false;
        }
      }
      o.assignments.push_back("major_version=" + std::to_string(v[0]));
      o.assignments.push_back("minor_version=" + std::to_string(v[1]));
      o.assignments.push_back("release=" + std::to_string(v[2]));
    } else if (a == "--sandbox") {
      o.assignments.push_back("using_sandbox=1");
    } else if (a == "--vbox-window") {
      o.assignments.push_back("vbox_window=1");
    } else if (a == "--report") {
      if (!value(o.report_path)) return false;
    } else if (a == "--inherit-output") {
      s.capture_output = false;
    } else if (a == "--no-live") {
      o.live = false;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 1) {
    error = positional.empty() ? "no task folder given" : "more than one task folder given";
    return false;
  }
  s.task_dir = positional[0];
  if (s.restart && !max_runs_given) s.max_runs = 5;
  return true;
}
