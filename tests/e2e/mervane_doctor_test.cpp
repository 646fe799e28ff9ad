// "mervane doctor" through the shell: its summary is a colour line, so it
// reaches standard output ahead of the captured report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/fakes/workflow_server.h"
#include "tests/support/runner.h"

namespace rz::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Run with no terminal, token or endpoint, so no colour codes appear, the config path under the
// test's home is reported missing and both remote checks are skipped; the summary line comes
// before the heading.
TEST(MervaneDoctor, SummaryAheadOfTheReport) {
  RunResult r = run_binary({"mervane", "doctor"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out,
            "All critical checks passed. 5 warning(s).\n"
            "Mervane Doctor\n==============\n\n"
            "  [WARN]  Config: " +
                r.home +
                "/.config/ruridez-evu/config.yaml (not found — using defaults)\n"
                "  [OK]    API endpoint: api.tavri.cloud:443\n"
                "  [WARN]  Token: not set (required for remote API)\n"
                "  [WARN]  Organization: not set (required for multi-tenant API)\n"
                "  [WARN]  Server health: skipped (no endpoint or token)\n"
                "  [WARN]  Authentication: skipped (no endpoint or token)\n"
                "  [WARN]  NATS: NATS_URL not set (only needed for self-hosted)\n"
                "\n\n");
}

// The health check answers ok while ListScripts is refused as unauthenticated, which yields the
// Authentication FAIL. The terminal on standard output brings ANSI colour codes, and the single
// failure turns the summary red.
TEST(MervaneDoctor, InATerminal) {
  fakes::WorkflowServer server;
  server.always("HealthCheck", fakes::Reply::json(R"({"status": "ok"})"));
  server.always("ListScripts", fakes::Reply::error(grpc::StatusCode::UNAUTHENTICATED, "no"));
  RunOptions o;
  o.stdout_tty = true;
  o.env = {{"TAVRI_TOKEN", "tavri-token-1234"}};
  RunResult r = run_binary({"mervane", "doctor", "--api-endpoint", server.endpoint()}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_THAT(r.out, StartsWith("\x1b[31m1 check(s) failed, 2 warning(s), 3 passed.\n\x1b[0m"))
      << r.describe();
  // The token is shown only by its first four and last four characters, "tavr...1234".
  EXPECT_THAT(r.out, HasSubstr("  \x1b[32m[OK]  \x1b[0m  Token: set (TAVRI_TOKEN) tavr...1234\n"));
  EXPECT_THAT(
      r.out,
      HasSubstr("  \x1b[31m[FAIL]\x1b[0m  Authentication: invalid token or insufficient permissions\n"));
  EXPECT_THAT(r.out, HasSubstr("  \x1b[33m[WARN]\x1b[0m  \x1b[90mNATS\x1b[0m: \x1b[90mNATS_URL not set"));
  EXPECT_THAT(r.out, EndsWith("\n\n"));
  // Searching for the whole token confirms that the masking holds across the entire output.
  EXPECT_EQ(r.out.find("tavri-token-1234"), std::string::npos) << "the token itself is never shown";
}

}  // namespace
}  // namespace rz::test
