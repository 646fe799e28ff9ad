// The data commands run in process against the fake Milvus endpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/grpc_runs.h"
#include "tests/support/lumbra_bench.h"

namespace rz::lumbra {
namespace {

using fakes::Reply;

// Each case runs one data subcommand in process against the fake Milvus endpoint. It scripts the
// fake's reply to each listed call and compares the printed output and exit status. Where a case
// gives them, it also compares the request body and headers. A call whose third element is nullopt
// has its reply scripted but its request body left unchecked by that case. Cases with no calls are
// stopped by argument or float checks before anything is sent.
TEST(Data, Run) {
  // Both successful search cases expect this same body. Their --topk of 0 and -3 each still send
  // topk "10", so a non-positive value falls back to ten. Their vectors "1.5, 2,-0.25" and
  // "1.5,2,-0.25" also produce identical bodies, so spaces around elements do not change what is
  // sent. One vector gives nq "1"; anns_field "vector" and metric L2 are sent without any flag
  // naming them.
  const std::string search =
      R"({"dbName":"default","collectionName":"docs","placeholderGroup":"ChQKAiQwEGUaDAAAwD8AAABAAACAvg==","dslType":"BoolExprV1","outputFields":["id"],"searchParams":[{"key":"anns_field","value":"vector"},{"key":"metric_type","value":"L2"},{"key":"params","value":"{}"},{"key":"topk","value":"10"}],"nq":"1"})";
  // Traced from the table. --db other sets both dbName in the body and the dbname header. A reply
  // status with a reason ends in that reason and exit 1. In json output insertCnt becomes
  // insert_cnt and the string "1" a number. "0.1," yields an empty element, quoted as "" in the
  // error. Three ids against two scores print two rows, padded to the widest cell.
  // -9007199254740993 lies beyond 2^53 yet prints exactly. Ids under field pk, or float data under
  // id, give only the header.
  test::expect_runs<test::LumbraBench>(
      {
          {.name = "insert",
           .path = {"data", "insert"},
           .args = {"docs", "--id", "a1", "--vector", "0.1,0.2,0.3", "--db", "other"},
           .calls =
               {{"Insert", Reply::json("{}"),
                 R"({"dbName":"other","collectionName":"docs","fieldsData":[{"type":"VarChar","fieldName":"id","scalars":{"stringData":{"data":["a1"]}}},{"type":"FloatVector","fieldName":"vector","vectors":{"dim":"3","floatVector":{"data":[0.1,0.2,0.3]}}}],"numRows":1})"}},
           .out = "Data inserted to 'docs'.\n",
           .headers = {{"dbname", "other"}}},
          {.name = "insert refused",
           .path = {"data", "insert"},
           .args = {"docs", "--id", "a1", "--vector", "1"},
           .calls = {{"Insert", Reply::json(R"({"status": {"code": 1100, "reason": "type mismatch"}})"),
                      std::nullopt}},
           .out = "Failed to insert data: type mismatch\n",
           .status = 1},
          {.name = "insert json",
           .path = {"data", "insert"},
           .args = {"docs", "--id", "a1", "--vector", "1", "-o", "json"},
           .calls = {{"Insert", Reply::json(R"({"insertCnt": "1"})"), std::nullopt}},
           .out = "{\n  \"insert_cnt\": 1\n}\n"},
          {.name = "insert needs id",
           .path = {"data", "insert"},
           .args = {"docs", "--vector", "1"},
           .out = "Error: --id and --vector are required for insertion\n",
           .status = 1},
          {.name = "insert bad float",
           .path = {"data", "insert"},
           .args = {"docs", "--id", "a", "--vector", "0.1,"},
           .out = "Invalid vector float: parsing \"\": invalid syntax\n",
           .status = 1},
          {.name = "search",
           .path = {"data", "search"},
           .args = {"docs", "--vector", "1.5, 2,-0.25", "--topk", "0"},
           .calls =
               {{"Search",
                 Reply::json(
                     R"({"results": {"fieldsData": [{"fieldName": "id", "scalars": {"stringData": {"data": ["a", "b", "c"]}}}], "scores": [0.5, 1.25]}})"),
                 search}},
           .out = "RESULT ID\tSCORE    \na        \t0.500000\t\nb        \t1.250000\t\n"},
          {.name = "search int64 ids: shown in decimal",
           .path = {"data", "search"},
           .args = {"docs", "--vector", "1.5,2,-0.25", "--topk", "-3"},
           .calls =
               {{"Search",
                 Reply::json(
                     R"({"results": {"fieldsData": [{"fieldName": "id", "scalars": {"longData": {"data": ["1", "-9007199254740993"]}}}], "scores": [0.5, 0.75]}})"),
                 search}},
           .out = "RESULT ID        \tSCORE    \n1                "
                  "\t0.500000\t\n-9007199254740993\t0.750000\t\n"},
          {.name = "search: ids of another field or type are no ids",
           .path = {"data", "search"},
           .args = {"docs", "--vector", "1"},
           .calls =
               {{"Search",
                 Reply::json(
                     R"({"results": {"fieldsData": [{"fieldName": "pk", "scalars": {"longData": {"data": ["1"]}}}, {"fieldName": "id", "scalars": {"floatData": {"data": [1]}}}], "scores": [0.5]}})"),
                 std::nullopt}},
           .out = "RESULT ID\tSCORE \n"},
          {.name = "search refused",
           .path = {"data", "search"},
           .args = {"docs", "--vector", "1"},
           .calls = {{"Search", Reply::json(R"({"status": {"reason": "not loaded"}})"), std::nullopt}},
           .out = "Failed to search data: not loaded\n",
           .status = 1},
          {.name = "search needs a vector",
           .path = {"data", "search"},
           .args = {"docs"},
           .out = "Error: --vector flag is required for searching\n",
           .status = 1},
          {.name = "search bad float",
           .path = {"data", "search"},
           .args = {"docs", "--vector", "nan"},
           .out = "Invalid vector float: parsing \"nan\": invalid syntax\n",
           .status = 1},
      },
      test::LumbraBench::every_call());
}

}  // namespace
}  // namespace rz::lumbra
