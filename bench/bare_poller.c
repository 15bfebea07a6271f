/* The least a monitor of a VM can do, as the baseline of bench/run: once a second, on a
 * monotonic deadline, run "VBoxManage -q showvminfo VM --machinereadable" the way the program
 * runs its commands (posix_spawnp, standard input from /dev/null, standard output and error
 * into one pipe, a process group of its own, default signals), read its output to the end and
 * reap it. Nothing else: no threads, no timers, no files.
 *
 *   bare_poller VM SECONDS          polls for SECONDS seconds, then exits with 0
 *   bare_poller VM SECONDS --tick   the same beside a thread that wakes every 0.1 s, as the
 *                                   program's timer thread does (its command says --nologo
 *                                   instead of -q, the same to VBoxManage, so the two pollers'
 *                                   calls can be told apart)
 *   bare_poller --idle              waits until killed (a process to fill the host's table)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double monotonic_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

static void sleep_until(double deadline) {
  struct timespec at;
  at.tv_sec = (time_t)deadline;
  at.tv_nsec = (long)((deadline - (double)at.tv_sec) * 1e9);
  if (at.tv_nsec >= 1000000000L) at.tv_nsec = 999999999L;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) != 0) {
  }
}

static char option_q[] = "-q", option_nologo[] = "--nologo";
static char* quiet = option_q;

static void* tick(void* unused) {
  (void)unused;
  struct timespec tenth = {0, 100000000L};
  for (;;) nanosleep(&tenth, NULL);
  return NULL;
}

static int poll_once(char* vm) {
  char* argv[] = {"VBoxManage", quiet, "showvminfo", vm, "--machinereadable", NULL};
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(ends[1]);
  if (error) {
    close(ends[0]);
    return -1;
  }
  char buffer[4096];
  while (read(ends[0], buffer, sizeof(buffer)) > 0) {
  }
  close(ends[0]);
  int status;
  waitpid(pid, &status, 0);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--idle") == 0) {
    for (;;) pause();
  }
  int ticking = argc == 4 && strcmp(argv[3], "--tick") == 0;
  if (argc != 3 && !ticking) {
    fprintf(stderr, "usage: bare_poller VM SECONDS [--tick] | bare_poller --idle\n");
    return 2;
  }
  if (ticking) {
    pthread_t thread;
    quiet = option_nologo;
    if (pthread_create(&thread, NULL, tick, NULL) != 0) return 1;
  }
  int seconds = atoi(argv[2]);
  double start = monotonic_now();
  for (int pass = 0; pass < seconds; ++pass) {
    if (poll_once(argv[1]) != 0) return 1;
    sleep_until(start + pass + 1);
  }
  return 0;
}
