// The storage clients over a recording connection: the method table against
// the descriptors, every operation's full method name, a new empty reply of
// the right type per call, and a failing call passed through unchanged with
// no reply.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorb/methods.h"
#include "qorb/stubs.h"
#include "rpc/unary_conn.h"
#include "rzproto/schemas.h"
#include "tests/support/wire_bytes.h"

namespace {

namespace pb = google::protobuf;
using rz::rpc::UnaryCallContext;

// The services in the order of RZ_QORB_SERVICES.
const char* const kServices[] = {
    "tavri.qorb.storage.v1.StorageService", "tavri.qorb.source.v1.SourceService",
    "tavri.qorb.ingest.v1.IngestService",   "tavri.qorb.pipeline.v1.PipelineService",
    "tavri.qorb.tables.v1.TableService",    "tavri.qorb.vector.v1.VectorService",
};

// Gathers every method of each service in kServices order after registering the schemas, giving
// the expected order for both tests; a service missing from the pool is reported as a test failure
// and skipped, so the later size checks also fail.
std::vector<const pb::MethodDescriptor*> DeclaredMethods() {
  std::vector<const pb::MethodDescriptor*> out;
  rzproto::RegisterAllSchemas();  // lookups by name see only added schemas
  for (const char* name : kServices) {
    const pb::ServiceDescriptor* s = pb::DescriptorPool::generated_pool()->FindServiceByName(name);
    EXPECT_NE(s, nullptr) << name;
    if (s == nullptr) continue;
    for (int i = 0; i < s->method_count(); ++i) out.push_back(s->method(i));
  }
  return out;
}

// Builds the name the stubs send, "/" + service full name + "/" + method, for example
// "/tavri.qorb.storage.v1.StorageService/UpdateBucket" as the last test expects.
std::string FullName(const pb::MethodDescriptor* m) {
  return "/" + m->service()->full_name() + "/" + m->name();
}

// One operation as the stubs have it: the name it sends, the types its
// signature uses, and the type names the table spells.
struct Row {
  std::string full_method;
  std::string request_name;
  std::string reply_name;
  // Descriptors of the generated message types, compared by pointer with those in the pool, so a
  // same-named type from elsewhere would not match.
  const pb::Descriptor* request;
  const pb::Descriptor* reply;
};

// Client, Reply and Request are deduced from the member function pointer, so a stub whose
// signature is not a const unary call taking a context and a request will not compile; the full
// name joins Client::kMethodPrefix with the method name.
template <class Client, class Reply, class Request>
Row MakeRow(rz::Result<Reply> (Client::*)(UnaryCallContext&, const Request&) const, std::string_view method,
            const char* request_name, const char* reply_name) {
  return {std::string(Client::kMethodPrefix) + std::string(method), request_name, reply_name,
          Request::descriptor(), Reply::descriptor()};
}

// SERVICE opens a block that aliases Client to the service's client and expands that service's
// method list through ROW, so rows come out in the order RZ_QORB_SERVICES lists them.
std::vector<Row> StubRows() {
  std::vector<Row> rows;
#define ROW(Service, Method, Request, Reply) \
  rows.push_back(MakeRow(&Client::Method, #Method, #Request, #Reply));
#define SERVICE(Ns, Package, Service, Methods) \
  {                                            \
    using Client = Ns::Service##Client;        \
    Methods(ROW)                               \
  }
  RZ_QORB_SERVICES(SERVICE)
#undef SERVICE
#undef ROW
  return rows;
}

TEST(StorageMethodTable, MatchesTheDescriptorsInOrder) {
  const std::vector<Row> rows = StubRows();
  const std::vector<const pb::MethodDescriptor*> declared = DeclaredMethods();
  // A fixed count catches operations lost from both the macro and the descriptors together, which
  // the size comparison alone would not notice.
  ASSERT_EQ(rows.size(), 84u);
  ASSERT_EQ(rows.size(), declared.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const pb::MethodDescriptor* m = declared[i];
    SCOPED_TRACE(m->full_name());
    EXPECT_EQ(rows[i].full_method, FullName(m));
    EXPECT_EQ(rows[i].request, m->input_type());
    EXPECT_EQ(rows[i].reply, m->output_type());
    // The type names in the table are compared as written, so a Request or Reply spelled
    // differently from the descriptor's short name fails even if the types match.
    EXPECT_EQ(rows[i].request_name, m->input_type()->name());
    EXPECT_EQ(rows[i].reply_name, m->output_type()->name());
  }
}

// Records each call, marks the reply it was handed with an unknown field
// holding the call's number, then succeeds or fails as told.
class RecordingConn : public rz::rpc::UnaryConn {
 public:
  // Unknown field number used to stamp replies; Mark returns 0 when it is absent, and calls are
  // numbered from 1, so 0 always means unmarked.
  static constexpr int kMarkField = 9999;

  struct Call {
    std::string method;
    std::string request_bytes;
    const pb::Descriptor* request_type;
    const pb::Descriptor* reply_type;
    // Taken before the mark is added, so it shows whether the stub handed over a reply with
    // nothing set.
    bool reply_was_empty;
    // Kept only for its address, to check that the stub forwards the caller's own context.
    const UnaryCallContext* ctx;
  };

  std::vector<Call> calls;
  // When set, every Invoke returns this error after recording and marking; when empty, Invoke
  // returns success.
  std::optional<rz::Error> failure;

  rz::Status Invoke(UnaryCallContext& ctx, std::string_view full_method, const pb::Message& request,
                    pb::Message* reply) override {
    calls.push_back({std::string(full_method), rz::test::Encode(request), request.GetDescriptor(),
                     reply->GetDescriptor(), reply->ByteSizeLong() == 0, &ctx});
    // calls.size() is read after the push, so the first call is marked 1, the second 2, and so on.
    reply->GetReflection()->MutableUnknownFields(reply)->AddVarint(kMarkField, calls.size());
    if (failure) return *failure;
    return std::nullopt;
  }

  // Unary stubs must never open a stream; doing so fails the test and returns an error.
  rz::Result<std::unique_ptr<rz::rpc::ClientStream>> NewStream(UnaryCallContext&, std::string_view) override {
    ADD_FAILURE() << "a unary stub opened a stream";
    return rz::Error("streams are not supported");
  }
};

// Returns the mark only when the reply carries exactly one unknown field and it is kMarkField; any
// other fields give 0.
uint64_t Mark(const pb::Message& m) {
  const pb::UnknownFieldSet& unknown = m.GetReflection()->GetUnknownFields(m);
  return unknown.field_count() == 1 && unknown.field(0).number() == RecordingConn::kMarkField
             ? unknown.field(0).varint()
             : 0;
}

TEST(StorageStubs, EveryOperationSendsItsMethodWithANewEmptyReply) {
  RecordingConn conn;
  UnaryCallContext ctx;
  std::vector<uint64_t> marks;
  std::vector<std::string> reply_types;
// Each operation is called with a default request; a failed call adds nothing to marks, and the
// later size assertion then stops the test.
#define CALL(Service, Method, Request, Reply)                      \
  {                                                                \
    auto result = client.Method(ctx, {});                          \
    EXPECT_TRUE(result.ok()) << #Method;                           \
    if (result.ok()) {                                             \
      marks.push_back(Mark(*result));                              \
      reply_types.push_back(result->GetDescriptor()->full_name()); \
    }                                                              \
  }
#define SERVICE(Ns, Package, Service, Methods) \
  {                                            \
    Ns::Service##Client client(conn);          \
    Methods(CALL)                              \
  }
  RZ_QORB_SERVICES(SERVICE)
#undef SERVICE
#undef CALL

  const std::vector<const pb::MethodDescriptor*> declared = DeclaredMethods();
  // Each call must reach the connection exactly once and in the declared order, since later checks
  // pair calls[i] with declared[i].
  ASSERT_EQ(conn.calls.size(), declared.size());
  ASSERT_EQ(marks.size(), declared.size());
  for (size_t i = 0; i < declared.size(); ++i) {
    const RecordingConn::Call& call = conn.calls[i];
    SCOPED_TRACE(FullName(declared[i]));
    EXPECT_EQ(call.method, FullName(declared[i]));
    EXPECT_EQ(call.request_type, declared[i]->input_type());
    EXPECT_EQ(call.reply_type, declared[i]->output_type());
    EXPECT_TRUE(call.reply_was_empty);
    EXPECT_EQ(call.ctx, &ctx);
    // The caller gets the very reply the connection filled.
    EXPECT_EQ(marks[i], i + 1);
    EXPECT_EQ(reply_types[i], declared[i]->output_type()->full_name());
  }
}

// Sends one request twice through the same client to check that the request is encoded as given
// and that each call gets a fresh reply.
TEST(StorageStubs, RequestGoesOutAsGiven) {
  RecordingConn conn;
  UnaryCallContext ctx;
  rz::qorb::StorageServiceClient storage(conn);
  tavri::qorb::storage::v1::UpdateBucketRequest update;
  update.set_name("b");
  update.set_storage_quota_bytes(0);
  auto bucket = storage.UpdateBucket(ctx, update);
  ASSERT_TRUE(bucket.ok());
  // The same client again: a second reply, empty on arrival.
  ASSERT_TRUE(storage.UpdateBucket(ctx, update).ok());
  ASSERT_EQ(conn.calls.size(), 2u);
  // The first call's recorded encoding must equal these exact bytes.
  EXPECT_EQ(rz::test::Hex(conn.calls[0].request_bytes), "0A 01 62 18 00");
  // The second reply still arrives empty, so the client did not reuse the reply that carried the
  // first call's mark.
  EXPECT_TRUE(conn.calls[1].reply_was_empty);
  EXPECT_EQ(conn.calls[1].method, "/tavri.qorb.storage.v1.StorageService/UpdateBucket");
}

// The connection may have begun filling the reply before it failed; the
// caller sees the failure unchanged and never that reply.
TEST(StorageStubs, FailurePassesThroughUnchangedWithNoReply) {
  RecordingConn conn;
  // The outer error wraps a cause, so its text is the prefix joined to the cause text, and the
  // cause keeps its own text.
  conn.failure = rz::Error::wrap("request failed: ", rz::Error("bucket not found").set_grpc_code(5));
  // Set on the outer error after wrapping; each call must return it with this exit status intact.
  conn.failure->set_exit_code(3);
  UnaryCallContext ctx;
  int failures = 0;
#define CALL(Service, Method, Request, Reply)                               \
  {                                                                         \
    auto result = client.Method(ctx, {});                                   \
    EXPECT_FALSE(result.ok()) << #Method;                                   \
    if (!result.ok()) {                                                     \
      ++failures;                                                           \
      EXPECT_EQ(result.error().text(), "request failed: bucket not found"); \
      EXPECT_EQ(result.error().grpc_code(), 5);                             \
      EXPECT_EQ(result.error().exit_status(), 3);                           \
      ASSERT_NE(result.error().cause(), nullptr);                           \
      EXPECT_EQ(result.error().cause()->text(), "bucket not found");        \
    }                                                                       \
  }
#define SERVICE(Ns, Package, Service, Methods) \
  {                                            \
    Ns::Service##Client client(conn);          \
    Methods(CALL)                              \
  }
  RZ_QORB_SERVICES(SERVICE)
#undef SERVICE
#undef CALL
  EXPECT_EQ(failures, 84);
  EXPECT_EQ(conn.calls.size(), 84u);
}

}  // namespace
