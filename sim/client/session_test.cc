/*
 * Runs a client session against a simulated task and checks what the session sends, collects and
 * records, including how it ends or restarts a run. The fixture holds the options. Its run()
 * builds a fresh runner and session, the session starts the runner, and polls then call the test's
 * behaviour until it ends the task or the session kills it. Task and session meet in a
 * memory-mapped area of one-message channels and in files in the slot directory. The fake runner
 * and the tests measure time with now_seconds(), so options must be complete before run() and
 * records are read after it. The last part covers log prefixes and slot layout without a session.
 */
#include "sim/client/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "gtest/gtest.h"
#include "lib/clock.h"
#include "lib/fake_clock.h"
#include "tests/temp_dir.h"

namespace {

// A task in-process: the session's polls drive it, on the fake clock. It maps the area the
// session made (always vorna_mmap_file here) exactly as a task would.
class FAKE_RUNNER : public PROCESS_RUNNER {
 public:
  // What a behaviour gets to work with. A new one is built for each poll, so anything a test must
  // remember between polls has to live in the lambda's captures, in the channels or in slot files.
  struct TASK {
    FAKE_RUNNER* runner;
    int run;         // 1 for the first start
    double t;        // seconds since this start
    std::string slot;

    // Byte 0 of a channel is its full flag and the NUL-terminated text starts at byte 1. The text
    // is copied out before the flag is cleared, because a cleared flag lets the other side write
    // the next message over it. An empty channel returns false and leaves text as it was.
    bool take(CHANNEL c, std::string& text) {
      unsigned char* slot_base = runner->area_ + c * CHANNEL_SIZE;
      if (!slot_base[0]) return false;
      text = reinterpret_cast<char*>(slot_base + 1);
      slot_base[0] = 0;
      return true;
    }
    // Refuses to overwrite a message that has not been taken yet, so a behaviour that posts on two
    // polls in a row may have the second dropped. The flag goes up last, once the text is
    // complete. Text longer than CHANNEL_SIZE - 2 characters is cut, as the flag byte and the
    // final NUL need room too.
    bool post(CHANNEL c, const std::string& text) {
      unsigned char* slot_base = runner->area_ + c * CHANNEL_SIZE;
      if (slot_base[0]) return false;
      snprintf(reinterpret_cast<char*>(slot_base + 1), CHANNEL_SIZE - 1, "%s", text.c_str());
      slot_base[0] = 1;
      return true;
    }
    void write(const std::string& name, const std::string& text) { TEMP_WRITE(slot + "/" + name, text); }
    // Marks the end without leaving the behaviour: statements after this call still run, and the
    // poll that called the behaviour reports the exit once it returns.
    void end(int status) { runner->ended_ = true, runner->status_ = status; }
    // Returns void because the fatal ASSERT macros expand to a plain return. A failed open
    // therefore leaves this helper, not the test that called it.
    static void TEMP_WRITE(const std::string& path, const std::string& text) {
      FILE* f = fopen(path.c_str(), "we");
      ASSERT_NE(f, nullptr) << path;
      fputs(text.c_str(), f);
      fclose(f);
    }
  };
  using BEHAVIOUR = std::function<void(TASK&)>;

  explicit FAKE_RUNNER(BEHAVIOUR behaviour) : behaviour_(std::move(behaviour)) {}
  ~FAKE_RUNNER() override { unmap(); }

