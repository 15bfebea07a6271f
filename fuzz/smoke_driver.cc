// Runs a fuzz target without libFuzzer: every seed file, then a fixed number of seeded
// pseudo-random mutations of them, so the same inputs run on every build. An input that
// crashes or hangs is written next to where the run started, as <program>.crash.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#if defined(__SANITIZE_ADDRESS__)
#define TARVANE_SANITIZER_REPORTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVANE_SANITIZER_REPORTS 1
#endif
#endif
#ifdef TARVANE_SANITIZER_REPORTS
extern "C" void __sanitizer_set_report_fd(void* fd);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void));
#endif

namespace {

constexpr unsigned HANG_SECONDS = 10;

// Kept for the signal handlers, which may only write what is already there.
std::vector<uint8_t> current_input;
char crash_path[4096];
char current_label[256];
int report_fd = 2;

// Repeats because write() may take only part of the bytes. It gives up on an error, since a
// process about to die has no better place to report one.
void write_all(int fd, const void* bytes, size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Runs inside a signal handler or the sanitizer's death callback, where the heap and stdio may be
// broken or locked. It therefore uses open() and write() on buffers filled before the target was
// called.
void save_current_input() {
  int fd = open(crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_all(fd, current_input.data(), current_input.size());
    close(fd);
  }
  const char* lead = "fuzz smoke: failing input ";
  write_all(report_fd, lead, strlen(lead));
  write_all(report_fd, current_label, strlen(current_label));
  write_all(report_fd, " saved as ", 10);
  write_all(report_fd, crash_path, strlen(crash_path));
  write_all(report_fd, "\n", 1);
}

void on_fatal_signal(int signal_number) {
  if (signal_number == SIGALRM) write_all(report_fd, "fuzz smoke: input hangs\n", 24);
  save_current_input();
  // For a crash signal the default action must be back before raise(), or the signal would enter
  // this handler again instead of ending the process with that signal's status.
  signal(signal_number, SIG_DFL);
  raise(signal_number == SIGALRM ? SIGABRT : signal_number);
}

void install_handlers() {
#ifdef TARVANE_SANITIZER_REPORTS
  // A sanitizer that finds an error may end the process by itself, without one of the signals
  // below, so the input is saved through its callback.
  __sanitizer_set_death_callback(save_current_input);
#endif
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM}) signal(s, on_fatal_signal);
}

// Target messages go to /dev/null; failure reports keep the original standard error.
void silence_target_output() {
  // Asks for a number of 3 or higher so the duplicate cannot take the place of a standard
  // descriptor, and for close-on-exec so child programs do not inherit it.
  report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report_fd < 0 || null_fd < 0) {
    report_fd = 2;
    return;
  }
  dup2(null_fd, 2);
  close(null_fd);
#ifdef TARVANE_SANITIZER_REPORTS
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(report_fd)));
#endif
}

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void run_one(const std::vector<uint8_t>& input, const std::string& label) {
  // The handlers look at this copy and the label, so both must be in place before the target
  // starts.
  current_input = input;
  snprintf(current_label, sizeof(current_label), "%s", label.c_str());
  alarm(HANG_SECONDS);
  LLVMFuzzerTestOneInput(current_input.data(), current_input.size());
  alarm(0);
}

// Every choice is drawn from the one random_, so the same seed, limit and seed list give the same
// sequence of inputs with the same standard library. Adding or removing a draw changes the
// mutations that follow it.
class MUTATOR {
 public:
  MUTATOR(uint32_t seed, size_t max_length) : random_(seed), max_length_(max_length) {}

  // Works on a copy of one seed, with 1 to 4 steps. The limit is applied after the last step, so
  // data may be longer than max_length_ in between.
  std::vector<uint8_t> mutate(const std::vector<std::vector<uint8_t>>& seeds) {
    std::vector<uint8_t> data = seeds[below(seeds.size())];
    int steps = 1 + static_cast<int>(below(4));
    for (int i = 0; i < steps; ++i) step(data, seeds);
    if (data.size() > max_length_) data.resize(max_length_);
    return data;
  }

