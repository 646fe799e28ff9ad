// The index commands run in process against the fake Milvus endpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/grpc_runs.h"
#include "tests/support/lumbra_bench.h"

namespace rz::lumbra {
namespace {

using fakes::Reply;

// An empty reply decodes to a Status with every field zero, which reply_failure treats as success.
const Reply kIndexOk = Reply::json("{}");
// The code is nonzero, so this is a failure, and its reason becomes the text after "Failed to
// create index: ".
const Reply kIndexFailed = Reply::json(R"({"code": 100, "reason": "collection not found"})");

// Every expected request has dbName "default" because no --db is given. The second case shows that
// --type and --metric go to the server unchecked. A gRPC error reaches the failure line as "rpc
// error: code = ... desc = ...", and every failure case exits with status 1.
TEST(Index, Run) {
  test::expect_runs<test::LumbraBench>(
      {
          {.name = "create",
           .path = {"index", "create"},
           .args = {"docs", "vector"},
           .calls =
               {{"CreateIndex", kIndexOk,
                 R"({"dbName":"default","collectionName":"docs","fieldName":"vector","extraParams":[{"key":"index_type","value":"FLAT"},{"key":"metric_type","value":"L2"}]})"}},
           .out = "Index created on field 'vector' for collection 'docs'.\n"},
          {.name = "create unchecked words",
           .path = {"index", "create"},
           .args = {"docs", "vector", "--type", "HNSW", "--metric", "COSINE"},
           .calls =
               {{"CreateIndex", kIndexOk,
                 R"({"dbName":"default","collectionName":"docs","fieldName":"vector","extraParams":[{"key":"index_type","value":"HNSW"},{"key":"metric_type","value":"COSINE"}]})"}},
           .out = "Index created on field 'vector' for collection 'docs'.\n"},
          {.name = "create refused",
           .path = {"index", "create"},
           .args = {"docs", "vector"},
           .calls = {{"CreateIndex", kIndexFailed, std::nullopt}},
           .out = "Failed to create index: collection not found\n",
           .status = 1},
          {.name = "drop",
           .path = {"index", "drop"},
           .args = {"docs", "vector", "-o", "json"},
           .calls = {{"DropIndex", kIndexOk,
                      R"({"dbName":"default","collectionName":"docs","fieldName":"vector"})"}},
           .out = "{}\n"},
          {.name = "drop fails",
           .path = {"index", "drop"},
           .args = {"docs", "vector"},
           .calls = {{"DropIndex", Reply::error(grpc::StatusCode::INTERNAL, "boom"), std::nullopt}},
           .out = "Failed to drop index: rpc error: code = Internal desc = boom\n",
           .status = 1},
      },
      test::LumbraBench::every_call());
}

}  // namespace
}  // namespace rz::lumbra
