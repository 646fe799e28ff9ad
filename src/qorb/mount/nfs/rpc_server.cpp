#include "qorb/mount/nfs/rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "core/platform.h"

namespace rz::qorb::mount::nfs {
namespace {

constexpr uint32_t kCall = 0, kReply = 1;
constexpr uint32_t kAccepted = 0, kDenied = 1;
constexpr uint32_t kRpcMismatch = 0, kAuthError = 1;
constexpr uint32_t kAuthBadCred = 1;
constexpr uint32_t kAuthNull = 0, kAuthSys = 1;
// Credentials and verifiers are at most this long.
constexpr size_t kMaxAuth = 400;
// Calls of one connection taken in and not yet answered in full (running,
// or their replies waiting for the socket); its calls are not read beyond,
// which bounds what one client can make the server hold.
constexpr int kMaxUnanswered = 16;

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

void wake(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drain(int fd) {
  uint64_t n;
  while (::read(fd, &n, sizeof n) < 0 && errno == EINTR) {
  }
}

// The AUTH_SYS body: stamp, machine name, uid, gid and up to 16 groups.
bool parse_auth_sys(std::string_view body, Call& call) {
  XdrReader r(body);
  r.u32();
  r.opaque(255);
  call.uid = r.u32();
  call.gid = r.u32();
  uint32_t n = r.u32();
  if (n > 16) return false;
  for (uint32_t i = 0; i < n && r.ok(); ++i) call.gids.push_back(r.u32());
  return r.ok() && r.remaining() == 0;
}

}  // namespace

struct RpcServer::Conn {
  Conn(int f, int w) : fd(f), wake_fd(w) {}
  ~Conn() {
    ::close(fd);
    ::close(wake_fd);
  }
  const int fd;       // non-blocking
  const int wake_fd;  // eventfd: output queued, room for calls again, or stop

  // The record being read; only the connection's thread touches these.
  char mark[4] = {};
  size_t mark_got = 0;
  bool in_fragment = false, last_fragment = false;
  size_t fragment_left = 0;
  size_t filled = 0;
  std::string record;
  Clock::time_point last_read = Clock::now();
  // When the first byte of the record being read came: the record limit
  // counts from here, so a peer trickling bytes cannot hold it open.
  Clock::time_point record_began;

  bool mid_record() const { return mark_got > 0 || in_fragment || filled > 0; }

  // Guards what follows and every send on fd, which never waits.
  std::mutex mu;
  std::deque<std::string> out;  // replies not yet sent, in order
  size_t out_sent = 0;          // bytes of out.front() already sent
  Clock::time_point stalled_since;
  Clock::time_point last_answer = Clock::now();
  int in_pool = 0;      // calls queued or running on the workers
  int unanswered = 0;   // in_pool, and calls whose replies wait in out
  bool paused = false;  // reading waits for a call to be answered
  bool broken = false;  // a send failed
  bool closed = false;  // the thread ended: calls are skipped, replies dropped

  // Sends queued replies until the socket takes no more; false on a
  // failed send. Holds mu.
  bool flush() {
    while (!out.empty()) {
      std::string_view rest = std::string_view(out.front()).substr(out_sent);
      ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (sent <= 0) return false;
      stalled_since = Clock::now();
      out_sent += size_t(sent);
      if (out_sent < out.front().size()) continue;
      out.pop_front();
      out_sent = 0;
      --unanswered;
      last_answer = stalled_since;
    }
    return true;
  }
};

RpcServer::RpcServer(Dispatch dispatch, RpcServerOptions options)
    : dispatch_(std::move(dispatch)), options_(options) {
  unsigned n = options_.workers;
  if (n == 0) n = std::max(2u, platform::usable_cpus());
  for (unsigned i = 0; i < n; ++i) {
    try {
      workers_.emplace_back([this] { work_loop(); });
    } catch (const std::system_error& e) {
      // Out of threads for now: serve with the workers that did start.
      if (workers_.empty()) worker_error_ = e.what();
      break;
    }
  }
  pool_share_ = int(std::clamp<size_t>(workers_.size(), 2, kMaxUnanswered + 1) - 1);
}

RpcServer::~RpcServer() { stop(); }

Result<uint16_t> RpcServer::listen(uint16_t port) {
  if (workers_.empty()) return Error("cannot start a worker thread: " + worker_error_);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("socket: " + errno_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return Error("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + errno_text(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd_ = fd;
  return uint16_t(ntohs(addr.sin_port));
}

// Only the local root (or the kernel's client) may speak to the export: a
// loopback peer on a privileged port. Anyone else could otherwise read and
// change the bucket's copy through the port.
bool RpcServer::admit(int fd) const {
  if (!options_.require_privileged_port) return true;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (peer.ss_family != AF_INET) return false;
  const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
  return (ntohl(in.sin_addr.s_addr) >> 24) == 127 && ntohs(in.sin_port) < 1024;
}

Status RpcServer::serve() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return std::nullopt;
    serving_ = true;
  }
  // stop() closes the listening socket only once this loop has left it.
  struct Left {
    RpcServer& s;
    ~Left() {
      std::lock_guard lock(s.mu_);
      s.serving_ = false;
      s.idle_cv_.notify_all();
    }
  } left{*this};
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (stopping_) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: wait for connections to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return Error("accept: " + errno_text(errno));
    }
    int wake_fd = admit(fd) ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (wake_fd < 0) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>(fd, wake_fd);
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      if (open_ >= options_.max_connections) continue;  // conn closes its socket
      std::erase_if(conns_, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
      conns_.push_back(conn);
      ++open_;
    }
    try {
      std::thread([this, conn] { conn_loop(conn); }).detach();
    } catch (const std::system_error&) {
      // No thread for it now: this connection ends, the server goes on.
      std::lock_guard lock(mu_);
      --open_;
      idle_cv_.notify_all();
    }
  }
  return std::nullopt;
}

void RpcServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  std::unique_lock lock(mu_);
  for (auto& weak : conns_) {
    if (auto c = weak.lock()) {
      ::shutdown(c->fd, SHUT_RDWR);
      wake(c->wake_fd);
    }
  }
  idle_cv_.wait(lock, [this] { return open_ == 0 && !serving_; });
  cv_.notify_all();
  lock.unlock();
  for (auto& w : workers_) w.join();
  workers_.clear();
  jobs_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

size_t RpcServer::connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

// The connection's one thread: reads calls while it may take more, sends
// what the workers could not, and closes the connection when its peer
// stops reading, stalls inside a record or stays idle.
void RpcServer::conn_loop(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  bool looked = false;
  for (;;) {
    bool want_read = false, want_write = false, busy = false;
    Clock::time_point stalled_since, last_answer;
    {
      std::lock_guard lock(c.mu);
      if (c.broken || stopping_) break;
      want_read = c.in_pool < pool_share_ && c.unanswered < kMaxUnanswered;
      c.paused = !want_read;
      want_write = !c.out.empty();
      busy = c.unanswered > 0;
      stalled_since = c.stalled_since;
      last_answer = c.last_answer;
    }
    std::optional<Clock::time_point> deadline;
    auto sooner = [&](Clock::time_point t) { deadline = deadline ? std::min(*deadline, t) : t; };
    if (want_write) sooner(stalled_since + options_.send_timeout);
    if (c.mid_record()) {
      sooner(c.record_began + options_.record_timeout);
    } else if (!busy) {
      sooner(std::max(c.last_read, last_answer) + options_.idle_timeout);
    } else {
      // Workers do not wake this thread when their last call is answered:
      // look again later whether the connection went idle.
      sooner(Clock::now() + options_.idle_timeout);
    }
    // Past a deadline the connection gets one more look: bytes that came
    // while this thread was not running are not a stall.
    int timeout_ms = -1;
    bool expired = false;
    if (deadline) {
      auto left = std::max(*deadline - Clock::now(), Clock::duration::zero());
      expired = left == Clock::duration::zero();
      timeout_ms = int(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                                         std::numeric_limits<int>::max()));
    }
    if (expired && looked) break;
    looked = expired;

    pollfd fds[2] = {{c.fd, short((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0},
                     {c.wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno != EINTR) break;
    if (n == 0 && expired) break;
    if (n <= 0) continue;
    if (fds[1].revents & POLLIN) drain(c.wake_fd);
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (fds[0].revents & POLLOUT) {
      std::lock_guard lock(c.mu);
      if (!c.flush()) break;
    }
    if ((fds[0].revents & POLLIN) && !read_calls(conn)) break;
  }
  {
    std::lock_guard lock(c.mu);
    c.closed = true;
    c.out.clear();
  }
  ::shutdown(c.fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  --open_;
  idle_cv_.notify_all();
}

bool RpcServer::read_calls(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  for (;;) {
    char* into = c.mark + c.mark_got;
    size_t want = 4 - c.mark_got;
    if (c.in_fragment) {
      into = c.record.data() + c.filled;
      want = c.fragment_left;
    }
    if (want > 0) {
      ssize_t got = ::recv(c.fd, into, want, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got <= 0) return false;
      c.last_read = Clock::now();
      if (!c.mid_record()) c.record_began = c.last_read;
      if (!c.in_fragment) {
        c.mark_got += size_t(got);
        if (c.mark_got < 4) continue;
        uint32_t mark = uint32_t(uint8_t(c.mark[0])) << 24 | uint32_t(uint8_t(c.mark[1])) << 16 |
                        uint32_t(uint8_t(c.mark[2])) << 8 | uint8_t(c.mark[3]);
        size_t len = mark & 0x7fffffff;
        if (len > kMaxRecord - c.filled) return false;
        c.mark_got = 0;
        c.in_fragment = true;
        c.last_fragment = (mark & 0x80000000) != 0;
        c.fragment_left = len;
        c.record.resize(c.filled + len);
        if (len > 0) continue;
      } else {
        c.filled += size_t(got);
        c.fragment_left -= size_t(got);
        if (c.fragment_left > 0) continue;
      }
    }
    // A fragment is complete.
    c.in_fragment = false;
    if (!c.last_fragment) continue;
    std::string record = std::move(c.record);
    c.record = std::string();
    c.filled = 0;
    queue_call(conn, std::move(record));
    std::lock_guard lock(c.mu);
    if (c.in_pool >= pool_share_ || c.unanswered >= kMaxUnanswered) return true;
  }
}

void RpcServer::queue_call(const std::shared_ptr<Conn>& conn, std::string record) {
  {
    std::lock_guard lock(conn->mu);
    ++conn->in_pool;
    ++conn->unanswered;
  }
  {
    std::lock_guard lock(mu_);
    jobs_.push_back({conn, std::move(record)});
  }
  cv_.notify_one();
}

void RpcServer::work_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !jobs_.empty() || (stopping_ && open_ == 0); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Conn& c = *job.conn;
    bool skip;
    {
      std::lock_guard lock(c.mu);
      skip = c.closed;
    }
    std::string reply = skip ? std::string() : handle_record(job.record);
    job.record = std::string();  // the call's memory goes before the reply is sent
    // The reply goes out now as far as the socket takes it without waiting;
    // the connection's thread sends the rest.
    bool wake_conn;
    {
      std::lock_guard lock(c.mu);
      --c.in_pool;
      const bool was_idle = c.out.empty();
      if (c.closed || reply.empty()) {
        --c.unanswered;
        c.last_answer = Clock::now();
      } else {
        c.out.push_back(std::move(reply));
        if (was_idle) {
          c.stalled_since = Clock::now();
          if (!c.flush()) c.broken = true;
        }
      }
      wake_conn = c.paused || c.broken || (was_idle && !c.out.empty());
    }
    if (wake_conn) wake(c.wake_fd);
  }
}

std::string RpcServer::handle_record(std::string_view record) const {
  XdrReader in(record);
  uint32_t xid = in.u32();
  uint32_t type = in.u32();
  if (!in.ok() || type != kCall) return {};

  // The reply is built in one buffer, record mark first, and the results
  // are written straight after its header: a 1 MiB READ is copied once.
  XdrWriter out;
  out.u32(0);  // the record mark, set at the end
  out.u32(xid);
  out.u32(kReply);
  auto finish = [&] {
    std::string& b = out.buffer();
    uint32_t mark = 0x80000000u | uint32_t(b.size() - 4);
    for (int i = 0; i < 4; ++i) b[i] = char(mark >> (24 - 8 * i));
    return std::move(b);
  };
  auto accepted = [&](AcceptStat stat) {
    out.u32(kAccepted);
    out.u32(kAuthNull);  // verifier
    out.u32(0);
    out.u32(uint32_t(stat));
  };

  uint32_t rpcvers = in.u32();
  Call call;
  call.prog = in.u32();
  call.vers = in.u32();
  call.proc = in.u32();
  call.flavor = in.u32();
  std::string_view cred = in.opaque(kMaxAuth);
  in.u32();  // verifier flavour
  in.opaque(kMaxAuth);
  if (!in.ok()) {
    accepted(AcceptStat::GarbageArgs);
    return finish();
  }
  if (rpcvers != 2) {
    out.u32(kDenied);
    out.u32(kRpcMismatch);
    out.u32(2);
    out.u32(2);
    return finish();
  }
  if ((call.flavor != kAuthNull && call.flavor != kAuthSys) ||
      (call.flavor == kAuthSys && !parse_auth_sys(cred, call))) {
    out.u32(kDenied);
    out.u32(kAuthError);
    out.u32(kAuthBadCred);
    return finish();
  }

  accepted(AcceptStat::Success);
  const size_t header = out.size();
  Answer answer = dispatch_(call, in, out);
  if (answer.stat != AcceptStat::Success) {
    out.buffer().resize(header - 4);
    out.u32(uint32_t(answer.stat));
    if (answer.stat == AcceptStat::ProgMismatch) {
      out.u32(answer.low);
      out.u32(answer.high);
    }
  }
  return finish();
}

}  // namespace rz::qorb::mount::nfs
