// The life of a stored login after it was made: refresh, logout, status.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "core/time_text.h"
#include "core/unified_config.h"
#include "shell/auth/login.h"

namespace rz::shell::auth {
namespace {

namespace u = unified;

// Largest magnitude of a stored or received seconds figure we compute with;
// beyond it time arithmetic would overflow.
constexpr double kMaxTokenSeconds = 1e15;

std::optional<int64_t> whole_seconds(double v) {
  if (!std::isfinite(v) || std::fabs(v) > kMaxTokenSeconds) return std::nullopt;
  return static_cast<int64_t>(v);  // the fraction is dropped
}

// The stored login a refresh starts from: the grant it sends and the access
// token it replaces.
struct StoredLogin {
  http::Fields grant;
  std::optional<std::string> token;
  bool operator==(const StoredLogin&) const = default;
};

// Nothing when the document holds nothing to refresh with.
std::optional<StoredLogin> stored_login(const YAML::Node& root) {
  const YAML::Node global = yaml::get_map(root, u::kGlobal);
  StoredLogin login{.token = yaml::get_text(global, u::kToken)};
  const auto method = yaml::get_text(global, u::kAuthMethod);
  const auto refresh = yaml::get_text(global, u::kRefreshToken);
  if (method && *method == "user" && refresh && !refresh->empty()) {
    login.grant = {{"client_id", kClientId}, {"grant_type", "refresh_token"}, {"refresh_token", *refresh}};
    return login;
  }
  const YAML::Node lumbra = yaml::get_map(root, u::kLumbra);
  const auto id = yaml::get_text(lumbra, u::kServiceAccountId);
  const auto secret = yaml::get_text(lumbra, u::kServiceAccountSecret);
  if (!id || id->empty() || !secret || secret->empty()) return std::nullopt;
  login.grant = {{"client_id", *id}, {"client_secret", *secret}, {"grant_type", "client_credentials"}};
  return login;
}

// The provider's reply to a refresh, when it grants an access token.
std::optional<nlohmann::json> request_token(const std::string& base, const http::Fields& grant,
                                            http::Timeouts limits) {
  auto res = http::post_form(endpoint_url(base, kTokenEndpoint), grant, limits);
  if (!res || res->status != 200) return std::nullopt;
  auto reply = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return std::nullopt;
  auto access = reply.find("access_token");
  if (access == reply.end() || !access->is_string() || access->get<std::string>().empty())
    return std::nullopt;
  return reply;
}

// Stores what the provider granted; other keys and sections stay.
void store_reply(YAML::Node& root, const nlohmann::json& reply, Clock::time_point now) {
  YAML::Node stored = yaml::get_map(root, u::kGlobal);
  if (!stored.IsDefined()) {
    root[u::kGlobal] = yaml::mapping();
    stored = yaml::get_map(root, u::kGlobal);
  }
  stored[u::kToken] = yaml::text(reply["access_token"].get<std::string>());
  auto new_refresh = reply.find("refresh_token");
  if (new_refresh != reply.end() && new_refresh->is_string() && !new_refresh->get<std::string>().empty()) {
    stored[u::kRefreshToken] = yaml::text(new_refresh->get<std::string>());
  }
  auto expires = reply.find("expires_in");
  if (expires != reply.end() && expires->is_number()) {
    if (auto secs = whole_seconds(expires->get<double>())) {
      const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      stored[u::kTokenExpiresAt] = yaml::integer(now_s + *secs);
    }
  }
}

}  // namespace

void refresh_stored_token(const Context& ctx) {
  // Waiting for the lock and the request share the refresh's own time limit.
  using std::chrono::milliseconds;
  const bool limited = ctx.refresh_limits.total.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + ctx.refresh_limits.total;
  const auto time_left = [&] {
    return std::max(std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()),
                    milliseconds(0));
  };
  auto path = u::config_path();
  if (!path) return;
  // A first look without the lock: most runs have nothing to refresh.
  u::Document doc = u::read_document(*path);
  if (doc.state != u::FileState::Ok) return;
  const std::optional<StoredLogin> seen = stored_login(doc.root);
  if (!seen) return;
  auto base = checked_base_url(ctx.auth_base);
  if (!base) return;

