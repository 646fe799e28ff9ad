// Our binary as the client of a server that speaks Milvus's genuine schema:
// `lumbra status` and `lumbra version` reach it with the metadata of the
// unified document and read its genuine replies right.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/peers/grpc/grpc_peer.h"
#include "tests/support/runner.h"

namespace {

using nlohmann::json;
using rz::test::GrpcPeer;
using rz::test::run_binary;
using rz::test::RunResult;
using ::testing::IsEmpty;

// Runs the real binary as a subprocess against a scripted GrpcPeer that answers MilvusService
// methods. Each run gets a fresh home directory whose config points the binary at the peer's port.
// Each test compares the printed output with the canned replies. It then reads the peer's call log
// in order to check the requests, the metadata taken from the config, and the absence of a
// deadline. kService is the prefix shared by every full method path in the scripts and the log.
const std::string kService = "/milvus.proto.milvus.MilvusService/";

// "http://" keeps the connection plaintext whatever port the peer got.
RunResult run_against(const GrpcPeer& peer, const std::vector<std::string>& args) {
  // The home directory is kept in the returned result, so it lives as long as the caller holds the
  // RunResult rather than ending with this function.
  auto home = std::make_shared<rz::test::TempDir>("rz-lumbra-home-");
  const std::string port = peer.address().substr(peer.address().rfind(':') + 1);
  // The token, org name and db_name written here are what each call's metadata must carry. Mode
  // 0600 limits the file to its owner.
  home->write(".config/ruridez-evu/config.yaml",
              "global:\n  token: tok1\n  org_name: acme\nlumbra:\n  host: http://127.0.0.1\n  port: " + port +
                  "\n  db_name: db1\n",
              0600);
  rz::test::RunOptions o;
  o.home = home->path();
  RunResult r = run_binary(args, o);
  r.home_dir = home;
  return r;
}

TEST(MilvusPeerBinary, StatusAndVersion) {
  // CheckHealth's reply is an array of three, handed out one per call in order: healthy first,
  // then unhealthy with reasons, then the reply with a status and a quota state, which the JSON
  // run reads.
  json script = {
      {"methods",
       {{kService + "CheckHealth", json::array({{{"reply", {{"isHealthy", true}}}},
                                                {{"reply", {{"isHealthy", false}, {"reasons", {"a", "b"}}}}},
                                                {{"reply",
                                                  {{"status", {{"retriable", true}}},
                                                   {"isHealthy", true},
                                                   {"quota_states", {"DenyToRead"}}}}}})},
        {kService + "GetVersion", {{"reply", {{"status", json::object()}, {"version", "v2.6.1"}}}}}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;

  RunResult healthy = run_against(*peer, {"lumbra", "status"});
  EXPECT_EQ(healthy.status, 0) << healthy.describe();
  // Each column is padded to its widest cell, header included. "STATUS" is six wide, so "true"
  // gets two spaces, and the empty reasons list prints as [].
  EXPECT_EQ(rz::test::strip_ansi(healthy.out), "STATUS\tREASON \ntrue  \t[]    \t\n");
  RunResult reasons = run_against(*peer, {"lumbra", "status"});
  EXPECT_EQ(rz::test::strip_ansi(reasons.out), "STATUS\tREASON \nfalse \t[a b] \t\n");
  // The shell re-sorts the keys of a JSON document.
  RunResult as_json = run_against(*peer, {"lumbra", "status", "-o", "json"});
  // This output is not passed through strip_ansi, so it must contain no escape codes. The quota
  // state named in the reply comes out as its enum number.
  EXPECT_EQ(
      as_json.out,
      "{\n  \"isHealthy\": true,\n  \"quota_states\": [\n    4\n  ],\n  \"status\": {\n    \"retriable\": "
      "true\n  }\n}\n");
  RunResult version = run_against(*peer, {"lumbra", "version"});
  EXPECT_EQ(version.status, 0) << version.describe();
  EXPECT_EQ(version.out, "lumbra CLI version: 0.1.0\nRemote lumbra cluster version: v2.6.1\n");

  // The four runs made four calls: three CheckHealth, then GetVersion. Each sends an empty
  // request, carries the config as authorization, dbname and x-org-name metadata, and sets no
  // deadline, which the peer logs as a null timeout.
  for (int i = 0; i < 4; ++i) {
    auto call = peer->next_call();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["method"], kService + (i < 3 ? "CheckHealth" : "GetVersion"));
    EXPECT_EQ((*call)["requests"][0], json::object());
    EXPECT_EQ((*call)["metadata"]["authorization"], "Bearer tok1");
    EXPECT_EQ((*call)["metadata"]["dbname"], "db1");
    EXPECT_EQ((*call)["metadata"]["x-org-name"], "acme");
    EXPECT_EQ((*call)["timeout_ms"], nullptr);
  }
  EXPECT_THAT(peer->finish(&error), IsEmpty()) << error;
}

}  // namespace

namespace {

// The collection, data and index commands: requests as the genuine schema
// decodes them, genuine replies read back exactly.
TEST(MilvusPeerBinary, CollectionDataIndex) {
  // collectionID is above 2^53, so a double cannot hold it exactly; collection show must print it
  // digit for digit.
  json script = {{"methods",
                  {{kService + "CreateCollection", {{"reply", json::object()}}},
                   {kService + "Insert", {{"reply", {{"insert_cnt", "1"}}}}},
                   {kService + "Search",
                    {{"reply",
                      {{"results",
                        {{"fields_data",
                          {{{"field_name", "id"}, {"scalars", {{"string_data", {{"data", {"a", "b"}}}}}}}}},
                         {"scores", {0.5, 1.25}}}}}}}},
                   {kService + "CreateIndex", {{"reply", json::object()}}},
                   {kService + "DescribeCollection",
                    {{"reply", {{"collectionID", "9007199254740993"}, {"shards_num", 2}}}}},
                   {kService + "DescribeIndex", {{"reply", json::object()}}}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;

  RunResult create = run_against(*peer, {"lumbra", "collection", "create", "docs"});
  EXPECT_EQ(create.out, "Collection 'docs' created.\n") << create.describe();
  // --db other replaces the configured db1 for this run only, which the second logged call checks.
  RunResult insert = run_against(
      *peer, {"lumbra", "data", "insert", "docs", "--id", "a1", "--vector", "0.5,2", "--db", "other"});
  EXPECT_EQ(insert.out, "Data inserted to 'docs'.\n") << insert.describe();
  RunResult search = run_against(*peer, {"lumbra", "data", "search", "docs", "--vector", "1.5, 2,-0.25"});
  EXPECT_EQ(rz::test::strip_ansi(search.out),
            "RESULT ID\tSCORE    \na        \t0.500000\t\nb        \t1.250000\t\n")
      << search.describe();
  RunResult index = run_against(*peer, {"lumbra", "index", "create", "docs", "vector", "--type", "HNSW"});
  EXPECT_EQ(index.out, "Index created on field 'vector' for collection 'docs'.\n") << index.describe();
  RunResult show = run_against(*peer, {"lumbra", "collection", "show", "docs"});
  // Only the ID row is looked for, wherever it appears in show's output.
  EXPECT_NE(rz::test::strip_ansi(show.out).find("ID      \t9007199254740993\t\n"), std::string::npos)
      << show.describe();

  // The first logged call is CreateCollection. "decoded" holds the peer's reading of the
  // bytes-typed schema, which shows the default schema sent: a VarChar primary key with max_length
  // 64 and an 8-dim float vector.
  auto call = peer->next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["requests"][0]["db_name"], "db1");
  EXPECT_EQ((*call)["metadata"]["dbname"], "db1");
  EXPECT_EQ((*call)["decoded"]["schema"],
            json::parse(R"({"name": "docs", "enable_dynamic_field": true, "fields": [
              {"name": "id", "is_primary_key": true, "data_type": "VarChar",
               "type_params": [{"key": "max_length", "value": "64"}]},
              {"name": "vector", "data_type": "FloatVector", "type_params": [{"key": "dim", "value": "8"}]}]})"));

  call = peer->next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["metadata"]["dbname"], "other");
  // Each entry records its chosen oneof members under the oneof names "field" and "data". dim is
  // logged as a string and num_rows as a number, following protobuf JSON, which writes 64-bit
  // integers as strings.
  EXPECT_EQ(
      (*call)["requests"][0]["fields_data"],
      json::parse(
          R"([{"type": "VarChar", "field_name": "id", "scalars": {"string_data": {"data": ["a1"]}, "data": "string_data"}, "field": "scalars"},
                            {"type": "FloatVector", "field_name": "vector", "vectors": {"dim": "2", "float_vector": {"data": [0.5, 2]}, "data": "float_vector"}, "field": "vectors"}])"));
  EXPECT_EQ((*call)["requests"][0]["num_rows"], 1);

  call = peer->next_call();
  ASSERT_TRUE(call);
  // The search vector must arrive as one FloatVector placeholder tagged "$0", whose encoded value
  // must equal this fixed text.
  EXPECT_EQ(
      (*call)["decoded"]["placeholder_group"],
      json::parse(
          R"({"placeholders": [{"tag": "$0", "type": "FloatVector", "values": ["AADAPwAAAEAAAIC+"]}]})"));

  call = peer->next_call();
  ASSERT_TRUE(call);
  // No metric was given on the command line, so L2 is sent beside the requested HNSW, and no index
  // name is set.
  EXPECT_EQ(
      (*call)["requests"][0]["extra_params"],
      json::parse(R"([{"key": "index_type", "value": "HNSW"}, {"key": "metric_type", "value": "L2"}])"));
  EXPECT_FALSE((*call)["requests"][0].contains("index_name"));
  // The last two calls are the ones collection show made; only their presence is checked.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(peer->next_call());
  EXPECT_THAT(peer->finish(&error), IsEmpty()) << error;
}

// A collection whose primary key is Int64: Milvus sends the key field's
// values as integers, and every hit is shown.
TEST(MilvusPeerBinary, SearchShowsInt64Ids) {
  // Hit ids arrive as int_id, 64-bit integers in string form. topks of "2" means the single query
  // returned two hits, and both must be printed.
  json script = {{"methods",
                  {{kService + "Search",
                    {{"reply",
                      {{"results",
                        {{"ids", {{"int_id", {{"data", {"42", "9007199254740993"}}}}}},
                         {"fields_data",
                          {{{"type", "Int64"},
                            {"field_name", "id"},
                            {"scalars", {{"long_data", {{"data", {"42", "9007199254740993"}}}}}}}}},
                         {"scores", {0.5, 1.25}},
                         {"topks", {"2"}}}}}}}}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  RunResult search = run_against(*peer, {"lumbra", "data", "search", "docs", "--vector", "1,2"});
  EXPECT_EQ(search.status, 0) << search.describe();
  // The id column widens to the longest id. "9007199254740993" is 16 characters, so "RESULT ID"
  // (9) gets 7 spaces of padding and "42" gets 14.
  EXPECT_EQ(rz::test::strip_ansi(search.out),
            "RESULT ID       \tSCORE    \n42              \t0.500000\t\n9007199254740993\t1.250000\t\n")
      << search.describe();
  ASSERT_TRUE(peer->next_call());
  EXPECT_THAT(peer->finish(&error), IsEmpty()) << error;
}

}  // namespace
