#pragma once
// The workflow tree's connection to the service: one channel per command,
// the MervaneService stub over it, and call contexts that carry the
// metadata and the deadline of the command's settings.
//
//   auto client = tree.new_client();              // or Client::create(config)
//   if (!client) return p.output_error(client.error());
//   pb::HealthCheckResponse resp;
//   grpc::Status st = (*client)->mervane().HealthCheck((*client)->new_context().get(), {}, &resp);
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/output.h"
#include "mervane.grpc.pb.h"
#include "mervane/settings.h"
#include "rpc/call_context.h"
#include "rpc/followed_call.h"
#include "rpc/grpc_channel.h"

namespace rz::mervane {

namespace pb = ::tavri::mervane::v1;

// TLS exactly when the endpoint ends in ":443" (":4430" is plaintext).
rpc::Transport transport_for(std::string_view endpoint);

// "authorization: Bearer <token>" always (the token may be empty), then
// x-organization-id and x-organization-name when non-empty.
rpc::Metadata call_metadata(const Config& config);

class Client {
 public:
  // Validates `config`, checks that the token and organisation can travel as
  // metadata, and dials the endpoint (lazily: an unreachable server shows up
  // as UNAVAILABLE on the first call). A token about to go in the clear to
  // a host other than this machine is announced on `warn`. Errors carry no
  // gRPC code.
  static Result<std::unique_ptr<Client>> create(Config config, const errout::Sink& warn = errout::write);

  const Config& config() const { return config_; }
  pb::MervaneService::Stub& mervane() { return *stub_; }

  // A context for one unary call (or one step of calls): the metadata and
  // a deadline of the configured time-out from now (negative: already past).
  std::unique_ptr<grpc::ClientContext> new_context() const;
  // A context for a stream: the metadata, no deadline. Cancel it
  // (TryCancel) when done reading.
  std::unique_ptr<grpc::ClientContext> new_stream_context() const;
  // A followed stream's call to `method` ("/package.Service/Method") for
  // rpc::follow: this run's endpoint and metadata, and the deadline of `ctx`
  // (the context the call falls back to), so both ways share one deadline.
  rpc::FollowedCall followed_call(std::string method, const grpc::ClientContext& ctx) const;

 private:
  Client(Config config, std::shared_ptr<grpc::Channel> channel);

  Config config_;
  rpc::Metadata metadata_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<pb::MervaneService::Stub> stub_;
};

}  // namespace rz::mervane
