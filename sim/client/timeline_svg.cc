/*
 * Draws a session's record as one SVG picture with a title, a key and one lane per run, all on a
 * shared time and CPU scale. render_timeline_svg goes over the runs twice: first to find the
 * scales and the kinds of mark and stretch that occur, then to draw. marks_of and phases_of turn a
 * run's record into marks and stretches for both passes, so the rows and key chosen first match
 * what the lanes draw later. LANE_WRITER draws each lane downwards from the y where the last one
 * ended. The body is built before the svg tag, because the picture's height is known only after
 * the last lane.
 */
#include "sim/client/timeline_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// In pixels. The time axis runs from x = 100 to 960 - 70 = 890, so it is 790 wide. ROW has to hold
// a symbol that reaches 6 px above and below its centre.
const double WIDTH = 960, LEFT = 100, RIGHT = 70, PLOT = 110, ROW = 16, FONT = 12;
// Text is laid out by a width guessed from its length, wider than a sans-serif face's glyphs.
const double CHAR_WIDTH = 0.64 * FONT, GAP = 6;
// The line of text takes this much above and below its baseline.
const double ASCENT = 10, DESCENT = 4;

// A kind of mark: its class, row, entry in the key, symbol and colour. Kinds sharing a row
// label share a row; rows and key entries come in this order.
struct MARK_KIND {
  // Also written out as the CSS class that colours the symbol, so it must be a single valid class
  // name.
  const char* kind;
  const char* row;
  const char* key;
  const char* shape;  // "up", "down", "diamond", "square" or "circle"
  const char* colour;
};

// The first entry is what mark_kind returns for a name it doesn't find. A new kind must be added
// here before marks_of can use it, or it is drawn as a request.
const MARK_KIND mark_kinds[] = {
    {"request", "requests", "request sent", "up", "#7a3db8"},
    {"checkpoint", "checkpoints", "checkpoint reported", "diamond", "#2e8b57"},
    {"trickle", "trickles", "trickle collected", "down", "#1f5fbf"},
    {"upload", "uploads", "upload served", "square", "#d9731a"},
    {"finish", "end", "finished", "circle", "#2e8b57"},
    {"temporary-exit", "end", "temporary exit", "circle", "#c0392b"},
    {"silence", "end", "ended for a silent guest", "circle", "#8e44ad"},
    {"end", "end", "exit or kill", "circle", "#555"},
};

// Stretches of the run named after the program's log lines.
struct PHASE_KIND {
  const char* kind;
  const char* label;
  const char* key;
  const char* colour;
};

// As with the marks, the first entry is the fallback, here for phase_kind, and kind doubles as a
// CSS class.
const PHASE_KIND phase_kinds[] = {
    {"start-up", "start-up", "start-up: VM built and started", "#cfe3f7"},
    {"power-off", "power off", "VM powered off", "#f4c7b8"},
    {"save-state", "save state", "VM state saved", "#f4d9a6"},
    {"deregister", "tear-down: deregister", "tear-down: VM and media removed", "#e9a99a"},
    {"pause", "tear-down's 5 s pause", "tear-down's closing 5 s pause", "#d9d2e9"},
    {"closing", "2 s closing pause", "2 s pause after the finish call", "#bfb3d9"},
};

// What the log mark that begins a stretch begins (nullptr: an unnamed stretch).
const struct {
  // Compared with LOG_MARK::kind. A mark that is neither listed here nor "after_removal" leaves
  // the current stretch running.
  const char* mark;
  const char* phase;
} phase_starts[] = {
    {"vm_started", nullptr}, {"power_off", "power-off"}, {"save_state", "save-state"},
    {"deregister", "deregister"}, {"finish_call", "closing"},
};

// In seconds. The pause has no log mark at its beginning, so phases_of counts back this far from
// the mark at its end.
const double TEAR_DOWN_PAUSE = 5;

// The fixed part of the style sheet; the kinds' colours follow from the tables.
const char STYLE[] =
    "text{fill:#222}.frame{fill:none;stroke:#999}.axis{stroke:#555}"
    "polyline.fraction{fill:none;stroke:#1f5fbf;stroke-width:2}"
    "polyline.cpu{fill:none;stroke:#d9731a;stroke-width:2;stroke-dasharray:5 3}.suspended{fill:#ddd}"
    ".rule{stroke:#777;stroke-dasharray:2 2}rect.phase.in-plot{opacity:0.45}.title,.lane-title{font-weight:bold}"
    ".fraction-axis{fill:#1f5fbf}.cpu-axis{fill:#d9731a}";

