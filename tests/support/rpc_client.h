#pragma once
// A raw ONC RPC client over TCP for the NFS server's tests: builds call
// records, sends them with record marking, and splits replies into their
// header fields and result bytes. Nothing is checked on the way, so a test
// can send what no real client would.
//
//   test::RpcClient c = test::RpcClient::connect(port);
//   test::RpcReply r = c.call(100003, 3, 1, test::xdr_opaque(fh));
//   EXPECT_EQ(r.accept, 0u);
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qorb/mount/nfs/xdr.h"

namespace rz::test {

using qorb::mount::nfs::XdrReader;
using qorb::mount::nfs::XdrWriter;

inline std::string xdr_u32(uint32_t v) {
  XdrWriter w;
  w.u32(v);
  return w.buffer();
}
inline std::string xdr_u64(uint64_t v) {
  XdrWriter w;
  w.u64(v);
  return w.buffer();
}
inline std::string xdr_opaque(std::string_view b) {
  XdrWriter w;
  w.opaque(b);
  return w.buffer();
}

struct CallHeader {
  uint32_t rpcvers = 2;
  uint32_t flavor = 1;  // AUTH_SYS
  uint32_t uid = 0, gid = 0;
  std::string cred_body;  // replaces the AUTH_SYS body when not empty
};

// One call message (without its record mark).
inline std::string call_message(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                                std::string_view args, const CallHeader& h = {}) {
  XdrWriter w;
  w.u32(xid);
  w.u32(0);  // CALL
  w.u32(h.rpcvers);
  w.u32(prog);
  w.u32(vers);
  w.u32(proc);
  w.u32(h.flavor);
  if (!h.cred_body.empty()) {
    w.opaque(h.cred_body);
  } else if (h.flavor == 1) {
    XdrWriter body;
    body.u32(0);
    body.opaque("test");
    body.u32(h.uid);
    body.u32(h.gid);
    body.u32(0);
    w.opaque(body.buffer());
  } else {
    w.u32(0);
  }
  w.u32(0);  // verifier: AUTH_NULL
  w.u32(0);
  w.buffer() += args;
  return w.buffer();
}

inline std::string record_mark(size_t len, bool last = true) {
  return xdr_u32(uint32_t(len) | (last ? 0x80000000u : 0));
}

// A reply split up. accepted: stat is the accept_stat, `results` what
// follows it (or the mismatch range). denied: stat is the reject_stat and
// `results` holds the rest.
struct RpcReply {
  bool received = false;
  uint32_t xid = 0;
  bool accepted = false;
  uint32_t stat = 0;
  std::string results;

  // The first word of the results (an nfsstat3 for NFS procedures).
  uint32_t first() const {
    XdrReader r(results);
    return r.u32();
  }
};

inline RpcReply parse_reply(std::string_view record) {
  RpcReply rep;
  XdrReader r(record);
  rep.xid = r.u32();
  r.u32();  // REPLY
  rep.accepted = r.u32() == 0;
  if (rep.accepted) {
    r.u32();  // verifier
    r.opaque(400);
  }
  rep.stat = r.u32();
  rep.received = r.ok();
  size_t used = record.size() - r.remaining();
  rep.results = std::string(record.substr(used));
  return rep;
}

class RpcClient {
 public:
  // Connects to 127.0.0.1:`port`, from a source port below 1024 when
  // `privileged` (needs root). An invalid client (fd() < 0) on failure.
  static RpcClient connect(uint16_t port, bool privileged = false) {
    RpcClient c;
    c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (privileged) {
      bool bound = false;
      for (uint16_t p = 1023; p >= 600 && !bound; --p) {
        addr.sin_port = htons(p);
        bound = ::bind(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      }
    }
    addr.sin_port = htons(port);
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c.fd_);
      c.fd_ = -1;
    }
    return c;
  }

  RpcClient() = default;
  RpcClient(RpcClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RpcClient& operator=(RpcClient&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~RpcClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }

  // The next reply record; nullopt when the server closed the connection or
  // sent nothing within `timeout_ms`.
  std::optional<std::string> read_record(int timeout_ms = 5000) {
    std::string record;
    for (;;) {
      std::string head = read_exact(4, timeout_ms);
      if (head.size() < 4) return std::nullopt;
      XdrReader r(head);
      uint32_t mark = r.u32();
      std::string part = read_exact(mark & 0x7fffffff, timeout_ms);
      if (part.size() < (mark & 0x7fffffff)) return std::nullopt;
      record += part;
      if (mark & 0x80000000u) return record;
    }
  }

  // True when the server closed the connection (reading sees its end).
  bool closed_by_peer(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

  RpcReply call(uint32_t prog, uint32_t vers, uint32_t proc, std::string_view args,
                const CallHeader& h = {}) {
    std::string msg = call_message(++xid_, prog, vers, proc, args, h);
    if (!send_raw(record_mark(msg.size()) + msg)) return {};
    auto rec = read_record();
    return rec ? parse_reply(*rec) : RpcReply{};
  }

 private:
  std::string read_exact(size_t n, int timeout_ms) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) break;
      ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
      if (k <= 0) break;
      got += size_t(k);
    }
    out.resize(got);
    return out;
  }

  int fd_ = -1;
  uint32_t xid_ = 0;
};

}  // namespace rz::test
