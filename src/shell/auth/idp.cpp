/*
 * Talks to the identity provider: it builds endpoint URLs, checks the base URL, posts forms, and
 * reads the JSON replies into typed structs. A shared parse path turns the body into an ordered
 * object and maps null to an empty object. The take_text and take_int helpers then copy known
 * keys, leaving a missing or null key at its default and rejecting a wrong type with an error that
 * names the field. Parser messages are trimmed so no quoted input (a token, perhaps) reaches the
 * user. It also decodes JWT claims without checking the signature, finds the organisation, and
 * makes the PKCE verifier and challenge from a supplied random source.
 */
#include "shell/auth/idp.h"

#include <locale.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <wctype.h>

#include <array>

#include "core/encoding.h"
#include "core/text.h"
#include "core/utf8.h"

namespace rz::shell::auth {
namespace {

using json = nlohmann::ordered_json;

// Every kind not listed, the numeric kinds among them, falls through to "number".
const char* json_type(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The parser's own text without its "[json.exception...] " tag, and without
// the excerpt of the input it quotes (part of a token could be in it).
std::string parse_error_text(const std::exception& e) {
  std::string what = e.what();
  // Strips a leading tag up to the first "] ", only when the text opens with '['.
  if (!what.empty() && what[0] == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what = what.substr(close + 2);
  }
  // Everything from the quoted excerpt to the end goes.
  if (auto quote = what.find("; last read:"); quote != std::string::npos) what.erase(quote);
  return terminal_safe(what);
}

Result<json> parse_object(std::string_view body) {
  json v;
  try {
    v = json::parse(body);
  } catch (const std::exception& e) {
    return Error(parse_error_text(e));
  }
  // A body of "null" reads as an empty object, so every field keeps its default; an empty body
  // still fails in the parser.
  if (v.is_null()) return json::object();
  if (!v.is_object()) return Error(std::string("cannot read a JSON ") + json_type(v) + " as an object");
  return v;
}

Status take_text(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing or null key leaves `out` untouched, so the struct's default stays.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string())
    return Error(std::string("field \"") + key + "\": expected text, got " + json_type(*it));
  out = it->get<std::string>();
  return {};
}

Status take_int(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 9223372036854775808, is rejected rather than
    // wrapped negative by get<int64_t>.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Error(std::string("field \"") + key + "\": number out of range");
    }
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_float())
    return Error(std::string("field \"") + key + "\": expected an integer, got " + it->dump());
  return Error(std::string("field \"") + key + "\": expected an integer, got " + json_type(*it));
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8_length(std::string_view s, size_t i) {
  uint32_t cp;
  return utf8::decode(s, i, cp);
}

// Lower case of every letter, not only the ASCII ones ("ÉCOLE" is "école"),
// whatever the user's locale. Bytes that are not UTF-8 stay as they are.
std::string lower_case(std::string_view s) {
  // Made once per process. If the locale cannot be made the handle is 0, and non-ASCII text is
  // then copied unchanged.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // ASCII is lowered by hand, so the result for it never depends on any locale.
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = utf8_length(s, i);
    if (n == 0 || utf8 == static_cast<locale_t>(0)) {
      const size_t keep = n == 0 ? 1 : n;
      out.append(s.substr(i, keep));
      i += keep;
      continue;
    }
    // The lead byte keeps 7-n payload bits (mask 0x1F for n=2, 0x0F for 3, 0x07 for 4). For "É"
    // (C3 89): 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x09 = 0xC9, which towlower_l maps to 0xE9,
    // "é".
    uint32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const auto lower = static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    // A mapping past the last code point keeps the original character.
    utf8::append(out, lower <= 0x10FFFF ? lower : cp);
    i += n;
  }
  return out;
}

}  // namespace

std::string endpoint_url(std::string_view base, std::string_view name) {
  return std::string(base) + "/realms/" + kRealm + "/protocol/openid-connect/" + std::string(name);
}

Result<std::string> checked_base_url(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!http::is_secure_or_loopback(base)) {
    return Error("identity provider URL \"" + terminal_safe(base) +
                 "\" must use https (plain http is accepted only for a loopback host)");
  }
  return base;
}