  // Stands in for launching a process: it keeps the arguments for the tests to compare and maps
  // the area from the directory it is given. Counters and time lists survive across starts, while
  // the clock origin and the end flags are set anew for each run.
  int start(const std::vector<std::string>& argv, const std::string& directory, const std::string& output,
            pid_t& pid, std::string& error) override {
    argv_ = argv;
    output_ = output;
    slot_ = directory;
    ++starts_;
    start_times_.push_back(now_seconds());
    // Read at the start, since the session may rewrite the file later. Index 0 is the first
    // start's text and index 1 the second's, which is how the restart test sees the new CPU time.
    init_data_.push_back(read_file(directory + "/init_data.xml"));
    int fd = open((directory + "/vorna_mmap_file").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      error = "no vorna_mmap_file";
      return -1;
    }
    struct stat info;
    fstat(fd, &info);
    // The size of the file itself, kept apart from the AREA_SIZE mapped below, so that a test can
    // check that the session made the file the right length.
    area_size_ = info.st_size;
    void* at = mmap(nullptr, AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // A mapping stays valid after its descriptor is closed.
    close(fd);
    area_ = static_cast<unsigned char*>(at);
    start_ = now_seconds();
    ended_ = killed_ = false;
    // An invented number, 4001 for the first start and 4002 for the second. No such process is
    // created, so it must not be passed to a real kill.
    pid = 4000 + starts_;
    return 0;
  }
  // One poll is one step of the task. A pending kill is reported first and the behaviour is not
  // called again; otherwise the behaviour runs once, and an end it declares is reported by the
  // same poll. The area is unmapped on both ways out, so it must not be touched after a poll has
  // returned true.
  bool poll(pid_t, PROCESS_END& end) override {
    if (killed_) {
      end.signaled = true;
      end.status = SIGKILL;
      unmap();
      return true;
    }
    if (!ended_) {
      TASK task{this, starts_, now_seconds() - start_, slot_};
      behaviour_(task);
      // A session that never ends its run fails the test instead of hanging it.
      if (task.t > 1000) {
        ADD_FAILURE() << "the run did not end";
        task.end(99);
      }
    }
    if (!ended_) return false;
    end.signaled = false;
    end.status = status_;
    unmap();
    return true;
  }
  // Only notes the kill and its time. The end is reported by the next poll, as a signal with
  // SIGKILL, much as a real process is reaped some time after it was signalled.
  void kill_all(pid_t) override { killed_ = true, kill_time_ = now_seconds() - start_; }
  void stop_vm_process(pid_t vm_pid, pid_t program_pid) override {
    vm_stops_.emplace_back(vm_pid, program_pid);
  }

  // A file that cannot be opened gives an empty string, so a missing init_data.xml shows up as a
  // failed search in the test and not as an error here.
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  int starts_ = 0;
  off_t area_size_ = 0;
  // Seconds from the latest start to the kill; -1 while no kill has been asked for.
  double kill_time_ = -1;
  std::vector<double> start_times_;
  std::vector<std::string> init_data_;
  std::vector<std::string> argv_;
  std::string output_;
  std::vector<std::pair<pid_t, pid_t>> vm_stops_;  // VM process, then the program that named it

 private:
  // Clearing the pointer makes a second call harmless, which matters because the destructor calls
  // this again after a run that has already ended.
  void unmap() {
    if (area_) munmap(area_, AREA_SIZE);
    area_ = nullptr;
  }
  BEHAVIOUR behaviour_;
  unsigned char* area_ = nullptr;
  std::string slot_;
  double start_ = 0;
  bool ended_ = false;
  bool killed_ = false;
  int status_ = 0;
};

// Options stay as they are from one run() to the next within a test. Tests that run more than once
// therefore clear the timeline or switch options themselves, and session and runner show the
// latest run only.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    options.slot_dir = slot.path();
    options.out_dir = out.path();
    options.command = {"/opt/task/tarvane", "--trickle", "3600"};
    // The fake runner opens vorna_mmap_file and fails the start without it, so each session here
    // has to use the mapped-file area.
    options.use_mmap = true;
    options.init = default_init_data(slot.path(), "/opt/task");
  }
  // Runs the session against the behaviour; returns the session's result.
  int run(FAKE_RUNNER::BEHAVIOUR behaviour) {
    runner.reset(new FAKE_RUNNER(std::move(behaviour)));
    session.reset(new CLIENT_SESSION(options, *runner));
    std::string error;
    int rc = session->run(error);
    // A result of 2 fails the test here with the session's error text. The other results go back
    // to the caller: the tests below expect 0 for a finished task, and 1 for a time limit or for
    // restarts used up.
    EXPECT_NE(rc, 2) << error;
    return rc;
  }
  // at() throws when no run was recorded, so a test stops there and does not read past the end of
  // an empty vector. The reference belongs to the current session and is gone after the next
  // run().
  const RUN_RECORD& first() { return session->record().runs.at(0); }

  FAKE_CLOCK clock;
  TEMP_DIR slot, out;
  SESSION_OPTIONS options;
  std::unique_ptr<FAKE_RUNNER> runner;
  std::unique_ptr<CLIENT_SESSION> session;
};

// The plainest run, with a task that exits with 0 on its first poll. It writes no finish marker,
// so both the run and the whole session are recorded as "exited" and not as finished.
TEST_F(SessionTest, StartsTheCommandInTheSlotWithAreaAndInitData) {
  run([](FAKE_RUNNER::TASK& task) { task.end(0); });
  EXPECT_EQ(runner->argv_, options.command);
  EXPECT_EQ(runner->output_, slot.path() + "/stderr.txt");
  EXPECT_EQ(runner->area_size_, AREA_SIZE);
  EXPECT_NE(runner->init_data_.at(0).find("<shm_key>-1</shm_key>"), std::string::npos);
  // The area goes with the run.
  EXPECT_FALSE(slot.exists("vorna_mmap_file"));
  EXPECT_EQ(first().end_reason, "exited");
  EXPECT_EQ(session->record().outcome, "exited");
}

struct HEARTBEAT_CASE {
  const char* name;
  bool heartbeats;
  bool client_pid;
  // Memory figure to report in each message; with -1 no wss element is expected.
  double wss;
  std::vector<std::string> timeline;
  std::vector<std::string> expected;  // messages the task receives, in order
};

// Googletest finds this by argument type and prints the case's name in failure messages; without
// it the struct would be shown as raw bytes.
void PrintTo(const HEARTBEAT_CASE& c, std::ostream* os) { *os << c.name; }

class HeartbeatTest : public SessionTest, public ::testing::WithParamInterface<HEARTBEAT_CASE> {};

