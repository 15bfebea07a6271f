#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"
#include "job/tag_reader.h"
#include "vm/vbox_base.h"

namespace {

// Tail reads of at least this many bytes less than asked may start inside a line.
constexpr long PARTIAL_LINE_SLACK = 115;

// The last max_bytes bytes of an open file of size bytes, as stored; returns where they start.
off_t read_raw_tail_of(int fd, off_t size, size_t max_bytes, std::string& bytes) {
  off_t from = size > static_cast<off_t>(max_bytes) ? size - max_bytes : 0;
  bytes.resize(static_cast<size_t>(size - from));
  size_t length = 0;
  while (length < bytes.size()) {
    ssize_t count = pread(fd, &bytes[length], bytes.size() - length, from + length);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    length += static_cast<size_t>(count);
  }
  bytes.resize(length);
  return from;
}

// The last max_bytes bytes of the file at path (all of it when shorter), as stored.
bool read_raw_tail(const std::string& path, size_t max_bytes, std::string& bytes) {
  bytes.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  bool done = fstat(fd, &status) == 0;
  if (done) read_raw_tail_of(fd, status.st_size, max_bytes, bytes);
  close(fd);
  return done;
}

// A tail read of max_bytes from the file's raw last bytes: the text up to its first NUL, less
// its first line when that may have been cut.
void tail_text_into(const std::string& raw, size_t max_bytes, std::string& text) {
  size_t from = raw.size() > max_bytes ? raw.size() - max_bytes : 0;
  const char* begin = raw.c_str() + from;
  size_t length = strlen(begin);
  if (static_cast<long>(length) >= static_cast<long>(max_bytes) - PARTIAL_LINE_SLACK) {
    if (const char* newline = static_cast<const char*>(memchr(begin, '\n', length))) {
      length -= newline + 1 - begin;
      begin = newline + 1;
    }
  }
  // Assigned in place: a poll reuses the text's storage.
  text.assign(begin, length);
}

std::string tail_text(const std::string& raw, size_t max_bytes) {
  std::string text;
  tail_text_into(raw, max_bytes, text);
  return text;
}

void read_copy(const std::string& copy, std::string& text, bool tail, unsigned max_bytes) {
  if (max_bytes == 0 || max_bytes > LOG_READ_MAX_BYTES) max_bytes = LOG_READ_MAX_BYTES;
  if (!tail) {
    if (path_exists(copy.c_str())) load_file_string(copy.c_str(), text, max_bytes, false);
    return;
  }
  std::string raw;
  if (read_raw_tail(copy, max_bytes, raw)) text = tail_text(raw, max_bytes);
}

// A copy in the slot and the state of its source when it was made.
struct COPY_MARK {
  dev_t source_device;
  ino_t source_inode;
  off_t source_size;
  timespec source_changed;
  ino_t copy_inode;
  off_t copy_size;
  timespec copy_changed;
};

// By copy path. The logs are read on the main thread only.
std::map<std::string, COPY_MARK>& copy_marks() {
  static std::map<std::string, COPY_MARK> marks;
  return marks;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The copy is as this program left it.
bool copy_untouched(const COPY_MARK& mark, const std::string& copy) {
  struct stat copied;
  return stat(copy.c_str(), &copied) == 0 && mark.copy_inode == copied.st_ino && mark.copy_size == copied.st_size &&
         same_time(mark.copy_changed, copied.st_ctim);
}

bool source_unchanged(const COPY_MARK& mark, const struct stat& source) {
  return mark.source_device == source.st_dev && mark.source_inode == source.st_ino &&
         mark.source_size == source.st_size && same_time(mark.source_changed, source.st_ctim);
}

// The same file with more at its end, and the bytes before the new part still those copied.
bool source_grew(const COPY_MARK& mark, const struct stat& source, int source_fd, int copy_fd) {
  if (mark.source_device != source.st_dev || mark.source_inode != source.st_ino || source.st_size <= mark.source_size) {
    return false;
  }
  char was[64];
  char is[64];
  off_t length = mark.source_size < static_cast<off_t>(sizeof(was)) ? mark.source_size : sizeof(was);
  off_t at = mark.source_size - length;
  return pread(copy_fd, was, length, at) == length && pread(source_fd, is, length, at) == length &&
         memcmp(was, is, length) == 0;
}

// Appends what the source holds beyond the copy's end; false when anything fails.
bool append_new_end(int source_fd, int copy_fd, off_t from, off_t to) {
  char block[16384];
  while (from < to) {
    size_t want = to - from < static_cast<off_t>(sizeof(block)) ? to - from : sizeof(block);
    ssize_t count = pread(source_fd, block, want, from);
    if (count <= 0) return false;
    for (ssize_t written = 0; written < count;) {
      ssize_t done = write(copy_fd, block + written, count - written);
      if (done <= 0) return false;
      written += done;
    }
    from += count;
  }
  return true;
}

// Brings the copy up to date with a source that only grew since the mark was taken; false
// when a whole copy is needed.
bool extend_copy(COPY_MARK& mark, const std::string& source, const std::string& copy) {
  int source_fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (source_fd < 0) return false;
  bool done = false;
  struct stat now;
  int copy_fd = open(copy.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (copy_fd >= 0 && fstat(source_fd, &now) == 0 && source_grew(mark, now, source_fd, copy_fd) &&
      append_new_end(source_fd, copy_fd, mark.source_size, now.st_size)) {
    struct stat copied;
    done = close(copy_fd) == 0 && stat(copy.c_str(), &copied) == 0 && copied.st_size == now.st_size;
    copy_fd = -1;
    if (done) {
      mark.source_size = now.st_size;
      mark.source_changed = now.st_ctim;
      mark.copy_inode = copied.st_ino;
      mark.copy_size = copied.st_size;
      mark.copy_changed = copied.st_ctim;
    }
  }
  if (copy_fd >= 0) close(copy_fd);
  close(source_fd);
  return done;
}

// Copies source over copy unless the copy already holds the source as it is, or appends the
// source's new end when it only grew: the VM log is read every pass, and copying a log of
// some hundred kilobytes each time would be most of the program's work. A change to a file
// moves its change time to at least the file-system clock's current tick; so a source last
// changed before the tick in which its copy began cannot change unnoticed, and one changed
// within that tick is not taken as unchanged next time.
void refresh_copy(const std::string& source, const std::string& copy) {
  std::map<std::string, COPY_MARK>& marks = copy_marks();
  struct stat before;
  bool known = stat(source.c_str(), &before) == 0;
  auto found = marks.find(copy);
  // The clock file times are taken from, not one that tests replace.
  timespec tick;
  clock_gettime(CLOCK_REALTIME_COARSE, &tick);
  if (known && found != marks.end() && copy_untouched(found->second, copy)) {
    if (source_unchanged(found->second, before)) return;
    // A log only grows while its VM runs: the new end is enough.
    COPY_MARK extended = found->second;
    if (extend_copy(extended, source, copy)) {
      if (!earlier(extended.source_changed, tick)) extended.source_changed = timespec{-1, 0};
      found->second = extended;
      return;
    }
  }
  if (found != marks.end()) marks.erase(found);

  if (copy_file(source.c_str(), copy.c_str()) != 0 || !known || !earlier(before.st_ctim, tick)) return;
  struct stat copied;
  if (stat(copy.c_str(), &copied) != 0 || copied.st_size != before.st_size) return;
  marks[copy] = COPY_MARK{before.st_dev, before.st_ino,  before.st_size, before.st_ctim,
                          copied.st_ino, copied.st_size, copied.st_ctim};
}

// Copies source (when it exists) over slot/copy_name; the copy's path.
std::string refreshed_copy(VBOX_BASE& vm, const std::string& source, const char* copy_name) {
  std::string slot;
  vm.current_directory(slot);
  std::string copy = slot + "/" + copy_name;
  if (path_exists(source.c_str())) refresh_copy(source, copy);
  return copy;
}

// Copies source (when it exists) over slot/copy_name, then reads that copy.
int read_log(VBOX_BASE& vm, const std::string& source, const char* copy_name, std::string& text, bool tail,
             unsigned max_bytes) {
  read_copy(refreshed_copy(vm, source, copy_name), text, tail, max_bytes);
  return 0;
}

// A VM log path inside the VM folder; empty without a machine name, so nothing outside the
// slot directory is read.
std::string vm_folder_log(const std::string& machine_name, const char* name) {
  if (machine_name.empty()) return "";
  return machine_name + "/Logs/" + name;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> pieces) {
  for (const char* piece : pieces) {
    if (text.find(piece) != std::string::npos) return true;
  }
  return false;
}

// One decimal field of a time stamp; false unless it fits an int32 and ends at stop.
bool read_stamp_field(const char*& at, char stop, int32_t& value) {
  char* end;
  errno = 0;
  long number = strtol(at, &end, 10);
  if (end == at || errno == ERANGE || number > INT32_MAX || number < INT32_MIN) return false;
  if (stop && *end != stop) return false;
  value = static_cast<int32_t>(number);
  at = stop ? end + 1 : end;
  return true;
}

// "%d:%d:%d.%d" at the start of line.
bool read_stamp(const char* line, GUEST_LOG_STAMP& stamp) {
  const char* at = line;
  return read_stamp_field(at, ':', stamp.hours) && read_stamp_field(at, ':', stamp.minutes) &&
         read_stamp_field(at, '.', stamp.seconds) && read_stamp_field(at, '\0', stamp.fraction);
}

// scan_lines on bytes already read from offset on; false once take says stop.
template <typename TAKE>
bool feed_lines(const char* block, ssize_t count, off_t& offset, std::string& head, bool& cut, TAKE& take) {
  for (ssize_t at = 0; at < count;) {
    const char* feed = static_cast<const char*>(memchr(block + at, '\n', count - at));
    ssize_t stop = feed ? feed - block : count;
    size_t room = GUEST_LOG_LINE_MAX_BYTES - head.size();
    size_t piece = static_cast<size_t>(stop - at);
    head.append(block + at, piece < room ? piece : room);
    if (piece > room) cut = true;
    if (!feed) {
      offset += count - at;
      return true;
    }
    offset += stop + 1 - at;
    at = stop + 1;
    std::string line;
    line.swap(head);
    bool was_cut = cut;
    cut = false;
    if (!take(line, was_cut)) return false;
  }
  return true;
}

// Hands take each line of fd from offset up to end, as its first GUEST_LOG_LINE_MAX_BYTES and
// whether it was longer, until take returns false. offset moves past what was taken; head and
// cut carry a line whose line feed lies beyond end to the next call. One block in memory.
template <typename TAKE>
void scan_lines(int fd, off_t& offset, off_t end, std::string& head, bool& cut, TAKE take) {
  char block[16384];
  while (offset < end) {
    size_t want = end - offset < static_cast<off_t>(sizeof(block)) ? end - offset : sizeof(block);
    ssize_t count = pread(fd, block, want, offset);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    if (!feed_lines(block, count, offset, head, cut, take)) return;
  }
}

// The process id on the "Process ID: " line of the log's header.
int header_process_id(int fd, int& pid) {
  static const char kMarker[] = "Process ID: ";
  off_t offset = 0;
  std::string head;
  bool cut = false;
  int result = ERR_NOT_FOUND;
  scan_lines(fd, offset, VM_LOG_HEADER_MAX_BYTES, head, cut, [&](const std::string& line, bool) {
    size_t at = line.find(kMarker);
    if (at == std::string::npos) return true;
    std::string value = line.substr(at + strlen(kMarker));
    trim_blanks(value);
    char* stop = nullptr;
    errno = 0;
    long number = strtol(value.c_str(), &stop, 10);
    // Nothing that would address a process group, or every process, passes for the VM.
    if (!value.empty() && errno == 0 && number > 0 && number <= 0x7fffffffL) {
      pid = static_cast<int>(number);
      result = 0;
    }
    return false;
  });
  return result;
}

void relay_guest_line(VBOX_BASE& vm, const std::string& line, bool cut) {
  static const char kGuest[] = "Guest Log:";
  size_t guest = line.find(kGuest);
  if (guest == std::string::npos) return;
  GUEST_LOG_STAMP stamp;
  if (!read_stamp(line.c_str(), stamp) || !(vm.guest_log_mark < stamp)) return;
  vm.guest_log_mark = stamp;
  vm.guest_log_lines_relayed += 1;  // a sign of life, relayed or over the budget
  GUEST_LOG_BUDGET& budget = vm.guest_log_budget;
  if (budget.relayed_bytes >= GUEST_LOG_RUN_BUDGET_BYTES) {
    if (budget.unrelayed_lines++ == 0) budget.next_report = monotonic_seconds() + GUEST_LOG_UNRELAYED_REPORT_SECONDS;
    return;
  }
  std::string text = visible_text(line.substr(guest));
  budget.relayed_bytes += text.size() + 1;
  if (cut) {
    wrapper_log("%s [line cut at %u bytes]", text.c_str(), GUEST_LOG_LINE_MAX_BYTES);
  } else {
    wrapper_log("%s", text.c_str());
  }
  if (budget.relayed_bytes >= GUEST_LOG_RUN_BUDGET_BYTES) {
    wrapper_log("Guest log relay: this run's guest lines have reached %zu bytes; later ones are counted, not relayed.",
                GUEST_LOG_RUN_BUDGET_BYTES);
  }
}

// The count of guest lines not relayed, when it grew: once the VM has stopped, and otherwise at
// most once a report interval.
void report_unrelayed_lines(VBOX_BASE& vm) {
  GUEST_LOG_BUDGET& budget = vm.guest_log_budget;
  if (budget.unrelayed_lines == budget.reported_lines) return;
  double now = monotonic_seconds();
  if (vm.vm_active && now < budget.next_report) return;
  wrapper_log("Guest log relay: %lld guest lines were not relayed.", budget.unrelayed_lines);
  budget.reported_lines = budget.unrelayed_lines;
  budget.next_report = now + GUEST_LOG_UNRELAYED_REPORT_SECONDS;
}

// relay_guest_log on the open VBox.log. tail, when given, holds the log's bytes from tail_from
// to its end: new bytes that lie within it need no read of their own.
void relay_from(VBOX_BASE& vm, int fd, const struct stat& status, const std::string* tail = nullptr,
                off_t tail_from = 0) {
  GUEST_LOG_RELAY& relay = vm.guest_log_relay;
  bool known = true;
  if (!(relay.pid == vm.vm_process_id && relay.device == status.st_dev && relay.inode == status.st_ino &&
        relay.offset <= status.st_size)) {
    // A log not yet seen, or rewritten: only the one its header gives to our VM counts.
    int pid = 0;
    known = header_process_id(fd, pid) == 0 && pid == vm.vm_process_id;
    if (known) {
      // A new VM process starts a new relay: its log clock starts again at 0.
      if (relay.pid != vm.vm_process_id) vm.guest_log_mark = GUEST_LOG_STAMP();
      relay = GUEST_LOG_RELAY();
      relay.pid = vm.vm_process_id;
      relay.device = status.st_dev;
      relay.inode = status.st_ino;
    }
  }
  if (!known) return;
  off_t end = status.st_size - relay.offset > GUEST_LOG_RELAY_BUDGET_BYTES ? relay.offset + GUEST_LOG_RELAY_BUDGET_BYTES
                                                                           : status.st_size;
  auto take = [&vm](const std::string& line, bool cut) {
    relay_guest_line(vm, line, cut);
    return true;
  };
  if (tail && relay.offset >= tail_from && end <= tail_from + static_cast<off_t>(tail->size())) {
    feed_lines(tail->data() + (relay.offset - tail_from), end - relay.offset, relay.offset, relay.head, relay.cut,
               take);
  } else {
    scan_lines(fd, relay.offset, end, relay.head, relay.cut, take);
  }
}

}  // namespace

int VBOX_BASE::read_service_log(std::string& text, bool tail, unsigned max_bytes) {
  std::string source = vbox_home.empty() ? "" : vbox_home + "/VBoxSVC.log";
  return read_log(*this, source, "VBoxSVC.log", text, tail, max_bytes);
}

int VBOX_BASE::read_vm_log(std::string& text, bool tail, unsigned max_bytes) {
  return read_log(*this, vm_folder_log(machine_name, "VBox.log"), "VBox.log", text, tail, max_bytes);
}

int VBOX_BASE::read_startup_log(std::string& text, bool tail, unsigned max_bytes) {
  return read_log(*this, vm_folder_log(machine_name, "VBoxStartup.log"), "VBoxStartup.log", text, tail, max_bytes);
}

int VBOX_BASE::read_command_trace(std::string& text, bool tail, unsigned max_bytes) {
  std::string slot;
  current_directory(slot);
  std::string path = slot + "/vbox_trace.txt";
  if (!path_exists(path.c_str())) return ERR_NOT_FOUND;
  read_copy(path, text, tail, max_bytes);
  return 0;
}

void VBOX_BASE::report_hypervisor_logs(bool include_logs) {
  std::string service_log;
  std::string vm_log;
  std::string trace_log;
  std::string startup_log;
  read_service_log(service_log, true, 8192);
  read_vm_log(vm_log, true, 8192);
  read_command_trace(trace_log, true, 8192);
  read_startup_log(startup_log, true, 8192);
  int status = 0;
  poll_exit_status(status);
  if (include_logs) {
    // The VM log holds the guest's own lines: nothing in them may reach a terminal as a control.
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Startup Log:\n\n%s\n"
            "    VM Trace Log:\n\n%s",
            visible_text(service_log, true).c_str(), visible_text(vm_log, true).c_str(),
            visible_text(startup_log, true).c_str(), visible_text(trace_log, true).c_str());
  }
  if (status != 0) fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, static_cast<unsigned int>(status));
  fflush(stderr);
}

