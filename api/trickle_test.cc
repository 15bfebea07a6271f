/*
 * Drives the runtime against a client side held by the test: the files left in the slot, the
 * messages posted to trickle_up_out and gfx_out, and the reaction to trickle_down_in. Time moves
 * in ticks that the tests advance, ten to a second, so the once-a-second steps run at known
 * moments. Taking a message empties its channel and lets the next announcement through; several
 * cases leave one unread to show that requests are held back and not lost. A second fixture starts
 * without a client and expects files but no announcements.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "api/runtime.h"
#include "api/runtime_test_support.h"
#include "tests/small_disk.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class RuntimeTrickleTest : public SLOT_TEST {
 protected:
  void SetUp() override {
    SLOT_TEST::SetUp();
    RUNTIME_OPTIONS options = driver_options();
    // The runtime does not look for a lost client here, so the seconds that pass in a test need no
    // heartbeats.
    options.watch_client = 0;
    ASSERT_NO_FATAL_FAILURE(start_with_client(options));
  }
  // The rest of the current second, so the once-a-second steps run once.
  static void next_second() { run_until_tick((runtime_state().tick_count / 10 + 1) * 10); }
};

TEST_F(RuntimeTrickleTest, TrickleFileAndOneNoticePerSecond) {
  EXPECT_EQ(vorna_send_trickle_up("cpu_time", ""), 0);
  EXPECT_EQ(slot_file("trickle_up.xml"), "<variety>cpu_time</variety>\n");
  // The second trickle replaces the first before the client is told, so the two calls share one
  // notice.
  EXPECT_EQ(vorna_send_trickle_up("progress", "<cpu_time>12.000000</cpu_time>"), 0);
  EXPECT_EQ(slot_file("trickle_up.xml"), "<variety>progress</variety>\n<cpu_time>12.000000</cpu_time>");
  ASSERT_NO_FATAL_FAILURE(next_second());
  EXPECT_EQ(take(client_->trickle_up_out), "<have_new_trickle_up/>\n");
  ASSERT_NO_FATAL_FAILURE(next_second());
  EXPECT_EQ(take(client_->trickle_up_out), "");
}

TEST_F(RuntimeTrickleTest, NoticesWaitWhileTheClientHasNotReadTheLastOne) {
  client_->trickle_up_out.post("<unread/>");
  ASSERT_EQ(vorna_send_trickle_up("a", "b"), 0);
  ASSERT_TRUE(write_slot_file("out.txt", "result"));
  ASSERT_EQ(vorna_upload_file("out.txt"), 0);
  ASSERT_NO_FATAL_FAILURE(next_second());
  ASSERT_NO_FATAL_FAILURE(next_second());
  // The post was refused in both seconds, and each time send_upload_notices set the flags it had
  // taken back to true.
  EXPECT_TRUE(runtime_state().have_new_trickle_up);
  EXPECT_TRUE(runtime_state().have_new_upload_file);
  EXPECT_EQ(take(client_->trickle_up_out), "<unread/>");
  ASSERT_NO_FATAL_FAILURE(next_second());
  EXPECT_EQ(take(client_->trickle_up_out), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
  EXPECT_FALSE(runtime_state().have_new_trickle_up);
  EXPECT_FALSE(runtime_state().have_new_upload_file);
}

// Fake time in which the timer thread makes its pass at each pause of the worker.
class TIMER_PASS_CLOCK : public FAKE_CLOCK {
 public:
  void pause(double seconds) override {
    FAKE_CLOCK::pause(seconds);
    // Runs the pass on the waiting thread itself, so the loop in vorna_wait_for_notices finds its
    // flag cleared when it wakes from a sleep.
    timer_pass();
  }
};

TEST_F(RuntimeTrickleTest, WaitForNoticesEndsOnceAnnouncedOrAfterItsTime) {
  TIMER_PASS_CLOCK clock;
  // Set by hand, because vorna_wait_for_notices returns at once while it is false.
  runtime_state().timer_running = true;
  ASSERT_EQ(vorna_send_trickle_up("a", "b"), 0);
  double start = clock.monotonic();
  vorna_wait_for_notices(5);
  EXPECT_LE(clock.monotonic() - start, 1.01);  // the next once-a-second step announced it
  EXPECT_EQ(take(client_->trickle_up_out), "<have_new_trickle_up/>\n");

  // A client that reads nothing holds the notice back; the wait gives up on time.
  client_->trickle_up_out.post("<unread/>");
  ASSERT_TRUE(write_slot_file("out.txt", "result"));
  ASSERT_EQ(vorna_upload_file("out.txt"), 0);
  start = clock.monotonic();
  vorna_wait_for_notices(3);
  // The loop sleeps 0.1 s at a time and tests the deadline in between, so it may end up to one
  // sleep late; the other 0.01 is for rounding.
  EXPECT_NEAR(3, clock.monotonic() - start, 0.11);
  EXPECT_TRUE(runtime_state().have_new_upload_file);
  runtime_state().timer_running = false;
}

TEST_F(RuntimeTrickleTest, UnwritableTrickleIsNotAnnounced) {
  // A directory in the file's place makes the open itself fail, which gives -108 and leaves the
  // flag unset.
  ASSERT_EQ(mkdir("trickle_up.xml", 0700), 0);
  EXPECT_EQ(vorna_send_trickle_up("a", "b"), -108);
  ASSERT_NO_FATAL_FAILURE(next_second());
  EXPECT_EQ(take(client_->trickle_up_out), "");
}

TEST_F(RuntimeTrickleTest, TrickleCutShortByAFullDiskLeavesNoFileAndIsNotAnnounced) {
  SMALL_DISK disk(slot_.file("disk"), 1 << 20, true);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  ASSERT_TRUE(disk.fill());
  // The result is -103 and not -108 because the file can be opened but its 3000 characters find no
  // room, which shows in fwrite or at the latest in fclose.
  EXPECT_EQ(vorna_send_trickle_up("progress", std::string(3000, 'p').c_str()), -103);
  EXPECT_FALSE(slot_.exists("disk/trickle_up.xml")) << "no message cut short is left for the client";
  ASSERT_NO_FATAL_FAILURE(next_second());
  EXPECT_EQ(take(client_->trickle_up_out), "");

  disk.free_space();
  EXPECT_EQ(vorna_send_trickle_up("progress", "<p/>"), 0);
  EXPECT_EQ(slot_.read("disk/trickle_up.xml"), "<variety>progress</variety>\n<p/>");
}

TEST_F(RuntimeTrickleTest, UploadRequestAndTheClientsAnswer) {
  ASSERT_TRUE(write_slot_file("result.txt", "data"));
  ASSERT_EQ(vorna_upload_file("result.txt"), 0);
  EXPECT_EQ(slot_file("vorna_ufr_result.txt"), "");
  ASSERT_NO_FATAL_FAILURE(next_second());
  EXPECT_EQ(take(client_->trickle_up_out), "<have_new_upload_file/>\n");

  ASSERT_TRUE(write_slot_file("vorna_ufs_result.txt", "<status>0</status>\n"));
  ASSERT_TRUE(write_slot_file("vorna_ufs_other.txt", "<status>-127</status>\n"));
  ASSERT_TRUE(write_slot_file("vorna_ufs_broken.txt", "<status>soon</status>\n"));
  ASSERT_TRUE(write_slot_file("vorna_ufs_empty.txt", ""));
  // The status files alone change nothing; they are read when the client's message arrives.
  EXPECT_EQ(vorna_upload_outcome("result.txt"), -161);
  ASSERT_TRUE(client_->trickle_down_in.post("<upload_file_status/>"));
  CaptureStderr();
  ASSERT_TRUE(timer_pass());
  std::string printed = GetCapturedStderr();
  EXPECT_FALSE(client_->trickle_down_in.has_message());
  EXPECT_EQ(vorna_upload_outcome("result.txt"), 0);
  EXPECT_EQ(vorna_upload_outcome("other.txt"), -127);
  // Names are compared whole, so a name that is merely the beginning of a known one is not found.
  EXPECT_EQ(vorna_upload_outcome("result.tx"), -161);
  EXPECT_EQ(vorna_upload_outcome("broken.txt"), -161);
  // The search begins at the blank after the time stamp, whose text differs from run to run.
  EXPECT_NE(printed.find(" handle_upload_file_status: can't parse <status>soon</status>\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find(" handle_upload_file_status: can't parse vorna_ufs_empty.txt\n"), std::string::npos)
      << printed;

  // Status files stay; each announcement appends them again, and the first entry wins.
  ASSERT_TRUE(write_slot_file("vorna_ufs_result.txt", "<status>-128</status>\n"));
  client_->trickle_down_in.post("<upload_file_status/>");
  CaptureStderr();
  ASSERT_TRUE(timer_pass());
  GetCapturedStderr();
  // Two of the four files parse, result.txt and other.txt, so two passes give 2 * 2 = 4 entries.
  // The older 0 for result.txt stands before the new -128 and is the one returned.
  EXPECT_EQ(runtime_state().upload_statuses.size(), 4u);
  EXPECT_EQ(vorna_upload_outcome("result.txt"), 0);
}

TEST_F(RuntimeTrickleTest, TrickleDownIsReadOnlyOnceAnUploadWasRequested) {
  ASSERT_TRUE(write_slot_file("vorna_ufs_early.txt", "<status>0</status>\n"));
  client_->trickle_down_in.post("<upload_file_status/>");
  ASSERT_TRUE(timer_pass());
  EXPECT_TRUE(client_->trickle_down_in.has_message());
  EXPECT_EQ(vorna_upload_outcome("early.txt"), -161);
  ASSERT_EQ(vorna_upload_file("early.txt"), 0);
  // The first message still lies unread, so it is overwritten where a post would be refused. The
  // new text does not announce upload statuses, which is why the message is consumed but early.txt
  // stays unknown.
  client_->trickle_down_in.overwrite("<have_trickle_down/>");
  ASSERT_TRUE(timer_pass());
  EXPECT_FALSE(client_->trickle_down_in.has_message());
  EXPECT_EQ(vorna_upload_outcome("early.txt"), -161);
}

TEST_F(RuntimeTrickleTest, GraphicsAnnouncementsWaitForAnEmptySlot) {
  client_->gfx_out.post("<unread/>");
  vorna_announce_web_graphics("http://localhost:8080");
  // Replaces the address still pending from the call before, so 8080 is never sent.
  vorna_announce_web_graphics("http://localhost:8081");
  vorna_announce_remote_desktop("localhost:5900");
  ASSERT_NO_FATAL_FAILURE(next_second());
  EXPECT_EQ(take(client_->gfx_out), "<unread/>");
  ASSERT_NO_FATAL_FAILURE(next_second());
  // The channel holds one message, so the two kinds of announcement go out in different seconds,
  // the web address first.
  EXPECT_EQ(take(client_->gfx_out), "<web_graphics_url>http://localhost:8081</web_graphics_url>");
  ASSERT_NO_FATAL_FAILURE(next_second());
  EXPECT_EQ(take(client_->gfx_out), "<remote_desktop_addr>localhost:5900</remote_desktop_addr>");
  ASSERT_NO_FATAL_FAILURE(next_second());
  EXPECT_EQ(take(client_->gfx_out), "");
}

TEST_F(RuntimeTrickleTest, GraphicsStatusFile) {
  vorna_status.suspended = 1;
  vorna_status.network_suspended = 1;
  EXPECT_EQ(vorna_store_graphics_status(12.5, 30, 0.25), 0);
  char updated[64];
  snprintf(updated, sizeof(updated), "%f", clock_.now());
  EXPECT_EQ(slot_file("graphics_status.xml"),
            std::string("<graphics_status>\n    <updated_time>") + updated +
                "</updated_time>\n    <cpu_time>12.500000</cpu_time>\n    <elapsed_time>30.000000</elapsed_time>\n"
                "    <fraction_done>0.250000</fraction_done>\n    <vorna_status>\n"
                "        <no_heartbeat>0</no_heartbeat>\n        <suspended>1</suspended>\n"
                "        <quit_request>0</quit_request>\n        <abort_request>0</abort_request>\n"
                "        <network_suspended>1</network_suspended>\n    </vorna_status>\n</graphics_status>\n");
}

class RuntimeStandaloneTrickleTest : public SLOT_TEST {};

TEST_F(RuntimeStandaloneTrickleTest, NothingIsAnnouncedButFilesAreWritten) {
  CaptureStderr();
  ASSERT_EQ(runtime_core_start(driver_options()), 0);
  GetCapturedStderr();
  ASSERT_TRUE(vorna_standalone());
  vorna_announce_web_graphics("http://localhost:8080");
  EXPECT_FALSE(runtime_state().web_graphics_pending);
  EXPECT_EQ(vorna_send_trickle_up("a", "b"), 0);
  // Two seconds of timer steps with a flag set but no client: send_upload_notices has to return
  // before it uses the shared area.
  ASSERT_NO_FATAL_FAILURE(run_until_tick(20));
  EXPECT_EQ(slot_file("trickle_up.xml"), "<variety>a</variety>\nb");
  EXPECT_EQ(vorna_store_graphics_status(1, 2, 0.5), 0);
  EXPECT_NE(slot_file("graphics_status.xml").find("<fraction_done>0.500000</fraction_done>"), std::string::npos);
}

}  // namespace
