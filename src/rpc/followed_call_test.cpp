/*
 * Tests follow(), follow_as() and read_followed() against fake servers. Each test queues replies
 * on a fakes::ComputeServer with on(), which later calls meet in order (one per call), or with
 * always(). It then drives WatchExecution and checks the FollowedEnd together with the chunks the
 * callback received. The cases cover a normal end, a status after messages or in place of them,
 * leaving from the callback, failures worded as gRPC words them, calls declined and left to gRPC,
 * cancelling from another thread, TLS trust, and the fallback to a gRPC stub.
 */
#include "rpc/followed_call.h"

#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "furnel_compute.grpc.pb.h"
#include "tests/fakes/compute_server.h"
#include "tests/fakes/raw_server.h"
#include "tests/support/pki.h"
#include "tests/support/scoped.h"

namespace rz::rpc {
namespace {

using namespace std::chrono_literals;
using fakes::Frame;
using fakes::Reply;
namespace pb = ::tavri::furnel::v1;

// The full method path in gRPC's "/package.Service/Method" form; follow() is given this path, not
// a stub.
const std::string kWatch = "/tavri.furnel.v1.ComputeService/WatchExecution";

// Wraps text as a response's output_chunk; an empty string still gives a message of its own, and
// the first test checks that it arrives.
pb::WatchExecutionResponse chunk(const std::string& text) {
  pb::WatchExecutionResponse r;
  r.set_output_chunk(text);
  return r;
}

// Carries the two metadata headers the first test checks at the server. A timeout of nullopt sets
// no deadline at all; a negative one gives a deadline already past.
FollowedCall call_to(const std::string& target, std::optional<std::chrono::milliseconds> timeout = 10s) {
  FollowedCall call;
  call.target = target;
  call.method = kWatch;
  call.metadata = {{"authorization", "Bearer t"}, {"x-organization-id", "o-1"}};
  if (timeout) call.deadline = std::chrono::system_clock::now() + *timeout;
  return call;
}

// The way a followed call ended, and every chunk the callback saw, in arrival order.
struct Watched {
  FollowedEnd end;
  std::vector<std::string> chunks;
};

// With leave_after 0 the callback reads until the server ends the call. With n it returns false on
// the n-th chunk: for 2, "a" gives size 1 < 2 (go on) and "b" gives size 2 < 2 (leave).
Watched watch(const FollowedCall& call, size_t leave_after = 0) {
  Watched run;
  pb::WatchExecutionRequest req;
  req.set_execution_id("e-1");
  run.end = follow_as<pb::WatchExecutionResponse>(call, req, [&](const pb::WatchExecutionResponse& r) {
    run.chunks.push_back(r.output_chunk());
    return leave_after == 0 || run.chunks.size() < leave_after;
  });
  return run;
}

// The three on() replies are taken by the three watch calls in the order they were queued.
TEST(FollowedCall, ReadsAStreamAndEndsAsTheServerEndsIt) {
  fakes::ComputeServer server;
  server.on("WatchExecution",
            Reply::stream({Frame::of(chunk("a")), Frame::of(chunk("")), Frame::of(chunk("b"))}));
  server.on("WatchExecution", Reply::stream({Frame::of(chunk("x"))},
                                            grpc::Status(grpc::StatusCode::NOT_FOUND, "gone: 100% é\n")));
  server.on("WatchExecution", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "no"));

  Watched ok = watch(call_to(server.endpoint()));
  ASSERT_FALSE(ok.end.declined);
  EXPECT_TRUE(ok.end.status.ok()) << ok.end.status.error_message();
  EXPECT_EQ(ok.chunks, (std::vector<std::string>{"a", "", "b"}));

