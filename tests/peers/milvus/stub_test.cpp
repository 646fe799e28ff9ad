// Our Milvus schema subset against a server that decodes and encodes with
// Milvus's genuine schema: every field we set must arrive under its genuine
// name and type, and every reply field a real server sends must land in a
// declared field of ours (none left unknown).
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "milvus/milvus.grpc.pb.h"
#include "tests/peers/grpc/grpc_peer.h"
#include "tests/support/wire_bytes.h"

namespace {

namespace mv = milvus::proto::milvus;
namespace mc = milvus::proto::common;
namespace ms = milvus::proto::schema;
using nlohmann::json;
using rz::test::GrpcPeer;
using rz::test::PeerContext;
using ::testing::IsEmpty;

// Checks our MilvusService message subset against a peer that parses requests and writes replies
// with Milvus's full schema. Cases builds one entry per method: a Call wrapper that fills a typed
// request and allocates the typed reply, the JSON the peer must log for that request, the JSON
// reply it sends, and a typed Check. The main test registers every reply under kMilvus plus the
// method name and runs the cases in order. Each case is matched against the next logged call, and
// CollectUnknown then walks the reply so no reply field is left unknown. A second test scripts an
// error instead of a reply.
const std::string kMilvus = "/milvus.proto.milvus.MilvusService/";

// Names of every unknown field in `m` and the messages it holds.
void CollectUnknown(const google::protobuf::Message& m, const std::string& at,
                    std::vector<std::string>* out) {
  // Only fields that are set are walked, since ListFields reports just those. Each message-typed
  // field is recursed into, map entries included, because maps are repeated messages. The top
  // level is named by its type name and nested messages by a dotted path such as ".schema.fields".
  // Repeated elements can therefore add the same path more than once.
  const auto* r = m.GetReflection();
  if (!r->GetUnknownFields(m).empty()) out->push_back(at.empty() ? m.GetTypeName() : at);
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const std::string name = at + "." + f->name();
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) CollectUnknown(r->GetRepeatedMessage(m, f, i), name, out);
    } else {
      CollectUnknown(r->GetMessage(m, f), name, out);
    }
  }
}

// Builds the key/value object used for each entry of a key-value list in the peer's JSON.
json Kv(const char* k, const char* v) { return {{"key", k}, {"value", v}}; }

// One call: what we send, what the genuine server must have decoded, what it
// answers (genuine field names) and what we must read from that answer.
struct Case {
  // The short method name; the full path is kMilvus followed by this.
  const char* method;
  // Sends the request and returns, through the out pointer, the reply it allocated; the caller
  // owns that reply afterwards.
  std::function<grpc::Status(mv::MilvusService::Stub&, grpc::ClientContext*,
                             google::protobuf::Message** reply)>
      call;
  // The request exactly as the genuine schema decodes it, in protobuf JSON, with bytes fields in
  // base64.
  json logged;
  // The reply in the genuine schema's JSON, with field names spelled as Milvus spells them, such
  // as isHealthy or collectionID.
  json reply;
  // Assertions on the reply; it is passed as a base Message and cast back to its real type by
  // Check.
  std::function<void(const google::protobuf::Message&)> check;
};

// Binds a stub method pointer and a request filler into the shape of Case::call. Generic fillers
// taking auto& convert to std::function<void(Req&)>. The reply is stored in *out before the RPC,
// so the caller receives and owns it whether or not the call succeeds.
template <typename Req, typename Resp>
auto Call(grpc::Status (mv::MilvusService::Stub::*fn)(grpc::ClientContext*, const Req&, Resp*),
          std::function<void(Req&)> fill) {
  return
      [fn, fill](mv::MilvusService::Stub& stub, grpc::ClientContext* ctx, google::protobuf::Message** out) {
        Req req;
        fill(req);
        auto* resp = new Resp();
        *out = resp;
        return (stub.*fn)(ctx, req, resp);
      };
}

