#include "wrapper/driver.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "api/runtime.h"
#include "api/vorna_api.h"
#include "job/vbox_checkpoint.h"
#include "lib/error_codes.h"
#include "lib/fake_clock.h"
#include "lib/filesys.h"
#include "lib/md5.h"
#include "lib/str_util.h"
#include "tests/small_disk.h"
#include "tests/temp_dir.h"
#include "vm/fake_child_runner.h"
#include "vm/vbm_runner.h"
#include "wrapper/driver_fixture.h"
#include "wrapper/fake_vm.h"
#include "wrapper/shared_exchange.h"

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

// The pointers lead into the strings of words, so that vector must outlive the result and must not
// grow or change meanwhile. No null pointer closes the list; the parser has to go by argc.
std::vector<char*> arguments(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  return argv;
}

TEST(Signals, TerminateHangUpAndInterruptAreAQuitUnlessInheritedAsIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each row in a child of its own: the handlers stay for the rest of the process.
  struct CASE {
    int signal_number;
    bool ignored_before;
    int quit;
  } cases[] = {
      {SIGTERM, false, 1}, {SIGHUP, false, 1}, {SIGINT, false, 1},
      {SIGTERM, true, 1},  // a stop must never be lost
      {SIGHUP, true, 0},   {SIGINT, true, 0},
  };
  for (const CASE& c : cases) {
    EXPECT_EXIT(
        {
          signal(c.signal_number, c.ignored_before ? SIG_IGN : SIG_DFL);  // whatever the test inherited
          sigset_t blocked;
          sigemptyset(&blocked);
          sigaddset(&blocked, c.signal_number);
          sigprocmask(SIG_BLOCK, &blocked, nullptr);
          set_up_signals();
          raise(c.signal_number);
          _exit(10 + vorna_status.quit_request);
        },
        ::testing::ExitedWithCode(10 + c.quit), "")
        << strsignal(c.signal_number) << (c.ignored_before ? ", ignored before" : "");
  }
}

TEST(CommandLine, OptionsInAnyOrderAndOddPlacements) {
  struct CASE {
    std::vector<std::string> words;
    double trickle, ncpus, memory;
    int image;
    bool register_only;
  } cases[] = {
      {{"tarvane"}, 0, 0, 0, 0, false},
      {{"tarvane", "--trickle", "3600", "--ncpus", "2"}, 3600, 2, 0, 0, false},
      {{"tarvane", "--ncpus", "2", "--trickle", "60"}, 60, 2, 0, 0, false},
      // The value of --trickle is the next word, even when that is another option.
      {{"tarvane", "--trickle", "--ncpus", "2"}, 0, 2, 0, 0, false},
      {{"tarvane", "--memory_size_mb", "700.2", "--vmimage", "3", "--register_only"}, 0, 0, 700.2, 3, true},
      // Unknown words are skipped without taking the word after them.
      {{"tarvane", "--bogus", "--ncpus", "4"}, 0, 4, 0, 0, false},
      // A value-taking option in last place counts as absent.
      {{"tarvane", "--ncpus"}, 0, 0, 0, 0, false},
      {{"tarvane", "--vmimage", "x7"}, 0, 0, 0, 0, false},
  };
  // Each row gets a new state, so a 0 means the option was absent or its value was no number. With
  // "--trickle --ncpus 2" the word "--ncpus" is read as a number, giving 0, and is then still
  // taken as an option, giving 2 CPUs.
  for (CASE& c : cases) {
    DRIVER_STATE state;
    bool register_only = false;
    std::vector<char*> argv = arguments(c.words);
    parse_command_line(static_cast<int>(argv.size()), argv.data(), state, register_only);
    std::string label = ::testing::PrintToString(c.words);
    EXPECT_DOUBLE_EQ(c.trickle, state.trickle_interval) << label;
    EXPECT_DOUBLE_EQ(c.ncpus, state.option_ncpus) << label;
    EXPECT_DOUBLE_EQ(c.memory, state.option_memory_mb) << label;
    EXPECT_EQ(c.image, state.option_image_index) << label;
    EXPECT_EQ(c.register_only, register_only) << label;
  }
}

// The CPU time in vbox_checkpoint.xml, or -1 without one.
double stored_checkpoint_cpu() {
  VBOX_CHECKPOINT stored;
  stored.cpu_time = -1;
  stored.parse();
  return stored.cpu_time;
}

// Tasks a client starts in the same second on one host share the image time and the clock;
// their first checkpoints must still not fall together.
TEST(CheckpointOffset, TasksStartedTogetherDrawApart) {
  const unsigned now = 1798761600, image_time = 1798700000;
  struct STARTED {
    bool have_image;
    int first_slot, first_pid, slot_step, pid_step;
  } groups[] = {
      {true, 0, 4100, 1, 1},     // slots 0-7 started one after the other
      {true, 3, 20000, 0, 7},    // one slot restarted with fresh processes
      {false, 0, 777, 1, 0},     // same process id in different containers, no image yet
  };
  for (const STARTED& g : groups) {
    std::set<int> offsets;
    for (int i = 0; i < 8; ++i) {
      srand(checkpoint_offset_seed(g.have_image, image_time, now, g.first_slot + i * g.slot_step,
                                   g.first_pid + i * g.pid_step));
      int offset = draw_checkpoint_offset();
      EXPECT_GE(offset, 0);
      EXPECT_LT(offset, 600);
      offsets.insert(offset);
    }
    EXPECT_GE(offsets.size(), 6u) << "slot " << g.first_slot << ", pid " << g.first_pid;
  }
  // The tests' images, dated at the epoch, give every run the offset the end-to-end runs expect.
  for (int slot : {0, 5}) {
    srand(checkpoint_offset_seed(true, 0, now, slot, 4100 + slot));
    EXPECT_EQ(18, draw_checkpoint_offset()) << slot;
  }
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_driver_test(driver_, vm_);
    ON_CALL(vm_, refresh_state(_)).WillByDefault(Return(0));
    // Death tests end the process with the mock alive; that is not a leak worth failing on.
    ::testing::Mock::AllowLeak(&vm_);
  }
  void TearDown() override { vorna_status = CONTROL_STATUS(); }

  // Declared first and so destroyed last: the driver's relative paths, such as "shared", stay
  // inside this directory for as long as the other members live.
  TEMP_DIR slot_{true};
  FAKE_CLOCK clock_;
  NiceMock<FAKE_VM> vm_;
  // Declared after vm_, to which it keeps a plain pointer that it does not own; the driver goes
  // first when the fixture is destroyed.
  DRIVER driver_;
};

TEST_F(DriverTest, NamesAndSizesOfTheVm) {
  copy_bounded(driver_.init_data.result_name, "task_1_0", sizeof(driver_.init_data.result_name));
  driver_.init_data.slot = 7;
  vm_.enable_floppyio = true;
  vm_.enable_cache_disk = true;
  driver_.state.option_image_index = 3;
  set_vm_names(driver_, false);
  // The machine name takes the first 16 hex digits of the MD5 of the result name. Its length is
  // therefore fixed, and another run of the same result arrives at the same machine.
  EXPECT_EQ("vorna_" + md5_text(std::string("task_1_0")).substr(0, 16), vm_.machine_name);
  EXPECT_EQ("task_1_0", vm_.vm_description);
  EXPECT_EQ("vm_image_3.vdi", vm_.disk_file);
  EXPECT_EQ("vm_floppy_7.img", vm_.floppy_file);
  EXPECT_EQ("vm_cache.vdi", vm_.cache_file);
  EXPECT_EQ("", vm_.iso_file);

  // Slot 7 and image index 3 are still set from above, yet no standalone name carries a number.
  set_vm_names(driver_, true);
  EXPECT_EQ("vorna_standalone", vm_.machine_name);
  EXPECT_EQ("standalone", vm_.vm_description);
  EXPECT_EQ("vm_image.vdi", vm_.disk_file);
  EXPECT_EQ("vm_floppy.img", vm_.floppy_file);
}

