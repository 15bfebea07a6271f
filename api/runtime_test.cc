/*
 * Drives the runtime's start and its timer steps by hand, with the test playing the client through
 * the shared channels. Most tests call runtime_core_start, which creates no timer thread, and then
 * timer_pass once per tick of 0.1 s, so limits can be checked to the exact tick. Work due once a
 * second falls on ticks divisible by ten. The later tests run the real runtime, with its thread
 * and real time, in a child process, and judge it by its exit status and by what it leaves in the
 * slot and the channels.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "api/runtime.h"
#include "api/runtime_test_support.h"
#include "lib/clock.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A plain substring search, so brackets and dots in log lines need no escaping as they would in a
// pattern.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RuntimeStartTest : public SLOT_TEST {};

TEST_F(RuntimeStartTest, WithoutInitDataTheRuntimeRunsStandalone) {
  CaptureStderr();
  ASSERT_EQ(runtime_core_start(driver_options()), 0);
  std::string printed = GetCapturedStderr();
  EXPECT_TRUE(contains(printed, "Can't open init data file - running in standalone mode")) << printed;
  EXPECT_TRUE(vorna_standalone());
  // The start turns the liveness watch off itself; otherwise a run without a client would be
  // declared abandoned for want of heartbeats.
  EXPECT_EQ(runtime_state().options.watch_client, 0);
  EXPECT_FALSE(path_exists("vorna_lockfile"));
  // Without a client nothing is sent, but time is still counted.
  EXPECT_EQ(vorna_post_status(1, 2, 0.5), 0);
  // Twenty ticks of 0.1 s give the 2.0 seconds expected below.
  ASSERT_NO_FATAL_FAILURE(run_until_tick(20));
  EXPECT_DOUBLE_EQ(vorna_elapsed_seconds(), 2.0);
}

TEST_F(RuntimeStartTest, MissingMappedFileMeansStandalone) {
  // Key -1 selects the mapped file, which this test never creates, so attaching fails and the
  // start falls back instead of returning an error.
  ASSERT_NO_FATAL_FAILURE(write_init_data("<shm_key>-1</shm_key>\n"));
  CaptureStderr();
  ASSERT_EQ(runtime_core_start(driver_options()), 0);
  std::string printed = GetCapturedStderr();
  EXPECT_TRUE(contains(printed, " Can't set up shared mem: -1. Will run in standalone mode.\n")) << printed;
  EXPECT_TRUE(vorna_standalone());

  // A second start keeps the decision.
  CaptureStderr();
  // The standalone flag lives in the process-wide state, so this start does not try the shared
  // memory again and logs a different line.
  ASSERT_EQ(runtime_core_start(driver_options()), 0);
  printed = GetCapturedStderr();
  EXPECT_TRUE(contains(printed, " Standalone mode, so not using shared memory.\n")) << printed;
}

TEST_F(RuntimeStartTest, AttachesTheClientsSysVSegment) {
  int key = 0;
  int id = create_shm_segment(key);
  ASSERT_GE(id, 0);
  // The key must stay valid until the runtime has attached; the segment goes at the end.
  std::unique_ptr<int, void (*)(int*)> remove(&id, [](int* segment) { shmctl(*segment, IPC_RMID, nullptr); });
  // A second attachment of the same segment plays the client, so a message posted through it
  // reaches the runtime only if both really share memory.
  auto* client = static_cast<SHARED_AREA*>(shmat(id, nullptr, 0));
  // shmat reports failure as the pointer value -1, not as null.
  ASSERT_NE(client, reinterpret_cast<SHARED_AREA*>(-1));

  ASSERT_NO_FATAL_FAILURE(write_init_data("<shm_key>" + std::to_string(key) + "</shm_key>\n"));
  EXPECT_EQ(runtime_core_start(driver_options()), 0);
  EXPECT_FALSE(vorna_standalone());
  client->control_in.post("<suspend/>");
  EXPECT_TRUE(timer_pass());
  EXPECT_EQ(vorna_status.suspended, 1);
  EXPECT_FALSE(client->control_in.has_message());
  // The runtime's attachment is separate from the client's and needs its own shmdt. Clearing the
  // pointer keeps later code from using the detached area.
  if (runtime_state().area) shmdt(runtime_state().area);
  runtime_state().area = nullptr;
  shmdt(client);
}

TEST_F(RuntimeStartTest, ClearsEarlierRequestsButKeepsTheRereadFlag) {
  // Leftovers of an earlier run in the same process: a stale quit or abort must not end the new
  // run, while a pending reread still has to be acted on.
  vorna_status.quit_request = 1;
  vorna_status.abort_request = 1;
  vorna_status.reread_app_info = 1;
  ASSERT_NO_FATAL_FAILURE(start_with_client(driver_options(), "<wu_cpu_time>12.5</wu_cpu_time>\n"));
  EXPECT_EQ(vorna_status.quit_request, 0);
  EXPECT_EQ(vorna_status.abort_request, 0);
  EXPECT_EQ(vorna_status.reread_app_info, 1);
  double cpu = 0;
  vorna_cpu_time(cpu);
  // The CPU time starts from what earlier runs of the task used.
  EXPECT_DOUBLE_EQ(cpu, 12.5);
  // The fraction stays negative until the task sets one, which lets reports leave it out.
  EXPECT_LT(vorna_read_fraction_done(), 0);
}

TEST(RuntimePrefixTest, ClockTimeAndProcessIdWithinTheBuffer) {
  char prefix[64];
  std::string text = timestamp_prefix(prefix, sizeof(prefix));
  std::string pid = std::to_string(getpid());
  // Eight characters for the clock time, two for " (", the digits of the process id and two for
  // "):".
  ASSERT_EQ(text.size(), 8 + 2 + pid.size() + 2) << text;
  EXPECT_EQ(text[2], ':');
  EXPECT_EQ(text[5], ':');
  EXPECT_EQ(text.substr(8), " (" + pid + "):");
  // Six bytes hold five characters and the terminating null, so the text is cut after the minutes.
  char small[6];
  EXPECT_EQ(std::string(timestamp_prefix(small, sizeof(small))), text.substr(0, 5));
}

class RuntimeTimerTest : public SLOT_TEST {};

TEST_F(RuntimeTimerTest, ControlMessagesBecomeFlags) {
  struct CASE {
    const char* message;
    int suspended, quit, abort, reread, network_available;
  };
  // Items in one message apply in order: a suspend followed by a resume ends at 0. The driver
  // options do not self-suspend, so quit and abort only set flags here and timer_pass goes on
  // returning true.
  const CASE cases[] = {
      {"<suspend/>", 1, 0, 0, 0, 0},
      {"<resume/>", 0, 0, 0, 0, 0},
      {"<suspend/>\n<resume/>", 0, 0, 0, 0, 0},
      {"<quit/>", 0, 1, 0, 0, 0},
      {"<abort/>", 0, 0, 1, 0, 0},
      {"<reread_app_info/>", 0, 0, 0, 1, 0},
      {"<network_available/>", 0, 0, 0, 0, 1},
      {"<reread_app_info/><suspend/>", 1, 0, 0, 1, 0},
  };
  ASSERT_NO_FATAL_FAILURE(start_with_client(driver_options()));
  for (const CASE& c : cases) {
    vorna_status = CONTROL_STATUS();
    // The resume row starts out suspended; from 0 it would pass even if the message were ignored.
    vorna_status.suspended = c.message == std::string("<resume/>") ? 1 : 0;
    // Asking for the network makes the poll below return 1 until a network_available item arrives,
    // so the other rows have to leave it at 1.
    vorna_ask_network();
    ASSERT_TRUE(client_->control_in.post(c.message));
    // One pass per row is enough, so control messages do not wait for the once-a-second tick.
    ASSERT_TRUE(timer_pass());
    EXPECT_FALSE(client_->control_in.has_message()) << c.message;
    EXPECT_EQ(vorna_status.suspended, c.suspended) << c.message;
    EXPECT_EQ(vorna_status.quit_request, c.quit) << c.message;
    EXPECT_EQ(vorna_status.abort_request, c.abort) << c.message;
    EXPECT_EQ(vorna_status.reread_app_info, c.reread) << c.message;
    EXPECT_EQ(vorna_poll_network(), c.network_available ? 0 : 1) << c.message;
  }
}

// With obey_control_messages off the message stays in its channel and sets no flag.
TEST_F(RuntimeTimerTest, ControlMessagesWaitUnlessObeyed) {
  RUNTIME_OPTIONS options = driver_options();
  options.obey_control_messages = 0;
  ASSERT_NO_FATAL_FAILURE(start_with_client(options));
  client_->control_in.post("<quit/>");
  ASSERT_TRUE(timer_pass());
  EXPECT_TRUE(client_->control_in.has_message());
  EXPECT_EQ(vorna_status.quit_request, 0);
}

TEST_F(RuntimeTimerTest, HeartbeatItems) {
  struct CASE {
    const char* message;
    double wss, max_wss;
    int network_suspended;
  };
  // The rows build on each other, with no reset between them. Values that are not finite numbers
  // leave wss and max_wss as they were, so 1.5e9 survives until the row that sends 7. The network
  // flag works differently: a message without the item sets it back to 0.
  const CASE cases[] = {
      {"<heartbeat/><wss>1.5e9</wss><max_wss>2e9</max_wss>", 1.5e9, 2e9, 0},
      {"<heartbeat/><wss>nan</wss><max_wss>inf</max_wss>", 1.5e9, 2e9, 0},
      {"<heartbeat/><wss>lots</wss>", 1.5e9, 2e9, 0},
      {"<heartbeat/><suspend_network/>", 1.5e9, 2e9, 1},
      {"<heartbeat/>", 1.5e9, 2e9, 0},
      {"<suspend_network>1</suspend_network><wss>7</wss>", 7, 2e9, 1},
      {"<suspend_network>0</suspend_network>", 7, 2e9, 0},
  };
  ASSERT_NO_FATAL_FAILURE(start_with_client(driver_options()));
  for (const CASE& c : cases) {
    ASSERT_TRUE(client_->heartbeat_in.post(c.message));
    ASSERT_TRUE(timer_pass());
    EXPECT_FALSE(client_->heartbeat_in.has_message()) << c.message;
    EXPECT_DOUBLE_EQ(vorna_status.wss, c.wss) << c.message;
    EXPECT_DOUBLE_EQ(vorna_status.max_wss, c.max_wss) << c.message;
    EXPECT_EQ(vorna_status.network_suspended, c.network_suspended) << c.message;
  }
}

TEST_F(RuntimeTimerTest, SilentClientIsGoneOnTheFirstWholeSecondAfterThirtySeconds) {
  ASSERT_NO_FATAL_FAILURE(start_with_client(driver_options()));
  CaptureStderr();
  // Thirty seconds are 300 ticks. Tick 300 only reaches the deadline, and the check runs once a
  // second, so tick 310 is the first that finds it passed.
  ASSERT_NO_FATAL_FAILURE(run_until_tick(309));
  EXPECT_EQ(vorna_status.no_heartbeat, 0);
  // In driver mode a lost client is only flagged; the pass still returns true and the task decides
  // what to do.
  ASSERT_TRUE(timer_pass());
  std::string printed = GetCapturedStderr();
  EXPECT_EQ(vorna_status.no_heartbeat, 1);
  EXPECT_TRUE(contains(printed, " No heartbeat from client for 30 sec - exiting\n")) << printed;
  EXPECT_TRUE(contains(printed, " timer handler: client dead, exiting\n")) << printed;
}

TEST_F(RuntimeTimerTest, EachHeartbeatMovesTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(start_with_client(driver_options()));
  ASSERT_NO_FATAL_FAILURE(run_until_tick(199));
  // Posted after tick 199, the heartbeat is read on tick 200 and moves the deadline to 500. Tick
  // 500 is not yet past it, so the loss shows on tick 510.
  client_->heartbeat_in.post("<heartbeat/>");
  ASSERT_NO_FATAL_FAILURE(run_until_tick(500));
  EXPECT_EQ(vorna_status.no_heartbeat, 0);
  CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(run_until_tick(510));
  GetCapturedStderr();
  EXPECT_EQ(vorna_status.no_heartbeat, 1);
}

TEST_F(RuntimeTimerTest, ClientProcessIsProbedEveryTenSeconds) {
  pid_t ended = fork();
  ASSERT_GE(ended, 0);
  // _exit skips the exit handlers copied from the test process.
  if (ended == 0) _exit(0);
  // The child has to be reaped: until then its process id still exists and a probe would find it.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);

  // A live client process: heartbeats do not matter.
  ASSERT_NO_FATAL_FAILURE(start_with_client(driver_options(), "<client_pid>" + std::to_string(getpid()) + "</client_pid>\n"));
  // With a client process to probe, 40 seconds without a heartbeat are harmless, though 31 are
  // enough to lose the client in the heartbeat tests.
  ASSERT_NO_FATAL_FAILURE(run_until_tick(400));
  EXPECT_EQ(vorna_status.no_heartbeat, 0);

  runtime_state().client_pid = ended;
  // The probe runs every 100 ticks, so the change made after tick 400 goes unnoticed until tick
  // 500.
  ASSERT_NO_FATAL_FAILURE(run_until_tick(499));
  EXPECT_EQ(vorna_status.no_heartbeat, 0);
  CaptureStderr();
  ASSERT_TRUE(timer_pass());
  std::string printed = GetCapturedStderr();
  EXPECT_EQ(vorna_status.no_heartbeat, 1);
  EXPECT_TRUE(contains(printed, " VORNA client no longer exists - exiting\n")) << printed;
}

TEST_F(RuntimeTimerTest, LostClientEndsASelfSuspendingTaskOutsideCriticalSections) {
  RUNTIME_OPTIONS options = driver_options();
  options.self_suspend = 1;
  ASSERT_NO_FATAL_FAILURE(start_with_client(options));
  vorna_enter_critical();
  CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(run_until_tick(310));
  // The loss is flagged inside the critical section, but the exit has to wait for the section to
  // end.
  EXPECT_EQ(vorna_status.no_heartbeat, 1);
  EXPECT_FALSE(runtime_state().exit_requested);
  // Set directly, so that the timer's next check finds the section ended without the worker
  // running vorna_leave_critical.
  runtime_state().critical_depth = 0;
  ASSERT_NO_FATAL_FAILURE(run_until_tick(319));
  // This is tick 320, the next whole second. False tells the timer thread to end; the exit itself
  // belongs to timer_loop, so the test process survives.
  EXPECT_FALSE(timer_pass());
  GetCapturedStderr();
  EXPECT_TRUE(runtime_state().exit_requested);
  EXPECT_EQ(runtime_state().requested_status, 0);
}

TEST_F(RuntimeTimerTest, PeriodicReportMapsTheFractionIntoTheTasksRange) {
  RUNTIME_OPTIONS options = driver_options();
  options.report_progress = 1;
  ASSERT_NO_FATAL_FAILURE(start_with_client(
      options, "<wu_cpu_time>10</wu_cpu_time>\n<fraction_done_start>0.2</fraction_done_start>\n"
               "<fraction_done_end>0.6</fraction_done_end>\n"));
  // The CPU time is exactly the 10 seconds of earlier runs, because timer_loop takes the CPU
  // snapshot and this test calls timer_pass directly. No fraction has been set yet, so the report
  // has no line for it.
  ASSERT_NO_FATAL_FAILURE(run_until_tick(10));
  EXPECT_EQ(take(client_->status_out),
            "<current_cpu_time>1.000000e+01</current_cpu_time>\n<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n");

  vorna_set_fraction_done(0.5);
  vorna_ask_network();
  vorna_set_byte_counts(1024, 2048.5);
  ASSERT_NO_FATAL_FAILURE(run_until_tick(20));
  // The task's own 0.5 lies halfway between 0.2 and 0.6, so the client is told 0.2 + 0.5 * 0.4 =
  // 0.4.
  EXPECT_EQ(take(client_->status_out),
            "<current_cpu_time>1.000000e+01</current_cpu_time>\n<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
            "<want_network>1</want_network>\n<fraction_done>4.000000e-01</fraction_done>\n"
            "<bytes_sent>1024.000000</bytes_sent>\n<bytes_received>2048.500000</bytes_received>\n");

  // None while suspended; after the finish one last report, then silence.
  vorna_status.suspended = 1;
  ASSERT_NO_FATAL_FAILURE(run_until_tick(30));
  EXPECT_EQ(take(client_->status_out), "");
  vorna_status.suspended = 0;
  runtime_state().finish_called = true;
  // The last report goes out on the very next pass, without waiting for a whole second.
  ASSERT_TRUE(timer_pass());
  EXPECT_TRUE(contains(take(client_->status_out), "<fraction_done>4.000000e-01</fraction_done>"));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(timer_pass());
  EXPECT_EQ(take(client_->status_out), "");
  // Passes after the finish no longer count ticks, so the counter stays where the suspended
  // stretch ended.
  EXPECT_EQ(runtime_state().tick_count, 30);
}

TEST_F(RuntimeTimerTest, DriverStatusReportIsSentAsGiven) {
  ASSERT_NO_FATAL_FAILURE(start_with_client(driver_options(),
                                            "<fraction_done_start>0.2</fraction_done_start>\n"
                                            "<fraction_done_end>0.6</fraction_done_end>\n"));
  // The driver's fraction is sent as 0.5; mapped into the range given above it would have been
  // 0.4.
  EXPECT_EQ(vorna_post_status(3.5, 1.25, 0.5), 0);
  // The first report has not been taken yet, so the channel is full. The call returns -103 and
  // leaves the waiting message intact; the same call succeeds once the client has taken it.
  EXPECT_EQ(vorna_post_status(4, 2, 0.75, 4321, 100, 200), -103);
  EXPECT_EQ(take(client_->status_out),
            "<current_cpu_time>3.500000e+00</current_cpu_time>\n<checkpoint_cpu_time>1.250000e+00</checkpoint_cpu_time>\n"
            "<fraction_done>5.000000e-01</fraction_done>\n");
  EXPECT_EQ(vorna_post_status(4, 2, 0.75, 4321, 100, 200), 0);
  EXPECT_EQ(take(client_->status_out),
            "<current_cpu_time>4.000000e+00</current_cpu_time>\n<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
            "<fraction_done>7.500000e-01</fraction_done>\n<other_pid>4321</other_pid>\n"
            "<bytes_sent>100.000000</bytes_sent>\n<bytes_received>200.000000</bytes_received>\n");
}

TEST_F(RuntimeTimerTest, CheckpointIntervalCountdownAndFloor) {
  RUNTIME_OPTIONS options = driver_options();
  // The test runs for 300 seconds without a heartbeat, which the liveness watch would take for a
  // lost client.
  options.watch_client = 0;
  ASSERT_NO_FATAL_FAILURE(start_with_client(options, "<checkpoint_period>0</checkpoint_period>\n"));
  EXPECT_EQ(checkpoint_interval(), 300);
  // A period of 0 gives 300 seconds, or 3000 ticks. The countdown moves once a second, so tick
  // 2990 still has one second left.
  ASSERT_NO_FATAL_FAILURE(run_until_tick(2990));
  EXPECT_FALSE(vorna_checkpoint_due());
  ASSERT_NO_FATAL_FAILURE(run_until_tick(3000));
  // A true answer also opens a critical section, which vorna_checkpoint_done closes. A task that
  // is told a checkpoint is due must therefore call it, or suspends and exits stay deferred.
  EXPECT_TRUE(vorna_checkpoint_due());
  EXPECT_EQ(runtime_state().critical_depth, 1);
  EXPECT_EQ(vorna_checkpoint_done(), 0);
  EXPECT_EQ(runtime_state().critical_depth, 0);
  EXPECT_FALSE(vorna_checkpoint_due());
  EXPECT_EQ(runtime_state().seconds_until_checkpoint, 300);

  // A higher floor also raises the countdown already running, from 300 to 600.
  vorna_set_checkpoint_floor(600);
  EXPECT_EQ(runtime_state().seconds_until_checkpoint, 600);
  EXPECT_EQ(checkpoint_interval(), 600);
  // A lower floor does not shorten the running countdown. The interval becomes 100, not 300,
  // because the default applies only when period and floor together still give 0.
  vorna_set_checkpoint_floor(100);
  EXPECT_EQ(runtime_state().seconds_until_checkpoint, 600);
  EXPECT_EQ(checkpoint_interval(), 100);
}

TEST_F(RuntimeTimerTest, CheckpointPeriodIsCutToWholeSeconds) {
  ASSERT_NO_FATAL_FAILURE(start_with_client(driver_options(), "<checkpoint_period>120.9</checkpoint_period>\n"));
  EXPECT_EQ(checkpoint_interval(), 120);
  EXPECT_EQ(runtime_state().seconds_until_checkpoint, 120);
}

TEST_F(RuntimeTimerTest, CheckpointPeriodThatIsNoNumberGivesTheDefault) {
  // A NaN has no integer value, so it has to be caught before the cut to whole seconds.
  ASSERT_NO_FATAL_FAILURE(start_with_client(driver_options(), "<checkpoint_period>nan</checkpoint_period>\n"));
  EXPECT_EQ(checkpoint_interval(), 300);
  EXPECT_EQ(runtime_state().seconds_until_checkpoint, 300);
}

// Self-suspending tasks: the runtime itself holds or ends the worker, where driver mode only sets
// flags. The liveness watch is off, so what happens here comes from the messages posted.
class RuntimeSelfSuspendTest : public SLOT_TEST {
 protected:
  void SetUp() override {
    SLOT_TEST::SetUp();
    RUNTIME_OPTIONS options = driver_options();
    options.watch_client = 0;
    options.self_suspend = 1;
    ASSERT_NO_FATAL_FAILURE(start_with_client(options));
  }
};

TEST_F(RuntimeSelfSuspendTest, SuspendInsideACriticalSectionWaitsForItsEnd) {
  vorna_enter_critical();
  client_->control_in.post("<suspend/>");
  ASSERT_TRUE(timer_pass());
  // The suspend is only remembered; the visible flag stays 0 until the section ends.
  EXPECT_EQ(vorna_status.suspended, 0);
  EXPECT_TRUE(runtime_state().suspend_deferred);

  // The client resumes the task while the worker is held at the section's end.
  std::thread client([this] {
    while (!vorna_status.suspended) std::this_thread::yield();
    // This thread plays both the client and the timer thread. It posts only once the worker is
    // suspended, since an earlier resume would just cancel the deferred suspend.
    client_->control_in.post("<resume/>");
    timer_pass();
  });
  // Applies the deferred suspend and blocks here until the other thread has handled the resume.
  vorna_leave_critical();
  client.join();
  EXPECT_EQ(vorna_status.suspended, 0);
  EXPECT_FALSE(runtime_state().suspend_deferred);
  // Shows that the worker was really held: the hold sleeps through the fixture's clock, which adds
  // up the pauses.
  EXPECT_GE(clock_.total_paused(), 1.0);
}

TEST_F(RuntimeSelfSuspendTest, ResumeCancelsADeferredSuspend) {
  vorna_enter_critical();
  vorna_enter_critical();
  client_->control_in.post("<suspend/>");
  ASSERT_TRUE(timer_pass());
  client_->control_in.post("<resume/>");
  ASSERT_TRUE(timer_pass());
  EXPECT_FALSE(runtime_state().suspend_deferred);
  // With two sections entered, this call only brings the depth to 1. The next one ends the outer
  // section and must not hold the worker, as nobody would be left to resume it.
  vorna_leave_critical();
  vorna_leave_critical();
  vorna_leave_critical();  // unbalanced: stays at 0
  EXPECT_EQ(runtime_state().critical_depth, 0);
  EXPECT_EQ(vorna_status.suspended, 0);
}

TEST_F(RuntimeSelfSuspendTest, QuitOrAbortInsideACriticalSectionEndsTheTaskWhenItIsLeft) {
  vorna_enter_critical();
  client_->control_in.post("<quit/>");
  // The pass returns true although a quit came in: inside the section it only sets the flag.
  ASSERT_TRUE(timer_pass());
  EXPECT_EQ(vorna_status.quit_request, 1);
  EXPECT_FALSE(runtime_state().exit_requested);
  // The leave runs in a child, so the test process is still inside its section and can go on to
  // the abort case.
  EXPECT_EXIT(vorna_leave_critical(), testing::ExitedWithCode(0), "");

  // The quit flag is still set in the test process and would otherwise be pending next to the
  // abort.
  vorna_status.quit_request = 0;
  client_->control_in.post("<abort/>");
  ASSERT_TRUE(timer_pass());
  EXPECT_EXIT(vorna_leave_critical(), testing::ExitedWithCode(194), "");
}

TEST_F(RuntimeSelfSuspendTest, QuitAndAbortOutsideSectionsEndTheTimerThreadAndTheWorker) {
  client_->control_in.post("<abort/><reread_app_info/>");
  // Outside a section the request is recorded at once and the pass asks the timer thread to end.
  // Nothing exits here, since carrying it out is left to timer_loop.
  EXPECT_FALSE(timer_pass());
  EXPECT_TRUE(runtime_state().exit_requested);
  EXPECT_EQ(runtime_state().requested_status, 194);
  EXPECT_TRUE(diag_aborted());
  // Items after the exit request are not handled.
  EXPECT_EQ(vorna_status.reread_app_info, 0);
  // The abort mark belongs to the whole process and would carry over into later tests.
  diag_set_aborted(false);
}

// The whole runtime with its thread and interval timer, in a child and in real time.
TEST_F(RuntimeTimerTest, RunningRuntimeEndsTheProcessOnQuit) {
  ASSERT_NO_FATAL_FAILURE(make_client());
  // Posted before the runtime exists, so the message is already waiting when the child's timer
  // thread makes its first pass.
  client_->control_in.post("<quit/>");
  EXPECT_EXIT(
      {
        install_clock(nullptr);
        RUNTIME_OPTIONS options;
        options.owns_slot = 1;
        options.obey_control_messages = 1;
        options.self_suspend = 1;
        if (vorna_start_runtime(options) == 0) {
          // pause() returns after each handled signal, hence the loop. The worker never leaves it
          // by itself; the process ends from the timer thread.
          for (;;) pause();
        }
      },
      testing::ExitedWithCode(0), "");
  // The child took the message out of memory it shares with the test, so the effect is visible
  // here.
  EXPECT_FALSE(client_->control_in.has_message());
  EXPECT_FALSE(path_exists("vorna_lockfile"));
}

// Global because an atexit handler takes no arguments; set in the child before the runtime starts.
pthread_t exit_test_worker;

// An exit path run by the signal handler would run on top of whatever the worker was doing.
void fail_when_on_the_worker() {
  // _exit ends the process at once with a status of its own, which the test cannot mistake for the
  // expected 194.
  if (pthread_equal(pthread_self(), exit_test_worker)) _exit(99);
}

// The timer thread has to carry out the exit while the worker is held in its signal handler. The
// handler registered in the child checks which thread runs it.
TEST_F(RuntimeTimerTest, RequestedExitRunsOffTheSignalHandler) {
  ASSERT_NO_FATAL_FAILURE(make_client());
  client_->control_in.post("<abort/>");
  EXPECT_EXIT(
      {
        install_clock(nullptr);
        exit_test_worker = pthread_self();
        atexit(fail_when_on_the_worker);
        RUNTIME_OPTIONS options = driver_options();
        options.owns_slot = 1;
        options.self_suspend = 1;
        if (vorna_start_runtime(options) == 0) {
          for (;;) pause();
        }
      },
      testing::ExitedWithCode(194), "");
  EXPECT_FALSE(path_exists("vorna_lockfile"));
}

// The driver's options: nothing interrupts the worker, and the CPU snapshot still follows it.
// Runs in the child; its exit status says which check failed.
[[noreturn]] void run_driver_mode_worker(const RUNTIME_OPTIONS& options) {
  install_clock(nullptr);
  if (vorna_start_runtime(options) != 0) _exit(2);
  // 0.35 s spans several timer ticks, so an interval timer running at that pace would interrupt
  // the sleep.
  struct timespec sleep_time = {0, 350000000};
  if (nanosleep(&sleep_time, nullptr) != 0) _exit(3);  // EINTR: a signal came
  struct itimerval timer;
  // A zero it_value means that the timer is not armed.
  if (getitimer(ITIMER_REAL, &timer) != 0 || timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0) _exit(4);
  struct timespec used;
  // Burns CPU until the process has used 0.2 s, which gives the snapshot something to show.
  do {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  } while (used.tv_sec + used.tv_nsec / 1e9 < 0.2);
  // The snapshot is taken on the tick that reads it, once a second.
  sleep_time = {1, 200000000};
  // A little over a second, so at least one once-a-second snapshot falls after the burning has
  // ended.
  nanosleep(&sleep_time, nullptr);
  // _exit leaves without exit handlers, which must not run while the timer thread is still going.
  _exit(current_cpu_time() >= 0.2 ? 0 : 5);
}

TEST_F(RuntimeTimerTest, DriverModeLeavesTheWorkerUninterrupted) {
  ASSERT_NO_FATAL_FAILURE(make_client());
  EXPECT_EXIT(run_driver_mode_worker(driver_options()), testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeTimerTest, CheckpointTakesTheCpuTimeOfItsMoment) {
  // The timer thread takes its snapshot only once a second; a checkpoint must not lag it.
  ASSERT_NO_FATAL_FAILURE(start_with_client(driver_options(), "<wu_cpu_time>10</wu_cpu_time>\n"));
  auto used = [] {
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
  };
  // The clock counts the whole process since its start. If 1.3 s were used before, until is 1.5
  // and the checkpoint below must read at least 11.45 with the 10 seconds of earlier runs.
  double until = used() + 0.2;
  while (used() < until) {
  }
  // No timer thread runs here, so the CPU time can be current only if this call takes a snapshot
  // itself.
  ASSERT_EQ(vorna_checkpoint_done(), 0);
  // The 0.05 s allows for small differences between two separate CPU readings.
  EXPECT_GE(runtime_state().checkpoint_cpu, 10 + until - 0.05);
  EXPECT_EQ(runtime_state().checkpoint_cpu, runtime_state().last_cpu);
}

TEST_F(RuntimeTimerTest, RunningRuntimeCollectsUploadStatuses) {
  ASSERT_NO_FATAL_FAILURE(write_init_data("<shm_key>-1</shm_key>\n"));
  // The mapped file must be large enough for the whole shared area before either side attaches to
  // it.
  ASSERT_TRUE(write_slot_file("vorna_mmap_file", std::string(sizeof(SHARED_AREA), '\0')));
  ASSERT_TRUE(write_slot_file("out.txt", "result"));
  // The client's answer is put in place before the upload is even asked for; the message posted
  // below tells the runtime to look for it.
  ASSERT_TRUE(write_slot_file("vorna_ufs_out.txt", "<status>0</status>\n"));
  ASSERT_EQ(attach_mmap_file("vorna_mmap_file", client_), 0);
  client_->trickle_down_in.post("<upload_file_status/>");
  // The worker polls until the timer thread has read the status file and recorded a 0 for out.txt.
  // Status 7 can come only from the runtime_exit after that loop, so it proves that the outcome
  // arrived.
  EXPECT_EXIT(
      {
        install_clock(nullptr);
        RUNTIME_OPTIONS options = driver_options();
        if (vorna_start_runtime(options) == 0 && vorna_upload_file("out.txt") == 0) {
          while (vorna_upload_outcome("out.txt") != 0) usleep(10000);
          runtime_exit(7);
        }
      },
      testing::ExitedWithCode(7), "");
  EXPECT_FALSE(client_->trickle_down_in.has_message());
  // The upload request itself leaves this file in the slot for the client to find.
  EXPECT_TRUE(path_exists("vorna_ufr_out.txt"));
}

}  // namespace
