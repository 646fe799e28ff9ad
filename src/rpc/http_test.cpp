#include "rpc/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "rpc/http_common.h"
#include "rpc/http_direct.h"
#include "rpc/unary_conn.h"
#include "tests/fakes/connections.h"
#include "tests/fakes/raw_server.h"
#include "tests/support/scoped.h"
#include "tests/support/two_origin_session.h"

namespace rz::http {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// A local server whose routes the test sets up; records the last request.
class Server {
 public:
  Server() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    fakes::shutdown_accepted(port_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Server& routes() { return server_; }
  // Blocks a handler for up to `d`, or until the server stops.
  void hold(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return stopping_; });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

TEST(FormEncode, SortsByNameAndEscapesLikeAQueryString) {
  struct Case {
    Fields fields;
    const char* body;
  };
  for (const auto& c : {Case{{{"b", "2"}, {"a", "1"}}, "a=1&b=2"},
                        Case{{{"scope", "openid profile"}}, "scope=openid+profile"},
                        Case{{{"k", "a&b=c/d+e~_.-"}}, "k=a%26b%3Dc%2Fd%2Be~_.-"},
                        Case{{{"k", "\xC3\xA9"}}, "k=%C3%A9"}, Case{{{"k", ""}}, "k="}, Case{{}, ""}}) {
    EXPECT_EQ(form_encode(c.fields), c.body);
  }
}

TEST(PostForm, SendsAFormAndReturnsAnyStatus) {
  Server s;
  std::string seen_type, seen_body;
  s.routes().Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    seen_type = req.get_header_value("Content-Type");
    seen_body = req.body;
    res.status = 400;
    res.set_header("X-Reply", "yes");
    res.set_content(R"({"error":"invalid_grant"})", "application/json");
  });
  auto r = post_form(s.url("/token"), {{"grant_type", "refresh_token"}, {"client_id", "c"}}, {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"invalid_grant"})");
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_EQ(seen_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen_body, "client_id=c&grant_type=refresh_token");
}

TEST(PostForm, RedirectsKeepTheMethodAndTheBody) {
  for (int code : {301, 302, 303, 307, 308}) {
    Server s;
    std::string method, body;
    s.routes().Post("/old",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", code); });
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
      method = req.method;
      body = req.body;
      res.set_content("ok", "text/plain");
    };
    s.routes().Post("/new", record);
    s.routes().Get("/new", record);
    auto r = post_form(s.url("/old"), {{"a", "1"}}, {});
    ASSERT_TRUE(r.ok()) << code << ": " << r.error().text();
    EXPECT_EQ(r->status, 200) << code;
    EXPECT_EQ(method, "POST") << code;
    EXPECT_EQ(body, "a=1") << code;
  }
}

TEST(PostForm, CredentialsNeverLeaveTheirOrigin) {
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    Server idp, other;
    bool other_called = false;
    other.routes().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
      other_called = true;
      res.set_content("stolen", "text/plain");
    });
    idp.routes().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other.url("/token"), code);
    });
    auto r = post_form(idp.url("/token"), {{"client_secret", "S"}}, {});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, code);
    EXPECT_FALSE(other_called);
  }
}

TEST(PostForm, RepliesAreCapped) {
  Server s;
  s.routes().Post("/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kMaxJsonReply + 1, ' '), "application/json");
  });
  auto r = post_form(s.url("/token"), {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Post \"" + s.url("/token") + "\": reply body larger than 1048576 bytes");
}

TEST(Perform, TransportFailuresNameTheRequest) {
  // A port nothing listens on: bind one, then let it go.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/token";
  auto r = post_form(url, {{"a", "1"}}, {std::chrono::seconds(5), std::chrono::seconds(5)});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("Post \"" + url + "\": "));
  EXPECT_THAT(r.error().text(), HasSubstr("onnect"));
}

TEST(Perform, TotalTimeLimitEndsASilentServer) {
  Server s;
  s.routes().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    s.hold(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  auto start = std::chrono::steady_clock::now();
  auto r = post_form(s.url("/slow"), {}, {std::chrono::seconds(5), std::chrono::milliseconds(300)});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("timed out"));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(Perform, StreamsTheReplyAndLimitsCollectedBodies) {
  Server s;
  s.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  Request req;
  req.url = s.url("/big");
  size_t streamed = 0;
  req.body_sink = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  auto r = perform(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(streamed, 100000u);
  EXPECT_TRUE(r->body.empty());

  Request limited;
  limited.url = s.url("/big");
  limited.max_body = 1000;
  auto l = perform(limited);
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(l.error().text(), HasSubstr("larger than 1000 bytes"));
}

TEST(Perform, SendsHeadersAndStreamedBodies) {
  Server s;
  std::string auth, body, method;
  s.routes().Put("/obj", [&](const httplib::Request& req, httplib::Response& res) {
    auth = req.get_header_value("Authorization");
    body = req.body;
    method = req.method;
    res.status = 201;
  });
  Request req;
  req.method = "PUT";
  req.url = s.url("/obj");
  req.headers = {{"Authorization", "Bearer t"}};
  std::string source = "streamed body";
  size_t offset = 0;
  req.body_reader = [&](char* buf, size_t len) {
    size_t n = std::min(len, source.size() - offset);
    std::copy_n(source.data() + offset, n, buf);
    offset += n;
    return n;
  };
  req.body_size = source.size();
  auto r = perform(req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(method, "PUT");
  EXPECT_EQ(auth, "Bearer t");
  EXPECT_EQ(body, source);
}

TEST(Perform, LowSpeedLimitCutsAStalledTransfer) {
  Server s;
  s.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    s.hold(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  Request req;
  req.url = s.url("/stall");
  req.low_speed = Request::LowSpeed{.bytes_per_second = 1, .period = std::chrono::seconds(1)};
  auto start = std::chrono::steady_clock::now();
  auto r = perform(req);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("too slow"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// When the pool of idle handles is full, the handle coming back is kept and
// the one idle the longest goes: the server read from last keeps its
// connection.
TEST(Perform, AFullPoolLetsGoOfTheHandleIdleTheLongest) {
  // More requests at once than the pool keeps handles, each on a server of
  // its own, held until all are in; the last one's comes back last.
  constexpr int kAtOnce = 17;
  std::mutex mu;
  std::condition_variable cv;
  int in = 0;
  int released = 0;  // requests answered so far, in order
  std::vector<std::unique_ptr<Server>> servers;
  std::set<int> last_ports;
  for (int i = 0; i < kAtOnce; ++i) {
    servers.push_back(std::make_unique<Server>());
    servers.back()->routes().Get("/k", [&, i](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu);
      if (i == kAtOnce - 1) last_ports.insert(req.remote_port);
      if (++in <= kAtOnce) {
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return in >= kAtOnce && released == i; });
      }
      res.set_content("ok", "text/plain");
    });
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < kAtOnce; ++i) {
    clients.emplace_back([&, i] {
      Request req;
      req.url = servers[static_cast<size_t>(i)]->url("/k");
      req.timeouts.total = std::chrono::seconds(10);
      auto r = perform(req);
      EXPECT_TRUE(r.ok()) << r.error().text();
      std::lock_guard lock(mu);
      ++released;
      cv.notify_all();
    });
  }
  for (auto& t : clients) t.join();

  Request again;
  again.url = servers.back()->url("/k");
  auto r = perform(again);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(last_ports.size(), 1u);
}

// A followed redirect sends a streamed body again whole where it starts
// over, and never in part, for a PUT as for a POST.
TEST(Perform, FollowedRedirectResendsAStreamedBodyOnlyWhenItRewinds) {
  Server s;
  const auto moved = [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 307); };
  std::string received;
  const auto take = [&](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    res.status = 201;
  };
  s.routes().Put("/old", moved);
  s.routes().Post("/old", moved);
  s.routes().Put("/new", take);
  s.routes().Post("/new", take);
  const std::string source(300000, 'z');
  for (const char* method : {"PUT", "POST"}) {
    for (bool rewinds : {true, false}) {
      SCOPED_TRACE(std::string(method) + (rewinds ? " rewinds" : " does not rewind"));
      received.clear();
      size_t offset = 0;
      Request req;
      req.method = method;
      req.url = s.url("/old");
      req.body_size = source.size();
      req.body_reader = [&](char* buf, size_t len) {
        const size_t n = std::min(len, source.size() - offset);
        std::copy_n(source.data() + offset, n, buf);
        offset += n;
        return n;
      };
      if (rewinds) {
        req.body_rewind = [&] {
          offset = 0;
          return true;
        };
      }
      auto r = perform(req);
      if (rewinds) {
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->status, 201);
        EXPECT_TRUE(received == source);
      } else {
        // Never a request without its body.
        EXPECT_FALSE(r.ok() && r->status == 201);
        EXPECT_TRUE(received.empty());
      }
    }
  }
}

// The body of a redirect we follow is no one's: a streamed reply's sink
// and a collected body get the last reply's alone, whether the redirect
// stays at its origin or leaves it. A request kept to its origin that meets
// a redirect elsewhere gets that reply, its body included.
TEST(Perform, TheBodyOfAFollowedRedirectIsSkipped) {
  Server s, other;
  const auto moved = [](const std::string& to) {
    return [to](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", to);
      res.set_content("moved to " + to, "text/plain");
    };
  };
  s.routes().Get("/here", moved(s.url("/final")));
  s.routes().Get("/there", moved(other.url("/final")));
  const auto final = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("final", "text/plain");
  };
  s.routes().Get("/final", final);
  other.routes().Get("/final", final);
  for (const char* path : {"/here", "/there"}) {
    SCOPED_TRACE(path);
    std::string sunk;
    auto streamed = perform({.url = s.url(path),
                             .body_sink =
                                 [&](std::string_view piece) {
                                   sunk.append(piece);
                                   return true;
                                 },
                             .timeouts = {.total = 10s}});
    ASSERT_TRUE(streamed.ok()) << streamed.error().text();
    EXPECT_EQ(streamed->status, 200);
    EXPECT_EQ(sunk, "final");
    auto collected = perform({.url = s.url(path), .timeouts = {.total = 10s}});
    ASSERT_TRUE(collected.ok()) << collected.error().text();
    EXPECT_EQ(collected->body, "final");
  }
  auto kept =
      perform({.url = s.url("/there"), .timeouts = {.total = 10s}, .redirects = Redirects::SameOrigin});
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_EQ(kept->status, 307);
  EXPECT_EQ(kept->body, "moved to " + other.url("/final"));
}

using fakes::Answers;
using fakes::listen_on_loopback;
using fakes::RawServer;
using fakes::read_request;
using fakes::Trickle;

// The direct GET both ways a caller has of it: get_into(), waiting in
// place, and get_into_async(), which holds no thread (waited for here).
class GetInto : public testing::TestWithParam<bool> {
 protected:
  static Result<Response> get(const Request& req, char* buf, size_t capacity, size_t& received) {
    if (!GetParam()) return get_into(req, buf, capacity, received);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Response>> got;
    get_into_async(req, buf, capacity, [&](Result<Response> r, size_t n) {
      std::lock_guard lock(mu);
      received = n;
      got.emplace(std::move(r));
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got.has_value(); });
    return std::move(*got);
  }
};
INSTANTIATE_TEST_SUITE_P(Ways, GetInto, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithoutAThread" : "InPlace";
                         });

