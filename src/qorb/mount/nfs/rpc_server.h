#pragma once
// An ONC RPC version 2 server over TCP: record marking, call headers,
// AUTH_NULL and AUTH_SYS credentials, accepted and denied replies. Each
// connection has a reader thread; calls run on a small worker pool and
// their replies are written under the connection's write lock, so a slow
// call does not hold up the next one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "qorb/mount/nfs/xdr.h"

namespace rz::qorb::mount::nfs {

// The largest record accepted: a 1 MiB write and its headers. A longer one
// closes the connection.
constexpr size_t kMaxRecord = (size_t(1) << 20) + 4096;

enum class AcceptStat : uint32_t {
  Success = 0,
  ProgUnavail = 1,
  ProgMismatch = 2,
  ProcUnavail = 3,
  GarbageArgs = 4,
  SystemErr = 5,
};

struct Call {
  uint32_t prog = 0, vers = 0, proc = 0;
  uint32_t flavor = 0;  // 0 AUTH_NULL, 1 AUTH_SYS
  uint32_t uid = 65534, gid = 65534;
  std::vector<uint32_t> gids;
};

// What a program answers: Success with `results` written, or another
// status; ProgMismatch carries the versions supported.
struct Answer {
  AcceptStat stat = AcceptStat::Success;
  uint32_t low = 0, high = 0;
};

// Handles every call the server accepts. Called concurrently. Appends the
// results to `results`, which already holds the reply's header; whatever it
// appended is dropped unless the answer is Success.
using Dispatch = std::function<Answer(const Call& call, XdrReader& args, XdrWriter& results)>;

struct RpcServerOptions {
  // Accept only loopback peers with a source port below 1024.
  bool require_privileged_port = true;
  // 0: one per core, at least 2.
  unsigned workers = 0;
};

class RpcServer {
 public:
  RpcServer(Dispatch dispatch, RpcServerOptions options = {});
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Binds and listens on 127.0.0.1 at `port` (0: the system picks);
  // returns the port bound.
  Result<uint16_t> listen(uint16_t port = 0);
  // Accepts connections until stop(); an error when accepting fails.
  Status serve();
  // Ends serve(), closes every connection and waits for their threads.
  void stop();

 private:
  // Answers one record (a call) with the reply record, its record mark in
  // front; empty when there is nothing to answer (not a call).
  std::string handle_record(std::string_view record) const;

  struct Conn;
  struct Job {
    std::shared_ptr<Conn> conn;
    std::string record;
  };
  void read_loop(std::shared_ptr<Conn> conn);
  void work_loop();
  bool admit(int fd) const;

  Dispatch dispatch_;
  RpcServerOptions options_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable cv_;       // jobs queued, or stopping
  std::condition_variable idle_cv_;  // a reader ended
  std::deque<Job> jobs_;
  std::vector<std::weak_ptr<Conn>> conns_;
  int readers_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace rz::qorb::mount::nfs
