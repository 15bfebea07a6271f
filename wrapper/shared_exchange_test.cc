#include "wrapper/shared_exchange.h"

#include <gtest/gtest.h>

#include "api/runtime.h"
#include "tests/temp_dir.h"

namespace {

class SharedExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_runtime_state();
    reset_trickle_state();
    slot_.write("shared/.keep", "");
  }
  TEMP_DIR slot_{true};
  VBOX_JOB job_;
};

TEST_F(SharedExchangeTest, CompletionFile) {
  struct CASE {
    const char* content;
    int status;
    bool notice;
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
    ASSERT_TRUE(has_completion_file(job_));
    int status = 99;
    bool notice = false;
    std::string message = "stale";
    load_completion_file(job_, status, notice, message);
    EXPECT_EQ(c.status, status) << c.content;
    EXPECT_EQ(c.notice, notice) << c.content;
    EXPECT_EQ(c.message, message) << c.content;
  }
}

TEST_F(SharedExchangeTest, TemporaryExitFile) {
  job_.temporary_exit_trigger_file = "later";
  int delay = 86400;
  bool notice = false;
  std::string message;
  EXPECT_FALSE(has_temporary_exit_file(job_));
  load_temporary_exit_file(job_, delay, notice, message);
  EXPECT_EQ(0, delay);  // an unopenable file gives no delay at all

  // A message line longer than the 1024-byte buffer arrives in pieces, all kept.
  std::string long_line(1500, 'm');
  slot_.write("shared/later", "600\n1\n" + long_line + "\n");
  load_temporary_exit_file(job_, delay, notice, message);
  EXPECT_EQ(600, delay);
  EXPECT_TRUE(notice);
  EXPECT_EQ(long_line + "\n", message);
  drop_temporary_exit_file(job_);
  EXPECT_FALSE(slot_.exists("shared/later"));
}

TEST_F(SharedExchangeTest, FractionDoneReadsTheLastNumberNearTheEnd) {
  struct CASE {
    const char* content;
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
    double fraction = 0.42;
    load_fraction_done(job_, fraction);
    EXPECT_DOUBLE_EQ(c.fraction, fraction) << c.content;
  }
  // Only the last 32 bytes are looked at.
  slot_.write("shared/progress", "0.75\n" + std::string(40, 'x') + "\n");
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

TEST_F(SharedExchangeTest, IntermediateUploadLifecycle) {
  job_.intermediate_upload_file.resize(1);
  job_.intermediate_upload_file[0].file_name = "result.dat";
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
  send_elapsed_trickle(7199, 3600);
  EXPECT_FALSE(slot_.exists("trickle_up.xml"));
  send_elapsed_trickle(7300, 3600);
  EXPECT_NE(std::string::npos, slot_.read("trickle_up.xml").find("7300.000000"));
}

TEST_F(SharedExchangeTest, PeriodicTrickleWaitsForTheClientToCollectTheLastMessage) {
  job_.trickle_trigger_file = {"guest"};
  slot_.write("shared/guest", "uncollected");
  pass_trickle_files(job_);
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
  pass_trickle_files(job_);
  EXPECT_EQ("<variety>guest</variety>\n<a>1</a>", slot_.read("trickle_up.xml"));
  EXPECT_FALSE(slot_.exists("shared/guest"));
}

TEST_F(SharedExchangeTest, UnsafeJobNamesAreDropped) {
  job_.completion_trigger_file = "../vorna_finish_called";
  job_.fraction_done_filename = "/etc/hostname";
  job_.copy_to_shared = {"input.dat", "../../etc/passwd"};
  job_.trickle_trigger_file = {"ok", "a/../../b"};
  job_.intermediate_upload_file.resize(2);
  job_.intermediate_upload_file[0].file_name = "/root/.ssh/id_rsa";
  job_.intermediate_upload_file[1].file_name = "out/result";
  refuse_unsafe_file_names(job_);
  EXPECT_EQ("", job_.completion_trigger_file);
  EXPECT_EQ("", job_.fraction_done_filename);
  EXPECT_EQ((std::vector<std::string>{"input.dat"}), job_.copy_to_shared);
  EXPECT_EQ((std::vector<std::string>{"ok"}), job_.trickle_trigger_file);
  ASSERT_EQ(1u, job_.intermediate_upload_file.size());
  EXPECT_EQ("out/result", job_.intermediate_upload_file[0].file_name);
}

}  // namespace
