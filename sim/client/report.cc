/*
 * Turns the record of a session into three texts: a JSON document, a summary for people and a
 * one-line live display. The JSON is put together as plain strings: OBJECT and array join pieces
 * that are already JSON, and json_string is the place where free text is quoted and escaped.
 * Summary and live line read the same run records, using last_with to find the newest report that
 * holds a figure. terminal_width stands apart: it asks the terminal and then the environment.
 */
#include "sim/client/report.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Three fixed decimals, for times: 12.5 becomes 12.500. JSON has no infinity or NaN, so those
// become null.
std::string num(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// 17 significant digits are enough for a double to read back as the same value, which three
// decimals would not give: 0.0004 would turn into 0.000.
std::string full(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string boolean(bool value) { return value ? "true" : "false"; }

// Builds one JSON object; fields are added in order.
class OBJECT {
 public:
  // value must already be JSON text, as it goes in unescaped; only the name is quoted here. The
  // first field opens the brace and later ones put a comma before themselves, so done has only to
  // close it. A name given twice would appear twice.
  OBJECT& raw(const char* name, const std::string& value) {
    text_ += (text_.empty() ? "{" : ",") + json_string(name) + ":" + value;
    return *this;
  }
  OBJECT& str(const char* name, const std::string& value) { return raw(name, json_string(value)); }
  // With no field added the opening brace was never written, hence the separate {} case, as for a
  // status report without values.
  std::string done() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

// render must return a std::string holding the JSON text of one item; an empty vector gives [].
template <typename T, typename F>
std::string array(const std::vector<T>& items, F render) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? "," : "") + render(items[i]);
  return text + "]";
}

std::string run_json(const RUN_RECORD& run) {
  OBJECT o;
  o.raw("run", std::to_string(run.number)).raw("start", num(run.start)).raw("duration", num(run.duration));
  o.raw("started_at", num(run.started_at));
  o.raw("pid", std::to_string(run.pid)).raw("shm_key", std::to_string(run.shm_key));
  o.raw("start_error", run.start_error.empty() ? "null" : json_string(run.start_error));
  o.str("end_reason", run.end_reason);
  // run.end.status holds either an exit status or a signal number, and signaled says which. The
  // other one is written as null: a kill by signal 9 gives status null and signal 9.
  o.raw("exit", OBJECT()
                    .raw("signaled", boolean(run.end.signaled))
                    .raw("status", run.end.signaled ? "null" : std::to_string(run.end.status))
                    .raw("signal", run.end.signaled ? std::to_string(run.end.status) : "null")
                    .done());
  o.raw("finish", run.finished ? OBJECT()
                                     .raw("status", std::to_string(run.finish_status))
                                     .str("note", run.finish_note)
                                     .raw("notice", boolean(run.finish_notice))
                                     .done()
                               : "null");
  o.raw("temporary_exit", run.temporary_exit ? OBJECT()
                                                   .raw("delay", std::to_string(run.temporary_delay))
                                                   .str("reason", run.temporary_reason)
                                                   .raw("notice", boolean(run.temporary_notice))
                                                   .done()
                                             : "null");
  // A negative wait stands for no restart after this run, so it must not appear as a number.
  o.raw("restart_wait", run.restart_wait < 0 ? "null" : num(run.restart_wait));
  o.raw("heartbeats_sent", std::to_string(run.heartbeats_sent));
  o.raw("heartbeats_skipped", std::to_string(run.heartbeats_skipped));
  o.raw("status", array(run.status, [](const STATUS_REPORT& s) {
          OBJECT values;
          // Reported figures keep full precision, while the time of the report is rounded to
          // milliseconds by num.
          for (const auto& v : s.values) values.raw(v.first.c_str(), full(v.second));
          return OBJECT().raw("t", num(s.t)).str("text", s.text).raw("values", values.done()).done();
        }));
  // A control entry that was never sent has sent below 0; it is written as null, and due still
  // tells when it was planned.
  o.raw("control", array(run.control, [](const CONTROL_SENT& c) {
          return OBJECT()
              .raw("due", num(c.due))
              .raw("sent", c.sent < 0 ? "null" : num(c.sent))
              .str("action", c.action)
              .str("message", c.message)
              .str("entry", c.entry)
              .done();
        }));
  o.raw("trickle_notices", array(run.trickle_notices, [](const std::string& n) { return json_string(n); }));
  o.raw("trickles", array(run.trickles, [](const TRICKLE_RECORD& t) {
          return OBJECT()
              .raw("t", num(t.t))
              .raw("announced", boolean(t.announced))
              .str("variety", t.variety)
              .str("body", t.body)
              .str("file", t.file)
              .done();
        }));
  o.raw("uploads", array(run.uploads, [](const UPLOAD_RECORD& u) {
          return OBJECT()
              .raw("t", num(u.t))
              .raw("announced", boolean(u.announced))
              .str("name", u.name)
              .str("source", u.source)
              .str("copy", u.copy)
              .raw("status", std::to_string(u.status))
              .str("problem", u.problem)
              .done();
        }));
  o.raw("announcements", array(run.announcements, [](const ANNOUNCEMENT& a) {
          return OBJECT().raw("t", num(a.t)).str("kind", a.kind).str("value", a.value).str("text", a.text).done();
        }));
  o.raw("log_marks", array(run.log_marks, [](const LOG_MARK& m) {
          return OBJECT().raw("t", num(m.t)).str("kind", m.kind).str("line", m.line).done();
        }));
  return o.done();
}

// Walks back from the newest report, because a report need not carry the tag. The pointer goes
// into run.status and holds until that vector changes; a non-null result has the tag, so callers
// may use values.at with it.
const STATUS_REPORT* last_with(const RUN_RECORD& run, const char* tag) {
  for (auto it = run.status.rbegin(); it != run.status.rend(); ++it) {
    if (it->values.count(tag)) return &*it;
  }
  return nullptr;
}

// A note or reason as the summary shows it: a line end it ends with (guests write one) would
// put what follows on a line of its own; lines after the first are indented.
std::string shown(const std::string& text) {
  std::string out = text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  // The search goes on after the line end just handled, and the inserted spaces hold no line end,
  // so it comes to a stop. From "two\nlines\n\n" the trailing line ends are already gone, and the
  // result is "two\n    lines".
  for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1)) out.insert(at + 1, "    ");
  return out;
}

