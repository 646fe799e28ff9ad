/*
 * Serves a scripted fake of named protobuf services by registering every unary, client-streaming
 * and server-streaming method of each service with gRPC. Messages are kept as raw bytes
 * throughout. Each incoming call is decoded to JSON for the record, then passed to record, which
 * appends it to calls_ under mu_ and picks a queued reply, a standing handler or an UNIMPLEMENTED
 * refusal. play then sends that reply frame by frame, honouring delays, gates and hangs. Scripting
 * through on and always turns JSON frames into bytes of the method's output type before they are
 * stored. cv_ wakes pausing calls on shutdown and wakes waiters when new calls arrive.
 */
#include "tests/fakes/grpc_server.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "rzproto/schemas.h"

namespace rz::fakes {

// A message kept as its bytes: the fake decodes it by the method's
// descriptor itself.
struct RawMessage {
  std::string bytes;
};

}  // namespace rz::fakes

template <>
class grpc::SerializationTraits<rz::fakes::RawMessage> {
 public:
  // Wraps the stored bytes as a single slice with no protobuf encoding, because the bytes already
  // are a serialised message.
  static grpc::Status Serialize(const rz::fakes::RawMessage& msg, grpc::ByteBuffer* bb, bool* own_buffer) {
    grpc::Slice slice(msg.bytes);
    *bb = grpc::ByteBuffer(&slice, 1);
    *own_buffer = true;
    return grpc::Status::OK;
  }
  // Joins every slice of the incoming buffer into msg->bytes, so a request split across slices
  // arrives whole. The buffer is cleared afterwards, and the status from Dump is passed on.
  static grpc::Status Deserialize(grpc::ByteBuffer* bb, rz::fakes::RawMessage* msg) {
    std::vector<grpc::Slice> slices;
    grpc::Status st = bb->Dump(&slices);
    msg->bytes.clear();
    for (const auto& s : slices) msg->bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    bb->Clear();
    return st;
  }
};

namespace rz::fakes {
namespace {

namespace gp = google::protobuf;

// Used for scripting mistakes and missing schemas: printing and then aborting ends the whole test
// program instead of letting it run on with a wrong script.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fake gRPC server: %s\n", why.c_str());
  std::abort();
}

// Splits "/pkg.Service/Method" at the second slash and looks both halves up in the generated pool.
// For example, "/a.S/M" gives slash 4, service "a.S" and method "M". Returns null when the leading
// or second slash is missing, or when the pool does not know the name.
const gp::MethodDescriptor* find_method(const std::string& full) {
  // "/pkg.Service/Method"
  auto slash = full.find('/', 1);
  if (full.size() < 2 || full[0] != '/' || slash == std::string::npos) return nullptr;
  const auto* svc = gp::DescriptorPool::generated_pool()->FindServiceByName(full.substr(1, slash - 1));
  return svc ? svc->FindMethodByName(full.substr(slash + 1)) : nullptr;
}

// Builds an empty mutable message of a generated type from its prototype; a type without generated
// code aborts.
std::unique_ptr<gp::Message> new_message(const gp::Descriptor* type) {
  const gp::Message* proto = gp::MessageFactory::generated_factory()->GetPrototype(type);
  if (proto == nullptr) die("no generated type for " + type->full_name());
  return std::unique_ptr<gp::Message>(proto->New());
}

// Returns a placeholder instead of aborting when the bytes do not parse, so a malformed request is
// still recorded. The status of the JSON conversion is ignored.
std::string to_json(const gp::Descriptor* type, const std::string& bytes) {
  auto msg = new_message(type);
  if (!msg->ParseFromString(bytes)) return "<undecodable " + type->full_name() + ">";
  std::string json;
  gp::util::JsonPrintOptions opts;
  (void)gp::util::MessageToJsonString(*msg, &json, opts);
  return json;
}

}  // namespace

std::shared_ptr<Gate> Gate::manual() { return std::make_shared<Gate>(); }

std::shared_ptr<Gate> Gate::file(std::string path) {
  auto g = std::make_shared<Gate>();
  g->path_ = std::move(path);
  return g;
}

// Checks the manual flag first. A file gate is open while a file exists at its path; a gate with
// an empty path can only be opened manually.
bool Gate::is_open() const {
  if (open_.load()) return true;
  struct stat st {};
  return !path_.empty() && ::stat(path_.c_str(), &st) == 0;
}

// Serialises at once, so resolve later skips this frame.
Frame Frame::of(const gp::Message& message, std::chrono::milliseconds delay) {
  Frame f;
  f.bytes = message.SerializeAsString();
  f.delay = delay;
  return f;
}

// Leaves bytes empty; resolve fills them when the reply is scripted or, for a Handler, when the
// call is served.
Frame Frame::of_json(std::string json, std::chrono::milliseconds delay) {
  Frame f;
  f.json = std::move(json);
  f.delay = delay;
  return f;
}

