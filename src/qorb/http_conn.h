#pragma once
// The storage tree's RPC connection: each unary call of the six storage
// stubs becomes one HTTP request with a JSON body to the storage API.
//
// A call, in order:
//   1. the full method name is looked up, exactly (case included), among the
//      services' own names and the older "/tavri.qorb.QorbService/<Name>"
//      ones; an unknown name fails with "HTTP mapping not implemented for
//      <name>" and nothing is sent;
//   2. the path is built from the route's template, each value taken from
//      the request field of that name and percent-encoded (escape_path_value);
//      a value, or a segment of an object key, that is exactly "." or ".."
//      fails with `invalid path value for <field>: "<value>"`;
//   3. GET and DELETE routes send the request's other set fields as query
//      parameters (query_string) and no body; POST and PATCH send the whole
//      request in protobuf JSON (compact, lowerCamelCase, defaults left
//      out); the PUTs of policy and CORS send their one field;
//   4. headers: "Authorization: Bearer <token>" and "x-organization-id"
//      when not empty (a value holding CR, LF or NUL fails the call before
//      sending), "Content-Type: application/json" always;
//   5. the URL is the endpoint followed by the path, verbatim;
//   6. a client failure is returned as the HTTP client words it
//      (`Get "<url>": <reason>`, "context deadline exceeded" for a deadline
//      passed before or during the call);
//   7. status 400 or more fails with "HTTP <code>: <body>", the reply
//      untouched, the body cut after kMaxErrorBody bytes (then "..."
//      follows); otherwise an empty body succeeds with the reply as given,
//      else the body is read as protobuf JSON (unknown fields ignored), then
//      as record JSON; both failing gives "failed to unmarshal response:
//      <first error, one line>, body: <body>", the body cut as above.
// A reply body is held whole, so it is bounded: one announcing or bringing
// more than kMaxApiReply fails with `Get "<url>": reply body larger than
// 64 MiB` before it fills memory.
// No retries. Immutable after construction: any number of threads may call
// at once; connections are reused through the HTTP client's pool.
#include <google/protobuf/message.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "rpc/unary_conn.h"

namespace rz::qorb {

// The most a reply of the API may hold: far above the largest listing a page
// gives.
inline constexpr size_t kMaxApiReply = size_t{64} << 20;
// The most of an error reply's body kept for its message (the API's and the
// object requests' alike).
inline constexpr size_t kMaxErrorBody = size_t{1} << 20;

class HttpConn final : public rpc::UnaryConn {
 public:
  // `endpoint` is a base URL with its scheme ("https://host:443"); an empty
  // token or organisation id leaves its header out. `max_reply` bounds a
  // reply's body (tests make it small).
  HttpConn(std::string endpoint, std::string token, std::string org_id, size_t max_reply = kMaxApiReply);

  Status Invoke(rpc::UnaryCallContext& ctx, std::string_view full_method,
                const google::protobuf::Message& request, google::protobuf::Message* reply) override;

  // Always "streaming not supported over HTTP".
  Result<std::unique_ptr<rpc::ClientStream>> NewStream(rpc::UnaryCallContext& ctx,
                                                       std::string_view full_method) override;

  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  std::string token_;
  std::string org_id_;
  size_t max_reply_;
};

// The route a full method name takes: verb, path template ("{field}"
// placeholders) and body ("" none, "*" the whole request, or the name of the
// one request field sent). nullopt for a name the table does not hold.
struct RouteInfo {
  std::string verb;
  std::string path;
  std::string body;
  bool operator==(const RouteInfo&) const = default;
};
std::optional<RouteInfo> route_info(std::string_view full_method);

// Where a slash in a path value goes.
enum class Slashes { Escape, Keep };

// Every byte outside A-Z a-z 0-9 "-" "." "_" "~" (and "/" with Keep) as
// "%XX", upper-case hex.
std::string escape_path_value(std::string_view value, Slashes slashes = Slashes::Escape);

// Fails with `invalid path value for <field>: "<value>"` when `value` is
// "." or "..", or (with Keep) when one of its "/"-separated segments is.
Status check_path_value(std::string_view field, std::string_view value, Slashes slashes);

// The query of a GET or DELETE request: the set fields of `request` other
// than the top-level ones named in `bound`, as "a=1&b.c=x" (no "?"); empty
// when there are none. Nested fields join their snake_case names with ".",
// a list repeats its name, a map gives "name[key]=value", enums go by name,
// bools as true/false, bytes in base64; values and map keys percent-encoded
// like path values.
std::string query_string(const google::protobuf::Message& request, const std::vector<std::string>& bound);

}  // namespace rz::qorb
