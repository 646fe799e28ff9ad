/*
 * Builds the per-run gateway client from a Config. Free helpers derive the transport, the call
 * metadata, an app reference and the organisation. Client::create validates the Config, checks
 * that the credentials can travel as metadata, opens a channel and wraps it. The Client computes
 * its metadata once, at construction, and every context or followed call it hands out reuses it,
 * so all calls of a run carry the same headers.
 */
#include "furnel/client.h"

#include "furnel/printer.h"

namespace rz::furnel {

rpc::Transport transport_for(std::string_view endpoint, bool debug) {
  const bool port_443 = endpoint.size() >= 4 && endpoint.substr(endpoint.size() - 4) == ":443";
  return port_443 && !debug ? rpc::Transport::Tls : rpc::Transport::Plaintext;
}

rpc::Metadata call_metadata(const Config& config) {
  rpc::Metadata md;
  if (!config.token.empty()) md.emplace_back("authorization", "Bearer " + config.token);
  if (!config.org_id.empty()) md.emplace_back("x-organization-id", config.org_id);
  if (!config.org_name.empty()) md.emplace_back("x-organization-name", config.org_name);
  return md;
}

AppRef parse_app_id(std::string_view arg) {
  auto colon = arg.find(':');
  if (colon == std::string_view::npos) return AppRef{"", std::string(arg)};
  return AppRef{std::string(arg.substr(0, colon)), std::string(arg.substr(colon + 1))};
}

std::string resolve_org(const Config& config, std::string_view org) {
  if (!org.empty()) return std::string(org);
  if (!config.org_name.empty()) return config.org_name;
  return config.org_id;
}

Result<std::unique_ptr<Client>> Client::create(Config config, const errout::Sink& warn) {
  // Configuration errors are reported before any metadata check or dialling.
  if (auto err = config.validate()) return *err;

  // gRPC refuses such values with an obscure failure of the call.
  if (auto err = rpc::check_credential_metadata(config.token, config.org_id, config.org_name)) return *err;

  rpc::ChannelOptions options;
  options.transport = transport_for(config.api_endpoint, config.debug);
  options.max_receive_bytes = kMaxReceiveBytes;
  auto channel = rpc::make_channel(config.api_endpoint, options);
  if (!channel) return Error::wrap("could not connect to API: ", channel.error());

  // The warning depends on the transport actually chosen, so a ":443" endpoint with debug on still
  // warns.
  if (auto warning = rpc::cleartext_credentials_warning(options.transport, config.token, config.api_endpoint);
      !warning.empty()) {
    warn(warning);
  }
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(*channel)));
}

// Members initialise in declaration order, so call_metadata reads the already moved-in config_,
// and the stub is built from channel_ after its move.
Client::Client(Config config, std::shared_ptr<grpc::Channel> channel)
    : config_(std::move(config)),
      metadata_(call_metadata(config_)),
      channel_(std::move(channel)),
      compute_(rpc::kept_stub<pb::ComputeService>(channel_)) {}

std::unique_ptr<grpc::ClientContext> Client::new_context() const {
  auto timeout = config_.timeout;
  // Zero stands for the default, not an instant deadline. A negative value is passed through
  // unchanged.
  if (timeout.count() == 0) timeout = kZeroTimeoutDeadline;
  return rpc::make_context(metadata_, timeout);
}

std::unique_ptr<grpc::ClientContext> Client::context(std::chrono::nanoseconds timeout) const {
  return rpc::make_context(metadata_, timeout);
}

std::unique_ptr<grpc::ClientContext> Client::context_without_deadline() const {
  return rpc::make_context(metadata_, std::nullopt);
}

rpc::FollowedCall Client::followed_call(std::string method, const grpc::ClientContext& ctx) const {
  rpc::FollowedCall call =
      rpc::followed_call_for(ctx, config_.api_endpoint, transport_for(config_.api_endpoint, config_.debug),
                             std::move(method), metadata_);
  // The followed call gets the channel's reply-size limit, so both ways of reading a stream fail
  // alike on oversized replies.
  call.max_message = kMaxReceiveBytes;
  return call;
}

}  // namespace rz::furnel
