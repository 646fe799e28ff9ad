// Requests over TLS and HTTP/2 to servers of Node's own http2 module
// (h2_server.js): ones that leave their connections as servers do, new or
// kept, or keep them alive with pings; and the trust store they are
// verified with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rpc/curl_api.h"
#include "rpc/http.h"
#include "tests/fakes/connections.h"
#include "tests/fakes/storage_server.h"
#include "tests/peers/storage_tls/tls_peer.h"
#include "tests/support/pki.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"
#include "tests/support/two_origin_session.h"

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

// "/to/<url>" of `from`, which redirects (307) to `url`.
std::string redirecting(const test::NodePeer& from, const std::string& url) {
  std::string encoded;
  for (const char ch : url) {
    if (ch == ':' || ch == '/') {
      encoded += ch == ':' ? "%3A" : "%2F";
    } else {
      encoded += ch;
    }
  }
  return from.url("/to/" + encoded);
}

// "/to/<url>" of `from`, which redirects to `to`'s `path` under the host
// name "localhost": another origin than 127.0.0.1.
std::string via(const test::NodePeer& from, const test::NodePeer& to, const std::string& path) {
  return redirecting(from, "https://localhost:" + std::to_string(to.port()) + path);
}

// A session that talks to two origins over HTTP/2: origin A redirects a
// third of the calls to origin B. Whatever origin a handle's hops ended at,
// the process keeps at most 2 connections to each, and opens no more than
// the calls need: one per hop of a POST or PATCH, and one or two for the
// rest.
TEST_F(Http2, ASessionOfTwoOriginsKeepsFewConnectionsToEach) {
  const auto a = h2_server(cert_, key_, "keep");
  const auto b = h2_server(cert_, key_, "keep");
  ASSERT_EQ(a->why_not_running(), "");
  ASSERT_EQ(b->why_not_running(), "");
  const test::OnceHops once = test::two_origin_session(
      [&](bool redirected) { return redirected ? via(*a, *b, "/k") : a->url("/k"); }, a->port(), b->port());
  EXPECT_LE(a->lines("SESSION").size(), once.a + 2);
  EXPECT_LE(b->lines("SESSION").size(), once.b + 2);
}

