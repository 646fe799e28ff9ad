// Requests over TLS and HTTP/2 to servers of Node's own http2 module
// (h2_server.js): ones that leave their connections as servers do, new or
// kept, or keep them alive with pings; and the trust store they are
// verified with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rpc/http.h"
#include "tests/fakes/connections.h"
#include "tests/peers/storage_tls/tls_peer.h"
#include "tests/support/pki.h"
#include "tests/support/scoped.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

using Http2 = test::TlsPeerTest;

// h2_server.js in `mode`, serving with `cert` and `key`.
std::unique_ptr<test::NodePeer> h2_server(const std::string& cert, const std::string& key,
                                          const std::string& mode) {
  return std::make_unique<test::NodePeer>("h2_server.js", std::vector<std::string>{cert, key, mode});
}

// "<method> <path>" of a request, as the server reports those it answered.
std::string line_of(const http::Request& req, const std::string& path) {
  return (req.method.empty() ? "GET" : req.method) + " " + path;
}

// Each request follows one that left an HTTP/2 connection kept, which its
// server is closing as the request comes (GOAWAY and the close, or GOAWAY
// with the connection left open and silent), or closed while idle. An
// idempotent request goes once more on a new connection; one that is not
// idempotent never was on a kept one.
TEST_F(Http2, NoRequestFailsOnAConnectionItsServerIsClosing) {
  for (const char* mode : {"on-second", "late-open", "idle-open"}) {
    SCOPED_TRACE(mode);
    const auto s = h2_server(cert_, key_, mode);
    ASSERT_EQ(s->why_not_running(), "");
    std::vector<std::string> sent;
    for (int round = 0; round < 2; ++round) {
      for (const std::string method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "POST", "PATCH"}) {
        SCOPED_TRACE(method + " in round " + std::to_string(round));
        const bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
        for (const http::Request& req : {http::Request{.url = s->url("/kept"), .timeouts = {.total = 10s}},
                                         http::Request{.method = method,
                                         .url = s->url("/m"),
                                         .body = has_body ? "a=1" : "",
                                         .timeouts = {.total = 10s}}}) {
          auto r = http::perform(req);
          ASSERT_TRUE(r.ok()) << r.error().text();
          EXPECT_EQ(r->status, 200);
          EXPECT_EQ(r->body, req.method == "HEAD" ? "" : "ok");
          sent.push_back(line_of(req, req.url == s->url("/kept") ? "/kept" : "/m"));
        }
      }
    }
    EXPECT_EQ(s->lines("GOT"), sent);
  }
}

// A server that is restarting ends connections it has just taken: with
// GOAWAY before it processed anything (last stream 0), or a reset before
// TLS; or it refuses a stream unprocessed (REFUSED_STREAM). Each request here
// needs a new connection, and every second one is ended or refused so. A
// request the server said it did not process (a GOAWAY it read, a refused
// stream) goes once more on another, whatever its method. Where that cannot
// be told (the connection gone before its GOAWAY was read), an idempotent
// request goes once more, and one that is not reaches the server at most
// once and, where it does not, fails saying so.
TEST_F(Http2, RequestsTheServerDidNotProcessGoOnceMore) {
  struct Case {
    const char* mode;
    bool told;  // every request that is not idempotent is told unprocessed
  };
  for (const Case c : {Case{"fresh-linger", true}, Case{"refuse", true}, Case{"fresh-goaway", false},
                       Case{"fresh-reset", false}}) {
    SCOPED_TRACE(c.mode);
    const auto s = h2_server(cert_, key_, c.mode);
    ASSERT_EQ(s->why_not_running(), "");
    std::vector<std::string> answered;  // as the server must have answered
    for (int i = 0; i < 12; ++i) {
      const http::Request req{
          .method = i % 3 == 2 ? "HEAD" : "GET", .url = s->url("/g"), .timeouts = {.total = 10s}};
      auto r = http::perform(req);
      ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
      EXPECT_EQ(r->status, 200);
      answered.push_back(line_of(req, "/g"));
    }
    for (const std::string method : {"POST", "PATCH", "POST", "PATCH", "POST", "PATCH"}) {
      const http::Request req{
          .method = method, .url = s->url("/p"), .body = "a=1", .timeouts = {.total = 10s}};
      auto r = http::perform(req);
      if (r.ok()) {
        EXPECT_EQ(r->body, "ok");
        answered.push_back(line_of(req, "/p"));
      } else {
        EXPECT_FALSE(c.told) << r.error().text();
        EXPECT_THAT(r.error().text(), HasSubstr("the request is not sent again"));
      }
    }
    EXPECT_EQ(s->lines("GOT"), answered);
  }
}