// Messages are due at about 0, 1, 2 and 3 seconds, and the task leaves after 3.55, before a fifth.
// That is why the cases without a timeline that send anything expect four.
TEST_P(HeartbeatTest, OncePerSecondWithTheConfiguredItems) {
  const HEARTBEAT_CASE& c = GetParam();
  options.heartbeats = c.heartbeats;
  options.client_pid = c.client_pid;
  options.wss = c.wss;
  for (const std::string& text : c.timeline) {
    TIMELINE_ENTRY entry;
    std::string error;
    ASSERT_TRUE(parse_timeline_entry(text, entry, error)) << error;
    options.timeline.push_back(entry);
  }
  std::vector<std::pair<double, std::string>> seen;
  run([&](FAKE_RUNNER::TASK& task) {
    std::string text;
    if (task.take(HEARTBEAT_IN, text)) seen.emplace_back(task.t, text);
    // The limit lies between the ticks at 3.5 and 3.6, so small rounding in the clock cannot
    // change which poll ends the run.
    if (task.t > 3.55) task.end(0);
  });
  std::vector<std::string> messages;
  for (const auto& s : seen) messages.push_back(s.second);
  EXPECT_EQ(messages, c.expected);
  // A timeline can switch heartbeats off and leave a longer gap, from 0 to 3 seconds in
  // "stops_and_resumes", so even spacing is checked only without one.
  if (c.timeline.empty()) {
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_NEAR(seen[i].first - seen[i - 1].first, 1.0, 0.15);
  }
  EXPECT_EQ(first().heartbeats_sent, static_cast<int>(c.expected.size()));
  EXPECT_EQ(first().heartbeats_skipped, 0);
}

// With client_pid set the heartbeat element itself is left out: alone that leaves nothing to send,
// with a memory figure just the wss part. In "network" the suspension lasts from 0.5 to 2.5 and so
// touches the messages at 1 and 2. Case names become part of the test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeartbeatTest,
    ::testing::Values(
        HEARTBEAT_CASE{"plain", true, false, -1, {}, std::vector<std::string>(4, "<heartbeat/>")},
        HEARTBEAT_CASE{"memory", true, false, 5e8, {}, std::vector<std::string>(4, "<heartbeat/><wss>500000000.000000</wss>")},
        HEARTBEAT_CASE{"silent", false, false, 5e8, {}, {}},
        HEARTBEAT_CASE{"client_pid_alone", true, true, -1, {}, {}},
        HEARTBEAT_CASE{"client_pid_with_memory", true, true, 1e6, {}, std::vector<std::string>(4, "<wss>1000000.000000</wss>")},
        HEARTBEAT_CASE{"network",
                       true,
                       false,
                       -1,
                       {"at 0.5 network_suspend", "at 2.5 network_resume"},
                       {"<heartbeat/>", "<heartbeat/><suspend_network/>", "<heartbeat/><suspend_network/>", "<heartbeat/>"}},
        HEARTBEAT_CASE{"stops_and_resumes", true, false, -1, {"at 0.5 heartbeat_off", "at 2.5 heartbeat_on"}, {"<heartbeat/>", "<heartbeat/>"}}),
    [](const ::testing::TestParamInfo<HEARTBEAT_CASE>& info) { return std::string(info.param.name); });

// The first message fills the channel and is never taken. Those due at 1, 2 and 3 seconds find it
// full and are counted, not queued: one sent, three skipped.
TEST_F(SessionTest, HeartbeatsTheTaskDoesNotReadAreCountedAsSkipped) {
  run([](FAKE_RUNNER::TASK& task) {
    if (task.t > 3.55) task.end(0);
  });
  EXPECT_EQ(first().heartbeats_sent, 1);
  EXPECT_EQ(first().heartbeats_skipped, 3);
}

// The session runs inside the test program, so the process ID it writes must be the one getpid()
// returns here.
TEST_F(SessionTest, ClientPidNamesThisProcess) {
  options.client_pid = true;
  run([](FAKE_RUNNER::TASK& task) { task.end(0); });
  EXPECT_NE(runner->init_data_.at(0).find("<client_pid>" + std::to_string(getpid()) + "</client_pid>"),
            std::string::npos);
}