template <typename Resp>
std::function<void(const google::protobuf::Message&)> Check(std::function<void(const Resp&)> fn) {
  // The reference dynamic_cast throws std::bad_cast if a case pairs a check with the wrong reply
  // type.
  return [fn](const google::protobuf::Message& m) { fn(dynamic_cast<const Resp&>(m)); };
}

// The filler for DescribeCollection, passed as a named function rather than a lambda.
void Names(mv::DescribeCollectionRequest& r) {
  r.set_db_name("db1");
  r.set_collection_name("docs");
}

std::vector<Case> Cases() {
  // One failing Status with every field set. It is reused as the reply of each method that returns
  // a plain Status, so each of those must read error_code by its enum name, plus code, retriable,
  // detail and the extra_info map.
  const json status_reply = {{"error_code", "CollectionNotExists"},
                             {"reason", "no such collection"},
                             {"code", 100},
                             {"retriable", true},
                             {"detail", "d"},
                             {"extra_info", {{"k", "v"}}}};
  const auto status_check = Check<mc::Status>([](const mc::Status& s) {
    EXPECT_EQ(s.error_code(), mc::CollectionNotExists);
    EXPECT_EQ(s.reason(), "no such collection");
    EXPECT_EQ(s.code(), 100);
    EXPECT_TRUE(s.retriable());
    EXPECT_EQ(s.detail(), "d");
    EXPECT_EQ(s.extra_info().at("k"), "v");
  });

  // The schema is serialized into the request's bytes field, so the peer logs it as the base64 of
  // exactly these bytes. Changing any setter here changes the expected text in the
  // CreateCollection case.
  ms::CollectionSchema schema;
  schema.set_name("docs");
  schema.set_enable_dynamic_field(true);
  auto* id = schema.add_fields();
  id->set_name("id");
  id->set_is_primary_key(true);
  id->set_data_type(ms::VarChar);
  auto* p = id->add_type_params();
  p->set_key("max_length");
  p->set_value("64");
  const std::string schema_bytes = schema.SerializeAsString();

  // Likewise, the Search case's logged placeholder_group is the base64 of this group's serialized
  // bytes.
  mc::PlaceholderGroup group;
  auto* value = group.add_placeholders();
  value->set_tag("$0");
  value->set_type(mc::FloatVector);
  value->add_values(rz::test::Bytes("00 00 C0 3F 00 00 00 40 00 00 80 BE"));
  const std::string group_bytes = group.SerializeAsString();

  std::vector<Case> cases;
  cases.push_back(
      {"CreateCollection",
       Call<mv::CreateCollectionRequest, mc::Status>(&mv::MilvusService::Stub::CreateCollection,
                                                     [schema_bytes](mv::CreateCollectionRequest& r) {
                                                       r.set_db_name("db1");
                                                       r.set_collection_name("docs");
                                                       r.set_schema(schema_bytes);
                                                     }),
       {{"db_name", "db1"},
        {"collection_name", "docs"},
        {"schema", "CgRkb2NzIhoSAmlkGAEoFTIQCgptYXhfbGVuZ3RoEgI2NCgB"}},
       status_reply,
       status_check});
  // Drop, Load and Release send only names and all answer with the shared failing Status.
  cases.push_back({"DropCollection",
                   Call<mv::DropCollectionRequest, mc::Status>(&mv::MilvusService::Stub::DropCollection,
                                                               [](auto& r) {
                                                                 r.set_db_name("db1");
                                                                 r.set_collection_name("docs");
                                                               }),
                   {{"db_name", "db1"}, {"collection_name", "docs"}},
                   status_reply,
                   status_check});
  cases.push_back({"LoadCollection",
                   Call<mv::LoadCollectionRequest, mc::Status>(&mv::MilvusService::Stub::LoadCollection,
                                                               [](auto& r) {
                                                                 r.set_db_name("db1");
                                                                 r.set_collection_name("docs");
                                                               }),
                   {{"db_name", "db1"}, {"collection_name", "docs"}},
                   status_reply,
                   status_check});
  cases.push_back({"ReleaseCollection",
                   Call<mv::ReleaseCollectionRequest, mc::Status>(&mv::MilvusService::Stub::ReleaseCollection,
                                                                  [](auto& r) {
                                                                    r.set_db_name("db1");
                                                                    r.set_collection_name("docs");
                                                                  }),
                   {{"db_name", "db1"}, {"collection_name", "docs"}},
                   status_reply,
                   status_check});
  // The reply carries fields we never assert on, such as autoID, aliases, nullable, functions and
  // start_positions. CollectUnknown then shows that each of them still lands in a declared field.
  cases.push_back({"DescribeCollection",
                   Call<mv::DescribeCollectionRequest, mv::DescribeCollectionResponse>(
                       &mv::MilvusService::Stub::DescribeCollection, Names),
                   {{"db_name", "db1"}, {"collection_name", "docs"}},
                   {{"status", json::object()},
                    {"schema",
                     {{"name", "docs"},
                      {"autoID", false},
                      {"enable_dynamic_field", true},
                      {"fields",
                       {{{"fieldID", "100"},
                         {"name", "vector"},
                         {"data_type", "FloatVector"},
                         {"type_params", {Kv("dim", "8")}},
                         {"default_value", {{"string_data", "x"}}},
                         {"nullable", true}}}},
                      {"functions", {{{"name", "f"}, {"type", "BM25"}}}}}},
                    {"collectionID", "9007199254740993"},
                    {"shards_num", 2},
                    {"aliases", {"a"}},
                    {"consistency_level", "Bounded"},
                    {"start_positions", {{{"key", "k"}, {"data", "AAE="}}}},
                    {"update_timestamp_str", "t"}},
                   Check<mv::DescribeCollectionResponse>([](const mv::DescribeCollectionResponse& r) {
                     // collectionID is above 2^53; it arrives as a JSON string and must reach the
                     // int64 exactly, which a double could not do.
                     EXPECT_EQ(r.collectionid(), 9007199254740993LL);
                     EXPECT_EQ(r.shards_num(), 2);
                     ASSERT_EQ(r.schema().fields_size(), 1);
                     EXPECT_EQ(r.schema().fields(0).fieldid(), 100);
                     EXPECT_EQ(r.schema().fields(0).data_type(), ms::FloatVector);
                     EXPECT_EQ(r.schema().fields(0).default_value().string_data(), "x");
                     EXPECT_EQ(r.schema().functions(0).type(), ms::BM25);
                     EXPECT_EQ(r.consistency_level(), mc::Bounded);
                     // start_positions data is base64 in the JSON. The expected value holds a NUL
                     // byte, so the std::string needs its explicit length.
                     EXPECT_EQ(r.start_positions(0).data(), std::string("\0\1", 2));
                     EXPECT_EQ(r.update_timestamp_str(), "t");
                   })});
  // inMemory_percentages are sent as strings, the 64-bit JSON form, but read back as integers.
  // query_service_available is not asserted and only has to be known.
  cases.push_back({"ShowCollections",
                   Call<mv::ShowCollectionsRequest, mv::ShowCollectionsResponse>(
                       &mv::MilvusService::Stub::ShowCollections, [](auto& r) { r.set_db_name("db1"); }),
                   {{"db_name", "db1"}},
                   {{"collection_names", {"a", "b"}},
                    {"collection_ids", {"1", "2"}},
                    {"inMemory_percentages", {"100", "0"}},
                    {"query_service_available", {true, false}},
                    {"shards_num", {1, 2}}},
                   Check<mv::ShowCollectionsResponse>([](const mv::ShowCollectionsResponse& r) {
                     EXPECT_THAT(r.collection_names(), ::testing::ElementsAre("a", "b"));
                     EXPECT_THAT(r.inmemory_percentages(), ::testing::ElementsAre(100, 0));
                     EXPECT_THAT(r.shards_num(), ::testing::ElementsAre(1, 2));
                   })});
  // The two extra_params must be logged in the order they were added.
  cases.push_back({"CreateIndex",
                   Call<mv::CreateIndexRequest, mc::Status>(&mv::MilvusService::Stub::CreateIndex,
                                                            [](auto& r) {
                                                              r.set_db_name("db1");
                                                              r.set_collection_name("docs");
                                                              r.set_field_name("vector");
                                                              auto* a = r.add_extra_params();
                                                              a->set_key("index_type");
                                                              a->set_value("HNSW");
                                                              auto* b = r.add_extra_params();
                                                              b->set_key("metric_type");
                                                              b->set_value("COSINE");
                                                            }),
                   {{"db_name", "db1"},
                    {"collection_name", "docs"},
                    {"field_name", "vector"},
                    {"extra_params", {Kv("index_type", "HNSW"), Kv("metric_type", "COSINE")}}},
                   status_reply,
                   status_check});
  cases.push_back(
      {"DescribeIndex",
       Call<mv::DescribeIndexRequest, mv::DescribeIndexResponse>(&mv::MilvusService::Stub::DescribeIndex,
                                                                 [](auto& r) {
                                                                   r.set_db_name("db1");
                                                                   r.set_collection_name("docs");
                                                                 }),
       {{"db_name", "db1"}, {"collection_name", "docs"}},
       {{"index_descriptions",
         {{{"index_name", "idx"},
           {"indexID", "7"},
           {"params", {Kv("index_type", "FLAT")}},
           {"field_name", "vec"},
           {"state", "Finished"},
           {"max_index_version", 5}}}}},
       Check<mv::DescribeIndexResponse>([](const mv::DescribeIndexResponse& r) {
         ASSERT_EQ(r.index_descriptions_size(), 1);
         EXPECT_EQ(r.index_descriptions(0).indexid(), 7);
         EXPECT_EQ(r.index_descriptions(0).field_name(), "vec");
         // state arrives as the enum name "Finished" and must map to our member of the same name.
         EXPECT_EQ(r.index_descriptions(0).state(), mc::Finished);
         EXPECT_EQ(r.index_descriptions(0).max_index_version(), 5);
       })});
  cases.push_back({"DropIndex",
                   Call<mv::DropIndexRequest, mc::Status>(&mv::MilvusService::Stub::DropIndex,
                                                          [](auto& r) {
                                                            r.set_db_name("db1");
                                                            r.set_collection_name("docs");
                                                            r.set_field_name("vector");
                                                          }),
                   {{"db_name", "db1"}, {"collection_name", "docs"}, {"field_name", "vector"}},
                   status_reply,
                   status_check});
  // Each fields_data entry's log records which oneof members were set. dim is logged as "2"
  // because protobuf JSON writes 64-bit integers as strings.
  cases.push_back(
      {"Insert",
       Call<mv::InsertRequest, mv::MutationResult>(
           &mv::MilvusService::Stub::Insert,
           [](auto& r) {
             r.set_db_name("db1");
             r.set_collection_name("docs");
             auto* id = r.add_fields_data();
             id->set_type(ms::VarChar);
             id->set_field_name("id");
             id->mutable_scalars()->mutable_string_data()->add_data("a1");
             auto* vec = r.add_fields_data();
             vec->set_type(ms::FloatVector);
             vec->set_field_name("vector");
             vec->mutable_vectors()->set_dim(2);
             vec->mutable_vectors()->mutable_float_vector()->add_data(0.5f);
             // The int -1 converts to float -1.0f, which the log shows as -1.
             vec->mutable_vectors()->mutable_float_vector()->add_data(-1);
             r.set_num_rows(1);
           }),
       {{"db_name", "db1"},
        {"collection_name", "docs"},
        {"fields_data",
         {{{"type", "VarChar"},
           {"field_name", "id"},
           {"scalars", {{"string_data", {{"data", {"a1"}}}}, {"data", "string_data"}}},
           {"field", "scalars"}},
          {{"type", "FloatVector"},
           {"field_name", "vector"},
           {"vectors", {{"dim", "2"}, {"float_vector", {{"data", {0.5, -1}}}}, {"data", "float_vector"}}},
           {"field", "vectors"}}}},
        {"num_rows", 1}},
       {{"IDs", {{"str_id", {{"data", {"a1"}}}}}},
        {"succ_index", {0}},
        {"insert_cnt", "1"},
        {"timestamp", "42"}},
       Check<mv::MutationResult>([](const mv::MutationResult& r) {
         EXPECT_THAT(r.ids().str_id().data(), ::testing::ElementsAre("a1"));
         EXPECT_THAT(r.succ_index(), ::testing::ElementsAre(0u));
         // insert_cnt arrives as the string "1" and timestamp as "42"; both must parse into
         // integers.
         EXPECT_EQ(r.insert_cnt(), 1);
         EXPECT_EQ(r.timestamp(), 42u);
       })});
  cases.push_back(
      {"Search",
       Call<mv::SearchRequest, mv::SearchResults>(&mv::MilvusService::Stub::Search,
                                                  [group_bytes](auto& r) {
                                                    r.set_db_name("db1");
                                                    r.set_collection_name("docs");
                                                    r.set_placeholder_group(group_bytes);
                                                    r.set_dsl_type(mc::BoolExprV1);
                                                    r.add_output_fields("id");
                                                    // The first element names std::pair, so the list's
                                                    // element type is deduced from it and the braced
                                                    // pairs convert to it. The params are added in this
                                                    // order, and the log must keep it.
                                                    for (auto [k, v] : {std::pair{"anns_field", "vector"},
                                                                        {"metric_type", "L2"},
                                                                        {"params", "{}"},
                                                                        {"topk", "10"}}) {
                                                      auto* kv = r.add_search_params();
                                                      kv->set_key(k);
                                                      kv->set_value(v);
                                                    }
                                                    // The genuine request holds the placeholder bytes in
                                                    // a oneof, so its log adds search_input naming the
                                                    // member set. nq, set here as 1, is logged as the
                                                    // string "1".
                                                    r.set_nq(1);
                                                  }),
       {{"db_name", "db1"},
        {"collection_name", "docs"},
        {"placeholder_group", "ChQKAiQwEGUaDAAAwD8AAABAAACAvg=="},
        {"search_input", "placeholder_group"},
        {"dsl_type", "BoolExprV1"},
        {"output_fields", {"id"}},
        {"search_params",
         {Kv("anns_field", "vector"), Kv("metric_type", "L2"), Kv("params", "{}"), Kv("topk", "10")}},
        {"nq", "1"}},
       {{"results",
         {{"num_queries", "1"},
          {"top_k", "2"},
          {"fields_data",
           {{{"type", "VarChar"},
             {"field_name", "id"},
             {"scalars", {{"string_data", {{"data", {"a", "b"}}}}}}}}},
          {"scores", {0.25, 1.5}},
          {"ids", {{"str_id", {{"data", {"a", "b"}}}}}},
          {"topks", {"2"}},
          {"primary_field_name", "id"}}},
        {"collection_name", "docs"},
        {"session_ts", "5"}},
       Check<mv::SearchResults>([](const mv::SearchResults& r) {
         // 0.25 and 1.5 are exactly representable as floats, so exact element matching holds after
         // the JSON numbers narrow to float.
         EXPECT_THAT(r.results().scores(), ::testing::ElementsAre(0.25f, 1.5f));
         ASSERT_EQ(r.results().fields_data_size(), 1);
         EXPECT_THAT(r.results().fields_data(0).scalars().string_data().data(),
                     ::testing::ElementsAre("a", "b"));
         EXPECT_EQ(r.results().top_k(), 2);
         EXPECT_EQ(r.results().primary_field_name(), "id");
         // session_ts arrives as the string "5" and must parse to the unsigned 5.
         EXPECT_EQ(r.session_ts(), 5u);
       })});
  // GetVersion and CheckHealth send requests with no field set, which must be logged as {}.
  cases.push_back({"GetVersion",
                   Call<mv::GetVersionRequest, mv::GetVersionResponse>(&mv::MilvusService::Stub::GetVersion,
                                                                       [](auto&) {}),
                   json::object(),
                   {{"status", json::object()}, {"version", "v2.6.1"}},
                   Check<mv::GetVersionResponse>(
                       [](const mv::GetVersionResponse& r) { EXPECT_EQ(r.version(), "v2.6.1"); })});
  cases.push_back({"CheckHealth",
                   Call<mv::CheckHealthRequest, mv::CheckHealthResponse>(
                       &mv::MilvusService::Stub::CheckHealth, [](auto&) {}),
                   json::object(),
                   {{"isHealthy", false}, {"reasons", {"a", "b"}}, {"quota_states", {"DenyToWrite"}}},
                   Check<mv::CheckHealthResponse>([](const mv::CheckHealthResponse& r) {
                     EXPECT_FALSE(r.ishealthy());
                     EXPECT_THAT(r.reasons(), ::testing::ElementsAre("a", "b"));
                     // The quota state is sent by name and must map to our enum member of that
                     // name.
                     EXPECT_THAT(r.quota_states(), ::testing::ElementsAre(mv::DenyToWrite));
                   })});
  return cases;
}

