/*
 * Exercises the wrapper's handling of what a guest leaves in shared/, with plain files standing in
 * for both the guest and the client. A test fills the job's file names, writes entries into the
 * slot, calls a pass and then checks the slot, the job and the captured log. Outgoing messages
 * share one file, trickle_up.xml, so removing it plays the client collecting a message. Trickle
 * state and logged refusals outlive a single call, which is why many tests run a pass twice and
 * why the fixture resets that state first.
 */
#include "wrapper/shared_exchange.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "api/runtime.h"
#include "tests/small_disk.h"
#include "tests/temp_dir.h"

namespace {

// Gives a test an empty job, a slot with shared/ in it and a second directory that a guest should
// not reach. The calls under test take no directory, so they work on paths relative to the current
// one.
class SharedExchangeTest : public ::testing::Test {
 protected:
  // Both resets are needed because the state belongs to the process, not the fixture. Without them
  // a refusal logged by one test would be missing from the next one's log, and a periodic trickle
  // sent earlier would shift when the next is due.
  void SetUp() override {
    reset_runtime_state();
    reset_trickle_state();
    // Brings shared/ into being for the tests that call symlink(), mkfifo() or mkdir() directly,
    // since those create no missing parent.
    slot_.write("shared/.keep", "");
  }
  // What the calls in between wrote to the wrapper log.
  void start_log() { testing::internal::CaptureStderr(); }
  // Ends the capture as well as returning it, so it pairs with one start_log(); googletest aborts
  // when a second capture starts while one is active.
  std::string end_log() { return testing::internal::GetCapturedStderr(); }
  // A regular file outside the slot, as a guest's link would reach it.
  std::string host_file(const std::string& text) {
    outside_.write("host.txt", text);
    return outside_.file("host.txt");
  }

