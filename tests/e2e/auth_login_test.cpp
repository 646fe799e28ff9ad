// The built program's login commands against the fake identity provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include "tests/fakes/idp.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz {
namespace {

using fakes::FakeIdp;
using json = nlohmann::json;
using test::RunResult;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A user's claims; the success line shows the organization lowercased ("org: acme").
const json kAnn = {{"preferred_username", "ann"}, {"organization", {{"Acme", {{"id", "org-1"}}}}}};
// Has no preferred_username, so the login reports "service account".
const json kRobot = {{"organization", {{"Builders", {{"id", "org-7"}}}}}};

// Keeps only the permission bits; a missing file gives 0, so mode checks fail instead of throwing.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A HOME, a fake identity provider and a fake xdg-open that records its
// arguments, for runs of the release program.
class AuthE2E : public ::testing::Test {
 protected:
  // The fake browser appends each of its arguments as a line to a file named after itself plus
  // ".args". run() puts it first on PATH.
  AuthE2E() { bin_.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.args\"\n", 0755); }

  RunResult run(const std::vector<std::string>& args,
                std::map<std::string, std::optional<std::string>> env = {}) {
    test::RunOptions o;
    o.home = home_.path();
    o.path_prepend = {bin_.path()};
    // The per-call env entries are applied after these, so a case can override TAVRI_AUTH_URL.
    o.env = {{"TAVRI_AUTH_URL", idp_.base_url()}, {"TAVRI_GATEWAY", "gw.test:443"}};
    for (auto& [k, v] : env) o.env[k] = v;
    return test::run_binary(args, o);
  }
  std::string config_dir() const { return home_.path() + "/.config/ruridez-evu"; }
  std::string config() const { return config_dir() + "/config.yaml"; }
  std::string stored() const { return test::read_file(config()).value_or("<none>"); }
  void store(const std::string& text, unsigned mode = 0600) {
    home_.write(".config/ruridez-evu/config.yaml", text, mode);
  }
  // nullopt means the browser was never started.
  std::optional<std::string> browser_args() const { return test::read_file(bin_.file("xdg-open.args")); }

  // The access token is a JWT carrying the given claims. A refresh token is added only when one is
  // passed.
  static FakeIdp::Reply token(const json& claims, const std::string& refresh = "") {
    json body = {{"access_token", FakeIdp::jwt(claims)}, {"expires_in", 300}};
    if (!refresh.empty()) body["refresh_token"] = refresh;
    return FakeIdp::json(200, body);
  }

  test::TempDir home_{"rz-auth-home-"};
  test::TempDir bin_{"rz-auth-bin-"};
  FakeIdp idp_;
};

TEST_F(AuthE2E, ServiceAccountLoginCreatesPrivateFiles) {
  idp_.queue("token", token(kRobot));
  auto r = run({"auth", "login", "--service-account-id", "sa", "--service-account-secret", "pw"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Logged in as service account (org: builders)\n");
  EXPECT_EQ(mode_of(config_dir()), 0700u);
  EXPECT_EQ(mode_of(config()), 0600u);
  auto doc = YAML::Load(stored());
  // Exactly two top-level sections: global and lumbra.
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["global"]["api_endpoint"].as<std::string>(), "gw.test:443");
  EXPECT_EQ(doc["lumbra"]["gateway_host"].as<std::string>(), "gw.test:443");
  EXPECT_EQ(doc["lumbra"]["service_account_secret"].as<std::string>(), "pw");
  EXPECT_THAT(idp_.problems(), IsEmpty());
}

TEST_F(AuthE2E, CredentialChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string form;  // empty: no request and the "together" error
  };
  const Case cases[] = {
      {"environment",
       {"auth", "login"},
       {{"TAVRI_SERVICE_ACCOUNT_ID", "e-id"}, {"TAVRI_SERVICE_ACCOUNT_SECRET", "e-pw"}},
       "client_id=e-id&client_secret=e-pw&grant_type=client_credentials"},
      {"flag id, environment secret",
       {"auth", "login", "--service-account-id", "f-id"},
       {{"TAVRI_SERVICE_ACCOUNT_ID", "e-id"}, {"TAVRI_SERVICE_ACCOUNT_SECRET", "e-pw"}},
       "client_id=f-id&client_secret=e-pw&grant_type=client_credentials"},
      {"top-level login ignores flags' sources",
       {"login", "a-id", "a-pw"},
       {{"TAVRI_SERVICE_ACCOUNT_ID", "e-id"}, {"TAVRI_SERVICE_ACCOUNT_SECRET", "e-pw"}},
       "client_id=a-id&client_secret=a-pw&grant_type=client_credentials"},
      {"id alone", {"auth", "login", "--service-account-id", "f-id"}, {}, ""},
      {"secret alone from the environment",
       {"auth", "login"},
       {{"TAVRI_SERVICE_ACCOUNT_SECRET", "e-pw"}},
       ""},
  };
  for (const auto& c : cases) {
    // The fake provider lives across all cases, so each case counts only the token requests it
    // adds.
    const size_t before = idp_.requests("token").size();
    // A reply is queued only when a request is expected.
    if (!c.form.empty()) idp_.queue("token", token(kRobot));
    auto r = run(c.args, c.env);
    auto reqs = idp_.requests("token");
    if (c.form.empty()) {
      EXPECT_EQ(r.status, 1) << c.name << r.describe();
      EXPECT_EQ(r.err, "Error: --service-account-id and --service-account-secret must be provided together\n")
          << c.name;
      EXPECT_EQ(reqs.size(), before) << c.name;
    } else {
      EXPECT_EQ(r.status, 0) << c.name << r.describe();
      ASSERT_EQ(reqs.size(), before + 1) << c.name;
      // The form fields come in the order client_id, client_secret, grant_type.
      EXPECT_EQ(reqs.back().body, c.form) << c.name;
    }
    EXPECT_EQ(r.out, "") << c.name;
  }
  EXPECT_THAT(idp_.problems(), IsEmpty());
}

