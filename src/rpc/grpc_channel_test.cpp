#include "rpc/grpc_channel.h"

#include <gtest/gtest.h>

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

  ScopedEnv missing("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "/nonexistent/roots.pem");
  auto channel = make_channel("example.test:443", {Transport::Tls, 0});
  ASSERT_FALSE(channel);
  EXPECT_NE(channel.error().text().find("/nonexistent/roots.pem"), std::string::npos)
      << channel.error().text();
  EXPECT_TRUE(make_channel("example.test:443", {Transport::Plaintext, 0}))
      << "plaintext needs no trust store";
}

}  // namespace
}  // namespace rz::rpc
