/*
 * Plays the client's side of a task against a real program. run() loops over one_run(), which
 * resets the per-run state, starts the program and then alternates between polling it and calling
 * tick(). Each tick reads what the program said before it sends anything, so an answer prepared
 * while reading can leave in the same tick. The two sides meet in the shared area and in files in
 * the slot: log, trickles, upload requests and end markers. The checkpoint figures, the timeline's
 * fired flags and the changed init settings live on from run to run, and run() turns the last
 * run's record into the session's outcome.
 */
#include "sim/client/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/clock.h"
#include "lib/error_codes.h"

namespace fs = std::filesystem;

namespace {

// Seconds between two looks at the program; also the longest sleep while waiting for a restart, so
// a stop is noticed soon.
constexpr double TICK = 0.1;
// Ticks add up in floating point: a time due at 1.0 may be reached as 0.9999999.
constexpr double SLACK = 1e-6;
// Spacing of the progress calls inside the run loop; the call at the end of a run does not wait
// for it.
constexpr double HOOK_INTERVAL = 0.5;
// Marker and trickle files are small; a bigger one is read only this far.
constexpr size_t SMALL_FILE_MAX = 1 << 20;
// What follows the prefix is the name of the wanted file: vorna_ufr_out.zip is answered by
// vorna_ufs_out.zip.
const char UPLOAD_REQUEST_PREFIX[] = "vorna_ufr_";
const char UPLOAD_STATUS_PREFIX[] = "vorna_ufs_";
// The log is read this far per tick; a longer line is none of the ones looked for.
constexpr size_t LOG_READ_MAX = 1 << 18;
// Keeps an endless line from piling up in memory: past this length the text is dropped up to the
// next newline.
constexpr size_t LOG_LINE_MAX = 4096;

// Log lines that begin a stretch of the run's ending, by how they start.
const struct {
  // Compared after the log prefix is stripped. No start is the beginning of another, so at most
  // one rule fits a line; keep that when adding one.
  const char* start;
  // log_line compares this with "removal" by text, so that word must stay the same in both places.
  const char* kind;
} log_mark_rules[] = {
    {"Successfully started VM.", "vm_started"}, {"Powering off VM.", "power_off"},
    {"Stopping VM.", "save_state"},             {"Deregistering VM.", "deregister"},
    {"Removing ", "removal"},                   {"called vorna_finish(", "finish_call"},
};

// False means the file could not be opened, and text is then left as it was. A read error later on
// still gives true, with what was read up to there. A link as the last part of the path is not
// followed.
bool read_small_file(const std::string& path, std::string& text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  text.clear();
  char block[65536];
  while (text.size() < SMALL_FILE_MAX) {
    ssize_t got = read(fd, block, std::min(sizeof block, SMALL_FILE_MAX - text.size()));
    // A signal, such as one that sets the stop flag, may interrupt the call; that is no error, so
    // it is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(block, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

// True only when all bytes were written and close reported no error; otherwise a cut-off file may
// remain. It does not open a link at path, so callers that replace one must remove it first.
bool write_small_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  return close(fd) == 0 && done == text.size();
}

// Opens slot/relative for an upload as a careful client would: no link followed on the way
// or at the end, no wait on a FIFO, only a regular file. The descriptor, or -1 with why empty
// when nothing is there and the reason of a refusal otherwise.
int open_upload_source(const std::string& slot, const std::string& relative, std::string& why) {
  why.clear();
  std::vector<std::string> parts;
  // Splits at slashes and drops empty and "." parts: "shared//./a" becomes shared, a. A leading
  // slash vanishes too, so an absolute name is looked up below the slot. The <= lets the loop end
  // cleanly after the last part.
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string part = relative.substr(start, end - start);
    if (part == "..") {
      why = "the name leaves the slot";
      return -1;
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // Nothing but slashes and dots: why stays empty, so the caller takes it as not there.
  if (parts.empty()) return -1;
  int dir = open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Walks down through the directories, opening each one relative to the descriptor of the one
  // before. A path checked first and opened later could be swapped for a link in between. The last
  // part is left for the open below.
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno must be looked at before close, which may change it. ENOENT leaves why empty because
    // it means missing, not refused.
    if (next < 0 && errno != ENOENT) why = parts[i] + " is a link or no directory";
    close(dir);
    dir = next;
  }
  if (dir < 0) return -1;
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting for a writer; the fstat
  // below then turns it down.
  int fd = openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Saved because close may overwrite errno.
  int error = errno;
  close(dir);
  if (fd < 0) {
    if (error == ELOOP) why = "it is a link";
    else if (error != ENOENT) why = strerror(error);
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    why = "not a regular file";
    return -1;
  }
  return fd;
}

// Copies what in reads to destination and closes in. "" or the reason.
std::string copy_to_file(int in, const std::string& source, const std::string& destination) {
  int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    // The reason is put together before close(in) can change errno.
    std::string why = destination + ": " + strerror(errno);
    close(in);
    return why;
  }
  std::string why;
  char block[65536];
  for (;;) {
    ssize_t got = read(in, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) why = source + ": " + strerror(errno);
    if (got <= 0) break;
    // A write may take fewer bytes than asked, so the rest of the block is offered again until it
    // is all out or an error sets why.
    for (ssize_t done = 0; done < got && why.empty();) {
      ssize_t put = write(out, block + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) why = destination + ": " + strerror(errno);
      else done += put;
    }
    if (!why.empty()) break;
  }
  close(in);
  // Some write errors show up only at close, so a failure here counts, unless an earlier reason is
  // already known. A failed copy can leave part of the destination behind.
  if (close(out) != 0 && why.empty()) why = destination + ": " + strerror(errno);
  return why;
}

// Text without a leading number gives 0, and values beyond int are held at its limits:
// "99999999999" gives 2147483647.
int leading_int(const std::string& text) {
  long value = strtol(text.c_str(), nullptr, 10);
  return static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, value)));
}

