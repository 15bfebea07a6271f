/*
 * Runs one exchange over the floppy channel from the guest: it prints the host's text, sends a
 * reply, or does both in that order. parse_options turns the arguments into an OPTIONS record or
 * an early result, and run_floppy_tool acts on it with streams passed in by the caller. The exit
 * status is 0 for success, 1 for a failed device, channel or reply file, and 2 for a wrong command
 * line. The first failure ends the run, so a reply is not sent when receiving failed.
 */
#include "floppyio/floppy_tool.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "floppyio/floppyio.h"
#include "lib/command_line.h"
#include "lib/licence.h"

namespace {

// The reply length in this text is written out by hand, while run_floppy_tool takes its limit from
// the channel's out_length less one; a change to that length has to be repeated here.
const char* const USAGE =
    "usage: tarvane-floppy [--receive] [--wait SECONDS] [--send TEXT | --send-file FILE] DEVICE\n"
    "Reads the text the host placed on the floppy channel and prints it unchanged, or sends\n"
    "a reply to the host. DEVICE is the guest's floppy device (such as /dev/fd0) or an image.\n"
    "  --receive          print the host's text (done when nothing is sent)\n"
    "  --wait SECONDS     wait up to SECONDS for the host's text to arrive (0: no limit)\n"
    "  --send TEXT        send TEXT to the host\n"
    "  --send-file FILE   send the content of FILE (\"-\": standard input)\n"
    "  --help, --version  print this text or the version and exit\n"
    "A reply longer than 14334 characters is cut. When both are asked, the host's text is\n"
    "read first. Without --wait, a channel the host has not written yet prints nothing and\n"
    "the exit status is 0. Exit status: 0 done, 1 the channel failed, 2 wrong command line.\n"
    "Report bugs to: " TARVANE_BUG_ADDRESS "\n";

// wait is kept apart from wait_seconds because 0 seconds is a valid request meaning no limit. A
// reply_file that is not empty takes precedence over reply.
struct OPTIONS {
  bool receive = false;
  bool wait = false;
  int wait_seconds = 0;
  bool send = false;
  std::string reply;
  std::string reply_file;
  std::string device;
};

bool parse_seconds(const char* text, int& seconds) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // The whole text must be a number: "5" passes, while "", "5s" and "-1" are refused, as is a
  // value above INT_MAX. On refusal seconds keeps its old value.
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > INT_MAX) return false;
  seconds = static_cast<int>(value);
  return true;
}

// Long options without a short form are numbered from 256, above any character code, so they
// cannot collide with a short option or with getopt's '?' and ':'. Help uses 'h' itself, so -h and
// --help share one case.
enum { OPT_HELP = 'h', OPT_VERSION = 256, OPT_RECEIVE, OPT_WAIT, OPT_SEND, OPT_SEND_FILE };

// getopt_long finds the end of the table by the row of zeros.
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"receive", no_argument, nullptr, OPT_RECEIVE},
    {"wait", required_argument, nullptr, OPT_WAIT},
    {"send", required_argument, nullptr, OPT_SEND},
    {"send-file", required_argument, nullptr, OPT_SEND_FILE},
    {nullptr, 0, nullptr, 0},
};

enum class PARSE { RUN, HELP, VERSION, WRONG };

// WRONG comes with a message in error.
PARSE parse_options(int argc, const char* const* argv, OPTIONS& options, std::string& error) {
  COMMAND_LINE line(std::vector<std::string>(argv, argv + argc));
  // In getopt's notation the leading colon asks for a missing argument to be reported as ':' apart
  // from an unknown option; both end in the default case.
  for (int c; (c = line.next(":h", LONG_OPTIONS)) != -1;) {
    switch (c) {
      // Options are handled in order, so "--help --wait x" prints the help while "--wait x --help"
      // is an error.
      case OPT_HELP: return PARSE::HELP;
      case OPT_VERSION: return PARSE::VERSION;
      case OPT_RECEIVE: options.receive = true; break;
      case OPT_WAIT:
        if (!parse_seconds(optarg, options.wait_seconds)) {
          error = std::string("not a number of seconds: ") + optarg;
          return PARSE::WRONG;
        }
        options.wait = true;
        break;
      case OPT_SEND:
      case OPT_SEND_FILE:
        // Both ways of giving a reply set the same flag, so any second one is refused, even after
        // --send with an empty text.
        if (options.send) {
          error = "only one reply can be sent";
          return PARSE::WRONG;
        }
        options.send = true;
        (c == OPT_SEND ? options.reply : options.reply_file) = optarg;
        // An empty name has to be refused here, because run_floppy_tool takes an empty reply_file
        // to mean that the reply came from --send.
        if (c == OPT_SEND_FILE && options.reply_file.empty()) {
          error = "--send-file needs a file name";
          return PARSE::WRONG;
        }
        break;
      default:
        error = line.problem(c);
        return PARSE::WRONG;
    }
  }
  std::vector<std::string> devices = line.operands();
  if (devices.size() != 1) {
    error = devices.empty() ? "no device given" : "only one device can be given";
    return PARSE::WRONG;
  }
  options.device = devices[0];
  // Receiving is the default only when nothing is sent; with a reply, --receive must be given
  // explicitly.
  if (!options.send) options.receive = true;
  return PARSE::RUN;
}

