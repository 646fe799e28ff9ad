// The compute tree run in-process against the fake gateway, with one test
// command that calls the service the way every handler does: settings,
// client, call, print or report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "furnel/tree.h"
#include "tests/fakes/compute_server.h"
#include "tests/support/pki.h"
#include "tests/support/scoped.h"
#include "tests/support/tree_bench.h"

namespace rz::furnel {
namespace {

using namespace std::chrono_literals;
using fakes::ComputeServer;
using fakes::Reply;
using test::ScopedEnv;
using test::TempDir;
using test::TestAuthority;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// One in-process run: its failure status (empty on success) and its captured standard output and
// error. A run with no failure status counts as exit status 0.
struct Outcome {
  Status status;
  std::string out;
  std::string err;
  int exit_status() const { return status ? status->exit_status() : 0; }
};

// "probe <app>": GetApp for the app argument, printed as {"id": ...}.
std::unique_ptr<cli::Command> probe_command(const TreePtr& tree) {
  auto cmd = std::make_unique<cli::Command>("probe <app>", "test command");
  cmd->args = cli::exact_args(1);
  cmd->run = [tree](cli::Command&, const cli::Args& args) -> Status {
    Printer printer = tree->printer();
    auto client = tree->new_client();
    // A settings or client failure goes through the printer, as every later error does, which is
    // why SettingsErrorsGoThroughThePrinter expects "Error: ..." after the banner.
    if (!client) return printer.output_error(client.error());
    AppRef ref = parse_app_id(args[0]);
    pb::GetAppRequest req;
    // The organisation in the request comes from the argument's prefix, resolved against the run's
    // Config. OrganisationOfTheArgumentGoesIntoTheRequestOnly pins the cases: "org:myfunc" gives
    // "org", "myfunc" with --org id-1 gives "id-1", and ":myfunc" with --org-name acme gives
    // "acme".
    req.set_organization_name(resolve_org((*client)->config(), ref.org));
    req.set_app_name(ref.name);
    pb::GetAppResponse resp;
    auto ctx = (*client)->new_context();
    grpc::Status st = (*client)->furnel().GetApp(ctx.get(), req, &resp);
    if (!st.ok()) return printer.output_error(rpc::status_error(st));
    return printer.output_success(Value::map({{"id", resp.app().id()}}));
  };
  return cmd;
}

class TreeRunTest : public ::testing::Test {
 protected:
  // probe is added to the bench's root, so it runs beside the real sub-commands with the same
  // persistent flags.
  TreeRunTest() { bench_.tree_root().add(probe_command(tree_)); }

  Outcome run(const std::vector<std::string>& args) {
    test::TreeRun r = bench_.run_bare(args);
    return {r.status, r.out, r.err};
  }

  TreePtr tree_ = std::make_shared<Tree>();
  // The bench builds its root from tree_, so the root's pre-run step loads the same Settings that
  // probe reads.
  test::TreeBench bench_{{.make_root = [t = tree_] { return build_root(t); }, .settings = &settings_table()}};
  TempDir& home_ = bench_.home;
};

TEST_F(TreeRunTest, FailuresAreReportedOnceWithTheirExitStatus) {
  ComputeServer server;
  // The replies are consumed in order, one per run. The third is a success delayed by 1 s, which
  // the 200 ms time-out turns into Deadline Exceeded with exit status 8.
  server.on("GetApp", Reply::error(grpc::StatusCode::NOT_FOUND, "app not found"));
  server.on("GetApp", Reply::error(grpc::StatusCode::NOT_FOUND, "app not found"));
  server.on("GetApp", Reply::json(R"({"app": {"id": "a1"}})").after(1s));
  server.on("GetApp", Reply::error(grpc::StatusCode::UNAUTHENTICATED, "token expired"));
  const std::vector<std::string> conn = {"--api-endpoint", server.endpoint(), "--token", "tok"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), conn.begin(), conn.end());
    return args;
  };

  Outcome o = run(with({"probe", "f"}));
  EXPECT_EQ(o.exit_status(), 5);
  EXPECT_THAT(o.err, EndsWith("\n\nError: app not found\n")) << "after the banner, and nothing after it";
  EXPECT_EQ(o.out, "");