TEST_P(GetInto, ReceivesTheBodyIntoTheBufferOnAKeptConnection) {
  Server s;
  std::vector<std::string> seen;
  std::set<int> ports;
  s.routes().Get("/b1/k 1", [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back(req.get_header_value("Host") + "|" + req.get_header_value("Authorization") + "|" +
                   req.get_header_value("x-organization-id") + "|" + req.get_header_value("Accept-Encoding"));
    ports.insert(req.remote_port);
    res.status = 206;
    res.set_header("Content-Range", "bytes 2-5/10");
    res.set_content("2345", "application/octet-stream");
  });
  for (int round = 0; round < 3; ++round) {
    Request req;
    req.url = s.url("/b1/k%201");
    req.headers = {{"Authorization", "Bearer t"}, {"x-organization-id", "o"}};
    char buf[4] = {};
    size_t received = 99;
    auto r = get(req, buf, sizeof buf, received);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->header("Content-Range"), "bytes 2-5/10");
    EXPECT_EQ(std::string(buf, received), "2345");
  }
  const std::string host = s.url("").substr(std::string("http://").size());
  EXPECT_THAT(seen, testing::Each(host + "|Bearer t|o|"));
  EXPECT_EQ(ports.size(), 1u);
}

TEST_P(GetInto, FillsTheBufferFromTheRangesFirstByte) {
  Server s;
  s.routes().Get("/whole", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("eleven byte", "text/plain");
  });
  struct Case {
    const char* name;
    size_t capacity;
    uint64_t offset;
    std::string want;
    bool cut;
  };
  const Case cases[] = {
      {"all of it", 16, 0, "eleven byte", false},
      {"longer than the buffer", 8, 0, "eleven b", true},
      {"range ignored: from its offset", 4, 3, "ven ", true},
      {"range ignored: up to the end", 8, 7, "byte", false},
      {"range ignored: offset past the end", 8, 20, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = s.url("/whole");
    req.range_first = c.offset;
    std::string buf(c.capacity, '\0');
    size_t received = 99;
    auto r = get(req, buf.data(), buf.size(), received);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(buf.substr(0, received), c.want);
    EXPECT_EQ(r->body_cut, c.cut);
  }
}

// A server that ignores Range sends the whole object: the bytes before the
// offset are read in large pieces, whatever the size of the read (a piece
// per byte took seconds for a byte at the end of 8 MiB).
TEST_P(GetInto, TheBytesBeforeAnIgnoredRangeGoInLargePieces) {
  constexpr size_t kObject = size_t{8} << 20;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kObject) + "\r\n\r\n";
  RawServer s({head + std::string(kObject - 1, 'x') + "z"});
  Request req;
  req.url = s.url("/k");
  req.range_first = kObject - 1;
  char buf[1] = {};
  size_t received = 0;
  const uint64_t before = detail::direct_receives();
  auto r = get(req, buf, sizeof buf, received);
  const uint64_t pieces = detail::direct_receives() - before;
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(std::string(buf, received), "z");
  EXPECT_FALSE(r->body_cut);
  // At least 4 KiB a piece on average, however the kernel hands them on.
  EXPECT_LE(pieces, kObject / 4096);
}

// Replies the direct GET does not read itself come through perform(), into
// the buffer alike.
TEST_P(GetInto, ReadsOtherRepliesThroughPerform) {
  Server s;
  s.routes().Get("/long", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("eleven byte", "text/plain");
  });
  s.routes().Get("/moved",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/long"); });
  s.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("abc", 3);
      sink.done();
      return true;
    });
  });
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> proxy;
    std::string want;
    bool cut;
  };
  const Case cases[] = {
      {"redirect", s.url("/moved"), std::nullopt, "eleven b", true},
      {"no length", s.url("/chunked"), std::nullopt, "abc", false},
      {"proxy in the environment", s.url("/long"), "http://127.0.0.1:9", "eleven b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv proxy("http_proxy", c.proxy);
    test::ScopedEnv exempt("no_proxy", "127.0.0.1");
    Request req;
    req.url = c.url;
    char buf[8] = {};
    size_t received = 99;
    auto r = get(req, buf, sizeof buf, received);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(std::string(buf, received), c.want);
    EXPECT_EQ(r->body_cut, c.cut);
  }
}

TEST_P(GetInto, ErrorRepliesAndBrokenTransfers) {
  Server s;
  s.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(100, 'e'), "text/plain");
  });
  s.routes().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    s.hold(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  });
  Request missing;
  missing.url = s.url("/missing");
  missing.max_error_body = 10;
  char buf[16] = {};
  size_t received = 0;
  auto m = get(missing, buf, sizeof buf, received);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->status, 404);
  EXPECT_EQ(m->body, std::string(10, 'e'));
  EXPECT_TRUE(m->body_cut);
  EXPECT_EQ(received, 0u);

  Request silent;
  silent.url = s.url("/silent");
  silent.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto t = get(silent, buf, sizeof buf, received);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "Get \"" + silent.url + "\": context deadline exceeded");

  // Cut off midway: the bytes that came are kept and counted.
  RawServer cut({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"});
  Request req;
  req.url = cut.url("/k");
  auto c = get(req, buf, sizeof buf, received);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "Get \"" + req.url + "\": transfer closed with 6 bytes remaining to read");
  EXPECT_EQ(std::string(buf, received), "0123");
}

// The threads of this process.
size_t own_threads() {
  std::error_code ec;
  const std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// GETs waiting on a service that never answers hold no thread of their
// own, however many, whether their connection is open or still opening:
// they wait on a few threads (at most four) that wait for all. A
// cancellation ends each at once.
TEST(GetIntoAsync, WaitingGetsHoldNoThread) {
  // Nothing on this side answers and no thread serves: the first
  // connections complete in the listening socket's backlog and are never
  // taken, and once it is full the others' handshakes go unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{listener};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/k";

  constexpr int kGets = 32;
  struct Waiting {
    std::atomic<bool> cancelled{false};
    rpc::WakeList wakes;
    char buf[8] = {};
  };
  std::vector<std::unique_ptr<Waiting>> gets;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ends;
  const size_t before = own_threads();
  for (int i = 0; i < kGets; ++i) {
    auto& w = *gets.emplace_back(std::make_unique<Waiting>());
    Request req;
    req.url = url;
    req.cancelled = [&w] { return w.cancelled.load(); };
    req.cancel_wakes = &w.wakes;
    get_into_async(req, w.buf, sizeof w.buf, [&](Result<Response> r, size_t) {
      std::lock_guard lock(mu);
      ends.push_back(r ? "a reply" : r.error().text());
      cv.notify_all();
    });
  }
  size_t waiting = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       (waiting = own_threads()) > before + 4 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(waiting, before + 4) << waiting << " threads while " << kGets << " GETs wait, " << before
                                 << " before";
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(ends, testing::IsEmpty());
  }
  const auto cancelled_at = std::chrono::steady_clock::now();
  for (auto& w : gets) {
    w->cancelled = true;
    w->wakes.wake_all();
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return ends.size() == kGets; })) << ends.size() << " ended";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  EXPECT_THAT(ends, testing::Each("Get \"" + url + "\": context canceled"));
  // Nothing may call back into this frame once it is left.
  cv.wait(lock, [&] { return ends.size() == kGets; });
}

// What one request got, by the direct GET (into a buffer of `capacity`) or
// by perform(); a failed request fails the test.
struct Got {
  long status = 0;
  std::string body;
};
void fetch(bool direct, const Request& req, size_t capacity, Got& got) {
  if (direct) {
    std::string buf(capacity, '\0');
    size_t received = 0;
    auto r = get_into(req, buf.data(), buf.size(), received);
    ASSERT_TRUE(r.ok()) << r.error().text();
    got = {r->status, buf.substr(0, received)};
  } else {
    auto r = perform(req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    got = {r->status, r->body};
  }
}

// A body that runs past its length: the body ends at its length, and the
// connection is never used again, by either way of sending.
TEST(Transfers, AReplyThatRanPastItsLengthIsNotReused) {
  RawServer s(
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nXX",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nYY"});
  for (int round = 0; round < 3; ++round) {
    Request req;
    req.url = s.url("/k");
    // A connection reused all the same waits for a reply that never comes.
    req.timeouts.total = std::chrono::seconds(5);
    for (const bool direct : {true, false}) {
      Got got;
      ASSERT_NO_FATAL_FAILURE(fetch(direct, req, 2, got));
      EXPECT_EQ(got.body, "ok");
    }
  }
  EXPECT_EQ(s.connections(), 6);
}

// A kept connection that gives no reply to the next request: the peer
// closed it, or what answers is no reply (bytes after the last body that
// came late, once the request had gone; a 408 sent as it came). The request
// goes once more on a new connection, by either way of sending (perform()
// takes a 408 as the reply), and a large object read in ranges comes whole.
TEST(Transfers, AKeptConnectionThatGivesNoReplyIsReplaced) {
  std::string object(300 * 1000, '\0');
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('a' + i * 7 % 26);
  auto ranged = [&](const std::string& head) {
    const size_t at = head.find("Range: bytes=");
    if (at == std::string::npos) return std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    const size_t first = std::stoul(head.substr(at + 13));
    const size_t last = std::min<size_t>(std::stoul(head.substr(head.find('-', at) + 1)), object.size() - 1);
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(object.size()) +
           "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n\r\n" +
           object.substr(first, last - first + 1);
  };
  struct Case {
    const char* name;
    Answers answers;
    bool by_perform;
    int sent;  // times each range but the first is sent
  };
  const Case cases[] = {
      // Seen closed before the request goes.
      {"closed by the peer after each reply", {ranged, "", 1}, true, 1},
      {"180 stray bytes", {ranged, std::string(180, '#')}, true, 2},
      {"a CRLF", {ranged, "\r\n"}, true, 2},
      {"a 408 sent as the request came",
       {ranged, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
       false,
       2},
  };
  constexpr size_t kRange = 64 * 1024;
  for (const Case& c : cases) {
    for (const bool direct : {true, false}) {
      if (!direct && !c.by_perform) continue;
      SCOPED_TRACE(std::string(c.name) + (direct ? ", get_into" : ", perform"));
      RawServer s(c.answers);
      std::string read;
      int ranges = 0;
      for (size_t first = 0; first < object.size(); first += kRange, ++ranges) {
        SCOPED_TRACE(first);
        Request req;
        req.url = s.url("/b1/big");
        req.headers = {
            {"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + kRange - 1)}};
        req.range_first = first;
        req.timeouts.total = std::chrono::seconds(10);
        Got got;
        ASSERT_NO_FATAL_FAILURE(fetch(direct, req, kRange, got));
        EXPECT_EQ(got.status, 206);
        read += got.body;
      }
      EXPECT_TRUE(read == object) << read.size();
      // Each range but the first on a new connection.
      EXPECT_EQ(s.connections(), ranges);
      EXPECT_EQ(s.requests(), 1 + c.sent * (ranges - 1));
    }
  }
}

// Neither way reuses a kept connection with bytes waiting on it: the request
// goes on a new one at once, never first on the old one (where the retry of
// a reply that is no reply would cover for it).
TEST(Transfers, AKeptConnectionWithBytesWaitingIsLeft) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "get_into" : "perform");
    RawServer s({ok, ok});
    for (int round = 0; round < 2; ++round) {
      Request req;
      req.url = s.url("/k");
      req.timeouts.total = std::chrono::seconds(5);
      Got got;
      ASSERT_NO_FATAL_FAILURE(fetch(direct, req, 2, got));
      EXPECT_EQ(got.body, "ok");
      if (round == 0) {
        ASSERT_TRUE(s.send_now("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nXX"));
      }
    }
    EXPECT_EQ(s.requests(), 2);
    EXPECT_EQ(s.connections(), 2);
  }
}

