// The wrapper's side of the files the guest drops into "shared/": completion and
// temporary-exit triggers, progress, trickles and intermediate uploads, plus the periodic
// trickle and the two address announcements towards the client.
#ifndef TARVANE_WRAPPER_SHARED_EXCHANGE_H
#define TARVANE_WRAPPER_SHARED_EXCHANGE_H

#include <string>

#include "job/vbox_job.h"

// What is read of the guest's files, at most. A longer trigger message is cut, a longer
// trickle is not sent (half a message would be garbage to the project); both are logged.
constexpr size_t TRIGGER_MESSAGE_MAX_BYTES = 4096;
constexpr size_t TRICKLE_BODY_MAX_BYTES = 65536;

// Drops every name of the job that would reach outside "shared/" (absolute, or with a ".."
// component), logging each, so neither the guest exchange nor the start-up copies can touch
// other host files through them.
void refuse_unsafe_file_names(VBOX_JOB& job);

// What the guest's trigger files said in one pass. Each is opened once, or found absent; the
// completion file comes first, and the temporary-exit file is read only without one.
struct GUEST_REPORT {
  enum class ASKS { NOTHING, COMPLETION, TEMPORARY_EXIT };
  ASKS asks = ASKS::NOTHING;
  int value = 0;  // the exit status reduced to 0 or 1, or the delay as written (0 when unreadable)
  bool notice = false;
  std::string message;  // cut at TRIGGER_MESSAGE_MAX_BYTES
};

// The guest's files are taken only as regular files. A completion entry of another kind (a
// link, a directory, a FIFO) still ends the task, as a failure (status 1, logged): its status
// cannot be read. A temporary-exit entry of another kind is ignored as if absent, logged once.
// notice is the flag's value unless a second line of the file says.
GUEST_REPORT read_guest_report(const VBOX_JOB& job, bool notice = false);
void drop_temporary_exit_file(const VBOX_JOB& job);

// Leaves fraction unchanged when the file cannot be opened.
void load_fraction_done(const VBOX_JOB& job, double& fraction);

void pass_trickle_files(const VBOX_JOB& job);
void pass_intermediate_uploads(VBOX_JOB& job);
// An ending's last look, before it is recorded: the trickles and uploads the guest left since
// the last tenth pass are handed to the client, which uploads requested files of an ended task
// too. It waits at most LAST_LOOK_WAIT_SECONDS in all: for the client to collect each trickle
// before the next, and for the runtime to announce them; no upload status is awaited. Harmless
// to repeat: sent trickle files are gone, and an upload asked for again is uploaded again.
constexpr double LAST_LOOK_WAIT_SECONDS = 5;
void pass_guest_files_before_ending(VBOX_JOB& job);
void send_elapsed_trickle(double elapsed_time, double interval);
// Forgets the last periodic trickle, this run's uncollected message and the refusals already
// logged (tests only; a process starts with none).
void reset_trickle_state();

// pf_host_port is the port the controller holds after the launch.
void advertise_web_application(int pf_host_port);
void advertise_remote_desktop(int remote_desktop_port);

#endif
