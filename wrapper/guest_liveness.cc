/*
 * Judges on each monitoring pass whether the guest still lives, and ends the run once its silence
 * reaches the limit. watch_guest_liveness compares what the guest can change with what the last
 * pass saw; a difference goes to note_sign, which sets the silence back to 0, and count_pass adds
 * running time to it. end_run_of_silent_guest acts on the sum. The record file carries one silence
 * over to the next run: it is read at the start, removed at the first sign and written before the
 * power-off.
 */
#include "wrapper/guest_liveness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "job/text_stream.h"
#include "job/vbox_checkpoint.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"
#include "vm/vbox_base.h"
#include "wrapper/driver.h"
#include "wrapper/endings.h"

namespace {

// The top folder is depth 0, so directories found at depth 8 are recorded but not entered. Each
// level stays open while its children are scanned, which makes nine open directories at most.
constexpr int SHARED_WATCH_MAX_DEPTH = 8;
// A guest's file name in the log is cut to this many bytes.
constexpr size_t SIGN_DETAIL_MAX_BYTES = 200;

// Compares the nanoseconds too, so two writes within one second can still be told apart.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::string time_of_day(double seconds) {
  time_t whole = static_cast<time_t>(seconds);
  struct tm local;
  char text[16] = "";
  if (localtime_r(&whole, &local)) strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// "900", or "2.5" for a limit with a fraction.
std::string seconds_text(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%g", seconds);
  return text;
}

int write_silence_record(double limit, double elapsed_time) {
  return replace_file(SILENCE_RECORD_FILENAME, [&](TEXT_STREAM& out) {
    out.print("<vbox_silence>\n    <silence_limit>%f</silence_limit>\n    <elapsed_time>%f</elapsed_time>\n"
              "</vbox_silence>\n",
              limit, elapsed_time);
  });
}

}  // namespace

