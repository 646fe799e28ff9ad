// The built program against a real OpenID provider (server.js): device
// login, refresh before a command, status, logout with revocation, a
// refresh with a revoked token, and a service-account login.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "rpc/http.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// server.js as a child process on a port the kernel picked.
class OidcPeer {
 public:
  OidcPeer() {
    const std::string dir = env("RZ_OIDC_PEER_DIR");
    node_ = env("RZ_NODE");
    if (dir.empty() || node_.empty()) {
      why_ = "RZ_OIDC_PEER_DIR or RZ_NODE is not set (run through ctest; Node 20 must be installed)";
      return;
    }
    dir_ = dir;
    if (!test::read_file(dir + "/node_modules/oidc-provider/package.json")) {
      why_ = dir + "/node_modules is missing: run scripts/install-deps (npm ci) first";
      return;
    }
    // Node has been seen, once under a loaded CI run, to stall for good
    // between listening and reporting its port: a start that does not
    // report within its time is ended and made once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (start()) return;
    }
  }
  ~OidcPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)proc::wait(pid_);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  const std::string& why_not_running() const { return why_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& node() const { return node_; }
  // Requests the provider has seen, per endpoint ("token", "revoke", ...).
  int count(const std::string& endpoint) const {
    http::Request req;
    req.url = base_url() + "/harness/stats";
    req.timeouts = {std::chrono::seconds(5), std::chrono::seconds(5)};
    auto res = http::perform(req);
    if (!res) return -1;
    return nlohmann::json::parse(res->body).value(endpoint, 0);
  }
  const std::string& dir() const { return dir_; }

 private:
  // Starts server.js and reads its "PORT <n>" line, waiting at most 30 s.
  bool start() {
    stop();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return false;
    }
    proc::SpawnOptions o;
    o.in = proc::Stream::DevNull;
    o.out_fd = p[1];
    auto pid = proc::spawn({node_, dir_ + "/server.js"}, o);
    ::close(p[1]);
    out_fd_ = p[0];
    if (!pid) {
      why_ = pid.error().text();
      return false;
    }
    pid_ = *pid;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char c = 0;
    while (c != '\n') {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{out_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        why_ = "server.js did not report its port within 30 s (got \"" + line + "\")";
        return false;
      }
      if (::read(out_fd_, &c, 1) != 1) break;
      if (c != '\n') line.push_back(c);
    }
    if (line.rfind("PORT ", 0) != 0) {
      why_ = "server.js did not report its port (got \"" + line + "\")";
      return false;
    }
    port_ = std::stoi(line.substr(5));
    why_.clear();
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)proc::wait(pid_);
      pid_ = -1;
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }

  std::string node_, dir_, why_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
};

class OidcProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(peer_.why_not_running(), "");
    // The "browser" approves the user code the program shows.
    bin_.write("xdg-open",
               "#!/bin/sh\nexec '" + peer_.node() + "' '" + peer_.dir() + "/browser.js\' \"$1\"\n", 0755);
  }
  test::RunResult run(const std::vector<std::string>& args) {
    test::RunOptions o;
    o.home = home_.path();
    o.path_prepend = {bin_.path()};
    o.env = {{"TAVRI_AUTH_URL", peer_.base_url() + "/"}, {"TAVRI_GATEWAY", "gw.test:443"}};
    return test::run_binary(args, o);
  }
  std::string config() const { return home_.path() + "/.config/ruridez-evu/config.yaml"; }
  std::string stored() const { return test::read_file(config()).value_or(""); }
  YAML::Node global() const { return YAML::Load(stored())["global"]; }

  OidcPeer peer_;
  test::TempDir home_{"rz-oidc-home-"};
  test::TempDir bin_{"rz-oidc-bin-"};
};

TEST_F(OidcProvider, DeviceLoginRefreshStatusLogoutAndARevokedRefresh) {
  auto login = run({"auth", "login"});
  ASSERT_EQ(login.status, 0) << login.describe();
  EXPECT_EQ(login.out, "");
  EXPECT_THAT(login.err, MatchesRegex("\nTo continue, visit:\n  http://127\\.0\\.0\\.1:[0-9]+/device\n\n"
                                      "And enter the code:\n  [A-Z]{4}-[A-Z]{4}\n\n"
                                      "Waiting for you to complete login in the browser\\.\\.\\.\n"
                                      "Logged in as alice \\(org: acme\\)\n"));
  YAML::Node g = global();
  EXPECT_EQ(g["auth_method"].as<std::string>(), "user");
  EXPECT_EQ(g["org_id"].as<std::string>(), "org-42");
  const std::string first_token = g["token"].as<std::string>();
  const std::string first_refresh = g["refresh_token"].as<std::string>();
  EXPECT_FALSE(first_refresh.empty());

  auto status = run({"auth", "status"});
  EXPECT_EQ(status.status, 0) << status.describe();
  EXPECT_THAT(status.err, MatchesRegex("Logged in as: alice\nAuth method:  user\nOrganization: acme\n"
                                       "Token expires: [-0-9T:]+Z \\((5m0s|4m5[0-9]s) from now\\)\n"));

  // Any command but login and auth refreshes first; the provider rotates the
  // refresh token.
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0) << help.describe();
  g = global();
  EXPECT_NE(g["token"].as<std::string>(), first_token);
  EXPECT_NE(g["refresh_token"].as<std::string>(), first_refresh);
  EXPECT_EQ(g["org_name"].as<std::string>(), "acme");

  const std::string before_logout = stored();
  auto logout = run({"auth", "logout"});
  EXPECT_EQ(logout.status, 0) << logout.describe();
  EXPECT_EQ(logout.err, "Logged out.\n");
  EXPECT_EQ(peer_.count("revoke"), 1);
  EXPECT_FALSE(global()["refresh_token"]);

  // A copy of the document that still holds the revoked refresh token: the
  // refresh fails without a word and the command runs.
  home_.write(".config/ruridez-evu/config.yaml", before_logout, 0600);
  const int token_requests = peer_.count("token");
  auto after = run({"--help"});
  EXPECT_EQ(peer_.count("token"), token_requests + 1);
  EXPECT_EQ(after.status, 0) << after.describe();
  EXPECT_THAT(after.err, HasSubstr("Usage:"));
  EXPECT_EQ(stored(), before_logout);
}

TEST_F(OidcProvider, ServiceAccountLoginAndItsRefresh) {
  auto login = run({"login", "ci-runner", "ci-runner-secret"});
  ASSERT_EQ(login.status, 0) << login.describe();
  EXPECT_THAT(login.err, HasSubstr("Logged in as service account (org: builders)\n"));
  const std::string token = global()["token"].as<std::string>();

  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(global()["token"].as<std::string>(), token);

  auto refused = run({"login", "ci-runner", "wrong"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("Error: service account login: HTTP 401\n"));
}

}  // namespace
}  // namespace rz
