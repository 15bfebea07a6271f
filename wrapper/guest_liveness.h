// The watch for a guest that stops living (hung, halted, never booted) under the job's
// guest_silence_limit: signs of life are new guest log lines, new or changed entries in
// "shared/", a change of the guest's fraction done and a reply on the floppy channel. Silence
// counts only the monitoring passes of a running, unsuspended VM, and never the time the
// program itself waited for VBoxManage.
#ifndef TARVANE_WRAPPER_GUEST_LIVENESS_H
#define TARVANE_WRAPPER_GUEST_LIVENESS_H

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <map>
#include <string>

struct DRIVER;

// Kept in the slot from a silence ending until the guest next shows a sign of life; while it
// is there, another silence ending finishes the task with GUEST_SILENT_AGAIN_STATUS instead
// of asking for one more restart. Only its presence counts.
constexpr const char* SILENCE_RECORD_FILENAME = "vbox_silence.xml";
constexpr int GUEST_SILENT_AGAIN_STATUS = 206;
// Entries of "shared/" (all levels) looked at per pass; further ones are not watched.
constexpr size_t SHARED_WATCH_MAX_ENTRIES = 4096;

enum class LIFE_SIGN { NONE, GUEST_LOG_LINE, SHARED_FILE, FRACTION_DONE, FLOPPY_REPLY };

// What "shared/" holds, seen without following links. A new entry, or a changed one that is
// not a directory, is a sign; an entry that went away is not (the program removes trickles).
class SHARED_WATCH {
 public:
  // Looks again. True when something is new or changed since the last look (never on the
  // first), with the first such path below "shared/" in name.
  bool look(std::string& name);

 private:
  struct ENTRY {
    ino_t inode = 0;
    off_t size = 0;
    timespec modified = {0, 0};
    bool directory = false;
  };
  void scan(int dir_fd, const std::string& prefix, int depth, std::map<std::string, ENTRY>& found);

  std::map<std::string, ENTRY> entries_;
  bool looked_ = false;
};

class GUEST_LIVENESS {
 public:
  // From the first pass on; limit <= 0 (or not finite) leaves the watch off. silent_before:
  // the last run ended by silence and no sign came since.
  void start(double limit, bool silent_before);
  bool started() const { return started_; }
  bool on() const { return limit_ > 0; }
  double limit() const { return limit_; }

  void note_sign(LIFE_SIGN kind, const std::string& detail = "");
  // One pass of a running, unsuspended VM: credit is what the pass added to the elapsed time,
  // blocked the seconds it waited for VBoxManage, which count no further than the pass's own
  // second.
  void count_pass(double credit, double blocked);

  double silence() const { return silence_; }
  bool silent() const { return on() && silence_ >= limit_; }
  // The second silence in a row with no sign of life in between.
  bool silent_again() const { return silent_before_ && !sign_this_run_; }
  bool sign_this_run() const { return sign_this_run_; }
  // Off, or a sign of life came since the last checkpoint (or this run's start).
  bool allows_checkpoint() const { return !on() || sign_since_checkpoint_; }
  void checkpoint_taken() { sign_since_checkpoint_ = false; }
  // Whether the refusal of a checkpoint was logged since the last sign; marks it logged.
  bool refusal_logged() {
    bool was = refusal_logged_;
    refusal_logged_ = true;
    return was;
  }
  // "guest log line at 12:03:05", "none since the VM started at 12:00:00", ...
  std::string last_sign_text() const;
  // Monotonic seconds of the last sign (or of the start).
  double last_sign_monotonic() const { return last_monotonic_; }

  SHARED_WATCH shared;
  long long guest_log_lines = 0;  // relayed lines the controller had counted at the last look
  double fraction_done = -1;      // the guest's own, at the last look; -1 before the first

 private:
  bool started_ = false;
  double limit_ = 0;
  bool silent_before_ = false;
  bool sign_this_run_ = false;
  bool sign_since_checkpoint_ = false;
  bool refusal_logged_ = false;
  double silence_ = 0;
  LIFE_SIGN last_ = LIFE_SIGN::NONE;
  std::string last_detail_;
  double last_at_ = 0;  // wall clock, for the log
  double last_monotonic_ = 0;
};

// Right after the state poll: the signs of life the guest gave since the last pass. Starts
// the watch on the first call. Nothing happens without the job's limit.
void watch_guest_liveness(DRIVER& driver);
// A checkpoint may be taken: the watch is off or the guest showed a sign of life since the
// last one. A refusal is logged once until the next sign.
bool checkpoint_allowed(DRIVER& driver);
// Before the suspension step: ends a run whose guest was silent for the limit. The VM's logs,
// the power-off, then a temporary exit; the second time in a row, a finish with
// GUEST_SILENT_AGAIN_STATUS.
void end_run_of_silent_guest(DRIVER& driver);

#endif
