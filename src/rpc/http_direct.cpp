// Direct GETs: libcurl opens the connection, the HTTP/1.1 exchange on it is
// spoken here, so the body lands where the caller wants it.
#include "rpc/http_direct.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "core/text.h"
#include "core/thread.h"
#include "rpc/coro.h"
#include "rpc/handle_pool.h"
#include "rpc/http_common.h"

namespace rz::http {
namespace {

using namespace detail;
using Clock = std::chrono::steady_clock;
using rpc::coro::Task;
namespace coro = rpc::coro;

// A thread on which direct GETs of get_into_async() wait: one poll over
// every connection they wait on, each GET resumed where it waits once its
// own descriptors are ready or its time is up. Where many GETs run at once
// a few loops share them, so that their work (receiving the bodies, and
// what their callers do at their end) spreads over a few processors; GETs
// one after another keep to one, whose caches are warm. A loop's thread
// starts with its first GET and ends once it has had none for a while, so
// that threads go back to their idle figure.
class WaitLoop {
 public:
  // The loop for a new GET, which holds it until release(): the one with
  // the fewest GETs, the first of those.
  static WaitLoop& take() {
    // As many loops as the processors this process may run on, at most.
    static const unsigned count = std::clamp(platform::usable_cpus(), 1u, kMaxLoops);
    static WaitLoop* const loops = new WaitLoop[kMaxLoops];  // outlive every GET
    WaitLoop* least = &loops[0];
    for (unsigned i = 1; i < count; ++i) {
      if (loops[i].gets_.load(std::memory_order_relaxed) < least->gets_.load(std::memory_order_relaxed)) {
        least = &loops[i];
      }
    }
    least->gets_.fetch_add(1, std::memory_order_relaxed);
    return *least;
  }
  void release() { gets_.fetch_sub(1, std::memory_order_relaxed); }

  // Resumes `h` on the loop's thread once one of `fds` is ready (their
  // revents set) or `timeout_ms` (negative: none) has passed; `*ready` is
  // poll's count. False (errno set) where the loop's thread cannot start.
  bool add(pollfd* fds, int n, int timeout_ms, std::coroutine_handle<> h, int* ready) {
    const Clock::time_point until =
        timeout_ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::lock_guard lock(mu_);
    if (!running_) {
      if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      // Signals stay with the threads that handle them.
      const auto run = [](void* self) -> void* {
        static_cast<WaitLoop*>(self)->run();
        return nullptr;
      };
      if (wake_fd_ < 0 || !core::start_detached(run, this)) {
        errno = wake_fd_ < 0 ? errno : EAGAIN;
        return false;
      }
      running_ = true;
    }
    added_.push_back({fds, n, until, h, ready});
    // A GET the loop's own thread resumed is seen before the next poll:
    // only another thread's must wake it.
    if (serving_ != this) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t w = ::write(wake_fd_, &one, sizeof one);
    }
    return true;
  }

 private:
  static constexpr unsigned kMaxLoops = 4;

  // A loop's thread with no GET for this long ends.
  static constexpr auto kIdle = core::kIdleLinger;

  struct Waiter {
    pollfd* fds;
    int n;
    Clock::time_point until;
    std::coroutine_handle<> h;
    int* ready;
  };

  void run() {
    serving_ = this;
    std::vector<Waiter> waiting;
    std::vector<pollfd> set;
    std::vector<std::coroutine_handle<>> due;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        waiting.insert(waiting.end(), added_.begin(), added_.end());
        added_.clear();
      }
      set.assign(1, pollfd{wake_fd_, POLLIN, 0});
      std::optional<Clock::time_point> next;
      for (const Waiter& w : waiting) {
        for (int i = 0; i < w.n; ++i) set.push_back({w.fds[i].fd, w.fds[i].events, 0});
        if (!next || w.until < *next) next = w.until;
      }
      int timeout = static_cast<int>(std::chrono::milliseconds(kIdle).count());
      if (next) {
        timeout = static_cast<int>(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count(), 0, INT_MAX));
      }
      const int got = ::poll(set.data(), set.size(), timeout);
      if (got < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (pollfd& p : set) p.revents = 0;
      }
      if (got == 0 && waiting.empty()) {
        // Idle: the thread ends, unless a GET came meanwhile (add() starts
        // another once this one has said so).
        std::lock_guard lock(mu_);
        if (added_.empty()) {
          running_ = false;
          return;
        }
        continue;
      }
      if (set[0].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
      }
      const Clock::time_point now = Clock::now();
      size_t at = 1;
      size_t kept = 0;
      due.clear();
      for (const Waiter& w : waiting) {
        int count = 0;
        for (int i = 0; i < w.n; ++i, ++at) {
          w.fds[i].revents = set[at].revents;
          if (set[at].revents != 0) ++count;
        }
        if (count == 0 && now < w.until) {
          waiting[kept++] = w;
          continue;
        }
        *w.ready = count;
        due.push_back(w.h);
      }
      waiting.resize(kept);
      for (const auto h : due) h.resume();
    }
  }

  static thread_local WaitLoop* serving_;  // the loop this thread runs, if any
  std::atomic<unsigned> gets_{0};          // GETs taken and not yet released
  std::mutex mu_;
  int wake_fd_ = -1;      // made with the first thread, kept after
  bool running_ = false;  // a thread runs run()
  std::vector<Waiter> added_;
};