TEST_F(SessionTest, TimelineRequestsWaitForTheChannelAndKeepTheirOrder) {
  // Two requests fall due at the same second to compete for one channel. The entry for run 2 is
  // due at 0, so it would show up at once if its run number were ignored.
  for (const char* text : {"at 1 suspend", "at 1 resume", "at 2.2 reread_app_info pref.cpu_usage_limit=40 checkpoint_period=900",
                           "run 2 at 0 abort"}) {
    TIMELINE_ENTRY entry;
    std::string error;
    ASSERT_TRUE(parse_timeline_entry(text, entry, error)) << error;
    options.timeline.push_back(entry);
  }
  std::vector<std::pair<double, std::string>> seen;
  std::string init_at_reread;
  run([&](FAKE_RUNNER::TASK& task) {
    std::string text;
    // The task looks at control_in only every half second, so the second request must wait.
    if (static_cast<int>(task.t * 10 + 0.5) % 5 == 0 && task.take(CONTROL_IN, text)) {
      seen.emplace_back(task.t, text);
      // Read at the moment the message arrives, because the new preferences must be in the file
      // before the task is told to reread it.
      if (text == "<reread_app_info/>") init_at_reread = FAKE_RUNNER::read_file(task.slot + "/init_data.xml");
    }
    if (task.t > 3.05) task.end(0);
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, "<suspend/>");
  EXPECT_EQ(seen[1].second, "<resume/>");
  EXPECT_EQ(seen[2].second, "<reread_app_info/>");
  // Suspend goes out at 1.0, after that tick's look, and is taken at 1.5. That frees the channel
  // for resume, which is taken at the next look, 2.0.
  EXPECT_NEAR(seen[0].first, 1.5, 0.05);
  EXPECT_NEAR(seen[1].first, 2.0, 0.05);
  EXPECT_NE(init_at_reread.find("<cpu_usage_limit>40</cpu_usage_limit>"), std::string::npos);
  EXPECT_NE(init_at_reread.find("<checkpoint_period>900</checkpoint_period>"), std::string::npos);
  // A request for a run that never comes is not sent.
  ASSERT_EQ(first().control.size(), 3u);
  EXPECT_NEAR(first().control[1].due, 1.0, 0.05);
  EXPECT_NEAR(first().control[0].sent, 1.0, 0.05);
  EXPECT_NEAR(first().control[1].sent, 1.5, 0.05);
  EXPECT_EQ(first().control[2].action, "reread_app_info");
}

// The task takes the quit message and carries on, so delivery alone must not count as success.
// Quit at 1 second plus a grace of 2 puts the kill at 3.
TEST_F(SessionTest, QuitThatIsIgnoredEndsInAKillAfterTheGrace) {
  TIMELINE_ENTRY entry;
  std::string error;
  ASSERT_TRUE(parse_timeline_entry("at 1 quit", entry, error));
  options.timeline.push_back(entry);
  options.quit_grace = 2;
  run([](FAKE_RUNNER::TASK& task) {
    std::string ignored;
    task.take(CONTROL_IN, ignored);
  });
  EXPECT_EQ(first().end_reason, "quit_timeout");
  EXPECT_NEAR(runner->kill_time_, 3.0, 0.15);
  EXPECT_TRUE(first().end.signaled);
  EXPECT_EQ(session->record().outcome, "quit_timeout");
}

// The behaviour does nothing at all, so the end can come only from the session's own limit.
TEST_F(SessionTest, TimeLimitKillsAHangingTask) {
  options.time_limit = 4;
  int rc = run([](FAKE_RUNNER::TASK&) {});
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(first().end_reason, "time_limit");
  EXPECT_NEAR(runner->kill_time_, 4.0, 0.15);
  EXPECT_EQ(first().end.status, SIGKILL);
  EXPECT_EQ(session->record().outcome, "time_limit");
}

// Two runs in one test. The timeline is cleared in between, or the kill at 0.5 would end the
// second run before the stop flag is raised after 1 second.
TEST_F(SessionTest, TimelineKillAndInterruptEndTheRun) {
  TIMELINE_ENTRY entry;
  std::string error;
  ASSERT_TRUE(parse_timeline_entry("at 0.5 kill", entry, error));
  options.timeline.push_back(entry);
  run([](FAKE_RUNNER::TASK&) {});
  EXPECT_EQ(first().end_reason, "killed");

  std::atomic<bool> stop{false};
  options.timeline.clear();
  options.stop = &stop;
  run([&](FAKE_RUNNER::TASK& task) {
    if (task.t > 1) stop.store(true);
  });
  EXPECT_EQ(first().end_reason, "interrupted");
  EXPECT_EQ(session->record().outcome, "interrupted");
}

// A time limit or an interrupt ends the task for good: the program's VM process, which the
// program named in its status, goes too. A timeline kill plays a crash and leaves it running.
TEST_F(SessionTest, EndingTheTaskForGoodStopsTheVmProcessTheProgramNamed) {
  // Each row sets one way to end the run and whether a VM process was named beforehand. A
  // time_limit of 0 does not end the run early: the interrupt rows still reach 2 seconds.
  struct CASE {
    const char* name;
    double time_limit;
    const char* timeline;  // nullptr: none
    bool interrupt;
    bool named;  // the program named its VM process
    bool stopped;
  } cases[] = {
      {"time limit", 4, nullptr, false, true, true},
      {"interrupt", 0, nullptr, true, true, true},
      {"interrupt before any name", 0, nullptr, true, false, false},
      {"timeline kill", 0, "at 2 kill", false, true, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    options.time_limit = c.time_limit;
    options.timeline.clear();
    if (c.timeline) {
      TIMELINE_ENTRY entry;
      std::string error;
      ASSERT_TRUE(parse_timeline_entry(c.timeline, entry, error)) << error;
      options.timeline.push_back(entry);
    }
    // A new flag for each case, so an interrupt raised in one does not end the next at once.
    std::atomic<bool> stop{false};
    options.stop = &stop;
    run([&](FAKE_RUNNER::TASK& task) {
      // The window may cover two polls. That does no harm: a repeated post is either refused or
      // carries the same text. It closes well before the kill or the interrupt at about 2 seconds,
      // so the name is known by then.
      if (c.named && task.t > 0.5 && task.t < 0.65) {
        task.post(STATUS_OUT, "<current_cpu_time>0</current_cpu_time>\n<other_pid>4711</other_pid>\n");
      }
      if (c.interrupt && task.t > 2) stop.store(true);
    });
    EXPECT_TRUE(first().end.signaled);
    if (c.stopped) {
      ASSERT_EQ(runner->vm_stops_.size(), 1u);
      // The pair holds the VM process the program reported, then the program's own pid, so the
      // stop can be tied to the run that named it.
      EXPECT_EQ(runner->vm_stops_[0], std::make_pair(pid_t(4711), first().pid));
    } else {
      EXPECT_TRUE(runner->vm_stops_.empty());
    }
  }
}

// The task asks for 600 seconds but the cap is 2, so the record keeps 600 as the wish and 2 as the
// wait. The second run writes the finish marker, which turns the outcome into "finished" and the
// result into 0.
TEST_F(SessionTest, TemporaryExitStartsTheTaskAgainAfterTheCappedDelay) {
  options.restart = true;
  options.max_runs = 5;
  options.restart_delay_cap = 2;
  int rc = run([](FAKE_RUNNER::TASK& task) {
    if (task.run == 1) {
      // The status is posted on the first polls and the marker is written on later ones, so the
      // CPU times have reached the session well before the run ends.
      if (task.t < 0.15) {
        task.post(STATUS_OUT, "<current_cpu_time>3.0</current_cpu_time>\n<checkpoint_cpu_time>2.5</checkpoint_cpu_time>\n");
        return;
      }
      task.write("vorna_temporary_exit", "600\nVM not ready\nnotice\n");
      if (task.t > 1.5) task.end(0);
    } else {
      task.write("vorna_finish_called", "0\n");
      task.end(0);
    }
  });
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(runner->starts_, 2);
  const SESSION_RECORD& r = session->record();
  ASSERT_EQ(r.runs.size(), 2u);
  EXPECT_TRUE(r.runs[0].temporary_exit);
  EXPECT_EQ(r.runs[0].temporary_delay, 600);
  EXPECT_EQ(r.runs[0].temporary_reason, "VM not ready");
  EXPECT_TRUE(r.runs[0].temporary_notice);
  EXPECT_DOUBLE_EQ(r.runs[0].restart_wait, 2);
  EXPECT_NEAR(runner->start_times_[1] - runner->start_times_[0], r.runs[0].duration + 2, 0.15);
  // The second start carries the CPU time of the last checkpoint.
  EXPECT_NE(runner->init_data_[1].find("<wu_cpu_time>2.500000</wu_cpu_time>"), std::string::npos);
  EXPECT_TRUE(r.runs[1].finished);
  EXPECT_EQ(r.outcome, "finished");
}

// The same behaviour is run under both settings. With restarts on, three runs are made, and the
// last has a negative restart_wait because nothing follows it. With them off, one start is all
// there is, although the task still asks for another.
TEST_F(SessionTest, RestartsStopAtTheRunLimitAndWithoutTheOption) {
  auto always_later = [](FAKE_RUNNER::TASK& task) {
    task.write("vorna_temporary_exit", "5\n");
    task.end(0);
  };
  options.restart = true;
  options.max_runs = 3;
  options.restart_delay_cap = 0;
  EXPECT_EQ(run(always_later), 1);
  EXPECT_EQ(runner->starts_, 3);
  EXPECT_EQ(session->record().outcome, "temporary_exit");
  EXPECT_LT(session->record().runs[2].restart_wait, 0);

  options.restart = false;
  run(always_later);
  EXPECT_EQ(runner->starts_, 1);
}

// Restarts are allowed here, yet there is one start: a plain exit with status 3 and no
// temporary-exit marker is final, and its status is passed on to the session record.
TEST_F(SessionTest, NonZeroExitOrCrashIsNotRestarted) {
  options.restart = true;
  options.max_runs = 3;
  run([](FAKE_RUNNER::TASK& task) { task.end(3); });
  EXPECT_EQ(runner->starts_, 1);
  EXPECT_EQ(session->record().outcome, "exited");
  EXPECT_EQ(session->record().exit_status, 3);
}

// The first line is the number, a last line of "notice" sets the flag, and the text between loses
// one line end. So "line one\nline two\n\nnotice\n" keeps the line end after "line two", while
// "two\nlines\nnotice\n" ends at "lines". An empty flag line, as after "note", leaves the flag
// off.
TEST_F(SessionTest, EndMarkersAreReadWithMultiLineTexts) {
  struct CASE {
    const char* file;
    const char* content;
    int number;
    const char* text;
    bool notice;
  } cases[] = {
      {"vorna_finish_called", "1\nline one\nline two\n\nnotice\n", 1, "line one\nline two\n", true},
      {"vorna_finish_called", "0\n", 0, "", false},
      {"vorna_finish_called", "194\nnote\n\n", 194, "note", false},
      {"vorna_temporary_exit", "86400\n", 86400, "", false},
      {"vorna_temporary_exit", "600\nWaiting to acquire lock\n", 600, "Waiting to acquire lock", false},
      {"vorna_temporary_exit", "60\ntwo\nlines\nnotice\n", 60, "two\nlines", true},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.content);
    run([&](FAKE_RUNNER::TASK& task) {
      task.write(c.file, c.content);
      task.end(0);
    });
    const RUN_RECORD& r = first();
    // Both markers go through the same checks. The second expectation below makes sure that one
    // kind is not also recorded as the other.
    bool finish = std::string(c.file) == "vorna_finish_called";
    EXPECT_EQ(finish ? r.finished : r.temporary_exit, true);
    EXPECT_EQ(finish ? r.temporary_exit : r.finished, false);
    EXPECT_EQ(finish ? r.finish_status : r.temporary_delay, c.number);
    EXPECT_EQ(finish ? r.finish_note : r.temporary_reason, c.text);
    EXPECT_EQ(finish ? r.finish_notice : r.temporary_notice, c.notice);
  }
}

// Feeds the log in awkward pieces: old content, a line split over two ticks, a very long line and
// a last line with no line end. Marks must carry the time the complete line was seen, without its
// date and process prefix.
TEST_F(SessionTest, LogLinesThatBeginTheEndingAreMarkedWhenTheyAppear) {
  // An earlier run's lines are not this run's.
  slot.write("stderr.txt", "2026-01-01 10:00:00 (1): Powering off VM.\n");
  auto append = [](const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "ae");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  };
  run([&](FAKE_RUNNER::TASK& task) {
    std::string log = task.slot + "/stderr.txt";
    // The window is one tick wide, so each piece is appended once; a wider one could write the
    // same line twice and add marks.
    auto at = [&](double t) { return task.t > t - 0.05 && task.t < t + 0.05; };
    // The guest's line contains the same words but begins with "Guest Log:", so it must give no
    // mark.
    if (at(1)) append(log, "2026-01-01 10:00:01 (7): Successfully started VM. (PID = '9')\nGuest Log: Powering off VM.\n");
    if (at(2)) append(log, "2026-01-01 10:00:02 (7): Power");  // the rest comes a tick later
    // The long line ends in "Deregistering VM." but does not begin with it, so it is not marked
    // either, however it is split while being read.
    if (at(2.1)) append(log, "ing off VM.\n" + std::string(10000, 'x') + "Deregistering VM.\n");
    if (at(3)) append(log, "2026-01-01 10:00:03 (7): Deregistering VM. (job, slot#0)\n10:00:03 (7): Removing VM from VirtualBox.\n");
    if (at(3.2)) append(log, "10:00:03 (7): Removing virtual disk drive from VirtualBox.\n");
    if (at(8)) append(log, "10:00:08 (7): called vorna_finish(0)");  // no line end before the exit
    if (task.t > 8.35) task.end(0);
  });
  const struct {
    double t;
    const char* kind;
    const char* line;
  } expected[] = {
      {1, "vm_started", "Successfully started VM. (PID = '9')"},
      {2.1, "power_off", "Powering off VM."},
      {3, "deregister", "Deregistering VM. (job, slot#0)"},
      {3, "removal", "Removing VM from VirtualBox."},
      {3.2, "removal", "Removing virtual disk drive from VirtualBox."},
      {8.4, "after_removal", "called vorna_finish(0)"},
      {8.4, "finish_call", "called vorna_finish(0)"},
  };
  const std::vector<LOG_MARK>& marks = first().log_marks;
  ASSERT_EQ(std::size(expected), marks.size());
  for (size_t i = 0; i < marks.size(); ++i) {
    SCOPED_TRACE(expected[i].line);
    EXPECT_NEAR(expected[i].t, marks[i].t, 0.11);
    EXPECT_EQ(expected[i].kind, marks[i].kind);
    EXPECT_EQ(expected[i].line, marks[i].line);
  }
}

