// The generated compute client against an in-process server that sees raw
// frames: every operation's full method name, exactly one request followed
// by the client's half-close, replies and errors passed through unchanged.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "furnel_compute.grpc.pb.h"
#include "furnel_compute.pb.h"
#include "rzproto/schemas.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = tavri::furnel::v1;
using namespace std::chrono_literals;

const pb::ServiceDescriptor* ServiceDescriptor() {
  rzproto::RegisterAllSchemas();  // lookups by name see only added schemas
  // FindServiceByName returns null for a name the pool does not hold, and every caller here uses
  // the result without a check, so the service must be present once the schemas are registered.
  return pb::DescriptorPool::generated_pool()->FindServiceByName(v1::ComputeService::service_full_name());
}

// Flattens a received frame into one string by dumping its slices and appending them in order; if
// Dump fails the result is empty, which looks the same as an empty message.
std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Wraps the bytes as a single-slice frame for sending; an empty string yields a zero-length frame,
// which decodes as a default message.
grpc::ByteBuffer ToBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// What the server observed of one call.
struct SeenCall {
  // The full path as the server context reports it, such as
  // "/tavri.furnel.v1.ComputeService/GetApp"; tests compare it verbatim and it is the key into the
  // scripts.
  std::string method;
  // Raw bytes of each frame read, in arrival order; a default-constructed request shows up as "".
  std::vector<std::string> requests;
  // Set only when the read loop ends, and calls are recorded only at that point.
  bool half_closed = false;
};

// What the server answers on one method; by default one empty reply for a
// unary method, none for a stream, and status OK.
struct Script {
  // Serialized messages written in this order; an empty string is a valid empty message.
  std::vector<std::string> replies;
  // Sent through Finish after the last reply has been written.
  grpc::Status status = grpc::Status::OK;
};

// A generic server: reads every request frame until the client half-closes,
// and only then sends the scripted replies. A client that does not half-close
// after its one request therefore never gets an answer (its deadline ends
// the call).
class RecordingServer : public grpc::CallbackGenericService {
 public:
  RecordingServer() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose; the chosen port is written into port_ during BuildAndStart,
    // so the channel can only be created afterwards.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // Registered as the generic service, so every method path, known or not, reaches
    // CreateReactor.
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  // In-flight calls get up to one second before shutdown cancels them.
  ~RecordingServer() override { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  void script(const std::string& method, Script s) {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_[method] = std::move(s);
  }

  std::vector<SeenCall> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy taken under the lock, so a test can inspect it while reactors keep appending.
    return seen_;
  }

  // Waits until the server has seen the client's half-close on `count` calls.
  bool wait_for_half_closes(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is rechecked after each notify from record. Since record runs only after a
    // half-close, every stored entry has half_closed set, so this counts recorded calls. It
    // returns false if the limit passes first.
    return cv_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const SeenCall& c : seen_) n += c.half_closed ? 1 : 0;
      return n >= count;
    });
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // One heap-allocated reactor per incoming call; it frees itself in OnDone.
    return new Reactor(this, ctx->method());
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RecordingServer* owner, std::string method) : owner_(owner) {
      call_.method = std::move(method);
      // Reading starts at once, so request frames are consumed as soon as the call arrives.
      StartRead(&in_);
    }

    // ok means a frame arrived and the next read is queued. Not ok means the client half-closed or
    // the call broke; only then is the call recorded and the first reply sent, so replies never
    // precede the half-close.
    void OnReadDone(bool ok) override {
      if (ok) {
        call_.requests.push_back(ToString(in_));
        StartRead(&in_);
        return;
      }
      call_.half_closed = true;
      // The script is copied under the owner's lock, so later script() calls do not affect a call
      // already answering.
      script_ = owner_->record(call_);
      SendNext();
    }

    void OnWriteDone(bool ok) override {
      // A failed write ends the call with INTERNAL instead of sending the remaining replies.
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "write failed"));
        return;
      }
      SendNext();
    }

    // The runtime calls OnDone once, after everything on the call is finished, so self-deletion
    // here is the last use of the reactor.
    void OnDone() override { delete this; }

   private:
    // Writes one reply at a time, because the next write is started only from OnWriteDone. With
    // two replies the sequence is write 0, OnWriteDone, write 1, OnWriteDone, then Finish with the
    // scripted status. With no replies it goes straight to Finish.
    void SendNext() {
      if (next_ < script_.replies.size()) {
        // out_ is a member because the buffer must outlive the asynchronous write.
        out_ = ToBuffer(script_.replies[next_++]);
        StartWrite(&out_);
        return;
      }
      Finish(script_.status);
    }

    RecordingServer* owner_;
    SeenCall call_;
    Script script_;
    // Index of the next reply to write.
    size_t next_ = 0;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
  };

  // Stores the call, wakes waiters, then chooses the answer. An explicit script for the full path
  // wins. Otherwise, for example, "/tavri.furnel.v1.ComputeService/GetApp" is stripped to
  // "GetApp", found as a unary method, and gets one empty reply with OK. A server-streaming method
  // gets no replies and OK. A path outside the prefix or an unknown name gets UNIMPLEMENTED with
  // the path as the message.
  Script record(const SeenCall& call) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(call);
    cv_.notify_all();
    auto it = scripts_.find(call.method);
    if (it != scripts_.end()) return it->second;
    Script s;
    const std::string prefix = "/tavri.furnel.v1.ComputeService/";
    // rfind with position 0 is a starts-with test.
    const pb::MethodDescriptor* m =
        call.method.rfind(prefix, 0) == 0
            ? ServiceDescriptor()->FindMethodByName(call.method.substr(prefix.size()))
            : nullptr;
    if (m == nullptr) return Script{{}, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, call.method)};
    // A unary client needs exactly one reply to succeed, while a stream may end with no frames.
    if (!m->server_streaming()) s.replies.push_back("");
    return s;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::vector<SeenCall> seen_;
};

