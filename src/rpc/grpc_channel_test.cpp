/*
 * Tests the channel factory and stub cache: loopback detection, refusal of ports past 65535, the
 * order of trust store lookup, and one shared channel per target string, options and trust store
 * file. They also cover the replacement of a failed channel and the limit of sixteen kept
 * channels, where a failed channel is evicted before the least recently asked for. The cache is
 * process-wide, so the eviction tests call forget_channels() first, and they watch channels
 * through weak_ptr to see when the cache lets go of them.
 */
#include "rpc/grpc_channel.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>

#include "core/files.h"
#include "furnel_build.grpc.pb.h"
#include "furnel_compute.grpc.pb.h"
#include "tests/support/scoped.h"

namespace rz::rpc {
namespace {

using test::ScopedEnv;

TEST(GrpcChannelTest, LoopbackTargets) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost:50051", true},
      {"127.0.0.1:443", true},
      {"127.8.9.10:1", true},
      {"[::1]:8080", true},
      {"::1", true},
      {"dns:///localhost:1", true},
      {"unix:/tmp/s.sock", true},
      {"api.tavri.cloud:443", false},
      {"10.0.0.1:80", false},
      {"[2001:db8::1]:1", false},
      {"localhost.evil.com:1", false},
      {"128.0.0.1:1", false},
      {"", false},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(is_loopback_target(target), want) << target;
}

// The resolver would dial the low 16 bits of a larger port (99999: 34463).
TEST(GrpcChannelTest, APortPast65535IsRefused) {
  // The bool says whether make_channel succeeds. The leading zeros in "00080" are skipped before
  // the digits are counted. The 21-digit port is refused by its count of digits alone, so it never
  // reaches stoul.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:65535", true},
      {"localhost:00080", true},
      {"[::1]:1", true},
      {"::1", true},
      {"unix:/tmp/s:99999", true},  // a path, no port
      {"127.0.0.1:99999", false},
      {"127.0.0.1:65536", false},
      {"[::1]:70000", false},
      {"dns:///localhost:99999", false},
      {"localhost:184467440737095516160", false},
  };
  for (const auto& [target, ok] : cases) {
    // Channels connect lazily, so the accepted targets need no server behind them.
    auto channel = make_channel(target, {Transport::Plaintext, 0});
    EXPECT_EQ(bool(channel), ok) << target;
    if (!ok && !channel) {
      EXPECT_NE(channel.error().text().find("a port is at most 65535"), std::string::npos)
          << channel.error().text();
    }
  }
  auto bad = make_channel("127.0.0.1:99999", {Transport::Plaintext, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid port 99999 in \"127.0.0.1:99999\": a port is at most 65535");
}

// Each nested ScopedEnv overrides the one before it, which walks the lookup order: system bundle,
// then SSL_CERT_FILE, then GRPC_DEFAULT_SSL_ROOTS_FILE_PATH.
TEST(GrpcChannelTest, TrustStorePath) {
  ScopedEnv a("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", std::nullopt);
  ScopedEnv b("SSL_CERT_FILE", std::nullopt);
  EXPECT_EQ(trust_store_path(), kSystemTrustStore);
  ScopedEnv b2("SSL_CERT_FILE", "/b.pem");
  EXPECT_EQ(trust_store_path(), "/b.pem");
  ScopedEnv a2("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "/a.pem");
  EXPECT_EQ(trust_store_path(), "/a.pem");
  ScopedEnv a3("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "");
  EXPECT_EQ(trust_store_path(), "/b.pem") << "an empty variable is unset";

  // A missing roots file fails only TLS channels, and the error names the path.
  ScopedEnv missing("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "/nonexistent/roots.pem");
  auto channel = make_channel("example.test:443", {Transport::Tls, 0});
  ASSERT_FALSE(channel);
  EXPECT_NE(channel.error().text().find("/nonexistent/roots.pem"), std::string::npos)
      << channel.error().text();
  EXPECT_TRUE(make_channel("example.test:443", {Transport::Plaintext, 0}))
      << "plaintext needs no trust store";
}

TEST(GrpcChannelTest, KeptPerTargetAndOptions) {
  // Returns nullptr on failure, so that the comparisons below still run and report.
  auto channel = [](const std::string& target, ChannelOptions options) {
    auto c = make_channel(target, options);
    EXPECT_TRUE(c) << target;
    return c ? *c : nullptr;
  };
  auto plain = channel("127.0.0.1:7001", {Transport::Plaintext, 0});
  EXPECT_EQ(channel("127.0.0.1:7001", {Transport::Plaintext, 0}), plain);
  EXPECT_NE(channel("127.0.0.1:7002", {Transport::Plaintext, 0}), plain) << "another endpoint";
  // The key is the target string as given, not the address it resolves to.
  EXPECT_NE(channel("localhost:7001", {Transport::Plaintext, 0}), plain) << "the target as given";
  // A receive limit of 1 << 20 bytes is part of the key, so it gives its own channel.
  EXPECT_NE(channel("127.0.0.1:7001", {Transport::Plaintext, 1 << 20}), plain) << "another receive limit";

  using Compute = ::tavri::furnel::v1::ComputeService;
  auto stub = kept_stub<Compute>(plain);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(kept_stub<Compute>(plain), stub);
  // Cast to void*, since the two stubs are of different types.
  EXPECT_NE(static_cast<void*>(kept_stub<::tavri::furnel::v1::BuildService>(plain).get()), stub.get())
      << "another service";
  EXPECT_NE(kept_stub<Compute>(channel("127.0.0.1:7002", {Transport::Plaintext, 0})), stub)
      << "another channel";

  // A copy of the system bundle in a temporary file, so that the test can replace it under the
  // same name.
  test::TempDir dir;
  auto system_roots = files::read_file(kSystemTrustStore);
  ASSERT_TRUE(system_roots);
  const std::string roots = dir.write("roots.pem", *system_roots);
  ScopedEnv env("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", roots);
  auto tls = channel("127.0.0.1:7001", {Transport::Tls, 0});
  EXPECT_NE(tls, plain);
  EXPECT_EQ(channel("127.0.0.1:7001", {Transport::Tls, 0}), tls);

  // A bundle replaced under the same name, same size, within the same clock
  // tick: the file's identity still differs.
  const std::string next = dir.write("next.pem", *system_roots);
  // rename puts a different file, with its own inode, at the same path; the key's stamp includes
  // device and inode, so it no longer matches.
  ASSERT_EQ(::rename(next.c_str(), roots.c_str()), 0);
  auto renewed = channel("127.0.0.1:7001", {Transport::Tls, 0});
  EXPECT_NE(renewed, tls) << "a changed trust store";
  EXPECT_EQ(channel("127.0.0.1:7001", {Transport::Tls, 0}), renewed);
}

// Connects `channel` and waits until the connection has failed.
void await_failure(grpc::Channel& channel) {
  // GetState(true) starts a connection attempt; each pass waits for the next state change until
  // TRANSIENT_FAILURE, and fails the test if 10s pass first.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  for (auto state = channel.GetState(true); state != GRPC_CHANNEL_TRANSIENT_FAILURE;
       state = channel.GetState(true)) {
    ASSERT_TRUE(channel.WaitForStateChange(state, deadline)) << "the connection never failed";
  }
}

// A plaintext channel to 127.0.0.1:<port>; nothing listens there, and
// nothing connects until a call or a state query asks it to.
std::shared_ptr<grpc::Channel> idle_channel(int port) {
  auto c = make_channel("127.0.0.1:" + std::to_string(port), {Transport::Plaintext, 0});
  EXPECT_TRUE(c) << port;
  return c ? *c : nullptr;
}

TEST(GrpcChannelTest, AFailedChannelIsReplaced) {
  // Nothing listens on port 1: the connection is refused at once.
  auto first = make_channel("127.0.0.1:1", {Transport::Plaintext, 0});
  ASSERT_TRUE(first);
  ASSERT_NO_FATAL_FAILURE(await_failure(**first));
  auto second = make_channel("127.0.0.1:1", {Transport::Plaintext, 0});
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first) << "a server started since must be reached without waiting out a backoff";
  // Asked for again at once, the replacement has not failed, so it is the one returned.
  EXPECT_EQ(*make_channel("127.0.0.1:1", {Transport::Plaintext, 0}), *second);

  // The replaced channel's stubs went with it; a stub asked for on it is its own.
  using Compute = ::tavri::furnel::v1::ComputeService;
  EXPECT_EQ(kept_stub<Compute>(*second), kept_stub<Compute>(*second));
  // The first channel is no longer kept, so each request for a stub on it builds a new one.
  EXPECT_NE(kept_stub<Compute>(*first), kept_stub<Compute>(*first));
}

TEST(GrpcChannelTest, KeepsTheSixteenMostRecentlyAskedFor) {
  using Compute = ::tavri::furnel::v1::ComputeService;
  // Starts from an empty cache, so the counts below are exact.
  forget_channels();
  auto first = idle_channel(7100);
  auto second = idle_channel(7101);
  const std::weak_ptr<grpc::Channel> second_watch = second;
  auto second_stub = kept_stub<Compute>(second);
  // Ports 7102 to 7115 add fourteen more, making sixteen kept channels in all.
  for (int port = 7102; port < 7116; ++port) idle_channel(port);
  // Asking for 7100 again moves it to the front, which leaves 7101 as the least recently asked
  // for.
  EXPECT_EQ(idle_channel(7100), first) << "sixteen are kept";

  // The seventeenth evicts the least recently asked for: the second, since
  // the first was asked for again.
  idle_channel(7116);
  EXPECT_EQ(idle_channel(7100), first);
  EXPECT_EQ(kept_stub<Compute>(first), kept_stub<Compute>(first));
  EXPECT_NE(kept_stub<Compute>(second), second_stub) << "an evicted channel keeps no stubs";
  EXPECT_NE(kept_stub<Compute>(second), kept_stub<Compute>(second));

  // Nothing else holds the evicted channel: it is closed with the last
  // reference of its user.
  second.reset();
  // The stub holds the channel, so dropping the test's own reference does not close it.
  EXPECT_FALSE(second_watch.expired()) << "its stub still holds it";
  second_stub.reset();
  EXPECT_TRUE(second_watch.expired());
  // 7101 is no longer kept, so asking for it makes a new channel.
  EXPECT_NE(idle_channel(7101), nullptr);
}

TEST(GrpcChannelTest, AFailedChannelIsEvictedFirst) {
  forget_channels();
  auto oldest = idle_channel(7200);
  auto dead = make_channel("127.0.0.1:1", {Transport::Plaintext, 0});
  ASSERT_TRUE(dead);
  ASSERT_NO_FATAL_FAILURE(await_failure(**dead));
  const std::weak_ptr<grpc::Channel> dead_watch = *dead;
  // Drops the test's reference, so that only the cache holds the failed channel and its expiry
  // shows the eviction.
  dead->reset();
  for (int port = 7201; port < 7215; ++port) idle_channel(port);
  EXPECT_FALSE(dead_watch.expired()) << "sixteen are kept, the failed one too";

  // The seventeenth channel evicts the failed one (searched for from the least recent end), so
  // 7200 survives although it was asked for least recently.
  idle_channel(7215);
  EXPECT_TRUE(dead_watch.expired()) << "the failed channel went, not the least recently asked for";
  EXPECT_EQ(idle_channel(7200), oldest);
}

}  // namespace
}  // namespace rz::rpc
