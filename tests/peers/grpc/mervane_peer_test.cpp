// Our generated workflow-service stubs against an independent gRPC server
// (grpc-js with proto-loader reading mervane.proto at run time): the schema
// must load there, and maps, lists, presence, oneof members with empty
// payloads, raw bytes, stream order and statuses must agree on both sides.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mervane.grpc.pb.h"
#include "tests/peers/grpc/grpc_peer.h"

namespace {

namespace wf = tavri::mervane::v1;
using google::protobuf::util::MessageDifferencer;
using rz::test::FromPeerJson;
using rz::test::GrpcPeer;
using rz::test::PeerContext;
using rz::test::ToPeerJson;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

// Package and service prefix. Each method name is appended to it to form the full path the script
// is keyed by.
const std::string kMervane = "/tavri.mervane.v1.MervaneService/";

// Wraps a methods map into the peer's script, loading only mervane.proto.
nlohmann::json Script(nlohmann::json methods) {
  return {{"files", {"mervane.proto"}}, {"methods", std::move(methods)}};
}

TEST(MervaneServicePeer, UnaryMapsListsPresenceAndErrors) {
  wf::CreateScriptResponse created;
  created.set_name("etl");
  // An int64, which protobuf's JSON mapping writes as a string. The peer has to read it back
  // without losing precision for the reply to compare equal.
  created.set_created_at_ms(1700000000123);
  wf::ThreadResult result;
  result.set_thread_id("thr_1");
  result.set_status(wf::THREAD_STATUS_COMPLETED);
  // The s suffix keeps the NUL. The bytes 0xff and 0x80 are not valid UTF-8, so this bytes field
  // only survives because it travels as base64.
  result.set_output_data("\x00\xff{\"ok\":true}\x80"s);
  result.add_steps()->set_step_path("1.0.2");
  result.mutable_steps(0)->set_status(wf::STEP_STATUS_FAILED);
  // Each method here has a single answer object rather than a list. The GetThreadResult answer
  // serves both calls made to it below, and DeleteScript answers with status 5 alone.
  auto script = Script({
      {kMervane + "CreateScript", {{"reply", ToPeerJson(created)}}},
      {kMervane + "GetThreadResult", {{"reply", ToPeerJson(result)}}},
      {kMervane + "DeleteScript", {{"error", {{"code", 5}, {"details", "script etl not found"}}}}},
  });
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  auto stub = wf::MervaneService::NewStub(peer->channel());

  wf::CreateScriptRequest create;
  create.set_name("etl");
  create.add_tags("etl");
  create.add_tags("nightly");
  (*create.mutable_env())["API_URL"] = "https://api.example";
  // Empty overlay values defer to the tenant's value; they must arrive.
  (*create.mutable_env())["TOKEN"] = "";
  // Two label entries share the same key. Because labels is a repeated message rather than a map,
  // both have to arrive, as the size check below confirms.
  for (const char* value : {"a", "b"}) {
    auto* label = create.add_labels();
    label->set_key("team");
    label->add_values(value);
  }
  {
    auto ctx = PeerContext();
    wf::CreateScriptResponse reply;
    // The reply has to equal the scripted one field by field, created_at_ms included.
    grpc::Status status = stub->CreateScript(ctx.get(), create, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(MessageDifferencer::Equals(reply, created)) << reply.ShortDebugString();
  }
  auto call = peer->next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["method"], kMervane + "CreateScript");
  const auto& logged = (*call)["requests"][0];
  // The empty TOKEN value is present in the logged map rather than dropped.
  EXPECT_EQ(logged["env"], (nlohmann::json{{"API_URL", "https://api.example"}, {"TOKEN", ""}}));
  EXPECT_EQ(logged["tags"], (nlohmann::json{"etl", "nightly"}));
  EXPECT_EQ(logged["labels"].size(), 2u);
  wf::CreateScriptRequest received;
  // Round trip: the peer's logged JSON, parsed back into our type, has to equal what was sent.
  ASSERT_TRUE(FromPeerJson(logged, &received));
  EXPECT_TRUE(MessageDifferencer::Equals(received, create)) << received.ShortDebugString();

  // A present empty step_path is on the wire; an absent one is not.
  wf::GetThreadResultRequest scoped;
  scoped.set_thread_id("thr_1");
  // Setting an optional field to the empty string still marks it present.
  scoped.set_step_path("");
  wf::GetThreadResultRequest whole;
  whole.set_thread_id("thr_1");
  // Both requests get the same reply; only their logged form differs.
  for (const wf::GetThreadResultRequest* req : {&scoped, &whole}) {
    auto ctx = PeerContext();
    wf::ThreadResult reply;
    grpc::Status status = stub->GetThreadResult(ctx.get(), *req, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(MessageDifferencer::Equals(reply, result)) << reply.ShortDebugString();
  }
  call = peer->next_call();
  ASSERT_TRUE(call);
  // The extra _step_path key is the synthetic oneof behind a proto3 optional field. It is logged
  // with its member name only when the field is present.
  EXPECT_EQ((*call)["requests"][0],
            (nlohmann::json{{"thread_id", "thr_1"}, {"step_path", ""}, {"_step_path", "step_path"}}));
  call = peer->next_call();
  ASSERT_TRUE(call);
  // With step_path absent there is neither a step_path nor a _step_path key, because the absent
  // field sends nothing.
  EXPECT_EQ((*call)["requests"][0], (nlohmann::json{{"thread_id", "thr_1"}}));

  // The status reaches the caller as the peer sent it.
  {
    auto ctx = PeerContext();
    wf::DeleteScriptRequest del;
    del.set_name("etl");
    wf::DeleteScriptResponse reply;
    grpc::Status status = stub->DeleteScript(ctx.get(), del, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "script etl not found");
  }
  // A call that ended in an error is still logged. Reading it here leaves no unread log before
  // finish().
  ASSERT_TRUE(peer->next_call());

  // Every method's answer was used, so no unused methods are reported.
  EXPECT_THAT(peer->finish(&error), IsEmpty());
  EXPECT_EQ(error, "");
}

TEST(MervaneServicePeer, WatchThreadDeliversEveryEventKindInOrder) {
  // One event per oneof member, plus one event with no member and a second yielded, so every event
  // kind and their order can be checked.
  std::vector<wf::ThreadEvent> events(10);
  events[0].mutable_started()->set_script_name("etl");
  events[0].mutable_started()->set_total_steps(3);
  events[1].mutable_step_started()->set_step_path("1");
  events[1].mutable_step_started()->set_tool("http_request");
  events[2].mutable_yielded()->set_value_data("\x00\x01"s);
  events[2].mutable_yielded()->set_sequence(1);
  events[3].set_thread_id("thr_1");  // no member: a reader skips it
  events[3].set_timestamp_ms(1700000000000);
  events[4].mutable_step_completed()->set_duration_ms(12);
  events[5].mutable_step_failed()->set_step_path("2");
  events[5].mutable_step_failed()->set_error("timeout");
  events[6].mutable_completed()->set_steps_executed(3);
  events[7].mutable_failed();  // empty payload, still the member
  events[8].mutable_cancelled()->set_reason("user");
  // A second yielded event, this time with an empty payload, which still has to come back as the
  // yielded member.
  events[9].mutable_yielded();
  nlohmann::json replies = nlohmann::json::array();
  for (const auto& e : events) replies.push_back(ToPeerJson(e));
  std::string error;
  auto peer = GrpcPeer::start(Script({{kMervane + "WatchThread", {{"replies", replies}}}}), &error);
  ASSERT_TRUE(peer) << error;
  auto stub = wf::MervaneService::NewStub(peer->channel());

  wf::WatchThreadRequest req;
  req.set_thread_id("thr_1");
  auto ctx = PeerContext();
  auto reader = stub->WatchThread(ctx.get(), req);
  std::vector<wf::ThreadEvent> got;
  // Read returns false at the end of the stream, and Finish then gives the status.
  for (wf::ThreadEvent e; reader->Read(&e);) got.push_back(e);
  grpc::Status status = reader->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::vector<wf::ThreadEvent::EventCase> cases;
  for (const auto& e : got) cases.push_back(e.event_case());
  // Comparing the member cases first gives a readable failure when a kind is lost or reordered,
  // before the full field-by-field comparison.
  EXPECT_THAT(cases,
              ElementsAre(wf::ThreadEvent::kStarted, wf::ThreadEvent::kStepStarted, wf::ThreadEvent::kYielded,
                          wf::ThreadEvent::EVENT_NOT_SET, wf::ThreadEvent::kStepCompleted,
                          wf::ThreadEvent::kStepFailed, wf::ThreadEvent::kCompleted, wf::ThreadEvent::kFailed,
                          wf::ThreadEvent::kCancelled, wf::ThreadEvent::kYielded));
  ASSERT_EQ(got.size(), events.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(got[i], events[i])) << i << ": " << got[i].ShortDebugString();
  }

  auto call = peer->next_call();
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["method"], kMervane + "WatchThread");
  EXPECT_EQ((*call)["requests"][0], (nlohmann::json{{"thread_id", "thr_1"}}));
  EXPECT_THAT(peer->finish(&error), IsEmpty());
  EXPECT_EQ(error, "");
}

