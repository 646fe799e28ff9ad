#include "rpc/grpc_channel.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cctype>
#include <cstdlib>

#include "core/env.h"
#include "core/files.h"
#include "core/text.h"

namespace rz::rpc {

std::string trust_store_path() {
  for (const char* name : {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "SSL_CERT_FILE"}) {
    if (auto v = env::get(name)) return *v;
  }
  return kSystemTrustStore;
}

Result<std::shared_ptr<grpc::Channel>> make_channel(const std::string& target,
                                                    const ChannelOptions& options) {
  if (target.empty()) return Error("empty target");
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (options.transport == Transport::Tls) {
    const std::string path = trust_store_path();
    auto roots = files::read_file(path);
    if (!roots) return Error::wrap("cannot read the trust store: ", roots.error());
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = std::move(*roots);
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  if (options.max_receive_bytes > 0) args.SetMaxReceiveMessageSize(options.max_receive_bytes);
  auto channel = grpc::CreateCustomChannel(target, creds, args);
  if (!channel) return Error("cannot create a channel to " + target);
  return channel;
}

bool is_loopback_target(std::string_view target) {
  std::string t = text::to_lower(target);
  if (t.rfind("unix:", 0) == 0 || t.rfind("unix-abstract:", 0) == 0) return true;
  for (std::string_view scheme : {"dns:///", "dns:", "ipv4:", "ipv6:"}) {
    if (t.rfind(scheme, 0) == 0) {
      t.erase(0, scheme.size());
      break;
    }
  }
  std::string host;
  if (!t.empty() && t[0] == '[') {
    auto close = t.find(']');
    if (close == std::string::npos) return false;
    host = t.substr(1, close - 1);
  } else {
    auto first = t.find(':');
    // More than one colon without brackets: a bare IPv6 address.
    host =
        (first != std::string::npos && t.find(':', first + 1) == std::string::npos) ? t.substr(0, first) : t;
  }
  if (host == "localhost" || host == "localhost." ||
      (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string cleartext_credentials_warning(Transport transport, std::string_view token,
                                          std::string_view target) {
  if (transport != Transport::Plaintext || token.empty() || is_loopback_target(target)) return "";
  return "Warning: sending credentials over an unencrypted connection to " + std::string(target) + "\n";
}

}  // namespace rz::rpc
