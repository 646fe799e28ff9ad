#pragma once
// perform()'s pool of idle libcurl handles. A handle keeps, in a cache of
// its own, the connections its requests left alive: to every origin its
// hops went to, since a redirect to another origin leaves one there too.
// The pool knows each handle by those origins, so that a request takes one
// that holds a connection to its origin whatever origin that handle's last
// hop ended at, and keeps few idle connections to any one origin. The
// choices are plain functions of what the pool knows (choose,
// crowded_out), so that they can be checked without a server. Only for
// src/rpc.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpc/curl_api.h"

namespace rz::http::detail {

// An easy handle and the multi handle perform() drives it in. The multi
// handle's cache holds the connections the easy handle's transfers left
// alive, so the two are made, pooled and closed together. Between
// transfers the easy handle stays in its multi handle until it is pooled:
// libcurl tells its last connection only there.
struct Pooled {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
};
// A pair around `curl` (taken over: closed where no multi handle can be
// made, and then {}).
Pooled with_multi(CURL* curl);
// Closes both, with the connections they keep.
void close_pooled(Pooled p);

// The connection a handle's last transfer left alive, if any (asked while
// the handle is in its multi handle).
struct LastConnection {
  curl_socket_t fd = CURL_SOCKET_BAD;
  bool http2 = false;
};
LastConnection last_connection(CURL* c);

// What a handle's last connection is fit for, looked at without reading it.
enum class Fitness : uint8_t {
  Gone,     // none kept; closed by its server; or HTTP/1 with bytes
            // waiting after its last reply (a body that ran past its
            // length, say), which would be read as the next reply: libcurl
            // checks a kept plain connection this way, but reuses a TLS one
            // with bytes waiting
  Waiting,  // HTTP/2 with frames waiting: its server may send them at any
            // time (PING, SETTINGS), and libcurl reads and acts on them
            // before it reuses the connection, giving it up where its server
            // is leaving (GOAWAY)
  Ready,    // nothing waiting
};
Fitness fitness(const LastConnection& last);

// How a request's handle comes from the pool, and so how it goes back.
enum class Connection : uint8_t {
  Kept,  // it takes an idle handle whose connection may serve it
  New,   // a handle of its own, with no connection (a request that is not
         // idempotent); the connection it opens is to take the place of
         // the idle ones to its origin
};

// Idle connections to one origin a pool keeps, however many requests to it
// ran at once: a session of calls one after another needs one, and a
// connection opened by a POST may wait beside the one it is to replace.
// Many readers at once open more, which are closed as they come back
// rather than held for a burst that may not come again.
inline constexpr size_t kMaxIdlePerOrigin = 2;
// Origins a handle is known by: libcurl keeps up to 5 connections in a
// handle's cache, and a request's redirects rarely cross more origins.
inline constexpr size_t kMaxOriginsPerHandle = 5;

// What the pool's choices see of an idle handle.
struct IdleFacts {
  // The origins whose connections its cache may hold, the one its last hop
  // went to last: the only one whose connection can be looked at.
  std::vector<std::string> origins;
  // Its last connection was opened by a request that could take no kept
  // one (Connection::New), to take the place of the others idle to the
  // origin its last hop went to. Coming back, it closes the older handles
  // so marked whose last hop went there too and that hold no origin it
  // does not (crowded_out). Where it is taken for a request to that
  // origin, the others that hold that origin alone are closed; where
  // another is taken for one, it is closed if it holds that origin alone
  // (choose).
  bool replaces = false;

  bool holds(const std::string& origin) const;
  const std::string& last() const;
};

// `held` (a handle's origins, newest last) with the origins of a
// transfer's hops added in order, each moved last, the oldest dropped
// beyond kMaxOriginsPerHandle.
std::vector<std::string> with_hops(std::vector<std::string> held, const std::vector<std::string>& hops);

// Which idle handle a request to `origin` takes, and which are closed on the
// way. Of the handles that hold a connection to `origin`, those that hold
// connections to other origins too come first (a request's redirects often
// lead where an earlier one's did); of either kind, the newest whose last
// hop went to `origin` and whose connection is ready, else the newest with
// frames waiting, else the newest that holds it from an earlier hop
// (libcurl checks that one as it reuses it, and a hop that meets it left
// goes once more on a new one). Else the newest of any origin whose last
// connection is not gone. Handles looked at and found gone are closed, and
// so are those the one taken replaces or that were to replace it
// (IdleFacts::replaces). `fit(i)` looks at handle i's last connection.
struct Choice {
  std::optional<size_t> take;
  std::vector<size_t> close;  // ascending
};
Choice choose(const std::vector<IdleFacts>& idle, const std::string& origin,
              const std::function<Fitness(size_t)>& fit);

// Which idle handles are closed once the last of `idle` has come back:
// where it replaces (IdleFacts::replaces), the older ones marked alike
// whose last hop went where its did and that hold no origin it does not;
// then, for each origin it holds, the oldest of those holding one to it
// beyond `cap(origin)`.
std::vector<size_t> crowded_out(const std::vector<IdleFacts>& idle,
                                const std::function<size_t(const std::string&)>& cap);

// Idle handles, reused after curl_easy_reset (which keeps their live
// connections, so that a run of requests to one server stays on one
// connection). A handle comes back only where its last connection is not
// gone: one whose last is gone may still hold connections to the origins
// of earlier hops, but the pool judges a handle by its last connection,
// the only one it can look at. At most kMaxIdle are kept (the one idle the
// longest goes first), and to each origin no more than kMaxIdlePerOrigin.
// Thread-safe.
class HandlePool {
 public:
  // A handle for a request to `origin`, out of its multi handle; `held`
  // is set to the origins its cache may hold connections to (none for a
  // new handle). Null where libcurl cannot make one.
  Pooled take(const std::string& origin, Connection connection, std::vector<std::string>& held);

  // Gives back a handle taken for a request (still in its multi handle, or
  // never added); `held` is what take() said, with the origins of the
  // request's hops (with_hops).
  void give_back(Pooled p, Connection connection, std::vector<std::string> held);

  // Closes a handle taken for a request, with its connections.
  void close(Pooled p);

 private:
  struct Idle {
    Pooled handle;
    LastConnection last;  // owned by the handle's multi handle
    IdleFacts facts;
  };
  // What the choices see of idle_, in its order. Under mu_.
  std::vector<IdleFacts> facts() const;
  // Takes the handles at `at` (ascending) out of idle_, the others keeping
  // their order; returns them in the order of `at`. Under mu_.
  std::vector<Idle> remove(const std::vector<size_t>& at);

  std::mutex mu_;
  std::vector<Idle> idle_;  // the one idle the longest first
};

}  // namespace rz::http::detail
