#pragma once
// The compute tree on a TreeBench, against the fake compute gateway.
//
//   test::FurnelBench b;
//   b.server.on("DeleteApp", fakes::Reply::json("{}"));
//   test::TreeRun r = b.run({"app", "delete"}, {"acme:f"});  // adds --api-endpoint <fake> --token t
//   EXPECT_EQ(b.server.verify(), "");
//
// b.tree->seams replaces the clock, sleeps, standard error or input of the
// commands under test.
#include <memory>

#include "furnel/tree.h"
#include "tests/fakes/compute_server.h"
#include "tests/support/tree_bench.h"

namespace rz::test {

struct FurnelBench {
  fakes::ComputeServer server;
  furnel::TreePtr tree = std::make_shared<furnel::Tree>();
  TreeBench bench{{.make_root = [t = tree] { return furnel::build_root(t); },
                   .settings = &furnel::settings_table(),
                   .connect_args = {"--api-endpoint", server.endpoint(), "--token", "t"}}};

  TreeRun run(const std::vector<std::string>& path, const std::vector<std::string>& args = {}) {
    return bench.run(path, args);
  }
  TreeRun run_bare(const std::vector<std::string>& args) { return bench.run_bare(args); }
  TempDir& home() { return bench.home; }

  // For run tables (tests/support/grpc_runs.h): `words` with the fake's
  // address; the token comes from the environment, since `secret create`
  // has a --token flag of its own.
  fakes::GrpcServer& fake() { return server; }
  TreeRun run_case(std::vector<std::string> words) {
    bench.set_env("FURNEL_TOKEN", "t");
    words.insert(words.end(), {"--api-endpoint", server.endpoint()});
    return bench.run_bare(words);
  }
};

}  // namespace rz::test