 private:
  // Gives 0 for an empty range, because n - 1 would wrap around to the largest size_t.
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  void step(std::vector<uint8_t>& data, const std::vector<std::vector<uint8_t>>& seeds) {
    static const char special[] = "<>/&#;\"' \t\n\r0123456789-+.eE?!x[]:=";
    static const char* const words[] = {
        "99999999999999999999999", "-2147483649", "2147483648", "1e400", "-1e400", "nan", "inf",
        "0x7fffffff", "&#", "&#999999999999;", "&amp;", "<![CDATA[", "]]>", "<!--", "-->", "<?xml",
        "/>", "</", "\xff", "%s%n%x", "18446744073709551616", "-0", ".", ""};
    // An insertion point from 0 to data.size() inclusive, so an insert can append and also works
    // on empty data.
    size_t at = below(data.size() + 1);
    switch (below(9)) {
      case 0:
        if (!data.empty()) data[below(data.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:
        if (!data.empty()) data[below(data.size())] = static_cast<uint8_t>(special[below(sizeof(special) - 1)]);
        break;
      case 2:
        data.insert(data.begin() + static_cast<long>(at), static_cast<uint8_t>(below(256)));
        break;
      case 3: {
        // The length is held to what lies behind at: with 10 bytes and at = 7, a draw of 10 is cut
        // to 3, and at the end nothing is erased.
        size_t n = std::min(data.size() - std::min(at, data.size()), 1 + below(16));
        data.erase(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
        break;
      }
      case 4: {  // copy a piece of this or another seed in
        const std::vector<uint8_t>& from = seeds[below(seeds.size())];
        if (from.empty()) break;
        size_t start = below(from.size());
        size_t n = std::min(from.size() - start, 1 + below(64));
        data.insert(data.begin() + static_cast<long>(at), from.begin() + static_cast<long>(start),
                    from.begin() + static_cast<long>(start + n));
        break;
      }
      case 5:
        data.resize(at);
        break;
      case 6: {
        const char* word = words[below(sizeof(words) / sizeof(words[0]))];
        data.insert(data.begin() + static_cast<long>(at), word, word + strlen(word));
        break;
      }
      case 7: {  // a long run, to reach the size limits of fixed buffers
        if (data.empty()) break;
        size_t start = below(data.size());
        size_t n = std::min(data.size() - start, 1 + below(8));
        std::vector<uint8_t> piece(data.begin() + static_cast<long>(start),
                                   data.begin() + static_cast<long>(start + n));
        size_t repeats = 64 + below(4096);
        std::vector<uint8_t> run;
        // Stops at the first size at or above max_length_, so run passes the limit by at most 7
        // bytes. With the default limit, 4159 repeats of 8 bytes make 33272.
        for (size_t i = 0; i < repeats && run.size() < max_length_; ++i) run.insert(run.end(), piece.begin(), piece.end());
        data.insert(data.begin() + static_cast<long>(at), run.begin(), run.end());
        break;
      }
      default:
        if (!data.empty()) data[below(data.size())] = static_cast<uint8_t>(below(256));
        break;
    }
  }

  std::mt19937 random_;
  size_t max_length_;
};

void usage(const char* program) {
  fprintf(stderr, "usage: %s [--mutations=N] [--seed=N] [--max-len=N] [--verbose] SEED_DIR_OR_FILE...\n",
          program);
}

}  // namespace

int main(int argc, char** argv) {
  long mutations = 1000;
  unsigned long seed = 1;
  size_t max_length = 65536;
  bool verbose = false;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--mutations=", 0) == 0) {
      mutations = strtol(arg.c_str() + 12, nullptr, 10);
    } else if (arg.rfind("--seed=", 0) == 0) {
      seed = strtoul(arg.c_str() + 7, nullptr, 10);
    } else if (arg.rfind("--max-len=", 0) == 0) {
      max_length = strtoul(arg.c_str() + 10, nullptr, 10);
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      usage(argv[0]);
      return 2;
    } else {
      inputs.emplace_back(arg);
    }
  }
  if (inputs.empty() || mutations < 0 || max_length == 0) {
    usage(argv[0]);
    return 2;
  }

  std::vector<std::filesystem::path> files;
  for (const auto& input : inputs) {
    std::error_code error;
    if (std::filesystem::is_directory(input, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(input, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      // A path that does not exist lands here too, so the read below reports it instead of it
      // being passed over.
      files.push_back(input);
    }
  }
  std::sort(files.begin(), files.end());  // directory order differs between machines
  // Kept in step with files: seeds[i] is the content of files[i], which the labels below depend
  // on.
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& file : files) {
    std::vector<uint8_t> bytes;
    if (!read_file(file, bytes)) {
      fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
      return 2;
    }
    seeds.push_back(std::move(bytes));
  }
  if (seeds.empty()) {
    fprintf(stderr, "%s: no seed inputs\n", argv[0]);
    return 2;
  }

  std::error_code error;
  std::string program = std::filesystem::path(argv[0]).filename().string();
  std::string start = std::filesystem::current_path(error).string();
  // Built before the first input runs, so the file lands in the starting directory even when a
  // target changes the working directory.
  snprintf(crash_path, sizeof(crash_path), "%s/%s.crash", start.c_str(), program.c_str());
  // Comes after the checks above, whose messages need standard error, and before the handlers,
  // which need the final report_fd.
  if (!verbose) silence_target_output();
  install_handlers();

  // Seeds run at full length; max_length holds for the mutations only.
  for (size_t i = 0; i < seeds.size(); ++i) run_one(seeds[i], "seed " + files[i].string());
  MUTATOR mutator(static_cast<uint32_t>(seed), max_length);
  for (long i = 0; i < mutations; ++i) run_one(mutator.mutate(seeds), "mutation " + std::to_string(i));
  printf("%s: %zu seeds and %ld mutations ran\n", program.c_str(), seeds.size(), mutations);
  return 0;
}
