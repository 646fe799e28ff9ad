#pragma once
// The vector tree on a TreeBench, against the fake Milvus endpoint (and the
// fake gateway when a test scripts it). The unified document in the bench's
// HOME points the tree at the fake: lumbra.host and lumbra.port, and the
// token as global.token.
//
//   test::LumbraBench b;
//   b.milvus.on("CheckHealth", fakes::Reply::json(R"({"isHealthy": true})"));
//   test::TreeRun r = b.run({"status"});
//   EXPECT_EQ(b.milvus.verify(), "");
#include <memory>
#include <string>
#include <vector>

#include "lumbra/tree.h"
#include "tests/fakes/lumbra_servers.h"
#include "tests/support/grpc_runs.h"
#include "tests/support/tree_bench.h"

namespace rz::test {

struct LumbraBench {
  // A plaintext fake on a port whose digits hold no "443": the tree dials
  // any address containing ":443" over TLS.
  static std::unique_ptr<fakes::MilvusServer> plaintext_milvus() {
    auto server = std::make_unique<fakes::MilvusServer>();
    while (std::to_string(server->port()).find("443") != std::string::npos) {
      server = std::make_unique<fakes::MilvusServer>();
    }
    return server;
  }

  std::unique_ptr<fakes::MilvusServer> owned_milvus = plaintext_milvus();
  fakes::MilvusServer& milvus = *owned_milvus;
  lumbra::TreePtr tree = std::make_shared<lumbra::Tree>();
  TreeBench bench{
      {.make_root = [t = tree] { return lumbra::build_root(t); }, .settings = &lumbra::settings_table()}};

  // The document pointing at the fake Milvus with token "tok1".
  LumbraBench() { write_config(config_for(milvus.port())); }

  // "lumbra:\n  host: 127.0.0.1\n  port: <port>\nglobal:\n  token: tok1\n" and `extra` lines.
  static std::string config_for(int port, const std::string& extra = "") {
    return "lumbra:\n  host: 127.0.0.1\n  port: " + std::to_string(port) + "\nglobal:\n  token: tok1\n" +
           extra;
  }
  // Replaces the unified document.
  std::string write_config(const std::string& yaml) {
    return bench.home.write(".config/ruridez-evu/config.yaml", yaml, 0600);
  }

  TreeRun run(const std::vector<std::string>& args) { return bench.run_bare(args); }

  // For run tables (tests/support/grpc_runs.h): the Milvus fake, reached
  // through the document.
  fakes::GrpcServer& fake() { return milvus; }
  TreeRun run_case(const std::vector<std::string>& words) { return bench.run_bare(words); }
  // What every call of a run table carries: the document's token, the
  // database `db` ("": none) and no deadline.
  static GrpcRunOptions every_call(std::string db = "default") {
    return {.headers = {{"authorization", "Bearer tok1"}, {"dbname", std::move(db)}},
            .check_call = [](const fakes::Call& call) {
              EXPECT_FALSE(call.deadline.has_value()) << "a deadline";
            }};
  }
};

}  // namespace rz::test