// The same reply gives the same Response by either way of sending: status,
// header fields (values without the blanks around them) and body.
TEST(Transfers, AReplyIsReadOneWayByEither) {
  struct Case {
    const char* name;
    std::string reply;
    long status;
    Fields headers;
    std::string body;
  };
  const Case cases[] = {
      {"blanks around values",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A:  \t padded \t \r\nX-B:tight\r\nX-C:\r\n\r\nok",
       200,
       {{"Content-Length", "2"}, {"X-A", "padded"}, {"X-B", "tight"}, {"X-C", ""}},
       "ok"},
      {"no reason phrase",
       "HTTP/1.1 206\r\nContent-Range: bytes 0-1/9 \r\nContent-Length: 2\r\n\r\nok",
       206,
       {{"Content-Range", "bytes 0-1/9"}, {"Content-Length", "2"}},
       "ok"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, {{"Content-Length", "2"}}, "ok"},
      {"interim reply first",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200,
       {{"Content-Length", "2"}},
       "ok"},
      {"error page",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nX-Why: gone \r\n\r\nnope",
       404,
       {{"Content-Length", "4"}, {"X-Why", "gone"}},
       "nope"},
      // RFC 9112 lets a recipient take a bare LF for a line end, as libcurl
      // does.
      {"lines that end in LF alone",
       "HTTP/1.1 206 Partial Content\nContent-Range: bytes 0-1/9\nContent-Length: 2\n\nok",
       206,
       {{"Content-Range", "bytes 0-1/9"}, {"Content-Length", "2"}},
       "ok"},
      {"line ends mixed",
       "HTTP/1.1 200 OK\nContent-Length: 2\r\nX-A: a\n\r\nok",
       200,
       {{"Content-Length", "2"}, {"X-A", "a"}},
       "ok"},
      {"a line that starts with a CR ends the head",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\rjunk\nok",
       200,
       {{"Content-Length", "2"}},
       "ok"},
      {"a folded line",
       "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 2\r\n\r\nok",
       200,
       {{"X-A", "a"}, {"Content-Length", "2"}},
       "ok"},
      // libcurl reads any line that starts "HTTP/" by its fallback as a 200.
      {"a lower-case name on a 200",
       "http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200,
       {{"Content-Length", "2"}},
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer s({c.reply});  // one reply a connection: each way gets its own
    Request req;
    req.url = s.url("/k");
    req.range_first = 0;
    req.max_error_body = 64;
    req.timeouts.total = std::chrono::seconds(5);
    char buf[16];
    size_t received = 0;
    auto direct = get_into(req, buf, sizeof buf, received);
    ASSERT_TRUE(direct.ok()) << direct.error().text();
    auto plain = perform(req);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    for (const Response& r : {*direct, *plain}) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.headers, c.headers);
      EXPECT_EQ(r.status < 400 ? std::string(buf, received) : r.body, c.body);
    }
    EXPECT_EQ(plain->body, c.body);
  }
}

// A status line is read as libcurl reads it, by either way of sending, and
// only as a head's first line (a later one that starts "HTTP/" is a field,
// refused without a colon): the direct GET takes what libcurl takes and
// fails what libcurl refuses, in its words, asking once; a line libcurl
// reads only as a 200 by its fallback is refused unless it says 200.
TEST(Transfers, AStatusLineIsReadAsLibcurlReadsIt) {
  struct Case {
    std::string line;    // and the lines after it, up to the blank one's
    long status;         // 0: the request fails
    std::string error;   // why
    Fields fields = {};  // before Content-Length
  };
  const std::string refused = "unreadable status line in reply: ";
  const std::string no_colon = "Header without colon";
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, ""},
      {"HTTP/1.0 201 Created", 201, ""},
      {"HTTP/1.1  202 Two spaces", 202, ""},
      {"HTTP/1.1 203\tTab", 203, ""},
      {"HTTP/1.1 207x", 207, ""},
      {"HTTP/ 1.1 200 A blank before the version", 200, ""},
      {"http/1.1 200 OK", 200, ""},
      {"hTtP/1.0 200", 200, ""},
      {"http/1.1 404 Not Found", 0, refused + "\"http/1.1 404 Not Found\""},
      {"HTTP/x", 0, refused + "\"HTTP/x\""},
      {"HTTP/1.1 2000 X", 0, "Unsupported response code in HTTP response"},
      {"HTTP/1.1 099 X", 0, "Unsupported response code in HTTP response"},
      {"HTTP/1.1 -20 X", 0, "Unsupported response code in HTTP response"},
      {"HTTP/1.2 200 X", 0, "Unsupported HTTP version (1.2) in response"},
      {"HTTP/1 200 X", 0, "Unsupported HTTP version in response"},
      {"HTTP/1.1\t200 X", 0, "Unsupported HTTP version in response"},
      {"junk", 0, "Received HTTP/0.9 when not allowed"},
      // libcurl reads the status before it looks for a NUL.
      {std::string("HTTP/1.2 200 X") + '\0', 0, "Unsupported HTTP version (1.2) in response"},
      {std::string("HTTP/1.1 200 O") + '\0' + "K", 0, "Nul byte in header"},
      {std::string("http/1.1 404 X") + '\0', 0, "Nul byte in header"},
      {std::string("HTTP/1.1 200 OK\r\nX-A: ") + '\0', 0, "Nul byte in header"},
      {"HTTP/1.1 200 OK\r\nno colon", 0, no_colon},
      {"HTTP/1.1 100 Continue\r\nno colon\r\n\r\nHTTP/1.1 200 OK", 0, no_colon},
      // A head's later line that starts "HTTP/" is a field.
      {"HTTP/1.1 200 OK\r\nhttp/x: 1", 200, "", {{"http/x", "1"}}},
      {"HTTP/1.1 200 OK\r\nHTTP/2-Foo: x", 200, "", {{"HTTP/2-Foo", "x"}}},
      {"HTTP/1.1 200 OK\r\nHTTP/1.1 404 Not Found", 0, no_colon},
      {"HTTP/1.1 200 OK\r\nhttp/1.1 404 Not Found", 0, no_colon},
  };
  for (const Case& c : cases) {
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(testing::PrintToString(c.line) + (direct ? ", get_into" : ", perform"));
      RawServer s({c.line + "\r\nContent-Length: 2\r\n\r\nok"});
      Request req;
      req.url = s.url("/k");
      req.timeouts.total = std::chrono::seconds(5);
      char buf[4];
      size_t received = 0;
      auto r = direct ? get_into(req, buf, sizeof buf, received) : perform(req);
      if (c.status == 0) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": " + c.error);
      } else {
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->status, c.status);
        Fields fields = c.fields;
        fields.emplace_back("Content-Length", "2");
        EXPECT_EQ(r->headers, fields);
        EXPECT_EQ(direct ? std::string(buf, received) : r->body, "ok");
      }
      EXPECT_EQ(s.requests(), 1);
    }
  }
}

// An interim reply (a 1xx but 101) comes before the final one, and is
// no one's; libcurl takes a 101 nobody asked for for the final reply, the
// rest of the stream its body. That is never data nor a success: the
// request fails at once, by either way of sending, though the server
// keeps the connection open, whatever follows the 101.
TEST(Transfers, AFinal1xxIsNeitherDataNorSuccess) {
  const std::string partial = "HTTP/1.1 206 R\r\nContent-Range: bytes 0-3/8\r\nContent-Length: 4\r\n\r\nabcd";
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  const std::string refused = "reply is a 101 Switching Protocols, which was not asked for";
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // "" when it reads "abcd"
  };
  const Case cases[] = {
      {"100 first", "HTTP/1.1 100 Continue\r\n\r\n" + partial, ""},
      {"103 first, with fields", "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" + partial, ""},
      {"100 then 103", "HTTP/1.1 100 C\r\n\r\nHTTP/1.1 103 E\r\n\r\n" + partial, ""},
      {"101 before a 206", switching + partial, refused},
      {"101 before a 404", switching + "HTTP/1.1 404 N\r\nContent-Length: 4\r\n\r\nnope", refused},
      {"101 before a 304", switching + "HTTP/1.1 304 N\r\n\r\n", refused},
      {"101 before a 307", switching + "HTTP/1.1 307 T\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
       refused},
      {"101 with fields, then nothing", "HTTP/1.1 101 S\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n",
       refused},
      {"100 then 101", "HTTP/1.1 100 C\r\n\r\n" + switching + partial, refused},
  };
  for (const Case& c : cases) {
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", get_into" : ", perform"));
      RawServer s(Answers{[&](const std::string&) -> std::optional<std::string> { return c.reply; }});
      Request req;
      req.url = s.url("/k");
      req.range_first = 0;
      req.headers = {{"Range", "bytes=0-3"}};
      // A transfer that reads the 101's body until its connection ends
      // fails by this limit instead.
      req.timeouts.total = std::chrono::seconds(5);
      std::string sunk;
      char buf[16];
      size_t received = 0;
      Result<Response> r = Response{};
      if (direct) {
        r = get_into(req, buf, sizeof buf, received);
        sunk.assign(buf, received);
      } else {
        req.body_sink = [&](std::string_view chunk) {
          sunk += chunk;
          return true;
        };
        r = perform(req);
      }
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->status, 206);
        EXPECT_EQ(sunk, "abcd");
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": " + c.error);
        EXPECT_FALSE(r.error().is_timed_out());
        EXPECT_EQ(sunk, "");
      }
      EXPECT_EQ(s.requests(), 1);
    }
  }
}