// Over HTTP/2 too a redirect is read from its head as libcurl reads it: a
// 307 with an empty location is the reply; one to a path is followed; one
// from https to plain http is refused, in libcurl's words, and nothing
// reaches the http server. Every method alike.
TEST_F(Http2, RedirectsAreReadFromTheirHead) {
  const auto a = h2_server(cert_, key_, "keep");
  ASSERT_EQ(a->why_not_running(), "");
  fakes::StorageServer plain;
  const auto to = [&](const std::string& url) { return redirecting(*a, url); };
  for (const std::string method : {"GET", "PUT", "DELETE", "POST", "PATCH"}) {
    SCOPED_TRACE(method);
    const auto send = [&](const std::string& url) {
      return http::perform({.method = method,
                            .url = url,
                            .headers = {{"Authorization", "Bearer T"}},
                            .body = method == "GET" || method == "DELETE" ? "" : "a=1",
                            .timeouts = {.total = 10s}});
    };
    auto empty = send(to(""));
    ASSERT_TRUE(empty.ok()) << empty.error().text();
    EXPECT_EQ(empty->status, 307);
    auto relative = send(to("/k"));
    ASSERT_TRUE(relative.ok()) << relative.error().text();
    EXPECT_EQ(relative->status, 200);
    EXPECT_EQ(relative->body, "ok");
    const std::string from = to(plain.endpoint() + "/k");
    auto down = send(from);
    ASSERT_FALSE(down.ok());
    std::string word = method;
    std::transform(word.begin() + 1, word.end(), word.begin() + 1,
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(down.error().text(),
              word + " \"" + from + "\": Protocol \"http\" not supported or disabled in libcurl");
  }
  EXPECT_TRUE(plain.requests().empty());
}

// Servers that leave a connection once they answered on it, or as a second
// request comes on it: every hop of a GET, PUT or DELETE that meets a kept
// connection its server has left, the one after a redirect to another
// origin too, goes once more on a new connection, and nothing is received
// twice. A POST its server acted on and then left with no reply fails
// saying so.
TEST_F(Http2, EveryHopOnALeftConnectionGoesOnceMore) {
  for (const char* mode : {"close-every", "on-second"}) {
    SCOPED_TRACE(mode);
    const auto a = h2_server(cert_, key_, mode);
    const auto b = h2_server(cert_, key_, mode);
    ASSERT_EQ(a->why_not_running(), "");
    ASSERT_EQ(b->why_not_running(), "");
    std::vector<std::string> got_a, got_b;
    for (int i = 0; i < 30; ++i) {
      const std::string method = std::vector<std::string>{"GET", "PUT", "DELETE"}[i % 3];
      const bool redirected = i % 2 == 1;
      SCOPED_TRACE(method + " call " + std::to_string(i));
      const std::string url = redirected ? via(*a, *b, "/k") : a->url("/k");
      auto r = http::perform(
          {.method = method, .url = url, .body = method == "PUT" ? "a=1" : "", .timeouts = {.total = 10s}});
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->body, "ok");
      got_a.push_back(method + " " + url.substr(url.find('/', 8)));
      if (redirected) got_b.push_back(method + " /k");
    }
    EXPECT_EQ(a->lines("GOT"), got_a);
    EXPECT_EQ(b->lines("GOT"), got_b);
  }
  const auto s = h2_server(cert_, key_, "post-acted");
  ASSERT_EQ(s->why_not_running(), "");
  auto r = http::perform({.method = "POST", .url = s->url("/p"), .body = "a=1", .timeouts = {.total = 10s}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Post \"" + s->url("/p") +
                                  "\": connection closed without a reply; the request is not sent again "
                                  "(the server may have acted on it)");
  EXPECT_EQ(s->lines("GOT"), std::vector<std::string>{"POST /p"});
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

// What libcurl itself says of a request to `url` with `bundle` and `folder`
// as its trust store (its own reading of them, none of ours); "" where it
// succeeds.
std::string libcurls_words(const std::string& url, const std::string& bundle, const std::string& folder) {
  const http::CurlApi* api = http::curl_api();
  if (api == nullptr) return "libcurl cannot be loaded";
  CURL* c = api->easy_init();
  if (c == nullptr) return "no libcurl handle";
  char errbuf[CURL_ERROR_SIZE] = {0};
  size_t (*discard)(char*, size_t, size_t, void*) = [](char*, size_t size, size_t n, void*) {
    return size * n;
  };
  api->easy_setopt(c, CURLOPT_URL, url.c_str());
  api->easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  api->easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
  api->easy_setopt(c, CURLOPT_CAPATH, folder.c_str());
  api->easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  const CURLcode rc = api->easy_perform(c);
  api->easy_cleanup(c);
  return rc == CURLE_OK ? "" : errbuf;
}

// A trust folder whose bundle file cannot be read: the program says so in
// libcurl's words, for a GET and a POST, each the first request of its
// process and each after another in an MCP session, and sends nothing. The
// server's authority is in the folder as a hashed link (trusted where the
// bundle is fine): libcurl does not fall back on the folder, nor does the
// program.
TEST_F(Http2, ABundleThatCannotBeReadIsNamedAsLibcurlNamesIt) {
  const std::string pem = test::read_file(authority_->ca_file()).value_or("");
  ASSERT_NE(pem, "");
  struct Case {
    const char* name;
    void (*make)(const test::TempDir& folder, const std::string& pem);
  };
  const Case cases[] = {
      {"no bundle", [](const test::TempDir&, const std::string&) {}},
      {"an empty bundle",
       [](const test::TempDir& f, const std::string&) { f.write("ca-certificates.crt", ""); }},
      {"a folder where the bundle is",
       [](const test::TempDir& f, const std::string&) {
         ASSERT_EQ(::mkdir(f.file("ca-certificates.crt").c_str(), 0755), 0);
       }},
      {"a bundle of garbage",
       [](const test::TempDir& f, const std::string&) {
         f.write("ca-certificates.crt", std::string(4096, 'x') + "\n");
       }},
      {"a bundle cut short",
       [](const test::TempDir& f, const std::string& pem) {
         f.write("ca-certificates.crt", pem + pem.substr(0, pem.size() / 2));
       }},
      // Long enough that the server's certificate comes before the read
      // has failed: the refusal is the check of the chain's.
      {"a long bundle cut short",
       [](const test::TempDir& f, const std::string& pem) {
         std::string many;
         for (int i = 0; i < 500; ++i) many += pem;
         f.write("ca-certificates.crt", many + pem.substr(0, pem.size() / 2));
       }},
  };
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  const auto s = h2_server(files_.write("h.pem", hashed_authority_->server_cert()),
                           files_.write("h.key", hashed_authority_->server_key(), 0600), "ping");
  ASSERT_EQ(s->why_not_running(), "");
  test::TempDir home;
  home.write(".config/ruridez-evu/config.yaml", "qorb:\n  api_endpoint: " + s->url("") + "\ntoken: T\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder;
    folder.write("hashed.pem", test::read_file(hashed_authority_->ca_file()).value_or(""));
    ASSERT_EQ(::symlink("hashed.pem", folder.file(hashed_authority_->subject_hash() + ".0").c_str()), 0);
    c.make(folder, pem);
    std::string words = libcurls_words(s->url("/"), folder.file("ca-certificates.crt"), folder.path());
    const size_t at = words.find(folder.path());
    ASSERT_NE(at, std::string::npos) << "libcurl said \"" << words << "\"";
    words.replace(at, folder.path().size(), "/etc/ssl/certs");
    EXPECT_EQ(words, "error setting certificate file: " + bundle);
    // The program with `folder` as the system's trust folder, in a mount
    // namespace of its own.
    const auto run = [&](const std::vector<std::string>& args, const std::string& input) {
      std::vector<std::string> argv{"--mount",
                                    "--propagation",
                                    "private",
                                    "--",
                                    "/bin/sh",
                                    "-c",
                                    "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
                                    folder.path(),
                                    test::release_binary()};
      argv.insert(argv.end(), args.begin(), args.end());
      return test::run_binary(argv, {.binary = "/usr/bin/unshare",
                                     .home = home.path(),
                                     .stdin_mode = input.empty() ? test::Stdin::DevNull : test::Stdin::Bytes,
                                     .stdin_bytes = input,
                                     .time_limit = 30s});
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"qorb", "bucket", "list"}, {"qorb", "bucket", "create", "b1"}}) {
      SCOPED_TRACE(args.back());
      const test::RunResult r = run(args, "");
      EXPECT_EQ(r.status, 1) << r.describe();
      EXPECT_THAT(r.err, HasSubstr(" \"" + s->url("/")));
      EXPECT_THAT(r.err, testing::EndsWith("\": " + words + "\n")) << r.describe();
    }
    // A session's second request knows the bundle is unreadable before its
    // connection's handshake.
    const test::RunResult r = run(
        {"mcp"},
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"qorb_bucket_list","arguments":{"args":[]}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"qorb_bucket_create",)"
        R"("arguments":{"args":["b1"]}}})"
        "\n");
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_THAT(r.out, testing::ContainsRegex("Get \\\\\"https://[^\\\\]*\\\\\": " + words));
    EXPECT_THAT(r.out, testing::ContainsRegex("Post \\\\\"https://[^\\\\]*\\\\\": " + words));
  }
  EXPECT_EQ(s->lines("GOT"), std::vector<std::string>{});
}

}  // namespace
}  // namespace rz
