// Compile logs through the whole program: standard output is captured while
// the command runs, so even on a terminal the log arrives as plain bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "furnel_compute.pb.h"
#include "tests/fakes/compute_server.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using fakes::ComputeServer;
using fakes::Frame;
using fakes::Reply;

RunOptions against(const ComputeServer& server) {
  return {.env = {{"FURNEL_API_ENDPOINT", server.endpoint()}, {"FURNEL_TOKEN", "t"}}};
}

TEST(FurnelCompileLogs, TerminalGetsTheRawLogWithoutTheWindow) {
  ComputeServer server;
  server.on("StreamCompileLogs",
            Reply::stream({fakes::log_chunk("step 1\n"), fakes::log_chunk("step 2\nwarn")}));
  server.on("GetDraftInfo", Reply::json(R"({"draft": {"status": "VERSION_STATUS_ACTIVE"}})"));
  RunOptions o = against(server);
  o.stdout_tty = true;
  o.tty_rows = 7;
  RunResult r = run_binary({"furnel", "draft", "compile-logs", "acme:fn", "--deploy-id", "D"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "Streaming compile logs (deploy_id: D)\nstep 1\nstep 2\nwarn");
  EXPECT_EQ(server.verify(), "");
}

TEST(FurnelCompileLogs, FollowPrintsTextThenTheDocumentAsIs) {
  ComputeServer server;
  server.on("CompileDraft", Reply::json(R"({"deployId": "D"})"));
  server.on("StreamCompileLogs", Reply::stream({fakes::log_chunk("{\"not\": \"json\"}\n")}));
  server.on("GetDraftInfo",
            Reply::json(R"({"draft": {"status": "VERSION_STATUS_FAILED", "error": "E0308"}})"));
  server.on("GetDraftInfo",
            Reply::json(R"({"draft": {"status": "VERSION_STATUS_FAILED", "error": "E0308"}})"));
  RunResult r = run_binary({"furnel", "draft", "compile", "acme:fn", "--follow"}, against(server));
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out,
            "Compile started (deploy_id: D). Streaming logs...\n{\"not\": \"json\"}\n"
            "Log stream ended. Checking final status...\n"
            "{\n  \"code_hash\": \"\",\n  \"deploy_id\": \"D\",\n  \"error\": \"E0308\",\n  \"status\": "
            "\"failed\"\n}\n");
  EXPECT_EQ(server.verify(), "");
}

// While standard output is held up, the log read ahead of it stays
// bounded: the reader waits, and the server's flow control holds the rest.
// The pipe's reader starts late, so the stream (256 MiB) comes before it.
// Through gRPC's transport, whose bandwidth probing widens its window, some
// tens of MiB of it were held; a read-ahead without a bound held all of it
// (284 MB).
TEST(FurnelCompileLogs, ALogAheadOfItsReaderIsNotHeldInMemory) {
  const std::string piece(size_t{64} << 10, 'x');
  constexpr size_t kPieces = 4096;
  ComputeServer server;
  server.on("StreamCompileLogs", Reply::stream({fakes::log_chunk(piece).times(kPieces)}));
  server.on("GetDraftInfo", Reply::json(R"({"draft": {"status": "VERSION_STATUS_ACTIVE"}})"));
  RunOptions o = against(server);
  o.binary = "/bin/bash";
  o.env["RZ"] = release_binary();
  o.time_limit = std::chrono::minutes(5);
  RunResult r = run_binary(
      {"-c", "set -o pipefail; \"$RZ\" furnel draft compile-logs acme:fn --deploy-id D | (sleep 3; wc -c)"},
      o);
  EXPECT_EQ(r.status, 0) << r.describe();
  const std::string head = "Streaming compile logs (deploy_id: D)\n";
  EXPECT_EQ(r.out, std::to_string(head.size() + kPieces * piece.size()) + "\n");
  EXPECT_LT(r.max_rss_kib, 128 * 1024) << "peak resident memory, KiB";
}

TEST(FurnelCompileLogs, NoCompilationFound) {
  ComputeServer server;
  server.on("GetDraftInfo", Reply::json("{}"));
  RunResult r = run_binary({"furnel", "draft", "compile-logs", "acme:fn"}, against(server));
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: no active compilation found. Use --deploy-id to specify one\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(server.verify(), "");
}

}  // namespace
}  // namespace rz::test