// A reply whose body's end cannot be told (Content-Length headers that
// disagree), or whose length is not its range's, is refused before any of
// its body is taken, by either way of sending: no byte past the range is
// ever handed on (a mount would hand it out as the object's).
TEST(Transfers, AReplyWhoseLengthIsNotItsRangesIsRefused) {
  const std::string partial = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 96-99/100\r\n";
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // "" when the reply is taken
  };
  const Case cases[] = {
      {"a Content-Length longer than the range", partial + "Content-Length: 9\r\n\r\nwxyzXXXXX",
       "reply's length is not its range's (Content-Length: 9, Content-Range: bytes 96-99/100)"},
      {"a Content-Length shorter than the range", partial + "Content-Length: 2\r\n\r\nwx",
       "reply's length is not its range's (Content-Length: 2, Content-Range: bytes 96-99/100)"},
      {"two Content-Lengths, the first longer",
       partial + "Content-Length: 9\r\nContent-Length: 4\r\n\r\nwxyzXXXXX",
       "reply has Content-Length values that disagree (9, 4)"},
      {"two Content-Lengths, the last longer",
       partial + "Content-Length: 4\r\ncontent-length: 9\r\n\r\nwxyzXXXXX",
       "reply has Content-Length values that disagree (4, 9)"},
      {"two Content-Lengths that agree", partial + "Content-Length: 4\r\nContent-Length: 4\r\n\r\nwxyz", ""},
      // A proxy that merges repeated fields sends them as one list.
      {"a list of one length", partial + "Content-Length: 4, 4\r\n\r\nwxyz", ""},
      {"a list of one length, tight and repeated", partial + "Content-Length: 4,4,\t4\r\n\r\nwxyz", ""},
      {"a list of one length beside the field",
       partial + "Content-Length: 4\r\nContent-Length: 4, 4\r\n\r\nwxyz", ""},
      {"a list whose lengths differ", partial + "Content-Length: 4, 9\r\n\r\nwxyzXXXXX",
       "reply has Content-Length values that disagree (4, 9)"},
      {"a list whose first length is longer", partial + "Content-Length: 9, 4\r\n\r\nwxyzXXXXX",
       "reply has Content-Length values that disagree (9, 4)"},
      {"a list that disagrees with the field",
       partial + "Content-Length: 4\r\nContent-Length: 4, 5\r\n\r\nwxyz",
       "reply has Content-Length values that disagree (4, 5)"},
      {"a list of one length longer than the range", partial + "Content-Length: 9, 9\r\n\r\nwxyzXXXXX",
       "reply's length is not its range's (Content-Length: 9, 9, Content-Range: bytes 96-99/100)"},
      {"a range past the object's end",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 96-99/98\r\nContent-Length: 4\r\n\r\nwxyz",
       "reply is not the range asked for (Content-Range: bytes 96-99/98)"},
      {"the whole object under two Content-Lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Length: 104\r\n\r\n" + std::string(96, '.') +
           "wxyzXXXX",
       "reply has Content-Length values that disagree (100, 104)"},
      {"the whole object under a list of lengths that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 100, 104\r\n\r\n" + std::string(96, '.') + "wxyzXXXX",
       "reply has Content-Length values that disagree (100, 104)"},
      {"a body without a length that runs past the range",
       partial + "Transfer-Encoding: chunked\r\n\r\n9\r\nwxyzXXXXX\r\n0\r\n\r\n",
       "reply body runs past its Content-Range"},
  };
  for (const Case& c : cases) {
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (direct ? ", get_into" : ", perform"));
      RawServer s({c.reply});
      Request req;
      req.url = s.url("/b1/k");
      req.headers = {{"Range", "bytes=96-4191"}};
      req.range_first = 96;
      req.timeouts.total = std::chrono::seconds(5);
      std::string got;
      Result<Response> r = Error("not sent");
      if (direct) {
        std::string buf(4096, '\0');
        size_t received = 0;
        auto into = get_into(req, buf.data(), buf.size(), received);
        got = buf.substr(0, received);
        r = into;
      } else {
        req.body_sink = [&](std::string_view chunk) {
          got += chunk;
          return true;
        };
        r = perform(req);
      }
      EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error.empty() ? "" : "Get \"" + req.url + "\": " + c.error);
      EXPECT_EQ(got, c.error.empty() ? "wxyz" : "");
    }
  }
}

// A request that is not idempotent is never sent twice. The connection it
// goes on (a new one, also after a redirect) closes once the request is in,
// with no reply: the server may have acted on it, and would again. It fails
// with a clear error instead. An idempotent request on a kept connection
// (after a redirect on it, or kept from a GET) is sent again.
TEST(Perform, ARequestThatIsNotIdempotentIsSentOnce) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;   // "/old" redirects to "/new"; "/new" follows a GET whose connection is kept
    int sent;           // to a path other than "/old"
    const char* error;  // "" when it succeeds
  };
  const std::string no_reply =
      ": connection closed without a reply; the request is not sent again (the server may have acted on it)";
  const Case cases[] = {
      {"POST redirected", "POST", "/old", 1, "Post"},
      {"PATCH redirected", "PATCH", "/old", 1, "Patch"},
      {"POST", "POST", "/", 1, "Post"},
      {"PUT redirected on its connection", "PUT", "/old", 2, ""},
      {"DELETE on a connection kept from a GET", "DELETE", "/new", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> bodies;  // of the requests to paths other than "/old"
    RawServer s(Answers{[&](const std::string& request) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      const std::string line = request.substr(0, request.find("\r\n"));
      if (line.find(" /old ") != std::string::npos) {
        return "HTTP/1.1 307 Temporary Redirect\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n";
      }
      if (line.find(" /k ") != std::string::npos) return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      bodies.push_back(request.substr(request.find("\r\n\r\n") + 4));
      if (bodies.size() == 1) return std::nullopt;
      return "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
    }});
    if (std::string(c.path) == "/new") {
      Request get;
      get.url = s.url("/k");
      ASSERT_TRUE(perform(get).ok());
    }
    Request req;
    req.method = c.method;
    req.url = s.url(c.path);
    req.body = "a=1";
    req.timeouts.total = std::chrono::seconds(10);
    auto r = perform(req);
    {
      std::lock_guard lock(mu);
      EXPECT_THAT(bodies, testing::Each(std::string("a=1")));
      EXPECT_EQ(bodies.size(), static_cast<size_t>(c.sent));
    }
    EXPECT_EQ(r.ok() ? "" : r.error().text(),
              *c.error == '\0' ? "" : c.error + (" \"" + req.url + "\"") + no_reply);
    if (r.ok()) {
      EXPECT_EQ(r->status, 201);
    }
  }
}

// A server listening on loopback, and the request lines it read, in order.
class LineServer {
 public:
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 protected:
  LineServer() { fd_ = listen_on_loopback(port_); }
  void record(const std::string& request) {
    std::lock_guard lock(mu_);
    received_.push_back(request.substr(0, request.find("\r\n")));
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> received_;
};

// A LineServer that serves each connection it takes on a thread of its own,
// at once, with `serve`. stop() shuts every connection down and waits for
// the threads: a class that serves with members of its own calls it first
// in its destructor.
class ThreadedServer : public LineServer {
 public:
  explicit ThreadedServer(std::function<void(int connection)> serve) : serve_(std::move(serve)) {
    accepting_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mu_);
        clients_.push_back(c);
        serving_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~ThreadedServer() { stop(); }
  void stop() {
    if (!accepting_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : serving_) t.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }

 private:
  std::function<void(int)> serve_;
  std::thread accepting_;
  std::vector<int> clients_;
  std::vector<std::thread> serving_;
};

// Answers the first request on each connection (read whole) with what
// `answer` makes of it, and closes the connection unread the moment a second
// request arrives on it: a server whose idle time ran out as the request
// came, so the request never reached it. Connections are served at once.
class ClosingServer : public ThreadedServer {
 public:
  explicit ClosingServer(std::function<std::string(const std::string& request)> answer)
      : ThreadedServer([this](int c) { serve(c); }), answer_(std::move(answer)) {}
  ~ClosingServer() { stop(); }

 private:
  void serve(int c) {
    const std::string request = read_request(c);
    if (request.empty()) return;
    record(request);
    const std::string reply = answer_(request);
    if (::write(c, reply.data(), reply.size()) < 0) return;
    pollfd next{c, POLLIN, 0};
    ::poll(&next, 1, -1);
    // Unread bytes waiting: the close resets the connection.
    ::shutdown(c, SHUT_RDWR);
  }

  std::function<std::string(const std::string&)> answer_;
};

// No request fails because its server closed a kept connection as the
// request came (its idle time up): an idempotent one goes again on a new
// connection, and one that is not idempotent never goes on a kept
// connection, nor after a redirect on the connection of the redirect. Each
// reaches the server once.
TEST(Perform, NoRequestFailsOnAConnectionItsServerClosedWhileIdle) {
  ClosingServer s([](const std::string& request) -> std::string {
    if (request.find(" /old ") != std::string::npos) {
      return "HTTP/1.1 307 Temporary Redirect\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n";
    }
    if (request.rfind("HEAD ", 0) == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  });
  struct Case {
    const char* method;
    const char* path;  // "/old" redirects to "/new"
    Redirects redirects = Redirects::Follow;
  };
  const Case cases[] = {
      {"GET", "/a"},     {"POST", "/a"},
      {"PATCH", "/a"},   {"HEAD", "/a"},
      {"PUT", "/a"},     {"DELETE", "/a"},
      {"OPTIONS", "/a"}, {"POST", "/old"},
      {"PATCH", "/old"}, {"POST", "/old", Redirects::SameOrigin},
      {"PUT", "/old"},   {"GET", "/old", Redirects::SameOrigin},
  };
  std::vector<std::string> sent;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " in round " + std::to_string(round));
      const std::string method = c.method;
      const bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
      // Each request follows one that left a connection kept.
      for (const Request& req :
           {Request{.url = s.url("/kept"), .timeouts = {.total = 10s}}, Request{.method = method,
                                                                        .url = s.url(c.path),
                                                                        .body = has_body ? "a=1" : "",
                                                                        .timeouts = {.total = 10s},
                                                                        .redirects = c.redirects}}) {
        auto r = perform(req);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, req.method == "HEAD" ? "" : "ok");
        sent.push_back(req.method + " /kept");
        if (req.url != s.url("/kept")) {
          sent.back() = req.method + " " + c.path;
          if (std::string(c.path) == "/old") sent.push_back(req.method + " /new");
        }
      }
    }
  }
  std::vector<std::string> received;
  for (const std::string& line : s.received()) received.push_back(line.substr(0, line.rfind(' ')));
  EXPECT_EQ(received, sent);
}

