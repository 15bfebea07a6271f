// A VBoxManage that misbehaves for one chosen command: put first on PATH (as "VBoxManage") in
// front of the VirtualBox stand-in, it runs the stand-in ($BADVBM_REAL) for every other call.
//
// $VBOX_USER_HOME/badvbm.conf holds one rule: "<answer> <times> <pattern>", the pattern a shell
// glob over the arguments after -q joined by blanks (as the stand-in's fault rules); times is
// once or always, or once-started or always-started to count only from the first startvm on.
// Answers, none of which does what was asked:
//   empty     no output, exit status 1
//   binary    4 KiB of bytes that are neither text nor a result code, exit status 1
//   nul       NUL bytes, then VirtualBox's error text with its result code, exit status 1
//   huge      100 MB of output without a result code, exit status 1
//   codeless  an error line without a result code, exit status 1
//   hang      never answers (until killed)
//   missing   VBoxManage disappears from PATH from this call on: $BADVBM_LINK, the link that
//             put this program there, is removed (exit status 127 now)
// Every answer given is appended to $VBOX_USER_HOME/badvbm-answers.txt as the answer, the number
// of lines the stand-in's journal had then, and the arguments, separated by tabs.
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string read_small_file(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return text;
  char piece[512];
  size_t n;
  while ((n = fread(piece, 1, sizeof(piece), file)) > 0) text.append(piece, n);
  fclose(file);
  return text;
}

void write_all(const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(1, bytes, size);
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

void record(const std::string& home, const std::string& answer, const std::vector<std::string>& args) {
  std::string journal = read_small_file(home + "/simvbox-journal.txt");
  size_t lines = 0;
  for (char c : journal) lines += c == '\n';
  std::string line = answer + "\t" + std::to_string(lines);
  for (const std::string& arg : args) line += "\t" + arg;
  line += "\n";
  int fd = open((home + "/badvbm-answers.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) {
  }
  close(fd);
}

// True for the call that may answer badly: always, or only the first matching one.
bool take_turn(const std::string& home, const std::string& times) {
  bool after_start = times.size() > 8 && times.compare(times.size() - 8, 8, "-started") == 0;
  if (after_start && access((home + "/badvbm-started").c_str(), F_OK) != 0) return false;
  if (times == "always" || times == "always-started") return true;
  int fd = open((home + "/badvbm-fired").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

[[noreturn]] void run_stand_in(char** argv) {
  const char* real = getenv("BADVBM_REAL");
  if (!real || !*real) {
    fputs("bad VBoxManage: BADVBM_REAL is not set\n", stderr);
    _exit(2);
  }
  execv(real, argv);
  perror(real);
  _exit(2);
}

int answer(const std::string& kind, char** argv) {
  if (kind == "empty") return 1;
  if (kind == "binary") {
    // Bytes from a fixed generator, with '(' left out so no "(0x" can appear.
    std::string bytes(4096, '\0');
    unsigned state = 12345;
    for (char& c : bytes) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 16);
      if (c == '(') c = '\x80';
    }
    write_all(bytes.data(), bytes.size());
    return 1;
  }
  if (kind == "nul") {
    std::string text(512, '\0');
    text += "VBoxManage: error: The object is not ready\n"
            "VBoxManage: error: Details: code E_FAIL (0x80004005), component SessionMachine, interface IMachine\n";
    write_all(text.data(), text.size());
    return 1;
  }
  if (kind == "huge") {
    std::string block(1 << 20, 'x');
    for (size_t i = 80; i < block.size(); i += 81) block[i] = '\n';
    for (int i = 0; i < 100; ++i) write_all(block.data(), block.size());
    return 1;
  }
  if (kind == "codeless") {
    const char text[] = "VBoxManage: error: The operation could not be completed\n";
    write_all(text, sizeof(text) - 1);
    return 1;
  }
  if (kind == "hang") {
    for (;;) pause();
  }
  if (kind == "missing") {
    // This call was found; the ones after it are not.
    if (const char* link = getenv("BADVBM_LINK")) unlink(link);
    return 127;
  }
  run_stand_in(argv);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const char* home_variable = getenv("VBOX_USER_HOME");
  std::string home = home_variable ? home_variable : "";
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> after_options = args;
  if (!after_options.empty() && after_options[0] == "-q") after_options.erase(after_options.begin());
  std::string joined;
  for (const std::string& arg : after_options) joined += (joined.empty() ? "" : " ") + arg;

  if (!home.empty() && !after_options.empty() && after_options[0] == "startvm") {
    close(open((home + "/badvbm-started").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  std::string rule = read_small_file(home + "/badvbm.conf");
  while (!rule.empty() && (rule.back() == '\n' || rule.back() == ' ')) rule.pop_back();
  size_t first = rule.find(' ');
  size_t second = first == std::string::npos ? std::string::npos : rule.find(' ', first + 1);
  if (home.empty() || second == std::string::npos) run_stand_in(argv);
  std::string kind = rule.substr(0, first);
  std::string times = rule.substr(first + 1, second - first - 1);
  std::string pattern = rule.substr(second + 1);
  if (fnmatch(pattern.c_str(), joined.c_str(), 0) != 0 || !take_turn(home, times)) run_stand_in(argv);
  record(home, kind, after_options);
  return answer(kind, argv);
}