thread_local WaitLoop* WaitLoop::serving_ = nullptr;

// poll(2) for a direct GET: in place where it has no loop (get_into), else
// suspended until its loop resumes it.
struct PollWait {
  WaitLoop* loop;
  pollfd* fds;
  int n;
  int timeout_ms;
  int ready = 0;

  bool await_ready() {
    if (loop != nullptr) return false;
    ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    return true;
  }
  bool await_suspend(std::coroutine_handle<> h) {
    if (loop->add(fds, n, timeout_ms, h, &ready)) return true;
    ready = -1;  // as a failed poll, errno set
    return false;
  }
  int await_resume() const { return ready; }
};

// Moves a GET with a loop onto a thread of its own, for a part that blocks
// (perform()); false when no thread could be had.
// Its next wait takes it back to the loop. Nothing where it has no loop.
struct OwnThread {
  WaitLoop* loop;
  bool failed = false;

  bool await_ready() const { return loop == nullptr; }
  bool await_suspend(std::coroutine_handle<> h) {
    const auto run = [](void* at) -> void* {
      std::coroutine_handle<>::from_address(at).resume();
      return nullptr;
    };
    // Once started, the thread may resume the GET at once: this awaiter
    // is then its own, no longer this thread's to touch.
    if (core::start_detached(run, h.address())) return true;
    failed = true;
    return false;
  }
  bool await_resume() const { return !failed; }
};

struct Target {
  std::string origin;     // "scheme://authority", lower case: the pool's key
  std::string authority;  // as written: the Host header
  std::string path;       // path and query as formed
};

// Nullopt for a URL this path leaves to perform(): user info, an odd scheme,
// or characters a request line cannot carry.
std::optional<Target> split_url(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string scheme = lower(std::string_view(url).substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const size_t begin = scheme_end + 3;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string::npos) end = url.size();
  Target t;
  t.authority = url.substr(begin, end - begin);
  if (t.authority.empty() || t.authority.find('@') != std::string::npos) return std::nullopt;
  t.origin = scheme + "://" + lower(t.authority);
  const size_t fragment = url.find('#', end);
  t.path = url.substr(end, fragment == std::string::npos ? std::string::npos : fragment - end);
  if (t.path.empty() || t.path[0] == '?') t.path.insert(0, "/");
  for (char ch : t.path + t.authority) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return std::nullopt;
  }
  return t;
}

constexpr long kDirectRecvSize = 1L << 20;

std::atomic<uint64_t>& receives() { return process_wide<std::atomic<uint64_t>>(); }
// The least piece in which the bytes before a range a server ignored are
// read: in the caller's buffer, a read of one byte would take a call per
// byte.
constexpr size_t kSkipPiece = size_t{256} << 10;

// A connection libcurl opened, in the multi handle it was opened in (where
// alone libcurl tells it to curl_easy_send and curl_easy_recv).
struct DirectConn {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::string origin;  // the pool's key
  bool reused = false;

  void close() { close_pooled({curl, multi}); }
};

// Whether a kept connection is still quiet: no byte waiting in the TLS
// layer or on the socket, and not closed by the peer. Bytes nobody asked for
// (a body that ran past its length, a stray line, a 408 sent on an idle
// connection) would be read as the next reply. TLS records that carry no
// data (session tickets) leave it quiet.
bool still_quiet(CURL* c) {
  char byte = 0;
  size_t n = 0;
  return api().easy_recv(c, &byte, 1, &n) == CURLE_AGAIN;
}

// Idle direct connections, by origin, at most kMaxIdlePerOrigin to one;
// a handle holds exactly one.
class DirectPool {
 public:
  std::optional<DirectConn> take(const std::string& origin) {
    auto conn = idle_.take([&](const DirectConn& c) { return c.origin == origin; },
                           [](const DirectConn& c) { return still_quiet(c.curl); });
    if (conn) conn->reused = true;
    return conn;
  }
  void give_back(DirectConn conn) {
    const std::string origin = conn.origin;
    idle_.keep(
        std::move(conn), [&](const DirectConn& c) { return c.origin == origin; }, kMaxIdlePerOrigin);
  }

  // An origin whose server would not speak HTTP/1.1 over TLS: its GETs go
  // through perform() for a while, without a handshake bound to fail first.
  void refuse(const std::string& origin) {
    std::lock_guard lock(mu_);
    std::erase_if(refused_, [&](const Refused& r) { return r.origin == origin; });
    if (refused_.size() == kMaxRefused) refused_.erase(refused_.begin());
    refused_.push_back({origin, Clock::now() + kRefusedFor});
  }
  bool refused(const std::string& origin) {
    std::lock_guard lock(mu_);
    return std::any_of(refused_.begin(), refused_.end(),
                       [&](const Refused& r) { return r.origin == origin && Clock::now() < r.until; });
  }

 private:
  struct Refused {
    std::string origin;
    Clock::time_point until;
  };
  static constexpr size_t kMaxRefused = 16;
  static constexpr auto kRefusedFor = std::chrono::minutes(5);
  IdlePool<DirectConn> idle_;
  std::mutex mu_;
  std::vector<Refused> refused_;
};

DirectPool& direct_pool() { return process_wide<DirectPool>(); }

