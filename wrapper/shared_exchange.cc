#include "wrapper/shared_exchange.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/vorna_api.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/wrapper_log.h"
#include "wrapper/guest_files.h"

namespace {

void refuse_name(const std::string& name) {
  wrapper_log("ERROR: Refusing file name '%s' from the job file: it must stay inside the shared directory.",
              name.c_str());
}

void refuse_in(std::string& name) {
  if (!name.empty() && !guest_file_name_ok(name)) {
    refuse_name(name);
    name.clear();
  }
}

template <typename T, typename NAME>
void refuse_in(std::vector<T>& list, NAME name_of) {
  std::vector<T> kept;
  for (T& item : list) {
    if (guest_file_name_ok(name_of(item))) {
      kept.push_back(item);
    } else {
      refuse_name(name_of(item));
    }
  }
  list.swap(kept);
}

// Lines of a trigger file through a 1024-byte buffer: a longer line comes in pieces. The
// message stops at its cap; the rest of the file is not read. The file is closed.
void load_trigger_file(const std::string& name, FILE* file, GUEST_REPORT& report) {
  if (!file) return;
  char line[1024];
  if (fgets(line, sizeof(line), file)) {
    report.value = atoi(line);
    if (fgets(line, sizeof(line), file)) {
      report.notice = atoi(line) != 0;
      while (report.message.size() <= TRIGGER_MESSAGE_MAX_BYTES && fgets(line, sizeof(line), file)) {
        report.message += line;
      }
    }
  }
  fclose(file);
  if (report.message.size() > TRIGGER_MESSAGE_MAX_BYTES) {
    report.message.resize(utf8_cut_length(report.message, TRIGGER_MESSAGE_MAX_BYTES));
    wrapper_log("NOTE: The message in %s was cut at %u bytes.", name.c_str(),
                static_cast<unsigned>(TRIGGER_MESSAGE_MAX_BYTES));
  }
}

// A temporary-exit entry that is not a regular file is logged the first time it is seen.
bool temporary_exit_refusal_logged = false;

double last_periodic_trickle = 0;
// This run wrote trickle_up.xml and has not yet seen it collected.
bool trickle_written = false;

// trickle_up.xml holds one message until the client collects it; writing another over it
// would lose the first, so a new one waits while the last is still there. Only a message of
// this run counts: one left by an earlier run was never announced, so the client never takes
// it, and waiting for it would stop every trickle for good.
bool trickle_pending() {
  if (trickle_written && !path_exists("trickle_up.xml")) trickle_written = false;
  return trickle_written && !vorna_standalone();
}

// A trickle could not be written for the client (a full disk, say): logged once until one is.
bool trickle_failing = false;

int send_trickle(const char* variety, const char* text) {
  int rc = vorna_send_trickle_up(variety, text);
  if (rc == 0) trickle_written = true;
  trickle_failing = rc != 0;
  return rc;
}

}  // namespace

// Start-up logs and drops unsafe names; the guest-file calls below still refuse any such name
// (and an empty one) by themselves.
void refuse_unsafe_file_names(VBOX_JOB& job) {
  refuse_in(job.completion_trigger_file);
  refuse_in(job.temporary_exit_trigger_file);
  refuse_in(job.fraction_done_filename);
  auto plain = [](const std::string& name) -> const std::string& { return name; };
  refuse_in(job.copy_to_shared, plain);
  refuse_in(job.trickle_trigger_file, plain);
  refuse_in(job.intermediate_upload_file,
            [](const INTERMEDIATE_FILE& file) -> const std::string& { return file.file_name; });
}

GUEST_REPORT read_guest_report(const VBOX_JOB& job, bool notice) {
  GUEST_REPORT report;
  report.notice = notice;
  FILE* file = nullptr;
  GUEST_ENTRY completion = open_guest_entry(job.completion_trigger_file, file);
  if (completion == GUEST_ENTRY::OTHER) {
    wrapper_log("ERROR: VM completion file %s is not a regular file; the task ends as failed.",
                job.completion_trigger_file.c_str());
    report.asks = GUEST_REPORT::ASKS::COMPLETION;
    report.value = 1;
    return report;
  }
  if (completion == GUEST_ENTRY::REGULAR) {
    report.asks = GUEST_REPORT::ASKS::COMPLETION;
    load_trigger_file(job.completion_trigger_file, file, report);
    report.value = report.value != 0 ? 1 : 0;
    return report;
  }
  GUEST_ENTRY later = open_guest_entry(job.temporary_exit_trigger_file, file);
  if (later == GUEST_ENTRY::OTHER) {
    if (!temporary_exit_refusal_logged) {
      wrapper_log("ERROR: VM temporary exit file %s is not a regular file; it is ignored.",
                  job.temporary_exit_trigger_file.c_str());
      temporary_exit_refusal_logged = true;
    }
    return report;
  }
  temporary_exit_refusal_logged = false;
  if (later == GUEST_ENTRY::REGULAR) {
    report.asks = GUEST_REPORT::ASKS::TEMPORARY_EXIT;
    load_trigger_file(job.temporary_exit_trigger_file, file, report);
  }
  return report;
}

void drop_temporary_exit_file(const VBOX_JOB& job) {
  delete_guest_file(job.temporary_exit_trigger_file);
}

void load_fraction_done(const VBOX_JOB& job, double& fraction) {
  FILE* file = open_guest_file(job.fraction_done_filename);
  if (!file) return;
  fseek(file, -32, SEEK_END);
  double last = 0;
  char line[256];
  while (fgets(line, sizeof(line), file)) {
    double value;
    // A guest writing "nan" or "inf" must not poison the progress sent to the client.
    if (sscanf(line, "%lf", &value) == 1 && std::isfinite(value)) last = value;
  }
  fclose(file);
  if (last < 0) last = 0;
  if (last > 1) last = 1;
  fraction = last;
}