// Each table entry becomes a rule such as .request{fill:#7a3db8}. The group around a mark has the
// same class, but its label stays dark: the text rule matches the label itself, which beats a fill
// inherited from the group.
std::string style_sheet() {
  std::string out = std::string("<style>") + STYLE;
  for (const MARK_KIND& k : mark_kinds) out += std::string(".") + k.kind + "{fill:" + k.colour + "}";
  for (const PHASE_KIND& k : phase_kinds) out += std::string(".") + k.kind + "{fill:" + k.colour + "}";
  return out + "</style>\n";
}

// Only printable ASCII, so the document stays well-formed whatever bytes a guest put in a
// note or a file name, and its length is what the layout measures.
std::string printable(const std::string& text) {
  // One byte in gives one byte out, so a two-byte UTF-8 letter becomes two question marks and the
  // length stays the same.
  std::string out;
  for (unsigned char c : text) out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : c == '\n' || c == '\t' ? ' ' : '?';
  return out;
}

// Filters through printable first, then escapes. Quotes are escaped too, so the result may stand
// in a double-quoted attribute as well as between tags.
std::string xml(const std::string& text) {
  std::string out;
  for (char c : printable(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// NaN and infinity come out as 0.0, because "nan" or "inf" is not a number in SVG.
std::string num(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", std::isfinite(value) ? value : 0.0);
  return text;
}

double text_width(const std::string& text) { return CHAR_WIDTH * static_cast<double>(printable(text).size()); }

// Cut to the width, the cut said with "..."; the mark's tooltip keeps the whole text.
std::string fitted(const std::string& text, double width) {
  // The lower bound of 4 characters keeps most - 3 at 1 or more, as the subtraction is unsigned.
  // With the 850 px given to a lane's last line, 850 / 7.68 allows 110 characters, so a text of
  // 150 keeps its first 107 and gains the dots.
  std::string out = printable(text);
  size_t most = static_cast<size_t>(std::max(4.0, width / CHAR_WIDTH));
  if (out.size() > most) out = out.substr(0, most - 3) + "...";
  return out;
}

double value_of(const STATUS_REPORT& s, const char* tag, double otherwise) {
  auto found = s.values.find(tag);
  return found == s.values.end() ? otherwise : found->second;
}

// Escapes content, so callers pass it raw; escaping it beforehand would show the entities in the
// picture. kind and anchor are written as they are and must be plain names.
std::string text(double x, double baseline, const char* kind, const std::string& content, const char* anchor = "start") {
  std::string out = "<text x=\"" + num(x) + "\" y=\"" + num(baseline) + "\" class=\"" + kind + "\"";
  if (strcmp(anchor, "start") != 0) out += std::string(" text-anchor=\"") + anchor + "\"";
  return out + ">" + xml(content) + "</text>\n";
}

// A negative width is an error in SVG, so it is drawn as zero. kind is not escaped and may hold
// several classes separated by spaces.
std::string rect(double x, double y, double width, double height, const std::string& kind) {
  char out[240];
  snprintf(out, sizeof out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" class=\"%s\"/>\n", x, y,
           std::max(width, 0.0), height, kind.c_str());
  return out;
}

std::string line(double x1, double y1, double x2, double y2, const char* kind) {
  char out[200];
  snprintf(out, sizeof out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" class=\"%s\"/>\n", x1, y1, x2, y2,
           kind);
  return out;
}

// A symbol centred on (x, y), at most 6 px from it either way.
std::string symbol(const char* shape, double x, double y, const char* kind) {
  char out[256];
  if (strcmp(shape, "circle") == 0) {
    snprintf(out, sizeof out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"5\" class=\"%s\"/>", x, y, kind);
  } else if (strcmp(shape, "square") == 0) {
    snprintf(out, sizeof out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"9\" height=\"9\" class=\"%s\"/>", x - 4.5, y - 4.5,
             kind);
  } else {
    // Offsets from the centre as x, y pairs. The triangles repeat their first corner so that all
    // three shapes fill the same four-point format. A shape name that matches none of the tests is
    // drawn as a diamond.
    const double up[] = {0, -5, 5, 5, -5, 5, 0, -5}, down[] = {-5, -5, 5, -5, 0, 5, -5, -5},
                 diamond[] = {0, -6, 5, 0, 0, 6, -5, 0};
    const double* p = strcmp(shape, "up") == 0 ? up : strcmp(shape, "down") == 0 ? down : diamond;
    snprintf(out, sizeof out, "<polygon points=\"%.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f\" class=\"%s\"/>", x + p[0],
             y + p[1], x + p[2], y + p[3], x + p[4], y + p[5], x + p[6], y + p[7], kind);
  }
  return out;
}

// Returns a reference into the static table, so its address may be kept in a MARK for as long as
// needed.
const MARK_KIND& mark_kind(const std::string& kind) {
  for (const MARK_KIND& k : mark_kinds) {
    if (kind == k.kind) return k;
  }
  return mark_kinds[0];
}

const PHASE_KIND& phase_kind(const std::string& kind) {
  for (const PHASE_KIND& k : phase_kinds) {
    if (kind == k.kind) return k;
  }
  return phase_kinds[0];
}

// One mark as the picture shows it.
struct MARK {
  const MARK_KIND* kind;
  // Seconds from the start of the run.
  double t;
  std::string title;  // the tooltip
  std::string label;  // beside the symbol, may be empty
};

struct PHASE {
  const PHASE_KIND* kind;
  double from, to;
};

// How the run ended, said in one line.
std::string ending(const RUN_RECORD& run, const char*& kind) {
  // The first case that holds gives the text: a failed start, then a finish, then a temporary
  // exit, then the way the process ended. kind is set to the mark_kinds name that goes with it.
  std::string end;
  kind = "end";
  if (!run.start_error.empty()) {
    end = "did not start: " + run.start_error;
  } else if (run.finished) {
    kind = "finish";
    end = "finished with status " + std::to_string(run.finish_status);
  } else if (run.temporary_exit) {
    kind = "temporary-exit";
    end = "temporary exit, delay " + std::to_string(run.temporary_delay) + " s";
    if (!run.temporary_reason.empty()) end += ": " + run.temporary_reason;
  } else {
    end = run.end.signaled ? "killed by signal " + std::to_string(run.end.status)
                           : "exit status " + std::to_string(run.end.status);
  }
  // Changes only the symbol's kind; the text still says how the process ended.
  if (ended_by_silence(run)) kind = "silence";
  if (run.end_reason != "exited" && !run.end_reason.empty()) end += " (" + run.end_reason + ")";
  // A negative wait means there was no restart to report.
  if (run.restart_wait >= 0) end += "; restarted after " + num(run.restart_wait) + " s";
  return end;
}

// last_checkpoint_cpu is only handed on to checkpoint_reports. Callers keep one variable for a
// whole pass and take the runs in order, so that checkpoints are judged across restarts.
std::vector<MARK> marks_of(const RUN_RECORD& run, double& last_checkpoint_cpu) {
  std::vector<MARK> marks;
  for (const CONTROL_SENT& c : run.control) {
    // A negative sent means that the request was not delivered. It is then placed at the time it
    // was due, with a question mark after its label.
    double t = c.sent < 0 ? c.due : c.sent;
    std::string title = c.action + (c.sent < 0 ? " (never delivered)" : "");
    marks.push_back({&mark_kind("request"), t, title, c.action + (c.sent < 0 ? "?" : "")});
  }
  for (const STATUS_REPORT* r : checkpoint_reports(run, last_checkpoint_cpu)) {
    // at() throws when the tag is missing, so this relies on checkpoint_reports returning only
    // reports that carry checkpoint_cpu_time.
    marks.push_back({&mark_kind("checkpoint"), r->t, "checkpoint, CPU " + num(r->values.at("checkpoint_cpu_time")) + " s", ""});
  }
  for (const TRICKLE_RECORD& t : run.trickles) marks.push_back({&mark_kind("trickle"), t.t, "trickle " + t.variety, ""});
  for (const UPLOAD_RECORD& u : run.uploads) {
    std::string title = "upload " + u.name + (u.problem.empty() ? "" : " (" + u.problem + ")");
    marks.push_back({&mark_kind("upload"), u.t, title, fitted(u.name, 24 * CHAR_WIDTH)});
  }
  const char* kind = "end";
  std::string end = ending(run, kind);
  // Added for every run, so each run has at least this one mark, at the right end of its own
  // duration.
  marks.push_back({&mark_kind(kind), run.duration, end, ""});
  return marks;
}

// With vm_started at 12, power_off at 100, deregister at 103, after_removal at 110 and finish_call
// at 110 in a run of 112 s, the stretches are start-up 0 to 12, power-off 100 to 103, deregister
// 103 to 105, pause 105 to 110 and closing 110 to 112. Nothing is drawn from 12 to 100.
std::vector<PHASE> phases_of(const RUN_RECORD& run) {
  // Each start holds until the next one; an unnamed one draws nothing.
  std::vector<std::pair<double, const PHASE_KIND*>> starts;
  // Without any log marks there is nothing to end the start-up, so such a run gets no stretches at
  // all.
  if (!run.log_marks.empty()) starts.push_back({0, &phase_kind("start-up")});
  for (const LOG_MARK& m : run.log_marks) {
    double last = starts.empty() ? 0 : starts.back().first;
    if (m.kind == "after_removal") {
      // The pause may not begin before the stretch it follows: with deregister at 107 and the
      // removal mark at 110 it runs from 107, not 105, and the deregister stretch shrinks to
      // nothing.
      starts.push_back({std::max(last, m.t - TEAR_DOWN_PAUSE), &phase_kind("pause")});
      starts.push_back({m.t, nullptr});
    }
    for (const auto& rule : phase_starts) {
      if (m.kind == rule.mark) starts.push_back({std::max(last, m.t), rule.phase ? &phase_kind(rule.phase) : nullptr});
    }
  }
  std::vector<PHASE> phases;
  for (size_t i = 0; i < starts.size(); ++i) {
    double to = i + 1 < starts.size() ? starts[i + 1].first : run.duration;
    // Drops unnamed stretches and those with no length, which arise when two starts fall on the
    // same time.
    if (starts[i].second && to > starts[i].first) phases.push_back({starts[i].second, starts[i].first, to});
  }
  return phases;
}

// Places items, each an extent from..to along x, into the first sub-row where it clears the
// one before; returns the sub-row of each and the number of sub-rows.
int pack(const std::vector<std::pair<double, double>>& extents, std::vector<int>& rows) {
  // Items are taken by left edge, and each needs 2 px of room after the last one in its sub-row.
  // The extents 0..20, 10..30 and 25..40 get sub-rows 0, 1 and 0: the second overlaps the first,
  // while the third clears 20 + 2. The answers are stored in input order, not sorted order. No
  // items give a count of 0.
  std::vector<double> row_ends;
  rows.assign(extents.size(), 0);
  std::vector<size_t> order(extents.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return extents[a].first < extents[b].first; });
  for (size_t i : order) {
    size_t row = 0;
    while (row < row_ends.size() && row_ends[row] + 2 > extents[i].first) ++row;
    if (row == row_ends.size()) row_ends.push_back(0);
    row_ends[row] = extents[i].second;
    rows[i] = static_cast<int>(row);
  }
  return static_cast<int>(row_ends.size());
}

// A step of 1, 2 or 5 times a power of ten that cuts the axis into at most ten parts.
double tick_step(double seconds) {
  // For 790 s, raw is 79 and scale is 10; 10, 20 and 50 are too small, so the step is 100. seconds
  // must be above zero for the logarithm, which holds because the shared scale starts at 1.
  double raw = seconds / 10, scale = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * scale >= raw) return m * scale;
  }
  // Reached only if rounding in log10 or pow leaves ten times scale just below raw.
  return 10 * scale;
}