// Resets every second connection the moment it takes it (as a server that
// is restarting ends those in its queue), and answers one request on each
// of the others, then closes it: so each request needs a new connection.
class ResettingServer : public LineServer {
 public:
  ResettingServer() {
    thread_ = std::thread([this] {
      for (int n = 1, c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) {
        if (n % 2 == 1) {
          const linger reset{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else if (const std::string request = read_request(c); !request.empty()) {
          record(request);
          const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n";
          const std::string all = reply + (request.rfind("HEAD ", 0) == 0 ? "" : "ok");
          if (::write(c, all.data(), all.size()) < 0) {
            // The client went: what it sent counts all the same.
          }
        }
        ::close(c);
      }
    });
  }
  ~ResettingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  std::thread thread_;
};

// A connection its server resets as it takes it carried nothing of the
// request, which goes once more on another: whichever way it is sent
// (perform, or the direct GET). One that is not idempotent whose request
// did go out before the reset came is not sent again, and says so.
TEST(Transfers, AConnectionResetAsItIsTakenIsOpenedAgain) {
  ResettingServer s;
  std::vector<std::string> answered;
  // Where the reset comes before the request went out depends on timing:
  // enough rounds that both ways come.
  for (int round = 0; round < 40; ++round) {
    for (const std::string method : {"GET", "HEAD", "direct GET", "POST", "PATCH"}) {
      SCOPED_TRACE(method + " in round " + std::to_string(round));
      Request req{.url = s.url("/r"), .timeouts = {.total = 10s}};
      if (method == "direct GET") {
        char buf[2] = {};
        size_t received = 0;
        auto r = get_into(req, buf, sizeof buf, received);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(std::string(buf, received), "ok");
        answered.push_back("GET /r HTTP/1.1");
        continue;
      }
      req.method = method;
      const bool has_body = method == "POST" || method == "PATCH";
      if (has_body) req.body = "a=1";
      auto r = perform(req);
      if (!r.ok() && has_body) {
        EXPECT_THAT(r.error().text(), HasSubstr("the request is not sent again"));
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->body, method == "HEAD" ? "" : "ok");
      answered.push_back(method + " /r HTTP/1.1");
    }
  }
  EXPECT_EQ(s.received(), answered);
}

// The connection a request that is not idempotent opened is kept like any
// other: the requests after it go on it (a POST then a GET use one
// connection), and the next such request opens its own.
TEST(Perform, TheRequestsAfterAPostGoOnItsConnection) {
  Server s;
  std::mutex mu;
  std::vector<int> ports;  // the client's port of each request, in order
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  };
  s.routes().Get("/k", record);
  s.routes().Post("/k", record);
  s.routes().Patch("/k", record);
  for (const char* method : {"GET", "POST", "GET", "PATCH", "GET", "GET"}) {
    auto r = perform({.method = method,
                      .url = s.url("/k"),
                      .body = *method == 'P' ? "a=1" : "",
                      .timeouts = {.total = 10s}});
    ASSERT_TRUE(r.ok()) << method << ": " << r.error().text();
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 6u);
  EXPECT_NE(ports[1], ports[0]) << "the POST went on a kept connection";
  EXPECT_EQ(ports[2], ports[1]) << "the GET after the POST left its connection";
  EXPECT_NE(ports[3], ports[2]) << "the PATCH went on a kept connection";
  EXPECT_EQ(ports[4], ports[3]) << "the GET after the PATCH left its connection";
  EXPECT_EQ(ports[5], ports[4]);
}

// Keeps its connections alive, but closes each once it answered a POST on
// it ("Connection: close"), as a server may after any reply. Records the
// client's port of each request.
class CloseAfterPostServer : public ThreadedServer {
 public:
  CloseAfterPostServer() : ThreadedServer([this](int c) { serve(c); }) {}
  ~CloseAfterPostServer() { stop(); }
  int port() const { return port_; }
  // The client's port of each request, in order.
  std::vector<int> ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }

 private:
  void serve(int c) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len);
    for (;;) {
      const std::string request = read_request(c);
      if (request.empty()) return;
      record(request);
      {
        std::lock_guard lock(mu_);
        ports_.push_back(ntohs(peer.sin_port));
      }
      const bool post = request.rfind("POST ", 0) == 0;
      const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") +
                                (post ? "Connection: close\r\n" : "") + "\r\nok";
      if (::write(c, reply.data(), reply.size()) < 0 || post) {
        ::shutdown(c, SHUT_RDWR);
        return;
      }
    }
  }

  std::vector<int> ports_;
};

// After a server closed the connection of a POST, the GETs go on the one
// kept before it: rounds of POST, GET, GET open one connection per POST and
// one for the GETs, and the process holds no more than those.
TEST(Perform, AConnectionClosedAfterAPostLeavesTheKeptOneInUse) {
  CloseAfterPostServer s;
  constexpr size_t kRounds = 10;
  for (size_t round = 0; round < kRounds; ++round) {
    for (const char* method : {"POST", "GET", "GET"}) {
      SCOPED_TRACE(std::string(method) + " in round " + std::to_string(round));
      auto r = perform({.method = method,
                        .url = s.url("/k"),
                        .body = *method == 'P' ? "a=1" : "",
                        .timeouts = {.total = 10s}});
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->body, "ok");
    }
  }
  const std::vector<int> ports = s.ports();
  ASSERT_EQ(ports.size(), 3 * kRounds);
  EXPECT_LE(std::set<int>(ports.begin(), ports.end()).size(), kRounds + 1);
  for (size_t i = 4; i < ports.size(); i += 3) {
    EXPECT_EQ(ports[i], ports[1]) << "the GET after POST " << i / 3 << " left the kept connection";
  }
  EXPECT_LE(fakes::connections_to(s.port()), 2);
}

// A session that talks to two origins: origin A answers a third of its
// calls with 307 to origin B (another host name and port). Whatever origin
// a handle's hops ended at, the process keeps at most 2 connections to each
// at any time, and opens no more than the calls need: to each, one per hop
// of a POST or PATCH (each on a new connection) and one or two for the
// rest.
TEST(Perform, ASessionOfTwoOriginsKeepsFewConnectionsToEach) {
  Server a, b;
  std::mutex mu;
  std::set<int> from_a, from_b;  // the client's ports each server saw
  const auto answer = [&](std::set<int>& ports) {
    return [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ports.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    };
  };
  const int b_port = std::stoi(b.url("").substr(b.url("").rfind(':') + 1));
  const auto to_b = [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      from_a.insert(req.remote_port);
    }
    res.set_redirect("http://localhost:" + std::to_string(b_port) + "/k", 307);
  };
  for (const char* path : {"/k", "/there"}) {
    auto& routes = a.routes();
    const bool there = std::string(path) == "/there";
    routes.Get(path, there ? httplib::Server::Handler(to_b) : answer(from_a));
    routes.Post(path, there ? httplib::Server::Handler(to_b) : answer(from_a));
    routes.Patch(path, there ? httplib::Server::Handler(to_b) : answer(from_a));
    routes.Put(path, there ? httplib::Server::Handler(to_b) : answer(from_a));
    routes.Delete(path, there ? httplib::Server::Handler(to_b) : answer(from_a));
  }
  b.routes().Get("/k", answer(from_b));
  b.routes().Post("/k", answer(from_b));
  b.routes().Patch("/k", answer(from_b));
  b.routes().Put("/k", answer(from_b));
  b.routes().Delete("/k", answer(from_b));
  const int a_port = std::stoi(a.url("").substr(a.url("").rfind(':') + 1));
  // Any number of requests per connection, so that what is counted is the
  // client's doing.
  a.routes().set_keep_alive_max_count(1000);
  b.routes().set_keep_alive_max_count(1000);
  const test::OnceHops once = test::two_origin_session(
      [&](bool redirected) { return a.url(redirected ? "/there" : "/k"); }, a_port, b_port);
  std::lock_guard lock(mu);
  EXPECT_LE(from_a.size(), once.a + 2);
  EXPECT_LE(from_b.size(), once.b + 2);
}

// Redirects, which we follow hop by hop, go as libcurl follows them: the
// credentials (Authorization, Cookie) to the request's own origin alone,
// and at most 10.
TEST(Perform, RedirectsWeFollowKeepLibcurlsRules) {
  Server target, other;
  std::mutex mu;
  std::vector<std::string> seen;  // "<path> <Authorization>|<Cookie>" of each request to "/t"
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.path + " " + req.get_header_value("Authorization") + "|" +
                   req.get_header_value("Cookie"));
    res.set_content("ok", "text/plain");
  };
  const auto loop = [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 307); };
  for (Server* srv : {&target, &other}) {
    srv->routes().Post("/t", record);
    srv->routes().Put("/t", record);
    srv->routes().Post("/loop", loop);
    srv->routes().Put("/loop", loop);
  }
  const auto to = [](Server& srv) {
    return [&srv](const httplib::Request&, httplib::Response& res) { res.set_redirect(srv.url("/t"), 307); };
  };
  target.routes().Post("/here", to(target));
  target.routes().Put("/here", to(target));
  target.routes().Post("/there", to(other));
  target.routes().Put("/there", to(other));
  for (const std::string method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    const auto send = [&](const std::string& path) {
      return perform({.method = method,
                      .url = target.url(path),
                      .headers = {{"Authorization", "Bearer T"}, {"Cookie", "c=1"}, {"X-Other", "o"}},
                      .body = "a=1",
                      .timeouts = {.total = 10s}});
    };
    for (const auto& [path, expected] :
         {std::pair{"/here", "/t Bearer T|c=1"}, std::pair{"/there", "/t |"}}) {
      {
        std::lock_guard lock(mu);
        seen.clear();
      }
      auto r = send(path);
      ASSERT_TRUE(r.ok()) << path << ": " << r.error().text();
      std::lock_guard lock(mu);
      EXPECT_EQ(seen, std::vector<std::string>{expected}) << path;
    }
    auto r = send("/loop");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), (method == "POST" ? "Post \"" : "Put \"") + target.url("/loop") +
                                    "\": Maximum (10) redirects followed");
  }
}

