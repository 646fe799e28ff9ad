// The vector tree through the shell: colouring of table headers, the key
// re-sort of JSON output, and failures inside an MCP tool run.
#include <gtest/gtest.h>

#include <string>

#include "milvus/milvus.pb.h"
#include "milvus/schema.pb.h"
#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/lumbra_servers.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using fakes::Reply;

// "http://" keeps the connection plaintext whatever port the kernel picked.
std::string config_for(int port) {
  // The port goes on its own line under the lumbra section, so a caller can append more
  // two-space-indented keys to that section.
  return "global:\n  token: tok1\nlumbra:\n  host: http://127.0.0.1\n  port: " + std::to_string(port) + "\n";
}

TEST(LumbraShell, StatusHeaderIsColouredAndJsonKeysSorted) {
  fakes::MilvusServer milvus;
  // One reply for each of the two runs below; the second carries a nested status object, so the
  // JSON run has keys to re-sort.
  milvus.on("CheckHealth", Reply::json(R"({"isHealthy": true})"));
  milvus.on("CheckHealth", Reply::json(R"({"status": {"retriable": true}, "isHealthy": true})"));
  TempDir home;
  home.write(".config/ruridez-evu/config.yaml", config_for(milvus.port()), 0600);
  RunOptions o;
  o.home = home.path();

  RunResult table = run_binary({"lumbra", "status"}, o);
  EXPECT_EQ(table.status, 0) << table.describe();
  // Comparing with the stripped text shows that escape codes are present without tying the test to
  // their exact bytes.
  EXPECT_NE(table.out, strip_ansi(table.out)) << "the header line is coloured";
  EXPECT_EQ(strip_ansi(table.out), "STATUS\tREASON \ntrue  \t[]    \t\n");

  RunResult json = run_binary({"lumbra", "status", "-o", "json"}, o);
  EXPECT_EQ(json.status, 0) << json.describe();
  // isHealthy comes before status here, though the server's reply gives status first: the shell
  // output re-sorts keys.
  EXPECT_EQ(json.out, "{\n  \"isHealthy\": true,\n  \"status\": {\n    \"retriable\": true\n  }\n}\n");
  // An empty string from verify is the pass.
  EXPECT_EQ(milvus.verify(), "");
}

TEST(LumbraShell, FailureEndsWithStatusOneAndNoLibraryLine) {
  int port = 0;
  {
    fakes::MilvusServer gone;
    port = gone.port();
  }
  TempDir home;
  home.write(".config/ruridez-evu/config.yaml", config_for(port), 0600);
  RunOptions o;
  o.home = home.path();
  RunResult r = run_binary({"lumbra", "version"}, o);
  EXPECT_EQ(r.status, 1) << r.describe();
  // rfind with position 0 is a prefix check; the text after "desc = " is left open because it
  // varies.
  EXPECT_EQ(r.out.rfind("lumbra CLI version: 0.1.0\nFailed to get remote cluster version: rpc error: code = "
                        "Unavailable desc = ",
                        0),
            0u)
      << r.out;
  // The failure is reported on standard output only, without the library's own error or usage
  // lines on standard error.
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
}

TEST(LumbraShell, McpToolFailureIsAnErrorResultAndTheServerGoesOn) {
  fakes::MilvusServer milvus;
  // always rather than on, so the reply holds for however many calls arrive.
  milvus.always("CheckHealth", Reply::json(R"({"status": {"retriable": true}, "isHealthy": true})"));
  int dead = 0;
  {
    fakes::MilvusServer gone;
    dead = gone.port();
  }
  TempDir home;
  home.write(".config/ruridez-evu/config.yaml", config_for(dead), 0600);
  McpChild child(release_binary(), {}, home.path());
  child.initialize();

  Json failed = child.call("lumbra_version");
  EXPECT_TRUE(McpChild::is_error(failed));
  const std::string text = McpChild::text_of(failed);
  // The tool text starts with the failure line and then repeats the whole output after a newline.
  EXPECT_EQ(text.rfind("Failed to get remote cluster version: rpc error: code = Unavailable desc = ", 0), 0u)
      << text;
  EXPECT_NE(text.find("\nlumbra CLI version: 0.1.0\nFailed to get remote cluster version: "),
            std::string::npos)
      << text;

  // The next run reads the document again; the MCP run keeps declaration order.
  home.write(".config/ruridez-evu/config.yaml", config_for(milvus.port()), 0600);
  // The same child is reused after the document is rewritten; this reply keeps the server's key
  // order, unlike the shell's -o json.
  Json ok = child.call("lumbra_status");
  EXPECT_FALSE(McpChild::is_error(ok));
  EXPECT_EQ(McpChild::text_of(ok),
            "{\n  \"status\": {\n    \"retriable\": true\n  },\n  \"isHealthy\": true\n}\n");
}

}  // namespace
}  // namespace rz::test

namespace rz::test {
namespace {

// A failing gateway test is an error result like any other failure: the
// server does not end, and a boolean flag given false reaches the command.
TEST(LumbraShell, McpGatewayTestFailsAsAToolResult) {
  fakes::GatewayServer gateway;
  // The gateway rejects ListServices, which the test-grpc tool is expected to report as an error
  // result.
  gateway.on("ListServices", Reply::error(grpc::StatusCode::UNAUTHENTICATED, "who are you"));
  fakes::MilvusServer milvus;
  milvus.on("CreateCollection", Reply::json("{}"));
  TempDir home;
  home.write(
      ".config/ruridez-evu/config.yaml",
      config_for(milvus.port()) + "  gateway_host: http://127.0.0.1:" + std::to_string(gateway.port()) + "\n",
      0600);
  McpChild child(release_binary(), {}, home.path());
  child.initialize();

  Json failed = child.call("lumbra_db_test-grpc");
  EXPECT_TRUE(McpChild::is_error(failed));
  EXPECT_NE(
      McpChild::text_of(failed).find("gRPC ListServices failed: rpc error: code = Unauthenticated desc = "
                                     "who are you"),
      std::string::npos)
      << McpChild::text_of(failed);

  // dynamic-fields is given as a JSON false, not a string, so the flag must reach the command as
  // false.
  Json created = child.call("lumbra_collection_create", {{"args", {"docs"}}, {"dynamic-fields", false}});
  EXPECT_FALSE(McpChild::is_error(created)) << McpChild::text_of(created);
  EXPECT_EQ(McpChild::text_of(created), "{}\n");
  auto calls = milvus.calls("CreateCollection");
  ASSERT_EQ(calls.size(), 1u);
  auto req = calls[0].request<::milvus::proto::milvus::CreateCollectionRequest>();
  ::milvus::proto::schema::CollectionSchema schema;
  // The schema travels as serialized bytes inside the request and is parsed here to check what the
  // command built.
  ASSERT_TRUE(schema.ParseFromString(req.schema()));
  EXPECT_FALSE(schema.enable_dynamic_field());
  EXPECT_EQ(schema.fields_size(), 2);
}

}  // namespace
}  // namespace rz::test
