#include "sim/client/report.h"

#include "gtest/gtest.h"
#include "sim/client/json_reader.h"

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
  run.finish_note = "two\nlines \"quoted\"";
  run.finish_notice = true;
  run.heartbeats_sent = 12;
  STATUS_REPORT s;
  s.t = 1.5;
  s.text = "<fraction_done>2.5e-01</fraction_done>\n";
  s.values["fraction_done"] = 0.25;
  run.status.push_back(s);
  run.control.push_back({1, -1, "suspend", "<suspend/>", "at 1 suspend"});
  run.trickles.push_back({2, true, "cpu_time", "<cpu_time>1</cpu_time>", "/out/trickles/trickle_0001.xml"});
  run.uploads.push_back({3, false, "r\xe9sult", "/slot/shared/r", "/out/uploads/r", -163, "missing"});
  run.announcements.push_back({4, "<web_graphics_url>u</web_graphics_url>", "web_graphics_url", "u"});
  record.runs.push_back(run);

  std::string text = render_json_report(record, {"/slot", "/out", {"/bin/tarvane", "--trickle", "60"}, true});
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
  EXPECT_TRUE(r["temporary_exit"].is_null());
  EXPECT_TRUE(r["restart_wait"].is_null());
  EXPECT_EQ(r["status"][0]["values"]["fraction_done"].number(), 0.25);
  EXPECT_TRUE(r["control"][0]["sent"].is_null());
  EXPECT_EQ(r["trickles"][0]["variety"].text(), "cpu_time");
  EXPECT_EQ(r["uploads"][0]["name"].text(), "r\xc3\xa9sult") << "a byte that is not UTF-8 reads as its code point";
  EXPECT_FALSE(r["uploads"][0]["announced"].boolean());
  EXPECT_EQ(r["uploads"][0]["status"].number(), -163);
  EXPECT_EQ(r["announcements"][0]["value"].text(), "u");

  std::string summary = render_summary(record, {"/slot", "/out", {}, true});
  EXPECT_NE(summary.find("finished with status 0"), std::string::npos) << summary;
  EXPECT_NE(summary.find("suspend (never delivered)"), std::string::npos) << summary;
  EXPECT_NE(summary.find("outcome: finished, exit status 0"), std::string::npos) << summary;
}

TEST(Report, ASignalEndingIsASignalNotAnExitStatus) {
  SESSION_RECORD record;
  record.outcome = "interrupted";
  record.exit_signal = 9;
  RUN_RECORD run;
  run.number = 1;
  run.end_reason = "interrupted";
  run.end.signaled = true;
  run.end.status = 9;
  record.runs.push_back(run);

  JSON_VALUE v;
  std::string error;
  ASSERT_TRUE(parse_json(render_json_report(record, {"/slot", "/out", {}, false}), v, error)) << error;
  EXPECT_TRUE(v["outcome"]["exit_status"].is_null());
  EXPECT_EQ(v["outcome"]["signal"].number(), 9);
  std::string summary = render_summary(record, {"/slot", "/out", {}, false});
  EXPECT_NE(summary.find("outcome: interrupted, killed by signal 9\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("exit status"), std::string::npos) << summary;

  record.exit_signal = 0;
  record.exit_status = 3;
  ASSERT_TRUE(parse_json(render_json_report(record, {"/slot", "/out", {}, false}), v, error)) << error;
  EXPECT_EQ(v["outcome"]["exit_status"].number(), 3);
  EXPECT_TRUE(v["outcome"]["signal"].is_null());
}

TEST(Report, LiveLineShowsProgressAndFitsTheWidth) {
  RUN_RECORD run;
  run.number = 2;
  STATUS_REPORT s;
  s.values["current_cpu_time"] = 42;
  s.values["fraction_done"] = 0.5;
  run.status.push_back(s);
  std::string line = render_live_line(run, 61.25, true, "log\tline", 200);
  EXPECT_EQ(line, "run 2 suspended    61.2s cpu    42.0s [##########..........]  50.0% log line");
  EXPECT_EQ(render_live_line(run, 1, false, std::string(500, 'x'), 80).size(), 80u);
}

// Text goes into the report as standard readers expect it: UTF-8 as it stands, control
// characters and bytes that are not UTF-8 escaped; every string reads back.
TEST(Report, StringsAreUtf8WithControlCharactersEscaped) {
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
  EXPECT_THROW(v["a"][4].is_null(), JSON_MISSING);
  EXPECT_THROW(v["o"]["status"].number(), JSON_MISSING);
  EXPECT_THROW(v["a"][1].number(), JSON_MISSING);
  EXPECT_THROW(v["a"][2].text(), JSON_MISSING);
  EXPECT_THROW(v["a"][3].boolean(), JSON_MISSING);
  EXPECT_THROW(v["a"][0].size(), JSON_MISSING);
  try {
    v["o"]["finish"]["status"].number();
    ADD_FAILURE() << "no throw";
  } catch (const JSON_MISSING& e) {
    EXPECT_STREQ(e.what(), "$.o.finish.status is missing, not a number");
  }
}

}  // namespace
