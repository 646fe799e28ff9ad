#pragma once
// The storage tree on a TreeBench, against the fake storage server.
//
//   test::QorbBench b;
//   b.server.on("DELETE", "/admin/buckets/old", fakes::StorageServer::Reply::json("{}"));
//   test::TreeRun r = b.run({"bucket", "delete"}, {"old"});  // adds --api-endpoint <fake> --token t
//   EXPECT_EQ(b.server.verify(), "");
//
// Run tables of the storage commands go through test::expect_runs
// (tests/support/storage_runs.h).
//
// b.tree->seams replaces the clock, sleeps, standard error or input of the
// commands under test.
#include <memory>

#include "qorb/tree.h"
#include "tests/fakes/storage_server.h"
#include "tests/support/tree_bench.h"

namespace rz::test {

struct QorbBench {
  fakes::StorageServer server;
  qorb::TreePtr tree = std::make_shared<qorb::Tree>();
  TreeBench bench{{.make_root = [t = tree] { return qorb::build_root(t); },
                   .settings = &qorb::settings_table(),
                   .connect_args = {"--api-endpoint", server.endpoint(), "--token", "t"}}};

  TreeRun run(const std::vector<std::string>& path, const std::vector<std::string>& args = {}) {
    return bench.run(path, args);
  }
  TreeRun run_bare(const std::vector<std::string>& args) { return bench.run_bare(args); }
  TempDir& home() { return bench.home; }
};

}  // namespace rz::test
