#include "lib/clock.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>

namespace {

struct REAL_CLOCK : CLOCK {
  double now() override {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1000000.0;
  }
  double monotonic() override {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
  }
  void pause(double seconds) override {
    if (seconds >= 1) {
      // Converting a value beyond unsigned's range is undefined; nobody waits 136 years.
      sleep(seconds < UINT_MAX ? static_cast<unsigned>(seconds) : UINT_MAX);
    } else {
      usleep(static_cast<useconds_t>(std::fmod(seconds * 1000000, 1000000)));
    }
  }
};

REAL_CLOCK real_clock;
std::atomic<CLOCK*> active{&real_clock};

}  // namespace

CLOCK& current_clock() { return *active.load(std::memory_order_acquire); }

CLOCK* install_clock(CLOCK* clock) {
  return active.exchange(clock ? clock : &real_clock, std::memory_order_acq_rel);
}

double now_seconds() { return current_clock().now(); }

void sleep_seconds(double seconds) {
  CLOCK& clock = current_clock();
  // On the monotonic clock: a wall clock set back would otherwise stretch the sleep by the step.
  double deadline = clock.monotonic() + seconds - 0.01;
  double remaining = seconds;
  while (remaining > 0) {
    clock.pause(remaining);
    remaining = deadline - clock.monotonic();
  }
}

double monotonic_seconds() { return current_clock().monotonic(); }

void sleep_until(double deadline) {
  CLOCK& clock = current_clock();
  for (double remaining = deadline - clock.monotonic(); remaining > 0; remaining = deadline - clock.monotonic()) {
    clock.pause(remaining);
  }
}
