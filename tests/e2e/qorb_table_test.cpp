// The table commands through the shell: what they print passes the output
// interceptors, a failure leaves standard output empty and ends with status
// 1, and under the MCP server a failing call is one error result among
// calls that go on succeeding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/storage_server.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using fakes::StorageServer;
using StorageReply = StorageServer::Reply;
using ::testing::EndsWith;

// Points a run at the fake server through the QORB_API_ENDPOINT and QORB_TOKEN variables, with
// token t.
RunOptions against_storage(const StorageServer& server) {
  return {.env = {{"QORB_API_ENDPOINT", server.endpoint()}, {"QORB_TOKEN", "t"}}};
}

TEST(QorbTable, OutputPassesTheInterceptors) {
  StorageServer server;
  server.on(
      "GET", "/b1/tables",
      StorageReply::json(
          R"({"tables":[{"name":"orders","status":"TABLE_STATUS_ACTIVE"},{"name":"new","status":9}]})"));
  // The query record holds rowCount as a string and servedBy as an enum name; the expected output
  // below shows row_count as the number 1 and served_by as a number.
  server.on(
      "POST", "/b1/tables/_execute",
      StorageReply::json(
          R"({"query":{"rows":["{\"n\":1}"],"columns":["n"],"rowCount":"1","servedBy":"SERVED_BY_OLTP"}})"));

  // The second table's status 9 has no enum name and is printed as it came.
  RunResult list = run_binary({"qorb", "table", "list", "-b", "b1"}, against_storage(server));
  EXPECT_EQ(list.status, 0) << list.describe();
  // With colour codes stripped, each row's cells are padded to the widths of the header cells
  // above them.
  EXPECT_EQ(list.out,
            "\x1b[96;1mNAME\x1b[0;22m                 \x1b[96;1mSTATUS\x1b[0;22m              \n"
            "orders               TABLE_STATUS_ACTIVE \n"
            "new                  9                   \n");

  // Text mode prints the query's record JSON too, keys sorted by the shell.
  for (const char* output : {"table", "json"}) {
    // Both table and json output must give the identical record JSON.
    RunResult query =
        run_binary({"qorb", "table", "query", "select n", "-b", "b1", "-o", output}, against_storage(server));
    EXPECT_EQ(query.status, 0) << query.describe();
    EXPECT_EQ(query.out, R"({
  "Result": {
    "Query": {
      "columns": [
        "n"
      ],
      "row_count": 1,
      "rows": [
        "{\"n\":1}"
      ],
      "served_by": 3
    }
  }
}
)") << output;
  }
  // The fake server's verify must return an empty string.
  EXPECT_EQ(server.verify(), "");
}

TEST(QorbTable, FailureEndsWithStatusOneAndNothingOnStandardOutput) {
  StorageServer server;
  server.on("GET", "/b1/tables/missing", StorageReply::text(404, "table not found"));
  // A 404 on table get must end with status 1 and print nothing on standard output.
  RunResult r = run_binary({"qorb", "table", "get", "missing", "-b", "b1"}, against_storage(server));
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, EndsWith("\x1b[0m\n\nError: HTTP 404: table not found\n"));

  // With no --row given, insert fails before any request, with the same error layout as a server
  // failure.
  RunResult no_row = run_binary({"qorb", "table", "insert", "t", "-b", "b1"}, against_storage(server));
  EXPECT_EQ(no_row.status, 1) << no_row.describe();
  EXPECT_EQ(no_row.out, "");
  EXPECT_THAT(no_row.err, EndsWith("\x1b[0m\n\nError: provide at least one --row\n"));
  // Only the failed get reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(QorbTable, UnderMcpAFailureIsAnErrorResultAndTheServerGoesOn) {
  StorageServer server;
  server.on("GET", "/b1/tables/missing", StorageReply::text(404, "table not found"));
  server.on("DELETE", "/b1/tables/old", StorageReply::json("{}"));
  server.on("POST", "/b1/tables/t/insert", StorageReply::json(R"({"rowsWritten":"2"})"));
  McpChild child(env_or_fail("RZ_BIN"), {{"QORB_API_ENDPOINT", server.endpoint()}, {"QORB_TOKEN", "t"}});
  child.initialize();

  Json failed = child.call("qorb_table_get", {{"bucket", "b1"}, {"args", {"missing"}}});
  EXPECT_TRUE(McpChild::is_error(failed));
  // The tool's error text is exactly the server message plus a newline.
  EXPECT_EQ(McpChild::text_of(failed), "HTTP 404: table not found\n");

  Json deleted = child.call("qorb_table_delete", {{"bucket", "b1"}, {"args", {"old"}}});
  ASSERT_FALSE(McpChild::is_error(deleted)) << McpChild::text_of(deleted);
  // The delete reply {} is passed through as is.
  EXPECT_EQ(McpChild::text_of(deleted), "{}\n");

  // A row holding a comma stays one row through the tool's arguments.
  Json inserted = child.call("qorb_table_insert",
                             {{"bucket", "b1"}, {"row", {"{\"a\":\"x,y\"}", "{}"}}, {"args", {"t"}}});
  // The sent body below keeps x,y inside its row, so the tool passes each array element as one
  // --row.
  ASSERT_FALSE(McpChild::is_error(inserted)) << McpChild::text_of(inserted);
  EXPECT_EQ(McpChild::text_of(inserted), "{\n  \"rows_written\": 2\n}\n");
  const auto sent = server.requests("POST", "/b1/tables/t/insert");
  ASSERT_EQ(sent.size(), 1u);
  // The request carries mode append, although the call gave no mode.
  EXPECT_EQ(sent[0].body,
            R"({"bucket":"b1","tableName":"t","rows":["{\"a\":\"x,y\"}","{}"],"mode":"append"})");

  child.close_stdin();
  child.drain_stdout();
  // Closing standard input must let the MCP server exit with status 0 after a failed call.
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_EQ(server.verify(), "");
}

}  // namespace
}  // namespace rz::test
