// Placeholder entry until the driver lands: proves the build and the log line format.
#include "lib/wrapper_log.h"

int main() {
  wrapper_log("tarvane (%d.%d.%d): starting", 7, 5, 26167);
  return 0;
}
