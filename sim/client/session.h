// One task as a client runs it: lay out the slot, then for each run make the shared area,
// write init_data.xml, start the program and, every 0.1 s until it ends, read its channels,
// send heartbeats and the timeline's requests, collect trickles and serve upload requests.
// After a temporary exit (or a quit it asked for) it starts the program again when allowed.
#ifndef TARVANE_SIM_CLIENT_SESSION_H
#define TARVANE_SIM_CLIENT_SESSION_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/client/init_data_writer.h"
#include "sim/client/process_runner.h"
#include "sim/client/shared_area.h"
#include "sim/client/timeline.h"

struct SESSION_OPTIONS {
  std::string task_dir;  // vbox_job.xml, the disk image and extra files
  std::string slot_dir;  // must exist; laid out by lay_out_slot
  std::string out_dir;   // trickles/ and uploads/ are made here
  std::vector<std::string> command;  // program path, then its arguments
  bool use_mmap = false;             // vorna_mmap_file and shm_key -1 instead of a segment
  bool heartbeats = true;            // false: nothing at all on heartbeat_in
  bool client_pid = false;           // name our pid; heartbeat messages drop "<heartbeat/>"
  double wss = -1;                   // sent in heartbeats when >= 0
  double max_wss = -1;
  std::vector<TIMELINE_ENTRY> timeline;
  double time_limit = 0;             // seconds per run; 0 = none
  double quit_grace = 60;            // after quit or abort, kill when still running
  bool restart = false;
  int max_runs = 1;
  double restart_delay_cap = -1;     // < 0: wait the full delay
  int upload_status = 0;             // written to vorna_ufs_ files
  std::map<std::string, int> upload_status_for;  // per logical name
  bool capture_output = true;        // program output appended to stderr.txt
  INIT_DATA_SETTINGS init;
  const std::atomic<bool>* stop = nullptr;  // set from a signal handler to end the session
};

struct STATUS_REPORT {
  double t = 0;  // seconds since the run started
  std::string text;
  std::map<std::string, double> values;  // every number the message carries, by tag
};

struct CONTROL_SENT {
  double due = 0;   // when the timeline asked for it
  double sent = 0;  // when it went out (later when the channel was still full); -1 never
  std::string action;
  std::string message;
  std::string entry;
};

struct TRICKLE_RECORD {
  double t = 0;
  bool announced = true;  // false: found only after the run ended
  std::string variety;
  std::string body;       // the file after the variety line
  std::string file;       // the collected copy
};

struct UPLOAD_RECORD {
  double t = 0;
  bool announced = true;
  std::string name;
  std::string source;  // where the file was found; empty when missing or refused
  std::string copy;
  int status = 0;      // written to vorna_ufs_<name>
  std::string problem; // "missing", "refused: ..." or empty
};

struct ANNOUNCEMENT {
  double t = 0;
  std::string text;
  std::string kind;  // "web_graphics_url", "remote_desktop_addr" or "other"
  std::string value;
};

// A line of the program's log that begins a stretch the picture names (the VM started, its
// power-off, deregistration, the closing pauses), with the time the client first saw it.
struct LOG_MARK {
  double t = 0;
  std::string kind;  // "vm_started", "power_off", "save_state", "deregister", "removal",
                     // "after_removal" (the first line after the removals), "finish_call"
  std::string line;  // without the date and process-id prefix
};

// A log line without its "2026-01-31 12:00:00 (123): " or "12:00:00 (123): " prefix.
std::string without_log_prefix(const std::string& line);

struct RUN_RECORD {
  int number = 0;
  double start = 0;  // seconds since the session started
  double started_at = 0;  // wall-clock seconds since the epoch when the program was started
  double duration = 0;
  pid_t pid = -1;
  pid_t vm_pid = 0;  // the VM process the program last named in a status message
  int shm_key = -1;
  std::string start_error;  // the program did not start
  PROCESS_END end;
  std::string end_reason;  // "exited", "time_limit", "quit_timeout", "killed", "interrupted"
  bool finished = false;   // vorna_finish_called found
  int finish_status = 0;
  std::string finish_note;
  bool finish_notice = false;
  bool temporary_exit = false;  // vorna_temporary_exit found
  int temporary_delay = 0;
  std::string temporary_reason;
  bool temporary_notice = false;
  double restart_wait = -1;  // seconds waited before the next run; -1 no next run
  int heartbeats_sent = 0;
  int heartbeats_skipped = 0;  // the task had not read the previous one
  std::vector<STATUS_REPORT> status;
  std::vector<CONTROL_SENT> control;
  std::vector<std::string> trickle_notices;
  std::vector<TRICKLE_RECORD> trickles;
  std::vector<UPLOAD_RECORD> uploads;
  std::vector<ANNOUNCEMENT> announcements;
  std::vector<LOG_MARK> log_marks;
};

