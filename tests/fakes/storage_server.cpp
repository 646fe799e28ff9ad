/*
 * Runs an HTTP storage fake on loopback, on cpp-httplib with a 32-thread pool. The constructor
 * sends every verb to State::handle, except PUT, which goes through State::handle_put. handle
 * records each request, then answers from the first source that claims its target: a generated
 * object, a stored object, a (method, target) script, a served bucket's view, and otherwise 418
 * plus a problem line. Every map and setter shares one mutex `mu`. The destructor sets `stopping`
 * and wakes `stopping_cv`, which releases delayed, slowed and endless replies, before it stops the
 * server and joins its thread.
 */
#include "tests/fakes/storage_server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/text.h"
#include "tests/fakes/connections.h"

namespace rz::fakes {
namespace {

// Lower-cases a copy byte by byte for case-insensitive header matching. The cast to unsigned char
// keeps std::tolower defined for bytes above 0x7f.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// The Content-Type travels in `headers`, where handle picks it out and passes it to set_content as
// the type.
StorageServer::Reply StorageServer::Reply::json(std::string body, int status) {
  return Reply{status, std::move(body), {{"Content-Type", "application/json"}}, {}};
}

StorageServer::Reply StorageServer::Reply::text(int status, std::string body) {
  return Reply{status, std::move(body), {}, {}};
}

// An engaged `endless_after`, even of 0, sends handle to serve_endless, and `body` stays empty.
// For example, endless(200, 10, 100) sends ten "x" bytes under Content-Length 100 and then holds
// the connection.
StorageServer::Reply StorageServer::Reply::endless(int status, uint64_t sent,
                                                   std::optional<uint64_t> announced) {
  Reply r{status, "", {{"Content-Type", "application/octet-stream"}}, {}};
  r.endless_after = sent;
  r.announced_length = announced;
  return r;
}

StorageServer::Reply StorageServer::Reply::cut(int status, uint64_t sent, std::optional<uint64_t> announced) {
  Reply r = endless(status, sent, announced);
  r.close_after_sent = true;
  return r;
}

// Only `none` matters here. handle closes the connection before it reads the status or anything
// else.
StorageServer::Reply StorageServer::Reply::no_reply() {
  Reply r;
  r.none = true;
  return r;
}

// Linear scan that returns the first match. A header sent with an empty value also gives "", so
// has_header is what tells presence apart.
std::string StorageServer::Request::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return "";
}

bool StorageServer::Request::has_header(std::string_view name) const {
  const std::string want = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == want; });
}

// Everything below `thread` is read and written only under `mu`. `port` is set once, before the
// listening thread starts.
struct StorageServer::State {
  struct Script {
    std::vector<Reply> replies;
    size_t served = 0;
  };

  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  // Keyed on the exact verb and raw target, query included; `served` counts every use, also past
  // the last reply, and verify() reads it.
  std::map<std::pair<std::string, std::string>, Script> scripts;
  // Shared so a long read needs no lock while it is served.
  std::map<std::string, std::shared_ptr<const std::string>> objects;
  std::vector<Request> requests;
  // Distinct client ports; connections() reports its size.
  std::set<int> ports;
  std::vector<std::string> problems;
  // A bucket as a mount sees it.
  std::map<std::string, int64_t> buckets;  // name -> last_modified
  std::set<std::string> unlisted;
  std::map<std::string, int> object_statuses;
  std::map<std::string, std::chrono::milliseconds> object_delays;
  bool ignore_range = false;
  Overrun overrun = Overrun::None;
  int port = 0;  // the server's

  // ---- Large bodies: hashed PUTs and generated objects ----
  std::map<std::string, std::function<void(uint64_t)>> hashed;  // target -> progress hook (may be empty)
  std::map<std::string, std::vector<HashedPut>> hashed_results;
  std::map<std::string, uint64_t> generated;  // target -> size

