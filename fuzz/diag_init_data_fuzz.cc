// The diagnostics' early look at init_data.xml (client folder, symbol store, proxy), made
// before the client runtime reads the file properly.
#include <signal.h>

#include <cstdint>
#include <cstring>

#include "diagnostics/diag.h"
#include "fuzz/fuzz_support.h"

namespace {

bool terminated_within(const char* text, size_t size) { return memchr(text, 0, size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_private_directory();
  if (!write_input_file("init_data.xml", data, size)) return 0;
  // The start installs the crash handler; the fuzzer's own handlers must stay in force.
  const int handled[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
  struct sigaction saved[sizeof(handled) / sizeof(handled[0])];
  for (size_t i = 0; i < sizeof(handled) / sizeof(handled[0]); ++i) sigaction(handled[i], nullptr, &saved[i]);
  int rc = diag_start(DIAG_READ_INIT_DATA, "fuzz_stdout", "fuzz_stderr");
  for (size_t i = 0; i < sizeof(handled) / sizeof(handled[0]); ++i) sigaction(handled[i], &saved[i], nullptr);
  diag_stop();
  if (rc != 0) return 0;
  if (!terminated_within(diag_client_dir(), 4096) || !terminated_within(diag_symstore(), 256) ||
      !terminated_within(diag_proxy_address(), 256)) {
    __builtin_trap();
  }
  if (!diag_use_proxy() && *diag_proxy_address()) __builtin_trap();
  return 0;
}