void VBOX_BASE::mark_vm_log_before_start() {
  held_vm_log.drop();
  struct stat status;
  start_log_mark = VM_LOG_MARK();
  start_log_mark.taken = true;
  std::string source = vm_folder_log(machine_name, "VBox.log");
  if (source.empty() || stat(source.c_str(), &status) != 0) return;
  start_log_mark.present = true;
  start_log_mark.device = status.st_dev;
  start_log_mark.inode = status.st_ino;
  start_log_mark.size = status.st_size;
  start_log_mark.modified = status.st_mtim;
}

bool VBOX_BASE::vm_log_written_since_start() {
  const VM_LOG_MARK& mark = start_log_mark;
  if (!mark.taken) return true;
  std::string source = vm_folder_log(machine_name, "VBox.log");
  struct stat status;
  if (source.empty() || stat(source.c_str(), &status) != 0) return false;
  return !mark.present || mark.device != status.st_dev || mark.inode != status.st_ino ||
         mark.size != status.st_size || !same_time(mark.modified, status.st_mtim);
}

void VBOX_BASE::read_start_log() {
  if (vm_log_written_since_start()) {
    read_vm_log(vm_log_text, true, VM_LOG_TAIL_BYTES);
  } else {
    vm_log_text.clear();
  }
}

int VBOX_BASE::read_vm_log_process_id(int& pid) {
  std::string source = vm_folder_log(machine_name, "VBox.log");
  if (source.empty() || !vm_log_written_since_start()) return ERR_NOT_FOUND;
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ERR_NOT_FOUND;
  int result = header_process_id(fd, pid);
  close(fd);
  return result;
}

