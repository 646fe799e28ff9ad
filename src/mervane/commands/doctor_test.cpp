// "mervane doctor" in-process: the report for each state of the settings and
// of the service (the fake workflow service), and its exit status, always 0.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/mervane_bench.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

// The unified settings document, relative to the bench's home. {path} expands to the home path,
// then "/", then this. A case with a non-empty document writes it here.
constexpr const char* kDoctorUnified = ".config/ruridez-evu/config.yaml";
// Every report starts with this heading and a blank line, even the report cut short by a settings
// file that does not parse.
constexpr const char* kTitle = "Mervane Doctor\n==============\n\n";
// Expected after the checks whenever NATS_URL is unset, which the loop below makes the default. It
// never counts in the summary: the first case shows six [WARN] lines but "5 warning(s)".
constexpr const char* kNats = "  [WARN]  NATS: NATS_URL not set (only needed for self-hosted)\n";

// Each of the three tags is padded to ten characters ("  [OK]    ", "  [WARN]  ", "  [FAIL]  "),
// so every check name starts at the same column.
std::string ok(const std::string& name, const std::string& detail) {
  return "  [OK]    " + name + ": " + detail + "\n";
}
std::string warn(const std::string& name, const std::string& detail) {
  return "  [WARN]  " + name + ": " + detail + "\n";
}
std::string fail(const std::string& name, const std::string& detail) {
  return "  [FAIL]  " + name + ": " + detail + "\n";
}

const std::string kNoToken = warn("Token", "not set (required for remote API)");
// The prefix a gRPC Internal status gets in the report, 34 characters long. The shortening case
// uses that length to work out how many of its 100 'x's remain: 77 - 34 = 43, then "...", for an
// 80-character detail.
const std::string kInternal = "rpc error: code = Internal desc = ";
// Expected whenever neither --org nor the document names an organization; the case with --org o1
// shows it as OK instead.
const std::string kNoOrg = warn("Organization", "not set (required for multi-tenant API)");

// The report as the bench sees it: every line in the order written (the
// summary is a colour line; the shell puts it first, tests/e2e shows that).
std::string report(const std::string& checks, const std::string& summary, bool nats = true) {
  // A full report puts a blank line between the last line (a check or the NATS warning) and the
  // summary, and ends with two newlines. Pass nats = false for the case that sets NATS_URL.
  return kTitle + checks + (nats ? kNats : "") + "\n" + summary + "\n\n";
}

