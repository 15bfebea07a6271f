/*
 * Keeps a run's elapsed and CPU time, two ports and a snapshot name in small files, so that a
 * later run can take them up again. Storing writes the snapshot name first, then the times and
 * ports, then the two port files; each write goes through replace_file, which renames a finished
 * file into place. Loading reads the name and the main file back, checks times and ports against
 * their ranges, and clears the record when the main file is malformed or out of range.
 */
#include "job/vbox_checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "job/tag_reader.h"
#include "job/text_stream.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/wrapper_log.h"

namespace {

CHECKPOINT_REPLACE_HOOK replace_hook = nullptr;

}  // namespace

int replace_file(const char* final_name, const std::function<void(TEXT_STREAM&)>& print) {
  std::string temporary = std::string(final_name) + ".tmp";
  MFILE out;
  if (out.open(temporary.c_str(), "w")) return ERR_FOPEN;
  TEXT_STREAM stream;
  stream.attach_memory_file(&out);
  print(stream);
  // Closing flushes and fsyncs, so the content is on disk before the rename gives it the final
  // name; a failure here drops the temporary file and leaves the old one in place.
  int result = out.close();
  if (result) {
    unlink(temporary.c_str());
    return result;
  }
  // A hook that returns false stops between the two steps: the final file is unchanged and the
  // finished .tmp file stays behind.
  if (replace_hook && !replace_hook(final_name)) return ERR_RENAME;
  if (std::rename(temporary.c_str(), final_name) != 0) {
    unlink(temporary.c_str());
    return ERR_RENAME;
  }
  // The rename itself reaches the disk with the directory.
  int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  return 0;
}

namespace {

// The first port stored stays: with a file already holding 5000, a call with 6000 returns 0 and
// writes nothing. The format must take exactly one int.
int publish_port_once(const char* name, const char* format, int port) {
  if (path_exists(name)) return 0;
  return replace_file(name, [&](TEXT_STREAM& stream) { stream.print(format, port); });
}

}  // namespace

CHECKPOINT_REPLACE_HOOK install_checkpoint_replace_hook(CHECKPOINT_REPLACE_HOOK hook) {
  CHECKPOINT_REPLACE_HOOK previous = replace_hook;
  replace_hook = hook;
  return previous;
}

void VBOX_CHECKPOINT::clear() {
  elapsed_time = 0;
  cpu_time = 0;
  webapi_port = 0;
  remote_desktop_port = 0;
  snapshot_name.clear();
}

namespace {

void parse_snapshot_name(std::string& name) {
  FILE* file = open_file(CHECKPOINT_SNAPSHOT_FILENAME, "r");
  if (!file) return;
  TEXT_STREAM stream;
  stream.attach_file(file);
  TAG_READER reader(&stream);
  std::string read;
  if (reader.open_root("vbox_snapshot")) {
    while (!reader.next_tag()) {
      if (reader.is_tag && reader.tag_equals("/vbox_snapshot")) {
        // The name is handed over only at the closing tag, so a file cut short leaves the caller's
        // name as it was.
        name = read;
        break;
      }
      if (reader.is_tag) reader.take_string("name", read);
    }
  }
  std::fclose(file);
}

bool time_ok(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= CHECKPOINT_TIME_MAX_SECONDS; }

bool port_ok(int port) { return port >= 0 && port <= 65535; }

}  // namespace

int VBOX_CHECKPOINT::load() {
  int rc = parse();
  // Without a checkpoint file nothing is logged and the fields keep what they held.
  if (rc == ERR_FOPEN) return rc;
  if (rc) {
    wrapper_log("ERROR: %s cannot be read (%s); the task goes on as if it had no checkpoint.", CHECKPOINT_FILENAME,
                error_text(rc));
  } else if (!time_ok(elapsed_time) || !time_ok(cpu_time) || !port_ok(webapi_port) ||
             !port_ok(remote_desktop_port)) {
    wrapper_log("ERROR: %s holds values no run can have (elapsed time %g s, CPU time %g s, ports %d and %d); "
                "the task goes on as if it had no checkpoint.",
                CHECKPOINT_FILENAME, elapsed_time, cpu_time, webapi_port, remote_desktop_port);
    rc = ERR_XML_PARSE;
  }
  // Parsing fills the fields as it goes: a file cut off after an elapsed time of 120 fails, yet
  // 120 is already stored and must not survive.
  if (rc) clear();
  return rc;
}

int VBOX_CHECKPOINT::parse() {
  FILE* file = open_file(CHECKPOINT_FILENAME, "r");
  if (!file) return ERR_FOPEN;
  TEXT_STREAM stream;
  stream.attach_file(file);
  TAG_READER reader(&stream);
  int result = ERR_XML_PARSE;
  if (reader.open_root("vbox_checkpoint")) {
    while (!reader.next_tag()) {
      if (!reader.is_tag) {
        wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", reader.tag);
        continue;
      }
      if (reader.tag_equals("/vbox_checkpoint")) {
        result = 0;
        break;
      }
      if (reader.take_double("elapsed_time", elapsed_time)) continue;
      if (reader.take_double("cpu_time", cpu_time)) continue;
      if (reader.take_int("webapi_port", webapi_port)) continue;
      if (reader.take_int("remote_desktop_port", remote_desktop_port)) continue;
      wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", reader.tag);
    }
  }
  std::fclose(file);
  parse_snapshot_name(snapshot_name);
  return result;
}

// A failed step does not stop the later ones. The first failure in writing order is returned,
// while file_result leaves out the two port files and so can be 0 when the return value is not.
int VBOX_CHECKPOINT::store(int* file_result) {
  int named = 0;
  if (snapshot_name.empty()) {
    // A name file left by an earlier store would be loaded as part of this checkpoint.
    if (path_exists(CHECKPOINT_SNAPSHOT_FILENAME) && std::remove(CHECKPOINT_SNAPSHOT_FILENAME) != 0) named = ERR_UNLINK;
  } else {
    // Snapshot names are the program's own ("vorna_" and digits): nothing to escape.
    named = replace_file(CHECKPOINT_SNAPSHOT_FILENAME, [this](TEXT_STREAM& stream) {
      stream.print("<vbox_snapshot>\n    <name>%s</name>\n</vbox_snapshot>\n", snapshot_name.c_str());
    });
  }
  int result = replace_file(CHECKPOINT_FILENAME, [this](TEXT_STREAM& stream) {
    stream.print(
        "<vbox_checkpoint>\n"
        "    <elapsed_time>%f</elapsed_time>\n"
        "    <cpu_time>%f</cpu_time>\n"
        "    <webapi_port>%d</webapi_port>\n"
        "    <remote_desktop_port>%d</remote_desktop_port>\n"
        "</vbox_checkpoint>\n",
        elapsed_time, cpu_time, webapi_port, remote_desktop_port);
  });
  int webapi = publish_port_once(WEBAPI_FILENAME, "<webapi>\n  <host_port>%d</host_port>\n</webapi>\n",
                                 webapi_port);
  int remote_desktop = publish_port_once(
      REMOTE_DESKTOP_FILENAME, "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
      remote_desktop_port);
  if (file_result) *file_result = named ? named : result;
  if (named) return named;
  if (result) return result;
  return webapi ? webapi : remote_desktop;
}

int VBOX_CHECKPOINT::store_times(double elapsed, double cpu, int* file_result) {
  elapsed_time = elapsed;
  cpu_time = cpu;
  return store(file_result);
}
