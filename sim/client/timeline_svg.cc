#include "sim/client/timeline_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const double WIDTH = 960, LEFT = 70, RIGHT = 70, TOP = 40, LANE = 170, PLOT = 120;

// Text for an attribute or element: escaped, and only printable ASCII, so the document stays
// well-formed whatever bytes a guest put in a note or a file name.
std::string xml(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : c == '\n' || c == '\t' ? ' ' : '?';
    }
  }
  return out;
}

std::string num(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", std::isfinite(value) ? value : 0.0);
  return text;
}

double value_of(const STATUS_REPORT& s, const char* tag, double otherwise) {
  auto found = s.values.find(tag);
  return found == s.values.end() ? otherwise : found->second;
}

// Positions within one lane.
struct LANE_SCALE {
  double top;        // of the plot area
  double seconds;    // the width of the axis
  double cpu_limit;  // the top of the CPU axis
  double x(double t) const { return LEFT + (WIDTH - LEFT - RIGHT) * std::clamp(t / seconds, 0.0, 1.0); }
  double y(double fraction) const { return top + PLOT * (1 - std::clamp(fraction, 0.0, 1.0)); }
};

std::string mark(const LANE_SCALE& s, const char* kind, double t, const std::string& title,
                 const std::string& shape) {
  char rule[160];
  snprintf(rule, sizeof rule, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" class=\"rule\"/>", s.x(t),
           s.top, s.x(t), s.top + PLOT);
  return std::string("<g class=\"mark ") + kind + "\" data-t=\"" + num(t) + "\"><title>" + xml(title) + " at " +
         num(t) + " s</title>" + rule + shape + "</g>\n";
}

std::string rect(double x, double y, double width, double height, const char* kind) {
  char text[200];
  snprintf(text, sizeof text, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" class=\"%s\"/>\n", x, y,
           width, height, kind);
  return text;
}

std::string label(double x, double y, const char* kind, const std::string& content) {
  return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" class=\"" + kind + "\">" + xml(content) + "</text>\n";
}

std::string symbol(const char* form, double x, double y) {
  char text[256];
  if (std::string(form) == "diamond") {
    snprintf(text, sizeof text, "<path d=\"M%.1f %.1fl5 6l-5 6l-5 -6z\"/>", x, y - 14);
  } else if (std::string(form) == "triangle") {
    snprintf(text, sizeof text, "<path d=\"M%.1f %.1fl5 10h-10z\"/>", x, y - 12);
  } else {
    snprintf(text, sizeof text, "<rect x=\"%.1f\" y=\"%.1f\" width=\"9\" height=\"9\"/>", x - 4.5, y - 12);
  }
  return text;
}

std::string polyline(const char* kind, const std::vector<std::pair<double, double>>& points) {
  std::string out = std::string("<polyline class=\"") + kind + "\" points=\"";
  for (size_t i = 0; i < points.size(); ++i) {
    out += (i ? " " : "") + num(points[i].first) + "," + num(points[i].second);
  }
  return out + "\"/>\n";
}