// The decimals follow the step, so that neighbouring ticks don't print the same number.
std::string tick_text(double value, double step) {
  char out[32];
  snprintf(out, sizeof out, step >= 1 ? "%.0f" : step >= 0.1 ? "%.1f" : "%.2f", value);
  return out;
}

// Positions across the picture, shared by every lane so that lanes compare.
struct SCALE {
  double seconds;    // the width of the time axis
  double cpu_limit;  // the top of the CPU axis
  // On an axis of 200 s, a time of 50 gives 100 + 790 * 0.25 = 297.5. Times outside the axis are
  // held at its ends.
  double x(double t) const { return LEFT + (WIDTH - LEFT - RIGHT) * std::clamp(t / seconds, 0.0, 1.0); }
};

// Writes one run's lane. y_ is the top of the free space, and each part that is drawn moves it
// down, so the order of calls in draw is the order on the page. Make a new writer for each run,
// and call bottom after draw to learn where the next lane begins.
class LANE_WRITER {
 public:
  LANE_WRITER(const SCALE& scale, const std::vector<const char*>& rows, double top)
      : s_(scale), rows_(rows), y_(top) {}

  std::string draw(const RUN_RECORD& run, double& last_checkpoint_cpu) {
    out_ = "<g class=\"lane\" data-run=\"" + std::to_string(run.number) + "\">\n";
    std::string start = "run " + std::to_string(run.number) + ", started at " + num(run.start) + " s";
    if (run.pid >= 0) start += ", pid " + std::to_string(run.pid);
    out_ += text(LEFT, y_ + ASCENT, "lane-title", start);
    y_ += ASCENT + DESCENT + 6;

    std::vector<MARK> marks = marks_of(run, last_checkpoint_cpu);
    // Filled in by mark_row and read by plot, which starts each mark's vertical rule just below
    // its symbol. A mark whose row is missing from rows_ would keep 0 here, and its rule would
    // start near the top of the picture.
    std::vector<double> mark_y(marks.size());
    std::string symbols;
    for (const char* row : rows_) mark_row(row, marks, mark_y, symbols);
    // Must be set before plot runs, since y() measures from it.
    plot_top_ = y_ + 8;
    y_ = plot_top_;
    plot(run, marks, mark_y);
    // SVG paints in document order, so the symbols are held back until now to lie on top of the
    // plot and its rules.
    out_ += symbols;
    time_axis(run.number);
    phase_row(run);
    // Only the sentence is wanted here; the kind has already been used for the end mark.
    const char* kind = "end";
    out_ += text(LEFT, y_ + ASCENT, "lane-end", fitted(ending(run, kind), WIDTH - LEFT - 10));
    y_ += ASCENT + DESCENT + 18;
    return out_ + "</g>\n";
  }
  double bottom() const { return y_; }

