// The floor for a gRPC-backed MCP tool call: a bare client that answers one
// line of standard input with one unary GetApp call on a channel it keeps,
// and one line of output (mcp_call_cost.py drives it like the MCP server).
//   bench_unary_client <host:port> <token>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "furnel_compute.grpc.pb.h"

namespace pb = ::tavri::furnel::v1;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <host:port> <token>\n", argv[0]);
    return 2;
  }
  auto stub = pb::ComputeService::NewStub(grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
  const std::string authorization = std::string("Bearer ") + argv[2];
  std::string line;
  while (std::getline(std::cin, line)) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", authorization);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pb::GetAppRequest req;
    req.set_organization_name("acme");
    req.set_app_name(line);
    pb::GetAppResponse resp;
    grpc::Status st = stub->GetApp(&ctx, req, &resp);
    const std::string out = st.ok() ? "ok " + resp.app().id() + "\n" : "error " + st.error_message() + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