Reply Reply::with(const gp::Message& message) { return Reply{{Frame::of(message)}}; }
Reply Reply::json(std::string json) { return Reply{{Frame::of_json(std::move(json))}}; }
Reply Reply::error(grpc::StatusCode code, std::string message) {
  Reply r;
  r.status = grpc::Status(code, std::move(message));
  return r;
}
Reply Reply::stream(std::vector<Frame> frames, grpc::Status status) {
  Reply r;
  r.frames = std::move(frames);
  r.status = std::move(status);
  return r;
}
Reply Reply::hanging() {
  Reply r;
  r.hang = true;
  return r;
}

// With no slash, npos + 1 wraps to 0 and the whole string is returned.
std::string Call::name() const { return method.substr(method.find_last_of('/') + 1); }

const std::string& Call::request_json() const {
  // A static empty string lets the method return a reference even when no request was recorded.
  static const std::string kEmpty;
  return requests_json.empty() ? kEmpty : requests_json.front();
}

std::vector<std::string> Call::headers(std::string_view key) const {
  std::vector<std::string> out;
  auto [lo, hi] = metadata.equal_range(std::string(key));
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

std::string Call::header(std::string_view key) const {
  auto values = headers(key);
  // Zero values and several values both give "", so a repeated header never silently yields one of
  // its values.
  return values.size() == 1 ? values.front() : std::string();
}

// One generated service's methods, each served from the script.
class GrpcServer::RawService : public grpc::Service {
 public:
  // Registers one handler per method, each capturing its full name so serve knows which method was
  // called.
  RawService(GrpcServer* owner, const gp::ServiceDescriptor* svc) : owner_(owner) {
    for (int i = 0; i < svc->method_count(); ++i) {
      const gp::MethodDescriptor* m = svc->method(i);
      names_.push_back("/" + svc->full_name() + "/" + m->name());
      // The c_str pointer stays valid because push_back on a deque never moves the elements
      // already in it; full is a copy for the lambda to own.
      const char* name = names_.back().c_str();
      const std::string full = names_.back();
      using grpc::internal::RpcMethod;
      using grpc::internal::RpcServiceMethod;
      // Methods that stream both ways are not registered, so their calls never reach serve and are
      // not recorded.
      if (m->client_streaming() && m->server_streaming()) {
        continue;  // no bidirectional methods in these services
      } else if (m->client_streaming()) {
        AddMethod(new RpcServiceMethod(
            name, RpcMethod::CLIENT_STREAMING,
            new grpc::internal::ClientStreamingHandler<RawService, RawMessage, RawMessage>(
                [full](RawService* self, grpc::ServerContext* ctx, grpc::ServerReader<RawMessage>* reader,
                       RawMessage* resp) {
                  // Drains the whole client stream before serving, so the reply is chosen only
                  // after the last request and the record holds every request in order.
                  std::vector<std::string> reqs;
                  RawMessage msg;
                  while (reader->Read(&msg)) reqs.push_back(msg.bytes);
                  return self->serve(full, ctx, std::move(reqs), resp, nullptr);
                },
                this)));
      } else if (m->server_streaming()) {
        AddMethod(new RpcServiceMethod(
            name, RpcMethod::SERVER_STREAMING,
            new grpc::internal::ServerStreamingHandler<RawService, RawMessage, RawMessage>(
                [full](RawService* self, grpc::ServerContext* ctx, const RawMessage* req,
                       grpc::ServerWriter<RawMessage>* writer) {
                  return self->serve(full, ctx, {req->bytes}, nullptr, writer);
                },
                this)));
      } else {
        AddMethod(new RpcServiceMethod(
            name, RpcMethod::NORMAL_RPC,
            new grpc::internal::RpcMethodHandler<RawService, RawMessage, RawMessage>(
                [full](RawService* self, grpc::ServerContext* ctx, const RawMessage* req, RawMessage* resp) {
                  return self->serve(full, ctx, {req->bytes}, resp, nullptr);
                },
                this)));
      }
    }
  }

 private:
  // Builds the Call record (method, requests as bytes and as JSON, metadata, deadline), hands it
  // to record for a reply, and plays that reply. If the client went away meanwhile, the call is
  // marked cancelled afterwards. The JSON is decoded before reqs is moved into the record.
  grpc::Status serve(const std::string& method, grpc::ServerContext* ctx, std::vector<std::string> reqs,
                     RawMessage* resp, grpc::ServerWriter<RawMessage>* writer) {
    const gp::MethodDescriptor* m = find_method(method);
    Call call;
    call.method = method;
    call.received = std::chrono::system_clock::now();
    for (const auto& r : reqs) call.requests_json.push_back(to_json(m->input_type(), r));
    call.requests = std::move(reqs);
    for (const auto& [k, v] : ctx->client_metadata()) {
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // A deadline of time_point::max means the client set none, so deadline stays empty.
    if (ctx->deadline() != std::chrono::system_clock::time_point::max()) call.deadline = ctx->deadline();

    Reply reply;
    // record fills reply; the index is kept so that mark_cancelled can find this entry afterwards.
    const size_t index = owner_->record(std::move(call), reply);
    grpc::Status result = play(ctx, reply, resp, writer);
    if (ctx->IsCancelled()) owner_->mark_cancelled(index);
    return result;
  }

  // Waits the reply's delay, then each frame's delay and gate (polling the gate every 5 ms), then
  // sends the frame. A server stream writes each frame repeat times and stops once a write fails.
  // A unary or client-streaming call takes only the first frame's bytes and ignores repeat. Any
  // pause cut short by cancellation or shutdown ends the call as CANCELLED. With hang set, play
  // then waits in 20 ms steps until that happens; otherwise it returns the scripted status.
  grpc::Status play(grpc::ServerContext* ctx, const Reply& reply, RawMessage* resp,
                    grpc::ServerWriter<RawMessage>* writer) {
    if (!owner_->pause(ctx, reply.delay)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    for (const Frame& f : reply.frames) {
      if (!owner_->pause(ctx, f.delay)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      while (f.gate && !f.gate->is_open()) {
        if (!owner_->pause(ctx, std::chrono::milliseconds(5))) {
          return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
        }
      }
      if (writer != nullptr) {
        bool sent = true;
        for (size_t i = 0; sent && i < f.repeat; ++i) sent = writer->Write(RawMessage{f.bytes.value_or("")});
        if (!sent) break;
      } else if (resp != nullptr) {
        resp->bytes = f.bytes.value_or("");
        break;
      }
    }
    if (reply.hang) {
      while (owner_->pause(ctx, std::chrono::milliseconds(20))) {
      }
      return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    }
    return reply.status;
  }

  GrpcServer* owner_;
  std::deque<std::string> names_;  // stable addresses for RpcServiceMethod
};

// Aborts on a service name the pool lacks, then binds and starts. The builder writes port_ with
// the port actually bound, which for the default ":0" is the one the kernel picked.
GrpcServer::GrpcServer(Options options) : service_names_(std::move(options.services)) {
  // Services and methods are found by name, which sees only added schemas.
  rzproto::RegisterAllSchemas();
  for (const std::string& name : service_names_) {
    const auto* svc = gp::DescriptorPool::generated_pool()->FindServiceByName(name);
    if (svc == nullptr) die(std::string("service not linked: ") + name);
    services_.push_back(std::make_unique<RawService>(this, svc));
  }
  grpc::ServerBuilder builder;
  auto creds = options.credentials ? options.credentials : grpc::InsecureServerCredentials();
  builder.AddListeningPort(options.address, creds, &port_);
  // -1 lifts the send limit so large scripted replies always go out; the receive limit comes from
  // Options.
  builder.SetMaxSendMessageSize(-1);
  builder.SetMaxReceiveMessageSize(options.max_receive_bytes);
  for (auto& s : services_) builder.RegisterService(s.get());
  server_ = builder.BuildAndStart();
  // A failed start leaves port_ at 0, which ok() reports as false.
  if (!server_) port_ = 0;
}

GrpcServer::~GrpcServer() { shutdown(); }

// Setting stopping_ under the lock makes a second call a no-op, and the destructor does call this
// again. notify_all wakes every pause, so running calls see stopping_ and end within gRPC's
// shutdown grace.
void GrpcServer::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Calls still running (a hanging stream) are cancelled after a short grace.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(250));
}

std::string GrpcServer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

// A name starting with '/' must be the full name of a served service's method. Any other name is
// tried against each served service in order. "GetApp" becomes "/<service>/GetApp".
// "ComputeService/GetApp" or "tavri.furnel.v1.ComputeService/GetApp" matches the service whose
// short or full name comes before the slash. The first candidate the pool knows wins, so when two
// services share a method name, the one listed earlier in Options.services is chosen.
std::string GrpcServer::full_method_name(std::string_view method) const {
  std::string m(method);
  if (!m.empty() && m[0] == '/') {
    // Only methods of the services this server serves.
    const auto slash = m.find('/', 1);
    const bool served = slash != std::string::npos &&
                        std::find(service_names_.begin(), service_names_.end(), m.substr(1, slash - 1)) !=
                            service_names_.end();
    return served && find_method(m) ? m : "";
  }
  auto slash = m.find('/');
  for (const std::string& svc_name : service_names_) {
    // With no dot, npos + 1 is 0 and the short name is the whole name.
    std::string short_svc = svc_name.substr(svc_name.find_last_of('.') + 1);
    std::string candidate;
    if (slash == std::string::npos) {
      candidate = "/" + svc_name + "/" + m;
    } else if (m.substr(0, slash) == short_svc || m.substr(0, slash) == svc_name) {
      candidate = "/" + svc_name + m.substr(slash);
    } else {
      continue;
    }
    if (find_method(candidate)) return candidate;
  }
  return "";
}

// Parses each JSON frame as the method's output type and stores its bytes; "" stands for "{}", a
// default message. Any JSON the parser rejects aborts with the method and type named.
Reply GrpcServer::resolve(const std::string& method, Reply reply) const {
  const gp::MethodDescriptor* m = find_method(method);
  for (Frame& f : reply.frames) {
    if (f.bytes) continue;
    auto msg = new_message(m->output_type());
    gp::util::JsonParseOptions opts;
    auto st = gp::util::JsonStringToMessage(f.json.empty() ? "{}" : f.json, msg.get(), opts);
    if (!st.ok())
      die("reply for " + method + " does not fit " + m->output_type()->full_name() + ": " + st.ToString());
    f.bytes = msg->SerializeAsString();
  }
  return reply;
}

void GrpcServer::on(std::string_view method, Reply reply) {
  std::string full = full_method_name(method);
  if (full.empty()) die("unknown method " + std::string(method));
  Reply r = resolve(full, std::move(reply));
  std::lock_guard lock(mu_);
  queued_[full].push_back(std::move(r));
}

// The reply is resolved once here, and the same reply is copied out for every call.
void GrpcServer::always(std::string_view method, Reply reply) {
  std::string full = full_method_name(method);
  if (full.empty()) die("unknown method " + std::string(method));
  Reply r = resolve(full, std::move(reply));
  std::lock_guard lock(mu_);
  handlers_[full] = [r](const Call&) { return r; };
}

// The handler's reply is resolved on each call, on a gRPC thread, so JSON that does not fit aborts
// while serving rather than when scripting.
void GrpcServer::always(std::string_view method, Handler handler) {
  std::string full = full_method_name(method);
  if (full.empty()) die("unknown method " + std::string(method));
  std::lock_guard lock(mu_);
  handlers_[full] = [this, full, handler = std::move(handler)](const Call& call) {
    return resolve(full, handler(call));
  };
}

// A queued reply wins over a standing handler. With neither, the method goes into unexpected_ and
// the call is refused with UNIMPLEMENTED. The call is appended to calls_ in every case, and
// waiters are notified before any handler runs.
size_t GrpcServer::record(Call call, Reply& reply) {
  Handler handler;
  size_t index;
  {
    std::lock_guard lock(mu_);
    const std::string method = call.method;
    auto q = queued_.find(method);
    if (q != queued_.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto h = handlers_.find(method); h != handlers_.end()) {
      handler = h->second;
    } else {
      unexpected_.push_back(method);
      reply =
          Reply::error(grpc::StatusCode::UNIMPLEMENTED, "fake gRPC server: no reply scripted for " + method);
    }
    calls_.push_back(call);
    index = calls_.size() - 1;
  }
  cv_.notify_all();
  // Outside the lock: a handler may read the record.
  if (handler) reply = handler(call);
  return index;
}

void GrpcServer::mark_cancelled(size_t index) {
  std::lock_guard lock(mu_);
  // calls_ is only ever appended to, so an index returned by record still names the same call.
  if (index < calls_.size()) calls_[index].cancelled = true;
}

// Waits in slices of at most 10 ms because a client's cancellation does not signal cv_; each slice
// re-checks stopping_ and IsCancelled. For example, d = 25 ms waits about 10, 10 and 5 ms. A zero
// d still returns false on a call that is already cancelled.
bool GrpcServer::pause(grpc::ServerContext* ctx, std::chrono::milliseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu_);
  while (true) {
    if (stopping_ || ctx->IsCancelled()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    cv_.wait_for(lock,
                 std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
  }
}

// Returns a copy, so callers can read it without holding mu_.
std::vector<Call> GrpcServer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// An unknown name resolves to "", which matches no call and gives an empty list.
std::vector<Call> GrpcServer::calls(std::string_view method) const {
  const std::string full = full_method_name(method);
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.method == full) out.push_back(c);
  }
  return out;
}

// record notifies cv_ for each call, so this wakes as calls arrive; it returns false if timeout
// passes first.
bool GrpcServer::wait_for_calls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

// unexpected_ is never cleared, so an early unscripted call is still reported even after later
// calls were scripted.
std::string GrpcServer::verify() const {
  std::lock_guard lock(mu_);
  std::string problems;
  for (const auto& m : unexpected_) problems += "unscripted call: " + m + "\n";
  for (const auto& [m, q] : queued_) {
    if (!q.empty()) problems += "unused replies: " + std::to_string(q.size()) + " for " + m + "\n";
  }
  return problems;
}

}  // namespace rz::fakes