  // A status after messages, its text percent-encoded on the wire.
  Watched failed = watch(call_to(server.endpoint()));
  ASSERT_FALSE(failed.end.declined);
  EXPECT_EQ(failed.end.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(failed.end.status.error_message(), "gone: 100% é\n");
  EXPECT_EQ(failed.chunks, std::vector<std::string>{"x"});

  // A status alone (gRPC's reply of headers only).
  Watched refused = watch(call_to(server.endpoint()));
  ASSERT_FALSE(refused.end.declined);
  EXPECT_EQ(refused.end.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.end.status.error_message(), "no");
  EXPECT_TRUE(refused.chunks.empty());

  // The server records each call's request, headers and deadline.
  ASSERT_EQ(server.calls("WatchExecution").size(), 3u);
  const fakes::Call first = server.calls("WatchExecution")[0];
  EXPECT_EQ(first.request<pb::WatchExecutionRequest>().execution_id(), "e-1");
  EXPECT_EQ(first.header("authorization"), "Bearer t");
  EXPECT_EQ(first.header("x-organization-id"), "o-1");
  ASSERT_TRUE(first.deadline) << "grpc-timeout reaches the server";
  // Only an upper bound is checked: with call_to's 10s timeout, the deadline the server sees lies
  // under 11s ahead.
  EXPECT_LT(*first.deadline - std::chrono::system_clock::now(), 11s);
  EXPECT_EQ(server.verify(), "");
}

// then_hang keeps the stream open after its two frames, and there is no deadline, so only the
// callback returning false can end this call; that end counts as left with an OK status.
TEST(FollowedCall, LeavingCutsTheCall) {
  fakes::ComputeServer server;
  server.on("WatchExecution", Reply::stream({Frame::of(chunk("a")), Frame::of(chunk("b"))}).then_hang());
  Watched run = watch(call_to(server.endpoint(), std::nullopt), /*leave_after=*/2);
  EXPECT_TRUE(run.end.left);
  EXPECT_TRUE(run.end.status.ok());
  EXPECT_EQ(run.chunks, (std::vector<std::string>{"a", "b"}));
}

TEST(FollowedCall, FailsAsGrpcDoes) {
  fakes::ComputeServer server;
  // A message above the limit.
  server.on("WatchExecution",
            Reply::stream({Frame::of(chunk("small")), Frame::of(chunk(std::string(2000, 'x')))}));
  // The deadline passes while the stream is open.
  server.on("WatchExecution", Reply::stream({Frame::of(chunk("a"))}).then_hang());
  // A reply that is no message of the method's.
  server.on("WatchExecution", Reply::stream({Frame{.bytes = std::string("\xff\xff\xff", 3)}}));

  FollowedCall small = call_to(server.endpoint());
  // The 2000-character chunk is over this limit. The error repeats gRPC's own wording, with the
  // size of the encoded message, which is larger than the text alone. The small chunk before it is
  // still handed on.
  small.max_message = 1000;
  Watched large = watch(small);
  EXPECT_EQ(large.end.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(large.end.status.error_message(), "Received message larger than max (2003 vs. 1000)");
  EXPECT_EQ(large.chunks, std::vector<std::string>{"small"});

  const auto start = std::chrono::steady_clock::now();
  // The stream hangs after "a", so the 3s deadline ends the call. The 8s bound shows that the call
  // ends near the deadline and does not wait on the stream.
  Watched late = watch(call_to(server.endpoint(), 3s));
  EXPECT_EQ(late.end.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(late.chunks, std::vector<std::string>{"a"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  // A frame that does not parse as the method's response ends the call with INTERNAL, and nothing
  // is handed on.
  Watched garbled = watch(call_to(server.endpoint()));
  EXPECT_EQ(garbled.end.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(garbled.chunks.empty());
}

// Where it cannot speak as gRPC would, nothing is handed on and the call
// is left to gRPC.
TEST(FollowedCall, DeclinesWhatItCannotSpeakAsGrpcWould) {
  // always() answers every call, so any case that was not declined would show up in the final
  // check.
  fakes::ComputeServer server;
  server.always("WatchExecution", Reply::stream({Frame::of(chunk("a"))}));
  int unused_port = 0;
  // unused_port then names a port whose listener is closed at once, so a connection there is
  // refused.
  const int closed = fakes::listen_on_loopback(unused_port);
  ::close(closed);  // nothing listens there now

  struct Case {
    const char* what;
    FollowedCall call;
    std::optional<std::string> https_proxy;
  };
  FollowedCall text_metadata = call_to(server.endpoint());
  // A newline in a metadata value is something gRPC would refuse to send.
  text_metadata.metadata.emplace_back("x-note", "line\nbreak");
  const Case cases[] = {
      {"a proxy in the environment", call_to(server.endpoint()), "http://127.0.0.1:9"},
      {"a target gRPC resolves itself", call_to("dns:///" + server.endpoint())},
      {"a Unix socket", call_to("unix:/tmp/none.sock")},
      {"a deadline already past", call_to(server.endpoint(), -1s)},
      {"nothing listening", call_to("127.0.0.1:" + std::to_string(unused_port))},
      {"metadata gRPC would refuse", text_metadata},
  };
  for (const auto& c : cases) {
    // Sets https_proxy only for the proxy case and clears it for the others, so one case's proxy
    // does not leak into the next.
    test::ScopedEnv proxy("https_proxy", c.https_proxy);
    Watched run = watch(c.call);
    EXPECT_TRUE(run.end.declined) << c.what;
    EXPECT_TRUE(run.chunks.empty()) << c.what;
  }
  // None reached the server.
  EXPECT_TRUE(server.calls("WatchExecution").empty());
}

// Another thread ends a call that waits on a quiet stream, at once, and a
// call cancelled before it starts never reaches the server.
TEST(FollowedCall, CancelEndsAQuietStream) {
  fakes::ComputeServer server;
  server.on("WatchExecution", Reply::stream({Frame::of(chunk("a"))}).then_hang());
  FollowCancel cancel;
  FollowedCall call = call_to(server.endpoint(), 8s);
  // The call only points at the FollowCancel, so cancel must outlive every follow of this call.
  call.cancel = &cancel;
  std::thread canceller;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> got;
  pb::WatchExecutionRequest req;
  const FollowedEnd end =
      follow_as<pb::WatchExecutionResponse>(call, req, [&](const pb::WatchExecutionResponse& r) {
        got.push_back(r.output_chunk());
        // The first chunk starts the canceller. The stream then hangs, so only cancel() can end
        // the call before its 8s deadline, and the 5s bound shows that it ended promptly.
        canceller = std::thread([&] {
          std::this_thread::sleep_for(200ms);
          cancel.cancel();
        });
        return true;
      });
  // Joined before the checks, since the thread uses cancel by reference.
  canceller.join();
  EXPECT_TRUE(end.left);
  EXPECT_FALSE(end.declined);
  EXPECT_EQ(end.status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The same call, whose FollowCancel is already cancelled, is followed again with an empty
  // request. It is left at once, is not declined, and the server's count stays at one.
  const FollowedEnd again = follow(call, "", [](std::string_view) { return true; });
  EXPECT_TRUE(again.left);
  EXPECT_FALSE(again.declined);
  EXPECT_EQ(server.calls("WatchExecution").size(), 1u);
}

// TLS is verified against gRPC's trust store; a server it does not trust
// leaves the call to gRPC, whose words then report it.
TEST(FollowedCall, TlsTrustsWhatGrpcTrusts) {
  // Two authorities: the server's certificate comes from pki, and stranger only supplies a CA file
  // that does not vouch for it.
  test::TestAuthority pki;
  test::TestAuthority stranger("Another Authority");
  ASSERT_TRUE(pki.ok() && stranger.ok()) << "openssl failed";
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({pki.server_key(), pki.server_cert()});
  fakes::ComputeServer server({.credentials = grpc::SslServerCredentials(ssl)});
  ASSERT_TRUE(server.ok());
  server.always("WatchExecution", Reply::stream({Frame::of(chunk("a"))}));
  FollowedCall call = call_to("localhost:" + std::to_string(server.port()));
  call.transport = Transport::Tls;

  {
    // With pki's CA as gRPC's roots file, follow verifies the server itself and does not decline.
    test::ScopedEnv roots("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", pki.ca_file());
    Watched run = watch(call);
    ASSERT_FALSE(run.end.declined);
    EXPECT_TRUE(run.end.status.ok()) << run.end.status.error_message();
    EXPECT_EQ(run.chunks, std::vector<std::string>{"a"});
  }
  // With the stranger's CA as the roots file, follow declines; the count stays at one, so the
  // declined call never reached the handler.
  test::ScopedEnv roots("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", stranger.ca_file());
  Watched run = watch(call);
  EXPECT_TRUE(run.end.declined);
  EXPECT_TRUE(run.chunks.empty());
  EXPECT_EQ(server.calls("WatchExecution").size(), 1u);
}

// Where follow() declines, the same reading goes through gRPC's reader.
TEST(FollowedCall, ReadFollowedFallsBackToGrpcAlike) {
  fakes::ComputeServer server;
  server.on("WatchExecution", Reply::stream({Frame::of(chunk("a")), Frame::of(chunk("b"))}));
  server.on("WatchExecution", Reply::stream({Frame::of(chunk("a")), Frame::of(chunk("b"))}).then_hang());
  server.on("WatchExecution",
            Reply::stream({Frame::of(chunk("a"))}, grpc::Status(grpc::StatusCode::NOT_FOUND, "gone")));
  // gRPC resolves this target itself: follow() leaves it to gRPC.
  const FollowedCall call = call_to("dns:///" + server.endpoint());
  auto channel = make_channel(call.target, {});
  ASSERT_TRUE(channel);
  auto stub = kept_stub<pb::ComputeService>(*channel);
  pb::WatchExecutionRequest req;
  req.set_execution_id("e-1");

  auto read = [&](size_t leave_after, std::vector<std::string>& got) {
    // A new context for each read, since a gRPC ClientContext serves a single call.
    auto ctx = make_context(call.metadata, 10s);
    // read_followed gets the call, the request, the context and a factory for gRPC's reader; its
    // callback follows the same leave rule as watch.
    return read_followed<pb::WatchExecutionResponse>(
        call, req, *ctx, [&] { return stub->WatchExecution(ctx.get(), req); },
        [&](const pb::WatchExecutionResponse& r) {
          got.push_back(r.output_chunk());
          return leave_after == 0 || got.size() < leave_after;
        });
  };
  std::vector<std::string> whole, left, failed;
  // The three reads meet the three queued replies: a whole stream, a hanging stream left after two
  // chunks, and NOT_FOUND after one chunk.
  StreamEnd end = read(0, whole);
  EXPECT_TRUE(end.status.ok());
  EXPECT_FALSE(end.left);
  EXPECT_EQ(whole, (std::vector<std::string>{"a", "b"}));
  end = read(2, left);
  EXPECT_TRUE(end.left);
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b"}));
  end = read(0, failed);
  EXPECT_EQ(end.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(failed, std::vector<std::string>{"a"});
  EXPECT_EQ(server.calls("WatchExecution").size(), 3u);
  // The metadata passed to make_context reached the server through the fallback path.
  EXPECT_EQ(server.calls("WatchExecution")[0].header("authorization"), "Bearer t");
}

}  // namespace
}  // namespace rz::rpc