// The program ended the run for a guest that showed no sign of life: a temporary exit with
// the program's "No sign of life from the guest ..." reason, or the finish with the status the
// program documents for a guest silent again after its restart.
constexpr int SILENT_AGAIN_FINISH_STATUS = 206;
bool ended_by_silence(const RUN_RECORD& run);

struct SESSION_RECORD {
  std::vector<RUN_RECORD> runs;
  // "finished", "temporary_exit", "exited", "crashed", "time_limit", "quit_timeout",
  // "killed", "interrupted" or "start_failed"
  std::string outcome;
  int exit_status = 0;  // of the last run (the finish status when finished)
  int exit_signal = 0;  // the signal that ended the last run; exit_status then means nothing
};

// The status reports of a run whose checkpoint CPU time differs from the one before: where
// the client learns of a checkpoint. cpu carries the figure from run to run; below 0 (the
// session's first run) the first report only sets it.
std::vector<const STATUS_REPORT*> checkpoint_reports(const RUN_RECORD& run, double& cpu);

// Copies the task folder's files into the slot, or writes one-line soft-link files naming the
// real ones for the names in linked (every file when link_all). 0, or -108 with error set.
int lay_out_slot(const std::string& task_dir, const std::string& slot_dir, bool link_all,
                 const std::set<std::string>& linked, std::string& error);

// Called about twice a second and at the end of each run, for the live display.
using PROGRESS_HOOK = std::function<void(const RUN_RECORD&, double elapsed, bool suspended)>;

class CLIENT_SESSION {
 public:
  CLIENT_SESSION(SESSION_OPTIONS options, PROCESS_RUNNER& runner);
  void set_progress_hook(PROGRESS_HOOK hook) { hook_ = std::move(hook); }
  // Runs until the task is over. 0 when it finished with status 0, 1 otherwise, 2 when the
  // session itself failed (area or init_data.xml could not be made); error says why.
  int run(std::string& error);
  const SESSION_RECORD& record() const { return record_; }

 private:
  struct QUEUED {
    CHANNEL channel;
    std::string message;
    int control = -1;  // index into the run's control list
  };

  int one_run(RUN_RECORD& run, std::string& error);
  void tick(RUN_RECORD& run, double t);
  void drain_task_channels(RUN_RECORD& run, double t);
  void fire_timeline(RUN_RECORD& run, double t);
  void send_queued(RUN_RECORD& run, double t);
  void send_heartbeat(RUN_RECORD& run);
  void collect_trickle(RUN_RECORD& run, double t, bool announced);
  void serve_upload_requests(RUN_RECORD& run, double t, bool announced);
  void read_end_markers(RUN_RECORD& run);
  void read_log(RUN_RECORD& run, double t);
  void log_line(RUN_RECORD& run, double t, const std::string& line);
  void remember_checkpoint(RUN_RECORD& run, const STATUS_REPORT& report, double t);
  std::string slot_file(const std::string& name) const;

  SESSION_OPTIONS options_;
  PROCESS_RUNNER& runner_;
  PROGRESS_HOOK hook_;
  SESSION_RECORD record_;
  CLIENT_AREA area_;
  std::vector<bool> fired_;
  std::vector<QUEUED> queue_;
  bool heartbeats_on_ = true;
  bool network_suspended_ = false;
  bool suspended_ = false;
  double quit_sent_ = -1;
  bool kill_requested_ = false;
  double next_heartbeat_ = 1;
  double last_hook_ = -1;
  int trickle_count_ = 0;
  // Elapsed time and CPU time at the task's last checkpoint, handed to the next run.
  double elapsed_before_ = 0;
  double checkpoint_elapsed_ = 0;
  double checkpoint_cpu_ = -1;
  double session_start_ = 0;
  // How far this run's part of stderr.txt has been read, and a line not yet ended.
  off_t log_offset_ = 0;
  std::string log_partial_;
  bool log_overlong_ = false;  // skipping the rest of a line too long to be one of ours
  bool after_removal_ = false;
};

#endif
