#pragma once
// The identity provider as the login, refresh and logout see it: endpoint
// URLs, the form POST, the JSON replies, the access token's claims and the
// PKCE pair of the device flow.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "rpc/http.h"

namespace rz::shell::auth {

inline constexpr const char* kClientId = "tavri-cli";
inline constexpr const char* kRealm = "tavri";
inline constexpr const char* kDeviceEndpoint = "auth/device";
inline constexpr const char* kTokenEndpoint = "token";
inline constexpr const char* kRevokeEndpoint = "revoke";

// base + "/realms/tavri/protocol/openid-connect/" + name.
std::string endpoint_url(std::string_view base, std::string_view name);

// The identity provider's base URL without a trailing slash. Fails when it
// would send credentials in the clear: plain http is accepted only for a
// loopback host.
Result<std::string> checked_base_url(std::string base);

// The result of a form POST: the body, and an error when the request could
// not be sent ("Post ...: <reason>") or the status was not 2xx ("HTTP <n>",
// the body is then still given).
struct FormReply {
  std::string body;
  Status error;
  long status = 0;
};
FormReply send_form(const std::string& url, const http::Fields& fields, http::Timeouts limits);

// The device authorization reply. Other keys are ignored.
struct DeviceReply {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;
  int64_t interval = 0;
};
// The token endpoint's reply. Other keys are ignored.
struct TokenReply {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  std::string token_type;
  std::string error;
  std::string error_description;
};
// Parse a reply body. A body that is not JSON, not an object (null counts
// as empty), or holds a known key of the wrong type is an error.
Result<DeviceReply> parse_device_reply(std::string_view body);
Result<TokenReply> parse_token_reply(std::string_view body);

// The first 200 bytes of a reply body plus "..." when it is longer.
std::string cut_body(std::string_view body);

// `text` without terminal control characters (C0, DEL and C1, line breaks
// too) and with invalid UTF-8 as U+FFFD, so text of the provider cannot move
// the cursor or change colours when echoed on one line.
std::string terminal_safe(std::string_view text);

// The payload of a JWT (signature not checked) as a JSON object that keeps
// member order. Errors: "not a JWT", a base64url error, a JSON error.
Result<nlohmann::ordered_json> decode_jwt_claims(std::string_view token);

// The organisation of the claims: the first member of the "organization"
// object whose value is an object with a text "id"; the name is the
// member's key in lower case. Both empty when there is none.
struct Org {
  std::string id;
  std::string name;
};
Org extract_org(const nlohmann::ordered_json& claims);

// PKCE (S256): a verifier of 32 random bytes in unpadded base64url (43
// characters) and the unpadded base64url SHA-256 of it.
using RandomSource = std::function<Status(std::span<unsigned char> out)>;
Status system_random(std::span<unsigned char> out);
struct Pkce {
  std::string verifier;
  std::string challenge;
};
Result<Pkce> new_pkce_pair(const RandomSource& random);
std::string pkce_challenge(std::string_view verifier);

std::string base64url(std::span<const unsigned char> data);

}  // namespace rz::shell::auth