// Where a chunked body ends, told from its bytes as they come (RFC 9112
// 7.1, a bare LF taken for a line end as libcurl takes it): the chunks,
// the last one, its trailer fields and the blank line. Only to skip a body
// nobody reads; anything it does not know ends it as Bad.
class ChunkedEnd {
 public:
  enum class State : uint8_t { More, Done, Bad };
  // Takes bytes of the body; once Done, `used` is where the body ended in
  // `bytes`.
  State feed(std::string_view bytes, size_t& used) {
    for (used = 0; used < bytes.size() && state_ == State::More;) {
      const char ch = bytes[used];
      switch (step_) {
        case Step::Size:
          if (const int d = text::hex_digit(ch); d >= 0 && size_ < (uint64_t{1} << 56)) {
            size_ = size_ * 16 + static_cast<uint64_t>(d);
            ++digits_;
          } else if (digits_ > 0 && (ch == ';' || ch == ' ' || ch == '\t' || ch == '\r')) {
            step_ = Step::LineEnd;  // extensions, up to the line's end
          } else if (digits_ > 0 && ch == '\n') {
            end_size_line();
          } else {
            state_ = State::Bad;
          }
          ++used;
          break;
        case Step::LineEnd:
          if (ch == '\n') end_size_line();
          ++used;
          break;
        case Step::Data: {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(size_, bytes.size() - used));
          size_ -= n;
          used += n;
          data_ += n;
          if (size_ == 0) step_ = Step::DataEnd;
          break;
        }
        case Step::DataEnd:
          if (ch == '\n') {
            step_ = Step::Size;
            digits_ = 0;
          } else if (ch != '\r' || seen_cr_) {
            state_ = State::Bad;
          }
          seen_cr_ = ch == '\r';
          ++used;
          break;
        case Step::Trailer:
          // A line that starts with its end is the blank one.
          if (ch == '\n') {
            if (line_bytes_ == 0) state_ = State::Done;
            line_bytes_ = 0;
          } else if (ch != '\r' || line_bytes_ > 0) {
            ++line_bytes_;
          }
          ++used;
          break;
      }
    }
    return state_;
  }
  // The bytes of the chunks' data so far, without their framing: what
  // libcurl hands on, and perform() counts.
  uint64_t data() const { return data_; }

 private:
  enum class Step : uint8_t { Size, LineEnd, Data, DataEnd, Trailer };
  void end_size_line() {
    step_ = size_ == 0 ? Step::Trailer : Step::Data;
    line_bytes_ = 0;
    seen_cr_ = false;
  }

  State state_ = State::More;
  Step step_ = Step::Size;
  uint64_t size_ = 0;
  uint64_t data_ = 0;
  int digits_ = 0;
  size_t line_bytes_ = 0;
  bool seen_cr_ = false;
};

// What one exchange on a direct connection came to: the reply (its body in
// the caller's buffer), or a redirect it read and whose body it dropped,
// for perform() to follow; neither: the request goes through perform()
// from its start.
struct Outcome {
  std::optional<Response> reply;
  std::optional<NextHop> next;
};

// An eventfd that the caller's cancellation wakes (Request::cancel_wakes),
// polled beside the connection, registered while it lives. fd() is -1
// where none could be made: the wait then asks every kCancelLook.
class CancelFd {
 public:
  explicit CancelFd(rpc::WakeList& wakes) : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) return;
    entry_.emplace(wakes.add([fd = fd_] {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }));
  }
  ~CancelFd() {
    entry_.reset();  // no wake writes to the descriptor once it is closed
    if (fd_ >= 0) ::close(fd_);
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const { return fd_; }
  void drain() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
  std::optional<rpc::WakeList::Entry> entry_;
};

// The sockets libcurl watches while it opens a connection, and when it
// wants to be called without an event (CURLMOPT_SOCKETFUNCTION,
// CURLMOPT_TIMERFUNCTION).
struct OpenWatch {
  std::vector<std::pair<curl_socket_t, int>> sockets;  // CURL_POLL_IN, _OUT or _INOUT
  long timeout_ms = -1;                                // -1: none

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto& w = *static_cast<OpenWatch*>(user);
    std::erase_if(w.sockets, [&](const auto& p) { return p.first == s; });
    if (what != CURL_POLL_REMOVE) w.sockets.emplace_back(s, what);
    return 0;
  }
  static int on_timer(CURLM*, long ms, void* user) {
    static_cast<OpenWatch*>(user)->timeout_ms = ms;
    return 0;
  }
};

