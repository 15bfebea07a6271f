// The program's timers and nothing else, for comparison with its measured cost: a thread that
// wakes every 0.1 s, SIGALRM every 0.1 s handled on the main thread, and a main thread that
// sleeps out one-second passes. Prints its own CPU seconds per second of wall time.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "lib/clock.h"

namespace {

volatile sig_atomic_t snapshots = 0;

void on_alarm(int) {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) snapshots = snapshots + 1;
}

void* wake_every_tenth(void*) {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  for (;;) sleep_seconds(0.1);
  return nullptr;
}

double process_cpu() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 10;
  if (seconds <= 0) return 2;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, wake_every_tenth, nullptr) != 0) return 1;
  struct sigaction action = {};
  action.sa_handler = on_alarm;
  sigaction(SIGALRM, &action, nullptr);
  struct itimerval every_tenth = {{0, 100000}, {0, 100000}};
  setitimer(ITIMER_REAL, &every_tenth, nullptr);

  double start_cpu = process_cpu();
  double start = now_seconds();
  for (int pass = 1; pass <= seconds; ++pass) {
    double pause = start + pass - now_seconds();
    if (pause > 0) sleep_seconds(pause);
  }
  printf("%.6f\n", (process_cpu() - start_cpu) / (now_seconds() - start));
  fflush(stdout);
  _Exit(0);
}
