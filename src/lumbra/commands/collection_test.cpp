// The collection, data and index commands run in process against the fake
// Milvus endpoint.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "milvus/schema.pb.h"
#include "tests/support/lumbra_bench.h"

namespace rz::lumbra {
namespace {

using fakes::Reply;

struct Case {
  const char* name;
  const char* method;  // nullptr: nothing may be called
  Reply reply;
  std::vector<std::string> args;
  std::string request;  // "": not compared
  std::string out;
  int status;
  std::string dbname = "default";
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LumbraBench b;
    if (c.method) b.milvus.on(c.method, c.reply);
    test::TreeRun r = b.run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, c.status);
    if (!c.method) {
      EXPECT_TRUE(b.milvus.calls().empty());
      continue;
    }
    EXPECT_EQ(b.milvus.verify(), "");
    auto calls = b.milvus.calls(c.method);
    ASSERT_EQ(calls.size(), 1u);
    if (!c.request.empty()) {
      EXPECT_EQ(calls[0].request_json(), c.request);
    }
    EXPECT_EQ(calls[0].header("authorization"), "Bearer tok1");
    EXPECT_EQ(calls[0].header("dbname"), c.dbname);
    EXPECT_FALSE(calls[0].deadline.has_value());
  }
}

const Reply kOk = Reply::json("{}");
const Reply kFailed = Reply::json(R"({"code": 100, "reason": "collection not found"})");

