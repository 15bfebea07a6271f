// The VM controller: the job description plus everything the wrapper does to VirtualBox.
// VBOX_BASE implements what needs no VirtualBox command (log readers, signature tests, the
// version test, orchestration); vboxmanage::VBOX_VM implements the rest with VBoxManage.
// int results are 0, a negative code of lib/error_codes.h, or a VirtualBox result code.
#ifndef TARVANE_VM_VBOX_BASE_H
#define TARVANE_VM_VBOX_BASE_H

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

#include "floppyio/floppyio.h"
#include "job/vbox_job.h"
#include "vm/vbm_runner.h"

// The time stamp at the start of a VBox.log line; compares field by field in this order.
struct GUEST_LOG_STAMP {
  int32_t hours = 0;
  int32_t minutes = 0;
  int32_t seconds = 0;
  int32_t fraction = 0;
};
bool operator<(const GUEST_LOG_STAMP& a, const GUEST_LOG_STAMP& b);

// bring_up's result when the client asked to quit or stopped its heartbeat, or a command of
// the launch was cut short for a request of the client.
constexpr int BRING_UP_CANCELLED = VBOXMANAGE_CANCELLED;
// How much of VBox.log's end the signature tests (vm_log_text) read.
constexpr unsigned VM_LOG_TAIL_BYTES = 8192;
// A relayed guest line longer than this is cut; the relay reads at most the budget a poll.
constexpr unsigned GUEST_LOG_LINE_MAX_BYTES = 4096;
constexpr off_t GUEST_LOG_RELAY_BUDGET_BYTES = off_t(16) << 20;
// Guest lines one run relays into the wrapper log at most (their text and line feeds): a guest
// that floods its log must not fill the slot's disk through stderr.txt. Lines past it are
// counted, and the count is logged when the VM stops and at most once an hour.
constexpr size_t GUEST_LOG_RUN_BUDGET_BYTES = size_t(1) << 20;
constexpr double GUEST_LOG_UNRELAYED_REPORT_SECONDS = 3600;
// How far into VBox.log its "Process ID: " line is looked for.
constexpr off_t VM_LOG_HEADER_MAX_BYTES = off_t(256) << 10;
// No log read holds more in memory (a VBox.log may grow to hundreds of megabytes).
constexpr unsigned LOG_READ_MAX_BYTES = 1u << 20;

// Where the relay of one VM process's guest lines stands in that process's VBox.log.
struct GUEST_LOG_RELAY {
  int pid = 0;  // the VM process; 0 before the first line of this run's VM
  dev_t device = 0;
  ino_t inode = 0;
  off_t offset = 0;    // bytes of that log looked at
  std::string head;    // the start of a line whose line feed has not been read yet
  bool cut = false;    // that line is longer than head holds
};

// What this run relayed of the guest's lines, across VM processes and logs.
struct GUEST_LOG_BUDGET {
  size_t relayed_bytes = 0;
  long long unrelayed_lines = 0;
  long long reported_lines = 0;  // the unrelayed count last logged
  double next_report = 0;        // monotonic seconds; 0 before the first drop
};

// VBox.log as it was when the VM was last started, to tell a log of that start from an older one.
struct VM_LOG_MARK {
  bool taken = false;
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified = {0, 0};
};

// A log kept open across the state polls while its path names the same file: a poll then
// costs one stat of the path instead of an open, a stat and a close.
class HELD_LOG {
 public:
  HELD_LOG() = default;
  HELD_LOG(const HELD_LOG&) = delete;
  HELD_LOG& operator=(const HELD_LOG&) = delete;
  ~HELD_LOG() { drop(); }
  // The descriptor of the file path names now (reopened when that is another file), with its
  // status; -1 when there is none.
  int current(const std::string& path, struct stat& status);
  void drop();

