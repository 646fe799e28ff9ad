#pragma once
// The workflow service's preset of the fake gRPC server: every method of
// tavri.mervane.v1.MervaneService, scripted and recorded like any other.
//
//   rz::fakes::WorkflowServer server;
//   server.on("HealthCheck", Reply::json(R"({"status": "ok", "version": "1.2.0"})"));
//   ... run the tree against server.endpoint() ...
//   EXPECT_EQ(server.calls("HealthCheck")[0].header("authorization"), "Bearer t");
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/grpc_server.h"

namespace rz::fakes {

inline std::vector<std::string> workflow_services() { return {"tavri.mervane.v1.MervaneService"}; }

class WorkflowServer : public GrpcServer {
 public:
  WorkflowServer() : GrpcServer({.services = workflow_services()}) {}
  // `options.services` is replaced by the workflow service.
  explicit WorkflowServer(Options options) : GrpcServer(with_workflow(std::move(options))) {}

 private:
  static Options with_workflow(Options o) {
    o.services = workflow_services();
    return o;
  }
};

}  // namespace rz::fakes
