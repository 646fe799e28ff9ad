#pragma once
// A transport-neutral RPC connection: typed stubs hand it a method's full
// name, the request and an empty reply, and the connection carries the call
// however it likes (the storage tree maps each call to one HTTP request).
// Unlike grpc::ClientContext, the call context is not tied to gRPC.
#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "rpc/run_cancel.h"
#include "rpc/wake_list.h"

namespace rz::rpc {

// What one call (or several calls under one deadline) must honour: an
// optional deadline and a cancellation flag. cancel() and cancelled() may be
// called from any thread while a call is in flight (not from a signal
// handler: cancel() wakes the call's waits); the rest is set up before the
// call. A context made while a run is cancellable (rpc/run_cancel.h) is
// cancelled with that run. Not copyable: share it by reference.
class UnaryCallContext {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline.
  UnaryCallContext() = default;
  explicit UnaryCallContext(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  UnaryCallContext(const UnaryCallContext&) = delete;
  UnaryCallContext& operator=(const UnaryCallContext&) = delete;

  // A context whose deadline is `timeout` from now; a negative timeout is a
  // deadline already past, one too large to represent means no deadline.
  static std::unique_ptr<UnaryCallContext> with_timeout(std::chrono::nanoseconds timeout) {
    const Clock::time_point now = Clock::now();
    const auto span = std::chrono::duration_cast<Clock::duration>(timeout);
    if (span > Clock::time_point::max() - now) return std::make_unique<UnaryCallContext>();
    return std::make_unique<UnaryCallContext>(now + span);
  }

  std::optional<Clock::time_point> deadline() const { return deadline_; }
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // Time left before the deadline, never negative; nullopt without one.
  std::optional<Clock::duration> remaining() const {
    if (!deadline_) return std::nullopt;
    Clock::duration left = *deadline_ - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }

  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }

  // Raises the flag and wakes the waits registered on cancel_wakes(), so
  // a transfer under way ends now rather than at its next look.
  void cancel() {
    cancelled_.store(true, std::memory_order_release);
    wakes_.wake_all();
  }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  WakeList& cancel_wakes() { return wakes_; }

 private:
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  WakeList wakes_;
  // Last: left before the flag and the waits it reaches go.
  JoinedRun run_ = join_current_run([this] { cancel(); });
};

// One open stream of a connection. No storage method streams; the type lets
// a connection say what it refuses.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  virtual Status Send(const google::protobuf::Message& message) = 0;
  virtual Status CloseSend() = 0;
  // True with `message` filled, false at the end of the stream.
  virtual Result<bool> Recv(google::protobuf::Message* message) = 0;
};

class UnaryConn {
 public:
  virtual ~UnaryConn() = default;

  // Sends `request` under `full_method` ("/package.Service/Method") and
  // fills `reply`, which the caller passes in empty. On failure `reply` may
  // be partly filled and must be thrown away. Honours ctx's deadline and
  // cancellation.
  virtual Status Invoke(UnaryCallContext& ctx, std::string_view full_method,
                        const google::protobuf::Message& request, google::protobuf::Message* reply) = 0;

  // Opens a stream under `full_method`; a unary-only connection refuses.
  virtual Result<std::unique_ptr<ClientStream>> NewStream(UnaryCallContext& ctx,
                                                          std::string_view full_method) = 0;
};

}  // namespace rz::rpc