// Answers "/r" with `head` (a status line and fields, no blank line) and
// what `body` sends after it, and any other target with 200 and "at
// <target>"; records each request as "<METHOD> <target> <Authorization>
// <body>". Each connection is served on a thread of its own, for as long as
// its client keeps it.
class HeadServer : public ThreadedServer {
 public:
  // After the head: the blank line and whatever the server then sends.
  using Body = std::function<void(int connection)>;
  HeadServer() : ThreadedServer([this](int c) { serve(c); }) {}
  ~HeadServer() { stop(); }
  // `eol` ends the head's last line.
  void answer(std::string head, Body body, std::string eol = "\r\n") {
    std::lock_guard lock(mu_);
    head_ = std::move(head) + eol;
    body_ = std::move(body);
  }
  std::string port() const { return std::to_string(port_); }
  int connections() const { return connections_; }
  // Writes `bytes`; false once the client has gone.
  static bool send(int c, std::string_view bytes) {
    return ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

 private:
  void serve(int c) {
    ++connections_;
    // The head and its body go in separate writes: no wait between them.
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (;;) {
      const std::string request = read_request(c);
      if (request.empty()) return;
      const size_t space = request.find(' ');
      const std::string target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
      std::string lower_head = request.substr(0, request.find("\r\n\r\n"));
      std::transform(lower_head.begin(), lower_head.end(), lower_head.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      const size_t auth = lower_head.find("\r\nauthorization: ");
      const std::string authorization =
          auth == std::string::npos ? "-"
                                    : request.substr(auth + 17, request.find("\r\n", auth + 2) - auth - 17);
      Body body;
      std::string head;
      {
        std::lock_guard lock(mu_);
        received_.push_back(request.substr(0, space) + " " + target + " " + authorization + " " +
                            request.substr(request.find("\r\n\r\n") + 4));
        head = head_;
        body = body_;
      }
      if (target != "/r") {
        const std::string text = "at " + target;
        if (!send(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text))
          return;
        continue;
      }
      if (!send(c, head)) return;
      body(c);
    }
  }

  std::string head_;
  Body body_;
  std::atomic<int> connections_{0};
};

// The blank line and `text` as the body, by its length; lines end in `eol`.
HeadServer::Body sized(std::string text, std::string eol = "\r\n") {
  return [text, eol](int c) {
    HeadServer::send(c, "Content-Length: " + std::to_string(text.size()) + eol + eol + text);
  };
}

// The methods a request goes with, as the program's callers send them: a
// read collected, or into a buffer (an object's bytes, as a mount reads
// them: get_into, which reads what it can itself), an upload
// streamed from a reader that rewinds, and bodies in memory.
enum class Way : uint8_t { Get, Read, Upload, Delete, Post, Patch };
struct Sent {
  Result<Response> result = Response{};
  std::string sunk;  // what a read put in its buffer
};
Sent send_as(Way way, const std::string& url) {
  Request req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer T"}};
  req.timeouts.total = 10s;
  Sent out;
  auto upload = std::make_shared<size_t>(0);
  switch (way) {
    case Way::Get:
      break;
    case Way::Read: {
      req.error_bodies = Request::ErrorBodies::Collect;
      char buf[64];
      size_t received = 0;
      out.result = get_into(req, buf, sizeof buf, received);
      out.sunk.assign(buf, received);
      return out;
    }
    case Way::Upload:
      req.method = "PUT";
      req.body_size = 3;
      req.body_reader = [upload](char* buf, size_t len) {
        const std::string_view body = "a=1";
        const size_t n = std::min(len, body.size() - *upload);
        std::copy_n(body.data() + *upload, n, buf);
        *upload += n;
        return n;
      };
      req.body_rewind = [upload] {
        *upload = 0;
        return true;
      };
      break;
    case Way::Delete:
      req.method = "DELETE";
      break;
    case Way::Post:
    case Way::Patch:
      req.method = way == Way::Post ? "POST" : "PATCH";
      req.body = "a=1";
      break;
  }
  out.result = perform(req);
  return out;
}
const char* method_of(Way way) {
  constexpr const char* kNames[] = {"GET", "GET", "PUT", "DELETE", "POST", "PATCH"};
  return kNames[static_cast<int>(way)];
}
constexpr Way kWays[] = {Way::Get, Way::Read, Way::Upload, Way::Delete, Way::Post, Way::Patch};

// Whether a 3xx is a redirect, and where to, is read from its head as
// libcurl reads it (its status; its first Location with a value, up to a
// CR), once: the request follows it, with its method and body, and without
// credentials of the Location's own; a 3xx it does not follow is the
// request's reply, with its whole body; a target that cannot be parsed
// fails in libcurl's words. Every way of sending alike.
TEST(Perform, ARedirectIsReadFromItsHeadAsLibcurlReadsIt) {
  HeadServer a, b;
  const std::string at_a = "http://127.0.0.1:" + a.port();
  struct Case {
    const char* name;
    std::string head;
    // Followed: where the second request went ("A <target>" or "B
    // <target>"). Else the reply (its status), or the failure's reason.
    std::string followed;
    long status = 0;
    std::string fails;
    std::string eol = "\r\n";  // of every line
  };
  const std::string lower_name = "unreadable status line in reply: ";
  const Case cases[] = {
      {"no Location", "HTTP/1.1 307 T", "", 307},
      {"empty Location", "HTTP/1.1 302 Found\r\nLocation: ", "", 302},
      {"blank Location", "HTTP/1.1 307 T\r\nLocation: \t  ", "", 307},
      {"folded Location", "HTTP/1.1 301 M\r\nLocation:\r\n /t/x", "", 301},
      {"300 without a Location", "HTTP/1.1 300 Choose", "", 300},
      {"relative", "HTTP/1.1 307 T\r\nLocation: /t/x", "A /t/x"},
      {"a query alone", "HTTP/1.1 307 T\r\nLocation: ?q", "A /r?q"},
      // libcurl 7.88 takes "#" to the root.
      {"a fragment alone", "HTTP/1.1 308 P\r\nLocation: #", "A /"},
      {"protocol-relative", "HTTP/1.1 307 T\r\nLocation: //127.0.0.1:" + b.port() + "/t/x", "B /t/x"},
      {"userinfo elsewhere", "HTTP/1.1 307 T\r\nLocation: http://u:p@127.0.0.1:" + b.port() + "/t/x",
       "B /t/x"},
      {"userinfo at the origin", "HTTP/1.1 307 T\r\nLocation: http://u:p@127.0.0.1:" + a.port() + "/t/x",
       "A /t/x"},
      {"a CR in the value", "HTTP/1.1 307 T\r\nLocation: /t/x\rjunk", "A /t/x"},
      {"a form feed before it", "HTTP/1.1 307 T\r\nLocation: \f/t/x", "A /t/x"},
      {"an empty one, then one", "HTTP/1.1 307 T\r\nLocation: \r\nLocation: /t/y", "A /t/y"},
      {"a tab after the status", "HTTP/1.1 307\tT\r\nLocation: /t/x", "A /t/x"},
      {"two spaces before the status", "HTTP/1.1  307 T\r\nLocation: /t/x", "A /t/x"},
      {"a letter after the status", "HTTP/1.1 307x\r\nLocation: /t/x", "A /t/x"},
      {"an unsupported scheme", "HTTP/1.1 307 T\r\nLocation: foo://x/y", "", 0,
       "The redirect target URL could not be parsed: Unsupported URL scheme"},
      {"data:", "HTTP/1.1 302 F\r\nLocation: data:text/plain,x", "", 0,
       "The redirect target URL could not be parsed: Unsupported URL scheme"},
      {"a bad port", "HTTP/1.1 307 T\r\nLocation: http://h:99999/y", "", 0,
       "The redirect target URL could not be parsed: Port number was not a decimal number between 0 and "
       "65535"},
      {"a bad host", "HTTP/1.1 307 T\r\nLocation: http://a b/", "", 0,
       "The redirect target URL could not be parsed: Bad hostname"},
      {"a scheme we do not speak", "HTTP/1.1 307 T\r\nLocation: ftp://127.0.0.1:" + b.port() + "/t/x", "", 0,
       "Protocol \"ftp\" not supported or disabled in libcurl"},
      // libcurl reads a status line it cannot parse as a 200, whatever it
      // says: a redirect's or a partial reply's body would pass for the
      // object's.
      {"a lower-case name on a 307", "http/1.1 307 T\r\nLocation: /t/x", "", 0,
       lower_name + "\"http/1.1 307 T\""},
      {"a lower-case name on a 206", "http/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/5", "", 0,
       lower_name + "\"http/1.1 206 Partial Content\""},
      {"no status in it", "HTTP/x\r\nLocation: /t/x", "", 0, lower_name + "\"HTTP/x\""},
      {"a lower-case name on a 200", "http/1.1 200 OK", "", 200},
      {"lines that end in LF alone", "HTTP/1.1 307 T\nLocation: /t/x", "A /t/x", 0, "", "\n"},
      {"lines that end in LF alone, closing", "HTTP/1.1 307 T\nConnection: close\nLocation: /t/x", "A /t/x",
       0, "", "\n"},
      {"a 206 whose lines end in LF alone", "HTTP/1.1 206 P\nContent-Range: bytes 0-4/5", "", 206, "", "\n"},
      // Only a head's first line is its status line: the Location stands.
      {"a field that starts HTTP/ after it",
       "HTTP/1.1 307 T\r\nLocation: http://127.0.0.1:" + b.port() + "/t/x\r\nHTTP/2-Foo: x", "B /t/x"},
      {"a field that starts http/ after it",
       "HTTP/1.1 307 T\r\nLocation: http://127.0.0.1:" + b.port() + "/t/x\r\nhttp/x: 1", "B /t/x"},
      {"a field that starts HTTP/ before it", "HTTP/1.1 307 T\r\nHTTP/1.1-X: 200\r\nLocation: /t/x",
       "A /t/x"},
      // libcurl takes a 101 for the final reply: no request passes it.
      {"a 101, then a 404", "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 404 N", "", 0,
       "reply is a 101 Switching Protocols, which was not asked for"},
      {"a 101, then a 307", "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 307 T\r\nLocation: /t/x", "", 0,
       "reply is a 101 Switching Protocols, which was not asked for"},
  };
  for (const Case& c : cases) {
    a.answer(c.head, sized("moved", c.eol), c.eol);
    for (const Way way : kWays) {
      SCOPED_TRACE(std::string(c.name) + ", " + method_of(way) + (way == Way::Read ? " read" : ""));
      const size_t before_a = a.received().size(), before_b = b.received().size();
      Sent sent = send_as(way, at_a + "/r");
      std::vector<std::string> new_a = a.received(), new_b = b.received();
      new_a.erase(new_a.begin(), new_a.begin() + static_cast<std::ptrdiff_t>(before_a));
      new_b.erase(new_b.begin(), new_b.begin() + static_cast<std::ptrdiff_t>(before_b));
      const bool with_body = way == Way::Upload || way == Way::Post || way == Way::Patch;
      const std::string body = with_body ? "a=1" : "";
      if (!c.fails.empty()) {
        ASSERT_FALSE(sent.result.ok());
        std::string word = method_of(way);
        std::transform(word.begin() + 1, word.end(), word.begin() + 1,
                       [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_EQ(sent.result.error().text(), word + " \"" + at_a + "/r\": " + c.fails);
        EXPECT_THAT(new_b, testing::IsEmpty());
        continue;
      }
      ASSERT_TRUE(sent.result.ok()) << sent.result.error().text();
      const Response& res = *sent.result;
      const std::string got = way == Way::Read ? sent.sunk : res.body;
      if (c.followed.empty()) {
        // The reply, body and all; sent once.
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(got, "moved");
        EXPECT_EQ(new_a.size(), 1u);
        EXPECT_THAT(new_b, testing::IsEmpty());
        continue;
      }
      const bool to_b = c.followed[0] == 'B';
      const std::string target = c.followed.substr(2);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(got, "at " + target);
      // Sent again as the first was; the bearer only to its origin, and never
      // the Location's userinfo.
      const std::string again =
          std::string(method_of(way)) + " " + target + " " + (to_b ? "-" : "Bearer T") + " " + body;
      EXPECT_EQ(to_b ? new_b : std::vector(new_a.end() - 1, new_a.end()), std::vector{again});
      // The redirect asked for once, by every way.
      EXPECT_EQ(new_a.size(), to_b ? 1u : 2u);
    }
  }
}

// A redirect we follow is done with once its head has come: its body is
// read no further than a short page (beyond it, its connection goes) and
// however it ends, the next hop goes at once; a short one that ends well
// leaves its connection to the next hop. Every way of sending alike.
TEST(Perform, AFollowedRedirectsBodyNeitherHoldsNorFailsTheRequest) {
  const auto endless = [](std::string fields) {
    return [fields](int c) {
      if (!HeadServer::send(c, fields + "\r\n")) return;
      const std::string chunk = "1000\r\n" + std::string(0x1000, 'm') + "\r\n";
      while (HeadServer::send(c, chunk)) {
      }
    };
  };
  struct Case {
    const char* name;
    HeadServer::Body body;
    int connections;  // the server took, for one call that stays at its origin
    // For two reads: the direct GET's first hops share a connection where
    // it kept the first, beside perform()'s for the hops after.
    int read_connections;
  };
  const Case cases[] = {
      {"a short page", sized("moved"), 1, 2},
      // As servers and frameworks send with a redirect.
      {"a page of 3 KiB", sized(std::string(3 << 10, 'p')), 1, 2},
      {"a page of 16 KiB", sized(std::string(16 << 10, 'p')), 1, 2},
      {"a page of 64 KiB", sized(std::string(64 << 10, 'p')), 1, 2},
      {"a short chunked page",
       [](int c) {
         HeadServer::send(c, "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nmoved\r\n0\r\nT: 1\r\n\r\n");
       },
       1, 2},
      // Its data counted as libcurl hands it on, without the chunks' framing.
      {"a chunked page of 64 KiB",
       [](int c) {
         std::string page = "Transfer-Encoding: chunked\r\n\r\n";
         for (int i = 0; i < 16; ++i) page += "1000\r\n" + std::string(0x1000, 'p') + "\r\n";
         HeadServer::send(c, page + "0\r\n\r\n");
       },
       1, 2},
      {"chunked without end", endless("Transfer-Encoding: chunked\r\n"), 2, 3},
      {"a length it never reaches",
       [](int c) {
         HeadServer::send(c, "Content-Length: 20971520\r\n\r\n" + std::string(4096, 'm'));
         pollfd p{c, POLLIN, 0};
         ::poll(&p, 1, 20000);
       },
       2, 3},
      {"closed short of its length",
       [](int c) {
         HeadServer::send(c, "Content-Length: 500\r\n\r\n" + std::string(62, 'm'));
         ::shutdown(c, SHUT_RDWR);
       },
       2, 3},
      // Slower than a page sent at once: it would take longer than the
      // request's time limit.
      {"a page that trickles",
       [](int c) {
         if (!HeadServer::send(c, "Content-Length: 65536\r\n\r\n")) return;
         for (int i = 0; i < 64 && HeadServer::send(c, std::string(1024, 'm')); ++i) {
           std::this_thread::sleep_for(200ms);
         }
       },
       2, 3},
      {"a short page that stalls",
       [](int c) {
         HeadServer::send(c, "Content-Length: 1000\r\n\r\n" + std::string(100, 'm'));
         pollfd p{c, POLLIN, 0};
         ::poll(&p, 1, 20000);
       },
       2, 3},
      // The direct GET drops the bytes it does not decode.
      {"not the gzip it says it is",
       [](int c) { HeadServer::send(c, "Content-Encoding: gzip\r\nContent-Length: 5\r\n\r\nmoved"); }, 2, 2},
  };
  for (const Case& c : cases) {
    for (const Way way : kWays) {
      SCOPED_TRACE(std::string(c.name) + ", " + method_of(way) + (way == Way::Read ? " read" : ""));
      HeadServer s;
      s.answer("HTTP/1.1 307 T\r\nLocation: /t/x", c.body);
      for (int call = 0; call < (way == Way::Read ? 2 : 1); ++call) {
        Sent sent = send_as(way, "http://127.0.0.1:" + s.port() + "/r");
        ASSERT_TRUE(sent.result.ok()) << sent.result.error().text();
        EXPECT_EQ(sent.result->status, 200);
        EXPECT_EQ(way == Way::Read ? sent.sunk : sent.result->body, "at /t/x");
      }
      const bool once = way == Way::Post || way == Way::Patch;  // each hop on a new connection
      EXPECT_EQ(s.connections(),
                way == Way::Read ? c.read_connections : c.connections + (once && c.connections == 1));
    }
  }
}

// The low-speed rule counts bytes on average over its period: a trickle
// that is never silent for a whole period is still cut.
TEST_P(GetInto, LowSpeedRuleCutsATrickle) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4126\r\n\r\n" + std::string(4096, 'x');
  struct Case {
    const char* name;
    std::chrono::milliseconds every;  // one byte each
    const char* error;                // "" when the read is whole
  };
  const Case cases[] = {
      {"5 bytes/s under 10", std::chrono::milliseconds(200),
       "Operation too slow. Less than 10 bytes/sec transferred the last 1 seconds"},
      {"20 bytes/s", std::chrono::milliseconds(50), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer s({head}, {.bytes = 30, .every = c.every});
    Request req;
    req.url = s.url("/k");
    req.low_speed = Request::LowSpeed{.bytes_per_second = 10, .period = std::chrono::seconds(1)};
    std::string buf(4126, '\0');
    size_t received = 0;
    auto r = get(req, buf.data(), buf.size(), received);
    if (*c.error != '\0') {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": " + c.error);
      EXPECT_TRUE(r.error().is_timed_out());
      EXPECT_GE(received, 4096u);
      EXPECT_LT(received, 4126u);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(buf.substr(0, received), std::string(4096, 'x') + std::string(30, 't'));
    }
  }
}

// Behind a redirect the direct GET read, the rule is counted as the direct
// GET counts it, to the millisecond (libcurl would round the period up to
// 2 s, and see the stall seconds late).
TEST_P(GetInto, BehindARedirectALowSpeedRuleIsCountedAsByTheDirectGet) {
  RawServer s(fakes::Answers{.answer = [](const std::string& request) -> std::optional<std::string> {
    if (request.rfind("GET /r ", 0) == 0) return std::string("HTTP/1.1 307 T\r\nLocation: /k\r\n\r\n");
    // Then the body stalls: the server waits for a request that never comes.
    return "HTTP/1.1 200 OK\r\nContent-Length: 8192\r\n\r\n" + std::string(4096, 'x');
  }});
  Request req;
  req.url = s.url("/r");
  req.low_speed = Request::LowSpeed{.bytes_per_second = 10, .period = 1500ms};
  std::string buf(8192, '\0');
  size_t received = 0;
  auto r = get(req, buf.data(), buf.size(), received);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "Get \"" + req.url +
                "\": Operation too slow. Less than 10 bytes/sec transferred the last 1500 milliseconds");
  EXPECT_TRUE(r.error().is_timed_out());
  EXPECT_EQ(buf.substr(0, received), std::string(4096, 'x'));
}

// A server whose /r answers a 307 to /t after `delay` (the round trip of
// a far server), then sends what `page` sends; it times how long the
// client took to close that connection after the head. /t answers "at /t"
// or, with `hold_target`, nothing until the client goes.
class PageServer : public ThreadedServer {
 public:
  using Page = std::function<void(int connection)>;
  explicit PageServer(std::string fields, Page page, std::chrono::milliseconds delay = 0ms,
                      bool hold_target = false)
      : ThreadedServer([this](int c) { serve(c); }),
        fields_(std::move(fields)),
        page_(std::move(page)),
        delay_(delay),
        hold_target_(hold_target) {}
  ~PageServer() { stop(); }
  // From the redirect's head to the client's close of its connection,
  // once the server has seen it (within `wait`).
  std::optional<std::chrono::milliseconds> cut_after(std::chrono::milliseconds wait = 0ms) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (cut_after_ || std::chrono::steady_clock::now() >= until) return cut_after_;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  bool target_asked() const { return target_asked_; }
  int connections() const { return connections_; }
  // Runs on the server's thread while the page is being waited for.
  void while_waited(std::function<void()> look) { look_ = std::move(look); }

 private:
  void serve(int c) {
    ++connections_;
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (;;) {
      const std::string request = read_request(c);
      if (request.empty()) return;
      record(request);
      if (request.find(" /r ") == std::string::npos) {
        target_asked_ = true;
        if (hold_target_) {
          pollfd p{c, POLLIN, 0};
          ::poll(&p, 1, 20000);
          return;
        }
        HeadServer::send(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nat /t");
        continue;
      }
      std::this_thread::sleep_for(delay_);
      const auto head_at = std::chrono::steady_clock::now();
      if (!HeadServer::send(c, "HTTP/1.1 307 T\r\nLocation: /t\r\n" + fields_ + "\r\n")) return;
      page_(c);
      if (look_) look_();
      // The next request on this connection, or the client's close.
      char byte = 0;
      if (::recv(c, &byte, 1, MSG_PEEK) > 0) continue;
      std::lock_guard lock(mu_);
      cut_after_ =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - head_at);
      return;
    }
  }

  std::string fields_;
  Page page_;
  std::chrono::milliseconds delay_;
  bool hold_target_;
  std::function<void()> look_;
  std::optional<std::chrono::milliseconds> cut_after_;
  std::atomic<bool> target_asked_{false};
  std::atomic<int> connections_{0};
};

// Sends `chunks` pieces of 1 KiB, one each `every`, while the client
// reads; the count sent goes to `sent`.
PageServer::Page drip(int chunks, std::chrono::milliseconds every, std::shared_ptr<std::atomic<int>> sent) {
  return [=](int c) {
    for (int i = 0; i < chunks && HeadServer::send(c, std::string(1024, 'p')); ++i) {
      ++*sent;
      pollfd p{c, POLLIN, 0};  // a close from the client ends the page
      if (::poll(&p, 1, static_cast<int>(every.count())) > 0) return;
    }
  };
}

// A followed redirect's page is waited for no longer than the new
// connection it would save: the handshake's round trips. One whose
// announced rest cannot come within that at the rate it comes is cut at
// once, long before it could all have come; one that stalls is cut after
// a short look whatever the round trip; and an upload's round trip starts
// once its body has gone, so the body's time does not lengthen the wait.
TEST(Perform, ARedirectsPageIsWaitedForNoLongerThanANewConnectionCosts) {
  struct Case {
    const char* name;
    Way way;
    std::chrono::milliseconds delay;   // before the redirect's head
    bool slow_upload;                  // a body that takes about a second to go
    std::chrono::milliseconds within;  // the cut comes this soon after the head
  };
  // The page: 60 KiB announced, 1 KiB every 10 ms (6 s in all); or 100
  // bytes of 3 KiB, then nothing.
  const Case cases[] = {
      {"60 KiB dripped, 100 ms away, a GET", Way::Get, 100ms, false, 250ms},
      {"60 KiB dripped, 100 ms away, a read", Way::Read, 100ms, false, 250ms},
      {"60 KiB dripped, 100 ms away, an upload", Way::Upload, 100ms, false, 250ms},
      {"a stalled page after a slow upload", Way::Upload, 0ms, true, 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = std::make_shared<std::atomic<int>>(0);
    const bool stall = c.slow_upload;
    PageServer s(stall ? "Content-Length: 3072\r\n" : "Content-Length: 61440\r\n",
                 stall ? PageServer::Page([](int fd) { HeadServer::send(fd, std::string(100, 'p')); })
                       : drip(60, 10ms, sent),
                 c.delay);
    Result<Response> r = Response{};
    if (c.slow_upload) {
      Request req;
      req.method = "PUT";
      req.url = s.url("/r");
      req.timeouts.total = 20s;
      constexpr size_t kBody = size_t{4} << 20;
      req.body_size = kBody;
      auto at = std::make_shared<size_t>(0);
      req.body_reader = [at](char* buf, size_t len) {
        const size_t n = std::min({len, kBody - *at, size_t{256} << 10});
        if (n > 0) std::this_thread::sleep_for(60ms);  // 4 MiB in about a second
        std::fill_n(buf, n, 'b');
        *at += n;
        return n;
      };
      req.body_rewind = [at] {
        *at = 0;
        return true;
      };
      r = perform(req);
    } else {
      Sent got = send_as(c.way, s.url("/r"));
      r = std::move(got.result);
      if (r.ok() && c.way == Way::Read) r->body = got.sunk;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "at /t");
    const auto cut = s.cut_after(10s);
    ASSERT_TRUE(cut.has_value());
    EXPECT_LT(*cut, c.within);
    if (!stall) {
      // At the rate it came, its rest needed more than the round trip a new
      // connection costs: it is cut within a few of its pieces.
      EXPECT_LT(sent->load(), 20);
    }
  }
}

// Pages that come as one sent at once keep their connection, on a far
// server too; the wait is the handshake's round trips, TLS's included.
TEST(Perform, ARedirectsPageThatComesInTimeKeepsItsConnection) {
  using detail::page_wait;
  EXPECT_EQ(page_wait(0ms, false), 20ms);
  EXPECT_EQ(page_wait(100ms, false), 100ms);
  EXPECT_EQ(page_wait(100ms, true), 200ms);
  EXPECT_EQ(page_wait(800ms, true), 1s);
  for (const Way way : {Way::Get, Way::Read}) {
    SCOPED_TRACE(method_of(way));
    PageServer s(
        "Content-Length: 16384\r\n", [](int c) { HeadServer::send(c, std::string(16 << 10, 'p')); }, 60ms);
    Sent got = send_as(way, s.url("/r"));
    ASSERT_TRUE(got.result.ok()) << got.result.error().text();
    // The page was read to its end: its connection carried the next hop,
    // and no close came while the server looked.
    EXPECT_FALSE(s.cut_after().has_value());
    EXPECT_EQ(s.received().size(), 2u);
  }
}

// A page that comes as TCP delivers it keeps its connection: the first
// flight of a new connection and the rest a round trip later, a piece and
// the rest a moment later (a server that writes as it goes), or the whole
// page a while after its head (Nagle holding the server's second write
// until its head is acknowledged, a delayed acknowledgement).
TEST(Perform, ARedirectsPageThatComesInFlightsKeepsItsConnection) {
  const auto flights = [](size_t first, std::chrono::milliseconds pause, size_t rest) {
    return [=](int c) {
      if (first > 0 && !HeadServer::send(c, std::string(first, 'p'))) return;
      std::this_thread::sleep_for(pause);
      HeadServer::send(c, std::string(rest, 'p'));
    };
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;  // before the redirect's head: its round trip
    PageServer::Page page;
  };
  const Case cases[] = {
      {"14 KiB, the rest a round trip later", 100ms, flights(14 << 10, 100ms, 46 << 10)},
      {"1 KiB, the rest 20 ms later", 100ms, flights(1 << 10, 20ms, 59 << 10)},
      {"all of it 40 ms after its head, 20 ms away", 20ms, flights(0, 40ms, 60 << 10)},
  };
  for (const Case& c : cases) {
    for (const Way way : {Way::Get, Way::Read}) {
      SCOPED_TRACE(std::string(c.name) + ", " + method_of(way) + (way == Way::Read ? " read" : ""));
      PageServer s("Content-Length: 61440\r\n", c.page, c.delay);
      for (int call = 0; call < 2; ++call) {
        Sent got = send_as(way, s.url("/r"));
        ASSERT_TRUE(got.result.ok()) << got.result.error().text();
        EXPECT_EQ(way == Way::Read ? got.sunk : got.result->body, "at /t");
      }
      // Every hop of both calls on the page's connection; a read's hops
      // after the redirect go through perform(), on one of its own.
      EXPECT_EQ(s.connections(), way == Way::Read ? 2 : 1);
    }
  }
}

// Answers every request after `delay`: with a redirect to `to` where one is
// set, else with 5 bytes; counts the connections open now.
class SlowServer : public ThreadedServer {
 public:
  explicit SlowServer(std::chrono::milliseconds delay, std::string to = "")
      : ThreadedServer([this](int c) { serve(c); }), delay_(delay), to_(std::move(to)) {}
  ~SlowServer() { stop(); }
  int open() const { return open_; }

 private:
  void serve(int c) {
    ++open_;
    while (!read_request(c).empty()) {
      std::this_thread::sleep_for(delay_);
      if (!HeadServer::send(
              c, to_.empty() ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nbytes"
                             : "HTTP/1.1 307 T\r\nLocation: " + to_ + "\r\nContent-Length: 5\r\n\r\nmoved")) {
        break;
      }
    }
    --open_;  // the client closed it
  }

  std::chrono::milliseconds delay_;
  std::string to_;
  std::atomic<int> open_{0};
};

// Many reads at once open a connection each, to the origin they ask and to
// where it redirects them; once they are done, no more stay open to either
// than a reader needs.
TEST(GetIntoAsync, ManyReadsAtOnceLeaveFewIdleConnectionsToEachOrigin) {
  SlowServer target(100ms);
  SlowServer origin(100ms, target.url("/k"));
  constexpr int kReads = 16;
  struct Read {
    char buf[8] = {};
  };
  std::vector<Read> reads(kReads);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ends;
  for (Read& r : reads) {
    Request req;
    req.url = origin.url("/k");
    req.timeouts.total = 10s;
    get_into_async(req, r.buf, sizeof r.buf, [&](Result<Response> got, size_t n) {
      std::lock_guard lock(mu);
      ends.push_back(got ? std::string(r.buf, n) : got.error().text());
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return ends.size() == kReads; })) << ends.size() << " ended";
    EXPECT_THAT(ends, testing::Each(std::string("bytes")));
  }
  const auto few = [&] { return origin.open() <= 2 && target.open() <= 2; };
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       !few() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(origin.open(), 2);
  EXPECT_LE(target.open(), 2);
}

// The page's wait and the caller's cancellation are waited for in libcurl's
// own poll: no signal handler or timer of the client's is left in the
// process, during the wait or after it.
TEST(Perform, ARedirectsPageIsWaitedForWithoutSignalOrTimer) {
  const auto timers = [] {
    std::ifstream in("/proc/self/timers");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.rfind("ID:", 0) == 0;
    return n;
  };
  const int before = timers();
  std::atomic<int> during{-1};
  // A chunked page that stalls from a far server: waited for a round trip.
  PageServer s(
      "Transfer-Encoding: chunked\r\n",
      [](int c) { HeadServer::send(c, "64\r\n" + std::string(100, 'p') + "\r\n"); }, 100ms);
  s.while_waited([&] {
    std::this_thread::sleep_for(10ms);
    during = timers();
  });
  Sent got = send_as(Way::Get, s.url("/r"));
  ASSERT_TRUE(got.result.ok()) << got.result.error().text();
  ASSERT_TRUE(s.cut_after(10s).has_value());
  EXPECT_EQ(during, before);
  EXPECT_EQ(timers(), before);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signo, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "signal " << signo;
  }
}

// A caller's cancellation ends a request, behind a redirect or not, at
// once wherever its wait is: asked (a predicate alone) within a short look,
// though libcurl would call back up to a second later; woken (a call
// context's cancel()) at once, though the wait, told it will be woken,
// looks again only within a second.
TEST(Perform, ACancellationEndsTheRequestAtOnce) {
  struct Case {
    const char* name;
    const char* target;  // "/r" redirects to "/t", which never answers
    bool woken;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"behind a redirect, asked", "/r", false, 300ms},
      {"behind a redirect, woken", "/r", true, 150ms},
      {"plain, asked", "/t", false, 300ms},
      {"plain, woken", "/t", true, 150ms},
  };
  for (const Case& c : cases) {
    for (const Way way : {Way::Get, Way::Read, Way::Upload}) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(c.name) + ", " + method_of(way) + (way == Way::Read ? " read" : "") +
                     ", round " + std::to_string(round));
        PageServer s(
            "Content-Length: 0\r\n", [](int) {}, 0ms, true);
        std::atomic<bool> asked_flag{false};
        rpc::UnaryCallContext ctx;
        Request req;
        req.url = s.url(c.target);
        req.timeouts.total = 20s;
        if (c.woken) {
          req.cancelled = [&ctx] { return ctx.cancelled(); };
          req.cancel_wakes = &ctx.cancel_wakes();
        } else {
          req.cancelled = [&] { return asked_flag.load(); };
        }
        if (way == Way::Upload) {
          req.method = "PUT";
          req.body = "a=1";
        }
        std::atomic<bool> cancelled_at_set{false};
        std::chrono::steady_clock::time_point set_at;
        std::thread canceller([&] {
          while (!s.target_asked()) std::this_thread::sleep_for(1ms);
          // Anywhere in a second-long wait.
          std::this_thread::sleep_for(100ms + round * 290ms);
          set_at = std::chrono::steady_clock::now();
          cancelled_at_set = true;
          if (c.woken) {
            ctx.cancel();
          } else {
            asked_flag = true;
          }
        });
        Result<Response> r = Response{};
        if (way == Way::Read) {
          char buf[64];
          size_t received = 0;
          r = get_into(req, buf, sizeof buf, received);
        } else {
          r = perform(req);
        }
        const auto ended = std::chrono::steady_clock::now();
        canceller.join();
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().text(), HasSubstr("context canceled"));
        ASSERT_TRUE(cancelled_at_set);
        EXPECT_LT(ended - set_at, c.bound);
      }
    }
  }
}

