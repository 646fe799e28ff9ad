// A followed stream read over libcurl's HTTP/2 with gRPC's framing, against
// an independent gRPC server (grpc-js): messages in order, metadata and the
// deadline on the wire, and statuses (after messages, alone, with a text
// that must be percent-encoded) as grpc-js writes them.
#include "rpc/followed_call.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mervane.grpc.pb.h"
#include "tests/peers/grpc/grpc_peer.h"

namespace {

namespace wf = tavri::mervane::v1;
using google::protobuf::util::MessageDifferencer;
using rz::test::GrpcPeer;
using rz::test::ToPeerJson;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Full method path in the /package.Service/Method form. It is used both as the call's method and
// as the key the peer's script answers under.
const std::string kWatch = "/tavri.mervane.v1.MervaneService/WatchThread";

TEST(FollowedCallPeer, StreamsMetadataAndStatusesAgreeWithGrpcJs) {
  std::vector<wf::ThreadEvent> events(3);
  events[0].mutable_started()->set_script_name("etl");
  // The s suffix keeps the leading NUL byte, which would end a plain C string. The 100000-byte
  // payload is larger than HTTP/2's default 16384-byte frame, so this one message spans several
  // DATA frames.
  events[1].mutable_yielded()->set_value_data("\x00\xff"s + std::string(100000, 'v'));
  events[2].mutable_completed()->set_steps_executed(3);
  nlohmann::json replies = nlohmann::json::array();
  for (const auto& e : events) replies.push_back(ToPeerJson(e));
  // The '%', the non-ASCII bytes and the newline all have to be percent-encoded in the status text
  // on the wire and decoded back for the comparison after the second call to match.
  const std::string text = "restarting: 50% done, \xc3\xbc\nnext";
  // These three answers are taken by the three watch() calls in order: all events then OK, the
  // first event then UNAVAILABLE (14), and no events then NOT_FOUND (5).
  nlohmann::json answers = nlohmann::json::array(
      {{{"replies", replies}},
       {{"replies", {replies[0]}}, {"error", {{"code", 14}, {"details", text}}}},
       {{"replies", nlohmann::json::array()}, {"error", {{"code", 5}, {"details", "no thread"}}}}});
  std::string error;
  auto peer = GrpcPeer::start({{"files", {"mervane.proto"}}, {"methods", {{kWatch, answers}}}}, &error);
  ASSERT_TRUE(peer) << error;

  rz::rpc::FollowedCall call;
  call.target = peer->address();
  call.method = kWatch;
  call.metadata = {{"authorization", "Bearer t-1"}, {"x-organization-name", "acme"}};
  // The deadline is set once, before all three calls. The peer logs the time left, and the first
  // call checks that it is still above 20 seconds.
  call.deadline = std::chrono::system_clock::now() + 30s;
  wf::WatchThreadRequest req;
  req.set_thread_id("thr_1");
  // Each call collects every event into got, and the callback returns true for each one.
  auto watch = [&](std::vector<wf::ThreadEvent>& got) {
    return rz::rpc::follow_as<wf::ThreadEvent>(call, req, [&](const wf::ThreadEvent& e) {
      got.push_back(e);
      return true;
    });
  };

  std::vector<wf::ThreadEvent> got;
  rz::rpc::FollowedEnd end = watch(got);
  ASSERT_FALSE(end.declined);
  EXPECT_TRUE(end.status.ok()) << end.status.error_message();
  ASSERT_EQ(got.size(), events.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(MessageDifferencer::Equals(got[i], events[i])) << i;
  auto first = peer->next_call();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["requests"][0], (nlohmann::json{{"thread_id", "thr_1"}}));
  EXPECT_EQ((*first)["metadata"]["authorization"], "Bearer t-1");
  EXPECT_EQ((*first)["metadata"]["x-organization-name"], "acme");
  ASSERT_TRUE((*first)["timeout_ms"].is_number());
  EXPECT_GT((*first)["timeout_ms"].get<double>(), 20000);

  got.clear();
  end = watch(got);
  EXPECT_EQ(end.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(end.status.error_message(), text);
  // The one message sent before the error is delivered before the status ends the call.
  EXPECT_EQ(got.size(), 1u);

  got.clear();
  end = watch(got);
  EXPECT_EQ(end.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(end.status.error_message(), "no thread");
  EXPECT_TRUE(got.empty());

  // finish() reports no method with unused answers only if all three answers were consumed. The
  // logs of the second and third calls, never read with next_call(), are skipped.
  EXPECT_THAT(peer->finish(&error), IsEmpty());
  EXPECT_EQ(error, "");
}

}  // namespace
