// The table layer through the shell, in a pipe with NO_COLOR set: the header
// row a tree's printer laid out is coloured, and nothing else is, however
// much a data row or a log line looks like one (digits, capitals, a time).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fakes/compute_server.h"
#include "tests/fakes/lumbra_servers.h"
#include "tests/fakes/storage_server.h"
#include "tests/fakes/workflow_server.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using fakes::Reply;

std::string cyan(const std::string& word) { return "\x1b[96;1m" + word + "\x1b[0;22m"; }

RunOptions piped(std::map<std::string, std::optional<std::string>> env) {
  RunOptions o;
  o.env = std::move(env);
  o.env["NO_COLOR"] = "1";
  return o;
}

TEST(HeaderColour, OnlyTheHeaderRowOfATableInAPipe) {
  // The log of an execution: a payload, whatever its lines look like.
  {
    fakes::ComputeServer server;
    server.always("GetExecution",
                  Reply::json(R"({"execution": {"id": "e1", "logs": "ERROR 500 TIMEOUT\nRETRY 2 OK\n"}})"));
    RunResult r = run_binary({"furnel", "execution", "logs", "e1"},
                             piped({{"FURNEL_API_ENDPOINT", server.endpoint()}, {"FURNEL_TOKEN", "t"}}));
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, "ERROR 500 TIMEOUT\nRETRY 2 OK\n");
  }
  // An Int64 key: a row of digits.
  {
    fakes::MilvusServer milvus;
    milvus.on("Search", Reply::json(R"({"results": {"fieldsData": [{"fieldName": "id", "scalars":
        {"longData": {"data": ["9007199254740993"]}}}], "scores": [0.5]}})"));
    TempDir home;
    home.write(".config/ruridez-evu/config.yaml",
               "global:\n  token: tok1\nlumbra:\n  host: http://127.0.0.1\n  port: " +
                   std::to_string(milvus.port()) + "\n",
               0600);
    RunOptions o = piped({});
    o.home = home.path();
    RunResult r = run_binary({"lumbra", "data", "search", "docs", "--vector", "1"}, o);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, cyan("RESULT") + " " + cyan("ID") + "       \t" + cyan("SCORE") +
                         "    \n9007199254740993\t0.500000\t\n");
  }
  // A key in capitals.
  {
    fakes::WorkflowServer server;
    server.on("ListEnvVars", Reply::json(R"({"vars": [{"key": "MAX_BYTES", "value": "1048576"}]})"));
    RunResult r = run_binary({"mervane", "env", "list", "--api-endpoint", server.endpoint()}, piped({}));
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, cyan("KEY") + "        " + cyan("VALUE") + "   \nMAX_BYTES  1048576  \n");
  }
  // A file name in capitals, its size and time: every word fits a header.
  {
    fakes::StorageServer server;
    server.on(
        "GET", "/b1/objects",
        fakes::StorageServer::Reply::json(
            R"({"objects":[{"key":"README.TXT","size":"12","lastModified":"1700000000"}],"keyCount":1})"));
    RunResult r = run_binary({"qorb", "object", "list", "-b", "b1"},
                             piped({{"QORB_API_ENDPOINT", server.endpoint()}, {"QORB_TOKEN", "t"}}));
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, cyan("KEY") + std::string(28, ' ') + cyan("SIZE") + std::string(12, ' ') + cyan("LAST") +
                         " " + cyan("MODIFIED") + "       \n" + "README.TXT" + std::string(21, ' ') + "12" +
                         std::string(14, ' ') + "2023-11-14T22:13:20Z\n");
  }
}

}  // namespace
}  // namespace rz::test
