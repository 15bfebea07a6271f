/*
 * Writes a snapshot of the task's progress and client flags to graphics_status.xml, and passes two
 * announced texts to the client over one channel. Announcing only stores the text and marks it
 * pending; send_graphics_announcements later formats and posts it if the channel is empty. A text
 * that finds the channel occupied stays pending for a later call.
 */
#include <cstdio>

#include "api/runtime.h"
#include "lib/clock.h"
#include "lib/filesys.h"
#include "lib/str_util.h"

namespace {

// Standalone runs drop the text. A new value replaces one not yet sent, so only the latest goes
// out.
void announce(char* text, std::atomic<bool>& pending, const char* value) {
  RUNTIME_STATE& state = runtime_state();
  if (state.standalone) return;
  std::lock_guard<std::mutex> hold(state.announcement_lock);
  // The buffer behind text must hold at least 256 bytes, as its real size is not known here.
  copy_bounded(text, value, 256);
  pending = true;
}

// Posts the pending text once the slot is empty.
void send(MESSAGE_CHANNEL& channel, char* text, std::atomic<bool>& pending, const char* format) {
  RUNTIME_STATE& state = runtime_state();
  if (!pending || channel.has_message()) return;
  char message[CHANNEL_TEXT_SIZE];
  {
    // Formatting and clearing the flag share one hold of the lock: an announcement arriving later
    // sets pending again and is not lost.
    std::lock_guard<std::mutex> hold(state.announcement_lock);
    snprintf(message, sizeof(message), format, text);
    pending = false;
  }
  channel.post(message);
}

}  // namespace

// Each call replaces the previous snapshot. A file that cannot be opened is passed over, and the
// result is 0 either way.
int vorna_store_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
  FILE* file = open_file("graphics_status.xml", "w");
  if (!file) return 0;
  fprintf(file,
          "<graphics_status>\n"
          "    <updated_time>%f</updated_time>\n"
          "    <cpu_time>%f</cpu_time>\n"
          "    <elapsed_time>%f</elapsed_time>\n"
          "    <fraction_done>%f</fraction_done>\n"
          "    <vorna_status>\n"
          "        <no_heartbeat>%d</no_heartbeat>\n"
          "        <suspended>%d</suspended>\n"
          "        <quit_request>%d</quit_request>\n"
          "        <abort_request>%d</abort_request>\n"
          "        <network_suspended>%d</network_suspended>\n"
          "    </vorna_status>\n"
          "</graphics_status>\n",
          now_seconds(), cpu_time, elapsed_time, fraction_done, vorna_status.no_heartbeat.load(),
          vorna_status.suspended.load(), vorna_status.quit_request.load(), vorna_status.abort_request.load(),
          vorna_status.network_suspended.load());
  fclose(file);
  return 0;
}

void vorna_announce_web_graphics(const char* url) {
  RUNTIME_STATE& state = runtime_state();
  announce(state.web_graphics_url, state.web_graphics_pending, url);
}

void vorna_announce_remote_desktop(const char* address) {
  RUNTIME_STATE& state = runtime_state();
  announce(state.remote_desktop_addr, state.remote_desktop_pending, address);
}

void send_graphics_announcements() {
  RUNTIME_STATE& state = runtime_state();
  if (!state.area) return;
  // The web address goes first, so it gets the empty channel when both texts are pending.
  send(state.area->gfx_out, state.web_graphics_url, state.web_graphics_pending,
       "<web_graphics_url>%s</web_graphics_url>");
  send(state.area->gfx_out, state.remote_desktop_addr, state.remote_desktop_pending,
       "<remote_desktop_addr>%s</remote_desktop_addr>");
}