TEST_F(DriverTest, CpuCountAndMemoryRules) {
  // An option above 0 wins over the job's or the client's value, even when it is smaller: 8 CPUs
  // with an option of 2 give 2. Fractions round up, 2.5 CPUs to 3 and 512.5 MB to 513. With no CPU
  // count at all the VM gets 1, while memory below 1 MB is left as it is, so 0.5 stays 0.5.
  struct CASE {
    double init_ncpus, option_ncpus;
    const char* cpus;
    double job_memory, option_memory, memory;
  } cases[] = {
      {1, 2.5, "3", 512, 700.2, 701},
      {0, 0, "1", 512.5, 0, 513},
      {4, 0, "4", 0, 0, 0},
      {1, 1, "1", 1, 0, 1},
      {8, 2, "2", 0.5, 0, 0.5},
      {1, 1e12, "2147483647", 0, 0, 0},  // held to the int range, never undefined
  };
  for (const CASE& c : cases) {
    driver_.init_data.ncpus = c.init_ncpus;
    driver_.state.option_ncpus = c.option_ncpus;
    // memory_size_mb is both input and result of set_vm_names, so every row has to set it again or
    // it would start from the size of the row before.
    vm_.memory_size_mb = c.job_memory;
    driver_.state.option_memory_mb = c.option_memory;
    set_vm_names(driver_, false);
    EXPECT_EQ(c.cpus, vm_.cpu_count_text) << c.init_ncpus << " " << c.option_ncpus;
    EXPECT_DOUBLE_EQ(c.memory, vm_.memory_size_mb) << c.job_memory << " " << c.option_memory;
  }
}

TEST_F(DriverTest, ResourceLimits) {
  // A CPU limit of 0 means no limit and becomes 100, and 0.5 is raised to 1. The network takes one
  // limit for both directions, the smaller of those set, in units of 1024 bytes: 10240 up and
  // 20480 down give 10, and 512000 down alone gives 500. A huge limit is held to the largest int.
  struct CASE {
    double cpu_limit, up, down;
    int cap, kilobytes;  // -1: no network limit set
  } cases[] = {
      {0, 0, 0, 100, -1}, {0.5, 0, 0, 1, -1}, {75, 0, 512000, 75, 500}, {100, 10240, 20480, 100, 10},
      {100, 20480, 0, 100, 20},
      {100, 1e15, 0, 100, 2147483647},
  };
  for (const CASE& c : cases) {
    // A mock checks its expectations when it is destroyed, so one per row ties a failure to that
    // row.
    NiceMock<FAKE_VM> vm;
    TASK_INIT_DATA init;
    init.clear();
    init.global_preferences.cpu_usage_limit = c.cpu_limit;
    init.global_preferences.max_bytes_sec_up = c.up;
    init.global_preferences.max_bytes_sec_down = c.down;
    EXPECT_CALL(vm, set_cpu_cap(c.cap));
    if (c.kilobytes < 0) {
      // A NiceMock lets unexpected calls pass silently; only this line makes a limit set without
      // need fail the test.
      EXPECT_CALL(vm, set_network_limit(_)).Times(0);
    } else {
      EXPECT_CALL(vm, set_network_limit(c.kilobytes));
    }
    apply_resource_limits(init, vm);
  }
}

TEST_F(DriverTest, PassIsPacedToOneSecondAndCountsElapsedTime) {
  // A pass of 0.3 seconds is filled up with a pause of 0.7 and counts as 1. One of 1.5 gets no
  // pause and counts in full. A gap as long as 90 seconds is not credited as run time: it counts
  // as 1 and is followed by a full second's pause.
  struct CASE {
    double length, pause, added;
  } cases[] = {{0.3, 0.7, 1}, {1.5, 0, 1.5}, {90, 1, 1}};
  for (const CASE& c : cases) {
    double before = driver_.state.elapsed_time;
    // The pass reads the VM's state once, so moving the clock inside that call sets how long the
    // pass takes.
    EXPECT_CALL(vm_, refresh_state(true)).WillOnce(Invoke([&](bool) {
      clock_.advance(c.length);
      return 0;
    }));
    size_t pauses_before = clock_.pauses().size();
    monitor_pass(driver_);
    double paused = 0;
    // One wait may be made of several pauses, so those added by this pass are summed. Earlier rows
    // share the clock and their pauses are left out.
    for (size_t i = pauses_before; i < clock_.pauses().size(); ++i) paused += clock_.pauses()[i];
    EXPECT_NEAR(c.pause, paused, 0.02) << c.length;
    EXPECT_NEAR(c.added, driver_.state.elapsed_time - before, 1e-9) << c.length;
  }
}

// Fake time whose pauses end a little late, as a real sleep does.
class LATE_WAKING_CLOCK : public FAKE_CLOCK {
 public:
  void pause(double seconds) override {
    FAKE_CLOCK::pause(seconds);
    // Counts up in steps of 37 microseconds and wraps: 37, 74 and so on to 1887 and 1924, then 61.
    // The lateness varies from pause to pause but is the same in every test run.
    lateness_ = lateness_ % 1900 + 37;  // 0.037 to 1.9 ms
    advance(lateness_ / 1e6);
  }

 private:
  int lateness_ = 0;
};

TEST(MonitorPacing, AnHourOfPassesCreditsAnHourOfRealTime) {
  struct CASE {
    const char* label;
    int slow_every;  // every this many passes one runs over a second (0: none)
  } cases[] = {{"ordinary passes", 0}, {"with a slow pass every 7 minutes", 420}};
  for (const CASE& c : cases) {
    // The fixture's set-up is repeated here because each case needs a clock of its own kind and a
    // driver that starts from zero.
    reset_runtime_state();
    vorna_status = CONTROL_STATUS();
    TEMP_DIR slot(true);
    LATE_WAKING_CLOCK clock;
    clock.interrupt_pauses_after(0.1);  // a signal may cut any sleep short
    NiceMock<FAKE_VM> vm;
    ::testing::Mock::AllowLeak(&vm);
    vm.vm_active = true;
    DRIVER driver;
    driver.init_data.clear();
    driver.vm = &vm;
    int pass = 0;
    ON_CALL(vm, refresh_state(_)).WillByDefault(Invoke([&](bool) {
      ++pass;
      bool slow = c.slow_every != 0 && pass % c.slow_every == 0;
      // Ordinary passes take between 2 and 401 ms, spread by the multiplication: the first takes
      // 321 ms and the second 240. A slow one takes 1.7 seconds, too long for any pause to hide.
      clock.advance(slow ? 1.7 : 0.002 + (pass * 7919 % 400) / 1000.0);
      return 0;
    }));
    constexpr int PASSES = 3600;
    double start = clock.monotonic();
    for (int i = 0; i < PASSES; ++i) monitor_pass(driver);
    double real = clock.monotonic() - start;
    double credited = driver.state.elapsed_time;
    // The bound is 3.6 seconds in an hour. Late wake-ups average about 1 ms, and with pauses cut
    // at 0.1 seconds a pass needs several of them, so lateness that added up without being
    // credited would go past it.
    EXPECT_NEAR(real, credited, real * 0.001) << c.label;
    // The pace is checked without slow passes only. The eight in the other case run over by 0.7
    // seconds each, which can add 5.6 seconds where this bound allows 3.6.
    if (c.slow_every == 0) {
      EXPECT_NEAR(1.0, real / PASSES, 0.001) << c.label;
    }
  }
}

