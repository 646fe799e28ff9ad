#pragma once
// A fake storage API on 127.0.0.1 (a port the kernel picks): scripted
// replies by verb and raw request target, and objects served with byte
// ranges.
//
//   rz::fakes::StorageServer s;
//   s.on("POST", "/admin/buckets", StorageServer::Reply::json(R"({"name":"photos"})"));
//   s.on("GET", "/b1/objects", {Reply::status_only(503), Reply::json("{}")});  // in turn, the last repeating
//   s.put_object("/b1/big.bin", bytes);  // GET (ranged or whole) and HEAD
//   ... point the client at s.endpoint() ...
//   EXPECT_EQ(s.verify(), "");
//
// Every request is recorded as it arrived: the raw target with its
// percent-encoding and query, the headers, the body and the client's port
// (distinct ports count connections). A request nobody scripted is answered
// 418 and listed by verify(), as are scripts nobody used.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rz::fakes {

class StorageServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them, if any
    // Held this long before answering (cut short when the fake stops, and
    // given up once its client has gone, as a server that notices).
    std::chrono::milliseconds delay{0};
    // A body that never ends (instead of `body`): this many bytes of "x",
    // then nothing more until the fake stops.
    std::optional<uint64_t> endless_after;
    // Announced as the Content-Length of an endless body; none: chunked.
    std::optional<uint64_t> announced_length;
    // An endless body's connection is closed after its bytes instead of
    // held (a server that broke off mid-body).
    bool close_after_sent = false;
    // No reply at all: the request is read whole, then its connection is
    // closed (a server that broke on it).
    bool none = false;

    // `status` with `body` as application/json.
    static Reply json(std::string body, int status = 200);
    // `status` with `body` as it stands, no Content-Type.
    static Reply text(int status, std::string body = "");
    // `status` with an endless body: `sent` bytes, then the connection held
    // open; chunked, or under a Content-Length of `announced` (which it never
    // reaches). Typed application/octet-stream, so that the bytes go out as
    // they are (cpp-httplib would compress JSON and hold it back).
    static Reply endless(int status, uint64_t sent, std::optional<uint64_t> announced = std::nullopt);
    // As endless, but the connection is closed after the `sent` bytes: a
    // body cut short of its Content-Length, or a chunked one without its end.
    static Reply cut(int status, uint64_t sent, std::optional<uint64_t> announced = std::nullopt);
    // The connection closed once the request is read, with no reply.
    static Reply no_reply();
    Reply&& after(std::chrono::milliseconds d) && {
      delay = d;
      return std::move(*this);
    }
  };

  struct Request {
    std::string method;
    std::string target;  // raw, as sent: "/b1/objects/a%20b/info?x=1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int client_port = 0;

    // The first header of that name (case-insensitive), "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
  };

  StorageServer();
  ~StorageServer();
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string endpoint() const;
  int port() const { return port_; }

  // Replies for `method` (upper case) on `target` (raw, query included),
  // served in turn, the last one repeating. Replaces an earlier script.
  void on(const std::string& method, const std::string& target, std::vector<Reply> replies);
  void on(const std::string& method, const std::string& target, Reply reply) {
    on(method, target, std::vector<Reply>{std::move(reply)});
  }
  // An object at `target` ("/bucket/key", raw): GET answers 200 with the
  // whole of it, or 206 with Content-Range for one "Range: bytes=a-b";
  // HEAD answers its size. A PUT to it replaces the data and answers 200.
  void put_object(const std::string& target, std::string data);
  // The object's data as it stands ("" when none).
  std::string object(const std::string& target) const;

  // Bodies larger than memory. PUTs to `target` are hashed as their bytes
  // arrive, never kept, and answered 200; each is recorded without its body
  // and its outcome kept in hashed_puts(). `on_bytes` (optional) is told the
  // running count of each such body as it arrives, on the server's thread.
  struct HashedPut {
    uint64_t bytes = 0;
    std::string sha256;  // lower-case hex
    // The body arrived whole; false: its client went away first, and a
    // store would have kept nothing.
    bool stored = true;
  };
  void hash_puts(const std::string& target, std::function<void(uint64_t received)> on_bytes = {});
  std::vector<HashedPut> hashed_puts(const std::string& target) const;
  // An object of `size` bytes at `target`, generated as it is served and
  // never held in memory: byte i is generated_byte(i). Served like
  // put_object's (whole, one range, HEAD).
  void generated_object(const std::string& target, uint64_t size);
  static char generated_byte(uint64_t i) { return static_cast<char>((i * 7 + i / 4096) & 0xff); }
  // --- A bucket as a mount sees it ---
  // Answers the API's view of `bucket` from the objects put under
  // "/<bucket>/" (keys percent-decoded): GET /<bucket>/objects lists them in
  // key order with their sizes and `last_modified` (seconds), the first
  // max_keys of them when the query gives it; GET
  // /<bucket>/objects/<key>/info answers one, 404 when there is none.
  // Scripts for those targets win.
  void serve_bucket(const std::string& bucket, int64_t last_modified);
  // Leaves the object at `target` out of listings; lookups still find it.
  void hide_from_listing(const std::string& target);
  // GET and HEAD of the object at `target` answer `status` with an empty
  // body instead of its bytes (0: its bytes again).
  void set_object_status(const std::string& target, int status);
  // GETs of the object at `target` answer only after `delay` (a slow
  // service; 0: at once again).
  void set_object_delay(const std::string& target, std::chrono::milliseconds delay);
  // Every GET of an object answers 200 with the whole of it, Range or not.
  void set_ignore_range(bool on);
  // A broken server: every 206 of an object carries its range's bytes and
  // kOverrun more, under a Content-Length that counts them (OneLength), or
  // under two: the first counts them, the second does not (TwoLengths).
  enum class Overrun { None, OneLength, TwoLengths };
  static constexpr std::string_view kOverrun = "XXXXX";
  void set_range_overrun(Overrun how);

  std::vector<Request> requests() const;
  // Requests with this verb and target.
  std::vector<Request> requests(const std::string& method, const std::string& target) const;
  // Distinct client ports seen: the connections opened.
  size_t connections() const;
  // "" when every request was scripted (or served from an object) and every
  // script used; otherwise one line per problem.
  std::string verify() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace rz::fakes
