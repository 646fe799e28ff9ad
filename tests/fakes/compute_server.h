#pragma once
// The compute gateway's preset of the fake gRPC server: ComputeService,
// BuildService, SecretService and ModelService (tavri.furnel.v1).
//
//   rz::fakes::ComputeServer server;
//   server.on("GetApp", Reply::json(R"({"app": {"id": "a1", "name": "f"}})"));
#include <string>
#include <utility>
#include <vector>

#include "furnel_compute.pb.h"
#include "tests/fakes/grpc_server.h"

namespace rz::fakes {

inline std::vector<std::string> compute_services() {
  return {"tavri.furnel.v1.ComputeService", "tavri.furnel.v1.BuildService", "tavri.furnel.v1.SecretService",
          "tavri.furnel.v1.ModelService"};
}

// One piece of a compile-log stream, as the gateway sends it.
inline Frame log_chunk(const std::string& data) {
  tavri::furnel::v1::CompileLogChunk c;
  c.set_data(data);
  return Frame::of(c);
}

class ComputeServer : public GrpcServer {
 public:
  ComputeServer() : GrpcServer({.services = compute_services()}) {}
  // `options.services` is replaced by the compute services.
  explicit ComputeServer(Options options) : GrpcServer(with_compute(std::move(options))) {}

 private:
  static Options with_compute(Options o) {
    o.services = compute_services();
    return o;
  }
};

}  // namespace rz::fakes