TEST(Collection, Run) {
  run_cases({
      {"create",
       "CreateCollection",
       kOk,
       {"collection", "create", "docs"},
       "",
       "Collection 'docs' created.\n",
       0},
      {"create json", "CreateCollection", kOk, {"collection", "create", "docs", "-o", "json"}, "", "{}\n", 0},
      {"create refused in the reply",
       "CreateCollection",
       kFailed,
       {"collection", "create", "docs"},
       "",
       "Failed to create collection: collection not found\n",
       1},
      {"create call fails",
       "CreateCollection",
       Reply::error(grpc::StatusCode::UNAVAILABLE, "down"),
       {"collection", "create", "docs"},
       "",
       "Failed to create collection: rpc error: code = Unavailable desc = down\n",
       1},
      {"list",
       "ShowCollections",
       Reply::json(R"({"collectionNames": ["b", "a"]})"),
       {"collection", "list", "extra", "words", "--db", "d2"},
       R"({"dbName":"d2"})",
       "COLLECTION NAME \nb              \t\na              \t\n",
       0,
       "d2"},
      {"list json",
       "ShowCollections",
       Reply::json(R"({"collectionNames": ["a"], "collectionIds": ["7"]})"),
       {"collection", "list", "-o", "json"},
       R"({"dbName":"default"})",
       "{\n  \"collection_names\": [\n    \"a\"\n  ],\n  \"collection_ids\": [\n    7\n  ]\n}\n",
       0},
      {"drop",
       "DropCollection",
       kOk,
       {"collection", "drop", "docs"},
       R"({"dbName":"default","collectionName":"docs"})",
       "Collection 'docs' dropped.\n",
       0},
      {"drop json", "DropCollection", kOk, {"collection", "drop", "docs", "-o", "json"}, "", "{}\n", 0},
      {"drop refused",
       "DropCollection",
       kFailed,
       {"collection", "drop", "docs"},
       "",
       "Failed to drop collection: collection not found\n",
       1},
      {"load",
       "LoadCollection",
       kOk,
       {"collection", "load", "docs", "-o", "json"},
       R"({"dbName":"default","collectionName":"docs"})",
       "Collection 'docs' loaded (Status: )\n",
       0},
      {"load refused",
       "LoadCollection",
       kFailed,
       {"collection", "load", "docs"},
       "",
       "Failed to load collection: collection not found\n",
       1},
      {"release",
       "ReleaseCollection",
       kOk,
       {"collection", "release", "docs"},
       R"({"dbName":"default","collectionName":"docs"})",
       "Collection 'docs' released (Status: )\n",
       0},
      {"release refused",
       "ReleaseCollection",
       Reply::json(R"({"errorCode": "UnexpectedError"})"),
       {"collection", "release", "docs"},
       "",
       "Failed to release collection: error_code: UnexpectedError\n",
       1},
      {"describe refused",
       "DescribeCollection",
       Reply::json(R"({"status": {"code": 100, "reason": "collection not found"}})"),
       {"collection", "show", "docs"},
       "",
       "Failed to describe collection: collection not found\n",
       1},
  });
}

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
    b.milvus.on("CreateCollection", kOk);
    std::vector<std::string> args = {"collection", "create", "docs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run(args);
    EXPECT_EQ(r.out, "Collection 'docs' created.\n");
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

TEST(CollectionCreate, InputChecksSendNothing) {
  const char* dim =
      "Invalid schema options: vector field 'v' requires dim type param (for example dim=768)\n";
  run_cases({
      {"no dim", nullptr, kOk, {"collection", "create", "c", "--field", "v:float_vector"}, "", dim, 1},
      {"two pk",
       nullptr,
       kOk,
       {"collection", "create", "c", "--field", "a:int64:pk", "--field", "b:int64:pk"},
       "",
       "Invalid schema options: custom --field schema requires exactly one pk field; found 2\n",
       1},
      {"unknown id type",
       nullptr,
       kOk,
       {"collection", "create", "c", "--id-type", "text"},
       "",
       "Invalid --id-type: unsupported field type 'text'\n",
       1},
      {"unknown vector type",
       nullptr,
       kOk,
       {"collection", "create", "c", "--vector-type", "x", "--field", "a:int64:pk"},
       "",
       "Invalid --vector-type: unsupported field type 'x'\n",
       1},
      {"int32 id",
       nullptr,
       kOk,
       {"collection", "create", "c", "--id-type", "int32"},
       "",
       "Invalid schema options: --id-type supports only varchar or int64\n",
       1},
      {"dim checked first",
       nullptr,
       kOk,
       {"collection", "create", "c", "--dim", "0", "--id-field", ""},
       "",
       "Invalid schema options: --dim must be greater than 0\n",
       1},
      {"type param",
       nullptr,
       kOk,
       {"collection", "create", "c", "--field", "x:int64:pk:dim"},
       "",
       "Invalid schema options: invalid type param 'dim' in --field 'x:int64:pk:dim'\n",
       1},
      {"metadata",
       nullptr,
       kOk,
       {"collection", "create", "c", "--field", "x:int64:dim"},
       "",
       "Invalid schema options: invalid --field metadata 'dim' in 'x:int64:dim'; expected 'pk' or key=value "
       "pairs\n",
       1},
  });
}

TEST(CollectionShow, Run) {
  const Reply collection = Reply::json(R"({"collectionID": "123456789012345678", "shardsNum": 1})");
  const Reply index = Reply::json(
      R"({"indexDescriptions": [{"fieldName": "vec", "indexName": "idx",
          "params": [{"key": "index_type", "value": "FLAT"}, {"key": "metric_type", "value": "L2"}]}]})");
  struct ShowCase {
    const char* name;
    Reply index;
    std::vector<std::string> args;
    std::string out;
  };
  const ShowCase cases[] = {
      {"with index",
       index,
       {},
       "PROPERTY\tVALUE                                                              \n"
       "ID      \t123456789012345678                                                \t\n"
       "Name    \tdocs                                                              \t\n"
       "Shards  \t1                                                                 \t\n"
       "Index 1 \tField: vec, Name: idx, Params: [index_type=FLAT] [metric_type=L2] \t\n"},
      {"no index",
       Reply::json(R"({"status": {"code": 700, "reason": "index not found"}})"),
       {},
       "PROPERTY\tVALUE              \n"
       "ID      \t123456789012345678\t\n"
       "Name    \tdocs              \t\n"
       "Shards  \t1                 \t\n"},
      {"json",
       index,
       {"-o", "json"},
       "{\n  \"collection\": {\n    \"collectionID\": 123456789012345678,\n    \"shards_num\": 1\n  },\n"
       "  \"indexes\": {\n    \"index_descriptions\": [\n      {\n        \"index_name\": \"idx\",\n"
       "        \"params\": [\n          {\n            \"key\": \"index_type\",\n            \"value\": "
       "\"FLAT\"\n"
       "          },\n          {\n            \"key\": \"metric_type\",\n            \"value\": \"L2\"\n"
       "          }\n        ],\n        \"field_name\": \"vec\"\n      }\n    ]\n  }\n}\n"},
      {"json without index",
       Reply::error(grpc::StatusCode::NOT_FOUND, "no index"),
       {"-o", "json"},
       "{\n  \"collection\": {\n    \"collectionID\": 123456789012345678,\n    \"shards_num\": 1\n  },\n"
       "  \"indexes\": null\n}\n"},
  };
  for (const ShowCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::LumbraBench b;
    b.milvus.on("DescribeCollection", collection);
    b.milvus.on("DescribeIndex", c.index);
    std::vector<std::string> args = {"collection", "show", "docs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(b.milvus.verify(), "");
    EXPECT_EQ(b.milvus.calls("DescribeIndex").at(0).request_json(),
              R"({"dbName":"default","collectionName":"docs"})");
  }
}

