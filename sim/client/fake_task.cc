// A scripted stand-in for the task program, for the client stand-in's own tests. Each
// argument is one step, run in order; "run N: step" runs only in the Nth start in this slot.
// Everything it receives from the client is logged to fake_task.log in the slot, one line per
// message: seconds since start, channel, text (line ends written as \n).
//
//   attach                          read init_data.xml and attach the SysV segment or
//                                   vorna_mmap_file; then read heartbeat_in, control_in and
//                                   trickle_down_in every 20 ms (quit exits 0, abort
//                                   finishes with 194, unless ignore_control came first)
//   ignore_control                  keep running on quit and abort
//   status CPU FRACTION [CKPT_CPU]  post a status report on status_out
//   sleep SECONDS
//   wait TEXT [TIMEOUT]             until a message containing TEXT arrived (exit 4 if not)
//   trickle VARIETY BODY...         write trickle_up.xml and announce it
//   upload NAME shared|slot|none CONTENT...   place the file, request its upload, announce it
//   gfx TEXT...                     post on gfx_out
//   log TEXT...                     a line on standard error
//   write FILE CONTENT...           a file relative to the slot
//   finish STATUS [NOTICE NOTE...]  vorna_finish_called, then exit with STATUS
//   temporary_exit DELAY [NOTICE REASON...]   vorna_temporary_exit, then exit 0
//   exit STATUS | hang | crash
// In texts, \n stands for a line end.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock.h"

namespace {

unsigned char* area = nullptr;
double started = 0;
std::mutex lock;
std::vector<std::string> received;
std::atomic<bool> obey{true};
FILE* log_file = nullptr;

void log_line(const std::string& channel, const std::string& text) {
  std::string flat;
  for (char c : text) flat += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::lock_guard<std::mutex> hold(lock);
  if (log_file == nullptr) return;
  fprintf(log_file, "%.3f %s %s\n", now_seconds() - started, channel.c_str(), flat.c_str());
  fflush(log_file);
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool take(int channel, std::string& text) {
  unsigned char* slot = area + channel * 1024;
  if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) == 0) return false;
  const char* begin = reinterpret_cast<const char*>(slot + 1);
  text.assign(begin, strnlen(begin, 1022));
  __atomic_store_n(slot, 0, __ATOMIC_RELEASE);
  return true;
}

// Waits up to two seconds for the client to empty the channel.
bool post(int channel, const std::string& text) {
  unsigned char* slot = area + channel * 1024;
  for (int i = 0; i < 200 && __atomic_load_n(slot, __ATOMIC_ACQUIRE) != 0; ++i) sleep_seconds(0.01);
  if (__atomic_load_n(slot, __ATOMIC_ACQUIRE) != 0) return false;
  size_t n = std::min<size_t>(text.size(), 1022);
  memcpy(slot + 1, text.data(), n);
  slot[1 + n] = 0;
  __atomic_store_n(slot, 1, __ATOMIC_RELEASE);
  return true;
}

bool write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "we");
  if (f == nullptr) return false;
  fwrite(text.data(), 1, text.size(), f);
  return fclose(f) == 0;
}

[[noreturn]] void leave(int status) {
  log_line("exit", std::to_string(status));
  _exit(status);
}

void reader() {
  static const struct {
    int channel;
    const char* name;
  } watched[] = {{4, "heartbeat_in"}, {0, "control_in"}, {7, "trickle_down_in"}};
  for (;;) {
    for (const auto& w : watched) {
      std::string text;
      if (!take(w.channel, text)) continue;
      log_line(w.name, text);
      {
        std::lock_guard<std::mutex> hold(lock);
        received.push_back(text);
      }
      if (w.channel == 0 && obey.load()) {
        if (text.find("<quit/>") != std::string::npos) leave(0);
        if (text.find("<abort/>") != std::string::npos) {
          write_file("vorna_finish_called", "194\n");
          leave(194);
        }
      }
    }
    sleep_seconds(0.02);
  }
}

int attach() {
  std::ifstream in("init_data.xml");
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  size_t at = text.find("<shm_key>");
  if (at == std::string::npos) return 3;
  int key = atoi(text.c_str() + at + 9);
  void* base = nullptr;
  if (key != -1) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 3;
    base = shmat(id, nullptr, 0);
    if (base == reinterpret_cast<void*>(-1)) return 3;
    log_line("attach", "sysv " + std::to_string(key));
  } else {
    int fd = open("vorna_mmap_file", O_RDWR | O_CLOEXEC);
    if (fd < 0) return 3;
    base = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED) return 3;
    log_line("attach", "mmap");
  }
  area = static_cast<unsigned char*>(base);
  std::thread(reader).detach();
  return 0;
}

