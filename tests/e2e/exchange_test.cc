// What passes between the guest and the client while the task runs: progress, trickles,
// intermediate uploads, the floppy context and the announcements, and what a guest must not
// be able to make the program do with the files it plants.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

using Exchange = SCENARIO;

// Returns two guest commands in one string, split by a real newline, so the result takes a single
// place in the write_guest list. The doubled backslash leaves the two characters \n for the
// guest's write command. complete_after(1.5) gives "sleep 1.500000" and then the write; the 0 is
// the status the tests expect back in the finish.
std::string complete_after(double seconds) {
  return "sleep " + std::to_string(seconds) + "\nwrite " + COMPLETION_FILE + " 0\\n";
}

TEST_F(Exchange, TrickleFilesUploadsAndProgressReachTheClient) {
  // never.dat is listed here but the guest does not write it, so it must cause neither a request
  // nor a log line.
  write_job(
      "  <fraction_done_filename>progress.txt</fraction_done_filename>\n"
      "  <trickle_trigger_file>first.xml</trickle_trigger_file>\n"
      "  <trickle_trigger_file>second.xml</trickle_trigger_file>\n"
      "  <intermediate_upload_file>part1.dat</intermediate_upload_file>\n"
      "  <intermediate_upload_file>never.dat</intermediate_upload_file>\n");
  // The second trickle comes ten passes later: a pass hands the client one trickle file
  // (trickle_up.xml) at a time.
  write_guest({"write progress.txt 0.1\\n0.3\\n", "write first.xml <a>1</a>", "write part1.dat partial result",
               "sleep 10.5", "write second.xml <b>2</b>", "sleep 10.5", "write progress.txt 0.9\\n1.7\\n",
               complete_after(1.5), "hang"});
  // A fatal assertion inside a helper only leaves that helper; this wrapper ends the test too, so
  // the checks below don't read a report that was not made.
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);

  // Both trickles, in the job's order, each named after its file; the files are consumed.
  const JSON_VALUE& trickles = run()["trickles"];
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(trickles.size(), 2u);
  EXPECT_EQ(trickles[0]["variety"].text(), "first.xml");
  EXPECT_EQ(trickles[0]["body"].text(), "<a>1</a>");
  EXPECT_EQ(trickles[1]["variety"].text(), "second.xml");
  EXPECT_EQ(trickles[1]["body"].text(), "<b>2</b>");
  EXPECT_TRUE(trickles[0]["announced"].boolean() && trickles[1]["announced"].boolean());
  std::vector<std::string> reported = log_lines_starting("Reporting a trickle.");
  // Comparing the whole list settles the order and also that neither trickle was reported twice.
  EXPECT_EQ(reported, (std::vector<std::string>{"Reporting a trickle. (first.xml)", "Reporting a trickle. (second.xml)"}));
  EXPECT_FALSE(slot_has("shared/first.xml"));
  EXPECT_FALSE(slot_has("shared/second.xml"));

  // The upload is requested once, confirmed ten passes later, and the guest's file stays.
  const JSON_VALUE& uploads = run()["uploads"];
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["name"].text(), "part1.dat");
  EXPECT_EQ(uploads[0]["status"].number(), 0);
  EXPECT_EQ(work.read("out/uploads/part1.dat"), "partial result");
  EXPECT_EQ(count_logged("Reporting an intermediate file. (part1.dat)\n"), 1u);
  EXPECT_EQ(count_logged("Intermediate file uploaded. (part1.dat)\n"), 1u);
  // The bracketed name would match the reporting line as well as the confirmation, so one check
  // rules out both.
  EXPECT_FALSE(logged("(never.dat)"));
  EXPECT_TRUE(slot_has("shared/part1.dat"));

  // Progress is the last number of the file, capped at 1.
  std::vector<double> fractions = status_values("fraction_done");
  ASSERT_FALSE(fractions.empty());
  // The first write holds 0.1 and then 0.3, so seeing 0.3 shows that the later number counts. The
  // second holds 0.9 and 1.7, and 1.7 must arrive as 1.0. The 1.5 s before the completion leave a
  // pass time to read it.
  EXPECT_NE(std::find(fractions.begin(), fractions.end(), 0.3), fractions.end());
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  for (double f : fractions) EXPECT_LE(f, 1.0);
}