TEST_F(DriverTest, SuspendedPassPausesTheVmAndStopsTheClock) {
  vorna_status.suspended = 1;
  // The mock has to set vm_paused itself. The driver goes by that flag, and without it the next
  // pass would pause the VM again and break the WillOnce.
  EXPECT_CALL(vm_, pause_machine()).WillOnce(Invoke([&] {
    vm_.vm_paused = true;
    return 0;
  }));
  EXPECT_CALL(vm_, vm_cpu_seconds()).Times(0);
  EXPECT_CALL(vm_, take_checkpoint_snapshot(_)).Times(0);
  // Twelve passes go beyond the tenth, where CPU time is normally read, so the ban on
  // vm_cpu_seconds above is really put to the test.
  for (int i = 0; i < 12; ++i) monitor_pass(driver_);
  EXPECT_EQ(0, driver_.state.elapsed_time);

  vorna_status.suspended = 0;
  EXPECT_CALL(vm_, resume_machine()).WillOnce(Invoke([&] {
    vm_.vm_paused = false;
    return 0;
  }));
  // The pass that resumes the VM already counts its second.
  monitor_pass(driver_);
  EXPECT_EQ(1, driver_.state.elapsed_time);
}

TEST_F(DriverTest, FirstCheckpointWaitsForTheOffsetOnly) {
  // The offset delays the first checkpoint only: it comes at 100 + 30 = 130 seconds, the offset
  // then drops to 0, and the next ones follow 100 seconds apart at 230 and 330.
  driver_.state.effective_checkpoint_interval = 100;
  driver_.state.checkpoint_offset = 30;
  std::vector<double> taken;
  EXPECT_CALL(vm_, take_checkpoint_snapshot(_)).WillRepeatedly(Invoke([&](double elapsed) {
    taken.push_back(elapsed);
    return 0;
  }));
  while (driver_.state.elapsed_time < 340) {
    // Set again before every pass, as if the client allowed a checkpoint at any time. The driver's
    // own interval is then the one thing that holds it back.
    runtime_state().checkpoint_due = true;
    monitor_pass(driver_);
  }
  EXPECT_EQ((std::vector<double>{130, 230, 330}), taken);
  EXPECT_EQ(0, driver_.state.checkpoint_offset);
  EXPECT_EQ(330, driver_.state.checkpoint_elapsed_time);
  EXPECT_TRUE(slot_.exists("vbox_checkpoint.xml"));
}

TEST_F(DriverTest, FirstPassAppliesPreferencesAndTheLongerInterval) {
  // The interval in force is the longer of the client's period and this minimum of the job, and it
  // is worked out in the same pass that answers the reread request and clears it.
  vm_.minimum_checkpoint_interval = 600;
  vorna_status.reread_app_info = 1;
  EXPECT_CALL(vm_, set_cpu_cap(_));
  monitor_pass(driver_);
  EXPECT_EQ(0, vorna_status.reread_app_info);
  // The runtime has no init data here, so its period is below the job's floor.
  EXPECT_EQ(600, driver_.state.effective_checkpoint_interval);
}

TEST_F(DriverTest, FractionDoneFollowsTheJobDuration) {
  vm_.job_duration = 4;
  driver_.state.elapsed_time = 1;
  monitor_pass(driver_);
  // The share is 1 / 4, taken before this pass adds its own second; taken afterwards it would be 2
  // / 4.
  EXPECT_DOUBLE_EQ(0.25, driver_.state.fraction_done);
}

TEST_F(DriverTest, ByteCountersAreReadEvery600PassesAndReportedOnChange) {
  vm_.enable_network = true;
  driver_.init_data.global_preferences.daily_xfer_limit_mb = 100;
  int reads = 0;
  // Counting inside the mock lets the test ask between passes when the read took place, which a
  // call count checked at the end could not show.
  EXPECT_CALL(vm_, count_bytes_sent(_)).WillRepeatedly(Invoke([&](double& bytes) {
    ++reads;
    bytes = 4096;
    return 0;
  }));
  EXPECT_CALL(vm_, count_bytes_received(_)).WillRepeatedly(Invoke([&](double& bytes) {
    bytes = 8192;
    return 0;
  }));
  // The countdown starts at 600 and loses one a pass, so the first read falls in pass 600 and not
  // before. It then starts over, which puts the second read in pass 1200.
  for (int i = 0; i < 599; ++i) monitor_pass(driver_);
  EXPECT_EQ(0, reads);
  monitor_pass(driver_);
  EXPECT_EQ(1, reads);
  EXPECT_EQ(4096, driver_.state.bytes_sent);
  EXPECT_EQ(8192, driver_.state.bytes_received);
  // Without a client area the post succeeds at once, so the pending report is cleared.
  EXPECT_FALSE(driver_.state.byte_counts_changed);
  for (int i = 0; i < 600; ++i) monitor_pass(driver_);
  EXPECT_EQ(2, reads);
}

TEST_F(DriverTest, NetworkFollowsTheClientsSuspension) {
  vm_.enable_network = true;
  // The driver compares network_blocked with the client's wish and calls the VM only when they
  // differ. The mock therefore has to keep the flag up to date, or the second pass would call
  // again.
  EXPECT_CALL(vm_, set_network_enabled(false)).WillOnce(Invoke([&](bool) {
    vm_.network_blocked = true;
    return 0;
  }));
  vorna_status.network_suspended = 1;
  monitor_pass(driver_);
  monitor_pass(driver_);  // already blocked: nothing more to do
  ::testing::Mock::VerifyAndClearExpectations(&vm_);
  EXPECT_CALL(vm_, set_network_enabled(true)).WillOnce(Invoke([&](bool) {
    vm_.network_blocked = false;
    return 0;
  }));
  vorna_status.network_suspended = 0;
  monitor_pass(driver_);
}

// All changes are made inside the child, so an abort requested in one case is gone in the next and
// every case starts from the fixture's running VM.
TEST_F(DriverTest, EndsOfTheRun) {
  // Each case ends the process; the log line and status tell which way it went.
  EXPECT_EXIT(
      {
        vorna_status.abort_request = 1;
        monitor_pass(driver_);
      },
      ::testing::ExitedWithCode(194), "vorna_finish\\(194\\)");
  EXPECT_EXIT(
      {
        vm_.vm_active = false;
        monitor_pass(driver_);
      },
      ::testing::ExitedWithCode(0), "Virtual machine exited\\.");
  // The crash flag alone turns the same stopped VM from a finish with 0 into one with 194.
  EXPECT_EXIT(
      {
        vm_.vm_active = false;
        vm_.vm_crashed = true;
        monitor_pass(driver_);
      },
      ::testing::ExitedWithCode(194), "VM Premature Shutdown Detected\\.");
  // The VM is still active here: the shortage is found in its log and ends the run without waiting
  // for it to stop.
  EXPECT_EXIT(
      {
        ON_CALL(vm_, log_shows_guest_memory_shortage()).WillByDefault(Return(true));
        monitor_pass(driver_);
      },
      ::testing::ExitedWithCode(205), "not enough memory to finish the task");
  EXPECT_EXIT(
      {
        vm_.job_duration = 10;
        driver_.state.elapsed_time = 10.5;
        vm_.enable_mirel_dataformat = true;
        monitor_pass(driver_);
      },
      ::testing::ExitedWithCode(0), "vorna_finish\\(0\\)");
  // The child's memory is lost but its files are not, so the parent can read what the ending
  // wrote.
  EXPECT_EQ("Work Unit completed!\n", slot_.read("output"));
}

