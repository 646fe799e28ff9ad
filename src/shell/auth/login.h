#pragma once
// Login: the device flow with PKCE (a person, in the browser) and the
// client-credentials grant (a service account), and what a login stores in
// the unified configuration document. Also the refresh, logout and status of
// a stored login. Every message goes to Context::err (standard error).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "rpc/http.h"
#include "shell/auth/idp.h"

namespace rz::shell::auth {

using Clock = std::chrono::system_clock;

// What the login code needs from the world; tests replace any of it.
struct Context {
  std::string auth_base;  // the identity provider's base URL (checked before use)
  std::string gateway;    // "host:port" written as the platform endpoint
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<void(std::string_view)> err;
  std::function<void(const std::string& url)> open_browser;
  RandomSource random;
  // Login, poll and revoke requests; the refresh runs before nearly every
  // command, so an unreachable provider must not hold it up for long.
  http::Timeouts request_limits{std::chrono::seconds(30), std::chrono::seconds(30)};
  http::Timeouts refresh_limits{std::chrono::seconds(5), std::chrono::seconds(15)};
};

// The real world: the platform's addresses (environment overrides
// included), the system clock, real sleeps, standard error, xdg-open.
Context default_context();

// Starts xdg-open on `url` when it is https, or http to a loopback host;
// not waited for, its streams on /dev/null, failures ignored.
void open_in_browser(const std::string& url);

enum class Method { User, ServiceAccount };

Status login_with_device_flow(const Context& ctx);
Status login_with_service_account(const Context& ctx, const std::string& id, const std::string& secret);

// Polls the token endpoint until the login completes, fails or expires.
Result<TokenReply> poll_device_token(const Context& ctx, const std::string& base, const DeviceReply& device,
                                     const std::string& verifier);

// Stores a successful login and prints the "Logged in as" line.
Status persist_login(const Context& ctx, const TokenReply& token, Method method, const std::string& sa_id,
                     const std::string& sa_secret);

// Replaces the stored access token with a fresh one. The request is made
// under the document's lock, waited for within refresh_limits.total; a
// login found changed under the lock (another process refreshed it, or
// logged out) is used as stored, without a request, so no refresh token is
// sent twice. Silent: any failure leaves the document as it was.
void refresh_stored_token(const Context& ctx);

// auth logout: revokes the refresh token (a failure only prints a note) and
// removes the login keys.
Status logout(const Context& ctx);

// auth status. Returns false (after its "Not logged in" line) when no
// login is stored.
Result<bool> print_status(const Context& ctx);

// The expiry line of `auth status` for a token expiring at `expires_at`
// (Unix seconds), in the local time zone.
std::string expiry_line(int64_t expires_at, Clock::time_point now);

// RFC 3339 text of a Unix time in the local zone ("...Z" for UTC).
std::string rfc3339_local(int64_t unix_seconds);

}  // namespace rz::shell::auth