int next_run() {
  std::ifstream in("fake_task.runs");
  int runs = 0;
  in >> runs;
  write_file("fake_task.runs", std::to_string(runs + 1) + "\n");
  return runs + 1;
}

// The words of a step, and the text after its first `skip` words.
std::vector<std::string> words_of(const std::string& step) {
  std::istringstream in(step);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string rest_after(const std::string& step, size_t skip) {
  size_t at = 0;
  for (size_t i = 0; i < skip; ++i) {
    at = step.find_first_not_of(' ', at);
    at = at == std::string::npos ? step.size() : step.find(' ', at);
    if (at == std::string::npos) return "";
  }
  at = step.find_first_not_of(' ', at);
  return at == std::string::npos ? "" : unescape(step.substr(at));
}

bool need_area(const std::string& verb) {
  if (area != nullptr) return true;
  log_line("error", verb + " before attach");
  leave(5);
}

}  // namespace

int main(int argc, char** argv) {
  started = now_seconds();
  log_file = fopen("fake_task.log", "ae");
  int run = next_run();
  log_line("start", "run " + std::to_string(run));
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    if (step.compare(0, 4, "run ") == 0) {
      size_t colon = step.find(':');
      if (colon == std::string::npos) continue;
      if (atoi(step.c_str() + 4) != run) continue;
      step = step.substr(colon + 1);
    }
    std::vector<std::string> w = words_of(step);
    if (w.empty()) continue;
    const std::string& verb = w[0];
    auto arg = [&](size_t k, const char* fallback) { return k < w.size() ? w[k] : std::string(fallback); };
    if (verb == "attach") {
      if (attach() != 0) {
        log_line("error", "cannot attach");
        leave(3);
      }
    } else if (verb == "ignore_control") {
      obey.store(false);
    } else if (verb == "status" && need_area(verb)) {
      char text[512];
      double cpu = atof(arg(1, "0").c_str());
      snprintf(text, sizeof text,
               "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
               "<fraction_done>%e</fraction_done>\n",
               cpu, atof(arg(3, "0").c_str()), atof(arg(2, "0").c_str()));
      if (!post(5, text)) log_line("error", "status_out full");
    } else if (verb == "sleep") {
      sleep_seconds(atof(arg(1, "0").c_str()));
    } else if (verb == "wait") {
      double until = now_seconds() + atof(arg(2, "5").c_str());
      bool seen = false;
      while (!seen) {
        {
          std::lock_guard<std::mutex> hold(lock);
          for (const std::string& r : received) seen = seen || r.find(w[1]) != std::string::npos;
        }
        if (seen) break;
        if (now_seconds() > until) {
          log_line("error", "timeout waiting for " + w[1]);
          leave(4);
        }
        sleep_seconds(0.02);
      }
    } else if (verb == "trickle" && need_area(verb)) {
      write_file("trickle_up.xml", "<variety>" + arg(1, "") + "</variety>\n" + rest_after(step, 2));
      if (!post(6, "<have_new_trickle_up/>\n")) log_line("error", "trickle_up_out full");
    } else if (verb == "upload" && need_area(verb)) {
      std::string where = arg(2, "shared");
      if (where == "shared") {
        mkdir("shared", 0771);
        write_file("shared/" + w[1], rest_after(step, 3));
      } else if (where == "slot") {
        write_file(w[1], rest_after(step, 3));
      }
      write_file("vorna_ufr_" + w[1], "");
      if (!post(6, "<have_new_upload_file/>\n")) log_line("error", "trickle_up_out full");
    } else if (verb == "gfx" && need_area(verb)) {
      post(3, rest_after(step, 1));
    } else if (verb == "log") {
      fprintf(stderr, "%s\n", rest_after(step, 1).c_str());
    } else if (verb == "write") {
      write_file(arg(1, "unnamed"), rest_after(step, 2));
    } else if (verb == "finish") {
      int status = atoi(arg(1, "0").c_str());
      std::string text = std::to_string(status) + "\n";
      if (w.size() > 2) text += rest_after(step, 3) + "\n" + (arg(2, "0") != "0" ? "notice" : "") + "\n";
      write_file("vorna_finish_called", text);
      leave(status);
    } else if (verb == "temporary_exit") {
      std::string text = arg(1, "0") + "\n";
      if (w.size() > 3) text += rest_after(step, 3) + "\n" + (arg(2, "0") != "0" ? "notice\n" : "");
      write_file("vorna_temporary_exit", text);
      leave(0);
    } else if (verb == "exit") {
      leave(atoi(arg(1, "0").c_str()));
    } else if (verb == "hang") {
      for (;;) sleep_seconds(0.1);
    } else if (verb == "crash") {
      log_line("crash", "SIGABRT");
      abort();
    } else {
      log_line("error", "unknown step " + step);
      leave(6);
    }
  }
  leave(0);
}
