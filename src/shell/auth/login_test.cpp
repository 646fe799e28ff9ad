/*
 * Tests the login functions against a FakeWorld. The world queues replies per identity-provider
 * endpoint, records each request with its form fields, keeps a list of sleeps and advances its
 * clock by them, and captures browser launches and messages. It also keeps the config file under a
 * home directory of its own. Each test queues replies, runs a login or persist_login, then
 * compares the exact messages, sleep sequence, requests and stored YAML text. The Login fixture
 * gives every test a fresh world, while the Polling suite builds one per case.
 */
#include "shell/auth/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include "tests/fakes/fake_world.h"

namespace rz::shell::auth {
namespace {

using fakes::FakeIdp;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using json = nlohmann::json;

// The organization claim maps each org's name to an object holding its id; the stored org_name
// comes out lowercased ("acme") and the id as text.
const json kUserClaims = {{"preferred_username", "ann"}, {"organization", {{"Acme", {{"id", "org-1"}}}}}};

// A device reply with no interval, so the login falls back to 5 s; update replaces or adds the
// given keys, and a null override stays in the body as null.
FakeIdp::Reply device_reply(json overrides = json::object()) {
  json body = {{"device_code", "dev-1"},
               {"user_code", "ABCD-EFGH"},
               {"verification_uri", "https://id.example/device"},
               {"verification_uri_complete", "https://id.example/device?user_code=ABCD-EFGH"},
               {"expires_in", 600}};
  body.update(overrides);
  return FakeIdp::json(200, body);
}

// An empty refresh leaves the refresh_token key out entirely, as a provider that issues none
// would.
FakeIdp::Reply token_reply(const json& claims, const std::string& refresh = "r-1", int expires_in = 300) {
  json body = {{"access_token", FakeIdp::jwt(claims)}, {"expires_in", expires_in}, {"token_type", "Bearer"}};
  if (!refresh.empty()) body["refresh_token"] = refresh;
  return FakeIdp::json(200, body);
}

// The description key appears only when one is given, so replies without it can be tested.
FakeIdp::Reply oauth_error(int status, const std::string& error, const std::string& description = "") {
  json body = {{"error", error}};
  if (!description.empty()) body["error_description"] = description;
  return FakeIdp::json(status, body);
}

class Login : public ::testing::Test {
 protected:
  fake::FakeWorld w;
};

// The fake clock moves only with sleeps, so 5 + 5 + 10 + 10 = 30 seconds pass before storing and
// the stored expiry is kStart + 30 + 300.
TEST_F(Login, DeviceFlowFromPromptToStoredLogin) {
  w.idp.queue("auth/device", device_reply());  // no interval: 5 s
  w.idp.queue("token", oauth_error(400, "authorization_pending"));
  w.idp.queue("token", oauth_error(400, "slow_down"));
  w.idp.queue("token", oauth_error(400, "authorization_pending"));
  w.idp.queue("token", token_reply(kUserClaims));

  // nullopt means success; on failure the captured messages are printed to help find the cause.
  ASSERT_EQ(login_with_device_flow(w.ctx), std::nullopt) << w.err;

  EXPECT_EQ(w.err,
            "\nTo continue, visit:\n  https://id.example/device\n\nAnd enter the code:\n  ABCD-EFGH\n\n"
            "Waiting for you to complete login in the browser...\n"
            "Logged in as ann (org: acme)\n");
  EXPECT_THAT(w.opened, ElementsAre("https://id.example/device?user_code=ABCD-EFGH"));
  // Both waits after slow_down are 10 s, showing that the raised interval stays raised.
  EXPECT_THAT(w.sleeps, ElementsAre(5, 5, 10, 10));
  EXPECT_THAT(w.idp.problems(), IsEmpty());  // includes the PKCE check

  auto device = w.idp.requests("auth/device");
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].form.at("client_id"), "tavri-cli");
  EXPECT_EQ(device[0].form.at("scope"), "openid profile email organization");
  EXPECT_EQ(device[0].form.at("code_challenge_method"), "S256");
  // The encoded body lists fields in name order rather than the order the login passed them, and
  // encodes the scope's spaces as '+'.
  EXPECT_THAT(device[0].body, testing::StartsWith("client_id=tavri-cli&code_challenge="));
  EXPECT_THAT(device[0].body,
              testing::EndsWith("&code_challenge_method=S256&scope=openid+profile+email+organization"));
  auto polls = w.idp.requests("token");
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(polls[0].form.at("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(polls[0].form.at("device_code"), "dev-1");
  EXPECT_EQ(polls[0].form.at("client_id"), "tavri-cli");
  // Only the verifier's length is checked here; its match with the earlier challenge is left to
  // problems().
  EXPECT_EQ(polls[0].form.at("code_verifier").size(), 43u);

  const std::string token = FakeIdp::jwt(kUserClaims);
  // Keys come out sorted within each section; the user login blanks the service-account pair and
  // writes the gateway both as api_endpoint and as gateway_host.
  EXPECT_EQ(w.stored(),
            "global:\n  api_endpoint: gw.test:443\n  auth_method: user\n  org_id: org-1\n  org_name: acme\n"
            "  refresh_token: r-1\n  token: " +
                token + "\n  token_expires_at: " + std::to_string(fake::kStart + 30 + 300) +
                "\nlumbra:\n  gateway_host: gw.test:443\n  service_account_id: \"\"\n  "
                "service_account_secret: \"\"\n");
  // The config directory must be private to its owner (0700) and the file readable only by it
  // (0600), since the file holds tokens and can hold a client secret.
  struct stat st {};
  ASSERT_EQ(::stat(w.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(w.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// How the polling ends for a scripted sequence of token replies.
struct PollCase {
  // Case name, used by the name generator of the suite below.
  const char* name;
  // Keys merged into the default device reply.
  json device_overrides;
  // Token replies in the order the polls consume them.
  std::vector<FakeIdp::Reply> polls;
  // Exact text the login must fail with.
  std::string error;
  // Expected sleep durations in seconds, one per poll made.
  std::vector<int> sleeps;
};

class Polling : public ::testing::TestWithParam<PollCase> {};

// Every case must end in failure, and a failed login must leave no config file behind.
TEST_P(Polling, EndsAsExpected) {
  fake::FakeWorld w;
  const PollCase& c = GetParam();
  w.idp.queue("auth/device", device_reply(c.device_overrides));
  for (const auto& r : c.polls) w.idp.queue("token", r);
  auto err = login_with_device_flow(w.ctx);
  ASSERT_TRUE(err.has_value()) << w.err;
  EXPECT_EQ(err->text(), c.error);
  EXPECT_EQ(w.sleeps, c.sleeps);
  EXPECT_THAT(w.idp.problems(), IsEmpty());
  EXPECT_FALSE(files::exists(w.file())) << "a failed login stores nothing";
}

// 250 characters, past the 200 at which quoted bodies are cut.
const std::string kLong(250, 'x');

// Cases cover: expiry before any poll (expires_in of 0 or null); expiry while pending (12 s with a
// 5 s interval gives three polls, then 15 ≥ 12); a negative interval replaced by 5; OAuth errors
// read whatever the status; bodies without an error field; cutting to 200 characters plus "...";
// control characters dropped from provider text; and a token on a 403 that is no success.
INSTANTIATE_TEST_SUITE_P(Outcomes, Polling,
                         ::testing::Values(PollCase{"ExpiresInZeroFailsBeforeThePoll",
                                                    {{"expires_in", 0}},
                                                    {},
                                                    "device code expired before login completed",
                                                    {}},
                                           PollCase{"MissingExpiresIn",
                                                    {{"expires_in", nullptr}},
                                                    {},
                                                    "device code expired before login completed",
                                                    {}},
                                           PollCase{"DeadlinePassesWhilePending",
                                                    {{"expires_in", 12}, {"interval", 5}},
                                                    {oauth_error(400, "authorization_pending"),
                                                     oauth_error(400, "authorization_pending"),
                                                     oauth_error(400, "authorization_pending")},
                                                    "device code expired before login completed",
                                                    {5, 5, 5}},
                                           PollCase{"NegativeIntervalBecomesFive",
                                                    {{"interval", -3}},
                                                    {oauth_error(400, "access_denied", "User said no")},
                                                    "login failed: access_denied \u2014 User said no",
                                                    {5}},
                                           PollCase{"ErrorWithoutDescription",
                                                    {{"interval", 1}},
                                                    {oauth_error(400, "expired_token")},
                                                    "login failed: expired_token \u2014 ",
                                                    {1}},
                                           PollCase{"PendingOnASuccessStatusContinues",
                                                    {{"interval", 1}},
                                                    {oauth_error(200, "authorization_pending"),
                                                     oauth_error(401, "invalid_client", "nope")},
                                                    "login failed: invalid_client \u2014 nope",
                                                    {1, 1}},
                                           PollCase{"ErrorStatusWithoutErrorField",
                                                    {{"interval", 1}},
                                                    {FakeIdp::Reply{500, "oops"}},
                                                    "HTTP 500",
                                                    {1}},
                                           PollCase{"SuccessWithNeitherTokenNorError",
                                                    {{"interval", 1}},
                                                    {FakeIdp::Reply{200, "{\"x\":1}"}},
                                                    "unexpected token response: {\"x\":1}",
                                                    {1}},
                                           PollCase{
                                               "LongBodiesAreCut",
                                               {{"interval", 1}},
                                               {FakeIdp::Reply{200, kLong}},
                                               "unexpected token response: " + kLong.substr(0, 200) + "...",
                                               {1}},
                                           PollCase{"ControlCharactersOfTheProviderAreDropped",
                                                    {{"interval", 1}},
                                                    {oauth_error(400, "denied\x1b[2J", "bad\r\nline")},
                                                    "login failed: denied[2J \u2014 badline",
                                                    {1}},
                                           PollCase{"TokenWithAnErrorStatusIsNoSuccess",
                                                    {{"interval", 1}},
                                                    {FakeIdp::json(403, {{"access_token", "x"}})},
                                                    "HTTP 403",
                                                    {1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures of the first request stop the login before any prompt is shown or the browser opened;
// one world serves all cases, each call consuming one queued reply.
TEST_F(Login, DeviceRequestFailures) {
  struct Case {
    FakeIdp::Reply reply;
    std::string error;
  };
  // The 400 case shows only its status, not the body's invalid_client. The last case cuts the
  // whole body at 200 characters: the 8-character {"pad":" prefix plus 192 x's, then "...".
  const Case cases[] = {
      {FakeIdp::Reply{400, R"({"error":"invalid_client"})"}, "requesting device code: HTTP 400"},
      {FakeIdp::Reply{200, "[1]"}, "decoding device response: cannot read a JSON array as an object"},
      {FakeIdp::Reply{200, R"({"user_code":"U"})"},
       R"(device endpoint returned no device_code (body: {"user_code":"U"}))"},
      {FakeIdp::Reply{200, "{\"pad\":\"" + kLong + "\"}"},
       "device endpoint returned no device_code (body: {\"pad\":\"" + kLong.substr(0, 192) + "...)"},
  };
  for (const auto& c : cases) {
    w.idp.queue("auth/device", c.reply);
    auto err = login_with_device_flow(w.ctx);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), c.error);
  }
  EXPECT_THAT(w.opened, IsEmpty());
  EXPECT_THAT(w.idp.problems(), IsEmpty());
}

// An http URL to a host other than loopback is rejected by both logins before any request is sent.
TEST_F(Login, PlainHttpToARemoteProviderIsRefusedBeforeAnyRequest) {
  w.ctx.auth_base = "http://id.example";
  auto err = login_with_device_flow(w.ctx);
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->text(), HasSubstr("must use https"));
  auto sa = login_with_service_account(w.ctx, "id", "secret");
  ASSERT_TRUE(sa.has_value());
  EXPECT_THAT(sa->text(), testing::StartsWith("service account login: identity provider URL"));
  EXPECT_THAT(w.idp.requests(), IsEmpty());
}

// The token names a user, yet a service-account login prints none, stores the pair for later
// refreshes and leaves refresh_token out because the reply had none. No sleep happens, so the
// expiry is kStart + 60.
TEST_F(Login, ServiceAccountStoresThePairAndNamesNoUser) {
  w.idp.queue("token", token_reply({{"preferred_username", "robot"},
                                    {"organization", {{"Builders", {{"id", "o-7"}}}}}},
                                   "", 60));
  ASSERT_EQ(login_with_service_account(w.ctx, "sa-id", "s3cret"), std::nullopt) << w.err;
  EXPECT_EQ(w.err, "Logged in as service account (org: builders)\n");
  auto req = w.idp.requests("token");
  ASSERT_EQ(req.size(), 1u);
  // The client-credentials fields appear in name order.
  EXPECT_EQ(req[0].body, "client_id=sa-id&client_secret=s3cret&grant_type=client_credentials");
  auto doc = YAML::Load(w.stored());
  EXPECT_EQ(doc["global"]["auth_method"].as<std::string>(), "service-account");
  EXPECT_EQ(doc["global"]["token_expires_at"].as<int64_t>(), fake::kStart + 60);
  EXPECT_FALSE(doc["global"]["refresh_token"]);
  EXPECT_EQ(doc["lumbra"]["service_account_id"].as<std::string>(), "sa-id");
  EXPECT_EQ(doc["lumbra"]["service_account_secret"].as<std::string>(), "s3cret");
  // The secret must never reach the messages.
  EXPECT_THAT(w.err, testing::Not(HasSubstr("s3cret")));
}

// Each failure keeps the secret "pw" out of the error text and stores nothing. The 401 reports its
// status only, while a 200 with an error field reports the OAuth error. Only prefixes are
// compared, so the parser's wording after "decoding token response: " is not fixed here.
TEST_F(Login, ServiceAccountFailures) {
  struct Case {
    FakeIdp::Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {oauth_error(401, "invalid_client", "Invalid client credentials"), "service account login: HTTP 401"},
      {oauth_error(200, "invalid_scope", "no"), "service account login failed: invalid_scope \u2014 no"},
      {FakeIdp::Reply{200, "{}"}, "service account login failed (body: {})"},
      {FakeIdp::Reply{200, "<html>"}, "decoding token response: "},
      {FakeIdp::Reply{200, R"({"access_token":"opaque-not-jwt"})"}, "decoding access token: not a JWT"},
  };
  for (const auto& c : cases) {
    w.idp.queue("token", c.reply);
    auto err = login_with_service_account(w.ctx, "id", "pw");
    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->text(), testing::StartsWith(c.error));
    EXPECT_THAT(err->text(), testing::Not(HasSubstr("pw")));
  }
  EXPECT_FALSE(files::exists(w.file())) << "a failed login stores nothing";
  EXPECT_THAT(w.idp.problems(), IsEmpty());
}

// What a login over an existing document leaves behind.
TEST_F(Login, PersistOverEarlierLogins) {
  // Each case gives the document before and the expected global and lumbra bodies; the token and
  // token_expires_at lines common to all cases are joined on below.
  struct Case {
    const char* name;
    std::string before;
    Method method;
    std::string refresh;
    json claims;
    std::string expect_global;
    std::string expect_lumbra;
    std::string expect_err;
  };
  // Cases show that keys a login does not set survive (db_name, port), and that a user login
  // blanks the pair. A service-account login without a refresh token keeps the user's, while a
  // user login without one drops it. Missing org claims write empty org keys with a warning, and a
  // numeric-looking id is quoted. A non-mapping global is replaced and an empty document is
  // filled. A missing name claim prints "service account".
  const Case cases[] = {
      {"user after service account",
       "global:\n  auth_method: service-account\n  token: old\nlumbra:\n  db_name: docs\n  port: 19530\n"
       "  service_account_id: sa\n  service_account_secret: s\n",
       Method::User, "r-new", kUserClaims,
       "api_endpoint: gw.test:443\n  auth_method: user\n  org_id: org-1\n  org_name: acme\n  refresh_token: "
       "r-new\n",
       "db_name: docs\n  gateway_host: gw.test:443\n  port: 19530\n  service_account_id: \"\"\n"
       "  service_account_secret: \"\"\n",
       "Logged in as ann (org: acme)\n"},
      {"service account after user keeps the refresh token",
       "global:\n  auth_method: user\n  refresh_token: r-user\n", Method::ServiceAccount, "", kUserClaims,
       "api_endpoint: gw.test:443\n  auth_method: service-account\n  org_id: org-1\n  org_name: acme\n"
       "  refresh_token: r-user\n",
       "gateway_host: gw.test:443\n  service_account_id: sa\n  service_account_secret: s\n",
       "Logged in as service account (org: acme)\n"},
      {"user without refresh token drops the earlier one", "global:\n  refresh_token: r-bob\n", Method::User,
       "", kUserClaims, "api_endpoint: gw.test:443\n  auth_method: user\n  org_id: org-1\n  org_name: acme\n",
       "gateway_host: gw.test:443\n  service_account_id: \"\"\n  service_account_secret: \"\"\n",
       "Logged in as ann (org: acme)\n"},
      {"no organisation replaces the old one with empty text",
       "global:\n  org_id: \"123\"\n  org_name: old\n",
       Method::User,
       "r",
       {{"preferred_username", "ann"}},
       "api_endpoint: gw.test:443\n  auth_method: user\n  org_id: \"\"\n  org_name: \"\"\n  refresh_token: "
       "r\n",
       "gateway_host: gw.test:443\n  service_account_id: \"\"\n  service_account_secret: \"\"\n",
       "Warning: token had no organization claim. Some commands may fail until an org is assigned.\n"
       "Logged in as ann\n"},
      {"a numeric-looking organisation id stays text",
       "global: 5\n",
       Method::User,
       "r",
       {{"preferred_username", ""}, {"organization", {{"ORG", {{"id", "12345"}}}}}},
       "api_endpoint: gw.test:443\n  auth_method: user\n  org_id: \"12345\"\n  org_name: org\n  "
       "refresh_token: r\n",
       "gateway_host: gw.test:443\n  service_account_id: \"\"\n  service_account_secret: \"\"\n",
       "Logged in as  (org: org)\n"},
      {"user without a name claim",
       "",
       Method::User,
       "r",
       {{"organization", {{"A", {{"id", "1"}}}}}},
       "api_endpoint: gw.test:443\n  auth_method: user\n  org_id: \"1\"\n  org_name: a\n  refresh_token: r\n",
       "gateway_host: gw.test:443\n  service_account_id: \"\"\n  service_account_secret: \"\"\n",
       "Logged in as service account (org: a)\n"},
  };
  // One world is reused; store() sets the document and err is cleared so each case is compared on
  // its own.
  for (const auto& c : cases) {
    w.store(c.before);
    w.err.clear();
    TokenReply token;
    token.access_token = FakeIdp::jwt(c.claims);
    token.refresh_token = c.refresh;
    token.expires_in = 300;
    // Every case passes the pair "sa"/"s", but it is stored only in the service-account case.
    ASSERT_EQ(persist_login(w.ctx, token, c.method, "sa", "s"), std::nullopt) << c.name;
    // Expiry is kStart + 300 because persist_login is called directly, with no sleeps before it.
    std::string expected = "global:\n  " + c.expect_global + "  token: " + token.access_token +
                           "\n  token_expires_at: " + std::to_string(fake::kStart + 300) + "\nlumbra:\n  " +
                           c.expect_lumbra;
    EXPECT_EQ(w.stored(), expected) << c.name;
    EXPECT_EQ(w.err, c.expect_err) << c.name;
  }
}

// Decoding fails before the merge, so the old token stays and neither a warning nor a "Logged in
// as" line appears.
TEST_F(Login, ATokenThatIsNotAJwtStoresNothing) {
  w.store("global:\n  token: kept\n");
  TokenReply token;
  token.access_token = "opaque";
  auto err = persist_login(w.ctx, token, Method::User, "", "");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "decoding access token: not a JWT");
  EXPECT_EQ(w.stored(), "global:\n  token: kept\n");
  EXPECT_EQ(w.err, "");
}

// Writing fails while the error is still wrapped as "writing config", and no "Logged in as" line
// is printed after it.
TEST_F(Login, WriteFailureIsReported) {
  // A file where the configuration directory should be.
  w.home.write(".config/ruridez-evu", "not a directory");
  TokenReply token;
  token.access_token = FakeIdp::jwt(kUserClaims);
  auto err = persist_login(w.ctx, token, Method::User, "", "");
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->text(), testing::StartsWith("writing config: "));
  EXPECT_EQ(w.err, "");
}

}  // namespace
}  // namespace rz::shell::auth
