// The collection commands run in process against the fake Milvus endpoint.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "milvus/schema.pb.h"
#include "tests/support/grpc_runs.h"
#include "tests/support/lumbra_bench.h"

namespace rz::lumbra {
namespace {

using fakes::Reply;

// Every call carries the token, the database ("default" unless a case says)
// and no deadline.
void run_collection_cases(const std::vector<test::GrpcRun>& cases) {
  // Runs each case through the bench. every_call() adds the checks listed above to every recorded
  // call, on top of each case's own calls, output and status.
  test::expect_runs<test::LumbraBench>(cases, test::LumbraBench::every_call());
}

// kOk decodes to a status with no code, which the commands treat as success. kFailed carries code
// 100 and a reason, and the commands print that reason after their failure prefix.
const Reply kOk = Reply::json("{}");
const Reply kFailed = Reply::json(R"({"code": 100, "reason": "collection not found"})");

TEST(Collection, Run) {
  // The create cases use the default schema options. The refused cases exit with status 1 and
  // print the prefix followed by either the reply's reason or the gRPC error text.
  run_collection_cases({
      {.name = "create",
       .path = {"collection", "create"},
       .args = {"docs"},
       .calls = {{"CreateCollection", kOk, std::nullopt}},
       .out = "Collection 'docs' created.\n"},
      {.name = "create json",
       .path = {"collection", "create"},
       .args = {"docs", "-o", "json"},
       .calls = {{"CreateCollection", kOk, std::nullopt}},
       .out = "{}\n"},
      {.name = "create refused in the reply",
       .path = {"collection", "create"},
       .args = {"docs"},
       .calls = {{"CreateCollection", kFailed, std::nullopt}},
       .out = "Failed to create collection: collection not found\n",
       .status = 1},
      {.name = "create call fails",
       .path = {"collection", "create"},
       .args = {"docs"},
       .calls = {{"CreateCollection", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"), std::nullopt}},
       .out = "Failed to create collection: rpc error: code = Unavailable desc = down\n",
       .status = 1},
      {.name = "list",
       .path = {"collection", "list"},
       .args = {"extra", "words", "--db", "d2"},
       .calls = {{"ShowCollections", Reply::json(R"({"collectionNames": ["b", "a"]})"),
                  R"({"dbName":"d2"})"}},
       .out = "COLLECTION NAME \nb              \t\na              \t\n",
       .headers = {{"dbname", "d2"}}},
      {.name = "list json",
       .path = {"collection", "list"},
       .args = {"-o", "json"},
       .calls = {{"ShowCollections", Reply::json(R"({"collectionNames": ["a"], "collectionIds": ["7"]})"),
                  R"({"dbName":"default"})"}},
       .out = "{\n  \"collection_names\": [\n    \"a\"\n  ],\n  \"collection_ids\": [\n    7\n  ]\n}\n"},
      {.name = "drop",
       .path = {"collection", "drop"},
       .args = {"docs"},
       .calls = {{"DropCollection", kOk, R"({"dbName":"default","collectionName":"docs"})"}},
       .out = "Collection 'docs' dropped.\n"},
      {.name = "drop json",
       .path = {"collection", "drop"},
       .args = {"docs", "-o", "json"},
       .calls = {{"DropCollection", kOk, std::nullopt}},
       .out = "{}\n"},
      {.name = "drop refused",
       .path = {"collection", "drop"},
       .args = {"docs"},
       .calls = {{"DropCollection", kFailed, std::nullopt}},
       .out = "Failed to drop collection: collection not found\n",
       .status = 1},
      {.name = "load",
       .path = {"collection", "load"},
       .args = {"docs", "-o", "json"},
       .calls = {{"LoadCollection", kOk, R"({"dbName":"default","collectionName":"docs"})"}},
       .out = "Collection 'docs' loaded (Status: )\n"},
      {.name = "load refused",
       .path = {"collection", "load"},
       .args = {"docs"},
       .calls = {{"LoadCollection", kFailed, std::nullopt}},
       .out = "Failed to load collection: collection not found\n",
       .status = 1},
      {.name = "release",
       .path = {"collection", "release"},
       .args = {"docs"},
       .calls = {{"ReleaseCollection", kOk, R"({"dbName":"default","collectionName":"docs"})"}},
       .out = "Collection 'docs' released (Status: )\n"},
      {.name = "release refused",
       .path = {"collection", "release"},
       .args = {"docs"},
       .calls = {{"ReleaseCollection", Reply::json(R"({"errorCode": "UnexpectedError"})"), std::nullopt}},
       .out = "Failed to release collection: error_code: UnexpectedError\n",
       .status = 1},
      {.name = "describe refused",
       .path = {"collection", "show"},
       .args = {"docs"},
       .calls = {{"DescribeCollection",
                  Reply::json(R"({"status": {"code": 100, "reason": "collection not found"}})"),
                  std::nullopt}},
       .out = "Failed to describe collection: collection not found\n",
       .status = 1},
  });
}

// Decodes the schema bytes each create sends and compares them as canonical JSON. With the "INT64
// " case, the type parsing ignores letter case and surrounding blanks, and an int64 key gets no
// max_length param. With --dynamic-fields=false, enableDynamicField drops out of the JSON because
// false is its default.
TEST(CollectionCreate, Schemas) {
  struct SchemaCase {
    const char* name;
    std::vector<std::string> args;
    std::string schema;  // CollectionSchema as canonical JSON
  };
  const SchemaCase cases[] = {
      {"default",
       {},
       R"({"name":"docs","fields":[{"name":"id","isPrimaryKey":true,"dataType":"VarChar","typeParams":[{"key":"max_length","value":"64"}]},{"name":"vector","dataType":"FloatVector","typeParams":[{"key":"dim","value":"8"}]}],"enableDynamicField":true})"},
      {"custom",
       {"--field", "doc_id:varchar:pk:max_length=64", "--field", "vector:float_vector:dim=768", "--field",
        "category:varchar", "--dynamic-fields=false"},
       R"({"name":"docs","fields":[{"name":"doc_id","isPrimaryKey":true,"dataType":"VarChar","typeParams":[{"key":"max_length","value":"64"}]},{"name":"vector","dataType":"FloatVector","typeParams":[{"key":"dim","value":"768"}]},{"name":"category","dataType":"VarChar","typeParams":[{"key":"max_length","value":"64"}]}]})"},
      {"int64 key, upper case with a blank",
       {"--id-type", "INT64 ", "--dim", "4"},
       R"({"name":"docs","fields":[{"name":"id","isPrimaryKey":true,"dataType":"Int64"},{"name":"vector","dataType":"FloatVector","typeParams":[{"key":"dim","value":"4"}]}],"enableDynamicField":true})"},
  };
  for (const SchemaCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::LumbraBench b;
    // Only CreateCollection is answered; the output check below proves the command reached it.
    b.milvus.on("CreateCollection", kOk);
    std::vector<std::string> args = {"collection", "create", "docs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run(args);
    EXPECT_EQ(r.out, "Collection 'docs' created.\n");
    // at(0) throws if no CreateCollection was recorded, which fails the test instead of reading an
    // empty list.
    auto req = b.milvus.calls("CreateCollection").at(0).request<mv::CreateCollectionRequest>();
    EXPECT_EQ(req.db_name(), "default");
    EXPECT_EQ(req.collection_name(), "docs");
    ::milvus::proto::schema::CollectionSchema schema;
    ASSERT_TRUE(schema.ParseFromString(req.schema()));
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(schema, &json);
    EXPECT_EQ(json, c.schema);
  }
}

// None of these cases lists a call, so each passes only if the command fails on its input before
// sending anything, with exit status 1.
TEST(CollectionCreate, InputChecksSendNothing) {
  const char* dim =
      "Invalid schema options: vector field 'v' requires dim type param (for example dim=768)\n";
  // In "dim checked first", both --dim 0 and an empty --id-field are invalid, and the dim error is
  // the one reported.
  run_collection_cases({
      {.name = "no dim",
       .path = {"collection", "create"},
       .args = {"c", "--field", "v:float_vector"},
       .out = dim,
       .status = 1},
      {.name = "two pk",
       .path = {"collection", "create"},
       .args = {"c", "--field", "a:int64:pk", "--field", "b:int64:pk"},
       .out = "Invalid schema options: custom --field schema requires exactly one pk field; found 2\n",
       .status = 1},
      {.name = "unknown id type",
       .path = {"collection", "create"},
       .args = {"c", "--id-type", "text"},
       .out = "Invalid --id-type: unsupported field type 'text'\n",
       .status = 1},
      {.name = "unknown vector type",
       .path = {"collection", "create"},
       .args = {"c", "--vector-type", "x", "--field", "a:int64:pk"},
       .out = "Invalid --vector-type: unsupported field type 'x'\n",
       .status = 1},
      {.name = "int32 id",
       .path = {"collection", "create"},
       .args = {"c", "--id-type", "int32"},
       .out = "Invalid schema options: --id-type supports only varchar or int64\n",
       .status = 1},
      {.name = "dim checked first",
       .path = {"collection", "create"},
       .args = {"c", "--dim", "0", "--id-field", ""},
       .out = "Invalid schema options: --dim must be greater than 0\n",
       .status = 1},
      {.name = "type param",
       .path = {"collection", "create"},
       .args = {"c", "--field", "x:int64:pk:dim"},
       .out = "Invalid schema options: invalid type param 'dim' in --field 'x:int64:pk:dim'\n",
       .status = 1},
      {.name = "metadata",
       .path = {"collection", "create"},
       .args = {"c", "--field", "x:int64:dim"},
       .out = "Invalid schema options: invalid --field metadata 'dim' in 'x:int64:dim'; expected 'pk' or "
              "key=value "
              "pairs\n",
       .status = 1},
  });
}

// collectionID is a string in the reply JSON because proto3 JSON encodes int64 that way. In the
// table it prints as a decimal number.
TEST(CollectionShow, Run) {
  const Reply collection = Reply::json(R"({"collectionID": "123456789012345678", "shardsNum": 1})");
  const Reply index = Reply::json(
      R"({"indexDescriptions": [{"fieldName": "vec", "indexName": "idx",
          "params": [{"key": "index_type", "value": "FLAT"}, {"key": "metric_type", "value": "L2"}]}]})");
  // Column widths follow the longest cell, so the index row widens VALUE in the first case. A
  // status reply with code 700 and a NOT_FOUND gRPC error both lead to a show without index rows,
  // and to indexes: null in JSON.
  const std::vector<test::GrpcRun> cases = {
      {.name = "with index",
       .path = {"collection", "show"},
       .args = {"docs"},
       .calls = {{"DescribeCollection", collection, std::nullopt},
                 {"DescribeIndex", index, R"({"dbName":"default","collectionName":"docs"})"}},
       .out = "PROPERTY\tVALUE                                                              \n"
              "ID      \t123456789012345678                                                \t\n"
              "Name    \tdocs                                                              \t\n"
              "Shards  \t1                                                                 \t\n"
              "Index 1 \tField: vec, Name: idx, Params: [index_type=FLAT] [metric_type=L2] \t\n"},
      {.name = "no index",
       .path = {"collection", "show"},
       .args = {"docs"},
       .calls = {{"DescribeCollection", collection, std::nullopt},
                 {"DescribeIndex", Reply::json(R"({"status": {"code": 700, "reason": "index not found"}})"),
                  R"({"dbName":"default","collectionName":"docs"})"}},
       .out = "PROPERTY\tVALUE              \n"
              "ID      \t123456789012345678\t\n"
              "Name    \tdocs              \t\n"
              "Shards  \t1                 \t\n"},
      {.name = "json",
       .path = {"collection", "show"},
       .args = {"docs", "-o", "json"},
       .calls = {{"DescribeCollection", collection, std::nullopt},
                 {"DescribeIndex", index, R"({"dbName":"default","collectionName":"docs"})"}},
       .out =
           "{\n  \"collection\": {\n    \"collectionID\": 123456789012345678,\n    \"shards_num\": 1\n  },\n"
           "  \"indexes\": {\n    \"index_descriptions\": [\n      {\n        \"index_name\": \"idx\",\n"
           "        \"params\": [\n          {\n            \"key\": \"index_type\",\n            \"value\": "
           "\"FLAT\"\n"
           "          },\n          {\n            \"key\": \"metric_type\",\n            \"value\": \"L2\"\n"
           "          }\n        ],\n        \"field_name\": \"vec\"\n      }\n    ]\n  }\n}\n"},
      {.name = "json without index",
       .path = {"collection", "show"},
       .args = {"docs", "-o", "json"},
       .calls = {{"DescribeCollection", collection, std::nullopt},
                 {"DescribeIndex", Reply::error(grpc::StatusCode::NOT_FOUND, "no index"),
                  R"({"dbName":"default","collectionName":"docs"})"}},
       .out =
           "{\n  \"collection\": {\n    \"collectionID\": 123456789012345678,\n    \"shards_num\": 1\n  },\n"
           "  \"indexes\": null\n}\n"},
  };
  test::expect_runs<test::LumbraBench>(cases);
}

// Wrong argument counts exit 1 with the count message on stderr, and no Milvus call is made. The
// index command is checked here too, and stderr must not contain a terminal colour escape
// sequence.
TEST(Collection, ArgumentCounts) {
  test::LumbraBench b;
  for (auto [args, want] : {std::pair<std::vector<std::string>, std::string>{{"collection", "drop"},
                                                                             "accepts 1 arg(s), received 0"},
                            {{"index", "create", "docs"}, "accepts 2 arg(s), received 1"}}) {
    test::TreeRun r = b.run(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\x1b[38;5;18m"), std::string::npos);
  }
  EXPECT_TRUE(b.milvus.calls().empty());
}

// With no --db flag, the db_name from the written config is the one sent. An empty ShowCollections
// reply prints just the header row.
TEST(Collection, ConfiguredDatabase) {
  test::LumbraBench b;
  b.write_config(test::LumbraBench::config_for(b.milvus.port()) + "db_name: top\n");
  b.milvus.on("ShowCollections", Reply::json("{}"));
  test::TreeRun r = b.run({"collection", "list"});
  EXPECT_EQ(r.out, "COLLECTION NAME \n");
  EXPECT_EQ(b.milvus.calls("ShowCollections").at(0).request_json(), R"({"dbName":"top"})");
}

}  // namespace
}  // namespace rz::lumbra
