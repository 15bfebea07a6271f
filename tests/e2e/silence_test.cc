// A guest that stops living under the job's guest_silence_limit: the run ends by silence within
// the limit of its last sign of life, no checkpoint is taken of the silent guest, and a guest
// silent again after its restart ends the task.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/scenario.h"

namespace e2e {
namespace {

std::vector<std::string> repeated(int times, const std::vector<std::string>& commands) {
  std::vector<std::string> all;
  for (int i = 0; i < times; ++i) {
    for (const std::string& c : commands) all.push_back(c + (c.rfind("sleep", 0) == 0 ? "" : " " + std::to_string(i)));
  }
  return all;
}

class Silence : public SCENARIO {
 protected:
  // Checkpoints every 2 s once the first is due (18 s offset + 2 s), the limit as given.
  void write_silence_job(double limit, const std::string& more = "") {
    char element[96];
    snprintf(element, sizeof element, "  <guest_silence_limit>%g</guest_silence_limit>\n", limit);
    write_job(std::string(element) + "  <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n" + more);
  }
  // The ending's line, its "last:" part and the time of day the last sign came.
  const LOG_LINE* ending(std::string& last, int& last_at) const {
    for (const LOG_LINE& line : lines_) {
      if (line.text.rfind("No sign of life from the guest for ", 0) != 0) continue;
      size_t open = line.text.find("(last: "), at = line.text.rfind(" at "), close = line.text.find("). ");
      if (open == std::string::npos || at == std::string::npos || close == std::string::npos) return nullptr;
      last = line.text.substr(open + 7, at - open - 7);
      last_at = seconds_of_day(line.text.substr(at + 4, 8));
      return &line;
    }
    return nullptr;
  }
  size_t snapshots_after(int at) const {
    size_t count = 0;
    for (const LOG_LINE& line : lines_) count += line.text == "Creating new snapshot for VM." && line.at > at;
    return count;
  }
  // The program's own measure, logged with the ending.
  double measured() const {
    for (const LOG_LINE& line : lines_) {
      double seconds = -1;
      if (sscanf(line.text.c_str(), "Status Report: %lf s from the guest's last sign of life", &seconds) == 1) {
        return seconds;
      }
    }
    return -1;
  }
  void read_log() { lines_ = timed_log_lines(); }
  std::vector<LOG_LINE> lines_;
};

const std::vector<std::string> CLIENT = {"--checkpoint-period", "1"};

struct SILENT_CASE {
  const char* name;
  std::vector<std::string> guest;
  double limit;
  const char* more_job;
  const char* last;       // the ending's "last:" kind
  size_t least_checkpoints;  // taken while the guest lived
};

void PrintTo(const SILENT_CASE& c, std::ostream* out) { *out << c.name; }

class SilentGuest : public Silence, public ::testing::WithParamInterface<SILENT_CASE> {};

TEST_P(SilentGuest, EndsWithinTheLimitOfItsLastSignAndNoCheckpointOfTheSilence) {
  const SILENT_CASE& c = GetParam();
  write_silence_job(c.limit, c.more_job);
  write_guest(c.guest);
  ASSERT_NO_FATAL_FAILURE(run_client(CLIENT));
  read_log();

  std::string reason = run()["temporary_exit"]["reason"].text();
  EXPECT_EQ(run()["temporary_exit"]["delay"].number(), 86400) << context();
  EXPECT_EQ(reason.rfind("No sign of life from the guest for ", 0), 0u) << context();
  std::string last;
  int last_at = -1;
  const LOG_LINE* end = ending(last, last_at);
  ASSERT_NE(end, nullptr) << context();
  EXPECT_EQ(last, c.last) << context();
  EXPECT_NE(end->text.find("). The guest appears hung; the VM's logs follow."), std::string::npos) << context();
  EXPECT_NE(log().find("    VM Execution Log:", log().find(end->text)), std::string::npos) << context();
  EXPECT_GE(first_command({"controlvm", "*", "poweroff"}), 0) << context();

  // The silence counts from the last sign. The measure is wall-clock time from that sign to the
  // ending: on a sound program the limit plus the pass that saw it run out, plus any time a
  // VBoxManage command kept the program waiting. Passes of a loaded two-core host under a
  // sanitizer take a second or two, so a minute over the limit is ten times what they need; it
  // still stops an ending that missed the passes past the limit and let the guest run on towards
  // the client's 140 s limit.
  double seconds = measured();
  EXPECT_GE(seconds, c.limit) << context();
  EXPECT_LT(seconds, c.limit + 60) << context();
  std::cout << "[ measured ] " << c.name << ": " << seconds << " s from the last sign of life to the ending, "
            << (lines_.back().at - last_at) << " s to the end of the run (limit " << c.limit << " s)\n";

  // A checkpoint may follow the last sign once (it was due at the next interval); none after.
  EXPECT_EQ(snapshots_after(last_at + 3), 0u) << context();
  EXPECT_GE(count_commands({"snapshot", "*", "take", "*"}), c.least_checkpoints) << context();
  EXPECT_TRUE(slot_has("vbox_silence.xml")) << context();
}

INSTANTIATE_TEST_SUITE_P(
    Guests, SilentGuest,
    ::testing::Values(
        // Alive well past the first checkpoint (20 s), then silent.
        SILENT_CASE{"StopsWriting", repeated(20, {"write progress.txt", "sleep 1.5"}), 6, "", "shared/progress.txt", 2},
        // Longer than the first checkpoint's wait: none is taken of a guest never alive.
        SILENT_CASE{"NeverWrites", {"hang"}, 24, "", "none since the VM started", 0},
        SILENT_CASE{"WritesOnlyToTheFloppy", repeated(20, {"floppyreply alive", "sleep 1.5"}), 6,
                    "  <enable_floppyio/>\n", "floppy reply", 2},
        SILENT_CASE{"OnlyLogs", repeated(20, {"log tick", "sleep 1.5"}), 6, "", "guest log line", 2}),
    [](const ::testing::TestParamInfo<SILENT_CASE>& info) { return std::string(info.param.name); });

TEST_F(Silence, GuestBackJustUnderTheLimitRunsOn) {
  write_silence_job(8);
  write_guest({"log started", "sleep 5.5", "log back", "sleep 5.5", "write completion.txt 0\\n", "hang"});
  ASSERT_NO_FATAL_FAILURE(run_client(CLIENT));
  EXPECT_EQ(run()["finish"]["status"].number(), 0) << context();
  EXPECT_FALSE(logged("No sign of life")) << context();
  EXPECT_FALSE(slot_has("vbox_silence.xml")) << context();
}

// Suspended time and a VBoxManage that keeps the program waiting are no silence.
struct NOT_COUNTED_CASE {
  const char* name;
  std::vector<std::string> client;
  std::vector<std::string> faults;  // once the loop runs
  double least;                     // seconds from the last sign to the ending, at least
};

void PrintTo(const NOT_COUNTED_CASE& c, std::ostream* out) { *out << c.name; }

class NotCounted : public Silence, public ::testing::WithParamInterface<NOT_COUNTED_CASE> {};

TEST_P(NotCounted, EndingComesLaterByThatTime) {
  const NOT_COUNTED_CASE& c = GetParam();
  write_silence_job(5);
  write_guest({"log started", "hang"});
  bool added = false;
  auto add_faults = [&] {
    if (added || !logged("Watching the guest for signs of life")) return;
    for (const std::string& fault : c.faults) home.add_fault(fault);
    added = true;
  };
  std::vector<std::string> client = CLIENT;
  client.insert(client.end(), c.client.begin(), c.client.end());
  ASSERT_NO_FATAL_FAILURE(run_client(client, {}, add_faults));
  read_log();
  std::string last;
  int last_at = -1;
  ASSERT_NE(ending(last, last_at), nullptr) << context();
  EXPECT_EQ(last, "guest log line") << context();
  EXPECT_GE(measured(), c.least) << context();
  std::cout << "[ measured ] " << c.name << ": " << measured() << " s from the last sign of life to the ending\n";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, NotCounted,
    // The guest's one sign comes about a second into the run, so its silence ends about 6 s in:
    // the suspension comes halfway, well clear of that ending.
    ::testing::Values(NOT_COUNTED_CASE{"Suspended", {"--at", "run 1 at 3.5 suspend", "--at", "run 1 at 15.5 resume"},
                                       {}, 5 + 12},
                      // Each of the three slow polls counts as the one second of its pass.
                      NOT_COUNTED_CASE{"SlowPolls", {}, {"3 delay 6 : showvminfo *"}, 5 - 3 + 18}),
    [](const ::testing::TestParamInfo<NOT_COUNTED_CASE>& info) { return std::string(info.param.name); });

// The last checkpoint came at most one interval after the last sign, so the restored guest has
// a tick left to log or none: it lives on (another silence ending) or is silent again (206).
TEST_F(Silence, RestartAfterTheSilenceGoesOnFromTheLastCheckpointOfTheLivingGuest) {
  write_silence_job(6);
  write_guest(repeated(16, {"log tick", "sleep 1.5"}));
  ASSERT_NO_FATAL_FAILURE(run_client({"--checkpoint-period", "1", "--restart", "--restart-delay-cap", "1", "--max-runs",
                                      "2"}));
  ASSERT_EQ(report["runs"].size(), 2u) << context();
  EXPECT_FALSE(run(0)["temporary_exit"].is_null()) << context();
  std::vector<WORDS> taken = commands_matching({"snapshot", "*", "take", "*"});
  ASSERT_FALSE(taken.empty()) << context();
  size_t restored = log().find("Restore from previously saved snapshot.\n");
  ASSERT_NE(restored, std::string::npos) << context();
  EXPECT_EQ(count_commands({"snapshot", "*", "restorecurrent"}), 1u) << context();
  EXPECT_LT(first_command({"snapshot", "*", "take", "*"}), first_command({"snapshot", "*", "restorecurrent"}));
  bool lived_on = log().find("Guest Log: tick", restored) != std::string::npos;
  if (lived_on) {
    EXPECT_FALSE(run(1)["temporary_exit"].is_null()) << context();
  } else {
    EXPECT_EQ(run(1)["finish"]["status"].number(), 206) << context();
  }
  std::cout << "[ restart  ] the restored guest " << (lived_on ? "logged on" : "had nothing left to log") << "\n";
}

struct AGAIN_CASE {
  const char* name;
  std::vector<std::string> guest;
  bool finished;  // else every run ends with a temporary exit
};

void PrintTo(const AGAIN_CASE& c, std::ostream* out) { *out << c.name; }

class SilentAgain : public Silence, public ::testing::WithParamInterface<AGAIN_CASE> {};

TEST_P(SilentAgain, FinishesTheTaskUnlessTheGuestLivedInBetween) {
  const AGAIN_CASE& c = GetParam();
  write_silence_job(5);
  write_guest(c.guest);
  ASSERT_NO_FATAL_FAILURE(run_client(
      {"--restart", "--restart-delay-cap", "1", "--max-runs", "3", "--timeline", work.file("timeline.svg")}));
  // The client stand-in's picture marks every run's silence ending.
  std::string svg = work.read("timeline.svg");
  size_t marks = 0;
  for (size_t at = svg.find(" silence\" data-t="); at != std::string::npos; at = svg.find(" silence\" data-t=", at + 1)) {
    ++marks;
  }
  EXPECT_EQ(marks, report["runs"].size()) << svg;
  if (c.finished) {
    ASSERT_EQ(report["runs"].size(), 2u) << context();
    EXPECT_EQ(run(1)["finish"]["status"].number(), 206) << context();
    EXPECT_TRUE(logged("ERROR: The guest was silent again after its restart; the task ends.")) << context();
    EXPECT_EQ(home.run({"-q", "list", "vms"}).output, "") << context();
  } else {
    ASSERT_EQ(report["runs"].size(), 3u) << context();
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(run(i)["temporary_exit"].is_null()) << context();
    EXPECT_FALSE(logged("The guest was silent again")) << context();
  }
}

INSTANTIATE_TEST_SUITE_P(Guests, SilentAgain,
                         ::testing::Values(AGAIN_CASE{"NeverLives", {"hang"}, true},
                                           AGAIN_CASE{"LivesBrieflyEachRun", {"log started", "hang"}, false}),
                         [](const ::testing::TestParamInfo<AGAIN_CASE>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
