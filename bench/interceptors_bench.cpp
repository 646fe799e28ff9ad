// Throughput of the three output interceptors over a 50 MB capture (one JSON
// document, and a table), beside `jq -S .` on the same document.
//
//   bench_interceptors                 Google Benchmark figures (MB/s)
//   bench_interceptors --memory json   peak memory of the three layers over
//   bench_interceptors --memory table  the capture, as a multiple of its size
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/process.h"
#include "shell/interceptors.h"

namespace {

constexpr size_t kTarget = 50u << 20;

// An array of records as the trees print them: ids beyond 2^53, names,
// timestamps in seconds and milliseconds, fractions, nested objects.
std::string make_json_capture() {
  std::string s = "[";
  s.reserve(kTarget + 1024);
  char buf[512];
  for (long i = 0; s.size() < kTarget; ++i) {
    int n = std::snprintf(buf, sizeof buf,
                          "%s{\"id\":%ld,\"name\":\"item-%06ld <a&b>\",\"created_at\":%ld,\"updated_ms\":%ld,"
                          "\"size\":%ld.25,\"ready\":%s,\"owner\":{\"org\":\"org-%ld\",\"note\":null},"
                          "\"tags\":[\"alpha\",\"beta\"],\"comment\":\"made at %ld\"}",
                          i ? "," : "", 9007199254740993L + i, i, 1700000000L + i, 1700000000000L + i * 7,
                          i % 1000, i % 2 ? "true" : "false", i % 50, 1700000000L + i);
    s.append(buf, static_cast<size_t>(n));
  }
  s += "]\n";
  return s;
}

std::string make_table_capture() {
  std::string s = "NAME          STATUS     CREATED                SIZE\n";
  s.reserve(kTarget + 1024);
  char buf[256];
  for (long i = 0; s.size() < kTarget; ++i) {
    int n = std::snprintf(buf, sizeof buf, "item-%06ld   running    %ld             %ld KiB\n", i,
                          1700000000L + i, i % 4096);
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

const std::string& json_capture() {
  static const std::string doc = make_json_capture();
  return doc;
}

const std::string& table_capture() {
  static const std::string text = make_table_capture();
  return text;
}

// The three layers in their order, as the shell runs them.
std::string pipeline(std::string capture, bool colors) {
  bool rendered = false;
  std::string s = rz::shell::render_json_capture(std::move(capture), colors, &rendered);
  s = rz::shell::rewrite_timestamps(std::move(s), rendered);
  return rz::shell::colour_header_lines(std::move(s));
}

void run(benchmark::State& state, const std::string& input, std::string (*fn)(const std::string&)) {
  ::setenv("TZ", "UTC0", 1);
  for (auto _ : state) {
    std::string out = fn(input);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

void BM_JsonLayer(benchmark::State& state) {
  run(state, json_capture(),
      [](const std::string& s) { return rz::shell::render_json_capture(std::string(s), false); });
}
void BM_JsonLayerColours(benchmark::State& state) {
  run(state, json_capture(),
      [](const std::string& s) { return rz::shell::render_json_capture(std::string(s), true); });
}
void BM_TimestampLayerOnTable(benchmark::State& state) {
  run(state, table_capture(),
      [](const std::string& s) { return rz::shell::rewrite_timestamps(std::string(s), false); });
}
void BM_HeaderLayerOnTable(benchmark::State& state) {
  run(state, table_capture(),
      [](const std::string& s) { return rz::shell::colour_header_lines(std::string(s)); });
}
void BM_AllLayersJson(benchmark::State& state) {
  run(state, json_capture(), [](const std::string& s) { return pipeline(std::string(s), false); });
}
void BM_AllLayersTable(benchmark::State& state) {
  run(state, table_capture(), [](const std::string& s) { return pipeline(std::string(s), false); });
}

// jq re-rendering the same document with sorted keys, writing to /dev/null.
void BM_JqSortKeys(benchmark::State& state) {
  char path[] = "/tmp/rz-bench-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  ::close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    f << json_capture();
  }
  for (auto _ : state) {
    rz::proc::SpawnOptions o;
    o.out = rz::proc::Stream::DevNull;
    auto pid = rz::proc::spawn({"jq", "-S", ".", path}, o);
    if (!pid) {
      state.SkipWithError("jq is not installed");
      break;
    }
    auto status = rz::proc::wait(*pid);
    if (!status || *status != 0) {
      state.SkipWithError("jq failed");
      break;
    }
  }
  ::unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(json_capture().size()));
}

BENCHMARK(BM_JsonLayer)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JsonLayerColours)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TimestampLayerOnTable)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_HeaderLayerOnTable)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_AllLayersJson)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_AllLayersTable)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JqSortKeys)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

long max_rss_kib() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Peak memory of the layers, measured in a process that holds nothing else:
// the capture as the stack holds it, then the three transforms.
int memory(const char* kind) {
  ::setenv("TZ", "UTC0", 1);
  long before = max_rss_kib();
  std::string capture = std::strcmp(kind, "json") == 0 ? make_json_capture() : make_table_capture();
  const double mib = static_cast<double>(capture.size()) / (1 << 20);
  std::string out = pipeline(std::move(capture), false);
  long peak = max_rss_kib() - before;
  std::printf("%s capture %.1f MiB, output %.1f MiB, peak memory %.1f MiB = %.2f x capture\n", kind, mib,
              static_cast<double>(out.size()) / (1 << 20), static_cast<double>(peak) / 1024,
              static_cast<double>(peak) / 1024 / mib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) return memory(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