// Each case gets its own bench, optional settings file, environment and fake replies, then the
// whole report is compared. A reply left as nullopt registers nothing for that method, as in the
// cases where a server check is skipped or never reached.
TEST(Doctor, Run) {
  struct Case {
    const char* name;
    std::string document;  // the unified document; "" for none
    std::map<std::string, std::string> env;
    std::vector<std::string> args;  // {endpoint} is the fake's address
    std::optional<Reply> health, list;
    std::string out;  // {path} is the unified document's path, {endpoint} the fake's
  };
  // Token display in these cases: a long enough token keeps its first and last four characters
  // around "..." ("tavri-token-1234" gives "tavr...1234"), while "short" and "t" show only "****".
  // TAVRI_TOKEN is reported over MERVANE_TOKEN when both are set, and a --token flag is reported
  // as coming from config.
  const Case cases[] = {
      {"nothing configured: server checks skipped",
       "",
       {},
       {},
       std::nullopt,
       std::nullopt,
       report(warn("Config", "{path} (not found — using defaults)") +
                  ok("API endpoint", "api.tavri.cloud:443") + kNoToken + kNoOrg +
                  warn("Server health", "skipped (no endpoint or token)") +
                  warn("Authentication", "skipped (no endpoint or token)"),
              "All critical checks passed. 5 warning(s).")},
      {"a token from TAVRI_TOKEN the service refuses",
       "",
       {{"TAVRI_TOKEN", "tavri-token-1234"}, {"MERVANE_TOKEN", "other"}},
       {"--api-endpoint", "{endpoint}"},
       Reply::json(R"({"status": "ok"})"),
       Reply::error(grpc::StatusCode::UNAUTHENTICATED, "token expired"),
       report(warn("Config", "{path} (not found — using defaults)") + ok("API endpoint", "{endpoint}") +
                  ok("Token", "set (TAVRI_TOKEN) tavr...1234") + kNoOrg + ok("Server health", "ok") +
                  fail("Authentication", "invalid token or insufficient permissions"),
              "1 check(s) failed, 2 warning(s), 3 passed.")},
      {"MERVANE_TOKEN; refused for lack of permission",
       "",
       {{"MERVANE_TOKEN", "short"}},
       {"--api-endpoint", "{endpoint}", "--org", "o1"},
       Reply::json(R"({"status": "healthy"})"),
       Reply::error(grpc::StatusCode::PERMISSION_DENIED, "no scripts for you"),
       report(warn("Config", "{path} (not found — using defaults)") + ok("API endpoint", "{endpoint}") +
                  ok("Token", "set (MERVANE_TOKEN) ****") + ok("Organization", "o1") +
                  ok("Server health", "healthy") +
                  fail("Authentication", "invalid token or insufficient permissions"),
              "1 check(s) failed, 1 warning(s), 4 passed.")},
      {"any other status word warns; the token from a flag is the config's",
       "",
       {},
       {"--api-endpoint", "{endpoint}", "--token", "flagtoken99"},
       Reply::json(R"({"status": "SERVING"})"),
       Reply::json("{}"),
       report(warn("Config", "{path} (not found — using defaults)") + ok("API endpoint", "{endpoint}") +
                  ok("Token", "set (config) flag...en99") + kNoOrg + warn("Server health", "SERVING") +
                  ok("Authentication", "valid"),
              "All critical checks passed. 3 warning(s).")},
      {"everything in place, whatever the output format",
       "mervane:\n  api_endpoint: {endpoint}\n  token: file-token-abcd\n  org_id: o-7\n  output: json\n",
       {{"NATS_URL", "nats://127.0.0.1:4222"}},
       {"-o", "yaml"},
       Reply::json(R"({"status": "serving"})"),
       Reply::json(R"({"scripts": [{"name": "a"}]})"),
       report(ok("Config", "{path}") + ok("API endpoint", "{endpoint}") +
                  ok("Token", "set (config) file...abcd") + ok("Organization", "o-7") +
                  ok("Server health", "serving") + ok("Authentication", "valid"),
              "All checks passed.", false)},
      {"another failure of the listing is inconclusive, its text shortened",
       "",
       {},
       {"--api-endpoint", "{endpoint}", "--token", "t"},
       Reply::json(R"({"status": "ok"})"),
       Reply::error(grpc::StatusCode::INTERNAL, std::string(100, 'x')),
       report(warn("Config", "{path} (not found — using defaults)") + ok("API endpoint", "{endpoint}") +
                  ok("Token", "set (config) ****") + kNoOrg + ok("Server health", "ok") +
                  warn("Authentication",
                       "check inconclusive: " + kInternal + std::string(77 - kInternal.size(), 'x') + "..."),
              "All critical checks passed. 3 warning(s).")},
      {"a failed health check skips authentication",
       "",
       {},
       {"--api-endpoint", "{endpoint}", "--token", "t"},
       Reply::error(grpc::StatusCode::NOT_FOUND, "no health here"),
       std::nullopt,
       report(warn("Config", "{path} (not found — using defaults)") + ok("API endpoint", "{endpoint}") +
                  ok("Token", "set (config) ****") + kNoOrg +
                  fail("Server health", "unreachable: rpc error: code = NotFound desc = no health here"),
              "1 check(s) failed, 2 warning(s), 2 passed.")},
      {"a client that cannot be made",
       "",
       {},
       {"--api-endpoint", "{endpoint}", "--token", "bad\ttoken"},
       std::nullopt,
       std::nullopt,
       report(
           warn("Config", "{path} (not found — using defaults)") + ok("API endpoint", "{endpoint}") +
               ok("Token", "set (config) bad\t...oken") + kNoOrg +
               fail(
                   "Server health",
                   "client error: invalid token: it contains characters that cannot be sent as gRPC metadata "
                   "(control characters, line breaks or non-ASCII)"),
           "1 check(s) failed, 2 warning(s), 2 passed.")},
      {"a settings file that does not parse stops the checks",
       "[1, 2]\n",
       {{"TAVRI_TOKEN", "t"}},
       {"--api-endpoint", "{endpoint}"},
       std::nullopt,
       std::nullopt,
       kTitle + ok("Config", "{path}") +
           fail("Config", "failed to load: parsing config: the top level is not a mapping") +
           "1 check(s) failed, 0 warning(s), 1 passed.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    // Cleared so the NATS warning appears by default; only the case that sets NATS_URL in its env
    // leaves it out.
    b.bench.set_env("NATS_URL", std::nullopt);
    // Replaces every placeholder occurrence. The search resumes after the inserted text, so any
    // placeholder that the endpoint or path itself contains is not expanded again.
    auto expand = [&](std::string s) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"{endpoint}", b.server.endpoint()},
                                     {"{path}", b.home().path() + "/" + kDoctorUnified}}) {
        for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
          s.replace(pos, from.size(), to);
      }
      return s;
    };
    // Written with mode 0600. With no document, the Config line warns that the file was not found
    // and defaults are used.
    if (!c.document.empty()) b.home().write(kDoctorUnified, expand(c.document), 0600);
    for (const auto& [name, value] : c.env) b.bench.set_env(name, value);
    // The status word decides the health line: "ok", "healthy" and "serving" pass with that word
    // as detail, while "SERVING" only warns, so the match is case-sensitive.
    if (c.health) b.server.on("HealthCheck", *c.health);
    // The listing's reply decides authentication: any success is "valid", Unauthenticated and
    // PermissionDenied fail, and any other error is an inconclusive warning with shortened text.
    if (c.list) b.server.on("ListScripts", *c.list);
    std::vector<std::string> args = {"doctor"};
    for (const auto& a : c.args) args.push_back(expand(a));

    // run_bare passes only these arguments, so endpoint and token come from the case. Without
    // either, the default endpoint is shown and both server checks are skipped.
    test::TreeRun r = b.run_bare(args);
    EXPECT_EQ(r.out, expand(c.out));
    // Failures go into the report, not stderr, and the exit status stays 0 even when a check
    // failed.
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(b.server.verify(), "");
    if (c.health) {
      // The health check sends an empty request, and the listing asks for a page of one script;
      // the listing's contents never appear in the report.
      EXPECT_EQ(b.server.calls("HealthCheck")[0].request_json(), "{}");
    }
    if (c.list) {
      EXPECT_EQ(b.server.calls("ListScripts")[0].request_json(), R"({"pageSize":1})");
    }
  }
}

