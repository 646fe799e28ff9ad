#include "qorb/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorb/tree.h"
#include "tests/support/qorb_bench.h"

namespace rz::qorb {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// A command that takes exactly one argument and never runs here.
void add_one_arg(test::QorbBench& b) {
  auto cmd = std::make_unique<cli::Command>("getb <name>", "one argument");
  cmd->args = cli::exact_args(1);
  cmd->run = [](cli::Command&, const cli::Args&) -> Status { return {}; };
  b.bench.tree_root().add(std::move(cmd));
}

TEST(QorbRoot, BannerHelpAndHealth) {
  test::QorbBench b;
  test::TreeRun root = b.run_bare({});
  EXPECT_EQ(root.exit_status, 0);
  EXPECT_EQ(root.out, "");
  EXPECT_THAT(root.err, StartsWith("\x1b[38;5;18m\n"));
  EXPECT_THAT(root.err_after_banner, StartsWith("Qorb is the CLI for Tavri Ostrell\n\nUsage:\n"));
  EXPECT_THAT(root.err_after_banner, HasSubstr("--api-endpoint string   Qorb gRPC API target (default \"" +
                                               std::string(kDefaultEndpoint) + "\")"));

  test::TreeRun grp = b.run_bare({"bucket"});
  EXPECT_EQ(grp.exit_status, 0);
  EXPECT_THAT(grp.err, StartsWith("Create, get, list, update, and delete Qorb buckets.\n\nUsage:\n"));

  test::TreeRun health = b.run({"health"}, {"a", "b"});
  EXPECT_EQ(health.exit_status, 0);
  EXPECT_EQ(health.out,
            "Health check command no longer supported directly via gRPC (Use ping endpoint via proxy).\n");
  EXPECT_THAT(health.err, StartsWith("\x1b[38;5;18m"));
  EXPECT_THAT(b.server.requests(), IsEmpty());
}

TEST(QorbRoot, ArgumentCountFailsBeforeTheBanner) {
  test::QorbBench b;
  add_one_arg(b);
  test::TreeRun r = b.run({"getb"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: accepts 1 arg(s), received 0\nUsage:\n"));
  EXPECT_THAT(b.server.requests(), IsEmpty());
}

}  // namespace
}  // namespace rz::qorb