// Each call gets a fresh context, since a ClientContext serves one call. The 10-second deadline
// bounds a call the server never answers.
std::unique_ptr<grpc::ClientContext> Context() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + 10s);
  return ctx;
}

using Stub = v1::ComputeService::StubInterface;

// Pairs the operation name as declared in the service with a closure that makes one call with a
// default request.
struct StubCall {
  const char* method;
  std::function<grpc::Status(Stub&, grpc::ClientContext*)> call;
};

// Each entry names the operation with its request and reply types, so a
// wrong type in the generated client fails to compile. Streams must end on
// the first read.
template <typename Req, typename Resp>
StubCall Unary(const char* name, grpc::Status (Stub::*op)(grpc::ClientContext*, const Req&, Resp*)) {
  // The reply is discarded; only the status is checked.
  return {name, [op](Stub& s, grpc::ClientContext* c) {
            Resp reply;
            return (s.*op)(c, Req(), &reply);
          }};
}

// With the default script a stream sends no frames, so the first Read must report the end before
// Finish collects the status.
template <typename Req, typename Resp>
StubCall Stream(const char* name,
                std::unique_ptr<grpc::ClientReaderInterface<Resp>> (Stub::*op)(grpc::ClientContext*,
                                                                               const Req&)) {
  return {name, [op, name](Stub& s, grpc::ClientContext* c) {
            std::unique_ptr<grpc::ClientReaderInterface<Resp>> reader = (s.*op)(c, Req());
            Resp frame;
            // The operation name is attached so a failure points at the entry.
            EXPECT_FALSE(reader->Read(&frame)) << name;
            return reader->Finish();
          }};
}

// Stringizing the member name keeps the string and the member pointer from drifting apart.
#define UNARY(M, REQ, RESP) Unary<v1::REQ, v1::RESP>(#M, &Stub::M)
#define STREAM(M, REQ, RESP) Stream<v1::REQ, v1::RESP>(#M, &Stub::M)

// Order must match the service's declaration order; the first test checks both the count and each
// name by index.
const StubCall kCalls[] = {
    UNARY(CreateApp, CreateAppRequest, CreateAppResponse),
    UNARY(UpdateAppConfig, UpdateAppConfigRequest, UpdateAppConfigResponse),
    UNARY(GetAppState, GetAppStateRequest, GetAppStateResponse),
    UNARY(ListAppVersions, ListAppVersionsRequest, ListAppVersionsResponse),
    UNARY(RollbackApp, RollbackAppRequest, RollbackAppResponse),
    UNARY(GetAppVersion, GetAppVersionRequest, GetAppVersionResponse),
    UNARY(SaveDraft, SaveDraftRequest, SaveDraftResponse),
    UNARY(CompileDraft, CompileDraftRequest, CompileDraftResponse),
    UNARY(PublishDraft, PublishDraftRequest, PublishDraftResponse),
    UNARY(GetDraftInfo, GetDraftInfoRequest, GetDraftInfoResponse),
    UNARY(TestDraft, TestDraftRequest, TestDraftResponse),
    UNARY(TestAppVersion, TestAppVersionRequest, TestAppVersionResponse),
    UNARY(GetAppCode, GetAppCodeRequest, GetAppCodeResponse),
    UNARY(DeleteApp, DeleteAppRequest, DeleteAppResponse),
    UNARY(GetApp, GetAppRequest, GetAppResponse),
    UNARY(ListApps, ListAppsRequest, ListAppsResponse),
    UNARY(ListCatalog, ListCatalogRequest, ListCatalogResponse),
    STREAM(Invoke, InvokeRequest, InvokeResponse),
    UNARY(InvokeAsync, InvokeRequest, InvokeAsyncResponse),
    UNARY(GetExecution, GetExecutionRequest, GetExecutionResponse),
    UNARY(GetAppLogs, GetAppLogsRequest, GetAppLogsResponse),
    STREAM(StreamAppLogs, StreamAppLogsRequest, LogLine),
    UNARY(GetAppEvents, GetAppEventsRequest, GetAppEventsResponse),
    STREAM(StreamAppEvents, StreamAppEventsRequest, AppEvent),
    UNARY(ListAppReplicas, ListAppReplicasRequest, ListAppReplicasResponse),
    UNARY(GetExecutionStats, GetExecutionStatsRequest, GetExecutionStatsResponse),
    UNARY(GetBuildLog, GetBuildLogRequest, GetBuildLogResponse),
    STREAM(StreamCompileLogs, StreamCompileLogsRequest, CompileLogChunk),
    STREAM(WatchExecution, WatchExecutionRequest, WatchExecutionResponse),
    UNARY(GetMcpToolDefinition, GetMcpToolDefinitionRequest, GetMcpToolDefinitionResponse),
    UNARY(ListMcpTools, ListMcpToolsRequest, ListMcpToolsResponse),
    UNARY(HealthCheck, HealthCheckServiceRequest, HealthCheckServiceResponse),
    UNARY(ListPublicCatalog, ListPublicCatalogRequest, ListPublicCatalogResponse),
    UNARY(GetPublicCatalogDetail, CatalogDetailRequest, CatalogDetailResponse),
};

