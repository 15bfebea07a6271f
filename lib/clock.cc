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
      // The remainder keeps the argument below one million microseconds; 0.49 s becomes about
      // 490000.
      usleep(static_cast<useconds_t>(std::fmod(seconds * 1000000, 1000000)));
    }
  }
};

// Never destroyed: the timer thread may still read the clock while exit() runs the static
// destructors, and a destroyed clock would be a pure virtual call (an abort for an exit status).
CLOCK& real_clock() {
  static CLOCK* const clock = new REAL_CLOCK;
  return *clock;
}

std::atomic<CLOCK*> active{nullptr};  // none installed: the real clock

}  // namespace

CLOCK& current_clock() {
  CLOCK* clock = active.load(std::memory_order_acquire);
  return clock ? *clock : real_clock();
}

CLOCK* install_clock(CLOCK* clock) {
  CLOCK* previous = active.exchange(clock, std::memory_order_acq_rel);
  return previous ? previous : &real_clock();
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