// The log begins with 5001 bytes and is cut to one short line at 1 second. A reader that kept its
// old position would be past the end and miss the line.
TEST_F(SessionTest, ALogThatIsReplacedOrIsNoFileDoesNotStopTheReading) {
  // Rewritten shorter in the middle of the run: read again from its start.
  slot.write("stderr.txt", std::string(5000, '-') + "\n");
  run([&](FAKE_RUNNER::TASK& task) {
    if (task.t > 0.95 && task.t < 1.05) task.write("stderr.txt", "10:00:01 (7): Powering off VM.\n");
    if (task.t > 1.5) task.end(0);
  });
  ASSERT_EQ(1u, first().log_marks.size());
  EXPECT_EQ("power_off", first().log_marks[0].kind);
  // A FIFO in its place is never opened to wait on.
  ASSERT_EQ(0, unlink((slot.path() + "/stderr.txt").c_str()));
  ASSERT_EQ(0, mkfifo((slot.path() + "/stderr.txt").c_str(), 0600));
  // Opening a FIFO for reading normally blocks until a writer appears. The fake clock would not
  // help then, because the limit on a run's length is checked in poll, which would not be reached.
  run([&](FAKE_RUNNER::TASK& task) {
    if (task.t > 0.5) task.end(0);
  });
  EXPECT_TRUE(first().log_marks.empty());
}

