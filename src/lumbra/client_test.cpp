// The vector tree's transport decision, call metadata (as configured, and
// through a run) and reply checks.
#include "lumbra/client.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "lumbra.pb.h"
#include "lumbra/replies.h"
#include "milvus/milvus.pb.h"
#include "tests/fakes/lumbra_servers.h"
#include "tests/support/lumbra_bench.h"

namespace rz::lumbra {
namespace {

// Each row gives an address as typed, the target that should be dialled and the transport.
// Together the rows pin down the precedence: the https scheme, then the http scheme, then a ":443"
// substring, then plaintext.
TEST(EndpointFor, SchemeAndPortDecideTheTransport) {
  const struct {
    const char* address;
    const char* target;
    rpc::Transport transport;
  } cases[] = {
      {"https://db.example.com:8443", "db.example.com:8443", rpc::Transport::Tls},
      // https:// without a port dials 443 whatever the host is: gRPC would
      // dial port 0 for an IP literal.
      {"https://gw.example.com", "gw.example.com:443", rpc::Transport::Tls},
      {"https://127.0.0.3", "127.0.0.3:443", rpc::Transport::Tls},
      {"https://127.0.0.3:8443", "127.0.0.3:8443", rpc::Transport::Tls},
      {"https://[::1]", "[::1]:443", rpc::Transport::Tls},
      {"https://[::1]:8443", "[::1]:8443", rpc::Transport::Tls},
      // http:// adds no port.
      {"http://db.example.com", "db.example.com", rpc::Transport::Plaintext},
      {"http://127.0.0.3", "127.0.0.3", rpc::Transport::Plaintext},
      {"http://127.0.0.3:19530", "127.0.0.3:19530", rpc::Transport::Plaintext},
      {"http://[::1]", "[::1]", rpc::Transport::Plaintext},
      {"http://[::1]:19530", "[::1]:19530", rpc::Transport::Plaintext},
      {"http://db.example.com:19530", "db.example.com:19530", rpc::Transport::Plaintext},
      // An explicit http:// wins over a TLS port.
      {"http://db.example.com:443", "db.example.com:443", rpc::Transport::Plaintext},
      {"db.example.com:443", "db.example.com:443", rpc::Transport::Tls},
      {"db.example.com:4430", "db.example.com:4430", rpc::Transport::Tls},
      {"db.example.com:44321", "db.example.com:44321", rpc::Transport::Tls},
      {"db.example.com:19530", "db.example.com:19530", rpc::Transport::Plaintext},
      // Prefix tests are case-sensitive: the scheme stays and is dialled.
      {"HTTPS://db.example.com:19530", "HTTPS://db.example.com:19530", rpc::Transport::Plaintext},
      {"localhost:19530", "localhost:19530", rpc::Transport::Plaintext},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Endpoint e = endpoint_for(c.address);
    EXPECT_EQ(e.target, c.target);
    EXPECT_EQ(e.transport, c.transport);
  }
}

// Shows the all-or-nothing rule on token and organisation. Only an exact "Bearer " prefix,
// including its case and space, is kept as given.
TEST(CallMetadata, OnlyWithATokenOrOrganisation) {
  using M = rpc::Metadata;
  const struct {
    const char* token;
    const char* db;
    const char* org;
    M want;
  } cases[] = {
      {"tok1", "db1", "acme", M{{"authorization", "Bearer tok1"}, {"dbname", "db1"}, {"x-org-name", "acme"}}},
      {"Bearer tok1", "", "", M{{"authorization", "Bearer tok1"}}},
      {"bearer tok1", "", "", M{{"authorization", "Bearer bearer tok1"}}},
      {"Bearertok1", "", "", M{{"authorization", "Bearer Bearertok1"}}},
      {"", "db1", "acme", M{{"dbname", "db1"}, {"x-org-name", "acme"}}},
      // Neither token nor organisation: not even the database name.
      {"", "db1", "", M{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + "|" + c.db + "|" + c.org);
    EXPECT_EQ(call_metadata(c.token, c.db, c.org), c.want);
  }
}

// Each value is checked on its own, and the error names the setting, never the value. The last
// call has a bad database name but no token or organisation, so no metadata is built and connect
// succeeds.
TEST(Connect, RefusesValuesThatCannotTravelAsMetadata) {
  std::string warned;
  auto warn = [&](std::string_view s) { warned += s; };
  auto bad_token = LumbraClient::connect("localhost:1", "tok\n1", "", "", warn);
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().text(),
            "invalid token: it contains characters that cannot be sent as gRPC metadata (control characters, "
            "line breaks or non-ASCII)");
  auto bad_db = LumbraClient::connect("localhost:1", "t", "d\xc3\xa9", "", warn);
  ASSERT_FALSE(bad_db);
  EXPECT_EQ(bad_db.error().text().substr(0, 22), "invalid database name:");
  auto bad_org = LumbraClient::connect("localhost:1", "", "", "a\rb", warn);
  ASSERT_FALSE(bad_org);
  EXPECT_EQ(bad_org.error().text().substr(0, 26), "invalid organization name:");
  // Not sent at all, so not checked.
  EXPECT_TRUE(LumbraClient::connect("localhost:1", "", "d\n", "", warn));
  // No warning: the first three calls fail before the transport check, and the fourth has no
  // token.
  EXPECT_EQ(warned, "");
}

// A warning needs all three of plaintext, a token and a remote target. No token, a loopback name
// or address, or a ":443" address each prevent it.
TEST(Connect, WarnsOnceBeforeCredentialsLeaveTheMachineInTheClear) {
  const struct {
    const char* address;
    const char* token;
    const char* warning;
  } cases[] = {
      {"db.example.com:19530", "t",
       "Warning: sending credentials over an unencrypted connection to "
       "db.example.com:19530\n"},
      {"http://db.example.com:80", "t",
       "Warning: sending credentials over an unencrypted connection to db.example.com:80\n"},
      {"db.example.com:19530", "", ""},
      {"localhost:19530", "t", ""},
      {"127.0.0.1:19530", "t", ""},
      {"db.example.com:443", "t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string warned;
    auto client = LumbraClient::connect(c.address, c.token, "", "", [&](std::string_view s) { warned += s; });
    // Succeeds even though nothing listens, because the channel is not dialled until the first
    // call.
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(warned, c.warning);
  }
}

// Both stubs on one connection; the gateway's result record is checked the
// same way as Milvus's status.
TEST(LumbraClient, GatewayCallsCarryMetadataAndResults) {
  // The two ListServices replies are registered in order and answer the first and second calls, as
  // the expectations below show.
  fakes::GatewayServer gateway;
  gateway.on("ListServices", fakes::Reply::json(R"({"services": [{"serviceId": "s1"}]})"));
  gateway.on("ListServices",
             fakes::Reply::json(R"({"response": {"success": false, "message": "org suspended"}})"));
  gateway.on("DeleteDatabase", fakes::Reply::json(R"({"success": true})"));
  auto client = LumbraClient::connect("http://" + gateway.endpoint(), "tok1", "", "acme", {});
  ASSERT_TRUE(client) << client.error().text();
  auto& c = **client;
  pb::ListServicesRequest list;
  list.set_organization_id("o-1");
  // checked turns a reply whose result record reports failure into an error. The second reply
  // carries success false, and its message becomes the error text.
  auto first = checked(c.call(c.lumbra(), &pb::LumbraService::Stub::ListServices, list));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->services(0).service_id(), "s1");
  auto second = checked(c.call(c.lumbra(), &pb::LumbraService::Stub::ListServices, list));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "org suspended");
  auto dropped =
      checked(c.call(c.lumbra(), &pb::LumbraService::Stub::DeleteDatabase, pb::DeleteDatabaseRequest()));
  EXPECT_TRUE(dropped);
  // The fake serves nothing on this stub, so the call fails with a gRPC status whose code the
  // error keeps.
  auto missing = c.call(c.milvus(), &mv::MilvusService::Stub::CheckHealth, mv::CheckHealthRequest());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().grpc_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto calls = gateway.calls("ListServices");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request_json(), R"({"organizationId":"o-1"})");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer tok1");
  EXPECT_EQ(calls[0].header("x-org-name"), "acme");
  // No dbname header because no database name was given. The organisation id travels only in the
  // request body, never as a header.
  EXPECT_TRUE(calls[0].headers("dbname").empty());
  EXPECT_TRUE(calls[0].headers("x-organization-id").empty());
  EXPECT_FALSE(calls[0].deadline.has_value());
}