 private:
  // Turned over because y grows downwards in SVG: 0 is the bottom of the plot, 1 its top and 0.25
  // lies 82.5 px below the top.
  double y(double fraction) const { return plot_top_ + PLOT * (1 - std::clamp(fraction, 0.0, 1.0)); }
  double right() const { return WIDTH - RIGHT; }
  // A label that would leave the picture on the right goes to the left of its symbol.
  static bool label_left(double x, double width) { return x + 8 + width > WIDTH - 4; }
  // A stretch's label starts with it, or ends at the picture's edge.
  static double phase_label_x(double from, const std::string& label) {
    // A label of 21 characters is taken as 161.28 px wide, so it can start no further right than
    // 956 - 161.28 = 794.72, even if its stretch begins at 850.
    return std::min(from, WIDTH - 4 - text_width(label));
  }

  // Marks of the row's kinds, packed so that no symbol or label covers another.
  void mark_row(const char* row, const std::vector<MARK>& marks, std::vector<double>& mark_y, std::string& symbols) {
    // Works in two passes: the first measures each mark with its label, the second draws them in
    // the sub-rows pack chose. Both must ask label_left with the same x and width, or a label
    // would be drawn outside the space kept for it. A 15-character label at x = 850 would end at
    // 973.2, past 956, so it goes to the left.
    std::vector<size_t> members;
    std::vector<std::pair<double, double>> extents;
    for (size_t i = 0; i < marks.size(); ++i) {
      if (strcmp(marks[i].kind->row, row) != 0) continue;
      double x = s_.x(marks[i].t), width = text_width(marks[i].label);
      members.push_back(i);
      if (marks[i].label.empty()) extents.push_back({x - 6, x + 6});
      else if (label_left(x, width)) extents.push_back({x - 8 - width, x + 6});
      else extents.push_back({x - 6, x + 8 + width});
    }
    std::vector<int> sub;
    // A run without marks of this row still gets one empty line with the row's name, so every lane
    // shows the same rows.
    int count = std::max(1, pack(extents, sub));
    out_ += text(LEFT - 8, y_ + ROW * count / 2 + 4, "row-label", row, "end");
    for (size_t j = 0; j < members.size(); ++j) {
      const MARK& m = marks[members[j]];
      double x = s_.x(m.t), cy = y_ + ROW * sub[j] + ROW / 2;
      mark_y[members[j]] = cy;
      std::string body = "<title>" + xml(m.title) + " at " + num(m.t) + " s</title>" + symbol(m.kind->shape, x, cy, m.kind->kind);
      if (!m.label.empty()) {
        bool left = label_left(x, text_width(m.label));
        body += "\n" + text(left ? x - 8 : x + 8, cy + 4, "mark-label", m.label, left ? "end" : "start");
      }
      symbols += std::string("<g class=\"mark ") + m.kind->kind + "\" data-t=\"" + num(m.t) + "\">" + body + "</g>\n";
    }
    y_ += ROW * count;
  }