 private:
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

class VBOX_BASE : public VBOX_JOB {
 public:
  std::string vbox_home;         // VirtualBox user home (where VBoxSVC.log lies)
  std::string vbox_install_dir;  // always empty on this platform
  std::string additions_iso;     // absolute path of the default guest additions ISO, or empty
  std::string vbox_version_text;
  std::unique_ptr<FloppyIO::FloppyIO> floppy;  // the floppy channel, once build_vm made or found it
  std::string vm_log_text;       // tail of VBox.log, refreshed by refresh_state while active
  GUEST_LOG_STAMP guest_log_mark;  // newest guest log line already relayed
  GUEST_LOG_RELAY guest_log_relay;
  HELD_LOG held_vm_log;  // VBox.log for the state polls
  std::string vm_log_raw;  // the polls' tail as read; kept so a poll neither allocates nor clears it
  GUEST_LOG_BUDGET guest_log_budget;
  long long guest_log_lines_relayed = 0;  // this process's count, for the guest liveness watch
  VM_LOG_MARK start_log_mark;
  std::string machine_name;      // registered name, and the VM folder in the slot directory
  std::string vm_description;
  std::string target_vm;         // what commands address: machine_name, or a stale VM's UUID
  std::string cpu_count_text;
  std::string disk_file;         // file names relative to the slot directory
  std::string iso_file;
  std::string cache_file;
  std::string floppy_file;
  double peak_cpu_seconds = 0;
  bool vm_paused = false;
  bool network_blocked = false;
  bool vm_active = false;
  bool vm_saving = false;
  bool vm_restoring = false;
  bool vm_crashed = false;
  bool start_confirmed = false;
  bool registration_only = false;
  int remote_desktop_port = 0;
  bool run_headless = true;
  int vm_process_id = 0;
  // vm_process_id as first seen, with its start time then: what tells the VM's process from
  // another that later got the same id.
  int vm_process_seen_id = 0;
  unsigned long long vm_process_start_time = 0;
  // Bound to that process itself, so each pass signals it alone instead of signalling the id
  // and reading its stat line; -1 where the kernel has none.
  int vm_process_handle = -1;
  // In Guru Meditation: not active, yet its process lives on and holds the session, so only a
  // power-off frees the machine.
  bool vm_stuck = false;
  // The last poll read "poweroff" or "aborted": the VM has stopped and will not come online.
  bool vm_stopped = false;
  // The last restore found no snapshot to restore, or restored one that was not the
  // checkpoint's: the VM starts from its disk, and nothing of the checkpoint counts.
  bool restore_found_nothing = false;
  // The snapshot a restore must bring back (the checkpoint's); empty: any, as long as it holds
  // the VM's saved state.
  std::string expected_snapshot_name;
  // The name of the last snapshot this run took.
  std::string last_snapshot_name;
  // The VirtualBox version the version check read; version_known false when it read none.
  bool version_known = false;
  int version_major = 0;
  int version_minor = 0;
  int version_release = 0;

  VBOX_BASE();
  virtual ~VBOX_BASE();
  VBOX_BASE(const VBOX_BASE&) = delete;
  VBOX_BASE& operator=(const VBOX_BASE&) = delete;

