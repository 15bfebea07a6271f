// How the tag reader scales with the size of init_data.xml: the client's real file padded with
// project preferences and unknown elements, parsed whole, and walked item by item.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "api/init_data.h"
#include "benchmark/benchmark.h"
#include "job/tag_reader.h"
#include "job/text_stream.h"

namespace {

std::string sample_init_data() {
  const char* source = getenv("TARVANE_SOURCE_DIR");
  std::string path = std::string(source && *source ? source : TARVANE_SOURCE_DIR_PATH) + "/api/testdata/init_data.xml";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sample with padding elements inside project_preferences and as unknown top-level
// elements, written to a temporary file whose path is returned.
std::string padded_file(int padding) {
  std::string text = sample_init_data();
  std::string preferences;
  std::string unknown;
  for (int i = 0; i < padding; ++i) {
    preferences += "<app_setting_" + std::to_string(i) + ">value " + std::to_string(i) + "</app_setting_" +
                   std::to_string(i) + ">\n";
    unknown += "<future_field_" + std::to_string(i) + ">" + std::to_string(i * 1.5) + "</future_field_" +
               std::to_string(i) + ">\n";
  }
  size_t at = text.find("</project_preferences>");
  if (at != std::string::npos) text.insert(at, preferences);
  at = text.rfind("</app_init_data>");
  if (at != std::string::npos) text.insert(at, unknown);

  const char* base = getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/tarvane-bench-XXXXXX";
  int descriptor = mkstemp(&path[0]);
  if (descriptor < 0) return "";
  FILE* file = fdopen(descriptor, "we");
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
  return path;
}

// One padded file for the length of a benchmark.
struct PADDED_FILE {
  explicit PADDED_FILE(benchmark::State& state) : path(padded_file(static_cast<int>(state.range(0)))) {
    if (path.empty()) state.SkipWithError("no temporary file");
  }
  ~PADDED_FILE() {
    if (!path.empty()) unlink(path.c_str());
  }
  std::string path;
};

void parse_init_data(benchmark::State& state) {
  PADDED_FILE padded(state);
  if (padded.path.empty()) return;
  for (auto _ : state) {
    FILE* file = fopen(padded.path.c_str(), "re");
    TASK_INIT_DATA record;
    benchmark::DoNotOptimize(parse_init_data_file(file, record));
    fclose(file);
  }
  state.counters["bytes"] = static_cast<double>(std::ifstream(padded.path, std::ios::ate | std::ios::binary).tellg());
}

void walk_items(benchmark::State& state) {
  PADDED_FILE padded(state);
  if (padded.path.empty()) return;
  for (auto _ : state) {
    FILE* file = fopen(padded.path.c_str(), "re");
    TEXT_STREAM stream;
    stream.attach_file(file);
    TAG_READER reader(&stream);
    int items = 0;
    while (!reader.next_tag()) ++items;
    benchmark::DoNotOptimize(items);
    fclose(file);
  }
}

}  // namespace

BENCHMARK(parse_init_data)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(walk_items)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