TEST(Data, Run) {
  const std::string search =
      R"({"dbName":"default","collectionName":"docs","placeholderGroup":"ChQKAiQwEGUaDAAAwD8AAABAAACAvg==","dslType":"BoolExprV1","outputFields":["id"],"searchParams":[{"key":"anns_field","value":"vector"},{"key":"metric_type","value":"L2"},{"key":"params","value":"{}"},{"key":"topk","value":"10"}],"nq":"1"})";
  run_cases({
      {"insert",
       "Insert",
       Reply::json("{}"),
       {"data", "insert", "docs", "--id", "a1", "--vector", "0.1,0.2,0.3", "--db", "other"},
       R"({"dbName":"other","collectionName":"docs","fieldsData":[{"type":"VarChar","fieldName":"id","scalars":{"stringData":{"data":["a1"]}}},{"type":"FloatVector","fieldName":"vector","vectors":{"dim":"3","floatVector":{"data":[0.1,0.2,0.3]}}}],"numRows":1})",
       "Data inserted to 'docs'.\n",
       0,
       "other"},
      {"insert refused",
       "Insert",
       Reply::json(R"({"status": {"code": 1100, "reason": "type mismatch"}})"),
       {"data", "insert", "docs", "--id", "a1", "--vector", "1"},
       "",
       "Failed to insert data: type mismatch\n",
       1},
      {"insert json",
       "Insert",
       Reply::json(R"({"insertCnt": "1"})"),
       {"data", "insert", "docs", "--id", "a1", "--vector", "1", "-o", "json"},
       "",
       "{\n  \"insert_cnt\": 1\n}\n",
       0},
      {"insert needs id",
       nullptr,
       kOk,
       {"data", "insert", "docs", "--vector", "1"},
       "",
       "Error: --id and --vector are required for insertion\n",
       1},
      {"insert bad float",
       nullptr,
       kOk,
       {"data", "insert", "docs", "--id", "a", "--vector", "0.1,"},
       "",
       "Invalid vector float: parsing \"\": invalid syntax\n",
       1},
      {"search",
       "Search",
       Reply::json(
           R"({"results": {"fieldsData": [{"fieldName": "id", "scalars": {"stringData": {"data": ["a", "b", "c"]}}}], "scores": [0.5, 1.25]}})"),
       {"data", "search", "docs", "--vector", "1.5, 2,-0.25", "--topk", "0"},
       search,
       "RESULT ID\tSCORE    \na        \t0.500000\t\nb        \t1.250000\t\n",
       0},
      {"search int64 ids",
       "Search",
       Reply::json(
           R"({"results": {"fieldsData": [{"fieldName": "id", "scalars": {"longData": {"data": ["1"]}}}], "scores": [0.5]}})"),
       {"data", "search", "docs", "--vector", "1.5,2,-0.25", "--topk", "-3"},
       search,
       "RESULT ID\tSCORE \n",
       0},
      {"search refused",
       "Search",
       Reply::json(R"({"status": {"reason": "not loaded"}})"),
       {"data", "search", "docs", "--vector", "1"},
       "",
       "Failed to search data: not loaded\n",
       1},
      {"search needs a vector",
       nullptr,
       kOk,
       {"data", "search", "docs"},
       "",
       "Error: --vector flag is required for searching\n",
       1},
      {"search bad float",
       nullptr,
       kOk,
       {"data", "search", "docs", "--vector", "nan"},
       "",
       "Invalid vector float: parsing \"nan\": invalid syntax\n",
       1},
  });
}

TEST(Index, Run) {
  run_cases({
      {"create",
       "CreateIndex",
       kOk,
       {"index", "create", "docs", "vector"},
       R"({"dbName":"default","collectionName":"docs","fieldName":"vector","extraParams":[{"key":"index_type","value":"FLAT"},{"key":"metric_type","value":"L2"}]})",
       "Index created on field 'vector' for collection 'docs'.\n",
       0},
      {"create unchecked words",
       "CreateIndex",
       kOk,
       {"index", "create", "docs", "vector", "--type", "HNSW", "--metric", "COSINE"},
       R"({"dbName":"default","collectionName":"docs","fieldName":"vector","extraParams":[{"key":"index_type","value":"HNSW"},{"key":"metric_type","value":"COSINE"}]})",
       "Index created on field 'vector' for collection 'docs'.\n",
       0},
      {"create refused",
       "CreateIndex",
       kFailed,
       {"index", "create", "docs", "vector"},
       "",
       "Failed to create index: collection not found\n",
       1},
      {"drop",
       "DropIndex",
       kOk,
       {"index", "drop", "docs", "vector", "-o", "json"},
       R"({"dbName":"default","collectionName":"docs","fieldName":"vector"})",
       "{}\n",
       0},
      {"drop fails",
       "DropIndex",
       Reply::error(grpc::StatusCode::INTERNAL, "boom"),
       {"index", "drop", "docs", "vector"},
       "",
       "Failed to drop index: rpc error: code = Internal desc = boom\n",
       1},
  });
}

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
