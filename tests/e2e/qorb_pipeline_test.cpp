// Pipeline, ingest and credential commands through the shell: the output
// interceptors over their JSON and tables, a failure's exit after output,
// and failures inside an MCP tool run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/storage_server.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using fakes::StorageServer;
using StorageReply = StorageServer::Reply;

std::string config_for(const StorageServer& s) {
  return "global:\n  token: tok1\nqorb:\n  api_endpoint: " + s.endpoint() + "\n";
}

// Only the home directory is set, so the binary's endpoint and token can come only from the config
// file written under that home.
RunOptions in_home(const TempDir& home) {
  RunOptions o;
  o.home = home.path();
  return o;
}

// A header word as the table layer colours it.
std::string header_word(const std::string& word) { return "\x1b[96;1m" + word + "\x1b[0;22m"; }

TEST(QorbPipelineShell, JsonKeysSortedAndHeaderWordsColoured) {
  StorageServer s;
  // The reply's camelCase keys come back as snake_case and sorted, and createdAt is printed as the
  // bare number 1700000000, not as a time.
  s.on("GET", "/b1/pipelines/pl-1",
       StorageReply::json(R"({"pipelineId":"pl-1","name":"emb","createdAt":"1700000000","bucket":"b1"})"));
  s.on("GET", "/b1/pipelines", StorageReply::json(R"({"pipelines":[{"pipelineId":"pl-1","name":"emb"}]})"));
  TempDir home;
  // The config is written with mode 0600, as a file holding a token.
  home.write(".config/ruridez-evu/config.yaml", config_for(s), 0600);

  // No -o flag is given, yet pipeline get prints JSON.
  RunResult got = run_binary({"qorb", "pipeline", "get", "pl-1", "-b", "b1"}, in_home(home));
  EXPECT_EQ(got.status, 0) << got.describe();
  EXPECT_EQ(got.out,
            "{\n  \"bucket\": \"b1\",\n  \"created_at\": 1700000000,\n  \"name\": \"emb\",\n"
            "  \"pipeline_id\": \"pl-1\"\n}\n");

  RunResult list = run_binary({"qorb", "pipeline", "list", "-b", "b1"}, in_home(home));
  EXPECT_EQ(list.status, 0) << list.describe();
  // Each padded cell is as wide as its header cell: ID plus 19 spaces and pl-1 plus 17 are both 21
  // wide, and emb plus 38 fills the NAME column (4 + 17 = 21) and the empty TEMPLATE column (8 +
  // 12 = 20).
  EXPECT_EQ(list.out, header_word("ID") + std::string(19, ' ') + header_word("NAME") + std::string(17, ' ') +
                          header_word("TEMPLATE") + std::string(12, ' ') + "\n" + "pl-1" +
                          std::string(17, ' ') + "emb" + std::string(38, ' ') + "\n");
  // The bearer token is tok1, taken from the config's global section.
  EXPECT_EQ(s.requests("GET", "/b1/pipelines")[0].header("Authorization"), "Bearer tok1");
  EXPECT_EQ(s.verify(), "");
}

// A server failure must end with status 1, an empty standard output and the error as the last line
// of standard error, with no usage text.
TEST(QorbPipelineShell, FailureAndCheckLinesEndWithStatusOne) {
  StorageServer s;
  s.on("GET", "/b1/ingest/jobs", StorageReply::text(500, "jobs store down"));
  TempDir home;
  home.write(".config/ruridez-evu/config.yaml", config_for(s), 0600);

  RunResult failed = run_binary({"qorb", "rule", "jobs", "-b", "b1"}, in_home(home));
  EXPECT_EQ(failed.status, 1) << failed.describe();
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, testing::EndsWith("\nError: HTTP 500: jobs store down\n"));
  EXPECT_EQ(failed.err.find("Usage:"), std::string::npos) << failed.err;

  // The bucket check answers on standard output and still fails.
  RunResult no_bucket = run_binary({"qorb", "source", "create", "s1"}, in_home(home));
  // The missing-bucket check prints its error on standard output, not standard error, yet the
  // process still ends with status 1.
  EXPECT_EQ(no_bucket.status, 1) << no_bucket.describe();
  EXPECT_EQ(no_bucket.out, "Error: --bucket is required to create a source\n");
  EXPECT_EQ(no_bucket.err.find("Error:"), std::string::npos) << no_bucket.err;
  // The single request is the failed jobs call, so source create failed before reaching the
  // server.
  EXPECT_EQ(s.requests().size(), 1u);
}

TEST(QorbPipelineShell, McpFailuresAreErrorResultsAndTheServerGoesOn) {
  StorageServer s;
  s.on("GET", "/b1/pipelines/bad", StorageReply::text(500, "pipeline store down"));
  s.on("GET", "/b1/pipelines/pl-1", StorageReply::json(R"({"pipelineId":"pl-1"})"));
  s.on("DELETE", "/b1/pipelines/pl-1", StorageReply::json("{}"));
  TempDir home;
  home.write(".config/ruridez-evu/config.yaml", config_for(s), 0600);
  // The child gets no extra environment, so this also checks that it reads the config from the
  // given home.
  McpChild child(release_binary(), {}, home.path());
  child.initialize();

  Json failed = child.call("qorb_pipeline_get", {{"args", {"bad"}}, {"bucket", "b1"}});
  EXPECT_TRUE(McpChild::is_error(failed));
  // rfind with position 0 checks that the error text starts with the server's message.
  EXPECT_EQ(McpChild::text_of(failed).rfind("HTTP 500: pipeline store down", 0), 0u)
      << McpChild::text_of(failed);

  // A check that fails before any call is an error result too.
  Json unchanged = child.call("qorb_pipeline_update", {{"args", {"pl-1"}}, {"bucket", "b1"}});
  EXPECT_TRUE(McpChild::is_error(unchanged));
  EXPECT_THAT(McpChild::text_of(unchanged), testing::HasSubstr("provide at least one field to update"));

  Json ok = child.call("qorb_pipeline_get", {{"args", {"pl-1"}}, {"bucket", "b1"}});
  EXPECT_FALSE(McpChild::is_error(ok)) << McpChild::text_of(ok);
  // The tool result is the same snake_case JSON the shell prints.
  EXPECT_EQ(McpChild::text_of(ok), "{\n  \"pipeline_id\": \"pl-1\"\n}\n");

  // Json mode prints nothing for a deletion.
  Json deleted = child.call("qorb_pipeline_delete", {{"args", {"pl-1"}}, {"bucket", "b1"}});
  EXPECT_FALSE(McpChild::is_error(deleted)) << McpChild::text_of(deleted);
  // An empty deletion reply yields this fixed message instead of empty text.
  EXPECT_EQ(McpChild::text_of(deleted), "Command executed successfully.");
  EXPECT_EQ(s.verify(), "");
}

}  // namespace
}  // namespace rz::test