TEST(MervaneServicePeer, ResultStreamsKeepBytesAndEndAsThePeerEndsThem) {
  const std::string first = "\x00\xff\r\n"s;
  const std::string second = "{\"rows\":[1,2]}\x80"s;
  wf::ThreadOutputChunk meta;
  meta.set_thread_id("thr_1");
  // The sum of both pieces: 4 bytes plus 15 bytes gives 19.
  meta.mutable_meta()->set_total_bytes(static_cast<int64_t>(first.size() + second.size()));
  meta.mutable_meta()->set_total_chunks(2);
  wf::ThreadOutputChunk piece1;
  piece1.mutable_output()->set_data(first);
  piece1.mutable_output()->set_chunk_index(0);
  wf::ThreadOutputChunk piece2;
  piece2.mutable_output()->set_data(second);
  piece2.mutable_output()->set_chunk_index(1);
  piece2.mutable_output()->set_is_final(true);

  wf::StepResultChunk step_meta;
  step_meta.mutable_meta()->set_total_steps(2);
  wf::StepResultChunk step;
  step.mutable_step()->set_step_path("1");
  step.mutable_step()->set_input_data("{}");
  step.mutable_step()->mutable_diagnostics()->set_logs_url("https://logs.example/1");

  // StreamThreadResult ends OK after three messages. StreamStepResult sends two messages and then
  // fails with UNAVAILABLE (14).
  auto script = Script({
      {kMervane + "StreamThreadResult",
       {{"replies", {ToPeerJson(meta), ToPeerJson(piece1), ToPeerJson(piece2)}}}},
      {kMervane + "StreamStepResult",
       {{"replies", {ToPeerJson(step_meta), ToPeerJson(step)}},
        {"error", {{"code", 14}, {"details", "worker lost"}}}}},
  });
  std::string error;
  auto peer = GrpcPeer::start(script, &error);
  ASSERT_TRUE(peer) << error;
  auto stub = wf::MervaneService::NewStub(peer->channel());

  {
    wf::StreamThreadResultRequest req;
    req.set_thread_id("thr_1");
    auto ctx = PeerContext();
    auto reader = stub->StreamThreadResult(ctx.get(), req);
    std::vector<wf::ThreadOutputChunk> got;
    for (wf::ThreadOutputChunk c; reader->Read(&c);) got.push_back(c);
    grpc::Status status = reader->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
    // One meta chunk, then the two output chunks with their bytes unchanged, including the NUL,
    // CR, LF and 0x80 bytes.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(MessageDifferencer::Equals(got[0], meta)) << got[0].ShortDebugString();
    EXPECT_EQ(got[1].output().data(), first);
    EXPECT_EQ(got[2].output().data(), second);
    EXPECT_TRUE(got[2].output().is_final());
    auto call = peer->next_call();
    ASSERT_TRUE(call);
    // The service's default chunk size applies: no max_chunk_bytes sent.
    EXPECT_EQ((*call)["requests"][0], (nlohmann::json{{"thread_id", "thr_1"}}));
  }

  // A failure after two messages: both arrive, then the status.
  {
    wf::StreamStepResultRequest req;
    req.set_thread_id("thr_1");
    auto ctx = PeerContext();
    auto reader = stub->StreamStepResult(ctx.get(), req);
    wf::StepResultChunk c;
    // The first chunk is the meta one and the second is the step. Both are delivered before the
    // error status.
    ASSERT_TRUE(reader->Read(&c));
    EXPECT_EQ(c.chunk_case(), wf::StepResultChunk::kMeta);
    ASSERT_TRUE(reader->Read(&c));
    EXPECT_TRUE(MessageDifferencer::Equals(c, step)) << c.ShortDebugString();
    // The third Read fails at the end of the stream, and the failure only shows in the status from
    // Finish().
    EXPECT_FALSE(reader->Read(&c));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "worker lost");
    auto call = peer->next_call();
    ASSERT_TRUE(call);
    EXPECT_EQ((*call)["method"], kMervane + "StreamStepResult");
  }

  // The answers of both streaming methods were used, so finish() reports none unused.
  EXPECT_THAT(peer->finish(&error), IsEmpty());
  EXPECT_EQ(error, "");
}

}  // namespace