// A server that keeps its connections alive with PING (every 100 ms) is not
// leaving them: requests 200 ms apart all go on one connection.
TEST_F(Http2, PingsKeepAConnectionInUse) {
  const auto s = h2_server(cert_, key_, "ping");
  ASSERT_EQ(s->why_not_running(), "");
  for (int i = 0; i < 10; ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    auto r = http::perform({.url = s->url("/g"), .timeouts = {.total = 10s}});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(s->lines("GOT").size(), 10u);
  EXPECT_EQ(s->lines("SESSION").size(), 1u);
}

// A server may close a connection after any reply: here once it answered a
// POST (GOAWAY, then the close). The GETs after each POST go on the
// connection kept before it, so that rounds of POST, GET, GET open one
// connection per POST and one for the GETs, and hold no more than those.
TEST_F(Http2, AConnectionClosedAfterAPostLeavesTheKeptOneInUse) {
  const auto s = h2_server(cert_, key_, "post-goaway");
  ASSERT_EQ(s->why_not_running(), "");
  constexpr size_t kRounds = 10;
  for (size_t round = 0; round < kRounds; ++round) {
    for (const char* method : {"POST", "GET", "GET"}) {
      SCOPED_TRACE(std::string(method) + " in round " + std::to_string(round));
      const bool post = std::string(method) == "POST";
      auto r = http::perform({.method = method,
                              .url = s->url(post ? "/p" : "/g"),
                              .body = post ? "a=1" : "",
                              .timeouts = {.total = 10s}});
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->body, "ok");
      // Calls come apart: the GOAWAY that follows a POST's reply is there
      // by the next one.
      if (post) std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(s->lines("GOT").size(), 3 * kRounds);
  EXPECT_LE(s->lines("SESSION").size(), kRounds + 1);
  EXPECT_LE(fakes::connections_to(s->port()), 2);
}

// The system's trust store is what libcurl trusts by default here: its
// bundle file and its hashed folder (a certificate there only as its hash
// link, as c_rehash leaves one, included). A server whose authority is in
// neither is refused.
TEST_F(Http2, TheSystemsTrustStoreIsItsBundleAndItsHashedFolder) {
  test::TestAuthority stranger("Stranger Authority");
  ASSERT_TRUE(stranger.ok());
  struct Case {
    const char* name;
    const test::TestAuthority* authority;
    bool trusted;
  };
  const Case cases[] = {
      {"in the bundle", authority_, true},
      {"a hashed link alone", hashed_authority_, true},
      {"in neither", &stranger, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = std::string(c.name);
    const auto s = h2_server(files_.write(dir + ".pem", c.authority->server_cert()),
                             files_.write(dir + ".key", c.authority->server_key(), 0600), "ping");
    ASSERT_EQ(s->why_not_running(), "");
    // Twice: the second on a connection of its own too.
    for (const std::string method : {"GET", "POST"}) {
      auto r = http::perform({.method = method, .url = s->url("/t"), .timeouts = {.total = 10s}});
      if (c.trusted) {
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->status, 200);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text(),
                    HasSubstr("SSL certificate problem: unable to get local issuer certificate"));
      }
    }
  }
}

}  // namespace
}  // namespace rz
