// The workflow tree's root in-process: the root's own run, groups, library
// failures before the pre-run, the pre-run's settings errors, and the
// current settings between runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

constexpr const char* kBannerStart = "\x1b[38;5;18m\n __  __ ";
constexpr const char* kRootHelp =
    "Mervane is a CLI for managing and executing agent workflow scripts via the Tavri Cloud API.\n\nUsage:\n"
    "  ruridez-evu mervane [flags]\n  ruridez-evu mervane [command]\n";

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(Root, RunsBeforeAnyHandler) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool banner;
    std::string err_start;  // standard error after the banner begins with this
    int status;
  };
  const Case cases[] = {
      {"the root alone: banner and help", {}, true, kRootHelp, 0},
      {"a word naming no command is ignored", {"nosuchword", "more"}, true, kRootHelp, 0},
      {"a group: its help, no banner",
       {"config"},
       false,
       "Initialize, view, and update CLI configuration.\n",
       0},
      {"--help: help, no banner", {"health", "--help"}, false, "Check server health\n", 0},
      {"wrong argument count",
       {"config", "set", "onlyone"},
       false,
       "Error: accepts 2 arg(s), received 1\nUsage:\n  ruridez-evu mervane config set <key> <value> "
       "[flags]\n",
       1},
      {"an unknown flag", {"health", "--nope"}, false, "Error: unknown flag: --nope\nUsage:\n", 1},
      {"a bad duration",
       {"health", "--timeout", "5"},
       false,
       "Error: invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\"\nUsage:\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    // Would fail every command that reads it.
    b.home().write(".config/ruridez-evu/config.yaml", "- not a mapping\n");
    test::TreeRun r = b.run_bare(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(starts_with(r.err, kBannerStart), c.banner) << r.err;
    EXPECT_TRUE(starts_with(r.err_after_banner, c.err_start)) << r.err_after_banner;
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.calls().size(), 0u);
  }
}

TEST(Root, NoFileIsMadeByTheRoot) {
  test::MervaneBench b;
  test::TreeRun r = b.run_bare({});
  EXPECT_EQ(r.exit_status, 0);
  struct stat st {};
  EXPECT_NE(::stat(b.home().file(".config").c_str(), &st), 0);
  EXPECT_NE(::stat(b.home().file(".mervane").c_str(), &st), 0);
}

TEST(Root, SettingsErrorsAfterTheBanner) {
  test::MervaneBench b;
  b.home().write(".config/ruridez-evu/config.yaml", "- not a mapping\n");
  test::TreeRun r = b.run({"health"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(starts_with(r.err, kBannerStart));
  EXPECT_TRUE(starts_with(
      r.err_after_banner,
      "Error: parsing config: the top level is not a mapping\nUsage:\n  ruridez-evu mervane health"))
      << r.err_after_banner;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_FALSE(b.tree->current.has_value()) << "a failed load leaves no current settings";

  // Offline commands still run and report the file themselves.
  test::TreeRun view = b.run_bare({"config", "view"});
  EXPECT_EQ(view.out, "Error: parsing config: the top level is not a mapping\n\n");
  EXPECT_EQ(view.exit_status, 1);
}

TEST(Root, CurrentSettingsLiveOnBetweenRuns) {
  test::MervaneBench b;
  b.server.always("HealthCheck", fakes::Reply::json(R"({"status": "ok"})"));
  ASSERT_EQ(b.run({"health"}, {"-o", "json"}).exit_status, 0);
  ASSERT_TRUE(b.tree->current.has_value());
  EXPECT_EQ(b.tree->current->output, "json");

  // An offline command prints in the format the last load left.
  test::TreeRun r = b.run_bare({"config", "set", "output", "yaml"});
  EXPECT_EQ(r.out,
            "{\n  \"status\": \"ok\",\n  \"data\": \"Config \\\"output\\\" set to \\\"yaml\\\"\"\n}\n");
}

TEST(Root, NoCurrentSettings) {
  // A command that loads none (as the doctor or an MCP run may call it).
  auto tree = std::make_shared<Tree>();
  auto client = tree->new_client();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().text(),
            "config not loaded — run 'mervane config init' or 'ruridez-evu login' first");
}

}  // namespace
}  // namespace rz::mervane