TEST_F(AuthE2E, TopLevelLogin) {
  // A single positional argument fails the arity check before the alias runs, so no Tip line is
  // printed.
  auto one = run({"login", "only-id"});
  EXPECT_EQ(one.status, 1);
  EXPECT_THAT(one.err, ::testing::StartsWith("Error: accepts 2 arg(s), received 1\nUsage:\n"));
  EXPECT_THAT(one.err, ::testing::Not(HasSubstr("Tip:")));

  idp_.queue("token",
             FakeIdp::json(401, {{"error", "unauthorized_client"}, {"error_description", "Invalid"}}));
  auto refused = run({"login", "id", "bad-secret"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(
      refused.err,
      "Tip: prefer `tavri auth login --service-account-id ID --service-account-secret SECRET` (or env vars "
      "TAVRI_SERVICE_ACCOUNT_ID / TAVRI_SERVICE_ACCOUNT_SECRET). This alias still works.\n"
      "Error: service account login: HTTP 401\n");
  // A refused login writes no config file.
  EXPECT_FALSE(test::read_file(config()).has_value());
}

TEST_F(AuthE2E, DeviceFlowOpensTheBrowserAndStoresTheLogin) {
  idp_.queue("auth/device",
             FakeIdp::json(200, {{"device_code", "d"},
                                 {"user_code", "WDJB-MJHT"},
                                 {"verification_uri", "https://id.test/device"},
                                 {"verification_uri_complete", "https://id.test/device?c=WDJB-MJHT"},
                                 {"expires_in", 60},
                                 {"interval", 1}}));
  idp_.queue("token", token(kAnn, "r-1"));
  // The flags of a service account do not matter with --web.
  auto r = run({"auth", "login", "--web", "--service-account-id", "x"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "\nTo continue, visit:\n  https://id.test/device\n\nAnd enter the code:\n  WDJB-MJHT\n\n"
            "Waiting for you to complete login in the browser...\nLogged in as ann (org: acme)\n");
  // The browser gets verification_uri_complete, not the plain verification_uri.
  EXPECT_EQ(browser_args(), "https://id.test/device?c=WDJB-MJHT\n");
  auto doc = YAML::Load(stored());
  EXPECT_EQ(doc["global"]["refresh_token"].as<std::string>(), "r-1");
  EXPECT_EQ(doc["global"]["auth_method"].as<std::string>(), "user");
  EXPECT_THAT(idp_.problems(), IsEmpty());
}

TEST_F(AuthE2E, OnlyWebAddressesReachTheBrowser) {
  // Each address is either not https or could be read as an option. Because expires_in is 0, the
  // login fails at once, and the browser must never have been started.
  for (const char* uri : {"http://id.example/device", "file:///etc/passwd", "", "--help"}) {
    idp_.queue("auth/device", FakeIdp::json(200, {{"device_code", "d"},
                                                  {"user_code", "U"},
                                                  {"verification_uri", "https://id.test/device"},
                                                  {"verification_uri_complete", uri},
                                                  {"expires_in", 0}}));
    auto r = run({"auth", "login"});
    EXPECT_EQ(r.status, 1) << uri;
    EXPECT_THAT(r.err, ::testing::EndsWith("Error: device code expired before login completed\n")) << uri;
    EXPECT_EQ(browser_args(), std::nullopt) << uri;
  }
}

TEST_F(AuthE2E, WorldReadableConfigIsTightenedAndBrokenOneKept) {
  // An existing 0644 config is narrowed to 0600, and its other settings survive the login.
  store("lumbra:\n  db_name: docs\n", 0644);
  idp_.queue("token", token(kRobot));
  auto r = run({"login", "sa", "pw"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(mode_of(config()), 0600u);
  EXPECT_THAT(stored(), HasSubstr("db_name: docs"));

  // A config that cannot be parsed is kept as config.yaml.bak with mode 0600, and a fresh config
  // replaces it.
  const std::string broken = "global:\n  token: [unclosed\n";
  store(broken, 0644);
  idp_.queue("token", token(kRobot));
  auto again = run({"login", "sa", "pw"});
  ASSERT_EQ(again.status, 0) << again.describe();
  EXPECT_EQ(test::read_file(config() + ".bak"), broken);
  EXPECT_EQ(mode_of(config() + ".bak"), 0600u);
  EXPECT_EQ(mode_of(config()), 0600u);
}

TEST_F(AuthE2E, FailedLoginsStoreNothingAndKeepStdoutEmpty) {
  idp_.queue("auth/device", FakeIdp::json(400, {{"error", "invalid_client"}}));
  auto r = run({"auth", "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: requesting device code: HTTP 400\n");
  EXPECT_FALSE(test::read_file(config()).has_value());

  // An extra positional word is reported as an unknown subcommand.
  auto extra = run({"auth", "login", "extra"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_THAT(extra.err,
              ::testing::StartsWith("Error: unknown command \"extra\" for \"ruridez-evu auth login\""));

  // A plain-http identity provider URL is refused before any request.
  auto insecure = run({"login", "sa", "pw"}, {{"TAVRI_AUTH_URL", "http://id.example"}});
  EXPECT_EQ(insecure.status, 1);
  EXPECT_THAT(insecure.err,
              HasSubstr("Error: service account login: identity provider URL \"http://id.example\" "
                        "must use https"));
  EXPECT_THAT(idp_.problems(), IsEmpty());
}

}  // namespace
}  // namespace rz
