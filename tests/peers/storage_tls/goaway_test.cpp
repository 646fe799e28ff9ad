// Requests over HTTP/2 to a server that goes away from its kept connections
// (goaway.js, Node's own http2 module, over TLS): none fails, none waits out
// its time limit, and each reaches the server once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "rpc/http.h"
#include "tests/peers/storage_tls/tls_peer.h"
#include "tests/support/pki.h"
#include "tests/support/scoped.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// goaway.js in `mode` on a port the kernel picked; its output goes to a file.
class GoawayServer {
 public:
  GoawayServer(const std::string& cert, const std::string& key, const std::string& mode) {
    const std::string out = dir_.file("out");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto pid = proc::spawn({test::env_or_empty("RZ_NODE"),
                            test::env_or_empty("RZ_STORAGE_TLS_PEER_DIR") + "/goaway.js", cert, key, mode},
                           {.in = proc::Stream::DevNull, .out_fd = fd});
    ::close(fd);
    if (!pid) return;
    pid_ = *pid;
    // "PORT <n>", within 30 s.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      const std::string text = test::read_file(out).value_or("");
      if (text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos) {
        port_ = std::stoi(text.substr(5));
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~GoawayServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)proc::wait(pid_);
  }
  GoawayServer(const GoawayServer&) = delete;
  GoawayServer& operator=(const GoawayServer&) = delete;

  bool running() const { return port_ > 0; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // "<method> <path>" of each request answered, in order.
  std::vector<std::string> answered() const {
    std::vector<std::string> out;
    const std::string text = test::read_file(dir_.file("out")).value_or("");
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      if (text.compare(at, 4, "GOT ") == 0) out.push_back(text.substr(at + 4, end - at - 4));
    }
    return out;
  }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

using Http2Goaway = test::TlsPeerTest;

// Each request follows one that left an HTTP/2 connection kept, which its
// server is closing as the request comes (GOAWAY and the close, or GOAWAY
// with the connection left open and silent), or closed while idle. An
// idempotent request goes once more on a new connection; one that is not
// idempotent never was on a kept one.
TEST_F(Http2Goaway, NoRequestFailsOnAConnectionItsServerIsClosing) {
  for (const char* mode : {"on-second", "late-open", "idle-open"}) {
    SCOPED_TRACE(mode);
    GoawayServer s(cert_, key_, mode);
    ASSERT_TRUE(s.running());
    std::vector<std::string> sent;
    for (int round = 0; round < 2; ++round) {
      for (const std::string method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "POST", "PATCH"}) {
        SCOPED_TRACE(method + " in round " + std::to_string(round));
        const bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
        for (const http::Request& req : {http::Request{.url = s.url("/kept"), .timeouts = {.total = 10s}},
                                         http::Request{.method = method,
                                         .url = s.url("/m"),
                                         .body = has_body ? "a=1" : "",
                                         .timeouts = {.total = 10s}}}) {
          auto r = http::perform(req);
          ASSERT_TRUE(r.ok()) << r.error().text();
          EXPECT_EQ(r->status, 200);
          EXPECT_EQ(r->body, req.method == "HEAD" ? "" : "ok");
          sent.push_back(req.method + (req.url == s.url("/kept") ? " /kept" : " /m"));
        }
      }
    }
    EXPECT_EQ(s.answered(), sent);
  }
}

}  // namespace
}  // namespace rz
