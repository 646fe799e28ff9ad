/*
 * Builds HTTP/2 frames byte by byte and runs a loopback server. The server hands each finished
 * request stream to a test's callback and writes back whatever bytes the callback returns. The h2
 * helpers build on each other: headers and data wrap their payloads with frame, and the grpc_*
 * helpers wrap headers. The constructor opens the socket and starts accept_loop, which starts one
 * serve thread per connection. The destructor stops accepting first, then shuts every socket still
 * in clients_, then joins those threads. The counters are atomics that all connection threads
 * update.
 */
#include "tests/fakes/h2_raw_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "tests/fakes/raw_server.h"

namespace rz::fakes {

namespace h2 {
namespace {

// The largest DATA payload per frame. It equals the HTTP/2 default SETTINGS_MAX_FRAME_SIZE, and
// the server never raises that default because its own SETTINGS frame is empty.
constexpr size_t kMaxFrame = 16384;

// Appends the low `bytes` bytes of v, most significant first; put_uint(out, 300, 3) appends 00 01
// 2C.
void put_uint(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// An HPACK integer with an n-bit prefix (the prefix's other bits in `first`).
void put_hpack_int(std::string& out, uint8_t first, int bits, size_t v) {
  // With a 7-bit prefix, max is 127. A value of 127 or more fills the prefix, and the remainder
  // follows in 7-bit groups, low group first, with 0x80 set on all but the last. For example, 300
  // leaves 173 and encodes as 7F AD 01.
  const size_t max = (size_t{1} << bits) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

// The 9-byte header holds a 24-bit payload length, the type, the flags, and the stream id with its
// reserved top bit masked off.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  put_uint(out, payload.size(), 3);
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put_uint(out, stream & 0x7fffffff, 4);
  return out + payload;
}

std::string headers(uint32_t stream, const Headers& fields, bool end_stream) {
  std::string block;
  for (const auto& [name, value] : fields) {
    // Both lengths below are written with the 0x80 Huffman bit clear, so the name and value go out
    // as raw bytes.
    block.push_back('\0');  // a literal, not indexed, its name new
    put_hpack_int(block, 0, 7, name.size());
    block += name;
    put_hpack_int(block, 0, 7, value.size());
    block += value;
  }
  // Type 1 is HEADERS. END_HEADERS (0x4) is always set because the whole block fits in this one
  // frame; END_STREAM (0x1) is set only on request.
  return frame(1, static_cast<uint8_t>(0x4 | (end_stream ? 0x1 : 0)), stream, block);
}

// Splits the bytes into frames of at most kMaxFrame, for example 40000 bytes as 16384, 16384 and
// 7232. Because of the do-while, empty input still yields one empty DATA frame, so data(s, "",
// true) can end a stream.
std::string data(uint32_t stream, const std::string& bytes, bool end_stream) {
  std::string out;
  size_t at = 0;
  do {
    const size_t n = std::min(kMaxFrame, bytes.size() - at);
    const bool last = at + n == bytes.size();
    out += frame(0, last && end_stream ? 0x1 : 0, stream, bytes.substr(at, n));
    at += n;
  } while (at < bytes.size());
  return out;
}

std::string rst_stream(uint32_t stream, uint32_t code) {
  std::string p;
  put_uint(p, code, 4);
  return frame(3, 0, stream, p);
}

// GOAWAY always goes on stream 0 and carries no debug data after the last stream id and the error
// code.
std::string goaway(uint32_t last_stream, uint32_t code) {
  std::string p;
  put_uint(p, last_stream, 4);
  put_uint(p, code, 4);
  return frame(7, 0, 0, p);
}

// A gRPC length-prefixed message: "ab" becomes 00 00 00 00 02 'a' 'b'.
std::string grpc_message(const std::string& bytes, bool compressed) {
  std::string out(1, compressed ? '\1' : '\0');
  put_uint(out, bytes.size(), 4);
  return out + bytes;
}

std::string grpc_head(uint32_t stream, const Headers& extra) {
  Headers fields{{":status", "200"}, {"content-type", "application/grpc"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  // The head leaves the stream open so that DATA and trailers can follow.
  return headers(stream, fields, false);
}

std::string grpc_trailers(uint32_t stream, int status, const std::string& message) {
  Headers fields{{"grpc-status", std::to_string(status)}};
  if (!message.empty()) fields.emplace_back("grpc-message", message);
  return headers(stream, fields, true);
}

}  // namespace h2

namespace {

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of SIGPIPE. A zero-byte send also counts as failure.
bool write_all(int c, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(c, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A big-endian read; the caller must first check that `at + bytes` bytes are present.
uint32_t get_uint(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

}  // namespace

H2RawServer::H2RawServer(Answer answer, H2Options options) : answer_(std::move(answer)), options_(options) {
  // port_ is set before the acceptor starts, so target() is valid as soon as construction returns.
  fd_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

H2RawServer::~H2RawServer() {
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  // The acceptor is joined before clients_ is walked, so no connection can be added after that
  // shutdown pass.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(fd_);
}

void H2RawServer::accept_loop() {
  for (;;) {
    const int c = ::accept(fd_, nullptr, nullptr);
    // A connection that arrives while the server is stopping is closed unserved.
    if (c < 0 || stopping_) {
      if (c >= 0) ::close(c);
      return;
    }
    ++connections_;
    std::lock_guard lock(mu_);
    clients_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

// Sends an empty SETTINGS frame first unless the server is silent. It then polls in 50 ms steps so
// that stopping_ and the keepalive timers are checked even while the client is quiet.
void H2RawServer::serve(int c) {
  using Clock = std::chrono::steady_clock;
  std::string in;
  bool preface_read = false;
  bool reading = true;
  bool pinging = false;
  Clock::time_point next_ping{}, ping_sent{};
  bool ping_out = false;
  std::set<uint32_t> streams;
  char buf[65536];
  auto done = [&] {
    // An orderly close: what the client sent last is read, so the kernel
    // ends the connection with FIN, not a reset.
    ::shutdown(c, SHUT_WR);
    // Drains for at most 20 polls (about a second), stopping at EOF or on shutdown. It then drops
    // c from clients_ under mu_, so the destructor does not shut a descriptor that is already
    // closed.
    for (int i = 0; i < 20 && !stopping_; ++i) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
    }
    std::lock_guard lock(mu_);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
    ::close(c);
  };
  if (!options_.silent && !write_all(c, h2::frame(4, 0, 0, ""))) return done();
  while (!stopping_) {
    pollfd p{c, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    // Keepalive starts only after the first answered request. Only one PING is outstanding at a
    // time, and its timeout is checked before a new one is sent.
    if (pinging) {
      const auto now = Clock::now();
      if (ping_out && now - ping_sent > std::chrono::milliseconds(options_.ping_timeout_ms)) {
        ping_unanswered_ = true;
        break;
      }
      if (!ping_out && now >= next_ping) {
        // A PING payload must be exactly 8 bytes, and "keepaliv" has 8 characters.
        if (!write_all(c, h2::frame(6, 0, 0, "keepaliv"))) break;
        ping_out = true;
        ping_sent = now;
      }
    }
    // Once reading is false, the timers still run but nothing more is read, so the client's frames
    // and PINGs go unanswered.
    if (ready <= 0 || !reading) continue;
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    // This counts the bytes of silent connections and the preface too.
    received_ += static_cast<size_t>(n);
    if (options_.silent) continue;
    in.append(buf, static_cast<size_t>(n));
    if (!preface_read) {
      // The 24-byte client preface is skipped without being checked. Nothing is parsed until all
      // 24 bytes have arrived.
      if (in.size() < 24) continue;
      in.erase(0, 24);
      preface_read = true;
    }
    bool closing = false;
    // Parses every whole frame in the buffer; a partial frame waits in `in` for the next recv.
    while (in.size() >= 9) {
      const uint32_t length = get_uint(in, 0, 3);
      if (in.size() < 9 + length) break;
      const auto type = static_cast<uint8_t>(in[3]);
      const auto flags = static_cast<uint8_t>(in[4]);
      const uint32_t stream = get_uint(in, 5, 4) & 0x7fffffff;
      const std::string payload = in.substr(9, length);
      in.erase(0, 9 + length);
      // SETTINGS frames are acknowledged; SETTINGS ACKs fall through and are ignored.
      if (type == 4 && !(flags & 0x1)) {
        if (!write_all(c, h2::frame(4, 0x1, 0, ""))) closing = true;
      } else if (type == 6 && !(flags & 0x1)) {
        if (options_.answer_pings && !write_all(c, h2::frame(6, 0x1, 0, payload))) closing = true;
      } else if (type == 6) {
        if (ping_out) next_ping = Clock::now() + std::chrono::milliseconds(options_.ping_every_ms);
        ping_out = false;
      } else if (type == 1 && stream != 0 && streams.insert(stream).second) {
        ++requests_;
      }
      // A request is whole at its END_STREAM (gRPC's always has a body).
      if ((type == 0 || type == 1) && (flags & 0x1) && stream != 0) {
        // number is the total across all connections at this moment, not this connection's count.
        const H2Reply reply = answer_(H2Request{stream, requests_.load()});
        if (!write_all(c, reply.bytes)) closing = true;
        // The sleep blocks this connection's thread, so nothing is read or answered meanwhile.
        if (reply.later_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.later_ms));
        if (!write_all(c, reply.later) || reply.close) closing = true;
        if (!reply.keep_serving) reading = false;
        if (options_.ping_every_ms > 0 && !pinging) {
          pinging = true;
          next_ping = Clock::now() + std::chrono::milliseconds(options_.ping_every_ms);
        }
      }
      if (closing) break;
    }
    if (closing) break;
  }
  done();
}

}  // namespace rz::fakes