// Every "<tag>number</tag>" in a status message.
std::map<std::string, double> numbers_in(const std::string& text) {
  // A flat scan that ignores nesting: in "<a><b>2</b></a>" the text after <a> is empty and gives
  // no number, so only b = 2 is kept. When a tag comes twice, the later number wins.
  std::map<std::string, double> values;
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    size_t close = text.find('>', at);
    if (close == std::string::npos) break;
    std::string tag = text.substr(at + 1, close - at - 1);
    at = close + 1;
    // Closing, empty and self-closing tags carry no value; the scan has already moved past them.
    if (tag.empty() || tag[0] == '/' || tag.back() == '/') continue;
    std::string value = text.substr(at, text.find('<', at) - at);
    char* end = nullptr;
    double number = strtod(value.c_str(), &end);
    // Drops values that do not begin with a number, and "inf" or "nan", which would upset later
    // comparisons.
    if (end != value.c_str() && std::isfinite(number)) values[tag] = number;
  }
  return values;
}

// The tag must stand without attributes. An absent element and an empty one both give ""; when the
// closing tag is absent, the rest of the text is returned.
std::string element_text(const std::string& text, const std::string& tag) {
  size_t start = text.find("<" + tag + ">");
  if (start == std::string::npos) return "";
  start += tag.size() + 2;
  size_t end = text.find("</" + tag + ">", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::string without_log_prefix(const std::string& line) {
  // Digits, '-', ':', ' ' and '.' up to "(digits): ".
  size_t open = line.find(" (");
  // In "12:00:00 (123): Powering off VM." the blank before the bracket is at 8 and the first
  // character outside the date set is the bracket at 9, so the prefix may be real. A letter before
  // the bracket returns the line whole.
  if (open == std::string::npos || open == 0 || line.find_first_not_of("0123456789-: .") < open) return line;
  size_t close = line.find("): ", open);
  // The brackets must hold at least one digit and nothing else. In the example above the digits
  // run from 10 to 12 and the closing bracket is at 13, so the text from 16 on is returned.
  if (close == std::string::npos || close == open + 2 ||
      line.find_first_not_of("0123456789", open + 2) != close) {
    return line;
  }
  return line.substr(close + 3);
}

// With cpu at -1 and figures 10, 10, 25, the first sets cpu, the second is no change and the third
// is returned. A drop counts as a change too. The pointers lead into run.status and hold only
// while that vector is left alone.
std::vector<const STATUS_REPORT*> checkpoint_reports(const RUN_RECORD& run, double& cpu) {
  std::vector<const STATUS_REPORT*> found;
  for (const STATUS_REPORT& r : run.status) {
    auto stored = r.values.find("checkpoint_cpu_time");
    if (stored == r.values.end()) continue;
    if (cpu >= 0 && stored->second != cpu) found.push_back(&r);
    cpu = stored->second;
  }
  return found;
}

int lay_out_slot(const std::string& task_dir, const std::string& slot_dir, bool link_all,
                 const std::set<std::string>& linked, std::string& error) {
  std::error_code ec;
  fs::path slot = fs::canonical(slot_dir, ec);
  if (ec) {
    error = slot_dir + ": " + ec.message();
    return ERR_FOPEN;
  }
  fs::directory_iterator entries(task_dir, ec);
  if (ec) {
    error = task_dir + ": " + ec.message();
    return ERR_OPENDIR;
  }
  // Names are struck off as their files turn up. Directories are copied without being struck off,
  // so a linked name that is a directory ends up reported as missing.
  std::set<std::string> missing = linked;
  for (const fs::directory_entry& entry : entries) {
    std::string name = entry.path().filename().string();
    fs::path target = slot / name;
    if (entry.is_directory(ec)) {
      // A slot kept inside the task folder must not be copied into itself.
      fs::path real = fs::canonical(entry.path(), ec);
      // The slash keeps a mere common beginning from matching: with the slot at /t/job/0, the
      // folder /t/job is skipped but /t/jo is not.
      std::string inner = real.string() + "/";
      if (!ec && (real == slot || slot.string().compare(0, inner.size(), inner) == 0)) continue;
      fs::copy(entry.path(), target, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    } else if (link_all || linked.count(name)) {
      missing.erase(name);
      fs::path real = fs::canonical(entry.path(), ec);
      if (ec) break;
      // The link text is the path as seen from the slot: for slot /s/0 and file /t/disk it is
      // ../../t/disk. The absolute path stands in when no relative one can be made.
      fs::path relative = fs::relative(real, slot, ec);
      if (ec || relative.empty()) {
        ec.clear();
        relative = real;
      }
      // write_small_file will not open a link, so an old one has to go first. An error here is
      // dropped because the write itself shows whether the way is clear.
      fs::remove(target, ec);
      ec.clear();
      if (!write_small_file(target.string(), "<soft_link>" + xml_escape(relative.string()) + "</soft_link>\n")) {
        error = target.string() + ": cannot write";
        return ERR_FOPEN;
      }
    } else {
      // Removing the old target first makes the copy a new file instead of writing through a link
      // left there.
      fs::remove(target, ec);
      ec.clear();
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
      error = name + ": " + ec.message();
      return ERR_FOPEN;
    }
  }
  if (!missing.empty()) {
    error = "no file " + *missing.begin() + " in " + task_dir;
    return ERR_FOPEN;
  }
  return 0;
}

// The runner is kept by reference and must outlive the session.
CLIENT_SESSION::CLIENT_SESSION(SESSION_OPTIONS options, PROCESS_RUNNER& runner)
    : options_(std::move(options)), runner_(runner) {}

std::string CLIENT_SESSION::slot_file(const std::string& name) const { return options_.slot_dir + "/" + name; }

int CLIENT_SESSION::run(std::string& error) {
  session_start_ = now_seconds();
  // Set here and not in one_run: a heartbeat switch from the timeline, like the network one, stays
  // in force in later runs.
  heartbeats_on_ = options_.heartbeats;
  fired_.assign(options_.timeline.size(), false);
  // An empty field reads as 0. These starting figures also serve as the last checkpoint until the
  // program reports a newer one.
  elapsed_before_ = atof(options_.init.fields.get("starting_elapsed_time").c_str());
  checkpoint_elapsed_ = elapsed_before_;
  checkpoint_cpu_ = atof(options_.init.fields.get("wu_cpu_time").c_str());
  int runs = std::max(1, options_.restart ? options_.max_runs : 1);
  for (int n = 1; n <= runs; ++n) {
    RUN_RECORD run;
    run.number = n;
    run.start = now_seconds() - session_start_;
    int rc = one_run(run, error);
    // The record is stored only now, so while the progress hook is called during a run, record()
    // does not yet contain that run.
    record_.runs.push_back(run);
    if (rc != 0) {
      record_.outcome = "start_failed";
      return 2;
    }
    RUN_RECORD& done = record_.runs.back();
    record_.exit_status = done.end.signaled ? 0 : done.end.status;
    record_.exit_signal = done.end.signaled ? done.end.status : 0;
    // The order decides the outcome. A run this session killed keeps that reason even if it left a
    // finish marker, and a finish marker outweighs a signal that came after it.
    if (!done.start_error.empty()) {
      record_.outcome = "start_failed";
    } else if (done.end_reason != "exited") {
      record_.outcome = done.end_reason;
    } else if (done.finished) {
      record_.outcome = "finished";
      record_.exit_status = done.finish_status;
      record_.exit_signal = 0;
    } else if (done.temporary_exit) {
      record_.outcome = "temporary_exit";
    } else if (done.end.signaled) {
      record_.outcome = "crashed";
    } else {
      record_.outcome = "exited";
    }
    // A client starts a task again after a temporary exit, and after one that left with
    // status 0 without finishing (as it does after a quit it asked for).
    bool again = record_.outcome == "temporary_exit" ||
                 (record_.outcome == "exited" && !done.end.signaled && done.end.status == 0);
    if (!again || n == runs || (options_.stop && options_.stop->load())) break;
    // A delay of 300 with a cap of 5 waits 5 seconds; a negative delay counts as 0. A plain exit
    // with status 0 restarts without waiting.
    double wait = done.temporary_exit ? std::max(0, done.temporary_delay) : 0;
    if (options_.restart_delay_cap >= 0) wait = std::min(wait, options_.restart_delay_cap);
    done.restart_wait = wait;
    double until = now_seconds() + wait;
    while (now_seconds() < until && !(options_.stop && options_.stop->load())) {
      sleep_seconds(std::min(TICK, until - now_seconds()));
    }
  }
  return record_.outcome == "finished" && record_.exit_status == 0 ? 0 : 1;
}

// A nonzero return means the area or init_data.xml could not be made. A program that does not
// start returns 0 with start_error set, and run() turns that into the outcome.
int CLIENT_SESSION::one_run(RUN_RECORD& run, std::string& error) {
  // Markers of an earlier run would be taken for this one's.
  unlink(slot_file("vorna_finish_called").c_str());
  unlink(slot_file("vorna_temporary_exit").c_str());
  // The area comes before init_data.xml because its key is written there, and both must be ready
  // before the program starts.
  int rc = options_.use_mmap ? area_.create_mmap(slot_file("vorna_mmap_file"), error) : area_.create_sysv(error);
  if (rc != 0) return rc;
  run.shm_key = area_.key();
  INIT_DATA_SETTINGS& init = options_.init;
  init.fields.set("shm_key", std::to_string(area_.key()));
  if (options_.client_pid) init.fields.set("client_pid", std::to_string(getpid()));
  // A later run begins from the last checkpoint, not from where the previous run ended. The first
  // run keeps the figures it was given.
  if (run.number > 1) {
    char text[64];
    snprintf(text, sizeof text, "%.6f", checkpoint_elapsed_);
    init.fields.set("starting_elapsed_time", text);
    snprintf(text, sizeof text, "%.6f", checkpoint_cpu_);
    init.fields.set("wu_cpu_time", text);
  }
  // Base for this run's checkpoints: starting at 100 with a checkpoint 30 s in gives 130, and the
  // next run counts from 130.
  elapsed_before_ = checkpoint_elapsed_;
  rc = write_init_data(slot_file("init_data.xml"), init);
  if (rc != 0) {
    error = slot_file("init_data.xml") + ": " + error_text(rc);
    area_.release(true);
    return rc;
  }
  // Queued entries hold indexes into the control list of their own run; one left over would mark
  // the wrong record in this run.
  queue_.clear();
  suspended_ = false;
  quit_sent_ = -1;
  kill_requested_ = false;
  next_heartbeat_ = 0;
  last_hook_ = -1;

  struct stat log_info;
  // Taken before the program starts, so lines of earlier runs already in the file are not read as
  // this run's.
  log_offset_ = stat(slot_file("stderr.txt").c_str(), &log_info) == 0 ? log_info.st_size : 0;
  log_partial_.clear();
  log_overlong_ = after_removal_ = false;
  std::string output = options_.capture_output ? slot_file("stderr.txt") : "";
  double t0 = now_seconds();
  run.started_at = t0;
  if (runner_.start(options_.command, options_.slot_dir, output, run.pid, run.start_error) != 0) {
    if (run.start_error.empty()) run.start_error = "cannot start the program";
    area_.release(true);
    return 0;
  }
  bool ended = false;
  bool killed = false;
  run.end_reason = "exited";
  while (!ended) {
    double t = now_seconds() - t0;
    // Asked before the stop flag and the limits, so a program that has already ended by itself
    // keeps the reason "exited".
    if (runner_.poll(run.pid, run.end)) {
      ended = true;
      break;
    }
    // After a kill nothing is sent or read any more; the loop just polls until the program is
    // gone.
    if (!killed) {
      std::string reason;
      if (options_.stop && options_.stop->load()) {
        reason = "interrupted";
      } else {
        tick(run, t);
        // When several apply in one tick, the timeline's kill goes before the time limit, and that
        // before the quit grace. The grace runs from when the quit or abort left the queue: sent
        // at 10 with a grace of 60, the kill comes at 70.
        if (kill_requested_) reason = "killed";
        else if (options_.time_limit > 0 && t + SLACK >= options_.time_limit) reason = "time_limit";
        else if (quit_sent_ >= 0 && t - quit_sent_ + SLACK >= options_.quit_grace) reason = "quit_timeout";
      }
      if (!reason.empty()) {
        run.end_reason = reason;
        runner_.kill_all(run.pid);
        // The task ends here for good, so its VM must not run on; a timeline kill plays a
        // crash of the program and leaves the VM as a crash would.
        if ((reason == "interrupted" || reason == "time_limit") && run.vm_pid > 0) {
          runner_.stop_vm_process(run.vm_pid, run.pid);
        }
        killed = true;
      }
      if (hook_ && (last_hook_ < 0 || t - last_hook_ >= HOOK_INTERVAL)) {
        last_hook_ = t;
        hook_(run, t, suspended_);
      }
    }
    sleep_seconds(killed ? TICK / 2 : TICK);
  }
  run.duration = now_seconds() - t0;
  // What the task said just before it ended, and what it left without announcing.
  drain_task_channels(run, run.duration);
  read_log(run, run.duration);
  // A last line without a newline is still waiting in log_partial_ and would otherwise be lost.
  if (!log_partial_.empty() && !log_overlong_) log_line(run, run.duration, log_partial_);
  // These two pick up files that no notice led to. Upload status files are still written, but the
  // message about them is not sent, since the next run clears the queue.
  collect_trickle(run, run.duration, false);
  serve_upload_requests(run, run.duration, false);
  read_end_markers(run);
  // Only after the last drain above, which still reads from the area.
  area_.release(true);
  if (hook_) hook_(run, run.duration, false);
  return 0;
}

// Upload answers queued while draining and requests due in the timeline both pass through
// send_queued last, so they can go out in this same tick.
void CLIENT_SESSION::tick(RUN_RECORD& run, double t) {
  drain_task_channels(run, t);
  read_log(run, t);
  fire_timeline(run, t);
  send_queued(run, t);
  if (t + SLACK >= next_heartbeat_) {
    send_heartbeat(run);
    // Moving the due time by whole seconds keeps small delays from adding up: due at 3 and sent at
    // 3.04, the next is due at 4. After a stall, say at 5.5, it becomes 6.5 instead of a burst of
    // late ones.
    next_heartbeat_ += 1;
    if (next_heartbeat_ <= t) next_heartbeat_ = t + 1;
  }
}

void CLIENT_SESSION::drain_task_channels(RUN_RECORD& run, double t) {
  std::string text;
  if (area_.take(STATUS_OUT, text)) {
    STATUS_REPORT report;
    report.t = t;
    report.text = text;
    report.values = numbers_in(text);
    remember_checkpoint(run, report, t);
    // A report without a positive pid leaves the last known one in place, since it is needed to
    // stop the VM later.
    auto named = report.values.find("other_pid");
    if (named != report.values.end() && named->second > 0) run.vm_pid = static_cast<pid_t>(named->second);
    run.status.push_back(report);
  }
  if (area_.take(TRICKLE_UP_OUT, text)) {
    run.trickle_notices.push_back(text);
    // One message may carry both flags, so both are tested.
    if (text.find("<have_new_trickle_up/>") != std::string::npos) collect_trickle(run, t, true);
    if (text.find("<have_new_upload_file/>") != std::string::npos) serve_upload_requests(run, t, true);
  }
  if (area_.take(GFX_OUT, text)) {
    ANNOUNCEMENT a;
    a.t = t;
    a.text = text;
    a.kind = "other";
    for (const char* kind : {"web_graphics_url", "remote_desktop_addr"}) {
      if (text.find(std::string("<") + kind + ">") != std::string::npos) {
        a.kind = kind;
        a.value = element_text(text, kind);
      }
    }
    run.announcements.push_back(a);
  }
}

void CLIENT_SESSION::read_log(RUN_RECORD& run, double t) {
  // Opened anew at each call, so a file put in place of the old one is found.
  int fd = open(slot_file("stderr.txt").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return;
  }
  if (info.st_size < log_offset_) log_offset_ = 0;  // truncated or replaced: read it afresh
  // What exceeds the limit is left for the next call, because the offset moves only by what was
  // read.
  std::string block(static_cast<size_t>(std::min<off_t>(info.st_size - log_offset_, LOG_READ_MAX)), '\0');
  ssize_t got = block.empty() ? 0 : pread(fd, &block[0], block.size(), log_offset_);
  close(fd);
  if (got <= 0) return;
  log_offset_ += got;
  block.resize(static_cast<size_t>(got));
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\n', at);
    size_t stop = end == std::string::npos ? block.size() : end;
    // Pieces are joined across calls: "Stopping" now and " VM." with its newline in the next tick
    // make one line.
    if (!log_overlong_) log_partial_.append(block, at, stop - at);
    if (log_partial_.size() > LOG_LINE_MAX) {
      log_partial_.clear();
      log_overlong_ = true;
    }
    if (end == std::string::npos) break;
    if (!log_overlong_) log_line(run, t, log_partial_);
    log_partial_.clear();
    log_overlong_ = false;
    at = end + 1;
  }
}

// One line can add two marks. "Removing a", "Removing b", "Powering off VM." give removal,
// removal, after_removal, power_off. Empty lines are passed over and do not end the stretch of
// removals.
void CLIENT_SESSION::log_line(RUN_RECORD& run, double t, const std::string& line) {
  std::string text = without_log_prefix(line);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return;
  const char* kind = nullptr;
  for (const auto& rule : log_mark_rules) {
    if (text.compare(0, strlen(rule.start), rule.start) == 0) kind = rule.kind;
  }
  bool removal = kind && strcmp(kind, "removal") == 0;
  if (after_removal_ && !removal) {
    // The tear-down's pause ends with the next line; it may itself be one of the marks.
    run.log_marks.push_back({t, "after_removal", text});
  }
  after_removal_ = removal;
  if (kind) run.log_marks.push_back({t, kind, text});
}

void CLIENT_SESSION::remember_checkpoint(RUN_RECORD&, const STATUS_REPORT& report, double t) {
  auto found = report.values.find("checkpoint_cpu_time");
  // The program may repeat the same figure in many reports; only a changed one moves the
  // checkpoint. Otherwise the elapsed time would creep forward without any work saved.
  if (found == report.values.end() || found->second == checkpoint_cpu_) return;
  checkpoint_cpu_ = found->second;
  checkpoint_elapsed_ = elapsed_before_ + t;
}

void CLIENT_SESSION::fire_timeline(RUN_RECORD& run, double t) {
  for (size_t i = 0; i < options_.timeline.size(); ++i) {
    const TIMELINE_ENTRY& entry = options_.timeline[i];
    // An entry belongs to one run and fires once; if that run ends before its time, it does not
    // fire in a later one.
    if (fired_[i] || entry.run != run.number || t + SLACK < entry.at) continue;
    fired_[i] = true;
    CONTROL_SENT sent;
    sent.due = t;
    sent.sent = t;
    sent.action = action_name(entry.action);
    sent.message = control_message(entry.action);
    sent.entry = entry.text;
    switch (entry.action) {
      case ACTION::SUSPEND: suspended_ = true; break;
      case ACTION::RESUME: suspended_ = false; break;
      case ACTION::NETWORK_SUSPEND: network_suspended_ = true; break;
      case ACTION::NETWORK_RESUME: network_suspended_ = false; break;
      case ACTION::HEARTBEAT_OFF: heartbeats_on_ = false; break;
      case ACTION::HEARTBEAT_ON: heartbeats_on_ = true; break;
      case ACTION::KILL: kill_requested_ = true; break;
      case ACTION::REREAD_APP_INFO:
        // The file is rewritten before a message for this action is queued, so the program finds
        // the new values when told. The changed settings also go into the files of later runs.
        for (const std::string& a : entry.assignments) apply_override(options_.init, a);
        write_init_data(slot_file("init_data.xml"), options_.init);
        break;
      default: break;
    }
    if (!sent.message.empty()) {
      // Stays -1 until send_queued gets the message out. The index is the place this record takes
      // in the push_back below, so nothing may be added to run.control in between.
      sent.sent = -1;
      queue_.push_back({CONTROL_IN, sent.message, static_cast<int>(run.control.size())});
    }
    run.control.push_back(sent);
  }
}

void CLIENT_SESSION::send_queued(RUN_RECORD& run, double t) {
  // First in, first out per channel: a message waits while its channel is still full.
  std::set<int> blocked;
  for (auto it = queue_.begin(); it != queue_.end();) {
    // With suspend, an upload notice and resume queued and the control channel full, suspend
    // stays, resume waits behind it, and the notice on its own channel can still go.
    if (blocked.count(it->channel) || !area_.post(it->channel, it->message)) {
      blocked.insert(it->channel);
      ++it;
      continue;
    }
    // Upload notices have no control record and carry -1.
    if (it->control >= 0) {
      run.control[it->control].sent = t;
      if (it->message == "<quit/>" || it->message == "<abort/>") {
        // The first quit or abort starts the grace period; a later one does not extend it.
        if (quit_sent_ < 0) quit_sent_ = t;
      }
    }
    it = queue_.erase(it);
  }
}

void CLIENT_SESSION::send_heartbeat(RUN_RECORD& run) {
  if (!heartbeats_on_) return;
  std::string text = options_.client_pid ? "" : "<heartbeat/>";
  char item[128];
  if (options_.wss >= 0) {
    snprintf(item, sizeof item, "<wss>%f</wss>", options_.wss);
    text += item;
  }
  if (options_.max_wss >= 0) {
    snprintf(item, sizeof item, "<max_wss>%f</max_wss>", options_.max_wss);
    text += item;
  }
  if (network_suspended_) text += "<suspend_network/>";
  // With client_pid set and nothing else to report there is no message, and neither counter moves.
  if (text.empty()) return;
  // A heartbeat that finds the channel full is dropped and counted, not queued; the next one is
  // built from the state of its own time.
  if (area_.post(HEARTBEAT_IN, text)) {
    ++run.heartbeats_sent;
  } else {
    ++run.heartbeats_skipped;
  }
}

void CLIENT_SESSION::collect_trickle(RUN_RECORD& run, double t, bool announced) {
  std::string path = slot_file("trickle_up.xml");
  std::string text;
  if (!read_small_file(path, text)) return;
  // Removed once read, so the next call does not collect the same trickle again.
  unlink(path.c_str());
  TRICKLE_RECORD trickle;
  trickle.t = t;
  trickle.announced = announced;
  // The variety is looked for in the first line only; a file without a newline has an empty body.
  trickle.variety = element_text(text.substr(0, text.find('\n')), "variety");
  size_t line_end = text.find('\n');
  trickle.body = line_end == std::string::npos ? "" : text.substr(line_end + 1);
  std::error_code ec;
  fs::create_directories(options_.out_dir + "/trickles", ec);
  char name[64];
  // The count runs on over all runs of the session, so a later run does not overwrite an earlier
  // trickle.
  snprintf(name, sizeof name, "/trickles/trickle_%04d.xml", ++trickle_count_);
  trickle.file = options_.out_dir + name;
  if (!write_small_file(trickle.file, text)) trickle.file.clear();
  run.trickles.push_back(trickle);
}

void CLIENT_SESSION::serve_upload_requests(RUN_RECORD& run, double t, bool announced) {
  std::vector<std::string> names;
  std::error_code ec;
  // Names are gathered before serving, because serving removes and creates files in this same
  // folder while the iterator would still be walking it. Sorting then gives a fixed order, which
  // the folder itself does not promise.
  for (const fs::directory_entry& entry : fs::directory_iterator(options_.slot_dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, strlen(UPLOAD_REQUEST_PREFIX), UPLOAD_REQUEST_PREFIX) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& request : names) {
    UPLOAD_RECORD upload;
    upload.t = t;
    upload.announced = announced;
    upload.name = request.substr(strlen(UPLOAD_REQUEST_PREFIX));
    unlink(slot_file(request).c_str());
    int source = -1;
    if (upload.name.empty() || upload.name == "." || upload.name == "..") {
      upload.problem = "refused: the name leaves the slot";
    } else {
      for (const std::string& where : {"shared/" + upload.name, upload.name}) {
        std::string why;
        source = open_upload_source(options_.slot_dir, where, why);
        // Not found in shared/ moves on to the slot itself. A refusal ends the search, so a link
        // in shared/ is not passed over in favour of a file of the same name.
        if (source < 0 && why.empty()) continue;
        if (source < 0) upload.problem = "refused: " + slot_file(where) + ": " + why;
        else upload.source = slot_file(where);
        break;
      }
      if (source < 0 && upload.problem.empty()) upload.problem = "missing";
    }
    if (source >= 0) {
      fs::create_directories(options_.out_dir + "/uploads", ec);
      upload.copy = options_.out_dir + "/uploads/" + upload.name;
      std::string why = copy_to_file(source, upload.source, upload.copy);
      if (!why.empty()) {
        upload.problem = "copy failed: " + why;
        upload.copy.clear();
      }
    }
    if (upload.problem.empty()) {
      // A configured status applies only when the copy succeeded; a problem sets its own error
      // code.
      auto chosen = options_.upload_status_for.find(upload.name);
      upload.status = chosen != options_.upload_status_for.end() ? chosen->second : options_.upload_status;
    } else if (upload.problem == "missing") {
      upload.status = ERR_FILE_MISSING;
    } else if (upload.problem.compare(0, 8, "refused:") == 0) {
      upload.status = ERR_BAD_FILENAME;
    } else {
      upload.status = ERR_IO;
    }
    char line[64];
    snprintf(line, sizeof line, "<status>%d</status>\n", upload.status);
    // Written before the notice is queued, so the answer is there when the program is told. One
    // notice covers all requests of this call.
    write_small_file(slot_file(UPLOAD_STATUS_PREFIX + upload.name), line);
    run.uploads.push_back(upload);
  }
  if (!names.empty()) queue_.push_back({TRICKLE_DOWN_IN, "<upload_file_status/>", -1});
}

void CLIENT_SESSION::read_end_markers(RUN_RECORD& run) {
  // Both files: a number on the first line, then text that may span lines itself, then
  // (finish: always with a note, temporary exit: only when set) the word notice.
  auto split = [](const std::string& text, int& number) {
    size_t first = text.find('\n');
    // An empty file gives 0 and still counts as a marker, since its presence is what sets the
    // flag.
    number = leading_int(text.substr(0, first));
    std::string rest = first == std::string::npos ? "" : text.substr(first + 1);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    return rest;
  };
  std::string text;
  if (read_small_file(slot_file("vorna_finish_called"), text)) {
    run.finished = true;
    std::string rest = split(text, run.finish_status);
    // "0\nall done\nnotice\n" gives status 0, note "all done" and the notice flag. The last line
    // is taken off the note whatever it says.
    size_t last = rest.rfind('\n');
    if (last != std::string::npos) {
      run.finish_note = rest.substr(0, last);
      run.finish_notice = rest.substr(last + 1) == "notice";
    } else {
      run.finish_note = rest;
    }
  }
  if (read_small_file(slot_file("vorna_temporary_exit"), text)) {
    run.temporary_exit = true;
    std::string rest = split(text, run.temporary_delay);
    // The newline is part of the mark, so a reason that merely ends in the word is left whole:
    // "300\nwaiting\nnotice\n" gives delay 300 and reason "waiting", while "300\nno notice\n"
    // keeps "no notice".
    const std::string mark = "\nnotice";
    if (rest.size() >= mark.size() && rest.compare(rest.size() - mark.size(), mark.size(), mark) == 0) {
      run.temporary_notice = true;
      rest.resize(rest.size() - mark.size());
    }
    run.temporary_reason = rest;
  }
}

bool ended_by_silence(const RUN_RECORD& run) {
  static const std::string reason = "No sign of life from the guest for ";
  // A finish decides alone: with any other status the answer is false, even if a temporary exit
  // marker with the matching reason is there too.
  if (run.finished) return run.finish_status == SILENT_AGAIN_FINISH_STATUS;
  return run.temporary_exit && run.temporary_reason.compare(0, reason.size(), reason) == 0;
}
