#pragma once
// The compute tree's connection to the gateway: one channel per command run,
// the service stubs over it, and a fresh call context per call carrying the
// metadata and deadline of the run's Config.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/output.h"
#include "furnel/settings.h"
#include "furnel_build.grpc.pb.h"
#include "furnel_compute.grpc.pb.h"
#include "furnel_models.grpc.pb.h"
#include "furnel_secrets.grpc.pb.h"
#include "rpc/call_context.h"
#include "rpc/followed_call.h"
#include "rpc/grpc_channel.h"

namespace rz::furnel {

namespace pb = ::tavri::furnel::v1;

// Replies above this size fail the call with RESOURCE_EXHAUSTED.
inline constexpr int kMaxReceiveBytes = 64 * 1024 * 1024;
// The deadline used when the configured time-out is exactly zero.
inline constexpr std::chrono::seconds kZeroTimeoutDeadline{30};

// TLS only for an endpoint of at least four characters ending in ":443"
// while debug is off; plaintext otherwise (":8443", no port, debug on).
rpc::Transport transport_for(std::string_view endpoint, bool debug);

// authorization "Bearer <token>", x-organization-id, x-organization-name, each
// only when its value is non-empty.
rpc::Metadata call_metadata(const Config& config);

// An app argument "org:name" split at its first ':'; without ':' the
// organisation is empty and the whole text is the name.
struct AppRef {
  std::string org;
  std::string name;
};
AppRef parse_app_id(std::string_view arg);

// The organisation a request names: `org` when non-empty, else the
// configured organisation name, else the configured organisation id.
std::string resolve_org(const Config& config, std::string_view org);

class Client {
 public:
  // Validates the Config (endpoint, then token), checks that its token and
  // organisation can travel as metadata, and dials the endpoint as given.
  // The channel connects lazily: an unreachable gateway shows up as
  // UNAVAILABLE on the first call. When credentials would go in the clear to
  // a host other than this machine, one warning line goes to standard error.
  // Errors carry no gRPC code (exit status 1 through the printer).
  // The warning about credentials sent in the clear goes to `warn`.
  static Result<std::unique_ptr<Client>> create(Config config, const errout::Sink& warn = errout::write);

  const Config& config() const { return config_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

  pb::ComputeService::Stub& furnel() { return *compute_; }
  // Stubs of the other services over the same channel.
  std::shared_ptr<pb::BuildService::Stub> build() const { return rpc::kept_stub<pb::BuildService>(channel_); }
  std::shared_ptr<pb::SecretService::Stub> secrets() const {
    return rpc::kept_stub<pb::SecretService>(channel_);
  }
  std::shared_ptr<pb::ModelService::Stub> models() const {
    return rpc::kept_stub<pb::ModelService>(channel_);
  }

  // A fresh context for one call: the metadata, and the configured time-out
  // as deadline (30 s when it is zero; a negative one fails at once).
  std::unique_ptr<grpc::ClientContext> new_context() const;
  // The same with a fixed time-out of the command.
  std::unique_ptr<grpc::ClientContext> context(std::chrono::nanoseconds timeout) const;
  // The same without a deadline.
  std::unique_ptr<grpc::ClientContext> context_without_deadline() const;
  // A followed stream's call to `method` ("/package.Service/Method") for
  // rpc::follow: this run's endpoint and metadata, and the deadline of `ctx`
  // (the context the call falls back to), so both ways share one deadline.
  rpc::FollowedCall followed_call(std::string method, const grpc::ClientContext& ctx) const;

 private:
  Client(Config config, std::shared_ptr<grpc::Channel> channel);

  Config config_;
  rpc::Metadata metadata_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<pb::ComputeService::Stub> compute_;
};

}  // namespace rz::furnel