  u::UpdateOptions options{.dirs = u::DirPolicy::MustExist};
  if (limited) options.lock_wait = time_left();
  // The request is made under the document's lock. A provider that rotates
  // refresh tokens takes a second use of one for theft and revokes the
  // whole login, so commands started together take turns, and one that
  // finds the login changed since its first look (refreshed by another
  // process, logged out, replaced) uses what is stored instead.
  (void)u::update_document(
      *path,
      [&](u::Document& now) -> Result<u::Edit> {
        if (now.state != u::FileState::Ok || stored_login(now.root) != seen) return u::Edit::Keep;
        http::Timeouts limits = ctx.refresh_limits;
        if (limited) {
          limits.total = time_left();
          if (limits.total.count() == 0) return u::Edit::Keep;
        }
        auto reply = request_token(*base, seen->grant, limits);
        if (!reply) return u::Edit::Keep;
        store_reply(now.root, *reply, ctx.now());
        return u::Edit::Write;
      },
      options);
}

Status logout(const Context& ctx) {
  auto doc = u::read_config();
  if (!doc) return doc.error();
  const auto refresh = yaml::get_text(yaml::get_map(doc->root, u::kGlobal), u::kRefreshToken);
  if (refresh && !refresh->empty()) {
    Status failed;
    if (auto base = checked_base_url(ctx.auth_base); !base) {
      failed = base.error();
    } else {
      failed =
          send_form(endpoint_url(*base, kRevokeEndpoint),
                    {{"client_id", kClientId}, {"token", *refresh}, {"token_type_hint", "refresh_token"}},
                    ctx.request_limits)
              .error;
    }
    if (failed) {
      ctx.err("Note: server-side revoke failed (" + terminal_safe(failed->text()) +
              "); local credentials still cleared.\n");
    }
  }
  if (auto err = u::clear_auth_fields()) return err;
  ctx.err("Logged out.\n");
  return {};
}

Result<bool> print_status(const Context& ctx) {
  auto doc = u::read_config();
  if (!doc) return doc.error();
  const YAML::Node global = yaml::get_map(doc->root, u::kGlobal);
  const auto token = yaml::get_text(global, u::kToken);
  if (!token || token->empty()) {
    ctx.err("Not logged in. Run `tavri auth login` to authenticate.\n");
    return false;
  }
  std::string name = "service account";
  if (auto claims = decode_jwt_claims(*token)) {
    auto it = claims->find("preferred_username");
    if (it != claims->end() && it->is_string() && !it->get<std::string>().empty())
      name = it->get<std::string>();
  }
  std::string method = yaml::get_text(global, u::kAuthMethod).value_or("");
  if (method.empty()) method = "service-account";
  std::string text = "Logged in as: " + terminal_safe(name) + "\n";
  text += "Auth method:  " + terminal_safe(method) + "\n";
  if (auto org = yaml::get_text(global, u::kOrgName); org && !org->empty()) {
    text += "Organization: " + terminal_safe(*org) + "\n";
  }
  if (auto expires = yaml::get_number(global, u::kTokenExpiresAt)) {
    if (auto secs = whole_seconds(*expires)) text += expiry_line(*secs, ctx.now());
  }
  ctx.err(text);
  return true;
}

std::string rfc3339_local(int64_t unix_seconds) {
  return time_text::rfc3339(unix_seconds, time_text::Zone::Local).value_or(std::to_string(unix_seconds));
}

std::string expiry_line(int64_t expires_at, Clock::time_point now) {
  using namespace std::chrono;
  const int64_t now_ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  int64_t now_s = now_ns / 1'000'000'000;
  int64_t frac = now_ns % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000, --now_s;
  // Time left is whole - frac/1e9 seconds, rounded to the nearest second
  // with halves away from zero; "> 0" is decided on the rounded value.
  const int64_t whole = expires_at - now_s;
  int64_t secs = whole;
  if (frac > 500'000'000 || (frac == 500'000'000 && whole <= 0)) secs = whole - 1;
  const std::string when = rfc3339_local(expires_at);
  if (secs <= 0) return "Token expires: " + when + " (EXPIRED \u2014 next command will refresh)\n";
  const int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  std::string span;
  if (h > 0) span += std::to_string(h) + "h";
  if (h > 0 || m > 0) span += std::to_string(m) + "m";
  span += std::to_string(s) + "s";
  return "Token expires: " + when + " (" + span + " from now)\n";
}

}  // namespace rz::shell::auth
