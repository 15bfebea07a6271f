#include "wrapper/client_requests.h"

#include <atomic>

#include "api/vorna_api.h"
#include "lib/clock.h"
#include "vm/child_runner.h"

namespace {

// When the driver took the request up; negative before.
std::atomic<double> taken_up_at{-1};
std::atomic<bool> ending{false};

class CLIENT_REQUEST_WATCH : public CHILD_WATCH {
 public:
  bool stop_waiting() override { return client_request_pressing(); }
};

CLIENT_REQUEST_WATCH watch;

}  // namespace

bool client_request_pressing() {
  if (!vorna_status.quit_request && !vorna_status.abort_request && !vorna_status.no_heartbeat) return false;
  if (ending.load(std::memory_order_acquire)) return false;
  double since = taken_up_at.load(std::memory_order_acquire);
  return since < 0 || monotonic_seconds() - since >= OBEY_LIMIT;
}

void watch_client_requests() {
  taken_up_at.store(-1, std::memory_order_release);
  ending.store(false, std::memory_order_release);
  install_child_watch(&watch);
}

void client_request_taken_up() {
  double unset = -1;
  // The first take-up counts: a second request during the handling gets no more time.
  taken_up_at.compare_exchange_strong(unset, monotonic_seconds(), std::memory_order_acq_rel);
}

void ending_under_way() { ending.store(true, std::memory_order_release); }
