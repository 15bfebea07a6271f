// Wall-clock time and sleeping behind one replaceable clock, so tests of retries,
// timeouts and pacing advance a fake clock instead of sleeping.
#ifndef TARVANE_LIB_CLOCK_H
#define TARVANE_LIB_CLOCK_H

struct CLOCK {
  virtual ~CLOCK() = default;
  // Seconds since the Unix epoch.
  virtual double now() = 0;
  // One uninterrupted-or-not pause: whole seconds when seconds >= 1, else microseconds.
  // May return early (a signal); callers loop on the deadline.
  virtual void pause(double seconds) = 0;
  // Seconds on a clock that only moves forward at the rate of real time (setting the calendar
  // does not move it), for deadlines. Clocks without one of their own use now().
  virtual double monotonic() { return now(); }
};

// The clock in force; the real one unless a test installed another.
CLOCK& current_clock();
// Installs clock (nullptr restores the real one); returns the previous one. Not owned.
CLOCK* install_clock(CLOCK* clock);

// Current wall-clock time: seconds plus microseconds / 1000000. For time stamps only: every
// wait, deadline and length of time is taken on monotonic_seconds().
double now_seconds();
// Sleeps until 10 ms before monotonic_seconds() + seconds, resuming after interruptions;
// <= 0 returns at once. Steps of the wall clock neither stretch nor cut it.
void sleep_seconds(double seconds);
// The clock's monotonic seconds (an arbitrary origin).
double monotonic_seconds();
// Sleeps until monotonic_seconds() reaches deadline, resuming after interruptions; a deadline
// already passed returns at once.
void sleep_until(double deadline);

#endif
