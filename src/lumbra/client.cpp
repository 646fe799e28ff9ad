/*
 * Turns an address as the user wrote it, plus the run's credentials, into a LumbraClient.
 * endpoint_for chooses the dial target and transport, and call_metadata builds the headers every
 * call carries. connect rejects header values that cannot travel, opens the channel, and warns
 * about credentials sent in the clear. The constructor keeps the channel and builds both stubs on
 * it, and new_context gives each call a fresh context carrying the stored metadata.
 */
#include "lumbra/client.h"

#include <utility>

namespace rz::lumbra {

// Only a colon after the last ] names a port, because an IPv6 literal has colons inside its
// brackets. For "[::1]" the last colon is at 2 and the bracket at 4, giving false. For "[::1]:1"
// the colon is at 5, giving true.
bool names_port(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const size_t bracket = host.rfind(']');
  return bracket == std::string_view::npos || colon > bracket;
}

Endpoint endpoint_for(std::string_view address) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (address.starts_with(kHttps)) {
    // gRPC picks no port of its own for an IP literal (it would dial port
    // 0), so the scheme's port is written out for every kind of host.
    std::string target(address.substr(kHttps.size()));
    if (!names_port(target)) target += ":443";
    return {std::move(target), rpc::Transport::Tls};
  }
  if (address.starts_with(kHttp))
    return {std::string(address.substr(kHttp.size())), rpc::Transport::Plaintext};
  // A substring match, so ":4430" or ":44321" also select TLS.
  if (address.find(":443") != std::string_view::npos) return {std::string(address), rpc::Transport::Tls};
  return {std::string(address), rpc::Transport::Plaintext};
}

rpc::Metadata call_metadata(std::string_view token, std::string_view db_name, std::string_view org_name) {
  rpc::Metadata md;
  // With neither token nor organisation name, the database name is dropped as well and no header
  // is sent.
  if (token.empty() && org_name.empty()) return md;
  if (!token.empty()) {
    // The prefix check is case-sensitive: "bearer x" becomes "Bearer bearer x".
    md.emplace_back("authorization",
                    token.starts_with("Bearer ") ? std::string(token) : "Bearer " + std::string(token));
  }
  if (!db_name.empty()) md.emplace_back("dbname", std::string(db_name));
  if (!org_name.empty()) md.emplace_back("x-org-name", std::string(org_name));
  return md;
}

Result<std::unique_ptr<LumbraClient>> LumbraClient::connect(const std::string& address,
                                                            const std::string& token,
                                                            const std::string& db_name,
                                                            const std::string& org_name,
                                                            const WarnSink& warn) {
  // The metadata is built and checked before any channel exists, so a bad value fails without
  // touching the network.
  rpc::Metadata metadata = call_metadata(token, db_name, org_name);
  // gRPC refuses such values with an obscure failure of the call; name the
  // setting at fault instead (never the value: it may be a secret).
  for (const auto& [key, value] : metadata) {
    if (rpc::is_legal_metadata_value(value)) continue;
    const char* what = key == "authorization" ? "token"
                       : key == "dbname"      ? "database name"
                                              : "organization name";
    return Error(std::string("invalid ") + what +
                 ": it contains characters that cannot be sent as gRPC metadata "
                 "(control characters, line breaks or non-ASCII)");
  }

  const Endpoint endpoint = endpoint_for(address);
  rpc::ChannelOptions options;
  options.transport = endpoint.transport;
  auto channel = rpc::make_channel(endpoint.target, options);
  if (!channel) return Error::wrap("failed to connect to lumbra host " + address + ": ", channel.error());

  // Warns only when a token goes over plaintext to a target that is not loopback. An empty
  // WarnSink silences the warning.
  if (endpoint.transport == rpc::Transport::Plaintext && !token.empty() &&
      !rpc::is_loopback_target(endpoint.target) && warn) {
    warn("Warning: sending credentials over an unencrypted connection to " + endpoint.target + "\n");
  }
  // Uses new rather than make_unique because the constructor is private.
  return std::unique_ptr<LumbraClient>(new LumbraClient(std::move(*channel), std::move(metadata)));
}

// Members are initialised in declaration order, so channel_ is already set when both stubs are
// made from it. The parameter itself has been moved from by then.
LumbraClient::LumbraClient(std::shared_ptr<grpc::Channel> channel, rpc::Metadata metadata)
    : channel_(std::move(channel)),
      metadata_(std::move(metadata)),
      milvus_(rpc::kept_stub<mv::MilvusService>(channel_)),
      lumbra_(rpc::kept_stub<pb::LumbraService>(channel_)) {}

std::unique_ptr<grpc::ClientContext> LumbraClient::new_context() const {
  // nullopt means the context gets no deadline.
  return rpc::make_context(metadata_, std::nullopt);
}

}  // namespace rz::lumbra