// The date may be absent, but the time and a number in brackets must both be there. A line that
// fails any part comes back whole, not partly stripped, and an empty line stays empty.
TEST(LogPrefix, OnlyADateTimeAndProcessIdPrefixIsTakenOff) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-31 20:29:26 (26211): Powering off VM.", "Powering off VM."},
      {"20:29:46 (26211): called vorna_finish(0)", "called vorna_finish(0)"},
      {"Guest Log: x (12): y", "Guest Log: x (12): y"},
      {"20:29:46 (): empty pid", "20:29:46 (): empty pid"},
      {"20:29:46 (12a): not a pid", "20:29:46 (12a): not a pid"},
      {" (12): no time", " (12): no time"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, without_log_prefix(c.first)) << c.first;
}

// The marker exists before the start and the task writes none. Had it survived, this run would be
// recorded as finished.
TEST_F(SessionTest, StaleMarkersOfAnEarlierRunAreRemovedBeforeTheStart) {
  slot.write("vorna_finish_called", "0\n");
  run([](FAKE_RUNNER::TASK& task) { task.end(0); });
  EXPECT_FALSE(first().finished);
}

// Each post falls in a window one tick wide, so it happens once. The second graphics message comes
// half a second after the first, which leaves the session time to empty the channel. Values arrive
// in exponent form, so 1.250000e+01 must be read as 12.5.
TEST_F(SessionTest, StatusReportsAndAnnouncementsAreKeptWithTheirTimes) {
  run([](FAKE_RUNNER::TASK& task) {
    if (task.t > 0.95 && task.t < 1.05)
      task.post(STATUS_OUT,
                "<current_cpu_time>1.250000e+01</current_cpu_time>\n<checkpoint_cpu_time>1.0e+01</checkpoint_cpu_time>\n"
                "<fraction_done>2.5e-01</fraction_done>\n<other_pid>777</other_pid>\n");
    if (task.t > 1.45 && task.t < 1.55) task.post(GFX_OUT, "<web_graphics_url>http://localhost:5555</web_graphics_url>");
    if (task.t > 1.95 && task.t < 2.05) task.post(GFX_OUT, "<remote_desktop_addr>localhost:7000</remote_desktop_addr>");
    if (task.t > 2.5) task.end(0);
  });
  ASSERT_EQ(first().status.size(), 1u);
  const STATUS_REPORT& s = first().status[0];
  EXPECT_NEAR(s.t, 1.0, 0.11);
  EXPECT_DOUBLE_EQ(s.values.at("current_cpu_time"), 12.5);
  EXPECT_DOUBLE_EQ(s.values.at("checkpoint_cpu_time"), 10);
  EXPECT_DOUBLE_EQ(s.values.at("fraction_done"), 0.25);
  EXPECT_DOUBLE_EQ(s.values.at("other_pid"), 777);
  ASSERT_EQ(first().announcements.size(), 2u);
  EXPECT_EQ(first().announcements[0].kind, "web_graphics_url");
  EXPECT_EQ(first().announcements[0].value, "http://localhost:5555");
  EXPECT_EQ(first().announcements[1].kind, "remote_desktop_addr");
  EXPECT_EQ(first().announcements[1].value, "localhost:7000");
}

