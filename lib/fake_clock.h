// Test clock: time moves only when the code under test pauses or the test advances it; the
// wall clock alone moves when the test steps it, as a clock set by hand or by NTP does.
#ifndef TARVANE_LIB_FAKE_CLOCK_H
#define TARVANE_LIB_FAKE_CLOCK_H

#include <cmath>
#include <mutex>
#include <vector>

#include "lib/clock.h"

class FAKE_CLOCK : public CLOCK {
 public:
  explicit FAKE_CLOCK(double start = 1000000.0) : now_(start), monotonic_(start) { previous_ = install_clock(this); }
  ~FAKE_CLOCK() override { install_clock(previous_); }
  FAKE_CLOCK(const FAKE_CLOCK&) = delete;
  FAKE_CLOCK& operator=(const FAKE_CLOCK&) = delete;

  double now() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return now_;
  }
  double monotonic() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return monotonic_;
  }
  // Records each pause and advances time by it, truncated the way the real primitives are.
  void pause(double seconds) override {
    std::lock_guard<std::mutex> hold(mutex_);
    double step = seconds >= 1 ? std::floor(seconds) : std::fmod(seconds * 1000000, 1000000) / 1000000;
    if (interrupt_after_ > 0 && step > interrupt_after_) step = interrupt_after_;
    pauses_.push_back(step);
    now_ += step + wall_step_;
    monotonic_ += step;
    wall_step_ = 0;
  }
  void advance(double seconds) {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ += seconds;
    monotonic_ += seconds;
  }
  // Sets the wall clock seconds ahead (behind when negative); monotonic time stays.
  void step_wall(double seconds) {
    std::lock_guard<std::mutex> hold(mutex_);
    now_ += seconds;
  }
  // The same during the next pause of the code under test.
  void step_wall_in_next_pause(double seconds) {
    std::lock_guard<std::mutex> hold(mutex_);
    wall_step_ = seconds;
  }
  // Every later pause returns after at most this many seconds, as if a signal woke it.
  void interrupt_pauses_after(double seconds) {
    std::lock_guard<std::mutex> hold(mutex_);
    interrupt_after_ = seconds;
  }
  std::vector<double> pauses() {
    std::lock_guard<std::mutex> hold(mutex_);
    return pauses_;
  }
  double total_paused() {
    std::lock_guard<std::mutex> hold(mutex_);
    double sum = 0;
    for (double p : pauses_) sum += p;
    return sum;
  }

 private:
  std::mutex mutex_;
  double now_;
  double monotonic_;
  double interrupt_after_ = 0;
  double wall_step_ = 0;
  std::vector<double> pauses_;
  CLOCK* previous_;
};

#endif