  TEMP_DIR slot_{true};
  TEMP_DIR outside_;
  VBOX_JOB job_;
};

TEST_F(SharedExchangeTest, CompletionFile) {
  struct CASE {
    const char* content;
    // The status after reduction: 3 and -7 both become 1, while an empty file or an unreadable "x"
    // gives 0.
    int status;
    bool notice;
    // Everything after the second line, returned even when that line says 0 and notice stays
    // false.
    const char* message;
  } cases[] = {
      {"3\n1\nfirst\nsecond\n", 1, true, "first\nsecond\n"},
      {"0\n", 0, false, ""},
      {"", 0, false, ""},
      {"-7\n0\nignored unless noticed\n", 1, false, "ignored unless noticed\n"},
      {"x\n1\n", 0, true, ""},
  };
  job_.completion_trigger_file = "done";
  for (const CASE& c : cases) {
    slot_.write("shared/done", c.content);
    GUEST_REPORT report = read_guest_report(job_);
    ASSERT_EQ(GUEST_REPORT::ASKS::COMPLETION, report.asks);
    EXPECT_EQ(c.status, report.value) << c.content;
    EXPECT_EQ(c.notice, report.notice) << c.content;
    EXPECT_EQ(c.message, report.message) << c.content;
  }
}

TEST_F(SharedExchangeTest, CompletionEntryThatIsNotAFileIsAFailure) {
  job_.completion_trigger_file = "done";
  // Following the link would yield status 0, a notice and a message, the opposite of what is
  // expected below, so a read through it cannot go unnoticed.
  std::string target = host_file("0\n1\nfrom the host\n");
  struct CASE {
    const char* name;
    // Returns 0 on success, as the system calls do. The fifo has no writer, so a plain blocking
    // open for reading would hang the test instead of failing it.
    std::function<int()> make;
  } cases[] = {
      {"link to a file saying 0", [&] { return symlink(target.c_str(), slot_.file("shared/done").c_str()); }},
      {"dangling link", [&] { return symlink("/nonexistent", slot_.file("shared/done").c_str()); }},
      {"directory", [&] { return mkdir(slot_.file("shared/done").c_str(), 0700); }},
      {"fifo", [&] { return mkfifo(slot_.file("shared/done").c_str(), 0600); }},
  };
  for (const CASE& c : cases) {
    ASSERT_EQ(0, c.make()) << c.name;
    start_log();
    GUEST_REPORT report = read_guest_report(job_);
    // The same line is expected in all four rounds with no reset between them: this error is not
    // held back after its first appearance, unlike the one for the temporary-exit file.
    EXPECT_NE(std::string::npos, end_log().find("ERROR: VM completion file done is not a regular file")) << c.name;
    ASSERT_EQ(GUEST_REPORT::ASKS::COMPLETION, report.asks) << c.name << ": the guest did end its work";
    EXPECT_EQ(1, report.value) << c.name;
    EXPECT_FALSE(report.notice) << c.name;
    EXPECT_EQ("", report.message) << c.name;
    // Frees the name for the next round, whose call would otherwise fail with EEXIST. remove()
    // deletes a link rather than its target, and an empty directory too.
    ASSERT_EQ(0, remove(slot_.file("shared/done").c_str())) << c.name;
  }
}

TEST_F(SharedExchangeTest, TriggerMessageIsCutAtItsCap) {
  job_.completion_trigger_file = "done";
  std::string lines;
  while (lines.size() < (1u << 20)) lines += "line of the message \xc3\xa9\n";  // é, two bytes
  slot_.write("shared/done", "0\n1\n" + lines);
  start_log();
  GUEST_REPORT report = read_guest_report(job_);
  std::string log = end_log();
  const std::string& message = report.message;
  EXPECT_EQ(0, report.value);
  EXPECT_TRUE(report.notice);
  EXPECT_LE(message.size(), TRIGGER_MESSAGE_MAX_BYTES);
  // One byte short is accepted, which leaves room for a cut that drops half of a two-byte
  // character.
  EXPECT_GE(message.size(), TRIGGER_MESSAGE_MAX_BYTES - 1);
  // The message must be an exact prefix: the cut loses the tail and alters nothing before it.
  EXPECT_EQ(lines.substr(0, message.size()), message);
  EXPECT_NE(std::string::npos, log.find("NOTE: The message in done was cut at 4096 bytes."));
}

TEST_F(SharedExchangeTest, TemporaryExitFile) {
  job_.temporary_exit_trigger_file = "later";
  job_.completion_trigger_file = "done";
  // Both names are set but neither file exists, which is the ordinary state of a running guest.
  EXPECT_EQ(GUEST_REPORT::ASKS::NOTHING, read_guest_report(job_).asks);
  // A message line longer than the 1024-byte buffer arrives in pieces, all kept.
  std::string long_line(1500, 'm');
  slot_.write("shared/later", "600\n1\n" + long_line + "\n");
  GUEST_REPORT report = read_guest_report(job_);
  EXPECT_EQ(GUEST_REPORT::ASKS::TEMPORARY_EXIT, report.asks);
  // The delay comes back as written, not reduced to 0 or 1 like an exit status.
  EXPECT_EQ(600, report.value);
  EXPECT_TRUE(report.notice);
  EXPECT_EQ(long_line + "\n", report.message);
  // The guest's completion wins: it is the only file read then.
  slot_.write("shared/done", "0\n");
  // shared/later is still there, so this shows precedence and not mere absence.
  EXPECT_EQ(GUEST_REPORT::ASKS::COMPLETION, read_guest_report(job_).asks);
  ASSERT_EQ(0, remove(slot_.file("shared/done").c_str()));
  drop_temporary_exit_file(job_);
  EXPECT_FALSE(slot_.exists("shared/later"));
}

TEST_F(SharedExchangeTest, TemporaryExitEntryThatIsNotAFileIsIgnoredAndLoggedOnce) {
  job_.temporary_exit_trigger_file = "later";
  // The target holds a valid delay, so following the link would report TEMPORARY_EXIT.
  ASSERT_EQ(0, symlink(host_file("60\n").c_str(), slot_.file("shared/later").c_str()));
  start_log();
  EXPECT_EQ(GUEST_REPORT::ASKS::NOTHING, read_guest_report(job_).asks);
  EXPECT_EQ(GUEST_REPORT::ASKS::NOTHING, read_guest_report(job_).asks);
  std::string log = end_log();
  const std::string line = "ERROR: VM temporary exit file later is not a regular file; it is ignored.";
  EXPECT_NE(std::string::npos, log.find(line));
  // The first and the last occurrence coincide only when the line appears once; the check above
  // rules out that both are npos.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
  ASSERT_EQ(0, remove(slot_.file("shared/later").c_str()));
  slot_.write("shared/later", "60\n");
  // The refusal belongs to the entry, not to the name: a regular file put there later is obeyed.
  EXPECT_EQ(GUEST_REPORT::ASKS::TEMPORARY_EXIT, read_guest_report(job_).asks);
}

TEST_F(SharedExchangeTest, FractionDoneReadsTheLastNumberNearTheEnd) {
  struct CASE {
    const char* content;
    // Results are clamped to 0..1, so 1.7 gives 1 and -0.2 gives 0. Words, nan and inf are passed
    // over in favour of the number before them.
    double fraction;
  } cases[] = {
      {"0.1\n0.2\n0.3\n0.4\n0.5\n0.6\n0.7\n0.8\n0.9\n", 0.9},
      {"0.5\n1.7\n", 1},
      {"0.5\n-0.2\n", 0},
      {"0.25\nworking\n", 0.25},
      {"0.3\nnan\n", 0.3},
      {"0.3\ninf\n", 0.3},
      {"no numbers here\n", 0},
  };
  job_.fraction_done_filename = "progress";
  for (const CASE& c : cases) {
    slot_.write("shared/progress", c.content);
    // A starting value found in no case tells a fraction set to 0 from one left untouched.
    double fraction = 0.42;
    load_fraction_done(job_, fraction);
    EXPECT_DOUBLE_EQ(c.fraction, fraction) << c.content;
  }
  // Only the last 32 bytes are looked at.
  slot_.write("shared/progress", "0.75\n" + std::string(40, 'x') + "\n");
  // The file has 5 + 40 + 1 = 46 bytes, so its last 32 are 31 letters and a newline. 0.75 lies
  // outside them, and the result is 0, as for a file without numbers.
  double fraction = 0.42;
  load_fraction_done(job_, fraction);
  EXPECT_DOUBLE_EQ(0, fraction);
  job_.fraction_done_filename = "missing";
  fraction = 0.42;
  load_fraction_done(job_, fraction);
  EXPECT_DOUBLE_EQ(0.42, fraction);
}

TEST_F(SharedExchangeTest, TrickleFilesAreSentInListOrderOneAtATimeAndDeleted) {
  job_.trickle_trigger_file = {"first", "second", "absent"};
  // Written in the reverse of the list's order, so that age cannot explain which file goes first.
  slot_.write("shared/second", "<b>2</b>");
  slot_.write("shared/first", "<a>1</a>");
  pass_trickle_files(job_);
  EXPECT_EQ("<variety>first</variety>\n<a>1</a>", slot_.read("trickle_up.xml"));
  EXPECT_FALSE(slot_.exists("shared/first"));
  // The client has not collected the first message yet: the second must not replace it.
  pass_trickle_files(job_);
  EXPECT_EQ("<variety>first</variety>\n<a>1</a>", slot_.read("trickle_up.xml"));
  EXPECT_TRUE(slot_.exists("shared/second"));

  ASSERT_EQ(0, remove(slot_.file("trickle_up.xml").c_str()));  // collected
  pass_trickle_files(job_);
  EXPECT_EQ("<variety>second</variety>\n<b>2</b>", slot_.read("trickle_up.xml"));
  EXPECT_FALSE(slot_.exists("shared/second"));
}

TEST_F(SharedExchangeTest, TrickleThatCannotBeWrittenStaysForALaterPass) {
  // Gives the test a file system small enough to fill; where it cannot be set up, the test is
  // skipped.
  SMALL_DISK disk(slot_.file("disk"), 1 << 20, true);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  job_.trickle_trigger_file = {"first", "second"};
  slot_.write("disk/shared/first", "<a>" + std::string(3000, '1') + "</a>");
  slot_.write("disk/shared/second", "<b>2</b>");
  ASSERT_TRUE(disk.fill());
  start_log();
  pass_trickle_files(job_);
  pass_trickle_files(job_);
  std::string log = end_log();
  // The periodic passes would repeat this line for as long as the disk is full, so it may appear
  // once for the two passes.
  const std::string failed = "vorna_send_trickle_up() failed: write() failed (-103); first is kept and sent later.";
  size_t at = log.find(failed);
  EXPECT_NE(std::string::npos, at) << log;
  EXPECT_EQ(std::string::npos, log.find(failed, at + 1)) << "logged once: " << log;
  at = log.find("Reporting a trickle. (first)");
  // Were the first report missing, at + 1 would wrap to 0 and this would search the whole log, so
  // a report for another file fails here too.
  EXPECT_EQ(std::string::npos, log.find("Reporting a trickle.", at + 1)) << "the retry says nothing new: " << log;
  EXPECT_TRUE(slot_.exists("disk/shared/first"));
  EXPECT_TRUE(slot_.exists("disk/shared/second")) << "later files wait their turn";
  // A failed write must leave no partial message for the client to pick up.
  EXPECT_FALSE(slot_.exists("disk/trickle_up.xml"));

  disk.free_space();
  pass_trickle_files(job_);
  EXPECT_EQ("<variety>first</variety>\n<a>" + std::string(3000, '1') + "</a>", slot_.read("disk/trickle_up.xml"));
  EXPECT_FALSE(slot_.exists("disk/shared/first"));
  EXPECT_TRUE(slot_.exists("disk/shared/second"));
}

TEST_F(SharedExchangeTest, TrickleOverItsCapIsNotSentAndNotRead) {
  job_.trickle_trigger_file = {"huge", "exact"};
  slot_.write("shared/huge", "");
  // The cast comes before the shift because 2 << 30 does not fit a 32-bit int; the size is 2 GiB.
  ASSERT_EQ(0, truncate(slot_.file("shared/huge").c_str(), off_t(2) << 30));  // sparse, costs the guest nothing
  // Exactly 65536 bytes is still within the cap.
  slot_.write("shared/exact", std::string(TRICKLE_BODY_MAX_BYTES, 'b'));
  start_log();
  pass_trickle_files(job_);
  std::string log = end_log();
  EXPECT_NE(std::string::npos, log.find("ERROR: trickle trigger file huge is larger than 65536 bytes; it is not sent."));
  // The oversized file is deleted although unsent, and it does not use up the pass: the next file
  // goes out in the same call.
  EXPECT_FALSE(slot_.exists("shared/huge"));
  EXPECT_EQ("<variety>exact</variety>\n" + std::string(TRICKLE_BODY_MAX_BYTES, 'b'), slot_.read("trickle_up.xml"));
}

TEST_F(SharedExchangeTest, UploadOfAnythingButARegularFileIsRefused) {
  std::string target = host_file("host secret");
  ASSERT_EQ(0, symlink(target.c_str(), slot_.file("shared/link.dat").c_str()));
  // A relative target is resolved from shared/, so this one names a file in the slot itself. Links
  // that stay inside the slot are refused too.
  ASSERT_EQ(0, symlink("../init_data.xml", slot_.file("shared/slot_link.dat").c_str()));
  ASSERT_EQ(0, mkfifo(slot_.file("shared/fifo.dat").c_str(), 0600));
  ASSERT_EQ(0, mkdir(slot_.file("shared/dir.dat").c_str(), 0700));
  slot_.write("shared/good.dat", "result");
  const char* names[] = {"link.dat", "slot_link.dat", "fifo.dat", "dir.dat", "good.dat"};
  for (const char* name : names) {
    job_.intermediate_upload_file.emplace_back();
    job_.intermediate_upload_file.back().file_name = name;
  }
  start_log();
  pass_intermediate_uploads(job_);
  pass_intermediate_uploads(job_);
  std::string log = end_log();
  // The first four names are the bad ones; good.dat, at index 4, is checked after the loop.
  for (size_t i = 0; i < 4; ++i) {
    std::string line = std::string("ERROR: Refusing to upload ") + names[i] + ": it is not a regular file.";
    EXPECT_NE(std::string::npos, log.find(line)) << names[i];
    EXPECT_EQ(log.find(line), log.rfind(line)) << names[i] << " refused once";
    EXPECT_FALSE(slot_.exists(std::string("vorna_ufr_") + names[i])) << names[i];
    // The flag that marks a completed upload also marks one given up, which keeps the second pass
    // from trying and logging again.
    EXPECT_TRUE(job_.intermediate_upload_file[i].upload_finished) << names[i] << " given up";
  }
  EXPECT_TRUE(slot_.exists("vorna_ufr_good.dat"));
}

TEST_F(SharedExchangeTest, IntermediateUploadLifecycle) {
  job_.intermediate_upload_file.resize(1);
  job_.intermediate_upload_file[0].file_name = "result.dat";
  // The reference stays valid because the vector is not resized after this.
  INTERMEDIATE_FILE& entry = job_.intermediate_upload_file[0];
  pass_intermediate_uploads(job_);
  EXPECT_FALSE(entry.upload_started);  // nothing there yet

  slot_.write("shared/result.dat", "data");
  pass_intermediate_uploads(job_);
  EXPECT_TRUE(entry.upload_started);
  EXPECT_TRUE(slot_.exists("vorna_ufr_result.dat"));

  pass_intermediate_uploads(job_);  // the client has not answered
  EXPECT_FALSE(entry.upload_finished);
  {
    // Plays the client's answer. The block releases the lock before the next pass, since
    // std::mutex is not recursive and a pass taking it on this thread would deadlock.
    std::lock_guard<std::mutex> hold(runtime_state().upload_lock);
    runtime_state().upload_statuses.push_back({"result.dat", 0});
  }
  pass_intermediate_uploads(job_);
  EXPECT_TRUE(entry.upload_finished);
  EXPECT_TRUE(slot_.exists("shared/result.dat"));  // never deleted by the wrapper
}

TEST_F(SharedExchangeTest, PeriodicTrickleCarriesTheElapsedTime) {
  send_elapsed_trickle(3599, 3600);
  EXPECT_FALSE(slot_.exists("trickle_up.xml"));
  send_elapsed_trickle(3600, 3600);
  EXPECT_EQ("<variety>cpu_time</variety>\n<cpu_time>3600.000000</cpu_time>", slot_.read("trickle_up.xml"));
  ASSERT_EQ(0, remove(slot_.file("trickle_up.xml").c_str()));
  // The interval counts from the last send: 7199 - 3600 = 3599 is one second short, while 7300
  // below is past it.
  send_elapsed_trickle(7199, 3600);
  EXPECT_FALSE(slot_.exists("trickle_up.xml"));
  send_elapsed_trickle(7300, 3600);
  EXPECT_NE(std::string::npos, slot_.read("trickle_up.xml").find("7300.000000"));
}

TEST_F(SharedExchangeTest, PeriodicTrickleWaitsForTheClientToCollectTheLastMessage) {
  job_.trickle_trigger_file = {"guest"};
  slot_.write("shared/guest", "uncollected");
  pass_trickle_files(job_);
  // Due, but the guest's message is still waiting. The skipped send must not count as sent, or the
  // call at 3601 would stay silent until 7200.
  send_elapsed_trickle(3600, 3600);
  EXPECT_EQ("<variety>guest</variety>\nuncollected", slot_.read("trickle_up.xml"));
  ASSERT_EQ(0, remove(slot_.file("trickle_up.xml").c_str()));
  send_elapsed_trickle(3601, 3600);  // due since 3600, sent as soon as the slot is free
  EXPECT_NE(std::string::npos, slot_.read("trickle_up.xml").find("3601.000000"));
}

TEST_F(SharedExchangeTest, MessageLeftByAnEarlierRunDoesNotHoldTricklesBack) {
  // Never announced, so never collected: it is replaced as if this run had none.
  slot_.write("trickle_up.xml", "<variety>old</variety>\nleft behind");
  job_.trickle_trigger_file = {"guest"};
  slot_.write("shared/guest", "<a>1</a>");
  // A bare check for the file's existence would hold this trickle back for good; what counts is a
  // message sent by this run.
  pass_trickle_files(job_);
  EXPECT_EQ("<variety>guest</variety>\n<a>1</a>", slot_.read("trickle_up.xml"));
  EXPECT_FALSE(slot_.exists("shared/guest"));
}

TEST_F(SharedExchangeTest, UnsafeJobNamesAreDropped) {
  job_.completion_trigger_file = "../vorna_finish_called";
  job_.fraction_done_filename = "/etc/hostname";
  job_.copy_to_shared = {"input.dat", "../../etc/passwd"};
  // The second name starts harmlessly and climbs out later, so a check of the beginning alone
  // would miss it.
  job_.trickle_trigger_file = {"ok", "a/../../b"};
  job_.intermediate_upload_file.resize(2);
  job_.intermediate_upload_file[0].file_name = "/root/.ssh/id_rsa";
  job_.intermediate_upload_file[1].file_name = "out/result";
  refuse_unsafe_file_names(job_);
  EXPECT_EQ("", job_.completion_trigger_file);
  EXPECT_EQ("", job_.fraction_done_filename);
  EXPECT_EQ((std::vector<std::string>{"input.dat"}), job_.copy_to_shared);
  EXPECT_EQ((std::vector<std::string>{"ok"}), job_.trickle_trigger_file);
  // Single names are emptied, whereas list entries are removed, so the surviving upload moves from
  // index 1 to 0. A subdirectory in a name is allowed.
  ASSERT_EQ(1u, job_.intermediate_upload_file.size());
  EXPECT_EQ("out/result", job_.intermediate_upload_file[0].file_name);
}

}  // namespace
