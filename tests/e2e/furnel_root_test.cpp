// The compute tree's root as users meet it: banner and help rules, the
// library's own failures, and where settings come from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/runner.h"

namespace rz::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The banner is found only by these exact opening and closing sequences; BannerAndHelp and
// after_banner both rely on them, so a change to the banner's colour or to its trailing blank
// lines must be made here too.
constexpr const char* kBannerStart = "\x1b[38;5;18m\n";
constexpr const char* kBannerEnd = "\x1b[0m\n\n";

// The caller passes only what follows the program word, which is put first here; args is taken by
// value, so the caller's vector is not changed.
RunResult furnel(std::vector<std::string> args, RunOptions o = {}) {
  args.insert(args.begin(), "furnel");
  return run_binary(args, o);
}

// Returns whatever follows the first closing sequence; without one it returns "<no banner>", which
// no case's help_start begins with, so the check fails and shows a readable value.
std::string after_banner(const std::string& err) {
  auto end = err.find(kBannerEnd);
  return end == std::string::npos ? "<no banner>" : err.substr(end + std::string(kBannerEnd).size());
}

TEST(FurnelRoot, BannerAndHelp) {
  struct Case {
    std::vector<std::string> args;
    bool banner;
    std::string help_start;  // what follows the banner (or starts standard error)
  };
  // The banner appears for a bare call, an unknown word and "version", but not for "app", "config"
  // or any --help, so each group's rule is pinned separately.
  const Case cases[] = {
      {{}, true, "Furnel CLI - Serverless apps made simple.\n\nWorkflow:\n"},
      {{"no-such-word"}, true, "Furnel CLI - Serverless apps made simple.\n"},
      {{"--help"}, false, "Furnel CLI - Serverless apps made simple.\n"},
      {{"app"}, false, "Create, list, update, and delete apps.\n\nExamples:\n"},
      {{"config"}, false, "View and modify the CLI configuration stored in ~/.furnel/config.yaml\n"},
      {{"version"}, true, "List, get, rollback, test, and view code for app versions.\n\nExamples:\n"},
      {{"config", "view", "--help"}, false, "View current configuration\n\nUsage:\n"},
  };
  for (const auto& c : cases) {
    RunResult r = furnel(c.args);
    // Only the first argument labels a failure, so "config" and "config view --help" share the
    // label "config".
    const std::string what = c.args.empty() ? "furnel" : c.args[0];
    // Every row exits 0 and leaves standard output empty, including the unknown word: help always
    // goes to standard error.
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, "") << what;
    if (c.banner) {
      EXPECT_THAT(r.err, StartsWith(kBannerStart)) << what;
      EXPECT_THAT(after_banner(r.err), StartsWith(c.help_start)) << what;
    } else {
      EXPECT_THAT(r.err, StartsWith(c.help_start)) << what;
      // Without a banner, the colour sequence must appear nowhere in standard error, not merely be
      // absent at its start.
      EXPECT_THAT(r.err, Not(HasSubstr("\x1b[38;5;18m"))) << what;
    }
  }
}

TEST(FurnelRoot, RootHelpListsTheGroupsAndFlags) {
  RunResult r = furnel({"--help"});
  for (const char* word :
       {"app", "draft", "version", "execution", "secret", "build", "models", "invoke", "config"}) {
    // A group counts as listed either as an indented name or as a full usage line; the trailing
    // space keeps a longer name that begins with the same letters from matching.
    EXPECT_THAT(r.err, ::testing::AnyOf(HasSubstr("\n  " + std::string(word) + " "),
                                        HasSubstr("\n  ruridez-evu furnel " + std::string(word) + " ")))
        << word;
  }
  EXPECT_THAT(
      r.err,
      HasSubstr(
          "  -o, --output string         Output format: json, table, yaml, wide (default \"table\")\n"));
  EXPECT_THAT(r.err,
              HasSubstr("      --timeout string        Request timeout (e.g., 30s, 1m) (default \"5m\")\n"));
  // Any mention of api-key fails this check, descriptions included.
  EXPECT_THAT(r.err, Not(HasSubstr("api-key"))) << "a hidden flag";
}

TEST(FurnelRoot, LibraryFailuresPrintNoBanner) {
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  // Each error is expected at the very start of standard error, which also shows that no banner
  // comes before it; all of these exit 1.
  const Case cases[] = {
      {{"config", "set", "output"}, "Error: accepts 2 arg(s), received 1\nUsage:\n"},
      {{"config", "view", "--bogus"}, "Error: unknown flag: --bogus\nUsage:\n"},
      {{"config", "view", "--debug=maybe"}, "Error: invalid argument \"maybe\" for \"--debug\" flag: "},
  };
  for (const auto& c : cases) {
    RunResult r = furnel(c.args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_THAT(r.err, StartsWith(c.err_start)) << r.describe();
  }
  // The root's own flag failures are not silent either.
  RunResult r = furnel({"--bogus"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_THAT(r.err, StartsWith("Error: unknown flag: --bogus\nUsage:\n")) << r.describe();
}

// Where the resolved settings come from, seen through "config view".
TEST(FurnelRoot, SettingsFromEnvironmentFilesAndFlags) {
  // The temporary directory serves as the home; its unified file supplies the defaults, and the
  // tavri file is read only where TAVRI_CONFIG_DIR points at it.
  TempDir home;
  home.write(".config/ruridez-evu/config.yaml",
             "global:\n  api_endpoint: g.example:443\n  token: global-token-123\n  org_id: g-org\n");
  home.write("tavri/config.yaml", "org_name: from-tavri-dir\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;  // a fragment of the JSON view
  };
  // Tokens show their first four and last four characters around "...", as "global-token-123"
  // gives "glob...-123"; FURNEL_TOKEN wins over TAVRI_TOKEN, which wins over the file, and an
  // empty --token flag still wins over the environment.
  const Case cases[] = {
      {{}, {}, "\"api_endpoint\": \"g.example:443\""},
      {{}, {}, "\"token\": \"glob...-123\""},
      {{}, {{"TAVRI_TOKEN", "tavri-token-abc"}}, "\"token\": \"tavr...-abc\""},
      {{},
       {{"TAVRI_TOKEN", "tavri-token-abc"}, {"FURNEL_TOKEN", "furnel-token-xyz"}},
       "\"token\": \"furn...-xyz\""},
      {{"--token", ""}, {{"FURNEL_TOKEN", "furnel-token-xyz"}}, "\"token\": \"\""},
      {{"--api-endpoint", "flag.example:1"},
       {{"FURNEL_API_ENDPOINT", "env.example:1"}},
       "\"api_endpoint\": \"flag.example:1\""},
      {{}, {{"FURNEL_DEBUG", "1"}}, "\"debug\": true"},
      {{}, {{"TAVRI_CONFIG_DIR", home.file("tavri")}}, "\"org_name\": \"from-tavri-dir\""},
      {{},
       {{"TAVRI_CONFIG_DIR", home.file("tavri")}},
       "\"org_id\": \"\""},  // the unified document is not read
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"config", "view"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = furnel(args, {.env = c.env, .home = home.path()});
    // ASSERT ends the whole test at the first failing run, so later rows are not checked.
    ASSERT_EQ(r.status, 0) << r.describe();
    // Only a fragment is matched, so the other fields in the JSON view may vary.
    EXPECT_THAT(r.out, HasSubstr(c.want)) << r.out;
  }
}

}  // namespace
}  // namespace rz::test