// The task reuses one file name, so each trickle must be moved out before the next is written. The
// variety line is split off into its own field and the rest becomes the body, while the numbered
// copy keeps the full text.
TEST_F(SessionTest, TricklesAreCollectedNumberedAndRemoved) {
  run([](FAKE_RUNNER::TASK& task) {
    if (task.t > 0.45 && task.t < 0.55) {
      task.write("trickle_up.xml", "<variety>cpu_time</variety>\n<cpu_time>10.000000</cpu_time>");
      task.post(TRICKLE_UP_OUT, "<have_new_trickle_up/>\n");
    }
    if (task.t > 1.45 && task.t < 1.55) {
      task.write("trickle_up.xml", "<variety>results</variety>\n");
      task.post(TRICKLE_UP_OUT, "<have_new_trickle_up/>\n");
    }
    // Left behind without a notice: still collected when the run ends.
    if (task.t > 2.5) {
      task.write("trickle_up.xml", "<variety>late</variety>\nbody\n");
      task.end(0);
    }
  });
  const auto& trickles = first().trickles;
  ASSERT_EQ(trickles.size(), 3u);
  EXPECT_EQ(trickles[0].variety, "cpu_time");
  EXPECT_EQ(trickles[0].body, "<cpu_time>10.000000</cpu_time>");
  EXPECT_EQ(trickles[0].file, out.path() + "/trickles/trickle_0001.xml");
  EXPECT_EQ(out.read("trickles/trickle_0001.xml"), "<variety>cpu_time</variety>\n<cpu_time>10.000000</cpu_time>");
  EXPECT_EQ(trickles[1].variety, "results");
  EXPECT_EQ(trickles[1].body, "");
  EXPECT_TRUE(trickles[1].announced);
  EXPECT_EQ(trickles[2].variety, "late");
  EXPECT_FALSE(trickles[2].announced);
  EXPECT_EQ(out.read("trickles/trickle_0003.xml"), "<variety>late</variety>\nbody\n");
  EXPECT_FALSE(slot.exists("trickle_up.xml"));
  // Three trickles but two notices: the one collected at the end was never announced.
  EXPECT_EQ(first().trickle_notices.size(), 2u);
}