// Ten passes have not gone by when the completion appears, so the regular round cannot have picked
// up the two files. They reach the client only if the program looks for them once more on seeing
// the completion.
TEST_F(Exchange, TrickleAndUploadWrittenWithTheCompletionStillGo) {
  write_job(
      "  <trickle_trigger_file>last.xml</trickle_trigger_file>\n"
      "  <intermediate_upload_file>final.dat</intermediate_upload_file>\n");
  // All three within one second, long before the tenth pass.
  write_guest({"sleep 2", "write last.xml <c>3</c>", "write final.dat the last part",
               std::string("write ") + COMPLETION_FILE + " 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);

  const JSON_VALUE& trickles = run()["trickles"];
  ASSERT_EQ(trickles.size(), 1u);
  EXPECT_EQ(trickles[0]["variety"].text(), "last.xml");
  EXPECT_EQ(trickles[0]["body"].text(), "<c>3</c>");
  const JSON_VALUE& uploads = run()["uploads"];
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["name"].text(), "final.dat");
  EXPECT_EQ(uploads[0]["status"].number(), 0);
  EXPECT_EQ(work.read("out/uploads/final.dat"), "the last part");
  // Announced while the task still ran, as for any other trickle and upload.
  EXPECT_TRUE(trickles[0]["announced"].boolean() && uploads[0]["announced"].boolean());
  // Passed on before the VM was torn down.
  std::string text = log();
  // Offsets in the log stand for order in time: the smaller one was logged first.
  size_t reported = text.find("Reporting an intermediate file. (final.dat)");
  EXPECT_NE(reported, std::string::npos);
  EXPECT_LT(reported, text.find("Deregistering VM."));
}

TEST_F(Exchange, TrickleLeftByAnEarlierRunDoesNotHoldTheGuestsBack) {
  // A run that ended before announcing its trickle leaves the file behind; nobody collects it.
  ASSERT_TRUE(work.write("slot/trickle_up.xml", "<variety>old</variety>\nleft behind"));
  write_job("  <trickle_trigger_file>first.xml</trickle_trigger_file>\n");
  write_guest({"write first.xml <a>1</a>", complete_after(11.5), "hang"});  // trickles go every tenth pass
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_TRUE(logged("Reporting a trickle. (first.xml)\n"));
  const JSON_VALUE& trickles = run()["trickles"];
  // Only a lower bound is set on the count. The check of entry 0 does the work: had the leftover
  // been passed on first, its variety would read "old".
  ASSERT_GE(trickles.size(), 1u);
  EXPECT_EQ(trickles[0]["variety"].text(), "first.xml");
  EXPECT_TRUE(trickles[0]["announced"].boolean());
  EXPECT_FALSE(slot_has("shared/first.xml"));
}

// With an interval of 3 s and a guest that completes after 8.5 s, trickles fall due at about 3 s
// and 6 s, hence at least two. A slow host may add more, so the count is not fixed.
TEST_F(Exchange, PeriodicTrickleCarriesTheElapsedTime) {
  write_guest({complete_after(8.5), "hang"});
  // The first list holds options for the client, the second those for the program under test.
  ASSERT_NO_FATAL_FAILURE(run_client({}, {"--trickle", "3"}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);

  EXPECT_TRUE(logged("Feature: Enabling trickle-ups (Interval: 3.000000)\n"));
  const JSON_VALUE& trickles = run()["trickles"];
  ASSERT_GE(trickles.size(), 2u);
  // Ties the log to what the client received, whatever the number was.
  EXPECT_EQ(count_logged("Status Report: Trickle-Up Event.\n"), trickles.size());
  // Starting from 0 makes the first trickle wait a full interval as well.
  double previous = 0;
  for (size_t i = 0; i < trickles.size(); ++i) {
    EXPECT_EQ(trickles[i]["variety"].text(), "cpu_time");
    const std::string& body = trickles[i]["body"].text();
    ASSERT_EQ(body.compare(0, 10, "<cpu_time>"), 0) << body;
    ASSERT_NE(body.find("</cpu_time>"), std::string::npos) << body;
    // 10 is the length of "<cpu_time>", which the assertion above has confirmed, and atof stops at
    // the "<" of the end tag. Bodies with 3.1 and then 6.2 would give two steps of 3.1, within the
    // limits of 3 and 6.
    double elapsed = atof(body.c_str() + 10);
    EXPECT_GE(elapsed - previous, 3.0) << body;
    // A pass late on a loaded machine adds its delay; twice the interval is another fault.
    EXPECT_LT(elapsed - previous, 6.0) << body;
    previous = elapsed;
  }
}

// One form of the floppy's content: data_format adds the job element that turns the raw file into
// VORNA_ lines, and it also selects the expected text.
struct FLOPPY_CASE {
  const char* name;
  bool data_format;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of the struct's bytes.
void PrintTo(const FLOPPY_CASE& c, std::ostream* out) { *out << c.name; }

class FloppyContext : public SCENARIO, public ::testing::WithParamInterface<FLOPPY_CASE> {};

// The value of a top-level element of init_data.xml, as written (escaped).
std::string init_value(const std::string& init, const std::string& name) {
  // Matches the bare tag only, without attributes. For "userid" the value starts 8 characters
  // after the match: 6 for the name and 2 for the brackets. An absent element gives an empty
  // string; without an end tag the rest of the text is returned.
  size_t start = init.find("<" + name + ">");
  if (start == std::string::npos) return "";
  start += name.size() + 2;
  return init.substr(start, init.find("</" + name + ">", start) - start);
}

// The guest hands back what it read from the floppy as shared/context.txt, which is then compared
// with the init_data.xml in the slot.
TEST_P(FloppyContext, ReachesTheGuest) {
  write_job(std::string("  <enable_floppyio/>\n") + (GetParam().data_format ? "  <enable_mirel_dataformat/>\n" : ""));
  write_guest({"floppy context.txt 20", complete_after(0.5), "hang"});
  // The ampersand tells the two forms apart: the variables must carry it plain, while the whole
  // file keeps it as the XML has it. The credits 1.5 and 0 check that numbers come through without
  // padding zeros.
  ASSERT_NO_FATAL_FAILURE(run_client({"--set", "user_name=Ada & Co", "--set", "userid=42", "--set", "hostid=7",
                                      "--set", "user_total_credit=1.5", "--set", "host_total_credit=0"}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_GE(count_commands({"storageattach", "*", "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
                            "--medium", slot_path("vm_floppy_0.img")}),
            1u);

  std::string received = slot_file("shared/context.txt");
  std::string init = slot_file("init_data.xml");
  std::string key = init_value(init, "authenticator");
  // The test does not choose the key but reads it from the file. Without one, the comparison and
  // the log check below would prove nothing.
  ASSERT_FALSE(key.empty());
  if (GetParam().data_format) {
    // The exact comparison fixes the order of the variables and the newline after the last one.
    EXPECT_EQ(received, "VORNA_USERNAME=Ada & Co\nVORNA_AUTHENTICATOR=" + key +
                            "\nVORNA_USERID=42\nVORNA_HOSTID=7\nVORNA_USER_TOTAL_CREDIT=1.5\n"
                            "VORNA_HOST_TOTAL_CREDIT=0\n");
  } else {
    EXPECT_EQ(received, init);
  }
  // The account key goes to the guest only.
  EXPECT_FALSE(logged(key));
}

// The lambda supplies the last part of the test name, as in
// Forms/FloppyContext.ReachesTheGuest/Variables, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, FloppyContext,
                         ::testing::Values(FLOPPY_CASE{"WholeInitData", false}, FLOPPY_CASE{"Variables", true}),
                         [](const ::testing::TestParamInfo<FLOPPY_CASE>& info) { return std::string(info.param.name); });

TEST_F(Exchange, WebApplicationAndRemoteDesktopAreAnnounced) {
  write_job("  <enable_network/>\n  <pf_guest_port>80</pf_guest_port>\n  <enable_remotedesktop/>\n");
  write_guest({complete_after(2), "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);

  std::vector<std::string> web = log_lines_starting("Detected: Web Application Enabled (http://localhost:");
  std::vector<std::string> desktop = log_lines_starting("Detected: Remote Desktop Enabled (localhost:");
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(desktop.size(), 1u);
  // The host ports are not known beforehand. They are read from the log, where atoi starts just
  // after the prefix and stops at the first non-digit, and then serve as the reference for the
  // announcements and the two files.
  int web_port = atoi(web[0].c_str() + strlen("Detected: Web Application Enabled (http://localhost:"));
  int desktop_port = atoi(desktop[0].c_str() + strlen("Detected: Remote Desktop Enabled (localhost:"));
  EXPECT_GT(web_port, 0);
  EXPECT_GT(desktop_port, 0);

  const JSON_VALUE& announced = run()["announcements"];
  std::string web_value, desktop_value;
  // Picks the values by kind, so the order of the announcements does not matter.
  for (size_t i = 0; i < announced.size(); ++i) {
    if (announced[i]["kind"].text() == "web_graphics_url") web_value = announced[i]["value"].text();
    if (announced[i]["kind"].text() == "remote_desktop_addr") desktop_value = announced[i]["value"].text();
  }
  EXPECT_EQ(web_value, "http://localhost:" + std::to_string(web_port));
  EXPECT_EQ(desktop_value, "localhost:" + std::to_string(desktop_port));
  // The ports are kept for a restart and published for outside readers.
  EXPECT_NE(slot_file("vbox_checkpoint.xml").find("<webapi_port>" + std::to_string(web_port) + "</webapi_port>"),
            std::string::npos);
  EXPECT_EQ(slot_file("vbox_webapi.xml"), "<webapi>\n  <host_port>" + std::to_string(web_port) + "</host_port>\n</webapi>\n");
}

// The job forwards the same guest port as the test above, and graphics_app is what silences the
// address. Remote desktop is left out, so no announcement at all may remain.
TEST_F(Exchange, GraphicsAppSuppressesTheWebAddress) {
  write_job("  <enable_network/>\n  <pf_guest_port>80</pf_guest_port>\n");
  write_task_file("graphics_app", "viewer\n");
  write_guest({complete_after(2), "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));
  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_FALSE(logged("Detected: Web Application Enabled"));
  EXPECT_EQ(run()["announcements"].size(), 0u);
}

TEST_F(Exchange, PlantedLinksFifosAndEscapingNamesAreNotFollowed) {
  write_job(
      "  <fraction_done_filename>progress.txt</fraction_done_filename>\n"
      "  <trickle_trigger_file>leak.xml</trickle_trigger_file>\n"
      "  <trickle_trigger_file>../escape.xml</trickle_trigger_file>\n"
      "  <intermediate_upload_file>result.dat</intermediate_upload_file>\n");
  ASSERT_TRUE(work.write("secret.txt", "host secret\n"));
  // Seen from shared/, the job's ../escape.xml is this file. A trigger file is removed once it is
  // sent, so finding it unchanged later shows that it was not taken.
  ASSERT_TRUE(work.write("slot/escape.xml", "slot file\n"));
  // The directory is made before the program starts, so the links and the FIFO are already there
  // at its first pass.
  ASSERT_EQ(mkdir(slot_path("shared").c_str(), 0771), 0);
  ASSERT_EQ(symlink(work.file("secret.txt").c_str(), slot_path("shared/leak.xml").c_str()), 0);
  ASSERT_EQ(symlink(work.file("secret.txt").c_str(), slot_path("shared/result.dat").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(mkfifo(slot_path("shared/progress.txt").c_str(), 0644), 0);
  // Twelve seconds take the run past the tenth pass, when trickles and uploads are looked at.
  write_guest({complete_after(12), "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client({}));

  // The FIFO did not stall the loop: the guest's completion was seen.
  EXPECT_EQ(run()["finish"]["status"].number(), 0);
  EXPECT_TRUE(logged("ERROR: Refusing file name '../escape.xml' from the job file"));
  EXPECT_EQ(slot_file("escape.xml"), "slot file\n");
  // The link may yield no trickle or one without the secret; both satisfy the loop.
  for (size_t i = 0; i < run()["trickles"].size(); ++i) {
    EXPECT_EQ(run()["trickles"][i]["body"].text().find("host secret"), std::string::npos);
  }
  // A request that does reach the client must have failed there; no request at all is equally
  // good.
  for (size_t i = 0; i < run()["uploads"].size(); ++i) EXPECT_NE(run()["uploads"][i]["status"].number(), 0);
  EXPECT_FALSE(work.exists("out/uploads/result.dat"));
  EXPECT_EQ(work.read("secret.txt"), "host secret\n");
  // The FIFO supplies no number, so any fraction reported must still be 0.
  for (double f : status_values("fraction_done")) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace e2e
