/*
 * Hand-built session records are rendered to SVG here, and the text is parsed back into an element
 * tree that the assertions search by element name and class word. Checks rest on coordinates,
 * counts and texts, so the markup may change as long as classes and geometry hold. two_runs() is
 * the ordinary record and crowded() strains the layout with a busier copy of it. The parser has to
 * refuse malformed output for the other results to mean anything, so the last test feeds it broken
 * documents.
 */
#include "sim/client/timeline_svg.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "gtest/gtest.h"
#include "sim/client/xml_check.h"

namespace {

STATUS_REPORT status(double t, double cpu, double checkpoint_cpu, double fraction) {
  STATUS_REPORT s;
  s.t = t;
  s.values = {{"current_cpu_time", cpu}, {"checkpoint_cpu_time", checkpoint_cpu}, {"fraction_done", fraction}};
  return s;
}

// A negative sent time stands for a request that was never delivered. It still needs a place on
// the time axis, so due becomes 9 in that case: request("quit", -1) gives due 9 and sent -1, which
// the first test expects to read "quit (never delivered) at 9.0 s".
CONTROL_SENT request(const char* action, double sent) {
  CONTROL_SENT c;
  c.due = sent < 0 ? 9 : sent;
  c.sent = sent;
  c.action = action;
  return c;
}

// Two runs: the first is suspended and resumed, checkpoints twice, trickles, uploads and
// leaves with a temporary exit whose reason holds markup and a control byte; the second
// goes on from the checkpoint and finishes.
SESSION_RECORD two_runs() {
  SESSION_RECORD record;
  record.outcome = "finished";
  RUN_RECORD first;
  first.number = 1;
  first.pid = 100;
  first.duration = 20;
  // The third argument is the CPU time stored by the last checkpoint. It goes 0, 2, 2, 6 and so
  // changes at 5 s and at 15 s, which makes the two checkpoints; the repeated 2 at 10 s must not
  // count as another.
  first.status = {status(1, 0.5, 0, 0), status(5, 2, 2, 0.2), status(10, 4, 2, 0.4), status(15, 6, 6, 0.5)};
  first.control = {request("suspend", 6), request("resume", 8), request("quit", -1)};
  TRICKLE_RECORD trickle;
  trickle.t = 7;
  trickle.variety = "progress";
  first.trickles = {trickle};
  UPLOAD_RECORD upload;
  upload.t = 12;
  upload.name = "part<1>.dat";
  first.uploads = {upload};
  first.temporary_exit = true;
  first.temporary_delay = 600;
  // Neither \x01 nor a lone \xff may stand in a UTF-8 XML document, so both are expected to come
  // out as question marks. The hex escape ends before "wait" because w is not a hex digit.
  first.temporary_reason = "guest says <retry> & \x01wait\xff";
  first.restart_wait = 2;
  RUN_RECORD second;
  second.number = 2;
  // The second run starts at 22 because the first lasted 20 s and the restart waited 2 s.
  second.start = 22;
  second.pid = 101;
  second.duration = 10;
  // The stored CPU time is already 6 in the first report, carried over from the first run, and
  // never changes here.
  second.status = {status(1, 6.5, 6, 0.5), status(9, 9, 6, 1)};
  second.finished = true;
  record.runs = {first, second};
  return record;
}

// A missing attribute makes at() throw, so it fails the test instead of passing for 0.
double number(const XML_ELEMENT& e, const char* attribute) { return atof(e.attributes.at(attribute).c_str()); }

// Points are separated by white space and the two coordinates by a comma, so "10,20 30,40" becomes
// (10, 20) and (30, 40). Polygons keep their corners in the same attribute, and collect_boxes()
// reads them through this too.
std::vector<std::pair<double, double>> points(const XML_ELEMENT& polyline) {
  std::vector<std::pair<double, double>> out;
  std::istringstream in(polyline.attributes.at("points"));
  for (std::string pair; in >> pair;) {
    size_t comma = pair.find(',');
    out.push_back({atof(pair.substr(0, comma).c_str()), atof(pair.substr(comma + 1).c_str())});
  }
  return out;
}

TEST(TimelineSvg, DrawsOneLanePerRunWithItsCurvesAndMarks) {
  std::string svg = render_timeline_svg(two_runs());
  std::string error;
  std::unique_ptr<XML_ELEMENT> root = XML_CHECK().parse(svg, error);
  ASSERT_TRUE(root) << error << "\n" << svg;
  EXPECT_EQ("svg", root->name);
  EXPECT_EQ("http://www.w3.org/2000/svg", root->attributes["xmlns"]);
  EXPECT_EQ(std::string::npos, svg.find("href")) << "nothing outside the file";
  double width = atof(root->attributes["width"].c_str()), height = atof(root->attributes["height"].c_str());

  std::vector<const XML_ELEMENT*> lanes = root->all("g", "lane");
  ASSERT_EQ(2u, lanes.size());
  EXPECT_EQ("1", lanes[0]->attributes.at("data-run"));
  EXPECT_EQ("2", lanes[1]->attributes.at("data-run"));

  // Fraction done climbs left to right within the lane in steps: each report's value holds
  // until the next one, so a point moves either across or up, never both. CPU likewise.
  for (const char* curve : {"fraction", "cpu"}) {
    SCOPED_TRACE(curve);
    std::vector<std::pair<double, double>> f = points(*lanes[0]->all("polyline", curve).at(0));
    // Four reported values plus one corner for each of the three changes between them make seven
    // points. A corner is expected even where the value stays the same.
    ASSERT_EQ(7u, f.size()) << "four reports, three steps between them";
    for (size_t i = 1; i < f.size(); ++i) {
      // The comparison is exact, so a step has to repeat the coordinate that it keeps; a rounding
      // difference between the two would read as a slanted line.
      EXPECT_TRUE(f[i].first == f[i - 1].first || f[i].second == f[i - 1].second) << i;
      EXPECT_GE(f[i].first, f[i - 1].first);
      EXPECT_LE(f[i].second, f[i - 1].second) << "a higher value is drawn higher up";
    }
    for (const auto& p : f) {
      EXPECT_TRUE(p.first >= 0 && p.first <= width && p.second >= 0 && p.second <= height);
    }
  }
  // The second run's fraction reaches 1: the top edge of its lane's frame.
  double frame_top = atof(lanes[1]->all("rect", "frame").at(0)->attributes.at("y").c_str());
  // The last point is compared because that run's final report, at 9 s, holds the fraction 1. A
  // full fraction must touch the frame without crossing it.
  EXPECT_DOUBLE_EQ(frame_top, points(*lanes[1]->all("polyline", "fraction").at(0)).back().second);

  auto marks = [](const XML_ELEMENT* lane, const char* kind) { return lane->all("g", kind).size(); };
  EXPECT_EQ(3u, marks(lanes[0], "request"));
  EXPECT_EQ(2u, marks(lanes[0], "checkpoint")) << "CPU stored at 5 s and at 15 s";
  EXPECT_EQ(1u, marks(lanes[0], "trickle"));
  EXPECT_EQ(1u, marks(lanes[0], "upload"));
  EXPECT_EQ(1u, marks(lanes[0], "temporary-exit"));
  EXPECT_EQ(1u, lanes[0]->all("rect", "suspended").size());
  EXPECT_EQ(0u, marks(lanes[1], "checkpoint")) << "the stored CPU time carried over is not a new checkpoint";
  EXPECT_EQ(1u, marks(lanes[1], "finish"));

  std::string end = lanes[0]->all("text", "lane-end").at(0)->text;
  // The parser has undone the entities, so the markup in the reason compares as plain text. Had
  // the renderer left it unescaped, parsing would already have failed on <retry>.
  EXPECT_EQ("temporary exit, delay 600 s: guest says <retry> & ?wait?; restarted after 2.0 s", end);
  EXPECT_EQ("upload part<1>.dat at 12.0 s", lanes[0]->all("g", "upload")[0]->all("title")[0]->text);
  EXPECT_EQ("quit (never delivered) at 9.0 s", lanes[0]->all("g", "request")[2]->all("title")[0]->text);
}

// What a reader's eye takes a shape to cover: text by a guess of its width (0.6 em a
// character; the picture must lay out with at least that much), symbols by their geometry.
struct BOX {
  // Coordinates follow SVG, where y grows downwards, so top is the smaller number of the two.
  double left, top, right, bottom;
  std::string what;
};

// Text counts wherever it stands, but shapes count only once symbol is true, that is inside a mark
// or an entry of the key. Frames, bands and curves are therefore left out, since labels and marks
// may lie over them.
void collect_boxes(const XML_ELEMENT& e, bool symbol, std::vector<BOX>& boxes) {
  const double size = 12;
  if (e.name == "text") {
    // Ten characters at size 12 are taken to be 0.6 * 12 * 10 = 72 wide. The length is in bytes,
    // so a character outside ASCII counts as wider than one.
    double x = number(e, "x"), y = number(e, "y"), width = 0.6 * size * static_cast<double>(e.text.size());
    std::string anchor = e.attributes.count("text-anchor") ? e.attributes.at("text-anchor") : "start";
    double left = anchor == "end" ? x - width : anchor == "middle" ? x - width / 2 : x;
    // The y of a text is its baseline: the box reaches 9 above it and 3 below, 12 in all.
    boxes.push_back({left, y - 0.75 * size, left + width, y + 0.25 * size, "text \"" + e.text + "\""});
  } else if (symbol && e.name == "circle") {
    double x = number(e, "cx"), y = number(e, "cy"), r = number(e, "r");
    boxes.push_back({x - r, y - r, x + r, y + r, "circle"});
  } else if (symbol && e.name == "rect") {
    double x = number(e, "x"), y = number(e, "y");
    boxes.push_back({x, y, x + number(e, "width"), y + number(e, "height"), "square"});
  } else if (symbol && e.name == "polygon") {
    // The box starts inside out, so the first corner replaces all four bounds and later ones can
    // only widen it.
    BOX b{1e9, 1e9, -1e9, -1e9, "polygon"};
    for (const auto& p : points(e)) {
      b.left = std::min(b.left, p.first), b.right = std::max(b.right, p.first);
      b.top = std::min(b.top, p.second), b.bottom = std::max(b.bottom, p.second);
    }
    boxes.push_back(b);
  }
  // The spaces around the list let a search for " mark " match a whole class word, at either end
  // too, and not a part of a longer word.
  std::string classes = e.attributes.count("class") ? " " + e.attributes.at("class") + " " : "";
  // Once set, the flag is handed down to all descendants, so a shape nested deeper in a mark still
  // counts.
  bool inner = symbol || classes.find(" mark ") != std::string::npos || classes.find(" key-item ") != std::string::npos;
  for (const auto& child : e.children) collect_boxes(*child, inner, boxes);
}

// Crowded on purpose: requests, a checkpoint, trickles and uploads in the same tenth of a
// second, long names, a long reason, and a run ending where the next one's title begins.
SESSION_RECORD crowded() {
  SESSION_RECORD record = two_runs();
  RUN_RECORD& first = record.runs[0];
  first.control = {request("suspend", 5), request("network_suspend", 5), request("quit", -1),
                   request("resume", 5.05), request("reread_app_info", 5.1)};
  // request() put the undelivered quit at 9 s; it is moved to 5 s to join the crowd.
  first.control[2].due = 5;
  first.status.push_back(status(5.02, 6, 5, 0.5));
  // The report for 5.02 s was appended after the one for 15 s, so sorting puts the reports back in
  // time order.
  std::sort(first.status.begin(), first.status.end(), [](const STATUS_REPORT& a, const STATUS_REPORT& b) { return a.t < b.t; });
  // The repeated 5.0 gives marks with exactly equal times, which a layout that spreads marks by
  // their time alone could not separate.
  for (double t : {5.0, 5.0, 5.05}) {
    TRICKLE_RECORD trickle;
    trickle.t = t;
    trickle.variety = "a_variety_with_a_long_name";
    first.trickles.push_back(trickle);
    UPLOAD_RECORD upload;
    upload.t = t;
    // The list already holds the upload of two_runs(), so the numbers in the names run from 1 to
    // 3.
    upload.name = "an_intermediate_result_with_a_long_name_" + std::to_string(first.uploads.size()) + ".dat";
    first.uploads.push_back(upload);
  }
  // On a single line this reason would be 400 * 7.2 = 2880 wide by the measure of collect_boxes().
  first.temporary_reason = std::string(400, 'r');
  first.log_marks = {{1, "vm_started", ""}, {17, "power_off", ""}, {17.05, "deregister", ""}, {17.05, "removal", ""},
                     {19.9, "after_removal", ""}, {19.9, "finish_call", ""}};
  record.runs[1].log_marks = {{0.2, "vm_started", ""}, {9.8, "power_off", ""}, {9.9, "save_state", ""}};
  return record;
}

TEST(TimelineSvg, NoLabelOrMarkCoversAnother) {
  for (const SESSION_RECORD& record : {two_runs(), crowded()}) {
    std::string svg = render_timeline_svg(record);
    std::string error;
    std::unique_ptr<XML_ELEMENT> root = XML_CHECK().parse(svg, error);
    ASSERT_TRUE(root) << error;
    double width = number(*root, "width"), height = number(*root, "height");
    std::vector<BOX> boxes;
    collect_boxes(*root, false, boxes);
    // With few or no boxes the loops below would have nothing to compare and the test would pass
    // without proof.
    ASSERT_GT(boxes.size(), 40u);
    for (size_t i = 0; i < boxes.size(); ++i) {
      const BOX& a = boxes[i];
      EXPECT_TRUE(a.left >= 0 && a.right <= width && a.top >= 0 && a.bottom <= height) << a.what << " leaves the picture";
      for (size_t j = i + 1; j < boxes.size(); ++j) {
        const BOX& b = boxes[j];
        // The comparisons are strict, so boxes that merely touch do not overlap: one may end at x
        // = 50 where the next begins.
        bool overlap = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        EXPECT_FALSE(overlap) << a.what << " at " << a.left << "," << a.top << " and " << b.what << " at " << b.left
                              << "," << b.top;
      }
    }
  }
}

TEST(TimelineSvg, TimeAxisKeyAndSuspensionAgreeWithTheMarks) {
  std::string error;
  std::unique_ptr<XML_ELEMENT> root = XML_CHECK().parse(render_timeline_svg(two_runs()), error);
  ASSERT_TRUE(root) << error;
  const XML_ELEMENT* lane = root->all("g", "lane").at(0);

  // Ticks every 2 s over the 20 s of the longer run, each labelled under its own line.
  std::map<std::string, double> ticks;
  // The map is keyed by the label, so two ticks with the same label would merge and the count of
  // 11 (0, 2, ... 20) would fail.
  for (const XML_ELEMENT* t : lane->all("text", "tick")) ticks[t->text] = number(*t, "x");
  ASSERT_EQ(11u, ticks.size());
  ASSERT_TRUE(ticks.count("0") && ticks.count("12") && ticks.count("20"));
  const XML_ELEMENT* frame = lane->all("rect", "frame").at(0);
  EXPECT_NEAR(ticks["0"], number(*frame, "x"), 0.1);
  EXPECT_NEAR(ticks["20"], number(*frame, "x") + number(*frame, "width"), 0.1);
  const XML_ELEMENT* upload = lane->all("g", "upload").at(0)->all("rect").at(0);
  // The upload's symbol is a square, whose x is its left edge; half the width is added to get the
  // centre, which has to stand on the time.
  EXPECT_NEAR(ticks["12"], number(*upload, "x") + number(*upload, "width") / 2, 0.1) << "the upload came at 12 s";

  // Every kind of mark in a lane has its entry in the key.
  std::set<std::string> kinds;
  for (const XML_ELEMENT* mark : root->all("g", "mark")) {
    std::istringstream classes(mark->attributes.at("class"));
    std::string word;
    while (classes >> word) kinds.insert(word);
  }
  kinds.erase("mark");
  EXPECT_EQ((std::set<std::string>{"request", "checkpoint", "trickle", "upload", "temporary-exit", "finish"}), kinds);
  std::set<std::string> keyed;
  for (const XML_ELEMENT* item : root->all("g", "key-item")) {
    for (const std::string& kind : kinds) {
      // The whole class is compared, so the entries for phases, whose class is "key-item phase
      // ..." with a further word, do not match here.
      if (item->attributes.at("class") == "key-item " + kind) keyed.insert(kind);
    }
  }
  EXPECT_EQ(kinds, keyed);

  // Suspended from 6 s to 8 s: the CPU time drawn stays level over that stretch.
  const XML_ELEMENT* suspended = lane->all("rect", "suspended").at(0);
  std::vector<std::pair<double, double>> cpu = points(*lane->all("polyline", "cpu").at(0));
  // This is the y of the last point at or left of x. Where the curve steps up, two points share
  // one x and the later wins, which gives the value after the step. Left of the curve it stays -1.
  auto level_at = [&](double x) {
    double level = -1;
    for (const auto& p : cpu) {
      if (p.first <= x) level = p.second;
    }
    return level;
  };
  double from = number(*suspended, "x"), to = from + number(*suspended, "width");
  ASSERT_GT(to - from, 10);
  // Reports come at 5 s and 10 s, so none falls within the suspension and both ends read the 2 s
  // of CPU time. The half unit keeps the second look inside the band.
  EXPECT_EQ(level_at(from), level_at(to - 0.5));
  // Two lookups that both missed the curve would be equal as well, so -1 has to be ruled out.
  EXPECT_NE(level_at(from), -1);
}

TEST(TimelineSvg, TearDownAndClosingPausesAreNamedWhereTheLogPutsThem) {
  SESSION_RECORD record;
  record.outcome = "finished";
  RUN_RECORD run;
  run.number = 1;
  run.duration = 22.5;
  run.finished = true;
  run.log_marks = {{1.1, "vm_started", ""},   {13.1, "power_off", ""},      {15.2, "deregister", ""},
                   {15.2, "removal", ""},     {20.25, "after_removal", ""}, {20.25, "finish_call", ""}};
  record.runs = {run};
  std::string error;
  std::unique_ptr<XML_ELEMENT> root = XML_CHECK().parse(render_timeline_svg(record), error);
  ASSERT_TRUE(root) << error;
  const XML_ELEMENT* frame = root->all("rect", "frame").at(0);
  // Seconds become a place in the frame, the whole width standing for this one run's 22.5 s; 11.25
  // s would lie in the middle.
  auto x = [&](double t) { return number(*frame, "x") + number(*frame, "width") * t / 22.5; };

  // No log mark stands at 15.25: it is five seconds before after_removal, 20.25 - 5. The stretch
  // from 15.2 up to there is left to deregister, and the one from 20.25 to the run's end is the
  // closing pause.
  const struct {
    const char* kind;
    double from, to;
    const char* label;
  } expected[] = {
      {"start-up", 0, 1.1, "start-up"},
      {"power-off", 13.1, 15.2, "power off"},
      {"deregister", 15.2, 15.25, "tear-down: deregister"},
      {"pause", 15.25, 20.25, "tear-down's 5 s pause"},
      {"closing", 20.25, 22.5, "2 s closing pause"},
  };
  std::vector<const XML_ELEMENT*> bands;
  for (const XML_ELEMENT* r : root->all("g", "lane").at(0)->all("rect", "phase")) {
    // Phase rectangles with the word in-plot are passed over, so each phase is measured once.
    if (r->attributes.at("class").find("in-plot") == std::string::npos) bands.push_back(r);
  }
  // The loop indexes bands by position, so a different count has to stop the test here.
  ASSERT_EQ(std::size(expected), bands.size());
  for (size_t i = 0; i < bands.size(); ++i) {
    SCOPED_TRACE(expected[i].kind);
    EXPECT_EQ(std::string("phase ") + expected[i].kind, bands[i]->attributes.at("class"));
    EXPECT_NEAR(x(expected[i].from), number(*bands[i], "x"), 0.1);
    EXPECT_NEAR(x(expected[i].to), number(*bands[i], "x") + number(*bands[i], "width"), 0.1);
    std::vector<const XML_ELEMENT*> labels = root->all("g", expected[i].kind);
    // The search by kind also finds the key's entry, which has the same class word. Labels are
    // told apart by how their class begins, and "phase-label" is 11 characters long.
    auto is_label = [](const XML_ELEMENT* g) { return g->attributes.at("class").compare(0, 11, "phase-label") == 0; };
    auto label = std::find_if(labels.begin(), labels.end(), is_label);
    ASSERT_NE(labels.end(), label);
    EXPECT_EQ(expected[i].label, (*label)->all("text").at(0)->text);
    auto keyed = [&](const XML_ELEMENT* g) { return g->attributes.at("class") == std::string("key-item phase ") + expected[i].kind; };
    std::vector<const XML_ELEMENT*> key = root->all("g", "key-item");
    EXPECT_EQ(1, std::count_if(key.begin(), key.end(), keyed)) << "one entry in the key";
  }
}

TEST(TimelineSvg, SilenceEndingsHaveAMarkOfTheirOwn) {
  // The cases come in pairs that differ in what decides the mark. Both temporary exits have a
  // delay of 86400, so the reason's text must tell them apart; both finishes have an empty reason,
  // so the status must.
  struct CASE {
    const char* name;
    bool finished;
    int status;  // the finish's status or the temporary exit's delay
    const char* reason;
    const char* kind;
  } cases[] = {
      {"silence", false, 86400, "No sign of life from the guest for 900 s (last: guest log line at 12:03:05).",
       "silence"},
      {"silent again", true, 206, "", "silence"},
      {"other temporary exit", false, 86400, "VM job unmanageable, restarting later.", "temporary-exit"},
      {"other finish", true, 194, "", "finish"},
  };
  for (const CASE& c : cases) {
    SESSION_RECORD record;
    RUN_RECORD run;
    run.number = 1;
    run.duration = 30;
    run.finished = c.finished;
    run.finish_status = c.finished ? c.status : 0;
    run.temporary_exit = !c.finished;
    run.temporary_delay = c.finished ? 0 : c.status;
    run.temporary_reason = c.reason;
    record.runs = {run};
    std::string error;
    std::unique_ptr<XML_ELEMENT> root = XML_CHECK().parse(render_timeline_svg(record), error);
    ASSERT_TRUE(root) << error;
    const XML_ELEMENT* lane = root->all("g", "lane").at(0);
    std::vector<std::string> classes;
    for (const XML_ELEMENT* mark : lane->all("g", "mark")) classes.push_back(mark->attributes.at("class"));
    // The lane's whole list of marks is compared, so the general mark may not appear beside the
    // silence mark.
    EXPECT_EQ(std::vector<std::string>{std::string("mark ") + c.kind}, classes) << c.name;
  }
}

TEST(TimelineSvg, EmptySessionIsStillADocument) {
  std::string error;
  std::unique_ptr<XML_ELEMENT> root = XML_CHECK().parse(render_timeline_svg(SESSION_RECORD()), error);
  ASSERT_TRUE(root) << error;
  EXPECT_TRUE(root->all("g", "lane").empty());
}

TEST(TimelineSvg, TheCheckerRefusesBrokenDocuments) {
  // In order: an unclosed root, crossed tags, an unquoted value, an entity XML does not define, a
  // control character, a repeated attribute and a second root. The last four are refused by the
  // rules XML_CHECK adds to the parser's own.
  for (const char* text : {"<svg>", "<svg><g></svg>", "<svg a=1/>", "<svg>&nbsp;</svg>", "<svg>\x01</svg>",
                           "<svg a=\"1\" a=\"2\"/>", "<svg/><svg/>"}) {
    std::string error;
    EXPECT_FALSE(XML_CHECK().parse(text, error)) << text;
    // The other tests print this text when parsing fails, so a refusal without a reason would
    // leave them mute.
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