// reply_failure returns nullopt on success. Otherwise it returns the reason when one is set, else
// the named error_code, else the numeric code. For a result record, the message is preferred over
// the code, and an empty string means failure with nothing to report.
TEST(ReplyFailure, StatusAndResultRecords) {
  namespace mc = milvus::proto::common;
  mc::Status ok;
  EXPECT_EQ(reply_failure(ok), std::nullopt);

  mc::Status reason;
  reason.set_reason("collection not found");
  EXPECT_EQ(reply_failure(reason), "collection not found");

  mc::Status coded;
  coded.set_error_code(mc::RateLimit);
  EXPECT_EQ(reply_failure(coded), "error_code: RateLimit");
  mc::Status code_only;
  code_only.set_code(100);
  EXPECT_EQ(reply_failure(code_only), "code: 100");

  milvus::proto::milvus::CheckHealthResponse health;
  health.set_ishealthy(false);
  EXPECT_EQ(reply_failure(health), std::nullopt);
  health.mutable_status()->set_reason("quota exceeded");
  EXPECT_EQ(reply_failure(health), "quota exceeded");

  tavri::lumbra::v1::ListServicesResponse list;
  EXPECT_EQ(reply_failure(list), std::nullopt);  // no result record: success
  list.mutable_response()->set_success(true);
  EXPECT_EQ(reply_failure(list), std::nullopt);
  list.mutable_response()->set_success(false);
  // A failure with nothing to say is an empty string, which still differs from nullopt.
  EXPECT_EQ(reply_failure(list), "");
  list.mutable_response()->set_code(403);
  EXPECT_EQ(reply_failure(list), "code: 403");
  list.mutable_response()->set_message("forbidden");
  EXPECT_EQ(reply_failure(list), "forbidden");

  tavri::common::MsgResp dropped;  // a whole reply: success false by default
  EXPECT_EQ(reply_failure(dropped), "");
  dropped.set_success(true);
  EXPECT_EQ(reply_failure(dropped), std::nullopt);
}