TEST(MilvusPeer, EveryMethodAgreesWithTheGenuineSchema) {
  const std::vector<Case> cases = Cases();
  json methods = json::object();
  // Each case names a different method and is called once, so one reply per path is enough.
  for (const Case& c : cases) methods[kMilvus + c.method] = {{"reply", c.reply}};
  std::string error;
  auto peer = GrpcPeer::start({{"methods", methods}}, &error);
  ASSERT_TRUE(peer) << error;
  auto stub = mv::MilvusService::NewStub(peer->channel());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // A fresh client context per call, since a context is used for a single RPC.
    auto ctx = PeerContext();
    google::protobuf::Message* raw = nullptr;
    grpc::Status status = c.call(*stub, ctx.get(), &raw);
    // The reply is owned before any ASSERT, so an early return after a failed assertion does not
    // leak it.
    std::unique_ptr<google::protobuf::Message> reply(raw);
    // ASSERT returns from the whole test, so a failing case skips every case after it.
    ASSERT_TRUE(status.ok()) << status.error_message();
    auto call = peer->next_call();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["method"], kMilvus + c.method);
    // On a mismatch, the whole logged request is printed to show what the peer decoded.
    EXPECT_EQ((*call)["requests"][0], c.logged) << (*call)["requests"][0].dump();
    std::vector<std::string> unknown;
    // The empty starting path makes an unknown field on the reply itself show up under its type
    // name.
    CollectUnknown(*reply, "", &unknown);
    EXPECT_THAT(unknown, IsEmpty());
    c.check(*reply);
  }
  EXPECT_THAT(peer->finish(&error), IsEmpty()) << error;
}

// A server's failure status reaches us intact.
TEST(MilvusPeer, CallFailureKeepsCodeAndText) {
  std::string error;
  // Code 14 is gRPC's UNAVAILABLE, and the details text becomes the status message that must reach
  // the client unchanged.
  auto peer = GrpcPeer::start(
      {{"methods", {{kMilvus + "GetVersion", {{"error", {{"code", 14}, {"details", "node not ready"}}}}}}}},
      &error);
  ASSERT_TRUE(peer) << error;
  auto stub = mv::MilvusService::NewStub(peer->channel());
  auto ctx = PeerContext();
  mv::GetVersionResponse reply;
  grpc::Status status = stub->GetVersion(ctx.get(), mv::GetVersionRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "node not ready");
  EXPECT_THAT(peer->finish(&error), IsEmpty()) << error;
}

}  // namespace