  o = run(with({"probe", "f", "-o", "json"}));
  EXPECT_EQ(o.exit_status(), 5);
  EXPECT_THAT(o.err, EndsWith("\n\n{\n  \"status\": \"error\",\n  \"error\": \"app not found\"\n}\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("Usage:")));

  // The delayed reply is used up by this run, so the next run receives UNAUTHENTICATED, which maps
  // to exit status 3.
  o = run(with({"probe", "f", "--timeout", "200ms"}));
  EXPECT_EQ(o.exit_status(), 8) << o.err;
  EXPECT_THAT(o.err, EndsWith("Error: Deadline Exceeded\n"));

  o = run(with({"probe", "f"}));
  EXPECT_EQ(o.exit_status(), 3);

  // Nothing listening.
  int port;
  {
    // The port is taken while the server lives; once the scope ends nothing listens there, and the
    // connection failure ends with exit status 9.
    ComputeServer gone;
    port = gone.port();
  }
  o = run({"probe", "f", "--api-endpoint", "127.0.0.1:" + std::to_string(port), "--token", "tok"});
  EXPECT_EQ(o.exit_status(), 9) << o.err;
  // Checked after all four queued replies have been consumed.
  EXPECT_EQ(server.verify(), "");
}

TEST_F(TreeRunTest, SettingsErrorsGoThroughThePrinter) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // validate checks the endpoint first, so the first two cases report the endpoint. In the third,
  // the endpoint falls back to the gateway and only the token is missing. The fourth shows that a
  // given empty --token hides FURNEL_TOKEN.
  const Case cases[] = {
      {{"--api-endpoint", ""},
       {{"TAVRI_TOKEN", "t"}},
       "API endpoint not configured. Run 'ruridez-evu login' or set --api-endpoint"},
      {{"--api-endpoint", "", "--token", ""},
       {},
       "API endpoint not configured. Run 'ruridez-evu login' or set --api-endpoint"},
      {{}, {}, "authentication token not configured. Run 'ruridez-evu login' or set TAVRI_TOKEN"},
      {{"--token", "", "--api-endpoint", "127.0.0.1:1"},
       {{"FURNEL_TOKEN", "t"}},
       "authentication token not configured. Run 'ruridez-evu login' or set TAVRI_TOKEN"},
      {{"--api-endpoint", "127.0.0.1:1"},
       {{"FURNEL_TOKEN", "abc\r\nx-admin: yes"}},
       "invalid token: it contains characters that cannot be sent as gRPC metadata (control characters, "
       "line breaks or non-ASCII)"},
  };
  for (const auto& c : cases) {
    // The ScopedEnv objects die at the end of each iteration, so one case's variables never leak
    // into the next.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    std::vector<std::string> args = {"probe", "f"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = run(args);
    EXPECT_EQ(o.exit_status(), 1) << c.error;
    EXPECT_THAT(o.err, EndsWith("\n\nError: " + c.error + "\n"));
    // Only the case with a line break in its token checks that the token text is kept out of the
    // error.
    if (!c.env.empty() && c.env.begin()->second.find('\n') != std::string::npos) {
      EXPECT_THAT(o.err, Not(HasSubstr("abc"))) << "the token is never shown";
    }
  }
}

TEST_F(TreeRunTest, OrganisationOfTheArgumentGoesIntoTheRequestOnly) {
  ComputeServer server;
  server.always("GetApp", Reply::json(R"({"app": {"id": "a1"}})"));
  const std::vector<std::string> base = {"--api-endpoint", server.endpoint(), "--token", "tok"};
  auto args = [&](std::vector<std::string> a) {
    a.insert(a.end(), base.begin(), base.end());
    return a;
  };

  Outcome o = run(args({"probe", "org:myfunc", "--org-name", "acme", "--org", "id-1"}));
  ASSERT_EQ(o.exit_status(), 0) << o.err;
  EXPECT_EQ(o.out, "{\n  \"id\": \"a1\"\n}\n");
  o = run(args({"probe", "myfunc", "--org", "id-1"}));
  ASSERT_EQ(o.exit_status(), 0) << o.err;
  o = run(args({"probe", ":myfunc", "--org-name", "acme"}));
  ASSERT_EQ(o.exit_status(), 0) << o.err;

  auto calls = server.calls("GetApp");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].request<pb::GetAppRequest>().organization_name(), "org");
  EXPECT_EQ(calls[0].request<pb::GetAppRequest>().app_name(), "myfunc");
  // The header values come from --org-name and --org, while the request keeps the argument's
  // "org", so flags and argument are carried separately.
  EXPECT_EQ(calls[0].header("x-organization-name"), "acme");
  EXPECT_EQ(calls[0].header("x-organization-id"), "id-1");
  EXPECT_EQ(calls[1].request<pb::GetAppRequest>().organization_name(), "id-1");
  EXPECT_TRUE(calls[1].headers("x-organization-name").empty());
  EXPECT_EQ(calls[2].request<pb::GetAppRequest>().organization_name(), "acme");
}