  // Later shapes cover earlier ones: the frame, the program's stretches, the suspended grey, the
  // marks' rules, then the two curves.
  void plot(const RUN_RECORD& run, const std::vector<MARK>& marks, const std::vector<double>& mark_y) {
    double x0 = s_.x(0), x1 = s_.x(s_.seconds);
    out_ += rect(x0, plot_top_, x1 - x0, PLOT, "frame");
    for (const PHASE& p : phases_of(run)) {
      out_ += rect(s_.x(p.from), plot_top_, s_.x(p.to) - s_.x(p.from), PLOT, std::string("phase in-plot ") + p.kind->kind);
    }
    // Suspended stretches, from each suspend sent to the resume after it (or the run's end).
    double suspended_at = -1;
    for (const CONTROL_SENT& c : run.control) {
      if (c.sent < 0) continue;
      // A second suspend before any resume keeps the first one's time: suspends at 30 and 40 with
      // a resume at 50 shade 30 to 50 once. A resume with nothing suspended is ignored.
      if (c.action == "suspend" && suspended_at < 0) suspended_at = c.sent;
      if (c.action == "resume" && suspended_at >= 0) {
        out_ += rect(s_.x(suspended_at), plot_top_, s_.x(c.sent) - s_.x(suspended_at), PLOT, "suspended");
        suspended_at = -1;
      }
    }
    if (suspended_at >= 0) {
      out_ += rect(s_.x(suspended_at), plot_top_, s_.x(run.duration) - s_.x(suspended_at), PLOT, "suspended");
    }
    for (size_t i = 0; i < marks.size(); ++i) {
      out_ += line(s_.x(marks[i].t), mark_y[i] + 6, s_.x(marks[i].t), plot_top_ + PLOT, "rule");
    }
    // A value holds from its report to the next: the client learns nothing in between.
    out_ += steps(run, "fraction", [](double v) { return v; }) +
            steps(run, "cpu", [this](double v) { return v / s_.cpu_limit; });
    // Inside the frame's height, clear of the time axis's labels below it.
    for (double f : {0.0, 0.5, 1.0}) {
      double baseline = f == 0 ? y(f) - 1 : f == 1 ? y(f) + ASCENT : y(f) + 4;
      out_ += text(LEFT - 6, baseline, "fraction-axis", f == 0.5 ? "0.5" : f == 0 ? "0" : "1", "end");
      out_ += text(right() + 6, baseline, "cpu-axis", num(f * s_.cpu_limit) + " s");
    }
    y_ = plot_top_ + PLOT;
  }