#undef UNARY
#undef STREAM

TEST(ComputeStub, EveryOperationSendsOneRequestUnderItsFullNameAndHalfCloses) {
  RecordingServer server;
  std::unique_ptr<Stub> stub = v1::ComputeService::NewStub(server.channel());
  const pb::ServiceDescriptor* service = ServiceDescriptor();
  // The count check comes first, so service->method(i) stays in range in the loop.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(kCalls)));

  for (size_t i = 0; i < std::size(kCalls); ++i) {
    SCOPED_TRACE(kCalls[i].method);
    EXPECT_EQ(service->method(static_cast<int>(i))->name(), kCalls[i].method) << "declared order";
    auto ctx = Context();
    // Runs against the default scripts, so every operation should end OK.
    grpc::Status status = kCalls[i].call(*stub, ctx.get());
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }

  std::vector<SeenCall> seen = server.seen();
  // Calls are synchronous and sequential, so seen[i] lines up with kCalls[i].
  ASSERT_EQ(seen.size(), std::size(kCalls));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, std::string("/tavri.furnel.v1.ComputeService/") + kCalls[i].method);
    // A default request serializes to zero bytes, so one "" means exactly one frame per call.
    EXPECT_EQ(seen[i].requests, std::vector<std::string>{""}) << seen[i].method;
    EXPECT_TRUE(seen[i].half_closed) << seen[i].method;
  }
}