TEST_F(TreeRunTest, NothingCarriesOverFromOneRunToTheNext) {
  ComputeServer server;
  server.always("GetApp", Reply::json("{}"));
  // The file holds only global.token, so the token reaches this run through the global twin.
  home_.write(".config/ruridez-evu/config.yaml", "global:\n  token: from-login\n");

  // Here load copies key-1 into the store's token, because the store's own token is empty.
  Outcome o = run({"probe", "f", "--api-endpoint", server.endpoint(), "--api-key", "key-1", "--org", "o1"});
  ASSERT_EQ(o.exit_status(), 0) << o.err;
  // initialize resets the store before this run and --api-key is not given, so the token resolves
  // to from-login again and --org leaves no header.
  o = run({"probe", "f", "--api-endpoint", server.endpoint()});
  ASSERT_EQ(o.exit_status(), 0) << o.err;

  auto calls = server.calls("GetApp");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer key-1");
  EXPECT_EQ(calls[1].header("authorization"), "Bearer from-login") << "--api-key of the first run is gone";
  EXPECT_TRUE(calls[1].headers("x-organization-id").empty());
}

// TLS with a certificate from a test authority, on 127.0.0.1:443 so that the
// client's own rule chooses TLS.
TEST_F(TreeRunTest, TlsTrustsOnlyTheConfiguredAuthority) {
  TestAuthority pki;
  ASSERT_TRUE(pki.ok()) << "openssl failed";
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({pki.server_key(), pki.server_cert()});
  ComputeServer server({.address = "127.0.0.1:443", .credentials = grpc::SslServerCredentials(ssl)});
  // Binding port 443 can fail without privileges, so the test is skipped instead of failed.
  if (!server.ok()) GTEST_SKIP() << "127.0.0.1:443 is not available here";
  server.always("GetApp", Reply::json(R"({"app": {"id": "over-tls"}})"));

  {
    // Each block points a different trust-store variable at the test authority, and both runs must
    // succeed.
    ScopedEnv roots("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", pki.ca_file());
    Outcome o = run({"probe", "f", "--api-endpoint", "127.0.0.1:443", "--token", "tok"});
    EXPECT_EQ(o.exit_status(), 0) << o.err;
    EXPECT_EQ(o.out, "{\n  \"id\": \"over-tls\"\n}\n");
  }
  {
    ScopedEnv roots("SSL_CERT_FILE", pki.ca_file());
    Outcome o = run({"probe", "f", "--api-endpoint", "127.0.0.1:443", "--token", "tok"});
    EXPECT_EQ(o.exit_status(), 0) << o.err;
  }
  // The system's authorities do not know the test one.
  Outcome refused =
      run({"probe", "f", "--api-endpoint", "127.0.0.1:443", "--token", "tok", "--timeout", "5s"});
  EXPECT_EQ(refused.exit_status(), 9) << refused.err;
  // Both failing runs leave the server's call count at two, so neither reached the handler.
  EXPECT_EQ(server.calls().size(), 2u);

  // Debug mode speaks plaintext to the same port, which the TLS server refuses.
  Outcome plain =
      run({"probe", "f", "--api-endpoint", "127.0.0.1:443", "--token", "tok", "--debug", "--timeout", "5s"});
  EXPECT_EQ(plain.exit_status(), 9) << plain.err;
  EXPECT_EQ(server.calls().size(), 2u);
}

}  // namespace
}  // namespace rz::furnel
