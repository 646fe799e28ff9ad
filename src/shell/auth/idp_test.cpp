/*
 * Checks the identity-provider helpers against fixed inputs and exact error texts: URL building
 * and base checks, JWT payload decoding, organisation lookup, PKCE, reply parsing and text
 * trimming. FakeIdp::jwt builds a well-formed token, and hand-written tokens pair a fixed header
 * with chosen payloads. Error cases compare the full message, so changing a helper's wording
 * breaks these tests. The only randomness is system_random in the PKCE test.
 */
#include "shell/auth/idp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fakes/idp.h"

namespace rz::shell::auth {
namespace {

using fakes::FakeIdp;
using testing::HasSubstr;

TEST(EndpointUrl, RealmPathAndBaseChecks) {
  EXPECT_EQ(endpoint_url("https://id.example", "auth/device"),
            "https://id.example/realms/tavri/protocol/openid-connect/auth/device");
  EXPECT_EQ(checked_base_url("https://id.example/").value(), "https://id.example");
  // Plain http passes only because the host is loopback; the next case, a named host, fails.
  EXPECT_EQ(checked_base_url("http://127.0.0.1:8080").value(), "http://127.0.0.1:8080");
  auto plain = checked_base_url("http://id.example");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().text(),
            "identity provider URL \"http://id.example\" must use https (plain http is accepted only for a "
            "loopback host)");
}

TEST(DecodeJwtClaims, PayloadAsAnOrderedObject) {
  struct Case {
    std::string token;
    std::string error;  // empty: decodes
  };
  const std::string header = "eyJhbGciOiJub25lIn0";
  // An empty error marks a token that must decode; otherwise the exact error text is expected.
  const Case cases[] = {
      {FakeIdp::jwt({{"preferred_username", "ann"}}), ""},
      {header + ".eyJhIjoxfQ", ""},  // two parts are enough
      {"no-dots-here", "not a JWT"},
      {"", "not a JWT"},
      {header + ".eyJhIjoxfQ==.sig", "illegal base64 data at input byte 10"},
      {header + ".e$J.sig", "illegal base64 data at input byte 1"},
      {header + ".WzEsMl0.sig", "cannot read a JSON array as an object"},  // [1,2]
      {header + ".bnVsbA.sig", "cannot read a JSON null as an object"},    // null
      {header + ".e30K.sig", ""},                                          // {} and a newline
  };
  for (const auto& c : cases) {
    auto claims = decode_jwt_claims(c.token);
    if (c.error.empty()) {
      EXPECT_TRUE(claims.ok()) << c.token << ": " << claims.error().text();
    } else {
      ASSERT_FALSE(claims.ok()) << c.token;
      EXPECT_EQ(claims.error().text(), c.error) << c.token;
    }
  }
  // Only "parse error" is pinned, not the parser's full wording.
  auto bad_json = decode_jwt_claims(header + ".eyJh.sig");  // {"a
  ASSERT_FALSE(bad_json.ok());
  EXPECT_THAT(bad_json.error().text(), HasSubstr("parse error"));
}

TEST(ExtractOrg, FirstSuitableMemberInDocumentOrder) {
  struct Case {
    const char* claims;
    const char* id;
    const char* name;
  };
  for (const auto& c : {
           // Zeta before Alpha shows document order, not sorted order. Members without a text id
           // are skipped, an empty id still counts, and the non-ASCII name lowers only where the
           // C.UTF-8 locale exists.
           Case{R"({"organization":{"Acme":{"id":"o1"}}})", "o1", "acme"},
           Case{R"({"organization":{"Zeta":{"id":"z"},"Alpha":{"id":"a"}}})", "z", "zeta"},
           Case{R"({"organization":{"NoId":{},"Num":{"id":5},"List":["x"],"Good":{"id":"g"}}})", "g", "good"},
           Case{R"({"organization":{"Empty":{"id":""}}})", "", "empty"},
           Case{R"({"organization":{"ÉCOLE Δİ":{"id":"e"}}})", "e", "école δi"},
           Case{R"({"organization":["Acme"]})", "", ""},
           Case{R"({"organization":"Acme"})", "", ""},
           Case{R"({})", "", ""},
       }) {
    Org org = extract_org(nlohmann::ordered_json::parse(c.claims));
    EXPECT_EQ(org.id, c.id) << c.claims;
    EXPECT_EQ(org.name, c.name) << c.claims;
  }
}

TEST(Pkce, VerifierAndChallengeAreUnpaddedBase64Url) {
  auto pair = new_pkce_pair(system_random);
  ASSERT_TRUE(pair.ok());
  // 32 random bytes give 43 unpadded characters, and a SHA-256 digest is also 32 bytes.
  EXPECT_EQ(pair->verifier.size(), 43u);
  EXPECT_EQ(pair->challenge.size(), 43u);
  EXPECT_EQ(
      pair->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // Two fresh draws are expected to differ; equal ones would point to a fixed source.
  EXPECT_NE(new_pkce_pair(system_random)->verifier, pair->verifier);
  // The example pair of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The base64url of these bytes must equal the verifier checked just above.
  const unsigned char rfc_bytes[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                     125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                     191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  EXPECT_EQ(base64url(rfc_bytes), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

TEST(Pkce, RandomSourceFailure) {
  // A failing source must surface with the "generating PKCE: " prefix.
  auto pair = new_pkce_pair([](std::span<unsigned char>) -> Status { return Error("no entropy"); });
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().text(), "generating PKCE: no entropy");
}

TEST(Replies, TypedFieldsAndErrors) {
  auto device = parse_device_reply(
      R"({"device_code":"d","user_code":"U-1","verification_uri":"v","verification_uri_complete":"vc",)"
      R"("expires_in":600,"interval":2,"extra":[1]})");
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->device_code, "d");
  EXPECT_EQ(device->user_code, "U-1");
  EXPECT_EQ(device->verification_uri_complete, "vc");
  EXPECT_EQ(device->expires_in, 600);
  EXPECT_EQ(device->interval, 2);

  struct Case {
    const char* body;
    const char* error;
  };
  // "null", an empty object and a null interval all parse, leaving the defaults.
  for (const auto& c : {Case{"null", ""}, Case{"{}", ""}, Case{R"({"interval":null})", ""},
                        Case{R"({"interval":"5"})", "field \"interval\": expected an integer, got string"},
                        Case{R"({"expires_in":1.5})", "field \"expires_in\": expected an integer, got 1.5"},
                        Case{R"({"device_code":7})", "field \"device_code\": expected text, got number"},
                        Case{"[]", "cannot read a JSON array as an object"}}) {
    auto r = parse_device_reply(c.body);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The parser's "[json.exception...]" tag must be stripped from the message.
  auto html = parse_token_reply("<html>");
  ASSERT_FALSE(html.ok());
  EXPECT_THAT(html.error().text(), HasSubstr("syntax error"));
  EXPECT_THAT(html.error().text(), testing::Not(HasSubstr("json.exception")));
  // A cut-off reply must not echo the token it was carrying.
  auto cut = parse_token_reply(R"({"access_token":"eyJsecret)");
  ASSERT_FALSE(cut.ok());
  // The excerpt that parse_error_text cuts would otherwise quote the token.
  EXPECT_THAT(cut.error().text(), testing::Not(HasSubstr("eyJsecret")));
}

TEST(Text, CutBodyAndTerminalSafety) {
  // 200 bytes is the boundary: exactly 200 come back unchanged.
  EXPECT_EQ(cut_body(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(cut_body(std::string(201, 'a')), std::string(200, 'a') + "...");
  // ESC, CR, LF, DEL and the two-byte C1 control are dropped, while the multi-byte "é" is kept.
  EXPECT_EQ(terminal_safe("ok \x1b[31mred\x1b[0m\r\nnext\x7f\xc2\x9b"
                          "2J caf\xc3\xa9"),
            "ok [31mred[0mnext2J caf\xc3\xa9");
}

}  // namespace
}  // namespace rz::shell::auth
