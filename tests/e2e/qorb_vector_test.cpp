// The storage tree's vector commands through the shell: the header
// interceptor on the search table, the store wait in real time, and a
// failure inside an MCP tool run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/storage_server.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using fakes::StorageServer;
using StorageReply = StorageServer::Reply;

// Builds the environment that points the binary at the fake server with token t.
std::map<std::string, std::optional<std::string>> storage_env(const StorageServer& s) {
  return {{"QORB_API_ENDPOINT", s.endpoint()}, {"QORB_TOKEN", "t"}};
}

TEST(QorbVectorShell, SearchHeaderIsColouredAndJsonModePrintsTheSameText) {
  StorageServer server;
  server.on(
      "POST", "/b1/search/vector",
      StorageReply::json(R"({"results": [{"object": {"key": "a.txt"}, "score": 0.5, "content": "hi"}]})"));
  // This is compared after colour codes are stripped, so it holds only text and padding.
  const std::string want =
      "Query: 'hello' (Top K: 10, Min Score: 0.00)\n\n"
      "OBJECT KEY                               SCORE      PREVIEW                       \n"
      "a.txt                                    0.5000     hi                            \n";
  // Table and json output must print the same search text.
  for (const char* output : {"table", "json"}) {
    SCOPED_TRACE(output);
    RunResult r =
        run_binary({"qorb", "search", "hello", "-b", "b1", "-o", output}, {.env = storage_env(server)});
    EXPECT_EQ(r.status, 0) << r.describe();
    // Stripping must change the output, so some colour codes are present.
    EXPECT_NE(r.out, strip_ansi(r.out)) << "the header line is coloured";
    EXPECT_EQ(strip_ansi(r.out), want);
  }
  EXPECT_EQ(server.verify(), "");
}

TEST(QorbVectorShell, StoreCreateWaitsPastTheTimeout) {
  StorageServer server;
  const std::string waiting = R"({"bucket": "b1", "mode": "auto"})";
  // The create reply has no endpoint, and the first two GET polls return the same; only the third
  // GET carries lumbraEndpoint and lumbraDbName.
  server.on("POST", "/b1/vector", StorageReply::json(waiting));
  server.on(
      "GET", "/b1/vector",
      {StorageReply::json(waiting), StorageReply::json(waiting),
       StorageReply::json(
           R"({"bucket": "b1", "mode": "auto", "lumbraEndpoint": "lum:19530", "lumbraDbName": "db1"})")});
  // --timeout is 1s, but the wait still lasts past it until the store reports an endpoint.
  RunResult r = run_binary({"qorb", "vector", "store", "create", "-b", "b1", "--timeout", "1s"},
                           {.env = storage_env(server)});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out,
            "Waiting for Vector Store provisioning to complete on bucket 'b1'...\n"
            "Vector Store Provisioned for Bucket 'b1'\nMode: auto\nEndpoint: lum:19530\nDB Name: db1\n");
  // Two sleeps of two seconds between the three polls.
  EXPECT_GE(r.elapsed, std::chrono::milliseconds(4000));
  // Exactly three polls are made, so polling stops at the first reply that has an endpoint.
  EXPECT_EQ(server.requests("GET", "/b1/vector").size(), 3u);
  EXPECT_EQ(server.verify(), "");
}

TEST(QorbVectorShell, FailureEndsWithStatusOneAloneOnStandardError) {
  StorageServer server;
  server.on("GET", "/b1/vector/collections/nope", StorageReply::text(404, "collection not found"));
  // A 404 on collection get must end with status 1 and print nothing on standard output.
  RunResult r =
      run_binary({"qorb", "vector", "collection", "get", "nope", "-b", "b1"}, {.env = storage_env(server)});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::EndsWith("\n\nError: HTTP 404: collection not found\n"));
  // The error is printed without usage text.
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
}

TEST(QorbVectorShell, McpToolFailureIsAnErrorResultAndTheServerGoesOn) {
  StorageServer server;
  server.on("GET", "/b1/vector/collections/nope", StorageReply::text(404, "collection not found"));
  server.on("GET", "/b1/vector", StorageReply::json(R"({"bucket": "b1", "mode": "auto"})"));
  // The child is given only the endpoint and token variables.
  McpChild child(release_binary(), {{"QORB_API_ENDPOINT", server.endpoint()}, {"QORB_TOKEN", "t"}});
  child.initialize();

  Json failed = child.call("qorb_vector_collection_get", {{"args", {"nope"}}, {"bucket", "b1"}});
  EXPECT_TRUE(McpChild::is_error(failed));
  // rfind with position 0 checks that the error text starts with the server message and its
  // newline.
  EXPECT_EQ(McpChild::text_of(failed).rfind("HTTP 404: collection not found\n", 0), 0u)
      << McpChild::text_of(failed);

  Json ok = child.call("qorb_vector_store_get", {{"bucket", "b1"}});
  EXPECT_FALSE(McpChild::is_error(ok)) << McpChild::text_of(ok);
  // The tool result is indented JSON with sorted keys.
  EXPECT_EQ(McpChild::text_of(ok), "{\n  \"bucket\": \"b1\",\n  \"mode\": \"auto\"\n}\n");

  child.close_stdin();
  child.drain_stdout();
  // After the failed call the server still serves the next call and, once standard input is
  // closed, exits with status 0.
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_EQ(server.verify(), "");
}

}  // namespace
}  // namespace rz::test