  template <typename F>
  std::string steps(const RUN_RECORD& run, const char* kind, F scale) {
    // Each report after the first adds two points, one at the old level and one at the new.
    // Reports at x 100 and 200 with levels 300 and 245 give 100,300 then 200,300 then 200,245.
    // Reports without the tag are skipped, and the curve stops at the last report that has it.
    const char* tag = strcmp(kind, "fraction") == 0 ? "fraction_done" : "current_cpu_time";
    std::string points;
    // Below zero means no level yet; real levels are positions on the page and so are positive.
    double previous = -1;
    for (const STATUS_REPORT& r : run.status) {
      auto found = r.values.find(tag);
      if (found == r.values.end()) continue;
      double x = s_.x(r.t), level = y(scale(found->second));
      if (previous >= 0) points += " " + num(x) + "," + num(previous);
      points += (points.empty() ? "" : " ") + num(x) + "," + num(level);
      previous = level;
    }
    return std::string("<polyline class=\"") + kind + "\" points=\"" + points + "\"/>\n";
  }

  void time_axis(int run) {
    double step = tick_step(s_.seconds);
    // Multiplying avoids the error that repeated adding would build up, and the small margin keeps
    // the last tick: for 1.4 s the step is 0.2, and 7 * 0.2 comes out just above 1.4.
    for (int i = 0; i * step <= s_.seconds * (1 + 1e-9); ++i) {
      double x = s_.x(i * step);
      out_ += line(x, y_, x, y_ + 4, "axis");
      out_ += text(x, y_ + 5 + ASCENT, "tick", tick_text(i * step, step), "middle");
    }
    y_ += 5 + ASCENT + DESCENT;
    out_ += text(right(), y_ + ASCENT, "axis-title", "seconds since run " + std::to_string(run) + " started", "end");
    y_ += ASCENT + DESCENT + 4;
  }