// Reads up to limit characters; cut tells whether there was more.
bool read_reply(std::istream& source, size_t limit, std::string& text, bool& cut) {
  // One character more than the limit is requested to detect a longer source. With a limit of
  // 14334, reading 14335 characters means a cut, and reading exactly 14334 does not.
  text.assign(limit + 1, '\0');
  source.read(&text[0], static_cast<std::streamsize>(text.size()));
  // A source shorter than the buffer sets the end-of-file and fail bits, which is the normal case
  // here; only the bad bit means a read error.
  if (source.bad()) return false;
  text.resize(static_cast<size_t>(source.gcount()));
  cut = text.size() > limit;
  if (cut) text.resize(limit);
  return true;
}

// The same contract for a named file. When a read fails partway, text holds what had arrived, so
// the caller must look at the result before using it.
bool read_reply(const std::string& path, size_t limit, std::string& text, bool& cut) {
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) return false;
  text.assign(limit + 1, '\0');
  size_t n = std::fread(&text[0], 1, text.size(), file);
  // The error mark has to be read before fclose, after which the stream may no longer be used.
  bool ok = !std::ferror(file);
  std::fclose(file);
  text.resize(n);
  cut = text.size() > limit;
  if (cut) text.resize(limit);
  return ok;
}

// Returns the exit status, so callers can report and leave in one statement.
int channel_failure(std::ostream& err, const FloppyIO::FloppyIO& channel) {
  err << "tarvane-floppy: " << channel.error_message << " (error " << channel.error_code
      << ")\n";
  return 1;
}

}  // namespace

int run_floppy_tool(int argc, const char* const* argv, std::istream& in, std::ostream& out,
                    std::ostream& err) {
  OPTIONS options;
  std::string error;
  switch (parse_options(argc, argv, options, error)) {
    case PARSE::HELP: out << USAGE; return 0;
    case PARSE::VERSION: out << "tarvane-floppy " TARVANE_VERSION "\n" TARVANE_LICENCE_LINES; return 0;
    case PARSE::WRONG: err << "tarvane-floppy: " << error << "\n" << try_help_line("tarvane-floppy") << "\n"; return 2;
    case PARSE::RUN: break;
  }

  // The channel would make a fresh image where none exists; on the guest that is never wanted.
  struct stat st;
  // Checking first also gives a message with the system's reason, before any channel object
  // exists.
  if (stat(options.device.c_str(), &st) != 0) {
    err << "tarvane-floppy: cannot open " << options.device << ": " << std::strerror(errno)
        << "\n";
    return 1;
  }
  FloppyIO::FloppyIO channel(options.device, FloppyIO::F_GUEST_SIDE | FloppyIO::F_NOCREATE |
                                                 FloppyIO::F_KEEP_CONTENTS);
  if (!channel.ready()) return channel_failure(err, channel);

  if (options.receive) {
    // The handshake is on only with --wait, and the timeout of 0 then stands for no limit. The
    // sending step turns the handshake off again, since both use the same channel object.
    channel.handshake = options.wait;
    channel.sync_timeout = options.wait_seconds;
    std::string text;
    if (channel.receive(text) < 0) return channel_failure(err, channel);
    out << text;
    // Flushed before the reply is attempted, so the host's text is out even if sending fails.
    out.flush();
  }

  if (options.send) {
    std::string reply = options.reply;
    // Taken from the opened channel, not from a constant, and used both to bound the read and in
    // the messages about a cut.
    size_t limit = static_cast<size_t>(channel.out_length - 1);
    if (!options.reply_file.empty()) {
      bool cut = false;
      // The two read_reply overloads are told apart by their first argument: the stream for "-",
      // otherwise the path.
      bool read_ok = options.reply_file == "-" ? read_reply(in, limit, reply, cut)
                                                : read_reply(options.reply_file, limit, reply, cut);
      if (!read_ok) {
        err << "tarvane-floppy: cannot read " << options.reply_file << "\n";
        return 1;
      }
      if (cut) err << "tarvane-floppy: reply cut to " << limit << " characters\n";
    } else if (reply.size() > limit) {
      err << "tarvane-floppy: reply cut to " << limit << " characters\n";
    }
    // The host takes the reply when it wants to; never wait for it here.
    channel.handshake = false;
    if (channel.send(reply) < 0) return channel_failure(err, channel);
  }
  return 0;
}
