// The client's messages on control_in and heartbeat_in as the timer thread reads them: the
// channel bytes exactly as the client left them (no terminator promised). First byte: the
// runtime options and whether the worker is inside a critical section; the next two bytes:
// how much of the rest fills control_in, the remainder fills heartbeat_in.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "api/runtime.h"
#include "fuzz/fuzz_support.h"

namespace {

void fill(MESSAGE_CHANNEL& channel, const uint8_t* data, size_t size) {
  memset(channel.text, 0, sizeof(channel.text));
  memcpy(channel.text, data, size < sizeof(channel.text) ? size : sizeof(channel.text));
  channel.flag = 1;
}

bool is_flag(int value) { return value == 0 || value == 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t settings = data[0];
  size_t control_size = (static_cast<size_t>(data[1]) << 8 | data[2]) % (size - 2);
  const uint8_t* control = data + 3;
  const uint8_t* heartbeat = control + control_size;
  size_t heartbeat_size = size - 3 - control_size;

  reset_runtime_state();
  vorna_status = CONTROL_STATUS();
  static SHARED_AREA area;
  memset(&area, 0, sizeof(area));
  RUNTIME_STATE& state = runtime_state();
  state.area = &area;
  // Never self_suspend with track_children: that would stop this process's own children.
  state.options.watch_client = 1;
  state.options.obey_control_messages = 1;
  state.options.self_suspend = settings & 1;
  state.critical_depth = (settings & 2) ? 1 : 0;
  fill(area.heartbeat_in, heartbeat, heartbeat_size);
  fill(area.control_in, control, control_size);

  read_heartbeat_channel();
  char message[CHANNEL_TEXT_SIZE];
  if (area.control_in.take(message)) {
    if (memchr(message, 0, sizeof(message)) == nullptr) __builtin_trap();
    std::unique_lock<std::mutex> lock(state.control_lock);
    handle_control_message(message, lock);
  }
  if (area.control_in.flag || area.heartbeat_in.flag) __builtin_trap();  // both taken
  if (!is_flag(vorna_status.suspended) || !is_flag(vorna_status.quit_request) ||
      !is_flag(vorna_status.abort_request) || !is_flag(vorna_status.reread_app_info) ||
      !is_flag(vorna_status.network_suspended)) {
    __builtin_trap();
  }
  if (!std::isfinite(vorna_status.wss.load()) || !std::isfinite(vorna_status.max_wss.load())) __builtin_trap();
  state.area = nullptr;
  return 0;
}