  // Host checks: VirtualBox home, version check, guest additions. 0 or the version check's code.
  virtual int prepare_environment() = 0;
  // Creates, registers and configures a new VM. 0; the first failing command's code; -105
  // floppy image; -178 acceleration needed but unusable; the free-port search's code.
  virtual int build_vm() = 0;
  // Registers the settings file already in the slot directory.
  virtual int register_machine() = 0;
  // Snapshots, bandwidth group, controllers, the VM and its media; always 0.
  virtual int unregister_machine(bool delete_media) = 0;
  // Removes a stale VM that still uses the job's disk, or closes stale media.
  virtual int unregister_leftover_machine() = 0;
  // Reads the VM state into the flags. 0; VBOXMANAGE_CANCELLED when the poll was cut short for
  // a request of the client; -148 when no state was read otherwise (a poll longer than
  // STATE_POLL_TIME_LIMIT included). The flags keep their values when none was read.
  virtual int refresh_state(bool log_state) = 0;
  // startvm and 46 one-second polls for the process id. 0, the runner's code, or -182.
  virtual int start_machine() = 0;
  // Stop and wait up to 300 s, then SIGKILL. 0 when stopped (or not active), else the kill's.
  virtual int save_and_halt() = 0;
  virtual int power_down() = 0;
  virtual int pause_machine() = 0;
  virtual int resume_machine() = 0;
  // Snapshot "vorna_<whole seconds>", then older ones deleted.
  virtual int take_checkpoint_snapshot(double elapsed_seconds) = 0;
  virtual int prune_snapshots(bool delete_active) = 0;
  virtual int revert_to_current_snapshot() = 0;
  // Registers or builds the VM as needed, then starts it. 0; -1000 quit or lost heartbeat;
  // -108 with registration_only once the VM exists; -149 a running (or stuck) VM would not
  // power off.
  virtual int bring_up(bool revert_snapshot);
  // A VM whose build an earlier run began and never finished is removed (disks kept), with
  // registered (check_registered's result) telling whether it is registered. Returns that
  // check's result for the VM as it now stands.
  int drop_half_built_machine(int registered);
  // Power off, unregister with the media deleted, then 5 s.
  virtual void tear_down();
  // VirtualBox's logs (include_logs) and the VM's exit status, to standard error.
  virtual void report_hypervisor_logs(bool include_logs);
  virtual void report_hypervisor_status() = 0;
  // New "Guest Log:" lines of the log of the VM process vm_process_id into the wrapper log, each
  // once and with its control characters written out; nothing before that process is known.
  // Reads on from where the last call stopped, at most GUEST_LOG_RELAY_BUDGET_BYTES; relays
  // at most GUEST_LOG_RUN_BUDGET_BYTES in the whole run.
  virtual void relay_guest_log();
  // 0 registered, -161 not registered, else the runner's error.
  virtual int check_registered() = 0;
  // False with a sentence for the user in message when the host cannot run the VM.
  virtual bool check_host_ready(std::string& message) = 0;
  // slot/machine_name/machine_name.vbox exists.
  virtual bool has_settings_file();
  virtual bool check_media_registered() = 0;
  virtual bool has_remote_display_pack() = 0;
  // Substring tests on vm_log_text.
  virtual bool log_shows_extensions_disabled();
  virtual bool log_shows_extensions_busy();
  virtual bool log_shows_extensions_missing();
  virtual bool log_shows_powerup_failure();
  virtual bool log_shows_host_memory_shortage();
  virtual bool log_shows_guest_memory_shortage();
  // The VirtualBox version is strictly newer; false when none was read.
  virtual bool version_above(int major, int minor, int release);
  // 0 with the path, or -161 with path empty.
  virtual int find_guest_additions_image(std::string& path) = 0;
  // The working directory (the slot directory); false when unknown.
  virtual bool current_directory(std::string& path);
  // The first interface VBoxManage lists for bridging: 0 with name, or -161.
  virtual int find_bridge_interface(std::string& name) = 0;
  // Totals over the VM's network devices: 0 with bytes set, or the runner's code.
  virtual int count_bytes_sent(double& bytes) = 0;
  virtual int count_bytes_received(double& bytes) = 0;
  // From VBox.log's "Process ID: ": 0 with vm_process_id set, or -161.
  virtual int find_vm_process_id() = 0;
  // vm_process_id is alive and still the process first seen under that id (its start time is
  // noted at the first call for an id). An id the kernel gave to another process of the host
  // reads as the VM gone, so that process is never signalled.
  bool vm_process_running();
  void drop_vm_process_handle();
  // Non-blocking wait status of the VM process (0 when none); always 0.
  virtual int poll_exit_status(int& status) = 0;
  // CPU seconds of the VM process tree, never less than an earlier answer.
  virtual double vm_cpu_seconds() = 0;
  // Log readers: copy the source into the slot directory, read the copy (the last max_bytes
  // starting at a whole line, with tail; else the first max_bytes, and never more than
  // LOG_READ_MAX_BYTES). 0 even when absent (text untouched);
  // read_command_trace gives -161 without vbox_trace.txt.
  virtual int read_service_log(std::string& text, bool tail, unsigned max_bytes);
  virtual int read_vm_log(std::string& text, bool tail, unsigned max_bytes);
  // Notes VBox.log as it is, just before a start.
  void mark_vm_log_before_start();
  // VBox.log was written since that note (true when none was taken).
  bool vm_log_written_since_start();
  // vm_log_text from the tail of a log written for the last start, or empty when the VM wrote
  // none: an older run's log must not explain this start's failure.
  void read_start_log();
  // The "Process ID: " of VBox.log's header, read as a stream up to that line: 0 with pid,
  // or -161 (also for a log older than the last start).
  int read_vm_log_process_id(int& pid);
  // A state poll's reading of VBox.log, with one opening of it: vm_log_text from its last
  // VM_LOG_TAIL_BYTES (as read_vm_log's tail, untouched when there is no log) and then
  // relay_guest_log's work. The copy in the slot is left for the readers that report the logs.
  void read_vm_log_tail_and_relay();
  // Brings the slot's copy of VBox.log up to date. Besides the log reports, only before the VM's
  // folder goes: a copy made while the VM's own log stays would double a large log on the disk.
  void refresh_vm_log_copy();
  virtual int read_command_trace(std::string& text, bool tail, unsigned max_bytes);
  virtual int read_startup_log(std::string& text, bool tail, unsigned max_bytes);
  virtual int set_network_enabled(bool enabled) = 0;
  virtual int set_cpu_cap(int percent) = 0;
  // Kilobytes per second; 0 means no limit.
  virtual int set_network_limit(int kilobytes) = 0;
  // 0 after using the floppy channel; 1 (nothing done) without enable_floppyio or a channel.
  // Without a channel of this run, the image of a VM from an earlier run is opened as it is.
  virtual int floppy_receive(std::string& data);
  virtual int floppy_send(const std::string& data);
  // Nice value 10 / 0 for the VM process; pid 0 is never touched.
  virtual void lower_vm_priority() = 0;
  virtual void normal_vm_priority() = 0;
  // Not available on this platform: always -148.
  virtual int start_service_process();
  // Forks and executes the VM front end. 0, or -147.
  virtual int start_front_end();
};

#endif
