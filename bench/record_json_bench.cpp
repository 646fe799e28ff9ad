// The JSON renderings of a large reply (10 000 objects of a listing) beside
// protobuf's own JSON printer and parser on the same message: writing the
// full JSON form and record JSON, and reading record JSON back.
//
//   bench_record_json        Google Benchmark figures (bytes/s of JSON)
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <string>

#include "qorb_storage.pb.h"
#include "rpc/record_json.h"

namespace {

namespace pb = google::protobuf;
namespace storage = tavri::qorb::storage::v1;

// Built once in a function-local static, so every benchmark measures the same message and its
// construction stays out of the timed loops. Each object carries a key with spaces and angle
// brackets, a size above 2^53 (9007199254740993 + i), a quoted etag, a two-entry map and one
// pipeline status.
const storage::ListObjectsResponse& listing() {
  static const storage::ListObjectsResponse reply = [] {
    storage::ListObjectsResponse r;
    for (int i = 0; i < 10000; ++i) {
      storage::ObjectInfo* o = r.add_objects();
      o->set_bucket("reports");
      o->set_key("2026/12/q4/report-" + std::to_string(i) + " <final>.pdf");
      o->set_size(9007199254740993 + i);
      o->set_etag("\"9b2cf535f27731c974343645a3985328\"");
      o->set_content_type("application/pdf");
      o->set_last_modified(1765700000 + i);
      (*o->mutable_user_metadata())["owner"] = "team-" + std::to_string(i % 50);
      (*o->mutable_user_metadata())["class"] = "internal";
      o->set_storage_class("STANDARD");
      o->set_index_status("indexed");
      storage::ObjectPipelineStatus* p = o->add_pipeline_statuses();
      p->set_rule_id("rule-" + std::to_string(i % 7));
      p->set_pipeline_kind("embedding");
      p->set_index_status("done");
    }
    r.set_is_truncated(true);
    r.set_next_continuation_token("token");
    r.set_key_count(10000);
    return r;
  }();
  return reply;
}

// bytes sums the length of each rendering actually produced, so the reported rate is JSON bytes
// written per second, not message bytes.
void BM_FullJson(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = rz::rpc::full_json(listing());
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The closest protobuf offers: every primitive field, indented.
void BM_ProtobufPrinterAllFields(benchmark::State& state) {
  pb::util::JsonPrintOptions options;
  options.add_whitespace = true;
  // Fields still at their default values are printed too, so the output lists the same fields on
  // every object.
  options.always_print_primitive_fields = true;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    (void)pb::util::MessageToJsonString(listing(), &text, options);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_RecordJson(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = rz::rpc::record_json(listing());
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The compact record JSON is rendered once outside the loop; only parsing is timed, and the rate
// is that text's size times the iterations.
void BM_ReadRecordJson(benchmark::State& state) {
  const std::string text = *rz::rpc::record_json_compact(listing());
  for (auto _ : state) {
    // A fresh message each iteration, so nothing parsed in one round carries into the next.
    storage::ListObjectsResponse back;
    benchmark::DoNotOptimize(rz::rpc::read_record_json(text, &back));
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

// The transport's first decoder on the mapping's text of the same reply.
void BM_ProtobufParser(benchmark::State& state) {
  // Printed with default options, so fields at default values are absent and the text is neither
  // indented nor complete like the all-fields form.
  std::string text;
  (void)pb::util::MessageToJsonString(listing(), &text);
  pb::util::JsonParseOptions options;
  // Names the message does not declare are skipped instead of failing the parse.
  options.ignore_unknown_fields = true;
  for (auto _ : state) {
    storage::ListObjectsResponse back;
    benchmark::DoNotOptimize(pb::util::JsonStringToMessage(text, &back, options));
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}

// No MinTime or Iterations is set here, so Google Benchmark chooses each iteration count and
// reports milliseconds per iteration.
BENCHMARK(BM_FullJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtobufPrinterAllFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtobufParser)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