  // The named stretches as bands, their labels below them where each one finds room.
  void phase_row(const RUN_RECORD& run) {
    std::vector<PHASE> phases = phases_of(run);
    // Such a lane takes no space for the row, so lanes can differ in height.
    if (phases.empty()) return;
    out_ += text(LEFT - 8, y_ + 10, "row-label", "program", "end");
    std::vector<std::pair<double, double>> extents;
    for (const PHASE& p : phases) {
      out_ += rect(s_.x(p.from), y_, s_.x(p.to) - s_.x(p.from), 12, std::string("phase ") + p.kind->kind);
      double x = phase_label_x(s_.x(p.from), p.kind->label);
      // Measures the label, not the band, because a short stretch can have a label much wider than
      // itself.
      extents.push_back({x, x + text_width(p.kind->label)});
    }
    y_ += 14;
    std::vector<int> sub;
    int count = pack(extents, sub);
    for (size_t i = 0; i < phases.size(); ++i) {
      const PHASE& p = phases[i];
      std::string title = std::string(p.kind->key) + ", " + num(p.from) + " to " + num(p.to) + " s";
      out_ += std::string("<g class=\"phase-label ") + p.kind->kind + "\" data-from=\"" + num(p.from) + "\" data-to=\"" +
              num(p.to) + "\"><title>" + xml(title) + "</title>" +
              text(extents[i].first, y_ + ROW * sub[i] + ASCENT + 1, "phase-text", p.kind->label) + "</g>\n";
    }
    y_ += ROW * count + 4;
  }

  // Both references belong to the caller and must outlive the writer.
  const SCALE& s_;
  const std::vector<const char*>& rows_;
  double y_;
  double plot_top_ = 0;
  std::string out_;
};

// The key: a sample of every line, shading, mark and stretch the picture holds, wrapped.
std::string key(const std::vector<std::pair<std::string, std::string>>& items, double& y) {
  // y is the baseline of the current line of items, and on return that of the line after the last.
  // Each item's class decides its sample.
  std::string out;
  double x = LEFT;
  for (const auto& item : items) {
    double width = 22 + text_width(item.second);
    // The second test stops an item too wide for any line from leaving an empty line before it.
    if (x + width > WIDTH - 10 && x > LEFT) {
      x = LEFT;
      y += ROW;
    }
    std::string sample;
    const std::string& kind = item.first;
    if (kind == "fraction" || kind == "cpu") {
      sample = "<polyline class=\"" + kind + "\" points=\"" + num(x) + "," + num(y - 4) + " " + num(x + 16) + "," +
               num(y - 4) + "\"/>";
    } else if (kind == "suspended") {
      sample = rect(x, y - 10, 16, 10, "suspended");
    } else if (kind.compare(0, 6, "phase ") == 0) {
      // The class goes in whole, as "phase power-off" for instance. It lacks in-plot, so the
      // sample has the full colour of the bands below the plot, not the faded one inside it.
      sample = rect(x, y - 10, 16, 10, kind);
    } else {
      sample = symbol(mark_kind(kind).shape, x + 8, y - 4, kind.c_str());
    }
    out += "<g class=\"key-item " + kind + "\">" + sample + text(x + 20, y, "key-text", item.second) + "</g>\n";
    x += width + 14;
  }
  y += ROW;
  return out;
}

}  // namespace

