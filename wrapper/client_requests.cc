#include "wrapper/client_requests.h"

#include <atomic>

#include "api/vorna_api.h"
#include "vm/child_runner.h"

namespace {

std::atomic<bool> taken_up{false};

class CLIENT_REQUEST_WATCH : public CHILD_WATCH {
 public:
  bool stop_waiting() override { return client_request_waiting(); }
};

CLIENT_REQUEST_WATCH watch;

}  // namespace

bool client_request_waiting() {
  if (taken_up.load(std::memory_order_acquire)) return false;
  return vorna_status.quit_request || vorna_status.abort_request || vorna_status.no_heartbeat;
}

void watch_client_requests() {
  taken_up.store(false, std::memory_order_release);
  install_child_watch(&watch);
}

void client_request_taken_up() { taken_up.store(true, std::memory_order_release); }
