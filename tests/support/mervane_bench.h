#pragma once
// The workflow tree on a TreeBench, against the fake workflow service.
//
//   test::MervaneBench b;
//   b.server.on("HealthCheck", fakes::Reply::json(R"({"status": "ok"})"));
//   test::TreeRun r = b.run({"health"});      // adds --api-endpoint <fake> --token t
//   EXPECT_EQ(r.out, "...");                 // plain output (the captured standard output)
//   EXPECT_EQ(r.err_after_banner, "");
//   EXPECT_EQ(b.server.verify(), "");
//
// Colour lines go to the real standard output, which the bench captures in
// the same buffer, in the order they are written (in the program they come
// out ahead of the captured output; tests/e2e shows that order).
// b.tree->seams replaces the clock, sleeps, standard error or input.
#include <memory>
#include <string>
#include <vector>

#include "core/output.h"
#include "mervane/tree.h"
#include "tests/fakes/workflow_server.h"
#include "tests/support/tree_bench.h"

namespace rz::test {

struct MervaneBench {
  fakes::WorkflowServer server;
  mervane::TreePtr tree = std::make_shared<mervane::Tree>();
  TreeBench bench{{.make_root = [t = tree] { return mervane::build_root(t); },
                   .settings = &mervane::settings_table(),
                   .connect_args = {"--api-endpoint", server.endpoint(), "--token", "t"}}};

  MervaneBench() { out::set_real_writes_captured(true); }
  ~MervaneBench() { out::set_real_writes_captured(false); }

  TreeRun run(const std::vector<std::string>& path, const std::vector<std::string>& args = {}) {
    return bench.run(path, args);
  }
  TreeRun run_bare(const std::vector<std::string>& args) { return bench.run_bare(args); }
  TempDir& home() { return bench.home; }

  // For run tables (tests/support/grpc_runs.h): `words` and the connection
  // arguments.
  fakes::GrpcServer& fake() { return server; }
  TreeRun run_case(const std::vector<std::string>& words) { return bench.run(words); }
};

}  // namespace rz::test
