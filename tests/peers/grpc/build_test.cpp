// Our generated build-service stubs against an independent gRPC server
// (grpc-js with proto-loader reading the same .proto files): method paths,
// requests, replies, statuses and all three call kinds must agree.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "furnel_build.grpc.pb.h"
#include "tests/peers/grpc/grpc_peer.h"

namespace {

namespace v1 = tavri::furnel::v1;
using google::protobuf::util::MessageDifferencer;
using rz::test::FromPeerJson;
using rz::test::GrpcPeer;
using rz::test::PeerContext;
using rz::test::ToPeerJson;
using ::testing::IsEmpty;
using namespace std::string_literals;

// Upload chunk size in bytes; the upload test splits a 2 * 524288 + 1000 byte archive into three
// pieces of 524288, 524288 and 1000.
constexpr size_t kChunk = 524288;

// Pseudo-random bytes, every byte value included, so that no text-only
// path on either side can pass unnoticed.
std::string test_bytes(size_t n) {
  std::string s(n, '\0');
  // A 32-bit xorshift generator with a fixed nonzero seed (a zero state would stay zero), so every
  // call gives the same bytes and test_bytes(n) is a prefix of test_bytes(m) for n < m.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The state's low byte becomes the output byte.
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

TEST(BuildServicePeer, UnaryCallsCarryRequestsRepliesAndStatusesIntact) {
  // The peer loads the listed .proto files and answers each method path from its script: one
  // answer, or an array of answers used one per call in order. 64-bit numbers are written as JSON
  // strings, as the protobuf JSON mapping writes them, so UINT64_MAX reaches the stub without
  // passing through a double.
  nlohmann::json script = {
      {"files", {"furnel_build.proto"}},
      {"methods",
       {{"/tavri.furnel.v1.BuildService/CreateBuild",
         {{"reply", {{"build_id", "b-42"}, {"status", "BUILD_STATUS_PENDING"}}}}},
        {"/tavri.furnel.v1.BuildService/GetBuild",
         nlohmann::json::array(
             {{{"reply",
                {{"build",
                  {{"id", "b-42"},
                   {"status", "BUILD_STATUS_FAILED"},
                   {"error", "step 3: exit 1"},
                   {"image_refs", {"reg/acme/app:latest", "reg/acme/app:v2"}},
                   {"created_at_ms", "1700000000123"},
                   {"metrics", {{"duration_ms", "18446744073709551615"}, {"layer_count", 7}}}}}}}},
              // An empty reply: the build is absent, which is valid.
              {{"reply", nlohmann::json::object()}}})},
        {"/tavri.furnel.v1.BuildService/CancelBuild",
         {{"error", {{"code", 5}, {"details", "build b-9 not found"}}}}}}}};
  std::string error;
  // start returns null and fills error when the peer cannot be started.
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  auto stub = v1::BuildService::NewStub(peer->channel());

  // A create request using every kind of field: repeated, map, deprecated
  // enum, 64-bit number, a oneof member that is a message, the trailing field.
  v1::CreateBuildRequest create;
  create.set_name("my-function");
  create.set_dockerfile("Dockerfile");
  create.add_tags("latest");
  create.add_tags("v2");
  (*create.mutable_build_args())["GO_VERSION"] = "1.26";
  (*create.mutable_build_args())["EMPTY"] = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  create.set_build_tier(v1::RESOURCE_TIER_MEDIUM);
#pragma GCC diagnostic pop
  create.set_no_cache(true);
  // 1 << 40 is 1099511627776, too large for 32 bits; the peer logs it as a string, as checked
  // below.
  create.set_timeout_secs(1ull << 40);
  create.mutable_git_source()->set_url("https://git.example/acme/app.git");
  create.mutable_git_source()->set_context_dir("svc");
  create.set_platform("linux/arm64");
  {
    // A fresh context for each call; the peer logs a deadline above 20000 ms for this call, so
    // PeerContext must set one.
    auto ctx = PeerContext();
    ctx->AddMetadata("authorization", "Bearer t0k");
    v1::CreateBuildResponse reply;
    grpc::Status status = stub->CreateBuild(ctx.get(), create, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.build_id(), "b-42");
    EXPECT_EQ(reply.status(), v1::BUILD_STATUS_PENDING);
  }
  // next_call returns the peer's log of the calls in arrival order: method, metadata, timeout_ms
  // and the requests it received.
  auto call = peer->next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["method"], "/tavri.furnel.v1.BuildService/CreateBuild");
  EXPECT_EQ((*call)["metadata"]["authorization"], "Bearer t0k");
  ASSERT_TRUE((*call)["timeout_ms"].is_number());
  EXPECT_GT((*call)["timeout_ms"].get<double>(), 20000);
  const auto& logged = (*call)["requests"][0];
  // The peer logs which oneof member was set; mutable_git_source chose git_source.
  EXPECT_EQ(logged["source"], "git_source");
  EXPECT_EQ(logged["build_tier"], "RESOURCE_TIER_MEDIUM");
  EXPECT_EQ(logged["timeout_secs"], "1099511627776");
  v1::CreateBuildRequest received;
  // Converting the logged request back and comparing it field by field covers the map, the
  // repeated tags and the oneof in one check.
  ASSERT_TRUE(FromPeerJson(logged, &received));
  EXPECT_TRUE(MessageDifferencer::Equals(received, create)) << received.ShortDebugString();

  v1::GetBuildRequest get;
  get.set_build_id("b-42");
  {
    auto ctx = PeerContext();
    v1::GetBuildResponse reply;
    ASSERT_TRUE(stub->GetBuild(ctx.get(), get, &reply).ok());
    ASSERT_TRUE(reply.has_build());
    const auto& b = reply.build();
    EXPECT_EQ(b.status(), v1::BUILD_STATUS_FAILED);
    EXPECT_EQ(b.error(), "step 3: exit 1");
    EXPECT_THAT(b.image_refs(), ::testing::ElementsAre("reg/acme/app:latest", "reg/acme/app:v2"));
    // created_at_ms was scripted as the string "1700000000123" and must arrive as the integer.
    EXPECT_EQ(b.created_at_ms(), 1700000000123);
    EXPECT_EQ(b.metrics().duration_ms(), UINT64_MAX);
    EXPECT_EQ(b.metrics().layer_count(), 7u);
  }
  {
    // The second GetBuild uses the second scripted answer, an empty object, so the reply carries
    // no build.
    auto ctx = PeerContext();
    v1::GetBuildResponse reply;
    ASSERT_TRUE(stub->GetBuild(ctx.get(), get, &reply).ok());
    EXPECT_FALSE(reply.has_build());
  }
  // Both GetBuild calls are logged, in order, with the same request.
  for (int i = 0; i < 2; ++i) {
    auto c = peer->next_call();
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["method"], "/tavri.furnel.v1.BuildService/GetBuild");
    EXPECT_EQ((*c)["requests"][0]["build_id"], "b-42");
  }

