#pragma once
// Servers that speak raw bytes on 127.0.0.1, for replies no HTTP library
// would write: odd status lines and line ends, bodies that run past their
// length, stray bytes after a reply, trickles.
//
//   rz::fakes::RawServer s({"http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
//   ... point the client at s.url("/k") ...
//   EXPECT_EQ(s.requests(), 1);
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rz::fakes {

// A listening socket on 127.0.0.1, on a port the kernel picked (set in
// `port`). Throws std::system_error when none can be made.
int listen_on_loopback(int& port);

// A request read whole from `c` (its body by its Content-Length); "" when
// the client closed the connection first.
std::string read_request(int c);

// Each reply followed by that many bytes of "t", one per interval.
struct Trickle {
  int bytes = 0;
  std::chrono::milliseconds every{0};
};
// Answers each request (read whole: its head, and its body by its
// Content-Length) with what `answer` makes of it (nullopt: closes the
// connection with no reply), for as long as the client keeps the connection
// (or up to `per_connection` requests), every reply but the last ending in
// `late`: bytes written after the body, that come once the next request is
// in (after any look the client takes at a quiet connection).
struct Answers {
  std::function<std::optional<std::string>(const std::string& request)> answer;
  std::string late;
  size_t per_connection = 0;  // 0: no limit
};

// Serves one connection at a time. With `replies`, answers the requests on
// each connection with them in turn, as raw bytes, then closes the
// connection (with a trickle after each); or as `answers` says.
class RawServer {
 public:
  explicit RawServer(std::vector<std::string> replies, Trickle trickle = {});
  explicit RawServer(Answers answers);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // Writes `bytes` on the connection being served, now; false when none is
  // or the write failed.
  bool send_now(const std::string& bytes);

 private:
  void start();
  void serve();

  std::vector<std::string> replies_;
  Trickle trickle_;
  Answers answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int client_ = -1;  // the connection being served
  std::thread thread_;
};

}  // namespace rz::fakes
