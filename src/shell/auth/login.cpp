/*
 * Carries out the two ways of logging in to the identity provider and records the result. The
 * device flow requests a device code with a PKCE challenge, shows the code and opens the browser,
 * then polls the token endpoint until the person finishes. The client-credentials login posts a
 * service account's pair in a single request. Both hand a granted token reply to persist_login,
 * which decodes the access token's claims, merges the login into the unified config document and
 * prints who is logged in. Every clock read, sleep, message, browser launch and random draw goes
 * through the Context, so tests can replace any of them.
 */
#include "shell/auth/login.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/output.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/unified_config.h"

namespace rz::shell::auth {
namespace {

constexpr const char* kScope = "openid profile email organization";
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Bounds a provider's lifetime and interval figures so that time arithmetic
// cannot overflow (ten years is longer than any real login takes).
constexpr int64_t kMaxSeconds = int64_t{10} * 365 * 24 * 3600;

// Whole seconds since the Unix epoch from the context's clock, so a faked clock also fixes the
// stored expiry time.
int64_t unix_now(const Context& ctx) {
  return std::chrono::duration_cast<std::chrono::seconds>(ctx.now().time_since_epoch()).count();
}

// Text stored as the auth method; any method other than User reads as a service account.
const char* method_name(Method m) { return m == Method::User ? "user" : "service-account"; }

}  // namespace

// Wires each Context member to its real effect; request_limits and refresh_limits keep the
// defaults set in the struct.
Context default_context() {
  Context ctx;
  ctx.auth_base = platform::auth_url();
  ctx.gateway = platform::gateway();
  ctx.now = [] { return Clock::now(); };
  ctx.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  ctx.err = errout::write;
  ctx.open_browser = open_in_browser;
  ctx.random = system_random;
  return ctx;
}

void open_in_browser(const std::string& url) {
  // Anything else could make xdg-open run a local file or a custom handler.
  if (!http::is_secure_or_loopback(url)) return;
  // The detached child gets no terminal streams, so xdg-open's output never mixes with the login
  // prompts printed to standard error.
  proc::SpawnOptions options;
  options.in = options.out = options.err = proc::Stream::DevNull;
  options.detach = true;
  auto pid = proc::spawn({"xdg-open", url}, options);
  if (!pid) return;
  // Reaped in the background: the login goes on without waiting for it.
  // Where no thread can be made, it is left for the process's end to reap.
  try {
    std::thread([p = *pid] { (void)proc::wait(p); }).detach();
  } catch (const std::system_error&) {
  }
}

Status login_with_device_flow(const Context& ctx) {
  // An unusable base URL, such as plain http to a remote host, fails here before any request is
  // sent.
  auto base = checked_base_url(ctx.auth_base);
  if (!base) return base.error();
  // The verifier stays local until the token poll; only its S256 challenge goes to the device
  // endpoint, so the provider can tie the two requests together.
  auto pkce = new_pkce_pair(ctx.random);
  if (!pkce) return pkce.error();

  FormReply reply = send_form(endpoint_url(*base, kDeviceEndpoint),
                              {{"client_id", kClientId},
                               {"scope", kScope},
                               {"code_challenge", pkce->challenge},
                               {"code_challenge_method", "S256"}},
                              ctx.request_limits);
  // A transport failure or non-success status fails here before the body is read, so an OAuth
  // error body on a 400 is reported only as its status.
  if (reply.error) return Error::wrap("requesting device code: ", *reply.error);
  auto device = parse_device_reply(reply.body);
  if (!device) return Error::wrap("decoding device response: ", device.error());
  // The body comes from the provider, so it is cut and stripped of control characters before it is
  // quoted.
  if (device->device_code.empty()) {
    return Error("device endpoint returned no device_code (body: " + terminal_safe(cut_body(reply.body)) +
                 ")");
  }
  // A negative interval would turn the polling into a tight request loop.
  if (device->interval <= 0) device->interval = 5;

  // Only the short verification URI and the user code are printed; the complete URI with the code
  // embedded goes to the browser.
  ctx.err("\nTo continue, visit:\n  " + terminal_safe(device->verification_uri) +
          "\n\nAnd enter the code:\n  " + terminal_safe(device->user_code) + "\n\n");
  ctx.open_browser(device->verification_uri_complete);
  ctx.err("Waiting for you to complete login in the browser...\n");

  // Returns only once a token is granted or the poll gives up; nothing is stored before that, so a
  // failed login leaves the config untouched.
  auto token = poll_device_token(ctx, *base, *device, pkce->verifier);
  if (!token) return token.error();
  // A device login carries no service-account pair, so the empty id and secret blank any stored
  // pair.
  return persist_login(ctx, *token, Method::User, "", "");
}

Result<TokenReply> poll_device_token(const Context& ctx, const std::string& base, const DeviceReply& device,
                                     const std::string& verifier) {
  // The deadline is fixed once from expires_in; an expires_in of 0 makes the first check fail, so
  // no request is sent and nothing is slept.
  const auto deadline =
      ctx.now() + std::chrono::seconds(std::clamp<int64_t>(device.expires_in, 0, kMaxSeconds));
  auto interval = std::chrono::seconds(std::clamp<int64_t>(device.interval, 0, kMaxSeconds));
  const std::string url = endpoint_url(base, kTokenEndpoint);
  // Each round checks the deadline, sleeps, then polls. With interval 5 and replies pending,
  // slow_down, pending, success, the sleeps are 5, 5, 10, 10, because slow_down raises every later
  // wait by 5 s.
  for (;;) {
    if (ctx.now() >= deadline) return Error("device code expired before login completed");
    ctx.sleep(interval);
    FormReply reply = send_form(url,
                                {{"grant_type", kDeviceGrant},
                                 {"device_code", device.device_code},
                                 {"client_id", kClientId},
                                 {"code_verifier", verifier}},
                                ctx.request_limits);
    TokenReply token;
    // A body that does not parse leaves token empty, so the reply falls through to the error
    // checks below.
    if (auto parsed = parse_token_reply(reply.body)) token = *parsed;
    // A token counts only on a successful reply; a 403 that carries an access_token still fails.
    if (!reply.error && !token.access_token.empty()) return token;
    // Without an OAuth error field, the HTTP failure itself is returned, or the odd body is quoted
    // when the status was a success.
    if (token.error.empty()) {
      if (reply.error) return *reply.error;
      return Error("unexpected token response: " + terminal_safe(cut_body(reply.body)));
    }
    // OAuth error codes are read whatever the HTTP status, so a 400 carrying slow_down or
    // authorization_pending keeps the polling going.
    if (token.error == "slow_down") {
      interval += std::chrono::seconds(5);
      continue;
    }
    if (token.error == "authorization_pending") continue;
    // Any other error code ends the poll; a missing description leaves the dash followed by
    // nothing.
    return Error("login failed: " + terminal_safe(token.error) + " \u2014 " +
                 terminal_safe(token.error_description));
  }
}

Status login_with_service_account(const Context& ctx, const std::string& id, const std::string& secret) {
  auto base = checked_base_url(ctx.auth_base);
  if (!base) return Error::wrap("service account login: ", base.error());
  // One request with the caller's id and secret, with no polling and no PKCE.
  FormReply reply =
      send_form(endpoint_url(*base, kTokenEndpoint),
                {{"client_id", id}, {"client_secret", secret}, {"grant_type", "client_credentials"}},
                ctx.request_limits);
  // Checked before the body, so a 401 reports only "HTTP 401", not the OAuth error in its body.
  if (reply.error) return Error::wrap("service account login: ", *reply.error);
  auto token = parse_token_reply(reply.body);
  if (!token) return Error::wrap("decoding token response: ", token.error());
  // The pair is passed on and stored, so a later refresh can ask for a new token with client
  // credentials.
  if (!token->access_token.empty()) return persist_login(ctx, *token, Method::ServiceAccount, id, secret);
  if (!token->error.empty()) {
    return Error("service account login failed: " + terminal_safe(token->error) + " \u2014 " +
                 terminal_safe(token->error_description));
  }
  return Error("service account login failed (body: " + terminal_safe(cut_body(reply.body)) + ")");
}

Status persist_login(const Context& ctx, const TokenReply& token, Method method, const std::string& sa_id,
                     const std::string& sa_secret) {
  // Claims are decoded before anything is written, so an access token that is not a JWT fails with
  // the document unchanged.
  auto claims = decode_jwt_claims(token.access_token);
  if (!claims) return Error::wrap("decoding access token: ", claims.error());
  const Org org = extract_org(*claims);
  // A missing organization only draws a warning; the org keys are still written as empty text,
  // replacing any earlier org.
  if (org.id.empty()) {
    ctx.err("Warning: token had no organization claim. Some commands may fail until an org is assigned.\n");
  }

  namespace u = unified;
  YAML::Node global = yaml::mapping();
  global[u::kToken] = yaml::text(token.access_token);
  global[u::kTokenExpiresAt] =
      yaml::integer(unix_now(ctx) + std::clamp<int64_t>(token.expires_in, -kMaxSeconds, kMaxSeconds));
  global[u::kAuthMethod] = yaml::text(method_name(method));
  global[u::kOrgId] = yaml::text(org.id);
  global[u::kOrgName] = yaml::text(org.name);
  global[u::kApiEndpoint] = yaml::text(ctx.gateway);
  // Without a new refresh token the key is left out of the merge, so a service-account login keeps
  // whatever refresh token was stored.
  if (!token.refresh_token.empty()) global[u::kRefreshToken] = yaml::text(token.refresh_token);
  YAML::Node lumbra = yaml::mapping();
  lumbra[u::kGatewayHost] = yaml::text(ctx.gateway);
  const bool sa = method == Method::ServiceAccount;
  // A user login writes an empty id and secret, blanking an earlier service-account pair that the
  // merge would otherwise keep.
  lumbra[u::kServiceAccountId] = yaml::text(sa ? sa_id : "");
  lumbra[u::kServiceAccountSecret] = yaml::text(sa ? sa_secret : "");
  YAML::Node partial = yaml::mapping();
  partial[u::kGlobal] = global;
  partial[u::kLumbra] = lumbra;

  // merge_sections keeps the keys this login does not set, such as other settings in the lumbra
  // section.
  auto stored = u::update_config([&](u::Document& doc) -> Result<u::Edit> {
    u::merge_sections(doc.root, partial);
    // A user login without a refresh token must not leave an earlier user's
    // refresh token behind: the next refresh would switch back to that user.
    if (!sa && token.refresh_token.empty()) {
      if (YAML::Node global = yaml::get_map(doc.root, u::kGlobal); global.IsDefined())
        global.remove(u::kRefreshToken);
    }
    return u::Edit::Write;
  });
  // A returned error means the write failed; the "Logged in as" line below is then never printed.
  if (stored) return Error::wrap("writing config: ", *stored);

  std::string name = "service account";
  // Only a user login is named, by its preferred_username, and only when that claim is a string;
  // an empty string is printed as it is, and a user without the claim reads as "service account".
  if (!sa) {
    auto it = claims->find("preferred_username");
    if (it != claims->end() && it->is_string()) name = it->get<std::string>();
  }
  std::string line = "Logged in as " + terminal_safe(name);
  // The org part is left off when the token had no organization name.
  if (!org.name.empty()) line += " (org: " + terminal_safe(org.name) + ")";
  ctx.err(line + "\n");
  return {};
}

}  // namespace rz::shell::auth