FormReply send_form(const std::string& url, const http::Fields& fields, http::Timeouts limits) {
  FormReply reply;
  auto res = http::post_form(url, fields, limits);
  if (!res) {
    reply.error = res.error();
    return reply;
  }
  reply.status = res->status;
  reply.body = std::move(res->body);
  // A non-2xx reply keeps its status and body so callers can read the provider's error JSON; for
  // example, 400 gives "HTTP 400".
  if (res->status < 200 || res->status > 299) reply.error = Error("HTTP " + std::to_string(res->status));
  return reply;
}

Result<DeviceReply> parse_device_reply(std::string_view body) {
  auto obj = parse_object(body);
  if (!obj) return obj.error();
  DeviceReply r;
  // The braced list runs every take_* call before the loop starts, so later fields may already be
  // filled; the error returned is the first in this list's order.
  for (auto st : {take_text(*obj, "device_code", r.device_code), take_text(*obj, "user_code", r.user_code),
                  take_text(*obj, "verification_uri", r.verification_uri),
                  take_text(*obj, "verification_uri_complete", r.verification_uri_complete),
                  take_int(*obj, "expires_in", r.expires_in), take_int(*obj, "interval", r.interval)}) {
    if (st) return *st;
  }
  return r;
}

Result<TokenReply> parse_token_reply(std::string_view body) {
  auto obj = parse_object(body);
  if (!obj) return obj.error();
  TokenReply r;
  for (auto st :
       {take_text(*obj, "access_token", r.access_token), take_text(*obj, "refresh_token", r.refresh_token),
        take_int(*obj, "expires_in", r.expires_in), take_text(*obj, "token_type", r.token_type),
        take_text(*obj, "error", r.error), take_text(*obj, "error_description", r.error_description)}) {
    // Returns the first error in list order, although every field was read first.
    if (st) return *st;
  }
  return r;
}

std::string cut_body(std::string_view body) {
  // The cut counts bytes, so 201 bytes become 200 plus "...".
  if (body.size() <= 200) return std::string(body);
  return std::string(body.substr(0, 200)) + "...";
}

std::string terminal_safe(std::string_view text) { return text::terminal_safe(text, text::Controls::Drop); }

Result<nlohmann::ordered_json> decode_jwt_claims(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return Error("not a JWT");
  std::string_view payload = token.substr(dot + 1);
  // Takes the part between the first and second dots; with no second dot, find gives npos and the
  // whole rest is kept.
  payload = payload.substr(0, payload.find('.'));
  auto raw = encoding::decode_base64url(payload);
  if (!raw) return raw.error();
  json claims;
  try {
    claims = json::parse(*raw);
  } catch (const std::exception& e) {
    return Error(parse_error_text(e));
  }
  if (!claims.is_object())
    return Error(std::string("cannot read a JSON ") + json_type(claims) + " as an object");
  return claims;
}

Org extract_org(const nlohmann::ordered_json& claims) {
  auto it = claims.find("organization");
  // A missing claim, or an "organization" that is not an object, gives an empty Org.
  if (it == claims.end() || !it->is_object()) return {};
  for (const auto& [name, value] : it->items()) {
    if (!value.is_object()) continue;
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) continue;
    // Object iteration follows document order because the json is ordered, so "first" means first
    // in the text. Only the key is lower-cased, not the id.
    return {id->get<std::string>(), lower_case(name)};
  }
  return {};
}

std::string base64url(std::span<const unsigned char> data) {
  return encoding::base64url(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Status system_random(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return Error("the system random source failed");
  return {};
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

Result<Pkce> new_pkce_pair(const RandomSource& random) {
  // 32 bytes are 256 bits, so unpadded base64url gives ceil(256 / 6) = 43 characters.
  std::array<unsigned char, 32> bytes{};
  // The source's error comes back with a "generating PKCE: " prefix.
  if (auto err = random(bytes)) return Error::wrap("generating PKCE: ", *err);
  Pkce p;
  p.verifier = base64url(bytes);
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

}  // namespace rz::shell::auth
