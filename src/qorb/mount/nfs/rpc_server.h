#pragma once
// An ONC RPC version 2 server over TCP: record marking, call headers,
// AUTH_NULL and AUTH_SYS credentials, accepted and denied replies. Calls
// run on a small worker pool that sends each reply as far as the socket
// takes it without waiting; each connection has a thread that reads its
// calls and sends the rest, so a peer that does not read its replies holds
// up no one but itself.
#include <atomic>
#include <chrono>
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
  // Connections served at once; one more is closed as soon as it is accepted.
  unsigned max_connections = 64;
  // A connection is closed when its replies could not be sent for this long,
  std::chrono::milliseconds send_timeout{30'000};
  // when a record it began stays unfinished this long,
  std::chrono::milliseconds record_timeout{30'000};
  // or when it has had no call and no reply this long.
  std::chrono::milliseconds idle_timeout{6 * 60'000};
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
  // Ends serve() and waits for it to return, closes every connection and
  // waits for their threads.
  void stop();
  // Connections accepted and not yet closed. Thread-safe.
  size_t connections() const;

 private:
  // Answers one record (a call) with the reply record, its record mark in
  // front; empty when there is nothing to answer (not a call).
  std::string handle_record(std::string_view record) const;

  struct Conn;
  struct Job {
    std::shared_ptr<Conn> conn;
    std::string record;
  };
  void conn_loop(const std::shared_ptr<Conn>& conn);
  // Reads what the socket has, queueing each whole call, while the
  // connection may take more; false when the connection must close.
  bool read_calls(const std::shared_ptr<Conn>& conn);
  void queue_call(const std::shared_ptr<Conn>& conn, std::string record);
  void work_loop();
  bool admit(int fd) const;

  Dispatch dispatch_;
  RpcServerOptions options_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  // Calls of one connection queued or running on the pool at once: fewer
  // than the workers, so one busy connection always leaves a worker over.
  int pool_share_ = 1;
  std::string worker_error_;  // why no worker could start, if none did

  mutable std::mutex mu_;
  std::condition_variable cv_;       // jobs queued, or stopping
  std::condition_variable idle_cv_;  // a connection ended
  std::deque<Job> jobs_;
  std::vector<std::weak_ptr<Conn>> conns_;
  size_t open_ = 0;
  bool serving_ = false;  // serve() is accepting on listen_fd_
  std::vector<std::thread> workers_;
};

}  // namespace rz::qorb::mount::nfs
