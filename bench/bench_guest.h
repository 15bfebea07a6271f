// The guest both performance checks run: a boot that leaves a VirtualBox log of a few hundred
// kilobytes (configuration and device lines), then a line a second, then what the caller adds.
#ifndef TARVANE_BENCH_BENCH_GUEST_H
#define TARVANE_BENCH_BENCH_GUEST_H

#include <cstdio>
#include <string>

// A VirtualBox log after boot holds this many lines; the per-pass log reads must not grow with it.
constexpr int BENCH_BOOT_LOG_LINES = 2000;

inline std::string bench_guest_script(int seconds, const std::string& ending) {
  std::string script = "#!tarvane-sim-guest\n";
  char line[160];
  for (int i = 0; i < BENCH_BOOT_LOG_LINES; ++i) {
    snprintf(line, sizeof(line),
             "rawlog 00:00:%02d.%06d VMM: device and configuration line %04d of the boot log, padded to "
             "a typical length\n",
             i / 100 % 60, i, i);
    script += line;
  }
  for (int second = 1; second <= seconds; ++second) {
    snprintf(line, sizeof(line), "sleep 1\nlog bench guest: second %d\n", second);
    script += line;
  }
  return script + ending;
}

#endif