// Runs the connect-only transfer set up on `h` to its end, as
// curl_easy_perform would, waiting where its other waits do (PollWait), so
// that an opening holds no thread either; the caller's cancellation ends it
// at once where it wakes (else it is asked every kCancelLook).
Task<CURLcode> run_opening(Pooled h, const Request& req, OpenWatch& w, WaitLoop* loop) {
  if (api().multi_add_handle(h.multi, h.curl) != CURLM_OK) co_return CURLE_FAILED_INIT;
  std::optional<CancelFd> cancel;
  if (req.cancel_wakes != nullptr) cancel.emplace(*req.cancel_wakes);
  const bool woken = cancel && cancel->fd() >= 0;
  int running = 0;
  api().multi_socket_action(h.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  std::vector<pollfd> fds;
  for (;;) {
    int left = 0;
    while (const CURLMsg* msg = api().multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.curl) co_return msg->data.result;
    }
    if (req.cancelled && req.cancelled()) co_return CURLE_ABORTED_BY_CALLBACK;
    fds.clear();
    for (const auto& [s, what] : w.sockets) {
      const short events = static_cast<short>(((what & CURL_POLL_IN) != 0 ? POLLIN : 0) |
                                              ((what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
      fds.push_back({s, events, 0});
    }
    if (woken) fds.push_back({cancel->fd(), POLLIN, 0});
    long timeout = w.timeout_ms;
    if (req.cancelled && !woken) {
      const long cancel_look_ms = static_cast<long>(kCancelLook.count());
      timeout = timeout < 0 ? cancel_look_ms : std::min(timeout, cancel_look_ms);
    }
    const int ready = co_await PollWait{loop, fds.data(), static_cast<int>(fds.size()),
                                        static_cast<int>(std::min<long>(timeout, INT_MAX))};
    if (ready < 0 && errno != EINTR) co_return CURLE_FAILED_INIT;  // no wait could be had
    if (ready <= 0) {
      api().multi_socket_action(h.multi, CURL_SOCKET_TIMEOUT, 0, &running);
      continue;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (woken && p.fd == cancel->fd()) {
        cancel->drain();  // asked again above
        continue;
      }
      const int ev = ((p.revents & POLLIN) != 0 ? CURL_CSELECT_IN : 0) |
                     ((p.revents & POLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                     ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? CURL_CSELECT_ERR : 0);
      api().multi_socket_action(h.multi, p.fd, ev, &running);
    }
  }
}

// A new connection to the target's origin (a TLS one verified as perform()
// verifies it), within the request's limits to connect, opened once more
// where the server reset the first as it took it; nullopt when the server
// refused a TLS connection that speaks HTTP/1.1.
Task<Result<std::optional<DirectConn>>> open_direct(const Request& req, const Target& target,
                                                    const std::string& what, const TotalLimit& limit,
                                                    WaitLoop* loop) {
  const Pooled h = with_multi(api().easy_init());
  if (h.curl == nullptr) co_return Error(what + "cannot create an HTTP handle");
  CURL* const c = h.curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const bool deadline_bound = set_handle_basics(c, req, limit, errbuf);
  const std::string url = target.origin.substr(0, target.origin.find("://") + 3) + target.authority + "/";
  api().easy_setopt(c, CURLOPT_URL, url.c_str());
  api().easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  // The exchange is HTTP/1.1: ALPN offers nothing else, or a server that
  // prefers HTTP/2 agrees on it and libcurl runs its HTTP/2 layer under
  // our bytes.
  api().easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // curl_easy_recv takes at most this much per call (16 KiB by default):
  // a large body then comes in a few calls rather than dozens.
  api().easy_setopt(c, CURLOPT_BUFFERSIZE, kDirectRecvSize);
  OpenWatch watch;
  api().multi_setopt(h.multi, CURLMOPT_SOCKETFUNCTION, &OpenWatch::on_socket);
  api().multi_setopt(h.multi, CURLMOPT_SOCKETDATA, &watch);
  api().multi_setopt(h.multi, CURLMOPT_TIMERFUNCTION, &OpenWatch::on_timer);
  api().multi_setopt(h.multi, CURLMOPT_TIMERDATA, &watch);
  CURLcode rc = co_await run_opening(h, req, watch, loop);
  if (reset_as_taken(c, rc)) {
    api().multi_remove_handle(h.multi, c);
    set_time_left(c, limit);
    rc = co_await run_opening(h, req, watch, loop);
  }
  std::optional<Error> failed;
  if (rc != CURLE_OK) failed = transport_error(what, rc, errbuf, req, deadline_bound);
  // Nothing below may point at this frame or the request once it is pooled.
  api().easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  api().easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  api().easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  api().multi_setopt(h.multi, CURLMOPT_SOCKETFUNCTION, nullptr);
  api().multi_setopt(h.multi, CURLMOPT_SOCKETDATA, nullptr);
  api().multi_setopt(h.multi, CURLMOPT_TIMERFUNCTION, nullptr);
  api().multi_setopt(h.multi, CURLMOPT_TIMERDATA, nullptr);
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (rc == CURLE_OK &&
      (api().easy_getinfo(c, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)) {
    failed = Error(what + "connection lost after it was opened");
  }
  if (failed) {
    close_pooled(h);
    // A failed handshake is most often a server that speaks HTTP/2 alone
    // (no protocol in common); perform() tells it from the other causes.
    if (rc == CURLE_SSL_CONNECT_ERROR) co_return std::optional<DirectConn>();
    co_return std::move(*failed);
  }
  co_return std::optional<DirectConn>(DirectConn{c, h.multi, fd, target.origin, false});
}

// One request and its reply on a direct connection. The reply's head is
// read as libcurl reads it (and so perform()): lines that end at a LF, a
// head's first line alone its status line, read as libcurl reads it
// (read_status), the head's end at a line that starts with CR or LF, an
// interim reply as libcurl tells one (interim_reply), and the one decision
// of what it means (redirect_of, check_reply). A head libcurl would refuse
// fails at once in its words (on a kept connection, it is sent once more
// on a new one first, as perform() sends it).
class Exchange {
 public:
  // `limit`: the request's time in all, the connection's opening included.
  // `origin`: the request's, as perform() tells it (origin_of).
  Exchange(const Request& req, DirectConn& conn, const std::string& what, const TotalLimit& limit,
           const std::string& origin, WaitLoop* loop)
      : req_(req), conn_(conn), what_(what), limit_(limit), origin_(origin), loop_(loop) {
    if (req.low_speed) low_speed_.emplace(*req.low_speed, Clock::now());
  }

  // Whether the connection may carry the next request.
  bool keep() const { return keep_; }
  // Whether what the connection gave is no reply to this request, which
  // goes once more on a new connection: on a kept one, nothing at all (the
  // peer had closed it), bytes that are no reply (left from an earlier one),
  // or a 408 (sent on a connection idle too long, before the request came);
  // on a new one, its end before a byte came (a server that is restarting
  // ends connections it has just taken).
  bool stale() const { return conn_.reused ? !answered_ || not_a_reply_ : !answered_ && ended_; }

  Task<Result<Outcome>> run(const std::string& request_text, char* buf, size_t capacity, size_t& received) {
    if (Status err = co_await send_all(request_text)) co_return std::move(*err);
    const Clock::time_point sent = Clock::now();
    Response res;
    std::string location;
    char head[16384];
    size_t have = 0;
    size_t scanned = 0;  // the bytes of `head` taken as lines so far
    bool status_next = true;
    size_t fields = 0;
    for (;;) {
      const std::string_view seen(head + scanned, have - scanned);
      const size_t lf = seen.find('\n');
      if (lf == std::string_view::npos) {
        // libcurl knows a reply that does not start "HTTP/" by its first
        // bytes, and a head it cannot hold whole is no storage reply's.
        if (status_next && !could_start_status(seen)) co_return no_reply(read_status(seen).refusal);
        if (have == sizeof head) co_return Outcome{};
        auto n = co_await recv_some(head + have, sizeof head - have);
        if (!n) co_return n.error();
        if (*n == 0) {
          co_return Error(
              what_ + (have == 0 ? "Empty reply from server" : "connection closed in the reply's headers"));
        }
        answered_ = true;
        if (have == 0) round_trip_ = Clock::now() - sent;
        have += *n;
        continue;
      }
      const std::string_view raw = seen.substr(0, lf + 1);
      scanned += lf + 1;
      // Only a head's first line is its status line; a later one that
      // starts "HTTP/" is a field (or, without a colon, refused).
      if (status_next) {
        // libcurl reads the status before it looks for a NUL.
        const StatusRead read = read_status(raw);
        if (read.kind == StatusRead::Kind::Refused) co_return no_reply(read.refusal);
        if (raw.find('\0') != std::string_view::npos) co_return no_reply("Nul byte in header");
        if (auto refused = status_line_refused(raw)) co_return Error(what_ + *refused);
        res = Response{};
        res.status = read.status;
        http11_ = read.version >= 11;
        location.clear();
        status_next = false;
        fields = 0;
        continue;
      }
      if (ends_head(raw)) {
        // A final 1xx (a 101) is refused with the reply's head below.
        if (!interim_reply(res.status)) {
          head_at_ = Clock::now();
          break;
        }
        status_next = true;  // an interim reply: the final one follows
        continue;
      }
      // libcurl fails a head with a NUL, or with a line without a colon
      // that does not continue the field before it.
      if (raw.find('\0') != std::string_view::npos) co_return no_reply("Nul byte in header");
      const bool folded = fields > 0 && (raw[0] == ' ' || raw[0] == '\t');
      if (!folded && raw.find(':') == std::string_view::npos) co_return no_reply("Header without colon");
      ++fields;
      note_head_line(raw, res, location);
    }
    if (res.status == 408) not_a_reply_ = true;
    if (req_.on_status) req_.on_status(res.status);
    std::string_view early(head + scanned, have - scanned);  // body bytes that came with the head
    closes_ = !http11_ || lower(res.header("Connection").value_or("")).find("close") != std::string::npos;
    if (auto hop = redirect_of(req_, origin_, req_.url, res, location)) {
      if (Status cut = co_await drop_page(res, early)) co_return std::move(*cut);
      co_return Outcome{.reply = std::nullopt, .next = std::move(hop)};
    }
    if (auto refused = check_reply(req_, res).refused) co_return Error(what_ + *refused);

    const auto length = content_length(res);
    const auto coding = res.header("Content-Encoding");
    const bool plain_body = !res.header("Transfer-Encoding") && (!coding || lower(*coding) == "identity");

    if (res.status >= 400) {
      if (req_.max_error_body == 0 || !plain_body || !length) co_return Outcome{};
      const uint64_t keep_bytes = std::min<uint64_t>(*length, req_.max_error_body);
      res.body.assign(early.substr(0, static_cast<size_t>(std::min<uint64_t>(keep_bytes, early.size()))));
      while (res.body.size() < keep_bytes) {
        char piece[4096];
        auto n = co_await recv_some(
            piece, static_cast<size_t>(std::min<uint64_t>(sizeof piece, keep_bytes - res.body.size())));
        if (!n) co_return n.error();
        if (*n == 0) co_return Error(what_ + "transfer closed with outstanding read data remaining");
        res.body.append(piece, *n);
      }
      res.body_cut = *length > keep_bytes;
      keep_ = !closes_ && !res.body_cut && early.size() <= *length;
      co_return Outcome{.reply = std::move(res), .next = std::nullopt};
    }
    // Below 400 (a 3xx that is no redirect we follow too), the body is the
    // caller's; 204 and 304 have none, whatever their head says.
    const bool bodiless = res.status == 204 || res.status == 304;
    if (!plain_body || (!bodiless && !length)) co_return Outcome{};
    const uint64_t total = bodiless ? 0 : *length;
    // A reply that ignored the range holds the whole body: pass over what
    // comes before the range, in the caller's buffer.
    const uint64_t passed_over =
        std::min<uint64_t>(res.status == 206 ? 0 : req_.range_first.value_or(0), total);
    uint64_t skip = passed_over;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(total - skip, capacity));
    // More than the reply's length came: the body ends at its length, and
    // the rest poisons the connection.
    const bool ran_past = early.size() > total;
    if (ran_past) early = early.substr(0, static_cast<size_t>(total));
    const size_t early_skip = static_cast<size_t>(std::min<uint64_t>(skip, early.size()));
    early.remove_prefix(early_skip);
    skip -= early_skip;
    // Passed over in pieces of a useful size whatever the read's: a buffer
    // of its own where the caller's is smaller.
    std::unique_ptr<char[]> own;
    char* into = buf;
    size_t room = capacity;
    if (skip > 0 && capacity < kSkipPiece) {
      own = std::make_unique_for_overwrite<char[]>(kSkipPiece);
      into = own.get();
      room = kSkipPiece;
    }
    while (skip > 0) {
      auto n = co_await recv_some(into, static_cast<size_t>(std::min<uint64_t>(room, skip)));
      if (!n) co_return n.error();
      if (*n == 0) co_return Error(what_ + "transfer closed with outstanding read data remaining");
      skip -= *n;
    }
    received = std::min(early.size(), want);
    std::memcpy(buf, early.data(), received);
    while (received < want) {
      auto n = co_await recv_some(buf + received, want - received);
      if (!n) co_return n.error();
      if (*n == 0) {
        co_return Error(what_ + "transfer closed with " + std::to_string(want - received) +
                        " bytes remaining to read");
      }
      received += *n;
    }
    // The rest of a longer body is never read: the connection goes with it.
    res.body_cut = passed_over + received < total;
    keep_ = !closes_ && !res.body_cut && !ran_past;
    co_return Outcome{.reply = std::move(res), .next = std::nullopt};
  }

 private:
  // Bytes that are no reply libcurl would read (`why`: its words for
  // them): on a kept connection, left from an earlier one (the request
  // goes again on a new one, as perform() sends it again); on a new one,
  // the request fails at once in those words, as perform()'s would.
  Result<Outcome> no_reply(const std::string& why) {
    not_a_reply_ = true;
    if (conn_.reused) return Outcome{};
    return Error(what_ + why);
  }

  // Whether `seen`, the start of a reply's first line, may still be a
  // status line: its first bytes are those of "HTTP/", in any case.
  static bool could_start_status(std::string_view seen) {
    constexpr std::string_view kName = "http/";
    const size_t n = std::min(seen.size(), kName.size());
    return lower(seen.substr(0, n)) == kName.substr(0, n);
  }

  // Reads a followed redirect's page and drops it, under perform()'s
  // bounds: up to kMaxPage bytes of it as libcurl hands them on
  // (a chunked body's data, not its framing), while it comes in time
  // (PageWatch), cut as soon as it does not. A short one leaves the
  // connection for the next request; beyond it, later, or where the body's
  // end cannot be told but by its close, the connection goes instead.
  // However the body ends the next hop goes, but where a limit of the
  // caller's ran out.
  Task<Status> drop_page(const Response& res, std::string_view early) {
    if (!page_read(req_, res)) co_return {};
    if (res.status == 304) {  // none, whatever its head says
      keep_ = !closes_ && early.empty();
      co_return {};
    }
    const auto length = content_length(res);
    const auto transfer = res.header("Transfer-Encoding");
    std::optional<ChunkedEnd> chunked;
    if (transfer) {
      // Chunked last (RFC 9112 6.1), whatever came before it.
      std::string codings = lower(*transfer);
      while (!codings.empty() && (codings.back() == ' ' || codings.back() == '\t')) codings.pop_back();
      if (codings.size() < 7 || codings.compare(codings.size() - 7, 7, "chunked") != 0) co_return {};
      chunked.emplace();
    } else if (!length) {
      co_return {};  // it ends where its connection does
    }
    const uint64_t total = length.value_or(0);
    uint64_t taken = 0;
    char piece[4096];
    page_.emplace(page_wait(round_trip_, is_https(conn_.origin)), chunked ? std::nullopt : length, head_at_,
                  round_trip_);
    for (;;) {
      page_->add(early.size(), Clock::now());
      if (chunked) {
        size_t used = 0;
        const ChunkedEnd::State state = chunked->feed(early, used);
        if (state == ChunkedEnd::State::Bad || chunked->data() > kMaxPage) co_return {};
        if (state == ChunkedEnd::State::Done) {
          keep_ = !closes_ && used == early.size();
          co_return {};
        }
      } else {
        taken += early.size();
        if (taken >= total) {
          keep_ = !closes_ && taken == total;
          co_return {};
        }
      }
      auto n = co_await recv_some(
          piece,
          chunked ? sizeof piece : static_cast<size_t>(std::min<uint64_t>(sizeof piece, total - taken)));
      if (!n) co_return cut_by_caller_ && !page_late_ ? Status(n.error()) : Status();
      if (*n == 0) co_return {};
      early = std::string_view(piece, *n);
    }
  }

  Task<Status> send_all(std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      const CURLcode rc = api().easy_send(conn_.curl, data.data(), data.size(), &n);
      if (rc == CURLE_OK) {
        data.remove_prefix(n);
      } else if (rc != CURLE_AGAIN) {
        ended_ = true;
        co_return Error(what_ + api().easy_strerror(rc));
      } else if (Status err = co_await wait(POLLOUT)) {
        co_return err;
      }
    }
    co_return {};
  }

  // Up to `len` bytes into `dst`; 0 once the peer closed the connection.
  Task<Result<size_t>> recv_some(char* dst, size_t len) {
    for (;;) {
      size_t n = 0;
      const CURLcode rc = api().easy_recv(conn_.curl, dst, len, &n);
      if (rc == CURLE_OK) {
        if (n > 0) receives().fetch_add(1, std::memory_order_relaxed);
        if (low_speed_) low_speed_->add(n, Clock::now());
        if (n == 0) ended_ = true;
        co_return n;
      }
      if (rc != CURLE_AGAIN) {
        ended_ = true;
        co_return Error(what_ + api().easy_strerror(rc));
      }
      if (Status err = co_await wait(POLLIN)) co_return std::move(*err);
    }
  }

  // Until the socket is ready, within the request's deadline, total time,
  // cancellation, low-speed limit and a redirect page's wait (look()).
  Task<Status> wait(short events) {
    if (req_.cancel_wakes != nullptr && !cancel_fd_) cancel_fd_.emplace(*req_.cancel_wakes);
    const bool woken = cancel_fd_ && cancel_fd_->fd() >= 0;
    for (;;) {
      const Look next =
          look({&req_, &limit_, low_speed_ ? &*low_speed_ : nullptr, page_ ? &*page_ : nullptr, woken},
               Clock::now());
      switch (next.ran) {
        case Ran::Cancelled:
          cut_by_caller_ = true;
          co_return Error(what_ + std::string(kCanceled));
        case Ran::Time:
          cut_by_caller_ = true;
          co_return timed_out(what_, limit_.deadline_bound
                                         ? std::string(kDeadlineExceeded)
                                         : "Operation timed out after " +
                                               std::to_string(req_.timeouts.total.count()) + " milliseconds");
        case Ran::Page:
          page_late_ = true;
          co_return Error(what_ + "redirect page too slow");  // never shown: the next hop goes
        case Ran::LowSpeed:
          cut_by_caller_ = true;
          co_return timed_out(what_, low_speed_->reason());
        case Ran::Nothing:
          break;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next.next - Clock::now()).count();
      pollfd p[2] = {{conn_.fd, events, 0}, {woken ? cancel_fd_->fd() : -1, POLLIN, 0}};
      const int r = co_await PollWait{loop_, p, 2, static_cast<int>(std::max<int64_t>(left, 1))};
      if (r < 0 && errno != EINTR) co_return Error(what_ + std::strerror(errno));
      if (r > 0 && p[1].revents != 0) cancel_fd_->drain();  // look() asks again
      if (r > 0 && p[0].revents != 0) co_return {};
    }
  }

  const Request& req_;
  DirectConn& conn_;
  const std::string& what_;
  const TotalLimit& limit_;
  const std::string& origin_;
  WaitLoop* const loop_;  // none: every wait in place
  std::optional<LowSpeedWatch> low_speed_;
  bool http11_ = false;
  bool closes_ = false;  // the reply's connection ends with it
  bool keep_ = false;
  bool answered_ = false;
  bool not_a_reply_ = false;
  bool ended_ = false;          // the peer closed or reset the connection
  bool cut_by_caller_ = false;  // a limit of the caller's ran out, or it cancelled
  // From the request's end to the reply's first byte: the wait for a
  // followed redirect's page is counted in it.
  Clock::duration round_trip_{};
  // When the reply's head ended, and the wait for a followed redirect's
  // page (PageWatch) from there; whether it came too late.
  Clock::time_point head_at_;
  std::optional<PageWatch> page_;
  bool page_late_ = false;
  std::optional<CancelFd> cancel_fd_;
};

// The GET on a direct connection, from its start up to the reply or a
// redirect it read.
Task<Result<Outcome>> get_direct(const Request& req, const TotalLimit& limit, char* buf, size_t capacity,
                                 size_t& received, WaitLoop* loop) {
  // libcurl applies the proxy variables itself; a request they may concern
  // goes through perform().
  if ((!req.method.empty() && req.method != "GET") || !req.body.empty() || req.body_reader ||
      proxy_in_environment(ProxyReader::Curl)) {
    co_return Outcome{};
  }
  const std::string what = request_what(req);
  if (Status bad = check_request(req, what)) co_return std::move(*bad);
  const auto target = split_url(req.url);
  if (!target) co_return Outcome{};
  const std::string origin = origin_of(req.url);

  // As libcurl words it, less Accept-Encoding: the body must arrive as it
  // is stored. A header without a value is one the caller turned off.
  std::string text = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->authority + "\r\n";
  const bool own_accept = std::any_of(req.headers.begin(), req.headers.end(),
                                      [](const auto& h) { return lower(h.first) == "accept"; });
  if (!own_accept) text += "Accept: */*\r\n";
  for (const auto& [k, v] : req.headers) {
    if (!v.empty()) text += k + ": " + v + "\r\n";
  }
  text += "\r\n";

  const bool plain = !is_https(target->origin);
  if (!plain && direct_pool().refused(target->origin)) co_return Outcome{};
  for (int attempt = 0;; ++attempt) {
    std::optional<DirectConn> conn;
    if (attempt == 0) conn = direct_pool().take(target->origin);
    if (!conn) {
      auto fresh = co_await open_direct(req, *target, what, limit, loop);
      if (!fresh) co_return fresh.error();
      if (!*fresh) {
        direct_pool().refuse(target->origin);
        co_return Outcome{};
      }
      conn = std::move(*fresh);
    }
    Exchange exchange(req, *conn, what, limit, origin, loop);
    auto result = co_await exchange.run(text, buf, capacity, received);
    if (exchange.keep() && !exchange.stale() && result && (result->reply || result->next)) {
      direct_pool().give_back(std::move(*conn));
    } else {
      conn->close();
    }
    if (exchange.stale() && attempt == 0) continue;
    co_return result;
  }
}

// The GET through perform(): from its start, or with `next` from where a
// redirect the direct GET read leads. The body goes into `buf` as the
// direct GET puts it there: a reply other than a 206 holds the whole body,
// which is passed over up to range_first, and bytes beyond `capacity` end
// the transfer (Response::body_cut); a body of 400 or more is collected.
Result<Response> get_through_perform(const Request& req, const std::optional<NextHop>& next,
                                     Clock::time_point start, char* buf, size_t capacity, size_t& received) {
  received = 0;
  Request sent = req;
  sent.error_bodies = Request::ErrorBodies::Collect;
  long status = 0;
  bool first = true;
  bool full = false;
  uint64_t skip = 0;
  // After a redirect this way read, the low-speed rule goes on counted as
  // this way counts it, over its period to within kCancelLook, as often as
  // perform() asks whether its caller cancelled: libcurl's sees a body that
  // stalls only once its speed, averaged over the last 5 s or so, has
  // fallen, seconds later.
  std::optional<LowSpeedWatch> watch;
  bool too_slow = false;
  if (next && req.low_speed) {
    watch.emplace(*req.low_speed, Clock::now());
    sent.low_speed.reset();
    // A clock now, not only an event: asked every kCancelLook.
    sent.cancel_wakes = nullptr;
    sent.cancelled = [&] {
      too_slow = watch->too_slow(Clock::now());
      return too_slow || (req.cancelled && req.cancelled());
    };
  }
  sent.on_status = [&](long s) {
    status = s;
    if (req.on_status) req.on_status(s);
  };
  sent.body_sink = [&](std::string_view chunk) {
    if (watch) watch->add(chunk.size(), Clock::now());
    if (first) {
      first = false;
      skip = status == 206 ? 0 : req.range_first.value_or(0);
    }
    const auto passed = static_cast<size_t>(std::min<uint64_t>(skip, chunk.size()));
    chunk.remove_prefix(passed);
    skip -= passed;
    const size_t n = std::min(chunk.size(), capacity - received);
    std::memcpy(buf + received, chunk.data(), n);
    received += n;
    full = n < chunk.size();
    return !full;
  };
  auto res = perform_from(sent, next, start);
  if (!res && too_slow) return timed_out(request_what(req), watch->reason());
  if (!res && full) {
    Response cut;
    cut.status = status;
    cut.body_cut = true;
    return cut;
  }
  return res;
}

// The whole GET: on a direct connection, else (or after a redirect it
// read) through perform(), which blocks, so with a loop on a thread of its
// own.
Task<Result<Response>> get_task(const Request& req, char* buf, size_t capacity, size_t& received,
                                WaitLoop* loop) {
  received = 0;
  const Clock::time_point start = Clock::now();
  const TotalLimit limit = total_limit(req, start);
  auto direct = co_await get_direct(req, limit, buf, capacity, received, loop);
  if (!direct) co_return direct.error();
  if (direct->reply) co_return std::move(*direct->reply);
  if (!co_await OwnThread{loop}) co_return Error(request_what(req) + "cannot start a thread");
  co_return get_through_perform(req, direct->next, start, buf, capacity, received);
}

}  // namespace

uint64_t detail::direct_receives() { return receives().load(std::memory_order_relaxed); }

Result<Response> get_into(const Request& req, char* buf, size_t capacity, size_t& received) {
  return get_task(req, buf, capacity, received, nullptr).run_here();
}

void get_into_async(Request req, char* buf, size_t capacity,
                    std::function<void(Result<Response> reply, size_t received)> done) {
  WaitLoop* const loop = &WaitLoop::take();
  [](Request req, char* buf, size_t capacity, WaitLoop* loop,
     std::function<void(Result<Response>, size_t)> done) -> coro::Detached {
    size_t received = 0;
    std::optional<Result<Response>> reply;
    try {
      reply.emplace(co_await get_task(req, buf, capacity, received, loop));
    } catch (const std::exception& e) {
      reply.emplace(Error(request_what(req) + e.what()));
    }
    loop->release();
    done(std::move(*reply), received);
  }(std::move(req), buf, capacity, loop, std::move(done));
}

}  // namespace rz::http
