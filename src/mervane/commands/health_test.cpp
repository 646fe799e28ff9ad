// "mervane health" in-process against the fake workflow service: what it
// prints, its exit statuses, and (through the metadata and deadline the
// fake records) which settings a command runs with.
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/grpc_runs.h"
#include "tests/support/mervane_bench.h"
#include "tests/support/pki.h"

namespace rz::mervane {
namespace {

using fakes::Reply;

// The unified config document, relative to the bench's home, that tests write to supply settings.
constexpr const char* kHealthUnified = ".config/ruridez-evu/config.yaml";

// Builds the exact default JSON output for a health reply: the "ok" envelope with status, uptime
// and version in that order, indented by two blanks.
std::string envelope(const std::string& status, const std::string& uptime, const std::string& version) {
  return "{\n  \"status\": \"ok\",\n  \"data\": {\n    \"status\": \"" + status + "\",\n    \"uptime\": \"" +
         uptime + "\",\n    \"version\": \"" + version + "\"\n  }\n}\n";
}

TEST(Health, Run) {
  const std::vector<test::GrpcRun> cases = {
      {.name = "healthy words",
       .path = {"health"},
       .calls = {{"HealthCheck",
                  Reply::json(R"({"status": "serving", "version": "1.4.2", "uptimeSeconds": "90061"})"),
                  "{}"}},
       .out = envelope("serving", "1d 1h 1m", "1.4.2") + "Server is healthy\n\n"},
      {.name = "any other status is shown and still succeeds",
       .path = {"health"},
       .calls = {{"HealthCheck",
                  Reply::json(R"({"status": "SERVING", "version": "2", "uptimeSeconds": "59"})"), "{}"}},
       .out = envelope("SERVING", "0m", "2") + "Server status: SERVING\n\n"},
      {.name = "yaml",
       .path = {"health"},
       .args = {"-o", "Yaml"},
       .calls = {{"HealthCheck",
                  Reply::json(R"({"status": "ok", "version": "<1&2>", "uptimeSeconds": "3600"})"), "{}"}},
       .out = "status: ok\ndata:\n  status: ok\n  uptime: 1h 0m\n  version: <1&2>\nServer is healthy\n\n"},
      {.name = "json escapes <, > and &",
       .path = {"health"},
       .args = {"-o", "JSON"},
       .calls = {{"HealthCheck", Reply::json(R"({"status": "ok", "version": "<1&2>"})"), "{}"}},
       .out = envelope("ok", "0m", "\\u003c1\\u00262\\u003e") + "Server is healthy\n\n"},
      {.name = "not found",
       .path = {"health"},
       .calls = {{"HealthCheck", Reply::error(grpc::StatusCode::NOT_FOUND, "no such service"), "{}"}},
       .out = "Error: no such service\n\n",
       .status = 5},
      {.name = "not found, json",
       .path = {"health"},
       .args = {"-o", "json"},
       .calls = {{"HealthCheck", Reply::error(grpc::StatusCode::NOT_FOUND, "no such service"), "{}"}},
       .out = "{\n  \"status\": \"error\",\n  \"error\": \"no such service\"\n}\n",
       .status = 5},
      {.name = "unauthenticated",
       .path = {"health"},
       .calls = {{"HealthCheck", Reply::error(grpc::StatusCode::UNAUTHENTICATED, "bad token"), "{}"}},
       .out = "Error: bad token\n\n",
       .status = 16},
      {.name = "codes outside the table end with 1",
       .path = {"health"},
       .calls = {{"HealthCheck", Reply::error(grpc::StatusCode::INTERNAL, "boom"), "{}"}},
       .out = "Error: boom\n\n",
       .status = 1},
  };
  // Exit statuses follow the gRPC code for NOT_FOUND (5) and UNAUTHENTICATED (16); INTERNAL is
  // outside that table and ends with 1.
  test::expect_runs<test::MervaneBench>(cases);
}

TEST(Health, Failures) {
  struct Case {
    const char* name;
    std::string document;  // the unified document
    std::vector<std::string> args;
    std::string out;  // "": any "Error: " line
    int status;
  };
  // Port 1 refuses connections, so only the "Error: " prefix and status 14 are checked. 100ms
  // against a hanging reply gives Deadline Exceeded with status 1, and a negative file time-out
  // does the same at once. Port 443 makes gw.example a TLS endpoint, so the empty token is refused
  // before any call. A token holding a line break is rejected as metadata.
  const Case cases[] = {
      {"nothing listening", "", {"--api-endpoint", "127.0.0.1:1"}, "", 14},
      {"a reply later than the time-out", "", {"--timeout", "100ms"}, "Error: Deadline Exceeded\n\n", 1},
      {"a negative time-out fails at once",
       "mervane:\n  timeout: -1s\n",
       {},
       "Error: Deadline Exceeded\n\n",
       1},
      {"no token for a TLS endpoint",
       "",
       {"--api-endpoint", "gw.example:443", "--token", ""},
       "Error: token is required (set via 'ruridez-evu login', --token, or TAVRI_TOKEN)\n\n",
       1},
      {"a token that cannot travel as metadata",
       "",
       {"--token", "line\nbreak"},
       "Error: invalid token: it contains characters that cannot be sent as gRPC metadata (control "
       "characters, "
       "line breaks or non-ASCII)\n\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    if (!c.document.empty()) b.home().write(kHealthUnified, c.document);
    // Every HealthCheck hangs, so a call that reaches the server can end only by its deadline.
    b.server.always("HealthCheck", Reply::hanging());
    // Later flags win: the case's own come after the bench's.
    std::vector<std::string> args = {"health", "--api-endpoint", b.server.endpoint(), "--token", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // run_bare adds no settings of its own, which is why the bench's endpoint and token are passed
    // explicitly above.
    test::TreeRun r = b.run_bare(args);
    if (c.out.empty()) {
      // rfind with position 0 only matches at the start, so this checks that the output begins
      // with "Error: ".
      EXPECT_EQ(r.out.rfind("Error: ", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.exit_status, c.status);
  }
}

TEST(Health, WarnsBeforeSendingATokenInTheClear) {
  struct Case {
    std::string endpoint, token;
    bool warned;
  };
  // The warning is expected only for a non-empty token sent to a non-local plain endpoint; an
  // empty token or localhost gets none. The 50ms time-out keeps the unanswered address from
  // stalling the test.
  const Case cases[] = {
      {"192.0.2.1:8080", "secret", true},  // documentation address: never answers
      {"192.0.2.1:8080", "", false},
      {"localhost:1", "secret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.token);
    test::MervaneBench b;
    test::TreeRun r =
        b.run_bare({"health", "--api-endpoint", c.endpoint, "--token", c.token, "--timeout", "50ms"});
    const std::string warning =
        "Warning: sending credentials over an unencrypted connection to " + c.endpoint + "\n";
    // Exact equality also checks that nothing else is written to stderr after the banner.
    EXPECT_EQ(r.err_after_banner, c.warned ? warning : "");
    // This searches all of stderr, banner included, for the token's text.
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << "the token itself is never shown";
  }
}

// Which settings reach the call: read back from the metadata and deadline
// the fake recorded. Each case starts from a document as a login leaves it.
TEST(Health, SettingsPrecedence) {
  // A document shaped as a login leaves it; {endpoint} is replaced with the fake server's address
  // before it is written.
  const std::string login =
      "global:\n  api_endpoint: {endpoint}\n  token: g\n  org_id: o1\n  token_expires_at: 1700000000\n"
      "mervane:\n  org_name: n1\n";
  struct Case {
    const char* name;
    std::string document;  // the unified document ("" for none)
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::map<std::string, std::string> headers;  // expected; "" means absent
    std::string other_file = "";                 // written as alt.yaml when set
  };
  const std::string E = "{endpoint}";
  // The precedence these cases trace: TAVRI_TOKEN, then MERVANE_TOKEN, then the file. An empty
  // --token leaves the file's token and hides both variables. Bare TOKEN and API_ENDPOINT are
  // ignored. --org beats the file's org_id, and ORG_NAME beats MERVANE_ORG_NAME. In the file, the
  // mervane section beats global key by key, and top-level keys beat both. A --config file
  // supplies only its top level, while the login document still gives org_id o1.
  const Case cases[] = {
      {"the login's document",
       login,
       {},
       {},
       {{"authorization", "Bearer g"}, {"x-organization-id", "o1"}, {"x-organization-name", "n1"}}},
      {"TAVRI_TOKEN beats MERVANE_TOKEN and the file",
       login,
       {{"TAVRI_TOKEN", "t"}, {"MERVANE_TOKEN", "m"}},
       {},
       {{"authorization", "Bearer t"}}},
      {"MERVANE_TOKEN beats the file", login, {{"MERVANE_TOKEN", "m"}}, {}, {{"authorization", "Bearer m"}}},
      {"--token given empty hides the variables",
       login,
       {{"TAVRI_TOKEN", "t"}, {"MERVANE_TOKEN", "m"}},
       {"--token", ""},
       {{"authorization", "Bearer g"}}},
      {"the bare TOKEN and API_ENDPOINT are not read",
       login,
       {{"TOKEN", "x"}, {"API_ENDPOINT", "127.0.0.1:1"}},
       {},
       {{"authorization", "Bearer g"}}},
      {"--org and ORG_NAME beat the file",
       login,
       {{"ORG_NAME", "env-name"}, {"MERVANE_ORG_NAME", "later"}},
       {"--org", "flag-org"},
       {{"x-organization-id", "flag-org"}, {"x-organization-name", "env-name"}}},
      {"section mervane beats global",
       "global:\n  api_endpoint: 127.0.0.1:1\n  token: g\n  org_id: g-org\nmervane:\n  api_endpoint: " + E +
           "\n  token: own\n",
       {},
       {},
       {{"authorization", "Bearer own"}, {"x-organization-id", "g-org"}, {"x-organization-name", ""}}},
      {"a top-level key of the same document beats both sections",
       "api_endpoint: " + E +
           "\ntoken: top\nglobal:\n  api_endpoint: 127.0.0.1:1\n  token: g\n"
           "mervane:\n  api_endpoint: 127.0.0.1:2\n  token: own\n",
       {},
       {},
       {{"authorization", "Bearer top"}}},
      {"a --config file's top level wins, its sections are ignored",
       login,
       {},
       {"--config", "{home}/alt.yaml"},
       {{"authorization", "Bearer alt"}, {"x-organization-id", "o1"}},
       "token: alt\nglobal:\n  org_id: ignored\n"},
      {"a --config file in JSON",
       login,
       {},
       {"--config", "{home}/alt.json"},
       {{"authorization", "Bearer from-json"}},
       R"({"token": "from-json"})"},
      {"no token: an empty bearer and no organisation",
       "",
       {{"MERVANE_API_ENDPOINT", E}},
       {},
       {{"authorization", "Bearer "}, {"x-organization-id", ""}, {"x-organization-name", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    // Replaces every {endpoint} and {home} with the bench's values, searching again from the start
    // after each replacement.
    auto expand = [&](std::string s) {
      for (const auto& [from, to] :
           {std::pair<std::string, std::string>{E, b.server.endpoint()}, {"{home}", b.home().path()}}) {
        for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from))
          s.replace(pos, from.size(), to);
      }
      return s;
    };
    // Written with mode 0600, as the login document would be.
    if (!c.document.empty()) b.home().write(kHealthUnified, expand(c.document), 0600);
    if (!c.other_file.empty()) {
      // In these cases the last argument is the --config path, so its suffix picks the name of the
      // file to write.
      const bool json = c.args.back().ends_with(".json");
      b.home().write(json ? "alt.json" : "alt.yaml", c.other_file);
    }
    for (const auto& [name, value] : c.env) b.bench.set_env(name, expand(value));
    std::vector<std::string> args = {"health"};
    for (const auto& a : c.args) args.push_back(expand(a));
    // Each case expects exactly one HealthCheck, checked below.
    b.server.on("HealthCheck", Reply::json(R"({"status": "ok"})"));

    test::TreeRun r = b.run_bare(args);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    auto calls = b.server.calls("HealthCheck");
    ASSERT_EQ(calls.size(), 1u);
    // An empty expected value means the header must not be sent at all.
    for (const auto& [key, value] : c.headers) {
      if (value.empty()) {
        EXPECT_TRUE(calls[0].headers(key).empty()) << key;
      } else {
        EXPECT_EQ(calls[0].header(key), value) << key;
      }
    }
  }
}

TEST(Health, Deadlines) {
  struct Case {
    const char* name;
    std::string file_timeout;  // section mervane's
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    double seconds;  // the deadline the call carried, from its arrival
  };
  // Traces: with nothing set the deadline is 30s. "--timeout 0s" leaves the file's value, and a
  // zero in the file falls back to 30s. TIMEOUT "7s" beats the file's 1s. A bare "0" reads as zero
  // nanoseconds, so the file's 3s stays.
  const Case cases[] = {
      {"built-in", "", {}, {}, 30},
      {"from the file", "1s", {}, {}, 1},
      {"--timeout beats the file", "1s", {"--timeout", "5s"}, {}, 5},
      {"--timeout 0s leaves the file's", "1s", {"--timeout", "0s"}, {}, 1},
      {"a zero in the file is the built-in", "0s", {}, {}, 30},
      {"TIMEOUT with a unit", "1s", {}, {{"TIMEOUT", "7s"}}, 7},
      {"a bare TIMEOUT counts as nanoseconds: not above the file's", "3s", {}, {{"TIMEOUT", "0"}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::MervaneBench b;
    if (!c.file_timeout.empty())
      b.home().write(kHealthUnified, "mervane:\n  timeout: " + c.file_timeout + "\n");
    for (const auto& [name, value] : c.env) b.bench.set_env(name, value);
    b.server.on("HealthCheck", Reply::json(R"({"status": "ok"})"));
    // b.run is given only the case's own flags, unlike run_bare above.
    test::TreeRun r = b.run({"health"}, c.args);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    auto calls = b.server.calls("HealthCheck");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].deadline.has_value());
    // Seconds between the call's arrival and its deadline, allowed to differ from the expected
    // value by 0.5.
    const double left = std::chrono::duration<double>(*calls[0].deadline - calls[0].received).count();
    EXPECT_NEAR(left, c.seconds, 0.5);
  }
}

// TLS with a certificate from a test authority, on 127.0.0.1:443 so that the
// client's own rule chooses TLS.
TEST(Health, TlsTrustsOnlyTheConfiguredAuthority) {
  test::TestAuthority pki;
  // The test authority's key and certificates are made with openssl, so the test stops here if
  // that failed.
  ASSERT_TRUE(pki.ok()) << "openssl failed";
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({pki.server_key(), pki.server_cert()});
  fakes::WorkflowServer server({.address = "127.0.0.1:443", .credentials = grpc::SslServerCredentials(ssl)});
  // The test is skipped, not failed, where port 443 on loopback cannot be bound.
  if (!server.ok()) GTEST_SKIP() << "127.0.0.1:443 is not available here";
  server.always("HealthCheck", Reply::json(R"({"status": "ok"})"));

  const std::vector<std::string> args = {
      "health", "--api-endpoint", "127.0.0.1:443", "--token", "tok", "--timeout", "5s"};
  {
    test::MervaneBench b;
    // gRPC reads its root certificates from this variable, so only this run trusts the test
    // authority.
    b.bench.set_env("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", pki.ca_file());
    test::TreeRun r = b.run_bare(args);
    EXPECT_EQ(r.exit_status, 0) << r.out;
  }
  {
    // The system's authorities do not know the test one.
    test::MervaneBench b;
    test::TreeRun r = b.run_bare(args);
    // Without the test authority the handshake fails and the run exits with 14, UNAVAILABLE.
    EXPECT_EQ(r.exit_status, 14) << r.out;
  }
  // Only the first run reaches the handler, and it carries its bearer token over TLS.
  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(server.calls()[0].header("authorization"), "Bearer tok");
}

}  // namespace
}  // namespace rz::mervane
