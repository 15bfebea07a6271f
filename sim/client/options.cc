#include "sim/client/options.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/command_line.h"

// The numbers in parentheses are defaults that are set elsewhere; the 5 of --max-runs, for one, is
// at the end of parse_command_line. Change text and code together.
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
    "  --timeline FILE.svg      draw the run as a timeline picture into FILE.svg\n"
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
    "  --quiet                  no summary at the end\n"
    "  --help, --version        print this text or the version and exit\n";

namespace {

// The whole text has to be a finite number: "1e3" gives 1000, while "10s", "inf" and "nan" are
// refused. The test for empty text is needed because strtod stops at its terminator, just as after
// a full match. value is written even when the result is false.
bool to_number(const std::string& text, double& value) {
  char* end = nullptr;
  value = strtod(text.c_str(), &end);
  return !text.empty() && *end == 0 && std::isfinite(value);
}

// Decimal only, and value is left alone on failure. The lower limit is written as a subtraction
// because 2147483648 does not fit a 32-bit long; as an input, that number is refused where long
// has 64 bits.
bool to_int(const std::string& text, int& value) {
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || v < -2147483647L - 1 || v > 2147483647L) return false;
  value = static_cast<int>(v);
  return true;
}


// Codes from 256 up cannot collide with a character, nor with the 1 that stands for an operand.
// OPT_HELP is 'h' so that -h and --help reach the same case.
enum {
  OPT_HELP = 'h',
  OPT_VERSION = 256, OPT_SLOT, OPT_OUT, OPT_CLEAN, OPT_SOFT_LINKS, OPT_SOFT_LINK, OPT_PROGRAM, OPT_MMAP,
  OPT_NO_HEARTBEAT, OPT_CLIENT_PID, OPT_WSS, OPT_MAX_WSS, OPT_AT, OPT_TIMELINE, OPT_TIME_LIMIT,
  OPT_QUIT_GRACE, OPT_RESTART, OPT_MAX_RUNS, OPT_RESTART_DELAY_CAP, OPT_UPLOAD_STATUS, OPT_SET,
  OPT_PROJECT_PREFERENCES, OPT_NCPUS, OPT_CHECKPOINT_PERIOD, OPT_SLOT_NUMBER, OPT_CLIENT_VERSION,
  OPT_SANDBOX, OPT_VBOX_WINDOW, OPT_REPORT, OPT_INHERIT_OUTPUT, OPT_NO_LIVE, OPT_QUIET,
};

// A new option needs a code above, a row here, a case in parse_command_line and a line in USAGE.
// The row of nulls ends the table for the option parser and for option_name alike.
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"slot", required_argument, nullptr, OPT_SLOT},
    {"out", required_argument, nullptr, OPT_OUT},
    {"clean", no_argument, nullptr, OPT_CLEAN},
    {"soft-links", no_argument, nullptr, OPT_SOFT_LINKS},
    {"soft-link", required_argument, nullptr, OPT_SOFT_LINK},
    {"program", required_argument, nullptr, OPT_PROGRAM},
    {"mmap", no_argument, nullptr, OPT_MMAP},
    {"no-heartbeat", no_argument, nullptr, OPT_NO_HEARTBEAT},
    {"client-pid", no_argument, nullptr, OPT_CLIENT_PID},
    {"wss", required_argument, nullptr, OPT_WSS},
    {"max-wss", required_argument, nullptr, OPT_MAX_WSS},
    {"at", required_argument, nullptr, OPT_AT},
    {"timeline", required_argument, nullptr, OPT_TIMELINE},
    {"time-limit", required_argument, nullptr, OPT_TIME_LIMIT},
    {"quit-grace", required_argument, nullptr, OPT_QUIT_GRACE},
    {"restart", no_argument, nullptr, OPT_RESTART},
    {"max-runs", required_argument, nullptr, OPT_MAX_RUNS},
    {"restart-delay-cap", required_argument, nullptr, OPT_RESTART_DELAY_CAP},
    {"upload-status", required_argument, nullptr, OPT_UPLOAD_STATUS},
    {"set", required_argument, nullptr, OPT_SET},
    {"project-preferences", required_argument, nullptr, OPT_PROJECT_PREFERENCES},
    {"ncpus", required_argument, nullptr, OPT_NCPUS},
    {"checkpoint-period", required_argument, nullptr, OPT_CHECKPOINT_PERIOD},
    {"slot-number", required_argument, nullptr, OPT_SLOT_NUMBER},
    {"client-version", required_argument, nullptr, OPT_CLIENT_VERSION},
    {"sandbox", no_argument, nullptr, OPT_SANDBOX},
    {"vbox-window", no_argument, nullptr, OPT_VBOX_WINDOW},
    {"report", required_argument, nullptr, OPT_REPORT},
    {"inherit-output", no_argument, nullptr, OPT_INHERIT_OUTPUT},
    {"no-live", no_argument, nullptr, OPT_NO_LIVE},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {nullptr, 0, nullptr, 0},
};

