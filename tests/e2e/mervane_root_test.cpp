// The workflow tree as users meet it through the shell: the banner, and
// colour lines that reach the terminal ahead of the captured output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/workflow_server.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kMervaneBannerStart = "\x1b[38;5;18m\n";

RunResult run_mervane(std::vector<std::string> args, RunOptions o = {}) {
  args.insert(args.begin(), "mervane");
  return run_binary(args, o);
}

TEST(MervaneRoot, BannerThenHelpAndNothingElse) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"nosuchword"}}) {
    RunResult r = run_mervane(args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(kMervaneBannerStart));
    EXPECT_THAT(r.err, HasSubstr("\x1b[0m\n\nMervane is a CLI for managing"));
    EXPECT_FALSE(read_file(r.home + "/.config/ruridez-evu/config.yaml").has_value());
    EXPECT_FALSE(read_file(r.home + "/.mervane/config.yaml").has_value());
  }
}

TEST(MervaneRoot, ColourLinesComeFirst) {
  fakes::WorkflowServer server;
  server.always("HealthCheck", fakes::Reply::json(R"({"status": "degraded", "version": "1.0"})"));
  const std::vector<std::string> args = {"health", "--api-endpoint", server.endpoint()};

  // Piped: no colours; the line before the re-indented envelope.
  RunResult piped = run_mervane(args);
  EXPECT_EQ(piped.status, 0) << piped.describe();
  EXPECT_EQ(
      piped.out,
      "Server status: degraded\n{\n  \"data\": {\n    \"status\": \"degraded\",\n    \"uptime\": \"0m\",\n"
      "    \"version\": \"1.0\"\n  },\n  \"status\": \"ok\"\n}\n");

  // A terminal: the colour, reset after the newline; the spinner is gone.
  RunOptions tty;
  tty.stdout_tty = true;
  RunResult r = run_mervane(args, tty);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, StartsWith("\x1b[33mServer status: degraded\n\x1b[0m")) << r.describe();

  // Failures: the red line, then the empty line of plain output.
  RunResult failed = run_mervane({"health", "--api-endpoint", "127.0.0.1:1", "--timeout", "5s"});
  EXPECT_EQ(failed.status, 14) << failed.describe();
  EXPECT_THAT(failed.out, StartsWith("Error: "));
}

}  // namespace
}  // namespace rz::test
