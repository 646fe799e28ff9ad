/*
 * Builds the workflow tree's gRPC client. create checks the settings and credentials, picks TLS or
 * plaintext from the endpoint, dials a channel and may warn about a cleartext token, then gives
 * settings and channel to the private constructor. The constructor derives the call metadata and
 * the stub once, and every context or followed call the client hands out reuses that metadata.
 */
#include "mervane/client.h"

namespace rz::mervane {

rpc::Transport transport_for(std::string_view endpoint) {
  // The length guard keeps substr from being asked for a start past the end on endpoints shorter
  // than four characters.
  const bool port_443 = endpoint.size() >= 4 && endpoint.substr(endpoint.size() - 4) == ":443";
  return port_443 ? rpc::Transport::Tls : rpc::Transport::Plaintext;
}

rpc::Metadata call_metadata(const Config& config) {
  rpc::Metadata md;
  md.emplace_back("authorization", "Bearer " + config.token);
  if (!config.org_id.empty()) md.emplace_back("x-organization-id", config.org_id);
  if (!config.org_name.empty()) md.emplace_back("x-organization-name", config.org_name);
  return md;
}

Result<std::unique_ptr<Client>> Client::create(Config config, const errout::Sink& warn) {
  // Validation comes first, so a bad config fails before any credential check or dial.
  if (auto err = validate(config)) return *err;

  // gRPC refuses such values with an obscure failure of the call.
  if (auto err = rpc::check_credential_metadata(config.token, config.org_id, config.org_name)) return *err;

  rpc::ChannelOptions options;
  options.transport = transport_for(config.api_endpoint);
  // gRPC's own receive limit (4 MiB): larger results come by stream.
  auto channel = rpc::make_channel(config.api_endpoint, options);
  // The endpoint is prefixed to the channel error so the user sees which address failed.
  if (!channel) return Error::wrap("connecting to " + config.api_endpoint + ": ", channel.error());

  // An empty warning means nothing to announce; `warn` is called only otherwise.
  if (auto warning = rpc::cleartext_credentials_warning(options.transport, config.token, config.api_endpoint);
      !warning.empty()) {
    warn(warning);
  }
  // Plain new is used because the constructor is private and std::make_unique cannot reach it.
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(*channel)));
}

// The order of initialisation matters: metadata_ is built from config_ after the move, and the
// stub from channel_, which works only because config_ and channel_ are declared before the
// members that use them.
Client::Client(Config config, std::shared_ptr<grpc::Channel> channel)
    : config_(std::move(config)),
      metadata_(call_metadata(config_)),
      channel_(std::move(channel)),
      stub_(rpc::kept_stub<pb::MervaneService>(channel_)) {}

std::unique_ptr<grpc::ClientContext> Client::new_context() const {
  return rpc::make_context(metadata_, config_.timeout);
}

std::unique_ptr<grpc::ClientContext> Client::new_stream_context() const {
  return rpc::make_context(metadata_, std::nullopt);
}

rpc::FollowedCall Client::followed_call(std::string method, const grpc::ClientContext& ctx) const {
  return rpc::followed_call_for(ctx, config_.api_endpoint, transport_for(config_.api_endpoint),
                                std::move(method), metadata_);
}

}  // namespace rz::mervane
