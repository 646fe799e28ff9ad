#include "rpc/grpc_channel.h"

#include <absl/synchronization/mutex.h>
#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/file_stamp.h"
#include "core/files.h"
#include "core/text.h"
#include "rpc/run_cancel.h"

namespace rz::rpc {

std::string trust_store_path() {
  for (const char* name : {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "SSL_CERT_FILE"}) {
    if (auto v = env::get(name)) return *v;
  }
  return kSystemTrustStore;
}

namespace {

// What a kept channel was made from. The trust store counts by its path and
// the identity of the file behind it, so an edited or replaced bundle gives
// a new channel.
struct ChannelKey {
  std::string target;
  Transport transport;
  int max_receive_bytes;
  std::string trust_path;
  files::Stamp trust;

  auto tie() const {
    return std::tie(target, transport, max_receive_bytes, trust_path, trust.dev, trust.ino, trust.size,
                    trust.mtime_ns, trust.ctime_ns);
  }
  bool operator<(const ChannelKey& o) const { return tie() < o.tie(); }
};

// How many channels are kept. Each holds a connection (a descriptor) to a
// live target and gRPC's reconnect timers for a dead one, so a process that
// meets many targets (an MCP client may name any endpoint on each call)
// keeps only the most recent few; a run uses one to four.
constexpr size_t kKeptChannels = 16;

// A kept channel and the stubs built on it, which go with it. A channel
// carries one to four services: a short list beats a map.
struct KeptChannel {
  ChannelKey key;
  std::shared_ptr<grpc::Channel> channel;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> stubs;
};

// The kept channels, most recently asked for first, found by what they were
// made from and by the channel itself (for its stubs).
struct ChannelCache {
  std::mutex mu;
  std::list<KeptChannel> recent;
  std::map<ChannelKey, std::list<KeptChannel>::iterator> by_key;
  std::unordered_map<const grpc::Channel*, std::list<KeptChannel>::iterator> by_channel;

  // Takes `it` out of the set; the caller destroys it outside the lock.
  KeptChannel take(std::list<KeptChannel>::iterator it) {
    by_key.erase(it->key);
    by_channel.erase(it->channel.get());
    KeptChannel gone = std::move(*it);
    recent.erase(it);
    return gone;
  }
};

bool failed(grpc::Channel& channel) {
  const grpc_connectivity_state state = channel.GetState(false);
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

// Never destroyed: forget_channels empties it at exit while gRPC is whole.
ChannelCache& cache() {
  static ChannelCache* c = [] {
    // The abseil build gRPC links keeps its lock-order checking on, which
    // costs every lock gRPC takes a graph lookup; it is a debugging aid.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    auto* made = new ChannelCache;
    std::atexit(forget_channels);
    return made;
  }();
  return *c;
}

// Puts each call made while a run is cancellable into the run's
// cancellation (rpc/run_cancel.h): cancelling the run cancels the call, as
// TryCancel would. The call is held by a reference of our own while it is
// joined, so a cancellation racing the context's end never reaches a call
// already released.
class RunCancelInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit RunCancelInterceptor(grpc::ClientContext* context) : context_(context) {}
  RunCancelInterceptor(const RunCancelInterceptor&) = delete;
  RunCancelInterceptor& operator=(const RunCancelInterceptor&) = delete;
  ~RunCancelInterceptor() override {
    joined_.reset();  // no cancellation reaches the call from here on
    if (call_ != nullptr) grpc_call_unref(call_);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The context has its call from the first batch on (initial metadata
    // goes first), not when the interceptor is made.
    if (call_ == nullptr && context_->c_call() != nullptr) {
      call_ = context_->c_call();
      grpc_call_ref(call_);
      joined_.emplace(join_current_run([call = call_] { grpc_call_cancel(call, nullptr); }));
    }
    methods->Proceed();
  }

 private:
  grpc::ClientContext* context_;
  grpc_call* call_ = nullptr;
  std::optional<JoinedRun> joined_;
};

class RunCancelInterceptors : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    // Outside a cancellable run a call carries no interceptor at all.
    if (!current_run_cancel()) return nullptr;
    return new RunCancelInterceptor(info->client_context());
  }
};

Result<std::shared_ptr<grpc::Channel>> new_channel(const ChannelKey& key) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (key.transport == Transport::Tls) {
    auto roots = files::read_file(key.trust_path);
    if (!roots) return Error::wrap("cannot read the trust store: ", roots.error());
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = std::move(*roots);
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  if (key.max_receive_bytes > 0) args.SetMaxReceiveMessageSize(key.max_receive_bytes);
  // Connections of their own: a channel made to replace a failed one must
  // not inherit the failed connection's backoff through gRPC's shared pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<RunCancelInterceptors>());
  auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(key.target, creds, args,
                                                                         std::move(interceptors));
  if (!channel) return Error("cannot create a channel to " + key.target);
  return channel;
}

// A port past 65535 in a "host:port" target: the resolver hands the digits
// to getaddrinfo, which keeps their low 16 bits, so 99999 would dial 34463.
std::optional<Error> port_out_of_range(std::string_view target) {
  if (target.starts_with("unix:") || target.starts_with("unix-abstract:")) return std::nullopt;
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = target.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const size_t digits = port.find_first_not_of('0');
  if (digits == std::string_view::npos) return std::nullopt;
  if (port.size() - digits <= 5 && std::stoul(std::string(port.substr(digits))) <= 65535) return std::nullopt;
  return Error("invalid port " + std::string(port) + " in \"" + std::string(target) +
               "\": a port is at most 65535");
}

}  // namespace