TEST_F(DriverTest, SharedDirectoryThatCannotBeOneFailsTheStartUp) {
  // A name that is taken by a directory is used as it is, with its content. The dangling link
  // looks absent to a check that follows links, yet mkdir refuses the name, so it fails at a later
  // step and with another message than the plain file.
  struct {
    const char* name;
    std::function<void(TEMP_DIR&)> arrange;
    bool usable;
    const char* logged;
  } cases[] = {
      {"absent", [](TEMP_DIR&) {}, true, ""},
      {"a directory", [](TEMP_DIR& slot) { slot.write("shared/kept", "x"); }, true, ""},
      {"a plain file", [](TEMP_DIR& slot) { slot.write("shared", "x"); }, false,
       "ERROR: 'shared' exists but is not a directory."},
      {"a dangling link", [](TEMP_DIR& slot) { ASSERT_EQ(0, symlink(slot.file("nowhere").c_str(), "shared")); },
       false, "ERROR: couldn't created shared directory: "},
  };
  vm_.enable_shared_directory = true;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new slot for each row, since the kind of "shared" left by one would decide the next.
    TEMP_DIR slot(true);
    c.arrange(slot);
    // Only the call itself is captured, so an empty log proves that the usable cases say nothing.
    testing::internal::CaptureStderr();
    int rc = prepare_shared_directory(vm_);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.usable, rc == 0);
    if (c.usable) {
      EXPECT_TRUE(is_directory("shared"));
      EXPECT_EQ("", log);
    } else {
      EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
    }
  }
}

TEST_F(DriverTest, CompletionFileEndsWithTheGuestStatusAndNote) {
  vm_.completion_trigger_file = "done";
  // The 3 in the first line does not become the exit status: the run ends with 1. The text from
  // the third line on is the message and keeps its line breaks in the log.
  slot_.write("shared/done", "3\n1\nfirst line\nsecond line\n");
  EXPECT_EXIT(monitor_pass(driver_), ::testing::ExitedWithCode(1),
              "VM Completion Message: first line\nsecond line\n\\.");
}

TEST_F(DriverTest, TemporaryExitFileEndsWithTheGuestDelay) {
  vm_.temporary_exit_trigger_file = "later";
  slot_.write("shared/later", "600\n");
  EXPECT_EXIT(monitor_pass(driver_), ::testing::ExitedWithCode(0), "VM Temporary Exit File Detected\\.");
  // The status 0 looks like a finish, so the marker is what tells them apart; it carries the
  // guest's 600 seconds to the client. The guest's file has to go, or the next run would find it
  // and exit again.
  EXPECT_EQ("600\n", slot_.read("vorna_temporary_exit"));
  EXPECT_FALSE(slot_.exists("shared/later"));
}