// Metadata as configured, probed with `status`.
TEST(CallMetadata, AsConfigured) {
  struct Case {
    const char* name;
    std::string extra;  // appended to the document
    const char* token;  // global.token
    std::multimap<std::string, std::string> want;
  };
  // x-organization-id is collected too, and no case expects it, even the one that configures
  // org_id.
  const Case cases[] = {
      {"all three",
       "  org_name: acme\n  org_id: o-1\n",
       "tok1",
       {{"authorization", "Bearer tok1"}, {"x-org-name", "acme"}}},
      {"bearer kept", "", "Bearer tok1", {{"authorization", "Bearer tok1"}}},
      {"none without token and organisation", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LumbraBench b;
    // Points the host at the fake server's port and always sets db_name. That is why dbname is
    // added below to every non-empty want.
    b.write_config("lumbra:\n  host: 127.0.0.1\n  port: " + std::to_string(b.milvus.port()) +
                   "\n  db_name: db1\nglobal:\n  token: \"" + c.token + "\"\n" + c.extra);
    b.milvus.on("CheckHealth", fakes::Reply::json(R"({"isHealthy": true})"));
    test::TreeRun r = b.run({"status"});
    ASSERT_EQ(r.exit_status, 0) << r.out;
    auto call = b.milvus.calls("CheckHealth").at(0);
    std::multimap<std::string, std::string> got;
    for (const char* key : {"authorization", "dbname", "x-org-name", "x-organization-id"}) {
      for (auto& v : call.headers(key)) got.emplace(key, v);
    }
    auto want = c.want;
    // dbname appears only together with a token or an organisation, following call_metadata's
    // all-or-nothing rule.
    if (!want.empty()) want.emplace("dbname", "db1");
    EXPECT_EQ(got, want);
  }
}

// A value that cannot travel as metadata fails before anything is sent.
TEST(CallMetadata, IllegalValueFailsStatusAndVersionBeforeTheCall) {
  // The same bad token through the whole tree. status prints a connection error and exits 1, and
  // version prints its own line plus a warning and also exits 1. Neither command reaches the
  // server.
  test::LumbraBench b;
  b.write_config("lumbra:\n  host: 127.0.0.1\n  port: " + std::to_string(b.milvus.port()) +
                 "\nglobal:\n  token: \"tok\\n1\"\n");
  test::TreeRun r = b.run({"status"});
  EXPECT_EQ(r.out,
            "Connection error: invalid token: it contains characters that cannot be sent as gRPC metadata "
            "(control characters, line breaks or non-ASCII)\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(b.milvus.calls().empty());

  test::TreeRun v = b.run({"version"});
  EXPECT_EQ(
      v.out,
      "lumbra CLI version: 0.1.0\nWarning: Could not connect to cluster (invalid token: it contains "
      "characters that cannot be sent as gRPC metadata (control characters, line breaks or non-ASCII))\n");
  EXPECT_EQ(v.exit_status, 1);
  EXPECT_TRUE(b.milvus.calls().empty());
}

}  // namespace
}  // namespace rz::lumbra
