// Throughput of the output interceptors over a 50 MB capture (one JSON
// document, and a table), beside `jq -S .` on the same document.
//
//   bench_interceptors                 Google Benchmark figures (MB/s)
//   bench_interceptors --memory json   peak memory of the layers over
//   bench_interceptors --memory table  the capture, as a multiple of its size
//   bench_interceptors --versus-jq N   N rounds alternating the layers over the
//                                      JSON document and `jq -S .` on it, both
//                                      writing to /dev/null; the median ratio
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/fdio.h"
#include "core/output_form.h"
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

// The layers in their order, as the shell runs them, written to
// /dev/null piece by piece as they would be to the real standard output.
// Returns the number of bytes written.
size_t pipeline(std::string capture, bool colors) {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  size_t written = 0;
  rz::shell::write_through_layers(std::move(capture), colors, [&](std::string_view piece) {
    written += piece.size();
    (void)rz::io::write_all(null_fd, piece);
  });
  return written;
}

// The table's header row, noted as its printer notes it.
void note_table_header() {
  rz::output_form::note_header_row(table_capture().substr(0, table_capture().find('\n')));
}

void run(benchmark::State& state, const std::string& input, std::string (*fn)(const std::string&)) {
  ::setenv("TZ", "UTC0", 1);
  for (auto _ : state) {
    note_table_header();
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
void BM_HeaderLayerOnTable(benchmark::State& state) {
  run(state, table_capture(),
      [](const std::string& s) { return rz::shell::colour_header_lines(std::string(s)); });
}
void run_layers(benchmark::State& state, const std::string& input) {
  ::setenv("TZ", "UTC0", 1);
  for (auto _ : state) {
    note_table_header();
    benchmark::DoNotOptimize(pipeline(input, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
void BM_AllLayersJson(benchmark::State& state) { run_layers(state, json_capture()); }
void BM_AllLayersTable(benchmark::State& state) { run_layers(state, table_capture()); }

// The JSON document in a temporary file, for jq to read.
class JsonFile {
 public:
  JsonFile() {
    int fd = ::mkstemp(path_);
    if (fd < 0) return;
    ::close(fd);
    std::ofstream f(path_, std::ios::binary);
    f << json_capture();
    ok_ = static_cast<bool>(f);
  }
  ~JsonFile() { ::unlink(path_); }
  bool ok() const { return ok_; }
  const char* path() const { return path_; }

 private:
  char path_[32] = "/tmp/rz-bench-XXXXXX";
  bool ok_ = false;
};

// jq re-rendering the document with sorted keys, writing to /dev/null; an
// empty string when it ran, else what went wrong.
std::string run_jq(const JsonFile& file) {
  rz::proc::SpawnOptions o;
  o.out = rz::proc::Stream::DevNull;
  auto pid = rz::proc::spawn({"jq", "-S", ".", file.path()}, o);
  if (!pid) return "jq is not installed";
  auto status = rz::proc::wait(*pid);
  if (!status || *status != 0) return "jq failed";
  return "";
}

void BM_JqSortKeys(benchmark::State& state) {
  JsonFile file;
  if (!file.ok()) {
    state.SkipWithError("cannot write the document");
    return;
  }
  for (auto _ : state) {
    if (std::string err = run_jq(file); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(json_capture().size()));
}

BENCHMARK(BM_JsonLayer)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JsonLayerColours)->Unit(benchmark::kMillisecond)->MinTime(2);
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
  size_t out = pipeline(std::move(capture), false);
  long peak = max_rss_kib() - before;
  std::printf("%s capture %.1f MiB, output %.1f MiB, peak memory %.1f MiB = %.2f x capture\n", kind, mib,
              static_cast<double>(out) / (1 << 20), static_cast<double>(peak) / 1024,
              static_cast<double>(peak) / 1024 / mib);
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rounds that alternate the two sides, so a change in the machine's load
// falls on both; the median of the per-round ratios.
int versus_jq(int rounds) {
  ::setenv("TZ", "UTC0", 1);
  JsonFile file;
  if (!file.ok()) {
    std::fprintf(stderr, "cannot write the document\n");
    return 1;
  }
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    std::string capture = json_capture();  // the copy the output stack would hold
    auto start = std::chrono::steady_clock::now();
    pipeline(std::move(capture), false);
    const double ours = seconds_since(start);
    start = std::chrono::steady_clock::now();
    if (std::string err = run_jq(file); !err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    const double jq = seconds_since(start);
    ratios.push_back(jq / ours);
    std::printf("round %d: layers %.1f ms, jq -S . %.1f ms, jq/layers %.2f\n", r + 1, ours * 1e3, jq * 1e3,
                jq / ours);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median jq/layers over %d rounds (%.1f MiB document): %.2f\n", rounds,
              static_cast<double>(json_capture().size()) / (1 << 20), ratios[ratios.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) return memory(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--versus-jq") == 0)
    return versus_jq(std::max(1, std::atoi(argv[2])));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
