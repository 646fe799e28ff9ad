#include "mervane/client.h"

namespace rz::mervane {

rpc::Transport transport_for(std::string_view endpoint) {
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
  if (auto err = validate(config)) return *err;

  // gRPC refuses such values with an obscure failure of the call; say which
  // setting is at fault instead (never the value: it may be a secret).
  struct Check {
    const std::string& value;
    const char* what;
  };
  for (const Check& c : {Check{config.token, "token"}, Check{config.org_id, "organization ID"},
                         Check{config.org_name, "organization name"}}) {
    if (!rpc::is_legal_metadata_value(c.value)) {
      return Error(std::string("invalid ") + c.what +
                   ": it contains characters that cannot be sent as gRPC metadata "
                   "(control characters, line breaks or non-ASCII)");
    }
  }

  rpc::ChannelOptions options;
  options.transport = transport_for(config.api_endpoint);
  // gRPC's own receive limit (4 MiB): larger results come by stream.
  auto channel = rpc::make_channel(config.api_endpoint, options);
  if (!channel) return Error::wrap("connecting to " + config.api_endpoint + ": ", channel.error());

  if (options.transport == rpc::Transport::Plaintext && !config.token.empty() &&
      !rpc::is_loopback_target(config.api_endpoint)) {
    warn("Warning: sending credentials over an unencrypted connection to " + config.api_endpoint + "\n");
  }
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(*channel)));
}

Client::Client(Config config, std::shared_ptr<grpc::Channel> channel)
    : config_(std::move(config)),
      metadata_(call_metadata(config_)),
      channel_(std::move(channel)),
      stub_(pb::MervaneService::NewStub(channel_)) {}

std::unique_ptr<grpc::ClientContext> Client::new_context() const {
  return rpc::make_context(metadata_, config_.timeout);
}

std::unique_ptr<grpc::ClientContext> Client::new_stream_context() const {
  return rpc::make_context(metadata_, std::nullopt);
}

}  // namespace rz::mervane
