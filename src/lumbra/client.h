#pragma once
// The vector tree's connection: one channel to either the gateway or a
// Milvus endpoint, both service stubs over it, and a fresh call context per
// call carrying the run's metadata. No call has a deadline and the channel
// connects lazily, so an unreachable endpoint shows as UNAVAILABLE on the
// first call.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "lumbra.grpc.pb.h"
#include "milvus/milvus.grpc.pb.h"
#include "rpc/call_context.h"
#include "rpc/grpc_channel.h"

namespace rz::lumbra {

namespace pb = ::tavri::lumbra::v1;
namespace mv = ::milvus::proto::milvus;

// True when `host` ends with a port: "h:1", "1.2.3.4:1", "[::1]:1" (a colon
// after any closing bracket).
bool names_port(std::string_view host);

// Where and how to dial an address as the user wrote it. Case-sensitive, in
// this order: a leading "https://" is removed and means TLS, with ":443"
// added when no port follows; a leading "http://" is removed and means
// plaintext; ":443" anywhere means TLS with the address unchanged; anything
// else is plaintext. Only the https form gets a port added.
struct Endpoint {
  std::string target;
  rpc::Transport transport;
};
Endpoint endpoint_for(std::string_view address);

// The metadata of every call: nothing at all when both the token and the
// organisation name are empty; otherwise authorization (the token as given
// when it already starts with "Bearer ", else "Bearer " + token) when the
// token is set, dbname when the database name is set, x-org-name when the
// organisation name is set.
rpc::Metadata call_metadata(std::string_view token, std::string_view db_name, std::string_view org_name);

// Receives warnings meant for standard error (one whole line each).
using WarnSink = std::function<void(std::string_view)>;

class LumbraClient {
 public:
  // Checks that whatever goes into metadata can travel as metadata, then
  // opens the channel. Fails with "failed to connect to lumbra host
  // <address>: <cause>" when the channel cannot be made. When a token is
  // about to go in the clear to another machine, one warning goes to `warn`.
  static Result<std::unique_ptr<LumbraClient>> connect(const std::string& address, const std::string& token,
                                                       const std::string& db_name,
                                                       const std::string& org_name, const WarnSink& warn);

  mv::MilvusService::Stub& milvus() { return *milvus_; }
  pb::LumbraService::Stub& lumbra() { return *lumbra_; }

  // A fresh context for one call: the metadata, no deadline.
  std::unique_ptr<grpc::ClientContext> new_context() const;

  // One unary call on either stub with a fresh context; a failed call
  // becomes rpc::status_error.
  template <class Stub, class Req, class Resp>
  Result<Resp> call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& request) const {
    Resp reply;
    auto ctx = new_context();
    grpc::Status status = (stub.*method)(ctx.get(), request, &reply);
    if (!status.ok()) return rpc::status_error(status);
    return reply;
  }

 private:
  LumbraClient(std::shared_ptr<grpc::Channel> channel, rpc::Metadata metadata);

  std::shared_ptr<grpc::Channel> channel_;
  rpc::Metadata metadata_;
  std::shared_ptr<mv::MilvusService::Stub> milvus_;
  std::shared_ptr<pb::LumbraService::Stub> lumbra_;
};

}  // namespace rz::lumbra