// Takes over dir_fd and closes it on every path. found is shared by the whole recursion, so the
// entry limit holds for the tree and not for each directory.
void SHARED_WATCH::scan(int dir_fd, const std::string& prefix, int depth, std::map<std::string, ENTRY>& found) {
  DIR* dir = fdopendir(dir_fd);
  if (!dir) {
    // fdopendir takes the descriptor only when it succeeds.
    close(dir_fd);
    return;
  }
  while (found.size() < SHARED_WATCH_MAX_ENTRIES) {
    dirent* item = readdir(dir);
    if (!item) break;
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat status;
    // Looks at the entry itself, so a link is recorded as a link. An entry that vanished since
    // readdir is skipped.
    if (fstatat(dirfd(dir), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ENTRY entry;
    entry.inode = status.st_ino;
    entry.size = status.st_size;
    entry.modified = status.st_mtim;
    entry.directory = S_ISDIR(status.st_mode);
    std::string path = prefix + name;
    found[path] = entry;
    if (entry.directory && depth < SHARED_WATCH_MAX_DEPTH) {
      // The guest may swap the directory for something else after the fstatat. O_NOFOLLOW and
      // O_DIRECTORY then make the open fail, and the subtree is left out.
      int child = openat(dirfd(dir), item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (child >= 0) scan(child, path + "/", depth + 1, found);
    }
  }
  closedir(dir);
}

bool SHARED_WATCH::look(std::string& name) {
  std::map<std::string, ENTRY> found;
  int top = open("shared", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // When "shared" cannot be opened, found stays empty; whatever is there at a later look then
  // counts as new.
  if (top >= 0) scan(top, "", 0, found);
  bool changed = false;
  if (looked_) {
    for (const auto& item : found) {
      auto before = entries_.find(item.first);
      const ENTRY& now = item.second;
      // A directory counts only when it is new or was something else before: its times also change
      // when the program removes a file in it. The inode catches a file replaced by another of the
      // same size.
      bool differs = before == entries_.end() || before->second.directory != now.directory ||
                     (!now.directory && (before->second.inode != now.inode || before->second.size != now.size ||
                                         !same_time(before->second.modified, now.modified)));
      // A file names the change better than the new directory that holds it.
      if (differs && (!changed || !now.directory)) {
        // The map is sorted by path: with a new "out" holding "result.dat", "out" is noted first,
        // then "out/result.dat" replaces it and ends the search.
        name = item.first;
        changed = true;
        if (!now.directory) break;
      }
    }
  }
  // Removed entries leave the baseline here, so a name that comes back later is new again.
  entries_.swap(found);
  looked_ = true;
  return changed;
}

void GUEST_LIVENESS::start(double limit, bool silent_before) {
  started_ = true;
  // NaN, infinity and negative limits all become 0, which is the state on() reads as off.
  limit_ = std::isfinite(limit) && limit > 0 ? limit : 0;
  silent_before_ = silent_before;
  last_at_ = now_seconds();
  last_monotonic_ = monotonic_seconds();
}

void GUEST_LIVENESS::note_sign(LIFE_SIGN kind, const std::string& detail) {
  silence_ = 0;
  last_ = kind;
  last_detail_ = detail;
  last_at_ = now_seconds();
  last_monotonic_ = monotonic_seconds();
  sign_this_run_ = true;
  sign_since_checkpoint_ = true;
  refusal_logged_ = false;
}

void GUEST_LIVENESS::count_pass(double credit, double blocked) {
  // A pass held up 40 s by VBoxManage, with credit 40 and blocked 40, adds max(1, 0) = 1. A pass
  // that took 2.5 s with nothing blocked adds max(1, 2.5) = 2.5.
  silence_ += std::max(std::min(credit, 1.0), credit - blocked);
}

std::string GUEST_LIVENESS::last_sign_text() const {
  std::string at = " at " + time_of_day(last_at_);
  switch (last_) {
    case LIFE_SIGN::GUEST_LOG_LINE: return "guest log line" + at;
    case LIFE_SIGN::SHARED_FILE: {
      std::string name = visible_text(last_detail_);
      // The name is cut after visible_text, so the limit holds for the text that is logged; the
      // dots come on top of it.
      if (name.size() > SIGN_DETAIL_MAX_BYTES) name = name.substr(0, utf8_cut_length(name, SIGN_DETAIL_MAX_BYTES)) + "...";
      return "shared/" + name + at;
    }
    case LIFE_SIGN::FRACTION_DONE: return "fraction done" + at;
    case LIFE_SIGN::FLOPPY_REPLY: return "floppy reply" + at;
    case LIFE_SIGN::NONE: break;
  }
  return "none since the VM started" + at;
}

void watch_guest_liveness(DRIVER& d) {
  VBOX_BASE& vm = *d.vm;
  GUEST_LIVENESS& live = d.liveness;
  bool first = !live.started();
  if (first) {
    live.start(vm.guest_silence_limit, path_exists(SILENCE_RECORD_FILENAME));
    if (live.on()) {
      wrapper_log("Watching the guest for signs of life: it may be silent for %s s.",
                  seconds_text(live.limit()).c_str());
    }
  }
  if (!live.on()) return;

  // Taken before the checks below, so that the record is looked for only in the pass that brings
  // this run's first sign.
  bool seen = live.sign_this_run();
  // What "shared/" and the floppy hold at the first look may be an earlier run's; the guest
  // log lines relayed so far all come from this run's VM process.
  std::string name;
  if (live.shared.look(name)) live.note_sign(LIFE_SIGN::SHARED_FILE, name);
  // The guest's own progress only: with a job duration it is the program's count of time.
  if (vm.job_duration == 0 && !vm.fraction_done_filename.empty()) {
    // A stored value below 0 means no earlier reading, so the first one only sets the baseline.
    if (live.fraction_done >= 0 && d.state.fraction_done != live.fraction_done) live.note_sign(LIFE_SIGN::FRACTION_DONE);
    live.fraction_done = d.state.fraction_done;
  }
  if (vm.enable_floppyio && vm.floppy && vm.floppy->has_incoming()) {
    // Nothing else takes the guest's replies; taking each one lets the next be seen.
    std::string reply;
    if (vm.floppy->receive(reply) >= 0 && !first) live.note_sign(LIFE_SIGN::FLOPPY_REPLY);
    vm.floppy->clear_error();
  }
  // This check alone can give a sign on the first pass. It also comes last, so a log line is the
  // sign named when several came in one pass.
  if (vm.guest_log_lines_relayed != live.guest_log_lines) {
    live.guest_log_lines = vm.guest_log_lines_relayed;
    live.note_sign(LIFE_SIGN::GUEST_LOG_LINE);
  }
  if (!seen && live.sign_this_run() && path_exists(SILENCE_RECORD_FILENAME)) {
    int rc = delete_file(SILENCE_RECORD_FILENAME);
    if (rc) wrapper_log("ERROR: Cannot remove %s (%s).", SILENCE_RECORD_FILENAME, error_text(rc));
  }
}

bool checkpoint_allowed(DRIVER& d) {
  GUEST_LIVENESS& live = d.liveness;
  if (live.allows_checkpoint()) return true;
  // refusal_logged() also marks the refusal as logged, so asking it anywhere else would swallow
  // this message.
  if (!live.refusal_logged()) wrapper_log("No checkpoint: the guest has shown no sign of life since the last one.");
  return false;
}

void end_run_of_silent_guest(DRIVER& d) {
  GUEST_LIVENESS& live = d.liveness;
  if (!live.silent()) return;
  std::string silence = "No sign of life from the guest for " + seconds_text(live.limit()) + " s (last: " +
                        live.last_sign_text() + ").";
  wrapper_log("%s The guest appears hung; the VM's logs follow.", silence.c_str());
  // Measured on the monotonic clock, so unlike the counted silence it includes suspended and
  // blocked time.
  wrapper_log("Status Report: %.1f s from the guest's last sign of life to this ending.",
              std::max(0.0, monotonic_seconds() - live.last_sign_monotonic()));
  if (live.silent_again()) {
    wrapper_log("ERROR: The guest was silent again after its restart; the task ends.");
    ENDING failed;
    failed.outcome = finish_outcome(GUEST_SILENT_AGAIN_STATUS, true);
    failed.report = HYPERVISOR_REPORT::BEFORE_STOP;
    // The steps below belong to a first silence, so end_run must not return here.
    end_run(d, failed);
  }
  // On record before the power-off: a kill during it still leaves this silence counted.
  int rc = write_silence_record(live.limit(), d.state.elapsed_time);
  // The power-off goes ahead without the record, but the next run then takes a new silence for the
  // first.
  if (rc) wrapper_log("ERROR: Cannot write %s (%s).", SILENCE_RECORD_FILENAME, error_text(rc));
  std::string reason = silence + " The guest appears hung.";
  power_off_and_retry_later(d, 86400, reason.c_str(), HYPERVISOR_REPORT::BEFORE_STOP);
}
