/*
 * Checks the report texts by building session records by hand and looking at what comes out. The
 * JSON report is read back through parse_json, so these tests exercise writer and reader together,
 * while the summary is searched for expected lines. The checkpoints named in the summary are also
 * compared with those marked in the timeline picture. Further tests cover the live line, the
 * terminal width, string escaping and the reader's refusals. The terminal width test changes
 * COLUMNS for the whole process and removes it at the end.
 */
#include "sim/client/report.h"

#include <fcntl.h>
#include <stdlib.h>

#include <sstream>
#include <sys/ioctl.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "sim/client/json_reader.h"
#include "sim/client/timeline_svg.h"

namespace {

TEST(Report, JsonCarriesEveryObservationAndReadsBack) {
  SESSION_RECORD record;
  record.outcome = "finished";
  record.exit_status = 0;
  RUN_RECORD run;
  run.number = 1;
  run.pid = 123;
  run.duration = 12.5;
  run.end_reason = "exited";
  run.finished = true;
  // The line end and the quotes would break the JSON string if they went in unescaped.
  run.finish_note = "two\nlines \"quoted\"";
  run.finish_notice = true;
  run.heartbeats_sent = 12;
  STATUS_REPORT s;
  s.t = 1.5;
  s.text = "<fraction_done>2.5e-01</fraction_done>\n";
  s.values["fraction_done"] = 0.25;
  run.status.push_back(s);
  // Due at 1 s with sent at -1: never delivered, which must give null in the JSON and a remark in
  // the summary.
  run.control.push_back({1, -1, "suspend", "<suspend/>", "at 1 suspend"});
  run.trickles.push_back({2, true, "cpu_time", "<cpu_time>1</cpu_time>", "/out/trickles/trickle_0001.xml"});
  run.uploads.push_back({3, false, "r\xe9sult", "/slot/shared/r", "/out/uploads/r", -163, "missing"});
  run.announcements.push_back({4, "<web_graphics_url>u</web_graphics_url>", "web_graphics_url", "u"});
  record.runs.push_back(run);

  std::string text = render_json_report(record, {"/slot", "/out", {"/bin/tarvane", "--trickle", "60"}, true, ""});
  JSON_VALUE v;
  std::string error;
  ASSERT_TRUE(parse_json(text, v, error)) << error << "\n" << text;
  EXPECT_EQ(v["shared_area"].text(), "mmap");
  EXPECT_EQ(v["command"][2].text(), "60");
  EXPECT_EQ(v["outcome"]["state"].text(), "finished");
  EXPECT_EQ(v["outcome"]["runs"].number(), 1);
  const JSON_VALUE& r = v["runs"][0];
  EXPECT_EQ(r["pid"].number(), 123);
  EXPECT_EQ(r["exit"]["status"].number(), 0);
  EXPECT_TRUE(r["exit"]["signal"].is_null());
  EXPECT_EQ(r["finish"]["note"].text(), "two\nlines \"quoted\"");
  EXPECT_TRUE(r["finish"]["notice"].boolean());
  // A temporary exit or restart that did not occur must be present as null. Leaving the member out
  // would make is_null throw JSON_MISSING.
  EXPECT_TRUE(r["temporary_exit"].is_null());
  EXPECT_TRUE(r["restart_wait"].is_null());
  // Exact equality is fair here, since reported values are written with 17 significant digits.
  EXPECT_EQ(r["status"][0]["values"]["fraction_done"].number(), 0.25);
  EXPECT_TRUE(r["control"][0]["sent"].is_null());
  EXPECT_EQ(r["trickles"][0]["variety"].text(), "cpu_time");
  EXPECT_EQ(r["uploads"][0]["name"].text(), "r\xc3\xa9sult") << "a byte that is not UTF-8 reads as its code point";
  EXPECT_FALSE(r["uploads"][0]["announced"].boolean());
  EXPECT_EQ(r["uploads"][0]["status"].number(), -163);
  EXPECT_EQ(r["announcements"][0]["value"].text(), "u");

  std::string summary = render_summary(record, {"/slot", "/out", {}, true, ""});
  EXPECT_NE(summary.find("finished with status 0"), std::string::npos) << summary;
  EXPECT_NE(summary.find("suspend (never delivered)"), std::string::npos) << summary;
  EXPECT_NE(summary.find("outcome: finished, exit status 0"), std::string::npos) << summary;
}

TEST(Report, ASignalEndingIsASignalNotAnExitStatus) {
  SESSION_RECORD record;
  record.outcome = "interrupted";
  // The session and its run each keep their own signal, and both must be shown as one.
  record.exit_signal = 9;
  RUN_RECORD run;
  run.number = 1;
  run.end_reason = "interrupted";
  run.end.signaled = true;
  run.end.status = 9;
  record.runs.push_back(run);

  JSON_VALUE v;
  std::string error;
  ASSERT_TRUE(parse_json(render_json_report(record, {"/slot", "/out", {}, false, ""}), v, error)) << error;
  EXPECT_TRUE(v["outcome"]["exit_status"].is_null());
  EXPECT_EQ(v["outcome"]["signal"].number(), 9);
  std::string summary = render_summary(record, {"/slot", "/out", {}, false, ""});
  EXPECT_NE(summary.find("outcome: interrupted, killed by signal 9\n"), std::string::npos) << summary;
  // The words must not occur at all, so this covers the line of the run as well as the outcome
  // line.
  EXPECT_EQ(summary.find("exit status"), std::string::npos) << summary;

  // Only the session's ending changes; the run still ends by signal 9. The outcome must follow
  // exit_signal and exit_status of the record, not the end of its last run.
  record.exit_signal = 0;
  record.exit_status = 3;
  ASSERT_TRUE(parse_json(render_json_report(record, {"/slot", "/out", {}, false, ""}), v, error)) << error;
  EXPECT_EQ(v["outcome"]["exit_status"].number(), 3);
  EXPECT_TRUE(v["outcome"]["signal"].is_null());
}

TEST(Report, SummaryKeepsANoteAndItsNoticeTogether) {
  // Each note ends in at least one line end, which has to go before the notice remark. The second
  // also has one inside, which stays, with the next line indented by four spaces.
  const struct {
    const char* note;
    bool temporary;
    const char* expected;
  } cases[] = {
      {"The sample task completed.\n", false, "  finished with status 0, note: The sample task completed. (notice)\n"},
      {"two\nlines\n\n", false, "  finished with status 0, note: two\n    lines (notice)\n"},
      {"retry later\n", true, "  temporary exit, delay 600 s, reason: retry later (notice)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    SESSION_RECORD record;
    RUN_RECORD run;
    run.number = 1;
    // Each case fills either the finish or the temporary exit, so one expected line covers it.
    run.finished = !c.temporary;
    run.finish_note = c.temporary ? "" : c.note;
    run.finish_notice = !c.temporary;
    run.temporary_exit = c.temporary;
    run.temporary_delay = 600;
    run.temporary_reason = c.temporary ? c.note : "";
    run.temporary_notice = c.temporary;
    record.runs.push_back(run);
    std::string summary = render_summary(record, {"/slot", "/out", {}, false, ""});
    EXPECT_NE(summary.find(c.expected), std::string::npos) << summary;
    EXPECT_EQ(summary.find("\n (notice)"), std::string::npos) << summary;
  }
}

// The demo quotes the summary's last checkpoint; it must be the one the picture marks last.
TEST(Report, SummaryNamesTheCheckpointsThePictureMarks) {
  SESSION_RECORD record;
  for (int n = 1; n <= 2; ++n) {
    RUN_RECORD run;
    run.number = n;
    // Run 1 reports at 2.3, 6.4, 10.4 and 13.4 s with checkpoint CPU times 0, 3.9, 7.8 and 7.8;
    // run 2 at 3.3, 7.4, 11.4 and 14.4 s with 7.8, 7.8, 11.5 and 11.5. current_cpu_time is 1 s
    // higher each time, so mixing up the two figures would show.
    for (double t : {1.3, 5.4, 9.4, 12.4}) {
      STATUS_REPORT s;
      s.t = t + n;
      double cpu = n == 1 ? (t < 5 ? 0 : t < 9 ? 3.9 : 7.8) : (t < 9 ? 7.8 : 11.5);
      s.values = {{"checkpoint_cpu_time", cpu}, {"current_cpu_time", cpu + 1}};
      run.status.push_back(s);
    }
    record.runs.push_back(run);
  }
  // The first report of run 2 must now be passed over, neither read as 0 nor the cause of a throw
  // from values.at.
  record.runs[1].status[0].values.erase("checkpoint_cpu_time");  // a report without the figure
  std::string summary = render_summary(record, {"/slot", "/out", {}, false, "/out/vbox-home"});
  std::string svg = render_timeline_svg(record);
  std::vector<std::string> in_summary, in_picture;
  std::istringstream lines(summary);
  for (std::string line; std::getline(lines, line);) {
    // In "  10.4 s: checkpoint, CPU time 7.8 s" the match is at 6, and the four characters after
    // the indent give 10.4.
    size_t at = line.find(" s: checkpoint, CPU time ");
    if (at != std::string::npos) in_summary.push_back(line.substr(2, at - 2));
  }
  const std::string mark = "<g class=\"mark checkpoint\" data-t=\"";
  for (size_t at = 0; (at = svg.find(mark, at)) != std::string::npos;) {
    // Moving past the mark first makes the text up to the next quote the time, and lets the next
    // search find a later mark.
    at += mark.size();
    in_picture.push_back(svg.substr(at, svg.find('"', at) - at));
  }
  // Only a rise of the figure counts: from 0 to 3.9 at 6.4 s, to 7.8 at 10.4 s, then to 11.5 at
  // 11.4 s in run 2. The 7.8 that run 2 reports at 7.4 s is what run 1 had already reached.
  EXPECT_EQ((std::vector<std::string>{"6.4", "10.4", "11.4"}), in_summary) << summary;
  EXPECT_EQ(in_summary, in_picture);
  EXPECT_NE(summary.find("  10.4 s: checkpoint, CPU time 7.8 s\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nVirtualBox stand-in's home (VBOX_USER_HOME): /out/vbox-home\n"), std::string::npos);

  // Events of a run come in the order they happened, whatever their kind.
  record.runs[1].control.push_back({10.5, 10.6, "suspend", "<suspend/>", "run 2 at 10.5 suspend"});
  // Added last though due first, so the order checked below has to come from sorting by time. The
  // suspend was due at 10.5 but sent at 10.6, and the time sent is the one shown.
  record.runs[1].control.push_back({3, -1, "quit", "<quit/>", "run 2 at 3 quit"});
  std::string again = render_summary(record, {"/slot", "/out", {}, false, ""});
  // find gives npos, the largest value, for a text that is absent. As the positions must rise
  // strictly and the last is not npos, the chain also proves that all four were found.
  size_t second = again.find("run 2:"), quit = again.find("  3.0 s: quit (never delivered)\n"),
         suspend = again.find("  10.6 s: suspend\n"), checkpoint = again.find("  11.4 s: checkpoint");
  EXPECT_TRUE(second < quit && quit < suspend && suspend < checkpoint && checkpoint != std::string::npos) << again;
}

TEST(Report, LiveLineShowsProgressAndFitsTheWidth) {
  RUN_RECORD run;
  run.number = 2;
  STATUS_REPORT s;
  s.values["current_cpu_time"] = 42;
  s.values["fraction_done"] = 0.5;
  run.status.push_back(s);
  // 61.25 lies exactly halfway and prints as 61.2, rounded to even. Half done fills 10 of the 20
  // cells, and the tab in the log line turns into a space.
  std::string line = render_live_line(run, 61.25, true, "log\tline", 200);
  EXPECT_EQ(line, "run 2 suspended    61.2s cpu    42.0s [##########..........]  50.0% log line");
  // A long log line must fill the width exactly, not merely stay under it.
  EXPECT_EQ(render_live_line(run, 1, false, std::string(500, 'x'), 80).size(), 80u);
  // The program's log line comes without its date and process id, and never breaks the line.
  for (size_t width : {200u, 79u, 39u, 5u}) {
    // The part before the log text takes 68 columns, so width 79 cuts within the log text, 39 just
    // before the bar's cells and 5 inside the run label.
    std::string fitted = render_live_line(run, 61.25, true, "2026-12-31 20:29:39 (26211): VM Completion\nFile\r", width);
    EXPECT_LE(fitted.size(), width);
    EXPECT_EQ(fitted.find_first_of("\n\r"), std::string::npos) << fitted;
    EXPECT_EQ(fitted.find("26211"), std::string::npos) << fitted;
    if (width == 200) {
      // The line end and the final carriage return each become a space, hence the one at the end.
      EXPECT_EQ(fitted, "run 2 suspended    61.2s cpu    42.0s [##########..........]  50.0% VM Completion File ");
    }
  }
}

TEST(Report, TerminalWidthComesFromTheTerminalThenColumns) {
  // A pseudo-terminal gives a real terminal size wherever the tests run. grantpt and unlockpt have
  // to come before the terminal side is opened.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = 57;
  ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
  setenv("COLUMNS", "132", 1);
  EXPECT_EQ(terminal_width(terminal), 57u) << "the terminal's own size wins";
  // /dev/null is no terminal, so the ioctl fails and COLUMNS decides.
  int file = open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(terminal_width(file), 132u);
  // An empty value counts as unset; the others are not whole numbers above 0.
  for (const char* junk : {"", "wide", "-3", "0", "80x"}) {
    setenv("COLUMNS", junk, 1);
    EXPECT_EQ(terminal_width(file), 80u) << junk;
  }
  unsetenv("COLUMNS");
  EXPECT_EQ(terminal_width(file), 80u);
  close(file);
  close(terminal);
  close(master);
}

// Text goes into the report as standard readers expect it: UTF-8 as it stands, control
// characters and bytes that are not UTF-8 escaped; every string reads back.
TEST(Report, StringsAreUtf8WithControlCharactersEscaped) {
  // text goes through json_string, written is the expected output, and read is what the reader
  // must give back. read differs from text only for bytes that are not UTF-8, which come back as
  // the UTF-8 form of their code points.
  struct CASE {
    const char* text;
    const char* written;  // between the quotes
    const char* read;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"quote \" back\\slash", "quote \\\" back\\\\slash", "quote \" back\\slash"},
      {"tab\tline\n\x01\x1f\x7f", "tab\\tline\\n\\u0001\\u001f\x7f", "tab\tline\n\x01\x1f\x7f"},
      {"r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82", "r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82",
       "r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"},
      // Latin-1, a cut sequence, an overlong form, a surrogate, past U+10FFFF.
      {"\xe9t\xe9", "\\u00e9t\\u00e9", "\xc3\xa9t\xc3\xa9"},
      {"cut \xe6\x97", "cut \\u00e6\\u0097", "cut \xc3\xa6\xc2\x97"},
      {"\xc0\xaf", "\\u00c0\\u00af", "\xc3\x80\xc2\xaf"},
      {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080", "\xc3\xad\xc2\xa0\xc2\x80"},
      {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
  };
  for (const CASE& c : cases) {
    std::string written = json_string(c.text);
    EXPECT_EQ(written, std::string("\"") + c.written + "\"") << c.text;
    JSON_VALUE v;
    std::string error;
    ASSERT_TRUE(parse_json("[" + written + "]", v, error)) << error << ": " << written;
    EXPECT_EQ(v[0].text(), c.read) << written;
  }
}

TEST(JsonReader, RefusesBrokenDocumentsAndFailsOnAbsentOrOtherKinds) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "\"open", "{\"a\":1} x", "nul", "[\"\\u12\"]"}) {
    JSON_VALUE v;
    std::string error;
    EXPECT_FALSE(parse_json(text, v, error)) << text;
  }
  JSON_VALUE v;
  std::string error;
  ASSERT_TRUE(parse_json(" {\"a\": [true, null, -1.5e2, \"\\u00e9\\n\"], \"o\": {}} ", v, error)) << error;
  EXPECT_TRUE(v["a"][0].boolean());
  EXPECT_TRUE(v["a"][1].is_null());
  EXPECT_EQ(v["a"][2].number(), -150);
  EXPECT_EQ(v["a"][3].text(), "\xc3\xa9\n");
  EXPECT_EQ(v["a"].size(), 4u);
  EXPECT_TRUE(v.has("o"));
  EXPECT_FALSE(v.has("missing"));
  // An absent member or element, or a value of another kind, is never read as 0, "" or null.
  EXPECT_THROW(v["missing"][7]["deeper"].number(), JSON_MISSING);
  // The array has four elements, so index 4 is just past the end. Even is_null has to throw there,
  // as absent is not the same as null.
  EXPECT_THROW(v["a"][4].is_null(), JSON_MISSING);
  EXPECT_THROW(v["o"]["status"].number(), JSON_MISSING);
  EXPECT_THROW(v["a"][1].number(), JSON_MISSING);
  EXPECT_THROW(v["a"][2].text(), JSON_MISSING);
  EXPECT_THROW(v["a"][3].boolean(), JSON_MISSING);
  EXPECT_THROW(v["a"][0].size(), JSON_MISSING);
  try {
    // Indexing into something absent does not throw by itself: the path is kept, and the read at
    // the end reports it in full from the root $.
    v["o"]["finish"]["status"].number();
    ADD_FAILURE() << "no throw";
  } catch (const JSON_MISSING& e) {
    EXPECT_STREQ(e.what(), "$.o.finish.status is missing, not a number");
  }
}

}  // namespace
