#pragma once
// The gRPC channel factory every tree uses. A channel connects lazily: it is
// made at once and an unreachable server shows up as UNAVAILABLE on the
// first call.
//
// Channels are kept, one per (target, options, trust store), and shared by
// every command of every tree: a long-lived process (the MCP server) then
// pays for gRPC's threads and the connection once, not on every command.
// Only the 16 channels most recently asked for are kept: one beyond them
// evicts a failed channel, else the least recently asked for, which closes
// its connection once the calls still holding it end. Credentials are not part of a channel: tokens
// travel as per-call metadata (see call_context.h), so a token change never
// meets a stale channel.
#include <grpcpp/channel.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "core/error.h"

namespace rz::rpc {

enum class Transport { Plaintext, Tls };

struct ChannelOptions {
  Transport transport = Transport::Plaintext;
  // Largest reply message accepted; 0 keeps gRPC's default.
  int max_receive_bytes = 0;
};

// The system bundle of trusted certificate authorities.
inline constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// The path of the trust store used for TLS: GRPC_DEFAULT_SSL_ROOTS_FILE_PATH
// when set and non-empty, else SSL_CERT_FILE when set and non-empty, else
// the system bundle.
std::string trust_store_path();

// The channel to `target` exactly as given ("host:port"; no scheme is added
// or removed). TLS uses the trust store above with default settings. The
// same target and options give the same channel while the trust store file
// is unchanged (its identity: device, inode, size, change and modification
// times); a channel that has failed to connect is replaced by a new one, so
// that a server started since is reached at once rather than after gRPC's
// reconnect backoff. Fails only when the trust store cannot be read, the
// target is empty or its port is past 65535. Thread-safe.
Result<std::shared_ptr<grpc::Channel>> make_channel(const std::string& target, const ChannelOptions& options);

// The stub of `Service` kept with `channel`, a channel from make_channel:
// built once per channel and service, since building a stub registers every
// method of the service with the channel, and dropped with the channel. A
// channel that make_channel no longer keeps gets a stub of its own. Stubs
// are thread-safe. Thread-safe.
template <class Service>
std::shared_ptr<typename Service::Stub> kept_stub(const std::shared_ptr<grpc::Channel>& channel);

// Drops every kept channel (calls in flight keep theirs). Registered to run
// at a normal process exit, so that gRPC shuts down before static objects
// go away; a process that ends by _exit never gets here.
void forget_channels();

// True when `target` names this machine: localhost, 127.0.0.0/8, ::1, or a
// Unix socket. Used to decide whether credentials sent in the clear stay on
// the machine.
bool is_loopback_target(std::string_view target);

// The line to show before a non-empty token goes without TLS to a host that
// is not this machine ("Warning: sending credentials over an unencrypted
// connection to <target>\n"); "" when there is nothing to warn about.
std::string cleartext_credentials_warning(Transport transport, std::string_view token,
                                          std::string_view target);

// ---- Implementation ----

// The type-erased side of kept_stub: the stub kept under `service` with
// `channel`, made by `make` on first use.
std::shared_ptr<void> kept_stub_of(const std::shared_ptr<grpc::Channel>& channel, std::type_index service,
                                   const std::function<std::shared_ptr<void>()>& make);

template <class Service>
std::shared_ptr<typename Service::Stub> kept_stub(const std::shared_ptr<grpc::Channel>& channel) {
  return std::static_pointer_cast<typename Service::Stub>(kept_stub_of(
      channel, typeid(Service), [&] { return std::shared_ptr<void>(Service::NewStub(channel)); }));
}

}  // namespace rz::rpc
