// The built program's refresh before commands, auth status and auth logout
// against the fake identity provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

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
using ::testing::Not;

// Fixture where each test gets its own temporary home and its own fake identity provider, so
// stored documents and recorded requests never carry over from one test to the next.
class SessionE2E : public ::testing::Test {
 protected:
  // Runs the built program with HOME set to the fixture's directory and the auth URL set to the
  // fake provider, so every refresh or revoke the program makes is recorded in idp_ and can be
  // counted.
  RunResult run(const std::vector<std::string>& args) {
    test::RunOptions o;
    o.home = home_.path();
    o.env = {{"TAVRI_AUTH_URL", idp_.base_url()}, {"TAVRI_GATEWAY", "gw.test:443"}};
    return test::run_binary(args, o);
  }
  std::string config() const { return home_.path() + "/.config/ruridez-evu/config.yaml"; }
  std::string stored() const { return test::read_file(config()).value_or("<none>"); }
  // Written with mode 0600, the same permissions the program keeps on a document that holds
  // credentials.
  void store(const std::string& text) { home_.write(".config/ruridez-evu/config.yaml", text, 0600); }

  test::TempDir home_{"rz-session-home-"};
  FakeIdp idp_;
};

// A logged-in user document. A token_expires_at of 1 is one second past the epoch, so the token is
// always expired and any command that refreshes will post refresh_token r-1. The token's
// preferred_username claim is what auth status prints as the user.
const std::string kUser =
    "global:\n  api_endpoint: gw.test:443\n  auth_method: user\n  org_id: org-1\n  org_name: acme\n"
    "  refresh_token: r-1\n  token: " +
    FakeIdp::jwt({{"preferred_username", "ann"}}) +
    "\n  token_expires_at: 1\n"
    "lumbra:\n  db_name: docs\n  gateway_host: gw.test:443\n  host: db.local\n  port: 19530\n"
    "  service_account_id: \"\"\n  service_account_secret: \"\"\n";

TEST_F(SessionE2E, RefreshRunsBeforeCommandsButNotBeforeLoginOrAuth) {
  store(kUser);
  // The bare command, auth status, login --help and auth alone must not refresh: the empty request
  // list shows that none of the four runs reached the provider.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"auth", "status"}, {"login", "--help"}, {"auth"}}) {
    run(args);
  }
  EXPECT_THAT(idp_.requests(), IsEmpty());

  // The queued reply answers the next token request, and its expires_in of 300 moves the stored
  // expiry forward.
  idp_.queue("token",
             FakeIdp::json(200, {{"access_token", "t-2"}, {"refresh_token", "r-2"}, {"expires_in", 300}}));
  auto r = run({"--help"});
  EXPECT_EQ(r.status, 0) << r.describe();
  auto reqs = idp_.requests("token");
  ASSERT_EQ(reqs.size(), 1u);
  // The refresh is a form-encoded refresh_token grant that carries the stored token r-1.
  EXPECT_EQ(reqs[0].body, "client_id=tavri-cli&grant_type=refresh_token&refresh_token=r-1");
  const std::string now_doc = stored();
  // The new tokens replace the old ones in place and in key order, and the rest of section global,
  // such as org_name, is kept.
  EXPECT_THAT(now_doc, ::testing::HasSubstr("  refresh_token: r-2\n  token: t-2\n  token_expires_at: "));
  EXPECT_THAT(now_doc, ::testing::HasSubstr("org_name: acme"));
  EXPECT_THAT(idp_.problems(), IsEmpty());
}

TEST_F(SessionE2E, FailedRefreshesLeaveTheFileAndTheCommandAlone) {
  struct Case {
    const char* name;
    FakeIdp::Reply reply;
  };
  // A reply held back for 60 s: the program must give up on its own well before that.
  FakeIdp::Reply silent = FakeIdp::json(200, {{"access_token", "late"}});
  silent.delay = std::chrono::seconds(60);
  // A 201 status, an OAuth error and a provider that never answers all count as a failed refresh;
  // in each case the command still runs and prints its usage.
  for (const auto& c :
       {Case{"201", FakeIdp::json(201, {{"access_token", "t-2"}})},
        Case{"400", FakeIdp::json(400, {{"error", "invalid_grant"}})}, Case{"never answered", silent}}) {
    store(kUser);
    idp_.queue("token", c.reply);
    auto r = run({"--help"});
    EXPECT_EQ(r.status, 0) << c.name << r.describe();
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_THAT(r.err, ::testing::HasSubstr("Usage:")) << c.name;
    // The document must be unchanged byte for byte, so a failed refresh writes nothing.
    EXPECT_EQ(stored(), kUser) << c.name;
    // The refresh's own limit is 15 s in all.
    EXPECT_LT(r.elapsed, std::chrono::seconds(25)) << c.name;
  }
  EXPECT_THAT(idp_.problems(), IsEmpty());
}

