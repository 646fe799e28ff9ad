#pragma once
// Typed clients of the six storage services over any rpc::UnaryConn, one
// class per service with one operation per method, in declaration order
// (the lists in qorb/methods.h). gRPC's generated stubs cannot sit on the
// storage tree's HTTP transport, hence these.
//
// Each operation sends the request under the method's full name
// ("/tavri.qorb.storage.v1.StorageService/CreateBucket") with a new, empty
// reply, and returns that reply, or the connection's failure unchanged and
// no reply (a half-filled reply never reaches the caller). A client holds
// only its connection, which must outlive it; it is as thread-safe as the
// connection.
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "qorb/methods.h"
#include "qorb_ingest.pb.h"
#include "qorb_pipeline.pb.h"
#include "qorb_source.pb.h"
#include "qorb_storage.pb.h"
#include "qorb_tables.pb.h"
#include "qorb_vector.pb.h"
#include "rpc/unary_conn.h"

namespace rz::qorb {

template <class Reply>
Result<Reply> invoke_unary(rpc::UnaryConn& conn, rpc::UnaryCallContext& ctx, std::string_view full_method,
                           const google::protobuf::Message& request) {
  Reply reply;
  if (Status failed = conn.Invoke(ctx, full_method, request, &reply)) return std::move(*failed);
  return reply;
}

}  // namespace rz::qorb

#define RZ_QORB_OPERATION(Service, Method, Request, Reply)                                     \
  ::rz::Result<Reply> Method(::rz::rpc::UnaryCallContext& ctx, const Request& request) const { \
    static const std::string full_method = std::string(kMethodPrefix) + #Method;               \
    return ::rz::qorb::invoke_unary<Reply>(*conn_, ctx, full_method, request);                 \
  }

// The client classes live in their packages, beside the types they use.
// clang-format off
#define RZ_QORB_CLIENT(Ns, Package, Service, Methods)                               \
  namespace Ns {                                                                    \
  class Service##Client {                                                           \
   public:                                                                          \
    static constexpr std::string_view kMethodPrefix = "/" Package "." #Service "/"; \
    explicit Service##Client(::rz::rpc::UnaryConn& conn) : conn_(&conn) {}          \
    Methods(RZ_QORB_OPERATION)                                                      \
   private:                                                                         \
    ::rz::rpc::UnaryConn* conn_;                                                    \
  };                                                                                \
  }
// clang-format on

RZ_QORB_SERVICES(RZ_QORB_CLIENT)

#define RZ_QORB_CLIENT_ALIAS(Ns, Package, Service, Methods) using Service##Client = Ns::Service##Client;

namespace rz::qorb {
RZ_QORB_SERVICES(RZ_QORB_CLIENT_ALIAS)
}  // namespace rz::qorb

#undef RZ_QORB_CLIENT_ALIAS
#undef RZ_QORB_CLIENT
#undef RZ_QORB_OPERATION
