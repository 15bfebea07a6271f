// /proc/N/stat lines as the process table reads them: each line of the input (at most 8)
// becomes the stat file of a process numbered 1, 2, ... in a private proc folder; the table's
// walks must then end (parent links may form loops) and count only what the lines say.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/proc_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  enter_private_directory();
  std::error_code ignored;
  std::filesystem::remove_all("proc", ignored);
  mkdir("proc", 0700);
  std::string text = input_text(data, size);
  size_t start = 0;
  for (int entry = 1; entry <= 8 && start <= text.size(); ++entry) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string folder = "proc/" + std::to_string(entry);
    mkdir(folder.c_str(), 0700);
    std::string line = text.substr(start, end - start + 1);
    write_input_file((folder + "/stat").c_str(), reinterpret_cast<const uint8_t*>(line.data()), line.size());
    start = end + 1;
  }

  PROCESS_TABLE table;
  procinfo_setup(table, "proc");
  for (const auto& item : table) {
    for (int child : item.second.children) {
      auto found = table.find(child);
      if (found == table.end() || found->second.parent_pid != item.first) __builtin_trap();
    }
  }
  for (auto& item : table) {
    std::vector<int> pids;
    descendants_in_table(table, item.first, pids);
    if (pids.size() > table.size()) __builtin_trap();
    for (auto& other : table) other.second.visited = false;
    double seconds = cpu_seconds_in_table(table, item.first);
    if (!(seconds >= 0) || std::isnan(seconds)) __builtin_trap();
    for (auto& other : table) other.second.visited = false;
  }
  return 0;
}
