// Refresh, logout and status of a stored login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/unified_config.h"
#include "shell/auth/login.h"
#include "tests/fakes/fake_world.h"

namespace rz::shell::auth {
namespace {

using fakes::FakeIdp;
using json = nlohmann::json;
using ::testing::IsEmpty;

const std::string kNow = std::to_string(fake::kStart);

// A user login with refresh token r-old and a stale expiry of 1, beside a top-level key written as
// a flow list; the expected documents show every rewrite turns that list into block form, so an
// unchanged flow list proves nothing was written.
const char* kUserDoc =
    "global:\n  auth_method: user\n  org_id: o-1\n  org_name: acme\n  refresh_token: r-old\n  token: t-old\n"
    "  token_expires_at: 1\nmine: [1, 2]\n";

// One stored document, the replies queued for the token endpoint, and what must be sent and stored
// after a single refresh.
struct RefreshCase {
  const char* name;
  std::string before;
  std::vector<FakeIdp::Reply> replies;  // empty: no request expected
  std::string form;                     // the body of the request, when one is expected
  std::string after;                    // empty: the document is unchanged
};

class Refresh : public ::testing::TestWithParam<RefreshCase> {};

// Each case stores its document, queues its replies and runs one refresh, then checks the stored
// text, at most one token request with the expected form body, a silent standard error and no
// problem recorded by the fake provider.
TEST_P(Refresh, UpdatesOnlyOnSuccess) {
  fake::FakeWorld w;
  const RefreshCase& c = GetParam();
  w.store(c.before);
  for (const auto& r : c.replies) w.idp.queue("token", r);
  refresh_stored_token(w.ctx);
  // An empty `after` means the text must match byte for byte, flow list included, so even a
  // rewrite with equal values would fail here.
  EXPECT_EQ(w.stored(), c.after.empty() ? c.before : c.after);
  auto requests = w.idp.requests("token");
  if (c.replies.empty()) {
    EXPECT_THAT(requests, IsEmpty());
  } else {
    // ASSERT rather than EXPECT, so requests[0] is never read when the count is wrong.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.form);
  }
  EXPECT_EQ(w.err, "") << "the refresh is silent";
  EXPECT_THAT(w.idp.problems(), IsEmpty());
}

// The expected bodies list their fields in alphabetical order, and a user login sends the fixed
// client id with its stored refresh token.
const std::string kUserForm = "client_id=tavri-cli&grant_type=refresh_token&refresh_token=r-old";
// A service-account login keeps its id and secret under lumbra, not global, and has neither
// refresh token nor expiry.
const std::string kSaDoc =
    "global:\n  auth_method: service-account\n  token: t-old\nlumbra:\n  service_account_id: sa\n"
    "  service_account_secret: s\n";
// The client-credentials form built from the lumbra pair sa/s.
const std::string kSaForm = "client_id=sa&client_secret=s&grant_type=client_credentials";

// Worked cases: expires_in 300 stores kStart+300, and 59.9 is truncated to kStart+59. A reply
// without expires_in, or with an empty refresh_token, keeps the old expiry 1 and r-old. Status
// 201, status 400, a JSON array body, and an empty or numeric access_token all leave the document
// untouched. A user login without a refresh token falls back to the lumbra pair. A non-mapping
// global is replaced by a fresh mapping. An empty token and an empty secret, a numeric refresh
// token, unparsable YAML, or a top-level list each send nothing.
INSTANTIATE_TEST_SUITE_P(
    Replies, Refresh,
    ::testing::Values(
        RefreshCase{
            "NewTokensAndExpiry",
            kUserDoc,
            {FakeIdp::json(200,
                           {{"access_token", "t-new"}, {"refresh_token", "r-new"}, {"expires_in", 300}})},
            kUserForm,
            "global:\n  auth_method: user\n  org_id: o-1\n  org_name: acme\n  refresh_token: r-new\n"
            "  token: t-new\n  token_expires_at: " +
                std::to_string(fake::kStart + 300) + "\nmine:\n  - 1\n  - 2\n"},
        RefreshCase{"NoExpiryNoRefreshTokenKeepsThem",
                    kUserDoc,
                    {FakeIdp::json(200, {{"access_token", "t-new"}, {"refresh_token", ""}})},
                    kUserForm,
                    "global:\n  auth_method: user\n  org_id: o-1\n  org_name: acme\n  refresh_token: r-old\n"
                    "  token: t-new\n  token_expires_at: 1\nmine:\n  - 1\n  - 2\n"},
        RefreshCase{"FractionalLifetimeIsTruncated",
                    kUserDoc,
                    {FakeIdp::json(200, {{"access_token", "t-new"}, {"expires_in", 59.9}})},
                    kUserForm,
                    "global:\n  auth_method: user\n  org_id: o-1\n  org_name: acme\n  refresh_token: r-old\n"
                    "  token: t-new\n  token_expires_at: " +
                        std::to_string(fake::kStart + 59) + "\nmine:\n  - 1\n  - 2\n"},
        RefreshCase{"Status201ChangesNothing",
                    kUserDoc,
                    {FakeIdp::json(201, {{"access_token", "t-new"}})},
                    kUserForm,
                    ""},
        RefreshCase{"Status400ChangesNothing",
                    kUserDoc,
                    {FakeIdp::json(400, {{"error", "invalid_grant"}})},
                    kUserForm,
                    ""},
        RefreshCase{"BodyNotAnObject", kUserDoc, {FakeIdp::Reply{200, "[\"t\"]"}}, kUserForm, ""},
        RefreshCase{
            "EmptyAccessToken", kUserDoc, {FakeIdp::json(200, {{"access_token", ""}})}, kUserForm, ""},
        RefreshCase{
            "AccessTokenNotText", kUserDoc, {FakeIdp::json(200, {{"access_token", 5}})}, kUserForm, ""},
        RefreshCase{"ServiceAccountUsesClientCredentials",
                    kSaDoc,
                    {FakeIdp::json(200, {{"access_token", "t-new"}, {"expires_in", 10}})},
                    kSaForm,
                    "global:\n  auth_method: service-account\n  token: t-new\n  token_expires_at: " +
                        std::to_string(fake::kStart + 10) +
                        "\nlumbra:\n  service_account_id: sa\n  service_account_secret: s\n"},
        RefreshCase{
            "UserWithoutRefreshTokenFallsBackToThePair",
            "global:\n  auth_method: user\nlumbra:\n  service_account_id: sa\n  service_account_secret: s\n",
            {FakeIdp::json(200, {{"access_token", "t-new"}})},
            kSaForm,
            "global:\n  auth_method: user\n  token: t-new\n"
            "lumbra:\n  service_account_id: sa\n  service_account_secret: s\n"},
        RefreshCase{
            "GlobalNotAMappingIsCreated",
            "global: 5\nlumbra:\n  service_account_id: sa\n  service_account_secret: s\n",
            {FakeIdp::json(200, {{"access_token", "t-new"}})},
            kSaForm,
            "global:\n  token: t-new\nlumbra:\n  service_account_id: sa\n  service_account_secret: s\n"},
        RefreshCase{"NothingToRefreshWith",
                    "global:\n  auth_method: user\n  refresh_token: \"\"\nlumbra:\n  service_account_id: sa\n"
                    "  service_account_secret: \"\"\n",
                    {},
                    "",
                    ""},
        RefreshCase{"NumericRefreshTokenIsNoText",
                    "global:\n  auth_method: user\n  refresh_token: 12345\n",
                    {},
                    "",
                    ""},
        RefreshCase{
            "UnparsableDocument", "global:\n  auth_method: user\n  refresh_token: r\n  bad: [\n", {}, "", ""},
        RefreshCase{"ListDocument", "- global\n", {}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The reply is held back 30 s, far beyond the fake world's total limit, so the refresh must give
// up on its own. The late token must never be stored.
TEST(RefreshLimits, AProviderThatNeverAnswersDoesNotHoldUpTheCommand) {
  fake::FakeWorld w;
  w.store(kUserDoc);
  FakeIdp::Reply silent = FakeIdp::json(200, {{"access_token", "late"}});
  silent.delay = std::chrono::seconds(30);
  w.idp.queue("token", silent);
  auto start = std::chrono::steady_clock::now();
  refresh_stored_token(w.ctx);  // total limit 500 ms in the fake world
  // The 10 s bound lies well below the 30 s delay, so it only fails if the refresh actually waited
  // for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(w.stored(), kUserDoc);
}

// The request is made under the document's lock, and the login as stored
// once the lock is taken decides: another key written meanwhile stays beside
// the new token; a login that is no longer the one first seen (logged out,
// refreshed by another process, another account) is used as it is, with no
// request.
TEST(Refresh, WhatWasStoredWhileTheLockWasWaitedForDecides) {
  // A different service-account pair, so the "another account" case differs from kSaDoc only in
  // the lumbra credentials.
  const std::string sa_other = "lumbra:\n  service_account_id: sa2\n  service_account_secret: s2\n";
  struct Case {
    const char* name;
    // What the test writes while it holds the lock and the refresh is waiting for it.
    std::string meanwhile;
    std::string after;  // empty: as stored meanwhile, and no request
  };
  const Case cases[] = {
      {"another key", kSaDoc + "top: x\n",
       "global:\n  auth_method: service-account\n  token: t-new\n"
       "lumbra:\n  service_account_id: sa\n  service_account_secret: s\ntop: x\n"},
      {"logged out", "global: {}\nlumbra: {}\n", ""},
      {"refreshed by another process",
       "global:\n  auth_method: service-account\n  token: t-other\n"
       "lumbra:\n  service_account_id: sa\n  service_account_secret: s\n",
       ""},
      {"another account", "global:\n  auth_method: service-account\n  token: t-old\n" + sa_other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeWorld w;
    // Raised from the fake world's short default so the refresh keeps waiting for the lock while
    // the test rewrites the document.
    w.ctx.refresh_limits.total = std::chrono::seconds(30);
    w.store(kSaDoc);
    // A reply is queued only for the case that must send a request; the request count checked
    // after the join covers the others.
    if (!c.after.empty()) w.idp.queue("token", FakeIdp::json(200, {{"access_token", "t-new"}}));
    std::optional<files::FileLock> held;
    {
      // Zero wait succeeds at once because nothing else holds the lock yet. Moving it into the
      // optional lets reset() release it at a chosen point.
      auto lock = unified::lock_document(w.file(), std::chrono::milliseconds(0));
      ASSERT_TRUE(lock.ok()) << lock.error().text();
      held.emplace(std::move(*lock));
    }
    // Run on its own thread so this thread can rewrite the document while the refresh blocks on
    // the lock.
    std::thread refresh([&] { refresh_stored_token(w.ctx); });
    // Ours and the refresh's: it has had its first look and waits.
    const bool waits =
        test::await_open_descriptors(unified::lock_path(w.file()), 2, std::chrono::seconds(20));
    // Written after the refresh has read kSaDoc, so what it finds once it holds the lock differs
    // from its first look.
    w.store(c.meanwhile);
    // Releasing the lock lets the refresh take it and read `meanwhile`.
    held.reset();
    refresh.join();
    // Checked only after join: an ASSERT that returns while the thread is still joinable would
    // destroy a running std::thread and terminate the process.
    ASSERT_TRUE(waits);
    // In the "another key" case, top: x must survive beside t-new, which shows the refresh writes
    // onto the document it read under the lock.
    EXPECT_EQ(w.stored(), c.after.empty() ? c.meanwhile : c.after);
    EXPECT_EQ(w.idp.requests("token").size(), c.after.empty() ? 0u : 1u);
    EXPECT_THAT(w.idp.problems(), IsEmpty());
  }
}

// The lock is taken before the request, and waited for no longer than the
// refresh's own limit: while another writer holds it on, nothing is asked,
// the stored login stays as it is and the command goes on.
TEST(RefreshLimits, ALockHeldOnIsGivenUpWithinTheLimit) {
  fake::FakeWorld w;
  w.store(kUserDoc);
  {
    // This lock stays held for the whole scope, so the refresh below can only time out.
    auto held = unified::lock_document(w.file(), std::chrono::milliseconds(0));
    ASSERT_TRUE(held.ok()) << held.error().text();
    refresh_stored_token(w.ctx);  // total limit 500 ms in the fake world
    EXPECT_EQ(w.stored(), kUserDoc);
    // No request of any kind is recorded, not even to the token endpoint, because the lock is
    // taken before asking.
    EXPECT_THAT(w.idp.requests(), IsEmpty());
  }
  // The scope has released the lock, and this second refresh succeeds, so the first one left no
  // lock or state behind.
  w.idp.queue("token", FakeIdp::json(200, {{"access_token", "t-free"}}));
  refresh_stored_token(w.ctx);
  EXPECT_THAT(w.stored(), ::testing::HasSubstr("  token: t-free\n"));
  EXPECT_EQ(w.err, "");
  EXPECT_THAT(w.idp.problems(), IsEmpty());
}

// The first call has no stored file in a fresh world, and the second runs with HOME removed.
// Neither may reach the provider.
TEST(RefreshLimits, NoHomeOrNoFileMakesNoRequest) {
  fake::FakeWorld w;
  refresh_stored_token(w.ctx);
  test::ScopedEnv no_home("HOME", std::nullopt);
  refresh_stored_token(w.ctx);
  EXPECT_THAT(w.idp.requests(), IsEmpty());
}

// The stored login gains lumbra keys including an empty service_account_id. After logout, global
// is an empty mapping, the id key is gone and the remaining lumbra keys come back sorted, with
// mine kept. The revoke request carries refresh token r-old with its type hint.
TEST(Logout, RevokesTheRefreshTokenAndClearsTheLogin) {
  fake::FakeWorld w;
  w.store(std::string(kUserDoc) +
          "lumbra:\n  gateway_host: g:443\n  db_name: d\n  service_account_id: \"\"\n");
  w.idp.queue("revoke", FakeIdp::Reply{200, ""});
  // nullopt is success; an error would come back as a value.
  ASSERT_EQ(logout(w.ctx), std::nullopt);
  EXPECT_EQ(w.err, "Logged out.\n");
  auto revokes = w.idp.requests("revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].body, "client_id=tavri-cli&token=r-old&token_type_hint=refresh_token");
  EXPECT_EQ(w.stored(), "global: {}\nlumbra:\n  db_name: d\n  gateway_host: g:443\nmine:\n  - 1\n  - 2\n");
  EXPECT_THAT(w.idp.problems(), IsEmpty());
}

// Both a 400 with an error body and a bare 503 only add a note naming the status. The login is
// still cleared and "Logged out." still follows.
TEST(Logout, FailedRevocationOnlyAddsANote) {
  struct Case {
    FakeIdp::Reply reply;
    std::string note;
  };
  for (const auto& c : {Case{FakeIdp::json(400, {{"error", "invalid_token"}}), "HTTP 400"},
                        Case{FakeIdp::Reply{503, "down"}, "HTTP 503"}}) {
    fake::FakeWorld w;
    w.store(kUserDoc);
    w.idp.queue("revoke", c.reply);
    ASSERT_EQ(logout(w.ctx), std::nullopt);
    EXPECT_EQ(w.err, "Note: server-side revoke failed (" + c.note +
                         "); local credentials still cleared.\nLogged out.\n");
    // global is emptied while the unrelated top-level key stays.
    EXPECT_EQ(w.stored(), "global: {}\nmine:\n  - 1\n  - 2\n");
  }
}

TEST(Logout, UnreachableProviderStillClears) {
  fake::FakeWorld w;
  w.store(kUserDoc);
  // A plain http base is rejected before any request, so the note carries that refusal instead of
  // an HTTP status.
  w.ctx.auth_base = "http://id.example";  // refused before any request
  ASSERT_EQ(logout(w.ctx), std::nullopt);
  EXPECT_THAT(w.err, ::testing::StartsWith("Note: server-side revoke failed (identity provider URL"));
  EXPECT_THAT(w.err, ::testing::EndsWith("); local credentials still cleared.\nLogged out.\n"));
}

// With no refresh token there is nothing to revoke, and both global and lumbra end as empty
// mappings.
TEST(Logout, ServiceAccountMakesNoRequest) {
  fake::FakeWorld w;
  w.store(kSaDoc);
  ASSERT_EQ(logout(w.ctx), std::nullopt);
  EXPECT_EQ(w.err, "Logged out.\n");
  EXPECT_THAT(w.idp.requests(), IsEmpty());
  EXPECT_EQ(w.stored(), "global: {}\nlumbra: {}\n");
}

// Without a stored file the open error is returned, with no note and no "Logged out." on standard
// error.
TEST(Logout, MissingDirectoryFails) {
  fake::FakeWorld w;
  auto err = logout(w.ctx);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "open " + w.file() + ": No such file or directory");
  EXPECT_EQ(w.err, "");
}

// The name shown comes from the token's preferred_username, and a token without one, or one that
// cannot be decoded, shows as a service account. A missing or empty auth_method prints as
// service-account, and an empty org prints no line. An expiry of kStart+300 reads 5m0s from now,
// so the fake's clock stands at kStart. A float expiry is cut to whole seconds, and an expiry
// given as a string prints no line at all.
TEST(Status, LinesForStoredLogins) {
  struct Case {
    const char* name;
    std::string doc;
    std::string out;
  };
  const std::string ann = FakeIdp::jwt({{"preferred_username", "ann"}});
  const std::string nameless = FakeIdp::jwt({{"sub", "x"}});
  const std::string in_5m = std::to_string(fake::kStart + 300);
  const Case cases[] = {
      {"user",
       "global:\n  token: " + ann + "\n  auth_method: user\n  org_name: acme\n  token_expires_at: " + in_5m,
       "Logged in as: ann\nAuth method:  user\nOrganization: acme\n"
       "Token expires: 2024-01-01T00:05:00Z (5m0s from now)\n"},
      {"no method, no name, no org, no expiry", "global:\n  token: " + nameless,
       "Logged in as: service account\nAuth method:  service-account\n"},
      {"undecodable token", "global:\n  token: opaque\n  auth_method: \"\"\n  org_name: \"\"\n",
       "Logged in as: service account\nAuth method:  service-account\n"},
      {"float expiry is cut, past is expired", "global:\n  token: opaque\n  token_expires_at: 1704067100.9\n",
       "Logged in as: service account\nAuth method:  service-account\n"
       "Token expires: 2023-12-31T23:58:20Z (EXPIRED \u2014 next command will refresh)\n"},
      {"expiry of another type is not shown",
       "global:\n  token: opaque\n  token_expires_at: \"1704067500\"\n",
       "Logged in as: service account\nAuth method:  service-account\n"},
  };
  for (const auto& c : cases) {
    fake::FakeWorld w;
    w.store(c.doc);
    // ok() means no error occurred, and the value says whether a login was shown.
    auto shown = print_status(w.ctx);
    ASSERT_TRUE(shown.ok()) << c.name;
    EXPECT_TRUE(*shown) << c.name;
    EXPECT_EQ(w.err, c.out) << c.name;
  }
}

TEST(Status, NotLoggedIn) {
  // An empty document, an empty token, a global without a token, and a global that is a list all
  // count as not logged in.
  for (const char* doc : {"", "global:\n  token: \"\"\n", "global:\n  api_endpoint: x\n", "global: [a]\n"}) {
    fake::FakeWorld w;
    w.store(doc);
    auto shown = print_status(w.ctx);
    ASSERT_TRUE(shown.ok());
    EXPECT_FALSE(*shown) << doc;
    EXPECT_EQ(w.err, "Not logged in. Run `tavri auth login` to authenticate.\n");
  }
}

// The remaining time is rounded to the nearest second before choosing the form. For example,
// 299600 ms gives 5m0s, 500 ms and 1499 ms give 1s, and 400 ms rounds to zero and so counts as
// expired. Hours are never folded into days (176400 s gives 49h0m0s), and an exact minute still
// shows 0s.
TEST(ExpiryLine, RemainingTimeForms) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    milliseconds left;
    const char* span;  // null: expired
  };
  // The expiry instant as a Clock point, so now = base - left places now `left` before expiry.
  const auto base = Clock::time_point(seconds(fake::kStart));
  for (const auto& c :
       {Case{seconds(3600), "1h0m0s"}, Case{seconds(3599), "59m59s"}, Case{seconds(45), "45s"},
        Case{seconds(60), "1m0s"}, Case{seconds(176400), "49h0m0s"}, Case{milliseconds(299600), "5m0s"},
        Case{milliseconds(500), "1s"}, Case{milliseconds(1499), "1s"}, Case{milliseconds(400), nullptr},
        Case{seconds(0), nullptr}, Case{seconds(-10), nullptr}}) {
    // The token expires at base; "now" is `left` before it.
    const std::string line = expiry_line(fake::kStart, base - c.left);
    const std::string when = "2024-01-01T00:00:00Z";
    if (c.span) {
      EXPECT_EQ(line, "Token expires: " + when + " (" + c.span + " from now)\n") << c.left.count();
    } else {
      EXPECT_EQ(line, "Token expires: " + when + " (EXPIRED \u2014 next command will refresh)\n")
          << c.left.count();
    }
  }
}

TEST(ExpiryLine, LocalZoneOffset) {
  // POSIX TZ signs are inverted: EST5 lies five hours behind UTC, so the offset is -05:00. tzset
  // must follow each change so the C library reads TZ again.
  test::ScopedEnv tz("TZ", "EST5");
  ::tzset();
  EXPECT_EQ(rfc3339_local(fake::kStart), "2023-12-31T19:00:00-05:00");
  test::ScopedEnv east("TZ", "IST-5:30");
  ::tzset();
  EXPECT_EQ(rfc3339_local(fake::kStart), "2024-01-01T05:30:00+05:30");
}

}  // namespace
}  // namespace rz::shell::auth
