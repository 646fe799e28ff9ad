#pragma once
// An HTTP/2 server that writes whatever frames a test gives it, for replies
// no gRPC server would write: an HTTP error head, a reset stream before the
// head, GOAWAY, a connection closed after the request, compressed messages.
// It counts the requests it was sent (streams opened), whoever the client.
//
//   rz::fakes::H2RawServer s([](const H2Request& r) {
//     return H2Reply{h2::headers(r.stream, {{":status", "404"}}, true)};
//   });
//   ... point the client at s.target() ...
//   EXPECT_EQ(s.requests(), 1);
//
// It answers the client's SETTINGS and PINGs (unless told not to) and
// decodes nothing of the request but its frames.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rz::fakes {

namespace h2 {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One frame, its payload as given.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);
// A HEADERS frame; the block is HPACK literals, nothing indexed or Huffman-coded.
std::string headers(uint32_t stream, const Headers& fields, bool end_stream);
std::string data(uint32_t stream, const std::string& bytes, bool end_stream);
std::string rst_stream(uint32_t stream, uint32_t code);
std::string goaway(uint32_t last_stream, uint32_t code);
// A gRPC message: its flag, its length, its bytes.
std::string grpc_message(const std::string& bytes, bool compressed = false);
// gRPC's reply head (status 200, application/grpc) with `extra` fields.
std::string grpc_head(uint32_t stream, const Headers& extra = {});
// gRPC's trailers: grpc-status and, where given, grpc-message.
std::string grpc_trailers(uint32_t stream, int status, const std::string& message = "");

}  // namespace h2

struct H2Request {
  uint32_t stream = 0;
  int number = 0;  // 1 for the first request the server was sent
};

struct H2Reply {
  std::string bytes;         // written as they are
  bool close = false;        // then the connection is closed
  bool keep_serving = true;  // else nothing more is read (no PING answered)
  // Written a while after `bytes` (before any close), so that a client
  // has taken what came first.
  std::string later;
  int later_ms = 0;
};

struct H2Options {
  bool silent = false;  // accepts and never writes a byte
  bool answer_pings = true;
  // PINGs sent every interval once a request is answered; the connection
  // is closed when one is not answered within `ping_timeout`.
  int ping_every_ms = 0;
  int ping_timeout_ms = 0;
};

class H2RawServer {
 public:
  using Answer = std::function<H2Reply(const H2Request&)>;
  explicit H2RawServer(Answer answer, H2Options options = {});
  ~H2RawServer();
  H2RawServer(const H2RawServer&) = delete;
  H2RawServer& operator=(const H2RawServer&) = delete;

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int requests() const { return requests_; }
  int connections() const { return connections_; }
  // Bytes the clients sent, all connections together.
  size_t received() const { return received_; }
  // Whether a connection was closed because a PING went unanswered.
  bool ping_unanswered() const { return ping_unanswered_; }

 private:
  void accept_loop();
  void serve(int c);

  Answer answer_;
  H2Options options_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<size_t> received_{0};
  std::atomic<bool> ping_unanswered_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace rz::fakes