Result<std::shared_ptr<grpc::Channel>> make_channel(const std::string& target,
                                                    const ChannelOptions& options) {
  if (target.empty()) return Error("empty target");
  if (auto bad = port_out_of_range(target)) return *bad;
  ChannelKey key{
      .target = target, .transport = options.transport, .max_receive_bytes = options.max_receive_bytes};
  if (options.transport == Transport::Tls) {
    key.trust_path = trust_store_path();
    // An unreadable store fails below, when the channel is made.
    key.trust = files::stamp_of(key.trust_path).value_or(files::Stamp{});
  }

  ChannelCache& c = cache();
  // Channels let go of are destroyed after the lock is released: the last
  // reference closes the connection.
  std::vector<KeptChannel> gone;
  std::lock_guard lock(c.mu);
  if (auto found = c.by_key.find(key); found != c.by_key.end()) {
    const auto it = found->second;
    if (!failed(*it->channel)) {
      c.recent.splice(c.recent.begin(), c.recent, it);
      return it->channel;
    }
    gone.push_back(c.take(it));
  }
  auto channel = new_channel(key);
  if (!channel) return channel.error();
  if (c.recent.size() >= kKeptChannels) {
    // A failed channel goes first, so that dead targets do not push live
    // connections out; else the one least recently asked for.
    auto failed_one =
        std::find_if(c.recent.rbegin(), c.recent.rend(), [](KeptChannel& k) { return failed(*k.channel); });
    const auto victim = failed_one != c.recent.rend() ? failed_one : c.recent.rbegin();
    gone.push_back(c.take(std::prev(victim.base())));
  }
  c.recent.push_front(KeptChannel{.key = std::move(key), .channel = *channel, .stubs = {}});
  c.by_key.emplace(c.recent.front().key, c.recent.begin());
  c.by_channel.emplace(channel->get(), c.recent.begin());
  return channel;
}

std::shared_ptr<void> kept_stub_of(const std::shared_ptr<grpc::Channel>& channel, std::type_index service,
                                   const std::function<std::shared_ptr<void>()>& make) {
  ChannelCache& c = cache();
  std::lock_guard lock(c.mu);
  // The caller holds `channel`, so a kept channel at the same address is it.
  auto found = c.by_channel.find(channel.get());
  if (found == c.by_channel.end()) return make();
  auto& stubs = found->second->stubs;
  for (const auto& [kind, stub] : stubs) {
    if (kind == service) return stub;
  }
  return stubs.emplace_back(service, make()).second;
}

void forget_channels() {
  ChannelCache& c = cache();
  std::list<KeptChannel> dropped;
  {
    std::lock_guard lock(c.mu);
    c.by_key.clear();
    c.by_channel.clear();
    dropped.swap(c.recent);
  }
  // Destroyed here, outside the lock: the last channel shuts gRPC down.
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
