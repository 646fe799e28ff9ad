#include "qorb/mount/nfs/rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rz::qorb::mount::nfs {
namespace {

constexpr uint32_t kCall = 0, kReply = 1;
constexpr uint32_t kAccepted = 0, kDenied = 1;
constexpr uint32_t kRpcMismatch = 0, kAuthError = 1;
constexpr uint32_t kAuthBadCred = 1;
constexpr uint32_t kAuthNull = 0, kAuthSys = 1;
// Credentials and verifiers are at most this long.
constexpr size_t kMaxAuth = 400;
// Calls of one connection queued or running at once; its reader waits
// beyond, which bounds what one client can make the server hold.
constexpr int kMaxInflight = 16;

std::string errno_text(int err) { return std::strerror(err); }

bool read_full(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= size_t(got);
  }
  return true;
}

bool send_full(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(size_t(sent));
  }
  return true;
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
  int fd = -1;
  std::mutex write_mu;
  std::mutex flight_mu;
  std::condition_variable flight_cv;
  int inflight = 0;

  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
};

RpcServer::RpcServer(Dispatch dispatch, RpcServerOptions options)
    : dispatch_(std::move(dispatch)), options_(options) {
  unsigned n = options_.workers;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work_loop(); });
}

RpcServer::~RpcServer() { stop(); }

Result<uint16_t> RpcServer::listen(uint16_t port) {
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
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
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
    if (!admit(fd)) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Conn>(fd);
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      std::erase_if(conns_, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
      conns_.push_back(conn);
      ++readers_;
    }
    std::thread([this, conn]() mutable { read_loop(std::move(conn)); }).detach();
  }
  return std::nullopt;
}

void RpcServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  std::unique_lock lock(mu_);
  for (auto& weak : conns_) {
    if (auto c = weak.lock()) ::shutdown(c->fd, SHUT_RDWR);
  }
  idle_cv_.wait(lock, [this] { return readers_ == 0; });
  cv_.notify_all();
  lock.unlock();
  for (auto& w : workers_) w.join();
  workers_.clear();
  jobs_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void RpcServer::read_loop(std::shared_ptr<Conn> conn) {
  std::string record;
  for (;;) {
    char head[4];
    if (!read_full(conn->fd, head, 4)) break;
    uint32_t mark = uint32_t(uint8_t(head[0])) << 24 | uint32_t(uint8_t(head[1])) << 16 |
                    uint32_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
    size_t len = mark & 0x7fffffff;
    if (len > kMaxRecord - record.size()) break;
    size_t at = record.size();
    record.resize(at + len);
    if (!read_full(conn->fd, record.data() + at, len)) break;
    if (!(mark & 0x80000000)) continue;
    {
      std::unique_lock flight(conn->flight_mu);
      conn->flight_cv.wait(flight, [&] { return conn->inflight < kMaxInflight; });
      ++conn->inflight;
    }
    {
      std::lock_guard lock(mu_);
      jobs_.push_back({conn, std::move(record)});
    }
    cv_.notify_one();
    record.clear();
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  --readers_;
  idle_cv_.notify_all();
}

void RpcServer::work_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !jobs_.empty() || (stopping_ && readers_ == 0); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    std::string reply = handle_record(job.record);
    job.record = std::string();  // the call's memory goes before the reply is sent
    if (!reply.empty()) {
      std::lock_guard lock(job.conn->write_mu);
      if (!send_full(job.conn->fd, reply)) ::shutdown(job.conn->fd, SHUT_RDWR);
    }
    {
      std::lock_guard flight(job.conn->flight_mu);
      --job.conn->inflight;
    }
    job.conn->flight_cv.notify_one();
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