  // The peer's status reaches the caller unchanged.
  {
    // Code 5 in the script is NOT_FOUND; the code and the details must both reach the caller.
    auto ctx = PeerContext();
    v1::CancelBuildRequest cancel;
    cancel.set_build_id("b-9");
    v1::CancelBuildResponse reply;
    grpc::Status status = stub->CancelBuild(ctx.get(), cancel, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "build b-9 not found");
  }
  // A call that failed is still logged and must be taken from the log like any other.
  ASSERT_TRUE(peer->next_call());

  // finish reports the method paths whose scripted answers were never used; an empty list means
  // every answer was consumed.
  EXPECT_THAT(peer->finish(&error), IsEmpty());
  EXPECT_EQ(error, "");
}

TEST(BuildServicePeer, StreamBuildLogsDeliversEveryChunkThenTheStatus) {
  // 70000 pseudo-random bytes for one chunk, alongside a short one.
  const std::string a = test_bytes(70000);
  // The s suffix keeps the embedded NUL bytes; a plain literal would end the string at the first
  // \x00.
  const std::string b = "\x00\xff\r\n\x1b[31mred\x1b[0m\n\x00"s;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"chunks then success", {a, b}, grpc::StatusCode::OK, ""},
      {"no chunk at all is an empty log", {}, grpc::StatusCode::OK, ""},
      {"chunks then a failure", {b}, grpc::StatusCode::UNAVAILABLE, "builder went away"},
  };
  nlohmann::json answers = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json replies = nlohmann::json::array();
    for (const auto& chunk : c.chunks) {
      v1::BuildLogChunk m;
      m.set_data(chunk);
      m.set_timestamp_ms(1700000000000);
      replies.push_back(ToPeerJson(m));
    }
    nlohmann::json answer = {{"replies", replies}};
    // An error is scripted only for a non-OK case; the peer sends the replies first and then ends
    // the stream with that status.
    if (c.code != grpc::StatusCode::OK) answer["error"] = {{"code", c.code}, {"details", c.message}};
    answers.push_back(answer);
  }
  nlohmann::json script = {{"files", {"furnel_build.proto"}},
                           {"methods", {{"/tavri.furnel.v1.BuildService/StreamBuildLogs", answers}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  auto stub = v1::BuildService::NewStub(peer->channel());

  // Each call uses the next of the three scripted answers, so the cases must run in the order they
  // were scripted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = PeerContext();
    v1::StreamBuildLogsRequest req;
    req.set_build_id("b-7");
    req.set_from_start(true);
    auto reader = stub->StreamBuildLogs(ctx.get(), req);
    std::vector<std::string> got;
    v1::BuildLogChunk chunk;
    while (reader->Read(&chunk)) got.push_back(chunk.data());
    grpc::Status status = reader->Finish();
    // In the case with no chunks, got must stay empty and the status must still be OK.
    EXPECT_EQ(got, c.chunks);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);

    auto call = peer->next_call();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["method"], "/tavri.furnel.v1.BuildService/StreamBuildLogs");
    EXPECT_EQ((*call)["requests"][0], nlohmann::json({{"build_id", "b-7"}, {"from_start", true}}));
  }
  EXPECT_THAT(peer->finish(&error), IsEmpty());
  EXPECT_EQ(error, "");
}

