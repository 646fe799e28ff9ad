#pragma once
// A server stream that a command follows to its end (a log, a watch), read
// over libcurl's HTTP/2 with gRPC's framing instead of gRPC's own transport.
//
// Why: gRPC 1.51 reads a stream ahead of its reader. With bandwidth probing
// its window follows the bytes that arrive, not those the reader took, so a
// reader slower than the service (a terminal, a pipe, a disk) grows the
// process with the stream's length; with probing off its connection window
// stays at 64 KiB a round trip. Here a reply is read only as its reader
// takes it: while the sink of a message waits (standard output is full),
// nothing more is read, and HTTP/2's and TCP's windows hold the service
// back. Memory is one message and libcurl's buffers, whatever the length.
//
// The choice between this way and gRPC's is made before any byte of the
// request is written, and never again: the call is left to gRPC
// (FollowedEnd::declined, nothing sent, nothing handed on) unless
//   - libcurl loads and speaks HTTP/2;
//   - no proxy is named by the environment (gRPC and libcurl read those
//     variables differently);
//   - the target is "host:port", as make_channel dials it;
//   - the deadline, if any, has not passed;
//   - the connection opens, HTTP/2 is agreed (ALPN, or prior knowledge
//     without TLS) and the server's first frame is SETTINGS (over TLS: its
//     first record has come). A failure before then (no connection, a TLS
//     failure, another kind of server) is reported by gRPC, in its words.
// The opening is bounded as gRPC bounds it (20 s, or the deadline): a
// server that accepts and never speaks fails the call as gRPC does. Once
// the request may be on the wire, every ending is this call's, with the
// status and message gRPC gives for the same bytes (an HTTP error head, a
// reset stream, GOAWAY, a lost connection, a missing status), and the
// request is never sent again. Replies compressed with gzip or deflate are
// inflated, the receive limit holding for what they inflate to.
// TLS is verified against the trust store gRPC uses (trust_store_path()).
#include <google/protobuf/message_lite.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call_context.h"
#include "rpc/grpc_channel.h"
#include "rpc/run_cancel.h"

namespace rz::rpc {

// Ends a followed call from another thread at once, whichever way it is
// read: follow()'s connections are shut down, so a wait on a quiet stream
// ends too, and gRPC's context (where read_followed reads through gRPC) is
// cancelled. follow() then returns as if its sink had left (status
// CANCELLED), never declined. Thread-safe; one call at a time.
class FollowCancel {
 public:
  void cancel();
  bool cancelled() const;

  // For read_followed: the context of gRPC's reader, cancelled with the
  // call (at once where it was already); null when that reader is done.
  void attach(grpc::ClientContext* context);

  // For follow(): the sockets it opens and closes (false: cancelled
  // already, do not connect).
  bool opened(int fd);
  void closed(int fd);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::vector<int> fds_;
  grpc::ClientContext* context_ = nullptr;
};

struct FollowedCall {
  std::string target;  // "host:port", as given to make_channel
  Transport transport = Transport::Plaintext;
  std::string method;  // "/package.Service/Method"
  Metadata metadata;
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Larger reply messages fail the call with RESOURCE_EXHAUSTED, as
  // gRPC's receive limit does (4 MiB is gRPC's default).
  size_t max_message = size_t{4} << 20;
  // Where another thread may end the call (null: none).
  FollowCancel* cancel = nullptr;
};

struct FollowedEnd {
  // Nothing of the request was sent: make the call through gRPC.
  bool declined = false;
  // How the call ended, as gRPC reports it: OK where the stream ended with
  // status 0 or where the sink left it (returned false).
  grpc::Status status;
  // The sink left the call, or a FollowCancel ended it.
  bool left = false;
};

// Each reply message's bytes, in order; false leaves the call (it is then
// cut, as TryCancel does). May block: nothing more is read meanwhile.
using MessageSink = std::function<bool(std::string_view message)>;

// Sends `request` (a serialised message) and hands each reply message to
// `sink` as it arrives. Thread-safe (each call its own connection).
FollowedEnd follow(const FollowedCall& call, std::string_view request, const MessageSink& sink);

// The deadline of a gRPC context as FollowedCall takes it: none where the
// context has none (gRPC gives the far future).
std::optional<std::chrono::system_clock::time_point> deadline_of(
    std::chrono::system_clock::time_point context_deadline);

// The call of `method` on `target` as a tree's client makes it: the
// client's metadata and the deadline of `ctx`, the gRPC context the same
// call would take; the receive limit gRPC's default.
FollowedCall followed_call_for(const grpc::ClientContext& ctx, std::string target, Transport transport,
                               std::string method, Metadata metadata);

// follow() with the request serialised and each reply parsed as Reply. A
// reply that does not parse fails the call (INTERNAL), as gRPC fails it.
template <class Reply>
FollowedEnd follow_as(const FollowedCall& call, const google::protobuf::MessageLite& request,
                      const std::function<bool(const Reply&)>& on_reply) {
  Reply reply;
  bool unparsed = false;
  FollowedEnd end = follow(call, request.SerializeAsString(), [&](std::string_view bytes) {
    if (!reply.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      unparsed = true;
      return false;
    }
    return on_reply(reply);
  });
  if (unparsed)
    return FollowedEnd{.status = grpc::Status(grpc::StatusCode::INTERNAL, "Failed to parse server response")};
  return end;
}

// The path of `method` of Service, "/package.Service/Method".
template <class Service>
std::string method_path(std::string_view method) {
  return std::string("/") + Service::service_full_name() + "/" + std::string(method);
}

// How a followed stream read by read_followed ended.
struct StreamEnd {
  grpc::Status status;  // OK where the stream ended with status 0 or was left
  bool left = false;    // on_reply returned false (the call was then cut)
};

// Reads a followed stream through follow_as, or, where that way is not
// taken, through the gRPC reader `open` starts with `ctx` (whose deadline
// `call` carries), handing each reply to `on_reply` until it returns false.
template <class Reply, class Open>
StreamEnd read_followed(const FollowedCall& call, const google::protobuf::MessageLite& request,
                        grpc::ClientContext& ctx, Open open,
                        const std::function<bool(const Reply&)>& on_reply) {
  // A cancelled run (rpc/run_cancel.h) ends the stream as its caller's own
  // cancellation does; gRPC's reader below is ended through its context.
  FollowCancel own;
  FollowedCall joined = call;
  if (joined.cancel == nullptr && current_run_cancel()) joined.cancel = &own;
  const JoinedRun in_run = join_current_run([cancel = joined.cancel] {
    if (cancel) cancel->cancel();
  });
  FollowedEnd end = follow_as<Reply>(joined, request, on_reply);
  if (!end.declined) return StreamEnd{end.status, end.left};
  // Cancelling `call` cancels gRPC's call too.
  struct Attached {
    FollowCancel* cancel;
    ~Attached() {
      if (cancel) cancel->attach(nullptr);
    }
  } attached{call.cancel};
  if (call.cancel) call.cancel->attach(&ctx);
  std::unique_ptr<grpc::ClientReader<Reply>> reader = open();
  Reply reply;
  while (reader->Read(&reply)) {
    if (!on_reply(reply)) {
      ctx.TryCancel();
      (void)reader->Finish();
      return StreamEnd{grpc::Status::OK, true};
    }
  }
  return StreamEnd{reader->Finish(), false};
}

}  // namespace rz::rpc
