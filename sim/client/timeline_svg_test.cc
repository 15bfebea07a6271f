#include "sim/client/timeline_svg.h"

#include <cstdlib>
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
  first.temporary_reason = "guest says <retry> & \x01wait\xff";
  first.restart_wait = 2;
  RUN_RECORD second;
  second.number = 2;
  second.start = 22;
  second.pid = 101;
  second.duration = 10;
  second.status = {status(1, 6.5, 6, 0.5), status(9, 9, 6, 1)};
  second.finished = true;
  record.runs = {first, second};
  return record;
}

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

  // Fraction done climbs left to right within the lane; CPU is drawn against the same axis.
  const XML_ELEMENT* fraction = lanes[0]->all("polyline", "fraction").at(0);
  std::vector<std::pair<double, double>> f = points(*fraction);
  ASSERT_EQ(4u, f.size());
  for (size_t i = 1; i < f.size(); ++i) {
    EXPECT_GT(f[i].first, f[i - 1].first);
    EXPECT_LE(f[i].second, f[i - 1].second) << "higher fraction is drawn higher up";
  }
  for (const auto& p : f) {
    EXPECT_TRUE(p.first >= 0 && p.first <= width && p.second >= 0 && p.second <= height);
  }
  EXPECT_EQ(4u, points(*lanes[0]->all("polyline", "cpu").at(0)).size());
  // The second run's fraction reaches 1: the top edge of its lane's frame.
  double frame_top = atof(lanes[1]->all("rect", "frame").at(0)->attributes.at("y").c_str());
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
  EXPECT_EQ("temporary exit, delay 600 s: guest says <retry> & ?wait?; restarted after 2.0 s", end);
  EXPECT_EQ("upload part<1>.dat at 12.0 s", lanes[0]->all("g", "upload")[0]->all("title")[0]->text);
  EXPECT_EQ("quit (never delivered) at 9.0 s", lanes[0]->all("g", "request")[2]->all("title")[0]->text);
}

TEST(TimelineSvg, SilenceEndingsHaveAMarkOfTheirOwn) {
  struct CASE {
    const char* name;
    bool finished;
    int status;  // the finish's status or the temporary exit's delay
    const char* reason;
    const char* kind;
  } cases[] = {
      {"silence", false, 86400, "No sign of life from the guest for 900 s (last: guest log line at 12:03:05).",
       "temporary-exit silence"},
      {"silent again", true, 206, "", "finish silence"},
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
  for (const char* text : {"<svg>", "<svg><g></svg>", "<svg a=1/>", "<svg>&nbsp;</svg>", "<svg>\x01</svg>",
                           "<svg a=\"1\" a=\"2\"/>", "<svg/><svg/>"}) {
    std::string error;
    EXPECT_FALSE(XML_CHECK().parse(text, error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