void VBOX_BASE::relay_guest_log() {
  if (vm_process_id <= 0) return;
  std::string source = vm_folder_log(machine_name, "VBox.log");
  int fd = source.empty() ? -1 : open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status;
  if (fstat(fd, &status) == 0) relay_from(*this, fd, status);
  close(fd);
  report_unrelayed_lines(*this);
}

void VBOX_BASE::refresh_vm_log_copy() { refreshed_copy(*this, vm_folder_log(machine_name, "VBox.log"), "VBox.log"); }

void VBOX_BASE::read_vm_log_tail_and_relay() {
  std::string source = vm_folder_log(machine_name, "VBox.log");
  struct stat status;
  int fd = source.empty() ? -1 : held_vm_log.current(source, status);
  if (fd < 0) return;
  off_t from = read_raw_tail_of(fd, status.st_size, VM_LOG_TAIL_BYTES, vm_log_raw);
  tail_text_into(vm_log_raw, VM_LOG_TAIL_BYTES, vm_log_text);
  if (vm_process_id > 0) relay_from(*this, fd, status, &vm_log_raw, from);
  report_unrelayed_lines(*this);
}

int HELD_LOG::current(const std::string& path, struct stat& status) {
  if (stat(path.c_str(), &status) != 0) {
    drop();
    return -1;
  }
  if (fd_ >= 0 && status.st_dev == device_ && status.st_ino == inode_) return fd_;
  drop();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // What was opened counts, should the path have changed again since the stat.
  if (fstat(fd, &status) != 0) {
    close(fd);
    return -1;
  }
  fd_ = fd;
  device_ = status.st_dev;
  inode_ = status.st_ino;
  return fd_;
}

void HELD_LOG::drop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// VirtualBox 5.0 and later name VT-x switched off in the firmware VERR_VMX_MSR_ALL_VMX_DISABLED,
// where older ones said VERR_VMX_MSR_LOCKED_OR_DISABLED.
bool VBOX_BASE::log_shows_extensions_disabled() {
  return contains_any(vm_log_text, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                    "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                                    "VERR_VMX_MSR_ALL_VMX_DISABLED"});
}

bool VBOX_BASE::log_shows_extensions_busy() {
  return contains_any(vm_log_text, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::log_shows_extensions_missing() {
  return contains_any(vm_log_text, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::log_shows_powerup_failure() {
  return contains_any(vm_log_text, {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

// Memory with low physical backing that the host could not give is a shortage too.
bool VBOX_BASE::log_shows_host_memory_shortage() {
  return contains_any(vm_log_text, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY"});
}

bool VBOX_BASE::log_shows_guest_memory_shortage() { return contains_any(vm_log_text, {"EXIT_OUT_OF_MEMORY"}); }
