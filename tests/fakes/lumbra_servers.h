#pragma once
// The vector tree's presets of the fake gRPC server: the platform gateway
// (tavri.lumbra.v1.LumbraService) and a Milvus endpoint
// (milvus.proto.milvus.MilvusService). Plaintext unless options.credentials
// says otherwise.
//
//   rz::fakes::MilvusServer milvus;
//   milvus.on("CheckHealth", Reply::json(R"({"isHealthy": true})"));
#include <string>
#include <utility>

#include "tests/fakes/grpc_server.h"

namespace rz::fakes {

class GatewayServer : public GrpcServer {
 public:
  explicit GatewayServer(Options options = {}) : GrpcServer(serving(std::move(options))) {}

 private:
  static Options serving(Options o) {
    o.services = {"tavri.lumbra.v1.LumbraService"};
    return o;
  }
};

class MilvusServer : public GrpcServer {
 public:
  explicit MilvusServer(Options options = {}) : GrpcServer(serving(std::move(options))) {}

 private:
  static Options serving(Options o) {
    o.services = {"milvus.proto.milvus.MilvusService"};
    return o;
  }
};

}  // namespace rz::fakes