// The compile-log follower opens its stream and may wait before the first
// read; the server must already see the request and the end of the client's
// side by then.
TEST(ComputeStub, StreamIsHalfClosedBeforeTheFirstRead) {
  RecordingServer server;
  auto stub = v1::ComputeService::NewStub(server.channel());
  v1::StreamCompileLogsRequest req;
  req.set_deploy_id("d");
  req.set_from_start(true);
  auto ctx = Context();
  // No Read happens before the wait, so the wait shows that the request and the half-close are
  // sent when the stream is opened.
  auto reader = stub->StreamCompileLogs(ctx.get(), req);
  ASSERT_TRUE(server.wait_for_half_closes(1, 5s));
  // The server's bytes must equal the client's own serialization of the request.
  EXPECT_EQ(server.seen().at(0).requests, std::vector<std::string>{req.SerializeAsString()});

  v1::CompileLogChunk chunk;
  // No script is set, and the default for a server-streaming method sends no frames, so the first
  // Read ends the stream.
  EXPECT_FALSE(reader->Read(&chunk));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST(ComputeStub, UnaryRequestAndReplyBytesPassUnchanged) {
  RecordingServer server;
  v1::GetAppResponse reply;
  reply.mutable_app()->set_name("a");
  // Only replies are given, so the status stays OK.
  server.script("/tavri.furnel.v1.ComputeService/GetApp", Script{{reply.SerializeAsString()}});
  server.script("/tavri.furnel.v1.ComputeService/UpdateAppConfig", Script{{""}});
  auto stub = v1::ComputeService::NewStub(server.channel());

  v1::GetAppRequest req;
  req.set_organization_name("o");
  req.set_app_name("a");
  v1::GetAppResponse got;
  auto ctx = Context();
  ASSERT_TRUE(stub->GetApp(ctx.get(), req, &got).ok());
  EXPECT_TRUE(got.has_app());
  EXPECT_EQ(got.app().name(), "a");

  // An empty reply decodes as "no app", which the commands report.
  v1::UpdateAppConfigRequest update;
  update.set_mcp_enabled(false);
  v1::UpdateAppConfigResponse updated;
  auto ctx2 = Context();
  ASSERT_TRUE(stub->UpdateAppConfig(ctx2.get(), update, &updated).ok());
  EXPECT_FALSE(updated.has_app());

  std::vector<SeenCall> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // Raw bytes as the server received them, checking the stub sends the serialized request as one
  // unaltered frame.
  EXPECT_EQ(seen[0].requests, std::vector<std::string>{std::string("\x0A\x01o\x12\x01"
                                                                   "a")});
  // The explicit length keeps the trailing zero byte, which the char-pointer constructor would
  // stop at.
  EXPECT_EQ(seen[1].requests, std::vector<std::string>{std::string("\x58\x00", 2)});
}

TEST(ComputeStub, StreamFramesArriveInOrderThenEnd) {
  RecordingServer server;
  v1::WatchExecutionResponse output_only;
  output_only.set_output_chunk("partial");
  v1::WatchExecutionResponse done;
  done.mutable_execution()->set_status(v1::EXECUTION_STATUS_COMPLETED);
  done.set_output_chunk("rest");
  server.script("/tavri.furnel.v1.ComputeService/WatchExecution",
                Script{{output_only.SerializeAsString(), done.SerializeAsString()}});
  auto stub = v1::ComputeService::NewStub(server.channel());

  v1::WatchExecutionRequest req;
  req.set_execution_id("e");
  auto ctx = Context();
  auto reader = stub->WatchExecution(ctx.get(), req);
  v1::WatchExecutionResponse frame;
  // Frames must arrive in scripted order: the first carries only output, the second the execution
  // status.
  ASSERT_TRUE(reader->Read(&frame));
  EXPECT_FALSE(frame.has_execution());
  EXPECT_EQ(frame.output_chunk(), "partial");
  ASSERT_TRUE(reader->Read(&frame));
  EXPECT_EQ(frame.execution().status(), v1::EXECUTION_STATUS_COMPLETED);
  EXPECT_EQ(frame.output_chunk(), "rest");
  // After both frames the server finishes with OK, so Read returns false and Finish succeeds.
  EXPECT_FALSE(reader->Read(&frame));
  EXPECT_TRUE(reader->Finish().ok());
}

// The client wraps nothing: code and message reach the caller as the server
// sent them, for unary calls and through a stream's Finish.
TEST(ComputeStub, ErrorsPassUnchanged) {
  RecordingServer server;
  // No replies: the error goes out through Finish without any frame written.
  server.script("/tavri.furnel.v1.ComputeService/GetExecution",
                Script{{}, grpc::Status(grpc::StatusCode::NOT_FOUND, "execution e not found")});
  v1::InvokeResponse head;
  head.mutable_head()->set_status_code(200);
  server.script("/tavri.furnel.v1.ComputeService/Invoke",
                Script{{head.SerializeAsString()}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "pod gone")});
  auto stub = v1::ComputeService::NewStub(server.channel());

  v1::GetExecutionResponse got;
  auto ctx = Context();
  grpc::Status status = stub->GetExecution(ctx.get(), v1::GetExecutionRequest(), &got);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "execution e not found");

  auto ctx2 = Context();
  auto reader = stub->Invoke(ctx2.get(), v1::InvokeRequest());
  v1::InvokeResponse frame;
  // The frame written before the error is still delivered to the reader.
  ASSERT_TRUE(reader->Read(&frame));
  EXPECT_EQ(frame.head().status_code(), 200);
  EXPECT_FALSE(reader->Read(&frame));
  // The stream's error surfaces only at Finish; the preceding Read just returns false.
  status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "pod gone");
}

// A reply that is not the expected message fails the call with whatever
// error the gRPC runtime reports for it.
TEST(ComputeStub, UndecodableReplyFailsTheCall) {
  RecordingServer server;
  // The two bytes are written with an explicit length, and the test expects them not to parse as a
  // GetAppResponse.
  server.script("/tavri.furnel.v1.ComputeService/GetApp", Script{{std::string("\x0A\x05", 2)}});
  auto stub = v1::ComputeService::NewStub(server.channel());
  v1::GetAppResponse got;
  auto ctx = Context();
  grpc::Status status = stub->GetApp(ctx.get(), v1::GetAppRequest(), &got);
  EXPECT_FALSE(status.ok());
  // The call is still recorded once, so the failure comes from the reply rather than from reaching
  // the server. Code and message are printed only to help diagnose.
  EXPECT_EQ(server.seen().size(), 1u) << status.error_code() << " " << status.error_message();
}

}  // namespace