TEST(BuildServicePeer, UploadBuildContextSendsMetadataFirstThenOrderedChunks) {
  nlohmann::json script = {{"files", {"furnel_build.proto"}},
                           {"methods",
                            {{"/tavri.furnel.v1.BuildService/UploadBuildContext",
                              {{"reply", {{"context_id", "ctx-1"}, {"size_bytes", "1049576"}}}}}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  auto stub = v1::BuildService::NewStub(peer->channel());

  // Two full chunks and a shorter last one.
  const std::string archive = test_bytes(2 * kChunk + 1000);
  std::vector<v1::UploadBuildContextRequest> sent;
  // The first message sets only the metadata member of the oneof; every later one sets only chunk.
  v1::UploadBuildContextRequest first;
  first.mutable_metadata()->set_content_type("application/gzip");
  first.mutable_metadata()->set_expected_size_bytes(archive.size());
  first.mutable_metadata()->set_name("ctx");
  sent.push_back(first);
  // substr clamps the last piece, so the third chunk is 1000 bytes.
  for (size_t off = 0; off < archive.size(); off += kChunk) {
    v1::UploadBuildContextRequest m;
    m.set_chunk(archive.substr(off, kChunk));
    sent.push_back(m);
  }

  auto ctx = PeerContext();
  v1::UploadBuildContextResponse reply;
  auto writer = stub->UploadBuildContext(ctx.get(), &reply);
  for (const auto& m : sent) ASSERT_TRUE(writer->Write(m));
  // WritesDone half-closes the stream; the peer sends its reply only after that, so Finish can
  // then return the status.
  ASSERT_TRUE(writer->WritesDone());
  grpc::Status status = writer->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.context_id(), "ctx-1");
  EXPECT_EQ(reply.size_bytes(), 1049576u);

  auto call = peer->next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["method"], "/tavri.furnel.v1.BuildService/UploadBuildContext");
  const auto& requests = (*call)["requests"];
  // One logged request per message sent, in the same order.
  ASSERT_EQ(requests.size(), sent.size());
  // The peer names the oneof member that was set; the metadata message must not also carry a
  // chunk.
  EXPECT_EQ(requests[0]["payload"], "metadata");
  EXPECT_FALSE(requests[0].contains("chunk"));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    v1::UploadBuildContextRequest received;
    ASSERT_TRUE(FromPeerJson(requests[i], &received));
    EXPECT_TRUE(MessageDifferencer::Equals(received, sent[i]));
  }
  EXPECT_THAT(peer->finish(&error), IsEmpty());
  EXPECT_EQ(error, "");
}

// The harness itself must not let a forgotten or surplus script pass.
TEST(BuildServicePeer, UnscriptedCallsFailAndUnusedAnswersAreReported) {
  nlohmann::json script = {
      {"files", {"furnel_build.proto"}},
      {"methods", {{"/tavri.furnel.v1.BuildService/ListBuilds", {{"reply", nlohmann::json::object()}}}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  auto stub = v1::BuildService::NewStub(peer->channel());
  auto ctx = PeerContext();
  // SaveBuildSecrets has no scripted answer, so the peer answers UNIMPLEMENTED and logs the call
  // as unscripted, while the ListBuilds answer stays unused and finish reports it.
  v1::SaveBuildSecretsResponse reply;
  grpc::Status status = stub->SaveBuildSecrets(ctx.get(), v1::SaveBuildSecretsRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  auto call = peer->next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["unscripted"], true);
  EXPECT_THAT(peer->finish(&error), ::testing::ElementsAre("/tavri.furnel.v1.BuildService/ListBuilds"));
}

}  // namespace