// pattern must have exactly one conversion, for a double. Text longer than 127 characters is cut
// by snprintf.
std::string format(const char* pattern, double value) {
  char text[128];
  snprintf(text, sizeof text, pattern, value);
  return text;
}

// Length of the well-formed UTF-8 sequence at text[at] (no overlong forms, surrogates or code
// points past U+10FFFF), or 0.
size_t utf8_length(const std::string& text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  // This check comes before any later byte is read, so a sequence cut off by the end of the text
  // gives 0.
  if (!length || at + length > text.size()) return 0;
  unsigned char second = static_cast<unsigned char>(text[at + 1]);
  // Four lead bytes allow a narrower range for the second byte; overlong forms of three and four
  // bytes, surrogates and code points that are too large drop out here. For ed a0 80, high is 9f,
  // a0 lies above it, and the result is 0.
  unsigned char low = 0x80, high = 0xbf;
  if (c == 0xe0) low = 0xa0;
  if (c == 0xed) high = 0x9f;
  if (c == 0xf0) low = 0x90;
  if (c == 0xf4) high = 0x8f;
  if (second < low || second > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

// Returns the quotes as well, so the result can go straight into OBJECT::raw or array.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size(); ++at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x80) {
          // The whole sequence is copied at once; at moves by length - 1 because the loop adds the
          // last step. The break leaves the switch, without which the lead byte would be escaped
          // as well. With length 0 only this byte is escaped, and the next one is judged afresh.
          if (size_t length = utf8_length(text, at)) {
            out.append(text, at, length);
            at += length - 1;
            break;
          }
        }
        if (c < 0x20 || c >= 0x80) {
          // Control characters, and bytes of file names and messages that are not UTF-8: each
          // one as the code point of its value, so that the document stays valid.
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string render_json_report(const SESSION_RECORD& record, const REPORT_CONTEXT& context) {
  OBJECT o;
  o.str("slot", context.slot_dir).str("out", context.out_dir);
  o.raw("command", array(context.command, [](const std::string& a) { return json_string(a); }));
  o.str("shared_area", context.use_mmap ? "mmap" : "sysv");
  o.raw("runs", array(record.runs, run_json));
  // A nonzero exit_signal decides that the session ended by a signal; exit_status is then written
  // as null, just as in the exit object of a run.
  bool signaled = record.exit_signal != 0;
  o.raw("outcome", OBJECT()
                       .str("state", record.outcome)
                       .raw("exit_status", signaled ? "null" : std::to_string(record.exit_status))
                       .raw("signal", signaled ? std::to_string(record.exit_signal) : "null")
                       .raw("runs", std::to_string(record.runs.size()))
                       .done());
  return o.done() + "\n";
}

std::string render_summary(const SESSION_RECORD& record, const REPORT_CONTEXT& context) {
  std::string out = "slot: " + context.slot_dir + "\n";
  if (!context.vbox_home.empty()) out += "VirtualBox stand-in's home (VBOX_USER_HOME): " + context.vbox_home + "\n";
  // Lives outside the loop and goes into checkpoint_reports for each started run, so that the CPU
  // time of the last checkpoint can carry over: a second run that begins by reporting the 7.8 s
  // the first one reached has made no new checkpoint.
  double checkpoint_cpu = -1;
  for (const RUN_RECORD& run : record.runs) {
    out += "run " + std::to_string(run.number) + ": ";
    // A run that did not start has no process to describe, so this one line is all it gets.
    if (!run.start_error.empty()) {
      out += "did not start: " + run.start_error + "\n";
      continue;
    }
    out += "pid " + std::to_string(run.pid) + ", " + format("%.1f s", run.duration) + ", ";
    out += run.end.signaled ? "killed by signal " + std::to_string(run.end.status)
                            : "exit status " + std::to_string(run.end.status);
    // Other reasons, such as exited, add nothing to the line.
    if (run.end_reason == "time_limit") out += " (time limit reached, killed)";
    if (run.end_reason == "quit_timeout") out += " (did not stop after quit or abort, killed)";
    if (run.end_reason == "killed") out += " (killed as the timeline asked)";
    if (run.end_reason == "interrupted") out += " (interrupted)";
    out += "\n";
    if (run.finished) {
      out += "  finished with status " + std::to_string(run.finish_status);
      if (!run.finish_note.empty()) out += ", note: " + shown(run.finish_note) + (run.finish_notice ? " (notice)" : "");
      out += "\n";
    }
    if (run.temporary_exit) {
      out += "  temporary exit, delay " + std::to_string(run.temporary_delay) + " s";
      if (!run.temporary_reason.empty()) out += ", reason: " + shown(run.temporary_reason);
      if (run.temporary_notice) out += " (notice)";
      out += "\n";
    }
    // The two figures are looked up separately and may come from different reports.
    const STATUS_REPORT* cpu = last_with(run, "current_cpu_time");
    const STATUS_REPORT* fraction = last_with(run, "fraction_done");
    out += "  " + std::to_string(run.status.size()) + " status reports";
    if (cpu) out += format(", cpu %.1f s", cpu->values.at("current_cpu_time"));
    if (fraction) out += format(", fraction done %.3f", fraction->values.at("fraction_done"));
    out += "; " + std::to_string(run.heartbeats_sent) + " heartbeats\n";
    // What happened during the run, in the order it happened.
    std::vector<std::pair<double, std::string>> events;
    for (const CONTROL_SENT& c : run.control) {
      // An entry that was not sent is placed at the time it was due. Without a message there was
      // nothing to deliver, so the remark about delivery is then left off.
      double t = c.sent >= 0 ? c.sent : c.due;
      events.push_back({t, format("%.1f s: ", t) + c.action + (!c.message.empty() && c.sent < 0 ? " (never delivered)" : "")});
    }
    // values.at throws when the tag is absent, so this loop relies on checkpoint_reports returning
    // only reports that carry checkpoint_cpu_time.
    for (const STATUS_REPORT* r : checkpoint_reports(run, checkpoint_cpu)) {
      events.push_back({r->t, format("%.1f s: checkpoint", r->t) + format(", CPU time %.1f s", r->values.at("checkpoint_cpu_time"))});
    }
    for (const TRICKLE_RECORD& t : run.trickles) {
      events.push_back({t.t, format("%.1f s: trickle ", t.t) + t.variety + " -> " + t.file});
    }
    for (const UPLOAD_RECORD& u : run.uploads) {
      events.push_back({u.t, format("%.1f s: upload ", u.t) + u.name + " status " + std::to_string(u.status) +
                                 (u.problem.empty() ? "" : " (" + u.problem + ")")});
    }
    for (const ANNOUNCEMENT& a : run.announcements) events.push_back({a.t, format("%.1f s: ", a.t) + a.text});
    // Events were gathered kind by kind. The stable sort compares times only, so at equal times
    // they keep that order: control, checkpoint, trickle, upload, announcement.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& e : events) out += "  " + e.second + "\n";
    if (run.restart_wait >= 0) out += "  started again after " + format("%.1f s", run.restart_wait) + "\n";
  }
  out += "outcome: " + record.outcome + ", " +
         (record.exit_signal ? "killed by signal " + std::to_string(record.exit_signal)
                             : "exit status " + std::to_string(record.exit_status)) +
         "\n";
  return out;
}

std::string render_live_line(const RUN_RECORD& run, double elapsed, bool suspended,
                             const std::string& last_message, size_t width) {
  const STATUS_REPORT* cpu = last_with(run, "current_cpu_time");
  const STATUS_REPORT* fraction = last_with(run, "fraction_done");
  double done = fraction ? fraction->values.at("fraction_done") : 0;
  // Written as a negated comparison so that NaN also becomes 0. With done kept between 0 and 1,
  // filled lies between 0 and 20, and neither string length below can turn negative and become
  // huge.
  if (!(done >= 0)) done = 0;
  if (done > 1) done = 1;
  const int bar = 20;
  // Adding 0.5 rounds to the nearest cell: 0.98 gives 20.1 and so a full bar of 20.
  int filled = static_cast<int>(done * bar + 0.5);
  std::string line = "run " + std::to_string(run.number) + " " + (suspended ? "suspended" : "running ") +
                     format(" %7.1fs", elapsed) + format(" cpu %7.1fs [", cpu ? cpu->values.at("current_cpu_time") : 0) +
                     std::string(filled, '#') + std::string(bar - filled, '.') + format("] %5.1f%% ", done * 100);
  // Control characters and bytes outside ASCII turn into spaces, so each byte takes one column and
  // resize can cut to width without splitting a character.
  for (char c : without_log_prefix(last_message)) line += (c >= 32 && c < 127) ? c : ' ';
  if (line.size() > width) line.resize(width);
  return line;
}

size_t terminal_width(int fd) {
  struct winsize size;
  // A terminal may answer with 0 columns when its size was never set, so that counts as no answer.
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = getenv("COLUMNS");
  char* end = nullptr;
  long count = columns && *columns ? strtol(columns, &end, 10) : 0;
  // The whole of COLUMNS must be a number from 1 to 99999: 132 is taken, while wide, -3 or 0 fall
  // back to 80. For an unset or empty variable end stays null, which the first test catches.
  return end && *end == 0 && count > 0 && count < 100000 ? static_cast<size_t>(count) : 80;
}
