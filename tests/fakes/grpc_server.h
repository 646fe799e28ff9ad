#pragma once
// A fake gRPC server for tests: every method of the services it is given
// (by full name, from the schemas linked into the test), served on 127.0.0.1
// on a port the kernel picks. Each tree's preset names its services
// (compute_server.h, workflow_server.h).
//
//   rz::fakes::GrpcServer server({.services = {"tavri.furnel.v1.ComputeService"}});
//   server.on("GetApp", Reply::json(R"({"app": {"id": "a1", "name": "f"}})"));
//   server.on("DeleteApp", Reply::error(grpc::StatusCode::NOT_FOUND, "app not found"));
//   ... run the client against server.endpoint() ...
//   EXPECT_EQ(server.verify(), "");
//   EXPECT_EQ(server.calls("GetApp")[0].header("authorization"), "Bearer t");
//
// Scripting: replies queued with on() are used once each, in order;
// always() answers every call of its method; a Handler computes the reply
// from the call. A call nobody scripted fails with UNIMPLEMENTED and is
// listed by verify(), as are queued replies nobody used.
//
// Method names may be given short ("GetApp"), with the service
// ("ComputeService/GetApp") or in full ("/tavri.furnel.v1.ComputeService/GetApp").
// Replies are protobuf messages of the method's output type, or their
// canonical JSON (checked when scripted: an unknown field is a test error).
//
// Thread-safe: calls are served on gRPC's threads while the test scripts and
// reads the record.
#include <google/protobuf/message.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::fakes {

// Holds a frame back until it opens: when the test calls open(), or (a file
// gate) once a file exists at its path. Proves that a client showed
// something before the stream went on:
//   auto gate = fakes::Gate::manual();
//   server.on("WatchThread", Reply::stream({Frame::of_json(a), Frame::of_json(b).after_gate(gate)}));
//   ... wait until the line for `a` was shown ..., gate->open();
// Thread-safe.
class Gate {
 public:
  static std::shared_ptr<Gate> manual();
  static std::shared_ptr<Gate> file(std::string path);
  void open() { open_.store(true); }
  bool is_open() const;

 private:
  std::atomic<bool> open_{false};
  std::string path_;
};

// One message of a reply, sent after `delay` and, when it has a gate, once
// the gate is open; `repeat` times in a row (a long stream without holding
// it whole).
struct Frame {
  std::string json;                  // canonical JSON, checked and encoded when scripted
  std::optional<std::string> bytes;  // the serialised message, when given as one
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;
  size_t repeat = 1;

  static Frame of(const google::protobuf::Message& message, std::chrono::milliseconds delay = {});
  static Frame of_json(std::string json, std::chrono::milliseconds delay = {});
  Frame& after_gate(std::shared_ptr<Gate> g) {
    gate = std::move(g);
    return *this;
  }
  Frame& times(size_t n) {
    repeat = n;
    return *this;
  }
};

// What the server does for one call.
struct Reply {
  std::vector<Frame> frames;           // unary and client-streaming methods send the first one
  grpc::Status status;                 // the call's final status (OK by default)
  std::chrono::milliseconds delay{0};  // before the first frame
  bool hang = false;                   // after the frames, wait until the client gives up

  // A single message.
  static Reply with(const google::protobuf::Message& message);
  static Reply json(std::string json);
  // A failure with no message.
  static Reply error(grpc::StatusCode code, std::string message);
  // Stream frames, then `status`.
  static Reply stream(std::vector<Frame> frames, grpc::Status status = grpc::Status::OK);
  // Never answers: the call ends when the client cancels or its deadline passes.
  static Reply hanging();

  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Reply& then_hang() {
    hang = true;
    return *this;
  }
};

// One call as the server saw it.
struct Call {
  std::string method;                                // full name, "/tavri.furnel.v1.ComputeService/GetApp"
  std::vector<std::string> requests;                 // serialised request messages, in order
  std::vector<std::string> requests_json;            // the same as canonical JSON
  std::multimap<std::string, std::string> metadata;  // as received
  std::optional<std::chrono::system_clock::time_point> deadline;
  std::chrono::system_clock::time_point received;
  bool cancelled = false;  // the client went away before the reply ended

  // The short method name ("GetApp").
  std::string name() const;
  // The first request as JSON ("" when none).
  const std::string& request_json() const;
  // All values of a metadata key.
  std::vector<std::string> headers(std::string_view key) const;
  // The only value of a metadata key; "" when absent (and when repeated:
  // check headers() for that).
  std::string header(std::string_view key) const;
  // The first request decoded as M.
  template <class M>
  M request() const {
    M m;
    if (!requests.empty()) m.ParseFromString(requests.front());
    return m;
  }
};

class GrpcServer {
 public:
  struct Options {
    std::vector<std::string> services;  // full names, "tavri.furnel.v1.ComputeService"
    std::string address = "127.0.0.1:0";
    // Plaintext when null.
    std::shared_ptr<grpc::ServerCredentials> credentials;
    // Larger incoming messages fail their call with RESOURCE_EXHAUSTED
    // (-1: no limit), to break a client stream part way.
    int max_receive_bytes = -1;
  };
  using Handler = std::function<Reply(const Call& call)>;

  // Aborts the test program when a service is not linked in.
  explicit GrpcServer(Options options);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // False when the address could not be bound (port() is then 0).
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string endpoint() const;

  // Queues a reply for the next call of `method`. Aborts the test program
  // with a message when the method is unknown or the JSON does not fit.
  void on(std::string_view method, Reply reply);
  // Answers every call of `method` not served by a queued reply.
  void always(std::string_view method, Reply reply);
  void always(std::string_view method, Handler handler);

  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view method) const;
  // Blocks until `count` calls have been received (or `timeout` passed).
  bool wait_for_calls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // "" when every call was scripted and every queued reply used; otherwise
  // one line per problem.
  std::string verify() const;

  // Stops serving; running calls are cancelled. Called by the destructor.
  void shutdown();

  // The full method name for a short or partial one; "" when unknown.
  std::string full_method_name(std::string_view method) const;

 private:
  class RawService;
  friend class RawService;

  // Records a call and picks its reply; returns the call's index in calls_.
  size_t record(Call call, Reply& reply);
  void mark_cancelled(size_t index);
  // Waits `d` in small steps; false when the call ended or the server stops.
  bool pause(grpc::ServerContext* ctx, std::chrono::milliseconds d) const;
  // Turns the JSON frames of `reply` into messages of `method`'s output type.
  Reply resolve(const std::string& method, Reply reply) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Handler> handlers_;
  std::vector<Call> calls_;
  std::vector<std::string> unexpected_;
  bool stopping_ = false;

  std::vector<std::string> service_names_;
  std::vector<std::unique_ptr<RawService>> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace rz::fakes