  // Every PUT comes here first: bodies of hashed targets are hashed as they
  // arrive; any other body is read whole and handled as before.
  void handle_put(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& content) {
    // The lock is held only long enough to look up the target, because reading the body waits on
    // the network.
    std::unique_lock lock(mu);
    auto found = hashed.find(req.target);
    if (found == hashed.end()) {
      // Unlocked before the body is read, since handle takes `mu` itself. The body is written into
      // the request so that handle records it and serve_object can store it on a PUT.
      lock.unlock();
      std::string body;
      content([&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
      const_cast<httplib::Request&>(req).body = std::move(body);
      handle(req, res);
      return;
    }
    // The hook is copied so that it can run without `mu` held, even if hash_puts replaces the
    // entry meanwhile.
    const auto on_bytes = found->second;
    Request rec{req.method, req.target, {}, {}, req.remote_port};
    for (const auto& [k, v] : req.headers) {
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
        rec.headers.emplace_back(k, v);
      }
    }
    // Recorded before any body byte arrives, so requests() shows an upload that is still in
    // progress.
    requests.push_back(std::move(rec));
    ports.insert(req.remote_port);
    lock.unlock();

    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    uint64_t received = 0;
    // The callback always returns true, so reading stops early only when the connection ends;
    // `whole` then comes back false and is kept as `stored`.
    const bool whole = content([&](const char* data, size_t n) {
      EVP_DigestUpdate(md.get(), data, n);
      received += n;
      // The hook gets the running total, not the chunk: chunks of 4096 and 1000 bytes report 4096,
      // then 5096.
      if (on_bytes) on_bytes(received);
      return true;
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    // Each digest byte becomes two hex digits, high nibble first; 0xab gives "ab", so a SHA-256
    // gives 64 characters.
    static const char* hex = "0123456789abcdef";
    HashedPut put{received, {}, whole};
    for (unsigned int i = 0; i < len; ++i) {
      put.sha256.push_back(hex[digest[i] >> 4]);
      put.sha256.push_back(hex[digest[i] & 15]);
    }
    // The lock is retaken to append the result. The reply is 200 whether or not the body came
    // whole.
    lock.lock();
    hashed_results[req.target].push_back(std::move(put));
    res.status = 200;
  }

  // Called with the lock held. Byte i of the object is generated_byte(i).
  bool serve_generated(const httplib::Request& req, httplib::Response& res) {
    // Checked before `objects`, so a target that is both generated and stored is served as
    // generated.
    auto found = generated.find(req.target);
    if (found == generated.end()) return false;
    if (req.method != "GET" && req.method != "HEAD") {
      problems.push_back("generated object " + req.target + ": unexpected " + req.method);
      res.status = 405;
      return true;
    }
    const uint64_t size = found->second;
    uint64_t first = 0, length = size;
    const std::string range = req.get_header_value("Range");
    if (!range.empty()) {
      unsigned long long a = 0, b = 0;
      char extra = 0;
      // Exactly two numbers must match. "bytes=5-" fills one, and a trailing character fills a
      // third; both are refused with 416, as are a > b and a start at or past the end.
      if (std::sscanf(range.c_str(), "bytes=%llu-%llu%c", &a, &b, &extra) != 2 || a > b || a >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return true;
      }
      first = a;
      // The end is clamped to the last byte. With size 100 and "bytes=90-200", length is min(200,
      // 99) - 90 + 1 = 10, and Content-Range reads "bytes 90-99/100".
      length = std::min<uint64_t>(b, size - 1) - a + 1;
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(first + length - 1) + "/" + std::to_string(size));
    } else {
      res.status = 200;
    }
    res.set_content_provider(static_cast<size_t>(length), "application/octet-stream",
                             [first](size_t offset, size_t n, httplib::DataSink& sink) {
                               char buf[64 * 1024];
                               const size_t chunk = std::min(n, sizeof buf);
                               for (size_t i = 0; i < chunk; ++i) buf[i] = generated_byte(first + offset + i);
                               sink.write(buf, chunk);
                               return true;
                             });
    return true;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Ranges are this fake's business: cpp-httplib would otherwise cut every
    // reply to the Range asked for, scripted ones included.
    const_cast<httplib::Request&>(req).ranges.clear();
    // The record keeps the body, which handle_put set for PUTs it did not hash.
    Request rec{req.method, req.target, {}, req.body, req.remote_port};
    for (const auto& [k, v] : req.headers) {
      // Added by cpp-httplib itself, not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    // Held for the whole dispatch; the serve_* helpers run under it, and waits on `stopping_cv`
    // release it.
    std::unique_lock lock(mu);
    requests.push_back(rec);
    ports.insert(req.remote_port);

    if (serve_generated(req, res)) return;
    if (auto obj = objects.find(req.target); obj != objects.end()) {
      // Only GETs are slowed. Waiting on the condition variable frees `mu` for other requests, and
      // the wait ends early once the fake is stopping.
      if (auto d = object_delays.find(req.target); d != object_delays.end() && req.method == "GET") {
        stopping_cv.wait_for(lock, d->second, [&] { return stopping; });
      }
      serve_object(req, res, obj->second);
      return;
    }
    auto found = scripts.find({req.method, req.target});
    // Scripts win over a bucket's view: the view is consulted only when no script matches.
    if (found == scripts.end() && serve_bucket_view(req, res)) return;
    if (found == scripts.end()) {
      problems.push_back("unscripted request: " + req.method + " " + req.target);
      res.status = 418;
      return;
    }
    Script& s = found->second;
    // The index is clamped to the last reply. With two replies, uses 0, 1 and 2 serve replies 0, 1
    // and 1. `replies` is never empty because on() adds a default.
    const Reply reply = s.replies[std::min(s.served, s.replies.size() - 1)];
    ++s.served;
    if (reply.delay.count() > 0) {
      // A held request whose client has gone frees its thread: the pool is
      // bounded, and callers that give up must not use it up.
      using Clock = std::chrono::steady_clock;
      const auto until = Clock::now() + reply.delay;
      for (;;) {
        // The delay is waited out in slices of at most 50 ms. A 120 ms delay waits 50, 50, then
        // 20; `look == until` marks the last slice, and stopping ends the wait at once.
        const auto look = std::min(until, Clock::now() + std::chrono::milliseconds(50));
        if (stopping_cv.wait_until(lock, look, [&] { return stopping; }) || look == until) break;
        // The connection check runs without `mu`. When the client is gone, the handler returns
        // with `res` untouched.
        lock.unlock();
        const bool gone = accepted_gone(port, req.remote_port);
        lock.lock();
        if (gone) return;
      }
    }
    if (reply.none) {
      close_accepted(port, req.remote_port);
      return;
    }
    res.status = reply.status;
    std::string type;
    // Content-Type is kept apart because set_content and the content providers take the type as an
    // argument; other headers are copied as they stand.
    for (const auto& [k, v] : reply.headers) {
      if (lower(k) == "content-type") {
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    // This tests whether the optional is engaged, not its value, so endless(200, 0) still takes
    // this branch.
    if (reply.endless_after) {
      serve_endless(res, type, *reply.endless_after, reply.announced_length, reply.close_after_sent);
      return;
    }
    // With neither body nor type, only the status and headers go out.
    if (!reply.body.empty() || !type.empty()) res.set_content(reply.body, type.c_str());
  }

  // `sent` bytes of "x", then the connection held until the fake stops, or
  // closed (`close`: a provider that fails ends the connection).
  void serve_endless(httplib::Response& res, const std::string& type, uint64_t sent,
                     std::optional<uint64_t> announced, bool close) {
    // Writes "x" in pieces of at most min(remaining, room, 64 KiB); sent = 100000 goes out as
    // 65536, then 34464. Past `sent`, returning false ends the connection, either at once
    // (`close`) or once the fake is stopping. That wait takes `mu` itself because providers run
    // after handle has released it.
    auto provide = [this, sent, close](uint64_t offset, size_t room, httplib::DataSink& sink) {
      if (offset < sent) {
        const std::string piece(static_cast<size_t>(std::min<uint64_t>({sent - offset, room, 64 * 1024})),
                                'x');
        return sink.write(piece.data(), piece.size());
      }
      if (close) return false;
      std::unique_lock lock(mu);
      stopping_cv.wait(lock, [&] { return stopping; });
      return false;
    };
    if (announced) {
      res.set_content_provider(
          static_cast<size_t>(*announced), type,
          [provide](size_t offset, size_t n, httplib::DataSink& sink) { return provide(offset, n, sink); });
    } else {
      // Chunked replies get no `n` from httplib, so each piece is capped at a fixed 64 KiB.
      res.set_chunked_content_provider(type, [provide](size_t offset, httplib::DataSink& sink) {
        return provide(offset, 64 * 1024, sink);
      });
    }
  }

  bool serve_bucket_view(const httplib::Request& req, httplib::Response& res);

  // Called with the lock held; the data is served after it is released.
  void serve_object(const httplib::Request& req, httplib::Response& res,
                    std::shared_ptr<const std::string>& data) {
    if (req.method == "PUT") {
      // `data` refers to the map entry, so this swaps in the new bytes. Readers already streaming
      // keep the old ones through their own pointer.
      data = std::make_shared<const std::string>(req.body);
      res.status = 200;
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      problems.push_back("object " + req.target + ": unexpected " + req.method);
      res.status = 405;
      return;
    }
    // A set status wins before any range parsing and goes out with an empty body.
    if (auto st = object_statuses.find(req.target); st != object_statuses.end()) {
      res.status = st->second;
      return;
    }
    // This copy keeps the bytes alive after `mu` is released and after any PUT that replaces them.
    std::shared_ptr<const std::string> bytes = data;
    const size_t size = bytes->size();
    size_t first = 0, length = size;
    // With ignore_range the Range header is ignored, so every GET is answered 200 with all the
    // bytes.
    const std::string range = ignore_range ? "" : req.get_header_value("Range");
    if (!range.empty()) {
      // One "bytes=a-b" range, b clamped to the end; anything else is refused.
      unsigned long long a = 0, b = 0;
      char extra = 0;
      if (std::sscanf(range.c_str(), "bytes=%llu-%llu%c", &a, &b, &extra) != 2 || a > b || a >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      first = static_cast<size_t>(a);
      length = static_cast<size_t>(std::min<unsigned long long>(b, size - 1) - a + 1);
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                          std::to_string(first + length - 1) + "/" + std::to_string(size));
    } else {
      res.status = 200;
    }
    // Reached only for an empty object without Range, since any range on size 0 fails `a >= size`
    // with 416.
    if (length == 0) {
      // httplib calls a provider of no bytes for ever.
      res.set_content("", "application/octet-stream");
      return;
    }
    // Overruns apply only to 206 replies; a whole-object 200 is never padded.
    if (res.status == 206 && overrun != Overrun::None) {
      serve_overrun(res, std::string(*bytes, first, length) + std::string(kOverrun));
      return;
    }
    res.set_content_provider(length, "application/octet-stream",
                             [bytes, first](size_t offset, size_t n, httplib::DataSink& sink) {
                               sink.write(bytes->data() + first + offset, n);
                               return true;
                             });
  }

  // `body`, the range's bytes and the overrun, under the Content-Length(s)
  // of `overrun`.
  void serve_overrun(httplib::Response& res, std::string body) {
    // For a 10-byte range, OneLength announces 15. TwoLengths sends an explicit Content-Length of
    // 15 and gives the provider 10, which yields the second header.
    const size_t range = body.size() - kOverrun.size();
    size_t announced = body.size();
    if (overrun == Overrun::TwoLengths) {
      // cpp-httplib adds its own after this one.
      res.set_header("Content-Length", std::to_string(body.size()));
      announced = range;
    }
    res.set_content_provider(announced, "application/octet-stream",
                             [body = std::move(body)](size_t offset, size_t, httplib::DataSink& sink) {
                               // All of it at once, past the length announced last.
                               return offset == 0 && sink.write(body.data(), body.size());
                             });
  }
};

// --- A bucket as a mount sees it ---

// Called with the lock held: true when `req` is a listing or lookup of a
// served bucket, answered.
bool StorageServer::State::serve_bucket_view(const httplib::Request& req, httplib::Response& res) {
  // Only GETs of a bucket's "/<bucket>/objects" prefix are considered; a prefix hit that is
  // neither a listing nor "/<key>/info" falls through with false.
  if (req.method != "GET") return false;
  for (const auto& [bucket, modified] : buckets) {
    const std::string base = "/" + bucket + "/objects";
    if (req.target.rfind(base, 0) != 0) continue;
    const std::string rest = req.target.substr(base.size());
    const std::string prefix = "/" + bucket + "/";
    // Size and lastModified are sent as JSON strings, not numbers.
    auto info = [&, modified = modified](const std::string& key, size_t size) {
      return nlohmann::json{{"bucket", bucket},
                            {"key", key},
                            {"size", std::to_string(size)},
                            {"lastModified", std::to_string(modified)}};
    };
    if (rest.empty() || rest[0] == '?') {
      // Of a query only max_keys counts: at most that many, the first by key.
      size_t most = SIZE_MAX;
      if (const auto at = rest.find("max_keys="); at != std::string::npos) {
        most = std::strtoul(rest.c_str() + at + 9, nullptr, 10);
      }
      // Keyed by the decoded key, which sorts the listing and merges targets that decode alike;
      // the later one in target order supplies the size.
      std::map<std::string, size_t> keys;
      for (const auto& [target, data] : objects) {
        if (target.rfind(prefix, 0) == 0 && unlisted.count(target) == 0) {
          keys[text::percent_decoded(target.substr(prefix.size()))] = data->size();
        }
      }
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [key, size] : keys) {
        if (list.size() >= most) break;
        list.push_back(info(key, size));
      }
      res.status = 200;
      res.set_content(nlohmann::json{{"objects", list}, {"keyCount", list.size()}}.dump(),
                      "application/json");
      return true;
    }
    const std::string suffix = "/info";
    // The rest must be "/<key>/info" with a non-empty key; "/a/info" (7 characters) passes,
    // "//info" (6) does not. The key is the text between the leading "/" and "/info".
    if (rest.size() <= 1 + suffix.size() || rest[0] != '/' ||
        rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    const std::string key = text::percent_decoded(rest.substr(1, rest.size() - 1 - suffix.size()));
    // Lookups ignore `unlisted`; the first target, in map order, whose decoded key matches
    // answers.
    for (const auto& [target, data] : objects) {
      if (target.rfind(prefix, 0) == 0 && text::percent_decoded(target.substr(prefix.size())) == key) {
        res.status = 200;
        res.set_content(info(key, data->size()).dump(), "application/json");
        return true;
      }
    }
    res.status = 404;
    res.set_content(R"({"code":5,"message":"object not found"})", "application/json");
    return true;
  }
  return false;
}

// Each setter below takes `mu`, so the change applies from the next request the handlers look at.
void StorageServer::serve_bucket(const std::string& bucket, int64_t last_modified) {
  std::lock_guard lock(state_->mu);
  state_->buckets[bucket] = last_modified;
}

void StorageServer::hide_from_listing(const std::string& target) {
  std::lock_guard lock(state_->mu);
  state_->unlisted.insert(target);
}

void StorageServer::set_object_status(const std::string& target, int status) {
  std::lock_guard lock(state_->mu);
  // 0 removes the override, so the object's bytes are served again.
  if (status == 0) {
    state_->object_statuses.erase(target);
  } else {
    state_->object_statuses[target] = status;
  }
}

void StorageServer::set_object_delay(const std::string& target, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  if (delay.count() == 0) {
    state_->object_delays.erase(target);
  } else {
    state_->object_delays[target] = delay;
  }
}

void StorageServer::set_ignore_range(bool on) {
  std::lock_guard lock(state_->mu);
  state_->ignore_range = on;
}

void StorageServer::set_range_overrun(Overrun how) {
  std::lock_guard lock(state_->mu);
  state_->overrun = how;
}

StorageServer::StorageServer() : state_(std::make_shared<State>()) {
  auto* st = state_.get();
  // The raw State pointer stays valid because the destructor joins the server thread before
  // `state_` is released.
  auto handler = [st](const httplib::Request& req, httplib::Response& res) { st->handle(req, res); };
  st->server.Get(".*", handler);
  st->server.Post(".*", handler);
  st->server.Put(".*", handler);
  st->server.Patch(".*", handler);
  st->server.Delete(".*", handler);
  st->server.Options(".*", handler);
  // Clients keep their connections: never close one after a count of requests.
  st->server.set_keep_alive_max_count(1000000);
  // Small replies go out at once, not after the client's delayed acknowledgement.
  st->server.set_tcp_nodelay(true);
  // A thread serves one kept-alive connection at a time: room for a mount's
  // reads held by a silent object beside its lookups.
  st->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  st->server.set_payload_max_length(size_t{1} << 31);
  // PUT bodies are read by handle_put (hashed ones may exceed any memory).
  st->server.Put(".*", [st](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& content) { st->handle_put(req, res, content); });
  // This later value replaces the limit set above, so hashed PUTs of any length are accepted.
  st->server.set_payload_max_length(std::numeric_limits<size_t>::max());
  port_ = st->server.bind_to_any_port("127.0.0.1");
  st->port = port_;
  // Listening runs on its own thread; the constructor then polls every millisecond until the
  // server reports running, so endpoint() is usable once it returns.
  st->thread = std::thread([st] { st->server.listen_after_bind(); });
  while (!st->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Order matters: `stopping` is set under `mu` and the waiters are woken before the server stops,
// or delayed and endless replies would hold their threads and the join would wait on them.
StorageServer::~StorageServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->stopping_cv.notify_all();
  state_->server.stop();
  shutdown_accepted(port_);
  if (state_->thread.joinable()) state_->thread.join();
}

std::string StorageServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

// An empty script becomes a single 200. Replacing a script also resets its `served` count to 0.
void StorageServer::on(const std::string& method, const std::string& target, std::vector<Reply> replies) {
  if (replies.empty()) replies.push_back(Reply::text(200));
  std::lock_guard lock(state_->mu);
  state_->scripts[{method, target}] = State::Script{std::move(replies), 0};
}

void StorageServer::put_object(const std::string& target, std::string data) {
  std::lock_guard lock(state_->mu);
  state_->objects[target] = std::make_shared<const std::string>(std::move(data));
}

std::string StorageServer::object(const std::string& target) const {
  std::lock_guard lock(state_->mu);
  auto found = state_->objects.find(target);
  // A copy of the bytes; a missing object and an empty one both give "".
  return found == state_->objects.end() ? "" : *found->second;
}

// Takes effect only for PUTs, which all pass through handle_put. An empty hook is stored as is and
// skipped when bytes arrive.
void StorageServer::hash_puts(const std::string& target, std::function<void(uint64_t)> on_bytes) {
  std::lock_guard lock(state_->mu);
  state_->hashed[target] = std::move(on_bytes);
}

std::vector<StorageServer::HashedPut> StorageServer::hashed_puts(const std::string& target) const {
  std::lock_guard lock(state_->mu);
  auto found = state_->hashed_results.find(target);
  return found == state_->hashed_results.end() ? std::vector<HashedPut>{} : found->second;
}

void StorageServer::generated_object(const std::string& target, uint64_t size) {
  std::lock_guard lock(state_->mu);
  state_->generated[target] = size;
}

// A copy, in the order the handlers recorded the requests.
std::vector<StorageServer::Request> StorageServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<StorageServer::Request> StorageServer::requests(const std::string& method,
                                                            const std::string& target) const {
  std::lock_guard lock(state_->mu);
  std::vector<Request> out;
  for (const auto& r : state_->requests) {
    if (r.method == method && r.target == target) out.push_back(r);
  }
  return out;
}

size_t StorageServer::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->ports.size();
}

// Recorded problems come first, then every script with `served` still 0, in (method, target)
// order.
std::string StorageServer::verify() const {
  std::lock_guard lock(state_->mu);
  std::string problems;
  for (const std::string& p : state_->problems) problems += p + "\n";
  for (const auto& [key, script] : state_->scripts) {
    if (script.served == 0) problems += "unused script: " + key.first + " " + key.second + "\n";
  }
  return problems;
}

}  // namespace rz::fakes
