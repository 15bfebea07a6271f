/*
 * Turns the worker's trickle and upload calls into a file in the slot plus a flag, and tells the
 * client about the flags in a single message. The senders write the file first and set the flag
 * last, so an announcement finds the file in place. send_upload_notices takes the flags, posts to
 * trickle_up_out and sets them again when the post is refused. Answers come back as status files,
 * which handle_upload_file_status gathers into a list that vorna_upload_outcome searches, both
 * under upload_lock.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/resolve_path.h"
#include "api/runtime.h"
#include "lib/clock.h"
#include "lib/error_codes.h"
#include "lib/filesys.h"
#include "lib/str_util.h"

namespace {

constexpr const char* STATUS_PREFIX = "vorna_ufs_";
constexpr size_t STATUS_PREFIX_LENGTH = 10;
constexpr size_t NAME_SIZE = 256;

// The integer after "<status>" in line, when it converts without error.
bool status_in_line(const char* line, int& status) {
  const char* tag = strstr(line, "<status>");
  if (!tag) return false;
  const char* digits = tag + strlen("<status>");
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(digits, &end, 10);
  // strtoll stops at the first character that is no digit: "0</status>" gives 0, while "soon"
  // converts nothing and leaves end at digits. The range test must precede the cast, as 3000000000
  // fits a long long but not an int.
  if (errno != 0 || end == digits || value < INT_MIN || value > INT_MAX) return false;
  status = static_cast<int>(value);
  return true;
}

}  // namespace

int vorna_send_trickle_up(const char* variety, const char* text) {
  FILE* file = open_file("trickle_up.xml", "wb");
  if (!file) return ERR_FOPEN;
  bool written = fprintf(file, "<variety>%s</variety>\n", variety) >= 0;
  size_t length = strlen(text);
  if (written && length) written = fwrite(text, 1, length, file) == length;
  // fclose flushes what is still buffered, so a full disk may show only here. It runs after a
  // failed write too, to release the file.
  bool closed = fclose(file) == 0;
  if (!written || !closed) {
    // What a full disk cut short must not be taken by the client as the message.
    unlink("trickle_up.xml");
    return ERR_WRITE;
  }
  runtime_state().have_new_trickle_up = true;
  return 0;
}

int vorna_upload_file(const std::string& name) {
  std::string physical;
  int result = vorna_resolve_path(name.c_str(), physical);
  if (result != 0) return result;
  std::string request = std::string("vorna_ufr_") + name;
  FILE* file = open_file(request.c_str(), "w");
  if (!file) return ERR_FOPEN;
  fclose(file);
  RUNTIME_STATE& state = runtime_state();
  state.have_new_upload_file = true;
  // Lets the timer pass read trickle_down_in, where the client announces its answer.
  state.poll_trickle_down = true;
  return 0;
}

void handle_upload_file_status() {
  RUNTIME_STATE& state = runtime_state();
  DIRECTORY_LISTING listing(".");
  std::string entry;
  char prefix[64];
  while (listing.next_entry(entry)) {
    if (entry.compare(0, STATUS_PREFIX_LENGTH, STATUS_PREFIX) != 0) continue;
    char buffer[NAME_SIZE];
    copy_bounded(buffer, entry.c_str(), sizeof(buffer));
    // Saved now because buffer is reused below for the file's first line.
    std::string logical(buffer + STATUS_PREFIX_LENGTH);
    FILE* file = open_file(buffer, "r");
    if (!file) {
      fprintf(stderr, "%s handle_file_upload_status: can't open %s\n", timestamp_prefix(prefix, sizeof(prefix)),
              buffer);
      continue;
    }
    bool read = fgets(buffer, sizeof(buffer), file) != nullptr;
    fclose(file);
    // An empty file has no line to show, so the message below prints its name instead.
    if (!read) copy_bounded(buffer, entry.c_str(), sizeof(buffer));
    int status;
    if (read && status_in_line(buffer, status)) {
      std::lock_guard<std::mutex> hold(state.upload_lock);
      state.upload_statuses.push_back(UPLOAD_STATUS_ENTRY{logical, status});
      continue;
    }
    fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n", timestamp_prefix(prefix, sizeof(prefix)),
            buffer);
  }
}

int vorna_upload_outcome(const std::string& name) {
  RUNTIME_STATE& state = runtime_state();
  std::lock_guard<std::mutex> hold(state.upload_lock);
  // Oldest entry first: a later answer for the same name does not replace the first.
  for (const UPLOAD_STATUS_ENTRY& entry : state.upload_statuses) {
    if (entry.name == name) return entry.status;
  }
  return ERR_NOT_FOUND;
}

void vorna_wait_for_notices(double seconds) {
  RUNTIME_STATE& state = runtime_state();
  double deadline = monotonic_seconds() + seconds;
  // Ends when both flags are clear. The deadline is tested before each sleep, so the wait can
  // overrun by one sleep of 0.1 s.
  while (!state.standalone && state.area && state.timer_running &&
         (state.have_new_trickle_up || state.have_new_upload_file) && monotonic_seconds() < deadline) {
    sleep_seconds(0.1);
  }
}

void send_upload_notices() {
  RUNTIME_STATE& state = runtime_state();
  if (state.standalone || !state.area) return;
  // Each flag is taken before the post, so a request the worker makes meanwhile stays set for
  // the next notice instead of being cleared unannounced.
  bool trickle = state.have_new_trickle_up.exchange(false);
  bool upload = state.have_new_upload_file.exchange(false);
  if (!(trickle || upload)) return;
  char notice[64] = "";
  if (trickle) append_bounded(notice, "<have_new_trickle_up/>\n", sizeof(notice));
  if (upload) append_bounded(notice, "<have_new_upload_file/>\n", sizeof(notice));
  if (state.area->trickle_up_out.post(notice)) return;
  if (trickle) state.have_new_trickle_up = true;
  if (upload) state.have_new_upload_file = true;
}