// Recovers the long spelling for error messages, so a code shared with a short option is reported
// in its long form. Codes without a row, such as that of an operand, give "?".
std::string option_name(int code) {
  for (const option* o = LONG_OPTIONS; o->name; ++o) {
    if (o->val == code) return std::string("--") + o->name;
  }
  return "?";
}

// The length is tested first, because the subtraction would wrap around for a text shorter than
// the tail.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// On false, o may already hold the options read before the fault, so callers should use only error
// then.
bool parse_command_line(const std::vector<std::string>& args, CLI_OPTIONS& o, std::string& error) {
  // The option parser takes word 0 for the program's name and skips it, so a name is put in front
  // of the arguments.
  std::vector<std::string> words(1, "vorna-client");
  words.insert(words.end(), args.begin(), args.end());
  COMMAND_LINE line(words);
  std::vector<std::string> positional;
  SESSION_OPTIONS& s = o.session;
  bool max_runs_given = false;
  // "-" first: operands come back in place, and whatever follows "--" is left for the program.
  for (int c; (c = line.next("-:h", LONG_OPTIONS)) != -1;) {
    const std::string a = option_name(c);
    // optarg is null for options that take no argument.
    const std::string text = optarg ? optarg : "";
    // Parses the current argument into out and builds the message on failure: "--max-runs 0" gives
    // "--max-runs: not a number of at least 1: 0". It holds references to this round's variables
    // and must not be kept beyond it.
    auto number = [&](double& out, double minimum) {
      if (!to_number(text, out) || out < minimum) {
        error = a + ": not a number of at least " + std::to_string(static_cast<long>(minimum)) + ": " + text;
        return false;
      }
      return true;
    };
    double d = 0;
    switch (c) {
      // With "-" at the start of the option string, getopt returns an operand as the argument of
      // code 1, so the task folder may stand before, between or after options.
      case 1: positional.push_back(text); break;
      // Returns at once, so a missing task folder or a fault further along does not get in the way
      // of the help text.
      case OPT_HELP: o.help = true; return true;
      case OPT_VERSION: o.version = true; return true;
      case OPT_SLOT: s.slot_dir = text; break;
      case OPT_OUT: s.out_dir = text; break;
      case OPT_CLEAN: o.clean = true; break;
      case OPT_SOFT_LINKS: o.link_all = true; break;
      case OPT_SOFT_LINK: o.linked.insert(text); break;
      case OPT_PROGRAM: o.program = text; break;
      case OPT_MMAP: s.use_mmap = true; break;
      case OPT_NO_HEARTBEAT: s.heartbeats = false; break;
      case OPT_CLIENT_PID: s.client_pid = true; break;
      case OPT_WSS: if (!number(s.wss, 0)) return false; break;
      case OPT_MAX_WSS: if (!number(s.max_wss, 0)) return false; break;
      case OPT_AT: {
        TIMELINE_ENTRY entry;
        // The parser of the entry fills error itself, so nothing is added here.
        if (!parse_timeline_entry(text, entry, error)) return false;
        s.timeline.push_back(entry);
        break;
      }
      case OPT_TIMELINE: {
        // A picture to draw, or a file of entries to read.
        if (ends_with(text, ".svg")) {
          // Only the path is kept, as the picture is drawn after the run. A picture and a file of
          // entries can both be given by using the option twice.
          o.svg_path = text;
          break;
        }
        std::ifstream in(text);
        if (!in) {
          error = text + ": cannot read";
          return false;
        }
        std::stringstream content;
        content << in.rdbuf();
        if (!parse_timeline_text(content.str(), s.timeline, error)) {
          // Puts the file's name in front of the parser's own message, which is about the content
          // alone.
          error = text + ": " + error;
          return false;
        }
        break;
      }
      case OPT_TIME_LIMIT: if (!number(s.time_limit, 0)) return false; break;
      case OPT_QUIT_GRACE: if (!number(s.quit_grace, 0)) return false; break;
      case OPT_RESTART: s.restart = true; break;
      case OPT_MAX_RUNS:
        if (!number(d, 1)) return false;
        // Limited before the cast, since converting a double beyond the range of int is undefined.
        // A fraction is cut off: 2.7 becomes 2.
        s.max_runs = static_cast<int>(std::min(d, 1000000.0));
        max_runs_given = true;
        break;
      case OPT_RESTART_DELAY_CAP: if (!number(s.restart_delay_cap, 0)) return false; break;
      case OPT_UPLOAD_STATUS: {
        // Splits at the last "=", so the name may contain one: "a=b=3" sets status 3 for "a=b". A
        // plain "3" sets the status that is not tied to a name, and "=3" is refused for its empty
        // name.
        size_t equals = text.rfind('=');
        int status = 0;
        if (!to_int(equals == std::string::npos ? text : text.substr(equals + 1), status) || equals == 0) {
          error = a + ": expected N or NAME=N: " + text;
          return false;
        }
        if (equals == std::string::npos) s.upload_status = status;
        else s.upload_status_for[text.substr(0, equals)] = status;
        break;
      }
      case OPT_SET:
        // apply_override has the same two conditions, but testing them here allows a message that
        // names the option. On an empty text the first test already succeeds, so the first
        // character is not looked at.
        if (text.find('=') == std::string::npos || text[0] == '=') {
          error = a + ": expected NAME=VALUE: " + text;
          return false;
        }
        o.assignments.push_back(text);
        break;
      case OPT_PROJECT_PREFERENCES: o.project_preferences = text; break;
      // The shorthands share one list with --set, so the order on the command line decides:
      // "--ncpus 2 --set ncpus=4" ends with 4.
      case OPT_NCPUS: o.assignments.push_back("ncpus=" + text); break;
      case OPT_CHECKPOINT_PERIOD: o.assignments.push_back("checkpoint_period=" + text); break;
      case OPT_SLOT_NUMBER: o.assignments.push_back("slot=" + text); break;
      case OPT_CLIENT_VERSION: {
        int v[3] = {0, 0, 0};
        std::istringstream parts(text);
        std::string part;
        for (int k = 0; k < 3; ++k) {
          // "7.22" fails for want of a third part, and "7..2" because to_int refuses an empty one.
          if (!std::getline(parts, part, '.') || !to_int(part, v[k]) || v[k] < 0) {
            error = a + ": expected MAJOR.MINOR.RELEASE: " + text;
            return false;
          }
        }
        // The assignments are added only once all three parts are valid: "7.22.2" sets
        // major_version to 7, minor_version to 22 and release to 2.
        o.assignments.push_back("major_version=" + std::to_string(v[0]));
        o.assignments.push_back("minor_version=" + std::to_string(v[1]));
        o.assignments.push_back("release=" + std::to_string(v[2]));
        break;
      }
      case OPT_SANDBOX: o.assignments.push_back("using_sandbox=1"); break;
      case OPT_VBOX_WINDOW: o.assignments.push_back("vbox_window=1"); break;
      case OPT_REPORT: o.report_path = text; break;
      case OPT_INHERIT_OUTPUT: s.capture_output = false; break;
      case OPT_NO_LIVE: o.live = false; break;
      case OPT_QUIET: o.quiet = true; break;
      default:
        // Unknown options and missing arguments arrive here. The ":" in the option string makes
        // getopt return a code of its own for a missing argument, which problem receives along
        // with the others.
        error = line.problem(c);
        return false;
    }
  }
  // These are the words after "--", which main appends to the program's command.
  o.program_args = line.operands();
  // Checked after the loop, because a second folder may follow any option.
  if (positional.size() != 1) {
    error = positional.empty() ? "no task folder given" : "more than one task folder given";
    return false;
  }
  s.task_dir = positional[0];
  // Decided here so that --restart and --max-runs work in either order. --max-runs alone stores
  // its number but does not switch restarting on.
  if (s.restart && !max_runs_given) s.max_runs = 5;
  return true;
}

std::string find_on_path(const std::string& name, const char* path) {
  std::string folders = path ? path : "";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string stand_in_home(const char* vbox_user_home, const char* path, const std::string& self_dir,
                          const std::string& out_dir) {
  if (vbox_user_home && *vbox_user_home) return "";
  std::string found = find_on_path("VBoxManage", path);
  if (found.empty()) return "";
  for (const std::string& stand_in : {self_dir + "/bin/VBoxManage", self_dir + "/VBoxManage"}) {
    std::error_code ec;
    if (std::filesystem::equivalent(found, stand_in, ec)) return out_dir + "/vbox-home";
  }
  return "";
}