std::string render_timeline_svg(const SESSION_RECORD& record) {
  // Starting both at 1 keeps them above zero for the divisions and the tick step, even with no
  // runs or runs of no length.
  SCALE scale{1, 1};
  for (const RUN_RECORD& run : record.runs) {
    scale.seconds = std::max(scale.seconds, run.duration);
    for (const STATUS_REPORT& r : run.status) scale.cpu_limit = std::max(scale.cpu_limit, value_of(r, "current_cpu_time", 0));
  }

  // Rows, key entries and stretches only for what some run has, each once, in table order.
  double cpu_seen = -1;
  std::vector<std::string> kinds_seen, phases_seen;
  for (const RUN_RECORD& run : record.runs) {
    // Uses its own checkpoint variable, starting at -1 just as the drawing pass does, so that both
    // passes find the same checkpoints.
    for (const MARK& m : marks_of(run, cpu_seen)) kinds_seen.push_back(m.kind->kind);
    for (const PHASE& p : phases_of(run)) phases_seen.push_back(p.kind->kind);
  }
  auto seen = [](const std::vector<std::string>& list, const char* kind) {
    return std::find(list.begin(), list.end(), kind) != list.end();
  };
  std::vector<const char*> rows;
  std::vector<std::pair<std::string, std::string>> items = {
      {"fraction", "fraction done (left axis, 0 to 1)"}, {"cpu", "CPU time (right axis)"}};
  bool suspended = false;
  for (const RUN_RECORD& run : record.runs) {
    // A suspend that was not delivered shades nothing, so it must not bring in the key entry
    // either.
    for (const CONTROL_SENT& c : run.control) suspended = suspended || (c.action == "suspend" && c.sent >= 0);
  }
  if (suspended) items.push_back({"suspended", "suspended"});
  for (const MARK_KIND& k : mark_kinds) {
    if (!seen(kinds_seen, k.kind)) continue;
    items.push_back({k.kind, k.key});
    // Several kinds can share a row: finish, temporary-exit, silence and end all give the single
    // row "end".
    if (std::none_of(rows.begin(), rows.end(), [&](const char* r) { return strcmp(r, k.row) == 0; })) rows.push_back(k.row);
  }
  for (const PHASE_KIND& k : phase_kinds) {
    if (seen(phases_seen, k.kind)) items.push_back({std::string("phase ") + k.kind, k.key});
  }

  std::string runs = std::to_string(record.runs.size()) + (record.runs.size() == 1 ? " run" : " runs") +
                     (record.outcome.empty() ? "" : ", outcome " + record.outcome);
  double y = 8;
  std::string body = text(LEFT, y + ASCENT, "title", "vorna-client: " + runs);
  // From 8 this gives 36, the baseline of the key's first line; the title's own baseline is 18.
  y += ASCENT + DESCENT + 4 + ASCENT;
  body += key(items, y);
  y += 10;
  double last_checkpoint_cpu = -1;
  for (const RUN_RECORD& run : record.runs) {
    LANE_WRITER lane(scale, rows, y);
    body += lane.draw(run, last_checkpoint_cpu);
    // The next lane starts where this one stopped, and after the last run y is the height of the
    // whole picture.
    y = lane.bottom();
  }
  char size[160];
  snprintf(size, sizeof size, "width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\"", WIDTH, y, WIDTH, y);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" " + std::string(size) +
         " font-family=\"sans-serif\" font-size=\"12\">\n" + style_sheet() + "<title>vorna-client: " + xml(runs) + "</title>\n" +
         "<rect x=\"0\" y=\"0\" width=\"" + num(WIDTH) + "\" height=\"" + num(y) + "\" fill=\"#fff\"/>\n" + body + "</svg>\n";
}