// All eight requests are made at once under a single notice and get a single answer on the
// channel. The result for each file goes into its own vorna_ufs_ file, and the request file is
// removed, for refused names too.
TEST_F(SessionTest, UploadRequestsAreServedFromSharedThenTheSlotAndAnswered) {
  // The status is replaced for this name only. The file is still copied, so a test can make the
  // task see a failure while the output holds the data.
  options.upload_status_for["partial.dat"] = -120;
  ASSERT_EQ(mkdir(slot.file("shared").c_str(), 0771), 0);
  slot.write("shared/result.txt", "from the guest");
  // The same name in both places with different text shows which one wins: the copy has to come
  // from shared.
  slot.write("result.txt", "not this one");
  slot.write("partial.dat", "in the slot");
  ASSERT_EQ(symlink("/etc/passwd", slot.file("shared/escape").c_str()), 0);
  // Never followed even when it stays in the slot, never waited on, never read as a file.
  ASSERT_EQ(symlink("../init_data.xml", slot.file("shared/secrets").c_str()), 0);
  ASSERT_EQ(mkfifo(slot.file("shared/pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(slot.file("shared/folder").c_str(), 0700), 0);
  std::vector<std::string> answers;
  run([&](FAKE_RUNNER::TASK& task) {
    if (task.t > 0.45 && task.t < 0.55) {
      for (const char* name : {"result.txt", "partial.dat", "missing.bin", "escape", "..", "secrets", "pipe", "folder"}) {
        task.write(std::string("vorna_ufr_") + name, "");
      }
      task.post(TRICKLE_UP_OUT, "<have_new_upload_file/>\n");
    }
    std::string text;
    if (task.take(TRICKLE_DOWN_IN, text)) answers.push_back(text);
    if (task.t > 1.5) task.end(0);
  });
  EXPECT_EQ(answers, std::vector<std::string>{"<upload_file_status/>"});
  struct EXPECTED {
    const char* name;
    int status;
    const char* problem_start;
    const char* copy;
  } expected[] = {
      {"..", -225, "refused", nullptr},
      {"escape", -225, "refused", nullptr},
      {"folder", -225, "refused", nullptr},
      {"missing.bin", -163, "missing", nullptr},
      {"partial.dat", -120, "", "in the slot"},
      {"pipe", -225, "refused", nullptr},
      {"result.txt", 0, "", "from the guest"},
      {"secrets", -225, "refused", nullptr},
  };
  const auto& uploads = first().uploads;
  ASSERT_EQ(uploads.size(), 8u);
  for (size_t i = 0; i < uploads.size(); ++i) {
    const EXPECTED& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(uploads[i].name, e.name);
    EXPECT_EQ(uploads[i].status, e.status);
    EXPECT_EQ(uploads[i].problem.compare(0, strlen(e.problem_start), e.problem_start), 0) << uploads[i].problem;
    EXPECT_EQ(slot.read(std::string("vorna_ufs_") + e.name), "<status>" + std::to_string(e.status) + "</status>\n");
    EXPECT_FALSE(slot.exists(std::string("vorna_ufr_") + e.name));
    if (e.copy) {
      EXPECT_EQ(out.read(std::string("uploads/") + e.name), e.copy);
    }
  }
  for (const char* name : {"escape", "secrets", "pipe", "folder"}) EXPECT_FALSE(out.exists(std::string("uploads/") + name));
}

// The slot lies inside the task directory, so copying must leave out the slots folder or the slot
// would end up inside itself. Files named in the list become links even when the rest is copied. A
// link here is a small text file holding a relative path, two levels up from slots/0.
TEST(SlotLayout, CopiesOrLinksTheTaskFiles) {
  TEMP_DIR task;
  task.write("vbox_job.xml", "<vbox_job/>\n");
  task.write("vm_image.vdi", "disk");
  task.write("extra/readme.txt", "extra");
  std::string slot = task.file("slots/0");
  std::filesystem::create_directories(slot);
  std::string error;
  ASSERT_EQ(lay_out_slot(task.path(), slot, false, {"vbox_job.xml"}, error), 0) << error;
  EXPECT_EQ(task.read("slots/0/vbox_job.xml"), "<soft_link>../../vbox_job.xml</soft_link>\n");
  EXPECT_EQ(task.read("slots/0/vm_image.vdi"), "disk");
  EXPECT_EQ(task.read("slots/0/extra/readme.txt"), "extra");
  EXPECT_FALSE(task.exists("slots/0/slots"));
  // Laid out again over the first layout, every file as a link.
  ASSERT_EQ(lay_out_slot(task.path(), slot, true, {}, error), 0) << error;
  EXPECT_EQ(task.read("slots/0/vm_image.vdi"), "<soft_link>../../vm_image.vdi</soft_link>\n");
  // Asking for a link to a file that the task does not have is an error that names the file, so a
  // misspelt name cannot pass unnoticed.
  EXPECT_NE(lay_out_slot(task.path(), slot, false, {"vm_image_2.vdi"}, error), 0);
  EXPECT_NE(error.find("vm_image_2.vdi"), std::string::npos);
  EXPECT_NE(lay_out_slot(task.file("missing"), slot, false, {}, error), 0);
}

}  // namespace