void pass_trickle_files(const VBOX_JOB& job) {
  for (const std::string& listed : job.trickle_trigger_file) {
    std::string name = listed.substr(0, 255);
    FILE* file = nullptr;
    if (open_guest_entry(name, file) == GUEST_ENTRY::ABSENT) continue;
    if (trickle_pending()) {  // this file and those after it go at a later look
      if (file) fclose(file);
      return;
    }
    // Once a trickle could not be written, the passes that try it again say nothing new.
    if (!trickle_failing) wrapper_log("Reporting a trickle. (%s)", name.c_str());
    std::string text;
    int read = load_guest_stream(file, text, TRICKLE_BODY_MAX_BYTES);
    if (read == ERR_BUFFER_OVERFLOW) {
      wrapper_log("ERROR: trickle trigger file %s is larger than %u bytes; it is not sent.", name.c_str(),
                  static_cast<unsigned>(TRICKLE_BODY_MAX_BYTES));
    } else if (read != 0) {
      wrapper_log("ERROR: can't read trickle trigger file %s", name.c_str());
    } else {
      bool failing = trickle_failing;
      int rc = send_trickle(name.c_str(), text.c_str());
      if (rc) {
        // The guest's file is all there is of the message: it stays for a later look.
        if (!failing) {
          wrapper_log("vorna_send_trickle_up() failed: %s (%d); %s is kept and sent later.", error_text(rc), rc,
                      name.c_str());
        }
        return;
      }
    }
    delete_guest_file(name);
  }
}

void pass_intermediate_uploads(VBOX_JOB& job) {
  for (INTERMEDIATE_FILE& entry : job.intermediate_upload_file) {
    std::string name = entry.file_name.substr(0, 255);
    GUEST_ENTRY kind = guest_entry_kind(name);
    if (kind == GUEST_ENTRY::ABSENT) continue;
    // The client reads what it is asked for as it finds it: a link would hand it a host file.
    if (kind == GUEST_ENTRY::OTHER && !entry.upload_started && !entry.upload_finished) {
      wrapper_log("ERROR: Refusing to upload %s: it is not a regular file.", name.c_str());
      entry.upload_finished = true;
    } else if (!entry.upload_started && !entry.upload_finished) {
      wrapper_log("Reporting an intermediate file. (%s)", name.c_str());
      int rc = vorna_upload_file(name);
      if (rc) {
        wrapper_log("vorna_upload_file() failed: %s", error_text(rc));
        entry.upload_finished = true;
      } else {
        entry.upload_started = true;
      }
    } else if (entry.upload_started && !entry.upload_finished) {
      if (vorna_upload_outcome(name) == 0) {
        wrapper_log("Intermediate file uploaded. (%s)", name.c_str());
        entry.upload_finished = true;
      }
    }
  }
}

void pass_guest_files_before_ending(VBOX_JOB& job) {
  double deadline = monotonic_seconds() + LAST_LOOK_WAIT_SECONDS;
  auto trickle_left = [&job] {
    for (const std::string& name : job.trickle_trigger_file) {
      if (guest_file_exists(name.substr(0, 255))) return true;
    }
    return false;
  };
  pass_trickle_files(job);
  while (trickle_left() && trickle_pending() && monotonic_seconds() < deadline) {
    sleep_seconds(0.1);
    if (!trickle_pending()) pass_trickle_files(job);
  }
  for (const std::string& name : job.trickle_trigger_file) {
    if (!guest_file_exists(name.substr(0, 255))) continue;
    if (trickle_failing) {
      wrapper_log("ERROR: trickle trigger file %s is not sent: the trickle could not be written for the client.",
                  name.c_str());
    } else {
      wrapper_log("ERROR: trickle trigger file %s is not sent: the client has not collected the trickle before it.",
                  name.c_str());
    }
  }
  pass_intermediate_uploads(job);
  vorna_wait_for_notices(deadline - monotonic_seconds());
}

void send_elapsed_trickle(double elapsed_time, double interval) {
  if (interval > elapsed_time - last_periodic_trickle || trickle_pending()) return;
  last_periodic_trickle = elapsed_time;
  wrapper_log("Status Report: Trickle-Up Event.");
  char body[256];
  snprintf(body, sizeof(body), "<cpu_time>%f</cpu_time>", elapsed_time);
  int rc = send_trickle("cpu_time", body);
  if (rc) wrapper_log("Sending Trickle-Up Event failed (%d).", rc);
}

void reset_trickle_state() {
  last_periodic_trickle = 0;
  trickle_written = false;
  trickle_failing = false;
  temporary_exit_refusal_logged = false;
}

void advertise_web_application(int pf_host_port) {
  if (pf_host_port == 0 || path_exists("graphics_app")) return;
  char url[256];
  snprintf(url, sizeof(url), "http://localhost:%d", pf_host_port);
  wrapper_log("Detected: Web Application Enabled (%s)", url);
  vorna_announce_web_graphics(url);
}

void advertise_remote_desktop(int remote_desktop_port) {
  if (remote_desktop_port == 0) return;
  char address[256];
  snprintf(address, sizeof(address), "localhost:%d", remote_desktop_port);
  wrapper_log("Detected: Remote Desktop Enabled (%s)", address);
  vorna_announce_remote_desktop(address);
}