std::string lane(const RUN_RECORD& run, const LANE_SCALE& s, double& last_checkpoint_cpu) {
  std::string out = "<g class=\"lane\" data-run=\"" + std::to_string(run.number) + "\">\n";
  double x0 = s.x(0), x1 = s.x(s.seconds);
  std::string start = "run " + std::to_string(run.number) + ", started at " + num(run.start) + " s";
  if (run.pid >= 0) start += ", pid " + std::to_string(run.pid);
  out += label(x0, s.top - 18, "lane-title", start) + rect(x0, s.top, x1 - x0, PLOT, "frame");

  // Suspended stretches, from each suspend sent to the resume after it (or the run's end).
  double suspended_at = -1;
  for (const CONTROL_SENT& c : run.control) {
    if (c.sent < 0) continue;
    if (c.action == "suspend" && suspended_at < 0) suspended_at = c.sent;
    if (c.action == "resume" && suspended_at >= 0) {
      out += rect(s.x(suspended_at), s.top, s.x(c.sent) - s.x(suspended_at), PLOT, "suspended");
      suspended_at = -1;
    }
  }
  if (suspended_at >= 0) out += rect(s.x(suspended_at), s.top, s.x(run.duration) - s.x(suspended_at), PLOT, "suspended");

  std::vector<std::pair<double, double>> fraction, cpu;
  for (const STATUS_REPORT& r : run.status) {
    if (r.values.count("fraction_done")) fraction.push_back({s.x(r.t), s.y(r.values.at("fraction_done"))});
    if (r.values.count("current_cpu_time")) cpu.push_back({s.x(r.t), s.y(r.values.at("current_cpu_time") / s.cpu_limit)});
  }
  out += polyline("fraction", fraction) + polyline("cpu", cpu);

  for (const CONTROL_SENT& c : run.control) {
    std::string title = c.action + (c.sent < 0 ? " (never delivered)" : "");
    double t = c.sent < 0 ? c.due : c.sent;
    out += mark(s, "request", t, title, symbol("triangle", s.x(t), s.top));
  }
  for (const STATUS_REPORT& r : run.status) {
    double stored = value_of(r, "checkpoint_cpu_time", last_checkpoint_cpu);
    if (last_checkpoint_cpu >= 0 && stored != last_checkpoint_cpu) {
      out += mark(s, "checkpoint", r.t, "checkpoint, CPU " + num(stored) + " s", symbol("diamond", s.x(r.t), s.top));
    }
    last_checkpoint_cpu = stored;
  }
  for (const TRICKLE_RECORD& t : run.trickles) {
    out += mark(s, "trickle", t.t, "trickle " + t.variety, symbol("triangle", s.x(t.t), s.top + PLOT + 14));
  }
  for (const UPLOAD_RECORD& u : run.uploads) {
    std::string title = "upload " + u.name + (u.problem.empty() ? "" : " (" + u.problem + ")");
    out += mark(s, "upload", u.t, title, symbol("square", s.x(u.t), s.top + PLOT + 14));
  }

  std::string end;
  const char* kind = "end";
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
  if (ended_by_silence(run)) kind = run.finished ? "finish silence" : "temporary-exit silence";
  if (run.end_reason != "exited" && !run.end_reason.empty()) end += " (" + run.end_reason + ")";
  if (run.restart_wait >= 0) end += "; restarted after " + num(run.restart_wait) + " s";
  out += mark(s, kind, run.duration, end, symbol("square", s.x(run.duration), s.top));
  out += label(x0, s.top + PLOT + 34, "lane-end", end);
  return out + "</g>\n";
}

}  // namespace

std::string render_timeline_svg(const SESSION_RECORD& record) {
  double seconds = 1, cpu_limit = 1;
  for (const RUN_RECORD& run : record.runs) {
    seconds = std::max(seconds, run.duration);
    for (const STATUS_REPORT& r : run.status) cpu_limit = std::max(cpu_limit, value_of(r, "current_cpu_time", 0));
  }
  double height = TOP + LANE * static_cast<double>(std::max<size_t>(record.runs.size(), 1)) + 30;
  char size[160];
  snprintf(size, sizeof size, "width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\"", WIDTH, height, WIDTH, height);
  std::string runs = std::to_string(record.runs.size()) + " run(s), outcome " + record.outcome;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" " + std::string(size) + " font-family=\"sans-serif\" font-size=\"12\">\n"
      "<style>.frame{fill:none;stroke:#999}.fraction{fill:none;stroke:#1f5fbf;stroke-width:2}"
      ".cpu{fill:none;stroke:#d9731a;stroke-width:2;stroke-dasharray:5 3}.suspended{fill:#ddd}"
      ".rule{stroke:#555;stroke-dasharray:2 2}.request path{fill:#7a3db8}.checkpoint path{fill:#2e8b57}"
      ".trickle path{fill:#1f5fbf}.upload rect{fill:#d9731a}.finish rect{fill:#2e8b57}"
      ".temporary-exit rect{fill:#c0392b}.silence rect{fill:#7a3db8;stroke:#000}.end rect{fill:#555}.lane-title{font-weight:bold}</style>\n"
      "<title>vorna-client: " + xml(runs) + "</title>\n" +
      label(LEFT, 18, "legend", runs + "; blue: fraction done (0 to 1), orange dashed: CPU time (0 to " +
                                    num(cpu_limit) + " s); seconds since each run started, 0 to " + num(seconds));
  double last_checkpoint_cpu = -1;
  for (size_t i = 0; i < record.runs.size(); ++i) {
    LANE_SCALE scale{TOP + 30 + LANE * static_cast<double>(i), seconds, cpu_limit};
    out += lane(record.runs[i], scale, last_checkpoint_cpu);
  }
  return out + "</svg>\n";
}