// CPU time is read every tenth pass; a checkpoint stored between two readings must still
// hold the VM's CPU time, or the next run takes the task for a fresh one.
TEST_F(DriverTest, EveryStoredCheckpointHoldsTheCurrentCpuTime) {
  driver_.state.cpu_time_at_start = 10;
  driver_.state.cpu_time = 10;
  ON_CALL(vm_, vm_cpu_seconds()).WillByDefault(Return(32));
  ON_CALL(vm_, take_checkpoint_snapshot(_)).WillByDefault(Return(0));

  // A due checkpoint in the second pass, between two readings.
  monitor_pass(driver_);
  runtime_state().checkpoint_due = true;
  ON_CALL(vm_, vm_cpu_seconds()).WillByDefault(Return(42));
  monitor_pass(driver_);
  EXPECT_EQ(52, stored_checkpoint_cpu());
  EXPECT_EQ(52, driver_.state.checkpoint_cpu_time);

  ON_CALL(vm_, vm_cpu_seconds()).WillByDefault(Return(45));
  vm_.temporary_exit_trigger_file = "later";
  slot_.write("shared/later", "600\n");
  EXPECT_EXIT(monitor_pass(driver_), ::testing::ExitedWithCode(0), "VM Temporary Exit File Detected\\.");
  EXPECT_EQ(55, stored_checkpoint_cpu());

  ON_CALL(vm_, vm_cpu_seconds()).WillByDefault(Return(47));
  vm_.enable_vm_savestate_usage = true;
  vorna_status.quit_request = 1;
  EXPECT_EXIT(monitor_pass(driver_), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(57, stored_checkpoint_cpu());
}

TEST_F(DriverTest, CheckpointIsReportedOnlyOnceItsFileIsWritten) {
  SMALL_DISK disk(slot_.file("disk"), 1 << 20, true);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  ON_CALL(vm_, take_checkpoint_snapshot(_)).WillByDefault(Return(0));
  auto checkpoint_pass = [&](double cpu) {
    ON_CALL(vm_, vm_cpu_seconds()).WillByDefault(Return(cpu));
    runtime_state().checkpoint_due = true;
    monitor_pass(driver_);
  };
  checkpoint_pass(40);
  ASSERT_EQ(40, stored_checkpoint_cpu());
  ASSERT_EQ(40, driver_.state.checkpoint_cpu_time);

  ASSERT_TRUE(disk.fill());
  testing::internal::CaptureStderr();
  checkpoint_pass(50);
  checkpoint_pass(60);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(40, stored_checkpoint_cpu());
  EXPECT_EQ(40, driver_.state.checkpoint_cpu_time) << "the client is told only of the checkpoint a restart finds";
  EXPECT_FALSE(runtime_state().checkpoint_due) << "the next try waits an interval";
  const std::string failed = "ERROR: The checkpoint file vbox_checkpoint.xml cannot be written: ";
  size_t at = log.find(failed);
  EXPECT_NE(std::string::npos, at) << log;
  EXPECT_EQ(std::string::npos, log.find(failed, at + 1)) << "once for the whole episode: " << log;

  disk.free_space();
  checkpoint_pass(70);
  EXPECT_EQ(70, stored_checkpoint_cpu());
  EXPECT_EQ(70, driver_.state.checkpoint_cpu_time);
  EXPECT_FALSE(driver_.state.checkpoint_failure_logged) << "a later failure is a new episode";
}

TEST_F(DriverTest, UnwritableTemporaryExitNeverBecomesAFinish) {
  // A directory in the marker's place makes the temporary exit fail to record itself.
  slot_.write("vorna_temporary_exit/keep", "");
  vorna_status.quit_request = 1;
  // After the power-off the VM reads as stopped, which a further pass would take for a finished
  // task. The mock sets that up, so a driver that went on after the failed marker would be caught.
  EXPECT_CALL(vm_, power_down()).WillRepeatedly(Invoke([&] {
    vm_.vm_active = false;
    return 0;
  }));
  // Both a finish and this ending exit with 0, so the log line and the absent finish file are what
  // tell them apart.
  EXPECT_EXIT(monitor_pass(driver_), ::testing::ExitedWithCode(0), "ending this run unfinished");
  EXPECT_FALSE(slot_.exists("vorna_finish_called"));
}

// A driver with a mocked VM of its own, as a fresh process in the slot has.
struct FRESH_RUN {
  // Clears the control status, because a request made for an earlier run would otherwise reach
  // this one through the global.
  FRESH_RUN() {
    vorna_status = CONTROL_STATUS();
    ::testing::Mock::AllowLeak(&vm);
    d.vm = &vm;
  }
  NiceMock<FAKE_VM> vm;
  DRIVER d;
};

// A running VM whose clean-up kills the process (status 9): in the tear-down, or else in the
// power-off.
void kill_in_clean_up(FAKE_VM& vm, bool in_tear_down) {
  vm.vm_active = true;
  ON_CALL(vm, refresh_state(_)).WillByDefault(Return(0));
  // _exit runs no exit handlers, just as a real kill would not, so nothing is tidied up on the way
  // out.
  auto kill = [] { _exit(9); };
  if (in_tear_down) {
    ON_CALL(vm, tear_down()).WillByDefault(Invoke(kill));
  } else {
    // power_down returns an int, unlike tear_down, so the comma gives the lambda a value that is
    // never reached.
    ON_CALL(vm, power_down()).WillByDefault(Invoke([=] { return kill(), 0; }));
  }
}

// Each ending is killed in its clean-up; the next run in the same slot must complete the
// clean-up and end the task the same way, never start a VM again.
TEST_F(DriverTest, EndingSurvivesAKillDuringItsCleanUp) {
  struct CASE {
    const char* name;
    std::function<void(DRIVER&, FAKE_VM&, TEMP_DIR&)> arrange;
    bool kill_in_tear_down;  // else in the power-off
    bool record_lost;        // the kill came while the record was being written
    int status;
    const char* temporary_exit_marker;  // nullptr: a finish with the status
  } cases[] = {
      {"completion", [](DRIVER&, FAKE_VM& vm, TEMP_DIR& slot) {
         vm.completion_trigger_file = "done";
         slot.write("shared/done", "3\n1\nall good\n");
       }, true, false, 1, nullptr},
      {"completion, record never written", [](DRIVER&, FAKE_VM& vm, TEMP_DIR& slot) {
         vm.completion_trigger_file = "done";
         slot.write("shared/done", "0\n");
       }, true, true, 0, nullptr},
      {"abort", [](DRIVER&, FAKE_VM&, TEMP_DIR&) { vorna_status.abort_request = 1; }, true, false, 194, nullptr},
      {"vm stopped early", [](DRIVER&, FAKE_VM& vm, TEMP_DIR&) {
         vm.vm_active = false;
         vm.vm_crashed = true;
       }, true, false, 194, nullptr},
      {"job duration over", [](DRIVER& d, FAKE_VM& vm, TEMP_DIR&) {
         vm.job_duration = 10;
         d.state.elapsed_time = 10.5;
       }, true, false, 0, nullptr},
      {"guest out of memory", [](DRIVER&, FAKE_VM& vm, TEMP_DIR&) {
         ON_CALL(vm, log_shows_guest_memory_shortage()).WillByDefault(Return(true));
       }, false, false, 205, nullptr},
      {"temporary exit", [](DRIVER&, FAKE_VM& vm, TEMP_DIR& slot) {
         vm.temporary_exit_trigger_file = "later";
         slot.write("shared/later", "600\n1\nback later\n");
       }, false, false, 0, "600\nback later\n\nnotice\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    TEMP_DIR slot(true);
    {
      FRESH_RUN first;
      FAKE_VM& vm = first.vm;
      DRIVER& d = first.d;
      kill_in_clean_up(vm, c.kill_in_tear_down);
      c.arrange(d, vm, slot);
      // Status 9 proves that the run got as far as the chosen clean-up step. The hook is installed
      // in the child only, so a record that fails to be written there does not stop the next run
      // from writing its own.
      EXPECT_EXIT(
          {
            if (c.record_lost) install_checkpoint_replace_hook([](const char*) { return false; });
            monitor_pass(d);
          },
          ::testing::ExitedWithCode(9), "");
    }
    // The guest's own file goes where the record has it.
    if (!c.record_lost) std::filesystem::remove_all(slot.file("shared"));
    // The abort case set its request in this process and not in the child. Left standing, it would
    // make the second run abort for a reason of its own and hide a lost record.
    vorna_status = CONTROL_STATUS();
    NiceMock<FAKE_VM> vm;
    ::testing::Mock::AllowLeak(&vm);
    DRIVER d;
    d.vm = &vm;
    // Both names are set for every row, as a real job would have them. They matter where the
    // record was lost: that run has to find the guest's file again.
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    // Calls in the child cannot be counted from here, so the mocks leave files behind as their
    // trace.
    ON_CALL(vm, bring_up(_)).WillByDefault(Invoke([&](bool) {
      slot.write("started", "");
      return 0;
    }));
    ON_CALL(vm, tear_down()).WillByDefault(Invoke([&] { slot.write("torn_down", ""); }));
    ON_CALL(vm, power_down()).WillByDefault(Invoke([&] {
      slot.write("powered_down", "");
      return 0;
    }));
    std::string finish = "vorna_finish\\(" + std::to_string(c.status) + "\\)";
    // A finish is recognised by its log line with the status, a temporary exit by the marker read
    // below.
    EXPECT_EXIT(prepare_and_launch(d), ::testing::ExitedWithCode(c.status), c.temporary_exit_marker ? "" : finish);
    if (c.temporary_exit_marker) {
      EXPECT_EQ(c.temporary_exit_marker, slot.read("vorna_temporary_exit"));
    }
    EXPECT_FALSE(slot.exists("started"));
    // The second run repeats the very step in which the first was killed: a tear-down or a
    // power-off.
    EXPECT_TRUE(slot.exists(c.kill_in_tear_down ? "torn_down" : "powered_down"));
    // A temporary exit is over once its marker is out; a finish stays one.
    EXPECT_EQ(!c.temporary_exit_marker, slot.exists("vbox_outcome.xml"));
  }
}

// Fake time in which the client collects each trickle as soon as the program pauses.
class COLLECTING_CLOCK : public FAKE_CLOCK {
 public:
  // Numbers the collected files in order, so the parent can tell from the names which trickle went
  // first. Moving the file away also clears the way for the next one.
  void pause(double seconds) override {
    FAKE_CLOCK::pause(seconds);
    if (path_exists("trickle_up.xml")) rename("trickle_up.xml", ("collected_" + std::to_string(++collected_)).c_str());
  }

 private:
  int collected_ = 0;
};

// A guest that leaves a trickle and an upload in the seconds before it ends: whatever the
// ending, they are passed on before its clean-up begins (here the clean-up is a kill), not
// only at the tenth pass.
TEST_F(DriverTest, EndingPassesOnWhatTheGuestLeftBeforeItsCleanUp) {
  struct CASE {
    const char* name;
    std::function<void(DRIVER&, FAKE_VM&, TEMP_DIR&)> arrange;
    bool kill_in_tear_down;  // else in the power-off
    int status;
    bool record_lost;  // the kill came while the record was being written
  } cases[] = {
      {"completion", [](DRIVER&, FAKE_VM& vm, TEMP_DIR& slot) {
         vm.completion_trigger_file = "done";
         slot.write("shared/done", "0\n");
       }, true, 0, false},
      {"completion, record never written", [](DRIVER&, FAKE_VM& vm, TEMP_DIR& slot) {
         vm.completion_trigger_file = "done";
         slot.write("shared/done", "1\n");
       }, true, 1, true},
      {"temporary exit", [](DRIVER&, FAKE_VM& vm, TEMP_DIR& slot) {
         vm.temporary_exit_trigger_file = "later";
         slot.write("shared/later", "600\n");
       }, false, 0, false},
      {"vm stopped", [](DRIVER&, FAKE_VM& vm, TEMP_DIR&) { vm.vm_active = false; }, true, 0, false},
      {"job duration over", [](DRIVER& d, FAKE_VM& vm, TEMP_DIR&) {
         vm.job_duration = 10;
         d.state.elapsed_time = 10.5;
       }, true, 0, false},
      {"guest out of memory", [](DRIVER&, FAKE_VM& vm, TEMP_DIR&) {
         ON_CALL(vm, log_shows_guest_memory_shortage()).WillByDefault(Return(true));
       }, false, 205, false},
  };
  // Both runs get the same job lists, so the second has every chance to send things again if it
  // does not know better.
  auto guest_lists = [](FAKE_VM& vm) {
    vm.completion_trigger_file = "done";
    vm.temporary_exit_trigger_file = "later";
    vm.trickle_trigger_file = {"first.xml", "second.xml"};
    vm.intermediate_upload_file.resize(1);
    vm.intermediate_upload_file[0].file_name = "part.dat";
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    TEMP_DIR slot(true);
    // What has been sent is remembered for the whole process, so it is forgotten before each row.
    reset_trickle_state();
    FRESH_RUN first;
    FAKE_VM& vm = first.vm;
    kill_in_clean_up(vm, c.kill_in_tear_down);
    guest_lists(vm);
    slot.write("shared/first.xml", "<a>1</a>");
    slot.write("shared/second.xml", "<b>2</b>");
    slot.write("shared/part.dat", "partial");
    c.arrange(first.d, vm, slot);
    {
      // This clock lasts for the first run only. In the next run nobody collects, so a trickle
      // sent twice would stay visible as trickle_up.xml.
      COLLECTING_CLOCK clock;
      EXPECT_EXIT(
          {
            if (c.record_lost) install_checkpoint_replace_hook([](const char*) { return false; });
            monitor_pass(first.d);
          },
          ::testing::ExitedWithCode(9), "");
    }
    // One trickle at a time: the second went once the client had taken the first.
    EXPECT_EQ("<variety>first.xml</variety>\n<a>1</a>", slot.read("collected_1"));
    // The second trickle is collected only if another pause follows it before the kill; otherwise
    // it still lies where it was sent. Either is right.
    std::string second = slot.exists("collected_2") ? slot.read("collected_2") : slot.read("trickle_up.xml");
    EXPECT_EQ("<variety>second.xml</variety>\n<b>2</b>", second);
    EXPECT_FALSE(slot.exists("shared/first.xml"));
    EXPECT_FALSE(slot.exists("shared/second.xml"));
    EXPECT_TRUE(slot.exists("vorna_ufr_part.dat"));
    // Trickle files are removed once sent but the upload stays in "shared", which is why a run
    // without a record asks for it again.
    EXPECT_TRUE(slot.exists("shared/part.dat"));

    // The client took it all; the next run ends the task the same way and sends no trickle
    // twice. Without a record it cannot know the look was made, so it asks for the upload again.
    for (const char* taken : {"collected_1", "collected_2", "trickle_up.xml", "vorna_ufr_part.dat"}) {
      // One of these may be absent, depending on where the second trickle ended up; remove then
      // just returns false.
      std::filesystem::remove(slot.file(taken));
    }
    FRESH_RUN next;
    guest_lists(next.vm);
    EXPECT_CALL(next.vm, bring_up(_)).Times(0);
    EXPECT_EXIT(prepare_and_launch(next.d), ::testing::ExitedWithCode(c.status), "");
    EXPECT_FALSE(slot.exists("trickle_up.xml"));
    EXPECT_EQ(c.record_lost, slot.exists("vorna_ufr_part.dat"));
  }
}

// A record left by another task (a slot not emptied, a task folder copied by hand) would end
// this task unstarted and delete its disk; it is removed and the task is launched.
TEST_F(DriverTest, EndingRecordedForAnotherTaskIsIgnored) {
  struct CASE {
    const char* name;
    const char* recorded_vm;  // nullptr: a record that names no VM
  } cases[] = {
      {"another task's VM", "vorna_0000111122223333"},
      {"no VM named", nullptr},
  };
  vm_.machine_name = "vorna_aaaabbbbccccdddd";
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.recorded_vm ? std::string("    <vm_name>") + c.recorded_vm + "</vm_name>\n" : "";
    slot_.write("vbox_outcome.xml",
                "<vbox_outcome>\n    <finish_status>0</finish_status>\n    <notice>0</notice>\n"
                "    <message></message>\n    <tear_down/>\n" + name + "</vbox_outcome>\n");
    EXPECT_CALL(vm_, tear_down()).Times(0);
    ON_CALL(vm_, bring_up(_)).WillByDefault(Invoke([](bool) -> int { _exit(7); }));
    EXPECT_EXIT(prepare_and_launch(driver_), ::testing::ExitedWithCode(7),
                "NOTE: vbox_outcome.xml belongs to another task \\(VM '" + std::string(c.recorded_vm ? c.recorded_vm : "") +
                    "', this task's is 'vorna_aaaabbbbccccdddd'\\); it is removed and ignored\\.");
    EXPECT_FALSE(slot_.exists("vbox_outcome.xml"));
    EXPECT_FALSE(slot_.exists("vorna_finish_called"));
  }
  // This task's own record is obeyed.
  vorna_status = CONTROL_STATUS();
  slot_.write("vbox_outcome.xml",
              "<vbox_outcome>\n    <finish_status>3</finish_status>\n    <notice>0</notice>\n"
              "    <message></message>\n    <vm_name>vorna_aaaabbbbccccdddd</vm_name>\n</vbox_outcome>\n");
  EXPECT_EXIT(prepare_and_launch(driver_), ::testing::ExitedWithCode(3), "vorna_finish\\(3\\)");
}

TEST_F(DriverTest, TemporaryExitWhoseMarkerFailsKeepsItsRecordForTheNextRun) {
  vm_.temporary_exit_trigger_file = "later";
  slot_.write("shared/later", "600\n");
  slot_.write("vorna_temporary_exit/keep", "");  // a folder where the marker goes
  EXPECT_EXIT(monitor_pass(driver_), ::testing::ExitedWithCode(0), "ending this run unfinished");
  ASSERT_TRUE(slot_.exists("vbox_outcome.xml"));

  std::filesystem::remove_all(slot_.file("vorna_temporary_exit"));
  EXPECT_CALL(vm_, bring_up(_)).Times(0);
  // The first pass ran in a child, so driver_ is still untouched and can play the fresh process.
  // The delay of 600 has to come from the slot.
  EXPECT_EXIT(prepare_and_launch(driver_), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ("600\n", slot_.read("vorna_temporary_exit"));
  EXPECT_FALSE(slot_.exists("vbox_outcome.xml"));
}

}  // namespace

namespace {

// The VM is off for the first polls, then active but still restoring a snapshot for as many
// more, then online.
void online_after(FAKE_VM& vm, int off_polls, int restoring_polls) {
  // The count is shared on the heap because the action outlives this function and may be copied.
  // The VM is captured by reference and must outlive its own mock action.
  auto seen = std::make_shared<int>(0);
  ON_CALL(vm, refresh_state(_)).WillByDefault(Invoke([&vm, off_polls, restoring_polls, seen](bool) {
    ++*seen;
    vm.vm_active = *seen > off_polls;
    vm.vm_restoring = vm.vm_active && *seen <= off_polls + restoring_polls;
    return 0;
  }));
}

TEST_F(DriverTest, LaunchWaitsOnceASecondForTheVmToComeOnline) {
  slot_.write("vbox_checkpoint.xml",
              "<vbox_checkpoint>\n<elapsed_time>120</elapsed_time>\n<cpu_time>30</cpu_time>\n"
              "<webapi_port>8080</webapi_port>\n</vbox_checkpoint>\n");
  vm_.vm_active = false;
  online_after(vm_, 2, 2);
  EXPECT_CALL(vm_, bring_up(true)).WillOnce(Return(0));  // CPU time from the checkpoint: restore
  EXPECT_CALL(vm_, lower_vm_priority());
  double start = clock_.now();
  ASSERT_EQ(0, prepare_and_launch(driver_));
  // Two polls find it off, two find it restoring and the fifth finds it online, with four pauses
  // of a second in between.
  EXPECT_DOUBLE_EQ(4, clock_.now() - start) << "one poll a second until online";
  EXPECT_DOUBLE_EQ(120, driver_.state.elapsed_time);
  EXPECT_DOUBLE_EQ(30, driver_.state.cpu_time_at_start);
  // The launch leaves this request behind, so the first pass of the loop applies the user's limits
  // to the new VM.
  EXPECT_EQ(1, vorna_status.reread_app_info);
  EXPECT_NE(std::string::npos, slot_.read("vbox_checkpoint.xml").find("<webapi_port>8080</webapi_port>"));
  EXPECT_NE(std::string::npos, slot_.read("vbox_webapi.xml").find("<host_port>8080</host_port>"));
}

TEST_F(DriverTest, RestoreThatFoundNoSnapshotCreditsNoTime) {
  slot_.write("vbox_checkpoint.xml",
              "<vbox_checkpoint>\n<elapsed_time>120</elapsed_time>\n<cpu_time>39.6</cpu_time>\n</vbox_checkpoint>\n");
  // The stored CPU time asks for a restore, but the VM reports that there was none to go back to
  // and so starts from nothing.
  EXPECT_CALL(vm_, bring_up(true)).WillOnce(Invoke([&](bool) {
    vm_.restore_found_nothing = true;
    return 0;
  }));
  ASSERT_EQ(0, prepare_and_launch(driver_));
  const DRIVER_STATE& s = driver_.state;
  EXPECT_EQ(0, s.elapsed_time);
  EXPECT_EQ(0, s.cpu_time);
  EXPECT_EQ(0, s.cpu_time_at_start);
  EXPECT_EQ(0, s.checkpoint_elapsed_time);
  EXPECT_EQ(0, s.checkpoint_cpu_time);
  // The file has to be zeroed as well as the state, or a run after this one would bring back the
  // 120 seconds of work that no longer exist.
  EXPECT_NE(std::string::npos, slot_.read("vbox_checkpoint.xml").find("<cpu_time>0.000000</cpu_time>"));
}

// What the launch takes from the checkpoint and the client: a checkpoint with values no run can
// have counts as absent, and the CPU time never starts below what the client was told, even
// when the restore brings back nothing of the checkpoint.
TEST_F(DriverTest, LaunchTakesOnlyACheckpointThatCanBeTrue) {
  struct CASE {
    const char* name;
    const char* checkpoint;  // the elements inside vbox_checkpoint
    double told;             // the client's CPU time of the task
    bool restore_fails;
    bool restore;            // bring_up asked to restore
    double elapsed, cpu;     // the run starts from
    int port;                // the web application's port handed to the VM
  } cases[] = {
      {"a checkpoint that holds", "<elapsed_time>120</elapsed_time><cpu_time>39.5</cpu_time><webapi_port>8080</webapi_port>",
       39.5, false, true, 120, 39.5, 8080},
      {"a restore that brought nothing back", "<elapsed_time>120</elapsed_time><cpu_time>39.5</cpu_time>", 30, true, true,
       0, 30, 0},
      {"a port no host has", "<elapsed_time>120</elapsed_time><cpu_time>39.5</cpu_time><webapi_port>-7</webapi_port>",
       30, false, false, 0, 30, 0},
      {"a CPU time that is no number", "<elapsed_time>120</elapsed_time><cpu_time>nan</cpu_time>", 25, false, false, 0,
       25, 0},
      {"a checkpoint older than the client's", "<elapsed_time>60</elapsed_time><cpu_time>10</cpu_time>", 40, false, true,
       60, 40, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    TEMP_DIR slot(true);
    FRESH_RUN run;
    run.d.init_data.wu_cpu_time = c.told;
    slot.write("vbox_checkpoint.xml", std::string("<vbox_checkpoint>") + c.checkpoint + "</vbox_checkpoint>\n");
    slot.write("vbox_snapshot.xml", "<vbox_snapshot><name>vorna_120</name></vbox_snapshot>\n");
    online_after(run.vm, 0, 0);
    bool asked = false;
    EXPECT_CALL(run.vm, bring_up(_)).WillOnce(Invoke([&](bool restore) {
      asked = restore;
      run.vm.restore_found_nothing = c.restore_fails;
      return 0;
    }));
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, prepare_and_launch(run.d));
    std::string log = testing::internal::GetCapturedStderr();
    const DRIVER_STATE& s = run.d.state;
    EXPECT_EQ(c.restore, asked);
    // A refused checkpoint keeps no snapshot's name either.
    bool refused = !c.restore && c.elapsed == 0;
    EXPECT_EQ(refused ? "" : "vorna_120", run.vm.expected_snapshot_name);
    EXPECT_EQ(c.elapsed, s.elapsed_time);
    EXPECT_EQ(c.cpu, s.cpu_time);
    EXPECT_EQ(c.cpu, s.checkpoint_cpu_time);
    EXPECT_EQ(c.port, run.vm.pf_host_port);
    EXPECT_EQ(std::string::npos, log.find("http://localhost:-")) << log;
    VBOX_CHECKPOINT stored;
    ASSERT_EQ(0, stored.parse());
    EXPECT_EQ(c.cpu, stored.cpu_time);
    EXPECT_EQ(c.restore_fails || refused ? "" : "vorna_120", stored.snapshot_name);
  }
}

TEST_F(DriverTest, StartAfterWhichNoVmProcessAppearedIsRetriedLater) {
  ON_CALL(vm_, bring_up(_)).WillByDefault(Return(-182));
  // Started without a process id to show for it, the VM may still be running.
  ON_CALL(vm_, power_down()).WillByDefault(Invoke([&] {
    slot_.write("powered_down", "");
    return 0;
  }));
  EXPECT_EXIT(prepare_and_launch(driver_), ::testing::ExitedWithCode(0),
              "NOTE: VirtualBox did not start the VM process\\.");
  // 86400 seconds, one day, is the driver's default restart delay. The reason follows on the
  // second line.
  EXPECT_EQ("86400\nVM Hypervisor failed to start the VM.\n", slot_.read("vorna_temporary_exit"));
  EXPECT_FALSE(slot_.exists("vorna_finish_called"));
  EXPECT_TRUE(slot_.exists("powered_down"));
}

TEST_F(DriverTest, BuildThatVirtualBoxFailedWithoutACodeIsRetriedLater) {
  // A failure that names no cause is not held against the task: the run is put off in the same
  // way, with its own reason.
  ON_CALL(vm_, bring_up(_)).WillByDefault(Return(VBOXMANAGE_EXIT_FAILURE));
  EXPECT_EXIT(prepare_and_launch(driver_), ::testing::ExitedWithCode(0),
              "NOTE: VirtualBox failed a command without saying why\\.");
  EXPECT_EQ("86400\nVirtualBox failed a command without saying why.\n", slot_.read("vorna_temporary_exit"));
  EXPECT_FALSE(slot_.exists("vorna_finish_called"));
}

TEST_F(DriverTest, OnlineWaitIsFiveMinutesWhateverTheWallClockDoes) {
  vm_.vm_active = false;
  online_after(vm_, 1000000, 0);
  ON_CALL(vm_, bring_up(_)).WillByDefault(Return(0));
  // The wait gives up after its five minutes of pauses, neither an hour more nor at once; the
  // power-off that follows tells, from inside the death test's child.
  for (double step : {-3600.0, 3600.0}) {
    FAKE_CLOCK stepped;
    stepped.step_wall_in_next_pause(step);  // as NTP or a user may set it
    ON_CALL(vm_, power_down()).WillByDefault(Invoke([&]() -> int {
      double paused = stepped.total_paused();
      _exit(paused >= 299 && paused <= 302 ? 42 : 43);
    }));
    EXPECT_EXIT(prepare_and_launch(driver_), ::testing::ExitedWithCode(42), "") << step;
  }
}

TEST_F(DriverTest, LaunchThatFailsOnAFullSlotDiskIsRetriedLaterAndDeletesNothing) {
  SMALL_DISK disk(slot_.file("disk"), 4 << 20, true);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  ON_CALL(vm_, tear_down()).WillByDefault(Invoke([&] { slot_.write("disk/torn_down", ""); }));
  // The floppy image could not be written: the last room went while the VM was built, or the
  // image failed for a reason of its own.
  for (bool full : {true, false}) {
    ON_CALL(vm_, bring_up(_)).WillByDefault(Invoke([&](bool) -> int {
      if (full) disk.fill(64 << 10);
      return ERR_FWRITE;
    }));
    if (full) {
      EXPECT_EXIT(prepare_and_launch(driver_), ::testing::ExitedWithCode(0),
                  "NOTE: The disk that holds the slot directory is full\\.");
      EXPECT_EQ("86400\nThe disk of the slot directory is full.\n", slot_.read("disk/vorna_temporary_exit"));
      EXPECT_FALSE(slot_.exists("disk/vorna_finish_called"));
      EXPECT_FALSE(slot_.exists("disk/torn_down"));
    } else {
      disk.free_space();
      remove(slot_.file("disk/vorna_temporary_exit").c_str());
      EXPECT_EXIT(prepare_and_launch(driver_), ::testing::ExitedWithCode(256 + ERR_FWRITE), "");
      EXPECT_TRUE(slot_.exists("disk/torn_down")) << "a failure of the task's own ends it";
    }
  }
}

TEST_F(DriverTest, HostThatCannotStartVboxmanageIsRetriedLater) {
  struct CASE {
    int error_number;
    bool temporary_exit;  // else the launch's own sorting: the logs and a finish
  } cases[] = {{EAGAIN, true}, {ENOMEM, true}, {ENOENT, false}};
  for (const CASE& c : cases) {
    TEMP_DIR slot(true);
    CHILD_OUTCOME refused;
    refused.error_number = c.error_number;
    FAKE_CHILD_RUNNER runner;
    runner.answer("", {FAKE_REPLY("", refused)});
    auto refused_command = [](auto...) {
      std::string output;
      return run_vboxmanage_once(VBM_COMMAND{"showvminfo"}, output);
    };
    ON_CALL(vm_, bring_up(_)).WillByDefault(Invoke(refused_command));
    ON_CALL(vm_, refresh_state(_)).WillByDefault(Invoke(refused_command));
    std::string text = strerror(c.error_number);
    if (c.temporary_exit) {
      // At the launch, and in a pass whose state poll could not be started.
      for (bool launch : {true, false}) {
        EXPECT_EXIT(launch ? (void)prepare_and_launch(driver_) : monitor_pass(driver_), ::testing::ExitedWithCode(0),
                    "The host could not start VBoxManage \\(" + text + "\\)\\. Rescheduling")
            << text;
        EXPECT_EQ("600\nThe host had no process or memory to spare for VirtualBox.\n",
                  slot.read("vorna_temporary_exit"))
            << text;
        EXPECT_FALSE(slot.exists("vorna_finish_called")) << text;
        std::remove(slot.file("vorna_temporary_exit").c_str());
      }
    } else {
      EXPECT_EXIT(prepare_and_launch(driver_), [](int status) { return WIFEXITED(status); }, "vorna_finish\\(")
          << text;
      EXPECT_FALSE(slot.exists("vorna_temporary_exit")) << text;
    }
  }
}

TEST_F(DriverTest, VmNotOnlineWithinFiveMinutesIsRetriedLater) {
  vm_.vm_active = false;
  // A million polls at one a second lie far beyond the 300 seconds of the wait, so the time limit
  // is what ends it. Fake time makes that instant.
  online_after(vm_, 1000000, 0);
  ON_CALL(vm_, bring_up(_)).WillByDefault(Return(0));
  ON_CALL(vm_, power_down()).WillByDefault(Invoke([&] {
    slot_.write("powered_down", "");
    return 0;
  }));
  EXPECT_EXIT(prepare_and_launch(driver_), ::testing::ExitedWithCode(0),
              "NOTE: VM failed to enter an online state within the timeout period\\.");
  EXPECT_EQ("86400\nVM Hypervisor failed to enter an online state in a timely fashion.\n",
            slot_.read("vorna_temporary_exit"));
  // The VM may still come up after the wait is over, so it is powered off before the run leaves it
  // for a day.
  EXPECT_TRUE(slot_.exists("powered_down"));
  EXPECT_FALSE(slot_.exists("vorna_finish_called"));
}

TEST_F(DriverTest, VmThatStoppedDuringItsStartEndsTheOnlineWaitAtOnce) {
  // poweroff and aborted are stopped; a poll that failed or a VM still starting keep the wait.
  const struct {
    bool poll_fails_first;
    bool stops;
    double waited;
  } cases[] = {{false, true, 0}, {true, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poll_fails_first ? "after a failed poll" : "first poll");
    auto polls = std::make_shared<int>(0);
    ON_CALL(vm_, refresh_state(_)).WillByDefault(Invoke([this, c, polls](bool) -> int {
      ++*polls;
      vm_.vm_active = false;
      if (c.poll_fails_first && *polls == 1) return ERR_EXEC;
      vm_.vm_stopped = c.stops;
      return 0;
    }));
    ON_CALL(vm_, bring_up(_)).WillByDefault(Return(0));
    EXPECT_CALL(vm_, power_down()).Times(0);
    double start = clock_.now();
    ASSERT_EQ(0, prepare_and_launch(driver_));
    EXPECT_DOUBLE_EQ(c.waited, clock_.now() - start);
    EXPECT_FALSE(slot_.exists("vorna_temporary_exit"));
    ::testing::Mock::VerifyAndClearExpectations(&vm_);
  }
}

TEST(OnlineWait, FiveMinutesUnlessTheEnvironmentShortensIt) {
  // Only a whole number or fraction above 0 and up to 300 is taken. Zero, a negative number, 900
  // and text after the number, as in "5s", all fall back to 300.
  const struct {
    const char* value;  // nullptr: not set
    double seconds;
  } cases[] = {{nullptr, 300}, {"4", 4}, {"0.5", 0.5}, {"0", 300}, {"-3", 300}, {"900", 300}, {"5s", 300}, {"", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("TARVANE_ONLINE_WAIT_SECONDS", c.value, 1);
    } else {
      unsetenv("TARVANE_ONLINE_WAIT_SECONDS");
    }
    EXPECT_DOUBLE_EQ(c.seconds, online_wait_seconds());
  }
  // The environment belongs to the whole process, so a value left here would shorten the wait in
  // other tests.
  unsetenv("TARVANE_ONLINE_WAIT_SECONDS");
}

TEST_F(DriverTest, JobDurationUsedUpBeforeTheLaunchReturns197) {
  slot_.write("vbox_checkpoint.xml", "<vbox_checkpoint>\n<elapsed_time>3601</elapsed_time>\n</vbox_checkpoint>\n");
  vm_.job_duration = 3600;
  // 3601 seconds are already past the limit of 3600, so no VM is started. The call returns here
  // instead of ending the process, which lets this expectation be checked directly.
  EXPECT_CALL(vm_, bring_up(_)).Times(0);
  EXPECT_EQ(197, prepare_and_launch(driver_));
}

}  // namespace