// An endpoint that yields Unavailable: the health line fails, its detail is kept to at most 80
// characters, and authentication is not checked at all.
TEST(Doctor, UnreachableServer) {
  test::MervaneBench b;
  b.bench.set_env("NATS_URL", "nats://x");
  test::TreeRun r =
      b.run_bare({"doctor", "--api-endpoint", "127.0.0.1:1", "--token", "t", "--timeout", "5s"});
  EXPECT_EQ(r.exit_status, 0);
  const std::string line = "  [FAIL]  Server health: unreachable: rpc error: code = Unavailable desc = ";
  const auto at = r.out.find(line);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Past "  [FAIL]  Server health: unreachable: ", the error, shortened.
  const size_t from = at + 38;
  // from skips the 38-character prefix: ten for the tag column, 15 for "Server health: " and 13
  // for "unreachable: ". The detail runs from there to the end of that line.
  const std::string detail = r.out.substr(from, r.out.find('\n', at) - from);
  EXPECT_LE(detail.size(), 80u) << detail;
  EXPECT_EQ(r.out.find("Authentication"), std::string::npos) << r.out;
}

// Both server checks run within one time-out: the listing keeps the
// deadline the health check was given, not a fresh one.
TEST(Doctor, OneDeadlineForBothCalls) {
  using namespace std::chrono_literals;
  test::MervaneBench b;
  // The 400 ms delay means a fresh deadline for the listing would land measurably later than the
  // health check's.
  b.server.on("HealthCheck", Reply::json(R"({"status": "ok"})").after(400ms));
  b.server.on("ListScripts", Reply::json("{}"));
  test::TreeRun r = b.run({"doctor"}, {"--timeout", "3s"});
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_EQ(b.server.calls().size(), 2u) << r.out;
  const fakes::Call health = b.server.calls("HealthCheck").at(0);
  const fakes::Call list = b.server.calls("ListScripts").at(0);
  ASSERT_TRUE(health.deadline && list.deadline);
  // Both absolute deadlines must agree within 0.1 s.
  EXPECT_NEAR(std::chrono::duration<double>(*list.deadline - *health.deadline).count(), 0, 0.1);
  // With 3 s given and at least 400 ms spent on the health check, a shared deadline leaves at most
  // about 2.6 s when the listing arrives. A fresh 3 s deadline would exceed 2800 ms.
  EXPECT_LT(*list.deadline - list.received, 2800ms);
  // The token the bench supplies, though it is not among this test's arguments, is sent on the
  // listing as a Bearer authorization header.
  EXPECT_EQ(list.header("authorization"), "Bearer t");
}

}  // namespace
}  // namespace rz::mervane
