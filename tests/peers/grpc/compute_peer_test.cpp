// Our generated compute-service stubs against an independent gRPC server
// (grpc-js with proto-loader reading the same .proto files): the schema must
// load there, and requests with presence and oneof subtleties, replies,
// stream frames and statuses must agree on both sides.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "furnel_compute.grpc.pb.h"
#include "tests/peers/grpc/grpc_peer.h"

namespace {

namespace v1 = tavri::furnel::v1;
using google::protobuf::util::MessageDifferencer;
using rz::test::FromPeerJson;
using rz::test::GrpcPeer;
using ::testing::IsEmpty;
using namespace std::string_literals;

// Each call gets its own context with a deadline 30 seconds away; a gRPC ClientContext is not
// reused across calls.
std::unique_ptr<grpc::ClientContext> context_with_deadline() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return ctx;
}

// A message in the form the peer's script takes (proto field names).
nlohmann::json to_peer(const google::protobuf::Message& m) {
  std::string json;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &json, options).ok());
  return nlohmann::json::parse(json);
}

// The method paths are this prefix plus the method name.
const std::string kService = "/tavri.furnel.v1.ComputeService/";

// `app update` sends present-but-zero optional fields and flags whose names
// clash with generated clear methods; a peer that drops presence would turn
// "disable MCP" into "leave unchanged".
TEST(ComputeServicePeer, UnaryPresenceAndAbsentRepliesSurviveTheRoundTrip) {
  v1::UpdateAppConfigResponse updated;
  updated.mutable_app()->set_name("my-app");
  // GetDraftInfo has two answers, used in order: a reply with no draft, then a draft that is
  // present but empty. GetExecution fails with code 5, NOT_FOUND.
  nlohmann::json script = {
      {"files", {"furnel_compute.proto"}},
      {"methods",
       {{kService + "UpdateAppConfig", {{"reply", to_peer(updated)}}},
        {kService + "GetDraftInfo",
         nlohmann::json::array(
             {{{"reply", nlohmann::json::object()}}, {{"reply", {{"draft", nlohmann::json::object()}}}}})},
        {kService + "GetExecution", {{"error", {{"code", 5}, {"details", "execution e-1 not found"}}}}}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  auto stub = v1::ComputeService::NewStub(peer->channel());

  v1::UpdateAppConfigRequest update;
  update.set_organization_name("acme");
  update.set_app_name("my-app");
  // false, 0 and true are set explicitly; only presence tells these apart from fields that were
  // never set.
  update.set_mcp_enabled(false);
  update.set_max_concurrency(0);
  update.set_clear_tags(true);
  update.add_ports(8080);
  update.add_ports(9090);
  (*update.mutable_env())["A"] = "1";
  (*update.mutable_env())["EMPTY"] = "";
  {
    auto ctx = context_with_deadline();
    ctx->AddMetadata("x-organization-name", "acme");
    v1::UpdateAppConfigResponse reply;
    grpc::Status status = stub->UpdateAppConfig(ctx.get(), update, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_TRUE(reply.has_app());
    EXPECT_EQ(reply.app().name(), "my-app");
  }
  auto call = peer->next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["method"], kService + "UpdateAppConfig");
  EXPECT_EQ((*call)["metadata"]["x-organization-name"], "acme");
  const auto& logged = (*call)["requests"][0];
  // These must be logged with their values, not left out; a field without presence at its default
  // value would not be printed at all.
  EXPECT_EQ(logged["mcp_enabled"], false);
  EXPECT_EQ(logged["max_concurrency"], 0);
  EXPECT_EQ(logged["clear_tags"], true);
  v1::UpdateAppConfigRequest received;
  ASSERT_TRUE(FromPeerJson(logged, &received));
  EXPECT_TRUE(MessageDifferencer::Equals(received, update)) << received.ShortDebugString();
  // After the round trip, the zero values must still count as set.
  EXPECT_TRUE(received.has_mcp_enabled());
  EXPECT_TRUE(received.has_max_concurrency());

  // "no draft" versus a draft with an unspecified status.
  v1::GetDraftInfoRequest info;
  info.set_organization_name("acme");
  info.set_app_name("my-app");
  // The first pass uses the empty reply and must see no draft; the second uses {"draft": {}} and
  // must see one.
  for (bool want_draft : {false, true}) {
    auto ctx = context_with_deadline();
    v1::GetDraftInfoResponse reply;
    ASSERT_TRUE(stub->GetDraftInfo(ctx.get(), info, &reply).ok());
    EXPECT_EQ(reply.has_draft(), want_draft);
    ASSERT_TRUE(peer->next_call());
  }

  {
    auto ctx = context_with_deadline();
    v1::GetExecutionRequest get;
    get.set_execution_id("e-1");
    v1::GetExecutionResponse reply;
    grpc::Status status = stub->GetExecution(ctx.get(), get, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "execution e-1 not found");
  }
  ASSERT_TRUE(peer->next_call());

  EXPECT_THAT(peer->finish(&error), IsEmpty());
  EXPECT_EQ(error, "");
}

TEST(ComputeServicePeer, InvokeStreamKeepsFrameKindsAndBytes) {
  // The body holds NUL, 0xFF and 0x80 bytes, which are not valid UTF-8, so a side that handled
  // bytes fields as text would change or reject it.
  const std::string body = "\x00\xff\r\n{\"ok\":true}\x80"s;
  v1::InvokeResponse head;
  head.mutable_head()->set_status_code(201);
  head.mutable_head()->set_execution_id("e-7");
  (*head.mutable_head()->mutable_response_headers())["content-type"] = "application/json";
  v1::InvokeResponse empty_chunk;
  // An empty chunk still sets the chunk member of the oneof; the frame must keep that case on the
  // way through.
  empty_chunk.set_chunk("");
  v1::InvokeResponse chunk;
  chunk.set_chunk(body);
  v1::InvokeResponse trailer;
  trailer.mutable_trailer()->set_total_body_bytes(static_cast<int64_t>(body.size()));
  trailer.mutable_trailer()->set_duration_ms(12);
  nlohmann::json script = {
      {"files", {"furnel_compute.proto"}},
      {"methods",
       {{kService + "Invoke",
         {{"replies", {to_peer(head), to_peer(empty_chunk), to_peer(chunk), to_peer(trailer)}}}}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  auto stub = v1::ComputeService::NewStub(peer->channel());

  v1::InvokeRequest req;
  req.set_organization_name("acme");
  req.set_app_name("echo");
  req.set_body("{\"key\": \"value\"}");
  auto ctx = context_with_deadline();
  auto reader = stub->Invoke(ctx.get(), req);
  std::vector<v1::InvokeResponse> frames;
  // Reads frames until the stream ends; every frame is kept in order.
  for (v1::InvokeResponse frame; reader->Read(&frame);) frames.push_back(frame);
  grpc::Status status = reader->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Exactly the four scripted frames must arrive: head, empty chunk, chunk and trailer.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(MessageDifferencer::Equals(frames[0], head)) << frames[0].ShortDebugString();
  // An empty chunk is still the chunk member, not a frame without payload.
  EXPECT_EQ(frames[1].payload_case(), v1::InvokeResponse::kChunk);
  EXPECT_EQ(frames[2].chunk(), body);
  EXPECT_TRUE(MessageDifferencer::Equals(frames[3], trailer)) << frames[3].ShortDebugString();

  auto call = peer->next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["method"], kService + "Invoke");
  v1::InvokeRequest received;
  ASSERT_TRUE(FromPeerJson((*call)["requests"][0], &received));
  EXPECT_TRUE(MessageDifferencer::Equals(received, req)) << received.ShortDebugString();
  // The request set no http member, and the peer must not add one.
  EXPECT_FALSE(received.has_http());

  EXPECT_THAT(peer->finish(&error), IsEmpty());
  EXPECT_EQ(error, "");
}

TEST(ComputeServicePeer, WatchAndCompileLogStreamsEndAsThePeerEndsThem) {
  // The first frame carries output only; the second carries the finished execution and the rest of
  // the output in the same message.
  v1::WatchExecutionResponse output_only;
  output_only.set_output_chunk("partial ");
  v1::WatchExecutionResponse done;
  done.mutable_execution()->set_id("e-1");
  done.mutable_execution()->set_status(v1::EXECUTION_STATUS_COMPLETED);
  done.set_output_chunk("rest");
  v1::CompileLogChunk line;
  line.set_data("Compiling app v0.1.0\n");
  line.set_timestamp_ms(1700000000123);
  // StreamCompileLogs has two answers, used in order: a stream with no frames that ends OK, then
  // one frame followed by code 14, UNAVAILABLE.
  nlohmann::json script = {
      {"files", {"furnel_compute.proto"}},
      {"methods",
       {{kService + "WatchExecution", {{"replies", {to_peer(output_only), to_peer(done)}}}},
        {kService + "StreamCompileLogs",
         nlohmann::json::array({// The compilation has produced nothing yet: the stream just ends.
                                {{"replies", nlohmann::json::array()}},
                                {{"replies", {to_peer(line)}},
                                 {"error", {{"code", 14}, {"details", "compiler restarted"}}}}})}}}};
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  auto stub = v1::ComputeService::NewStub(peer->channel());

  {
    v1::WatchExecutionRequest req;
    req.set_execution_id("e-1");
    auto ctx = context_with_deadline();
    auto reader = stub->WatchExecution(ctx.get(), req);
    v1::WatchExecutionResponse frame;
    ASSERT_TRUE(reader->Read(&frame));
    EXPECT_FALSE(frame.has_execution());
    EXPECT_EQ(frame.output_chunk(), "partial ");
    ASSERT_TRUE(reader->Read(&frame));
    ASSERT_TRUE(frame.has_execution());
    EXPECT_EQ(frame.execution().status(), v1::EXECUTION_STATUS_COMPLETED);
    EXPECT_EQ(frame.output_chunk(), "rest");
    // A third Read returns false because the peer sent only two frames, and the stream then
    // finishes OK.
    EXPECT_FALSE(reader->Read(&frame));
    EXPECT_TRUE(reader->Finish().ok());
    auto call = peer->next_call();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["method"], kService + "WatchExecution");
    EXPECT_EQ((*call)["requests"][0]["execution_id"], "e-1");
  }

  v1::StreamCompileLogsRequest logs;
  logs.set_deploy_id("d-3");
  logs.set_from_start(true);
  {
    auto ctx = context_with_deadline();
    auto reader = stub->StreamCompileLogs(ctx.get(), logs);
    v1::CompileLogChunk chunk;
    // The first answer has no frames: Read returns false at once and the status is OK.
    EXPECT_FALSE(reader->Read(&chunk));
    EXPECT_TRUE(reader->Finish().ok());
  }
  {
    auto ctx = context_with_deadline();
    auto reader = stub->StreamCompileLogs(ctx.get(), logs);
    v1::CompileLogChunk chunk;
    // The frame sent before the error is still delivered; the error is seen only through Finish.
    ASSERT_TRUE(reader->Read(&chunk));
    EXPECT_TRUE(MessageDifferencer::Equals(chunk, line)) << chunk.ShortDebugString();
    EXPECT_FALSE(reader->Read(&chunk));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "compiler restarted");
  }
  // Both StreamCompileLogs calls are logged with the same request, from_start logged as a JSON
  // boolean.
  for (int i = 0; i < 2; ++i) {
    auto call = peer->next_call();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["method"], kService + "StreamCompileLogs");
    EXPECT_EQ((*call)["requests"][0]["deploy_id"], "d-3");
    EXPECT_EQ((*call)["requests"][0]["from_start"], true);
  }

  EXPECT_THAT(peer->finish(&error), IsEmpty());
  EXPECT_EQ(error, "");
}

}  // namespace
