// Starts $CARELESS_PARENT_PROGRAM with this program's arguments the way a careless parent
// would leave it: SIGCHLD ignored and SIGCHLD, SIGALRM and SIGTERM blocked (both survive exec).
// Given to the client stand-in as its --program.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

int main(int, char** argv) {
  const char* program = getenv("CARELESS_PARENT_PROGRAM");
  if (!program || !*program) {
    fputs("careless parent: CARELESS_PARENT_PROGRAM is not set\n", stderr);
    return 2;
  }
  signal(SIGCHLD, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal_number : {SIGCHLD, SIGALRM, SIGTERM}) sigaddset(&blocked, signal_number);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  argv[0] = const_cast<char*>(program);
  execv(program, argv);
  perror("careless parent: execv");
  return 127;
}