TEST(CheckUrl, OnlyHttpUrlsThatCanBeSentTo) {
  struct Case {
    const char* url;
    const char* error;  // "" when the URL is fine
  };
  const Case cases[] = {
      {"https://host:443/b/k%20x", ""},
      {"http://127.0.0.1:9/b//k", ""},
      {"https://host:abc/b/k",
       R"(parse "https://host:abc/b/k": Port number was not a decimal number between 0 and 65535)"},
      {"ftp://host/b", R"(parse "ftp://host/b": unsupported protocol scheme)"},
      {"https://a b/k", R"(parse "https://a b/k": Bad hostname)"},
  };
  for (const Case& c : cases) {
    Status st = check_url(c.url);
    EXPECT_EQ(st ? st->text() : "", c.error) << c.url;
  }
}

TEST(SecureOrLoopback, OnlyHttpsOrLocalPlainHttp) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (const auto& c :
       {Case{"https://auth.example.com", true}, Case{"HTTPS://auth.example.com/x", true},
        Case{"http://127.0.0.1:8080", true}, Case{"http://127.9.9.9", true},
        Case{"http://localhost:1234/realms", true}, Case{"http://[::1]:80", true},
        Case{"http://auth.example.com", false}, Case{"http://127.0.0.1.evil.com", false},
        Case{"http://10.0.0.1", false}, Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
        Case{"", false}, Case{"not a url", false}, Case{"ftp://127.0.0.1", false}}) {
    EXPECT_EQ(is_secure_or_loopback(c.url), c.ok) << c.url;
  }
}

}  // namespace
}  // namespace rz::http