TEST_F(SessionE2E, StatusAndLogout) {
  // With no document in a fresh home, status exits 1 and prints its message only on standard
  // error.
  auto none = run({"auth", "status"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Not logged in. Run `tavri auth login` to authenticate.\n");

  // Logout without a document fails when it opens the file, and the error names the full path.
  auto no_dir = run({"auth", "logout"});
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_EQ(no_dir.err, "Error: open " + config() + ": No such file or directory\n");

  store(kUser);
  auto status = run({"auth", "status"});
  EXPECT_EQ(status.status, 0) << status.describe();
  EXPECT_EQ(status.out, "");
  // Expiry 1 is shown as one second past the epoch in UTC and flagged as expired, because status
  // itself does not refresh.
  EXPECT_EQ(status.err,
            "Logged in as: ann\nAuth method:  user\nOrganization: acme\n"
            "Token expires: 1970-01-01T00:00:01Z (EXPIRED \u2014 next command will refresh)\n");

  // A revoke answered with 400 does not stop logout: the local credentials are still removed and
  // the exit status is 0, with a note that names the HTTP status.
  idp_.queue("revoke", FakeIdp::json(400, {{"error", "unsupported_token_type"}}));
  auto out = run({"auth", "logout"});
  EXPECT_EQ(out.status, 0) << out.describe();
  EXPECT_EQ(out.err,
            "Note: server-side revoke failed (HTTP 400); local credentials still cleared.\nLogged out.\n");
  // Logout removes auth_method, the org fields, every token field and the empty service-account
  // fields, but keeps the endpoints and the database settings.
  EXPECT_EQ(stored(),
            "global:\n  api_endpoint: gw.test:443\n"
            "lumbra:\n  db_name: docs\n  gateway_host: gw.test:443\n  host: db.local\n  port: 19530\n");
  auto revokes = idp_.requests("revoke");
  ASSERT_EQ(revokes.size(), 1u);
  // Only the refresh token is sent for revocation, with a hint naming its kind.
  EXPECT_EQ(revokes[0].body, "client_id=tavri-cli&token=r-1&token_type_hint=refresh_token");

  auto after = run({"auth", "status"});
  EXPECT_EQ(after.status, 1);
  EXPECT_THAT(idp_.problems(), IsEmpty());
}

// A document that holds service-account credentials is cleared without any call to the identity
// provider.
TEST_F(SessionE2E, ServiceAccountLogoutMakesNoRequest) {
  store("global:\n  token: x\nlumbra:\n  service_account_id: sa\n  service_account_secret: s\n");
  auto r = run({"auth", "logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Logged out.\n");
  EXPECT_THAT(idp_.requests(), IsEmpty());
}

// Logout must rewrite documents whose aliases are cyclic or grow exponentially, without timing out
// and without making the file larger.
TEST_F(SessionE2E, LogoutClearsCyclicAndAliasBombDocuments) {
  std::string bomb = "global:\n  auth_method: service-account\n  token: x\nl0: &l0 [lol]\n";
  // Builds anchors l0 to l9, each a list of nine aliases to the anchor before it; fully expanded,
  // l9 alone stands for 9^9, about 387 million, copies of "lol", while the text stays a few
  // hundred bytes.
  for (int i = 1; i < 10; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) bomb += (j ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  for (const std::string& text :
       {std::string("global:\n  auth_method: service-account\n  token: x\nmine: &x\n  self: *x\n"), bomb}) {
    store(text);
    auto r = run({"auth", "logout"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "Logged out.\n");
    // No key containing "token" survives, which also rules out refresh_token and token_expires_at.
    EXPECT_THAT(stored(), Not(HasSubstr("token")));
    // Staying under twice the input size shows the aliases were written back as aliases rather
    // than expanded.
    EXPECT_LT(stored().size(), 2 * text.size());
  }
}

// Process A refreshes before its command and its provider answers only
// once the other processes wait for the document's lock. They take their
// turn after A: a refresh among them finds the login A stored and uses it
// without a request, so no refresh token is ever posted twice; a writer
// among them keeps A's login beside its own change, and a logout removes it.
TEST_F(SessionE2E, ProcessesTakeTurnsAndPostNoRefreshTokenTwice) {
  // Each case names the commands started while A waits, the replies queued for their requests, and
  // text fragments that must or must not appear in the final document.
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> others;              // started while A waits
    std::vector<std::pair<std::string, FakeIdp::Reply>> asks;  // what their requests get
    std::vector<std::string> stored_after;                     // parts of the final document
    std::vector<std::string> gone_after;                       // never in it
  };
  // The tokens stored by A's refresh, which later processes must keep.
  const std::string login_after_a = "  refresh_token: r-2\n  token: t-2\n";
  const Case cases[] = {
      {"commands started together",
       {{"--help"}, {"furnel", "--help"}, {"mervane", "--help"}},
       {},
       {login_after_a},
       {"r-1"}},
      {"furnel config set",
       {{"furnel", "config", "set", "org_id", "NEW"}},
       {},
       {"\norg_id: NEW\n", login_after_a},
       {}},
      {"mervane config set",
       {{"mervane", "config", "set", "output", "json"}},
       {},
       {"mervane:\n", "output: json\n", "refresh_token: r-2\n", "token: t-2\n"},
       {}},
      {"auth logout",
       {{"auth", "logout"}},
       {{"revoke", FakeIdp::Reply{200, ""}}},
       {"global:\n  api_endpoint: gw.test:443\nlumbra:\n  db_name: docs\n"},
       {"token", "auth_method"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(kUser);
    // With held set, the fake keeps this reply until release(), so A stays inside its refresh and
    // holds the lock while the others start.
    FakeIdp::Reply late =
        FakeIdp::json(200, {{"access_token", "t-2"}, {"refresh_token", "r-2"}, {"expires_in", 300}});
    late.held = true;
    idp_.queue("token", late);
    // Requests recorded by earlier cases are counted first, so only this case's requests are
    // checked below.
    const size_t asked_before = idp_.requests("token").size();
    auto a = std::async(std::launch::async, [&] { return run({"--help"}); });
    // If A never asks, the held reply is released before failing, so A's run can end and a.get()
    // does not wait forever.
    if (!idp_.await_requests("token", asked_before + 1, std::chrono::seconds(20))) {
      idp_.release();
      FAIL() << "process A asked for no token: " << a.get().describe();
    }
    for (const auto& [endpoint, reply] : c.asks) idp_.queue(endpoint, reply);
    std::vector<std::future<RunResult>> others;
    for (const auto& args : c.others) {
      // Each thread gets its own copy of its argument list.
      others.push_back(std::async(std::launch::async, [&, args] { return run(args); }));
    }
    // A holds the lock; each of the others waits for it.
    const bool waiting =
        test::await_open_descriptors(config() + ".lock", 1 + c.others.size(), std::chrono::seconds(10));
    // Released even if the wait above timed out, so every process can finish and the failure is
    // reported below instead of the test hanging.
    idp_.release();
    for (auto& other : others) {
      RunResult b = other.get();
      EXPECT_EQ(b.status, 0) << b.describe();
    }
    RunResult a_done = a.get();
    EXPECT_EQ(a_done.status, 0) << a_done.describe();
    EXPECT_TRUE(waiting) << "the others did not wait for A";

    std::vector<std::string> posted;
    const auto asked = idp_.requests("token");
    // Collects the refresh token of each token request made in this case; exactly one, r-1, means
    // the other processes reused the login A stored instead of posting it again.
    for (size_t i = asked_before; i < asked.size(); ++i) posted.push_back(asked[i].form.at("refresh_token"));
    EXPECT_THAT(posted, ::testing::ElementsAre("r-1")) << "each case asks once, for A";
    const std::string after = stored();
    for (const auto& part : c.stored_after) EXPECT_THAT(after, HasSubstr(part));
    for (const auto& part : c.gone_after) EXPECT_THAT(after, Not(HasSubstr(part)));
    EXPECT_THAT(idp_.problems(), IsEmpty());
  }
}

}  // namespace
}  // namespace rz
