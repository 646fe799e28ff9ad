/*
 * Turns unary calls on the storage services into single HTTP requests, using a fixed table that
 * maps each full method name to a verb, a path template and a body kind. routes() builds a lookup
 * map from that table once, keyed by each service's own name and, where a row gives one, by the
 * older single-service name. Invoke looks up the route and fills the path placeholders from
 * request string fields through build_path. It then either turns the remaining set fields into a
 * query string through append_fields or prints the request, or one field of it, as JSON. Finally
 * it adds headers, performs the request and decodes the reply through decode_reply. route_info
 * reads the same map, and the only shared state is that map, which is never changed after it is
 * built.
 */
#include "qorb/http_conn.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "cli/value_text.h"
#include "core/encoding.h"
#include "rpc/http.h"
#include "rpc/record_json.h"

namespace rz::qorb {
namespace {

namespace pb = google::protobuf;

// What a route sends as its body.
enum class Body {
  None,     // GET and DELETE: the request's other fields go into the query
  Request,  // the whole request
  Field,    // one message field of the request (Route::body_field)
};

// Each "{name}" in path is filled by build_path from the request's string field of that same name,
// and body_field is read only when body is Body::Field.
struct Route {
  std::string_view verb;
  std::string_view path;  // "{field}" placeholders
  Body body = Body::None;
  std::string_view body_field;
};

// One row can produce two map keys, the service's own name and, when older is not empty, the older
// service's name, and both point at the same Route.
struct Row {
  std::string_view service;  // package-qualified
  std::string_view method;
  std::string_view older;  // name under the single older service; empty: none
  Route route;
};

constexpr std::string_view kStorage = "tavri.qorb.storage.v1.StorageService";
constexpr std::string_view kSource = "tavri.qorb.source.v1.SourceService";
constexpr std::string_view kIngest = "tavri.qorb.ingest.v1.IngestService";
constexpr std::string_view kPipeline = "tavri.qorb.pipeline.v1.PipelineService";
constexpr std::string_view kTables = "tavri.qorb.tables.v1.TableService";
constexpr std::string_view kVector = "tavri.qorb.vector.v1.VectorService";
// Older names are keyed by a row's older member, which can differ from method: the VectorService
// Search row is also reached as "/tavri.qorb.QorbService/VectorSearch".
constexpr std::string_view kOlderService = "tavri.qorb.QorbService";

// Short aliases keep each table row on one line; Body::Field is written out in full where it is
// used.
constexpr Body R = Body::Request;
constexpr Body N = Body::None;

// clang-format off
constexpr Row kRows[] = {
    {kStorage, "CreateBucket", "CreateBucket", {"POST", "/admin/buckets", R}},
    {kStorage, "GetBucket", "GetBucket", {"GET", "/admin/buckets/{name}", N}},
    {kStorage, "ListBuckets", "ListBuckets", {"GET", "/admin/buckets", N}},
    {kStorage, "UpdateBucket", "UpdateBucket", {"PATCH", "/admin/buckets/{name}", R}},
    {kStorage, "DeleteBucket", "DeleteBucket", {"DELETE", "/admin/buckets/{name}", N}},
    {kStorage, "ListObjects", "ListObjects", {"GET", "/{bucket}/objects", N}},
    {kStorage, "GetObjectInfo", "GetObjectInfo", {"GET", "/{bucket}/objects/{key}/info", N}},
    {kStorage, "DeleteObject", "DeleteObject", {"DELETE", "/{bucket}/objects/{key}", N}},
    {kStorage, "GetObjectUrl", "GetObjectUrl", {"GET", "/{bucket}/objects/{key}/url", N}},
    // Routed by the service's own declared rules; no older names.
    {kStorage, "SetBucketPolicy", "", {"PUT", "/admin/buckets/{name}/policy", Body::Field, "policy"}},
    {kStorage, "GetBucketPolicy", "", {"GET", "/admin/buckets/{name}/policy", N}},
    {kStorage, "DeleteBucketPolicy", "", {"DELETE", "/admin/buckets/{name}/policy", N}},
    {kStorage, "PutBucketCors", "", {"PUT", "/admin/buckets/{name}/cors", Body::Field, "cors_configuration"}},
    {kStorage, "GetBucketCors", "", {"GET", "/admin/buckets/{name}/cors", N}},
    {kStorage, "DeleteBucketCors", "", {"DELETE", "/admin/buckets/{name}/cors", N}},

    {kSource, "CreateSource", "CreateSource", {"POST", "/{bucket}/sources", R}},
    {kSource, "GetSource", "GetSource", {"GET", "/{bucket}/sources/{source_id}", N}},
    {kSource, "ListSources", "ListSources", {"GET", "/{bucket}/sources", N}},
    {kSource, "UpdateSource", "UpdateSource", {"PATCH", "/{bucket}/sources/{source_id}", R}},
    {kSource, "DeleteSource", "DeleteSource", {"DELETE", "/{bucket}/sources/{source_id}", N}},
    {kSource, "StoreCredential", "StoreCredential", {"POST", "/admin/credentials", R}},
    {kSource, "GetCredential", "GetCredential", {"GET", "/admin/credentials/{credential_id}", N}},
    {kSource, "ListCredentials", "ListCredentials", {"GET", "/admin/credentials", N}},
    {kSource, "DeleteCredential", "DeleteCredential", {"DELETE", "/admin/credentials/{credential_id}", N}},
    {kSource, "ValidateCredential", "ValidateCredential", {"POST", "/admin/credentials/{credential_id}/validate", R}},
    {kSource, "GetOAuthUrl", "GetOAuthUrl", {"POST", "/admin/oauth/authorize", R}},
    {kSource, "ExchangeOAuthCode", "ExchangeOAuthCode", {"POST", "/admin/oauth/token", R}},
    {kSource, "RefreshOAuthToken", "RefreshOAuthToken", {"POST", "/admin/credentials/{credential_id}/refresh", R}},

    {kIngest, "CreateRule", "CreateRule", {"POST", "/{bucket}/rules", R}},
    {kIngest, "GetRule", "GetRule", {"GET", "/{bucket}/rules/{rule_id}", N}},
    {kIngest, "ListRules", "ListRules", {"GET", "/{bucket}/rules", N}},
    {kIngest, "UpdateRule", "UpdateRule", {"PATCH", "/{bucket}/rules/{rule_id}", R}},
    {kIngest, "DeleteRule", "DeleteRule", {"DELETE", "/{bucket}/rules/{rule_id}", N}},
    {kIngest, "TriggerDiscovery", "TriggerDiscovery", {"POST", "/{bucket}/sources/{source_id}/discover", R}},
    {kIngest, "TriggerIngestion", "TriggerIngestion", {"POST", "/{bucket}/sources/{source_id}/ingest", R}},
    {kIngest, "GetSyncStatus", "GetSyncStatus", {"GET", "/{bucket}/sources/{source_id}/sync", N}},
    {kIngest, "GetIngestStatus", "GetIngestStatus", {"GET", "/{bucket}/ingest/jobs/{job_id}", N}},
    {kIngest, "ListIngestJobs", "ListIngestJobs", {"GET", "/{bucket}/ingest/jobs", N}},

    {kPipeline, "CreatePipeline", "CreatePipeline", {"POST", "/{bucket}/pipelines", R}},
    {kPipeline, "GetPipeline", "GetPipeline", {"GET", "/{bucket}/pipelines/{pipeline_id}", N}},
    {kPipeline, "ListPipelines", "ListPipelines", {"GET", "/{bucket}/pipelines", N}},
    {kPipeline, "UpdatePipeline", "UpdatePipeline", {"PATCH", "/{bucket}/pipelines/{pipeline_id}", R}},
    {kPipeline, "DeletePipeline", "DeletePipeline", {"DELETE", "/{bucket}/pipelines/{pipeline_id}", N}},
    {kPipeline, "ListTemplates", "ListTemplates", {"GET", "/admin/templates", N}},
    {kPipeline, "GetTemplate", "GetTemplate", {"GET", "/admin/templates/{template_id}", N}},

    {kTables, "EnableEngine", "EnableEngine", {"POST", "/{bucket}/tables/_engine", R}},
    {kTables, "GetEngine", "GetEngine", {"GET", "/{bucket}/tables/_engine", N}},
    {kTables, "DisableEngine", "DisableEngine", {"DELETE", "/{bucket}/tables/_engine", N}},
    {kTables, "CreateTable", "CreateTable", {"POST", "/{bucket}/tables", R}},
    {kTables, "ListTables", "ListTables", {"GET", "/{bucket}/tables", N}},
    {kTables, "GetTable", "GetTable", {"GET", "/{bucket}/tables/{table_name}", N}},
    {kTables, "DeleteTable", "DeleteTable", {"DELETE", "/{bucket}/tables/{table_name}", N}},
    {kTables, "AlterTable", "AlterTable", {"PATCH", "/{bucket}/tables/{table_name}/schema", R}},
    {kTables, "DescribeTable", "DescribeTable", {"GET", "/{bucket}/tables/{table_name}/describe", N}},
    {kTables, "ListPartitions", "ListPartitions", {"GET", "/{bucket}/tables/{table_name}/partitions", N}},
    {kTables, "Query", "Query", {"POST", "/{bucket}/tables/_query", R}},
    {kTables, "Insert", "Insert", {"POST", "/{bucket}/tables/{table_name}/insert", R}},
    {kTables, "Merge", "Merge", {"POST", "/{bucket}/tables/{table_name}/merge", R}},
    {kTables, "Update", "Update", {"POST", "/{bucket}/tables/{table_name}/update", R}},
    {kTables, "DeleteRows", "DeleteRows", {"POST", "/{bucket}/tables/{table_name}/delete-rows", R}},
    {kTables, "Optimize", "Optimize", {"POST", "/{bucket}/tables/{table_name}/optimize", R}},
    {kTables, "Vacuum", "Vacuum", {"POST", "/{bucket}/tables/{table_name}/vacuum", R}},
    {kTables, "Restore", "Restore", {"POST", "/{bucket}/tables/{table_name}/restore", R}},
    {kTables, "History", "History", {"GET", "/{bucket}/tables/{table_name}/history", N}},
    {kTables, "Compact", "Compact", {"POST", "/{bucket}/tables/{table_name}/_compact", R}},
    {kTables, "Materialize", "Materialize", {"POST", "/{bucket}/tables/{source_table}/materialize", R}},
    {kTables, "ListTemplates", "ListTableTemplates", {"GET", "/{bucket}/tables/_templates", N}},
    {kTables, "Execute", "Execute", {"POST", "/{bucket}/tables/_execute", R}},

    {kVector, "ConfigureEngine", "ConfigureVectorStore", {"POST", "/{bucket}/vector", R}},
    {kVector, "GetEngine", "GetVectorStoreConfig", {"GET", "/{bucket}/vector", N}},
    {kVector, "DeleteEngine", "DeleteVectorStore", {"DELETE", "/{bucket}/vector", N}},
    {kVector, "ListLumbraInstances", "ListLumbraInstances", {"GET", "/admin/lumbra-instances", N}},
    {kVector, "AddVectorCollection", "AddVectorCollection", {"POST", "/{bucket}/vector/collections", R}},
    {kVector, "ListCollections", "ListVectorCollections", {"GET", "/{bucket}/vector/collections", N}},
    {kVector, "GetCollection", "GetVectorCollection", {"GET", "/{bucket}/vector/collections/{collection_id}", N}},
    {kVector, "DeleteCollection", "DeleteVectorCollection", {"DELETE", "/{bucket}/vector/collections/{collection_id}", N}},
    {kVector, "Search", "VectorSearch", {"POST", "/{bucket}/search/vector", R}},
    // Routed by the service's own declared rules; no older names.
    {kVector, "AddVectorPipeline", "", {"POST", "/{bucket}/vector/pipelines", R}},
    {kVector, "ListTemplates", "", {"GET", "/{bucket}/vector/_templates", N}},
};
// clang-format on

// The health check exists only under the older service; its request is not read.
constexpr Route kHealth{"GET", "/health", Body::None};

using RouteMap = std::unordered_map<std::string, const Route*>;

// The lambda runs once, on the first call, under the language's thread-safe static initialisation.
// Keys look like "/tavri.qorb.tables.v1.TableService/Query", which is the full method string as
// Invoke receives it.
const RouteMap& routes() {
  static const RouteMap map = [] {
    RouteMap m;
    for (const Row& r : kRows) {
      // The map stores pointers into kRows, which has static storage, so the pointers stay valid
      // for the whole program.
      m.emplace("/" + std::string(r.service) + "/" + std::string(r.method), &r.route);
      if (!r.older.empty())
        m.emplace("/" + std::string(kOlderService) + "/" + std::string(r.older), &r.route);
    }
    // HealthCheck has no row of its own, so Invoke tells it apart by comparing the route's address
    // with &kHealth.
    m.emplace("/" + std::string(kOlderService) + "/HealthCheck", &kHealth);
    return m;
  }();
  return map;
}

}  // namespace

// Turns the Body kind into the header's string form: Request gives "*", Field gives the field name
// (for SetBucketPolicy, "policy"), and None gives "".
std::optional<RouteInfo> route_info(std::string_view full_method) {
  const auto found = routes().find(std::string(full_method));
  if (found == routes().end()) return std::nullopt;
  const Route& r = *found->second;
  const std::string body = r.body == Body::Request ? "*"
                           : r.body == Body::Field ? std::string(r.body_field)
                                                   : "";
  return RouteInfo{std::string(r.verb), std::string(r.path), body};
}

namespace {

// A missing, repeated or non-string field yields "", as does an unset string field. The
// placeholder then becomes an empty segment, and check_path_value accepts it.
std::string string_field(const pb::Message& msg, std::string_view name) {
  const pb::FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(std::string(name));
  if (f == nullptr || f->is_repeated() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) return "";
  return msg.GetReflection()->GetString(msg, f);
}

// The route's path with its placeholders filled; `bound` gets their names.
Result<std::string> build_path(const Route& route, const pb::Message& request,
                               std::vector<std::string>& bound) {
  std::string path;
  std::string_view rest = route.path;
  while (!rest.empty()) {
    const size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      path += rest;
      break;
    }
    const size_t close = rest.find('}', open);
    path += rest.substr(0, open);
    // Tracing "/{bucket}/objects/{key}/info": the first pass appends "/" and binds bucket, and the
    // second appends "/objects/" and binds key. Once no brace remains, the tail "/info" is
    // appended as it stands.
    const std::string_view field = rest.substr(open + 1, close - open - 1);
    rest.remove_prefix(close + 1);
    // Only object keys span several segments.
    const Slashes slashes = field == "key" ? Slashes::Keep : Slashes::Escape;
    const std::string value = string_field(request, field);
    // The dot check runs on the raw value because escape_path_value leaves '.' unescaped, so a
    // value of ".." would otherwise reach the URL as a ".." segment.
    if (Status bad = check_path_value(field, value, slashes)) return std::move(*bad);
    path += escape_path_value(value, slashes);
    // The recorded names let query_string leave these fields out, so a value used in the path is
    // not sent again as a query parameter.
    bound.emplace_back(field);
  }
  return path;
}

// Error texts of protobuf's JSON parser may span lines (the input, a caret).
std::string first_line(std::string_view text) {
  // With no newline, nl is npos and substr keeps the whole text.
  const size_t nl = text.find('\n');
  return std::string(text.substr(0, nl));
}

// Protobuf JSON is tried first, and the reply is cleared and read as record JSON only if that
// fails. When both fail, the message quotes the protobuf parser's error, not the record reader's.
Status decode_reply(const std::string& body, pb::Message* reply) {
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const auto parsed = pb::util::JsonStringToMessage(body, reply, options);
  if (parsed.ok()) return {};
  // The service also answers with its records' own member names.
  reply->Clear();
  // A Status that tests false carries no error, so a successful record reading ends the call here
  // with success.
  if (!rpc::read_record_json(body, reply)) return {};
  // Cut as error pages are: a reply may be up to kMaxApiReply long, and all
  // of it would land on one error line.
  std::string text = "failed to unmarshal response: " + first_line(parsed.message().as_string()) + ", body: ";
  // append clamps the count to the body's length, so a short body is copied whole and nothing is
  // added after it.
  text.append(body, 0, kMaxErrorBody);
  if (body.size() > kMaxErrorBody) text += "...";
  return Error(std::move(text));
}

// "64 MiB" for whole mebibytes, else "<n> bytes".
std::string size_text(size_t bytes) {
  // 64 << 20 gives "64 MiB", 1048577 gives "1048577 bytes", and 0 gives "0 bytes" because it is
  // below kMiB.
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

bool valid_header_value(std::string_view v) {
  // The explicit length of 3 puts NUL into the searched set; a plain literal would end at the NUL
  // and search only for CR and LF.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// --- query parameters ---

std::string scalar_text(const pb::Message& msg, const pb::FieldDescriptor* f, int index) {
  // An index of -1 reads a singular field, and an index of 0 or more reads that element of a
  // repeated field. Message fields give "" because callers recurse into them instead.
  const pb::Reflection* r = msg.GetReflection();
  const bool rep = index >= 0;
  using T = pb::FieldDescriptor;
  // With no format given, to_chars gives the shortest text that reads back to the same value, so
  // 0.1 becomes "0.1" where std::to_string would give "0.100000".
  auto number = [](auto v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
  };
  switch (f->cpp_type()) {
    case T::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
    case T::CPPTYPE_INT64:
      return std::to_string(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f));
    case T::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
    case T::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
    case T::CPPTYPE_DOUBLE:
      return number(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
    case T::CPPTYPE_FLOAT:
      return number(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
    case T::CPPTYPE_BOOL:
      return (rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f)) ? "true" : "false";
    case T::CPPTYPE_ENUM: {
      const int v = rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f);
      // A number with no declared name falls back to its digits: an enum value of 7 with no entry
      // gives "7".
      const pb::EnumValueDescriptor* e = f->enum_type()->FindValueByNumber(v);
      return e != nullptr ? e->name() : std::to_string(v);
    }
    case T::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(msg, f, index) : r->GetString(msg, f);
      // Bytes fields share CPPTYPE_STRING with strings, so the declared type decides whether the
      // value is base64-encoded.
      return f->type() == T::TYPE_BYTES ? encoding::base64(s) : s;
    }
    case T::CPPTYPE_MESSAGE:
      break;
  }
  return "";
}

// Only the value is percent-encoded here. Names arrive already built, and map keys inside them are
// escaped by append_fields.
void add_param(std::string& query, const std::string& name, const std::string& value) {
  if (!query.empty()) query += '&';
  query += name;
  query += '=';
  query += escape_path_value(value);
}

void append_fields(std::string& query, const pb::Message& msg, const std::string& prefix,
                   const std::vector<std::string>* skip) {
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields returns only set fields, so proto3 scalars left at zero, empty or false never
  // appear in the query.
  msg.GetReflection()->ListFields(msg, &fields);  // the set ones, by number
  const pb::Reflection* r = msg.GetReflection();
  for (const pb::FieldDescriptor* f : fields) {
    // skip applies only at the top level, and recursive calls pass nullptr, so a nested field that
    // shares a bound field's name is still sent.
    if (skip != nullptr && std::find(skip->begin(), skip->end(), f->name()) != skip->end()) continue;
    const std::string name = prefix + f->name();
    if (f->is_map()) {
      const pb::FieldDescriptor* key_f = f->message_type()->map_key();
      const pb::FieldDescriptor* value_f = f->message_type()->map_value();
      // Entries by key: a map's own order is random per process, and the
      // same request must give the same target.
      std::vector<const pb::Message*> entries;
      for (int i = 0; i < r->FieldSize(msg, f); ++i) entries.push_back(&r->GetRepeatedMessage(msg, f, i));
      std::sort(entries.begin(), entries.end(), [key_f](const pb::Message* a, const pb::Message* b) {
        // Keys are compared as text, so integer keys 10 and 9 come out as "10" before "9".
        return scalar_text(*a, key_f, -1) < scalar_text(*b, key_f, -1);
      });
      for (const pb::Message* entry_ptr : entries) {
        const pb::Message& entry = *entry_ptr;
        // A map field labels holding env to prod gives the parameter "labels[env]=prod".
        const std::string entry_name = name + "[" + escape_path_value(scalar_text(entry, key_f, -1)) + "]";
        if (value_f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          // Message-valued entries expand under the bracketed name, so a field x of entry k gives
          // "m[k].x=...".
          append_fields(query, entry.GetReflection()->GetMessage(entry, value_f), entry_name + ".", nullptr);
        } else {
          add_param(query, entry_name, scalar_text(entry, value_f, -1));
        }
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          // Each element of a repeated message expands under the same prefix, so a name such as
          // items.id is repeated once per element.
          append_fields(query, r->GetRepeatedMessage(msg, f, i), name + ".", nullptr);
        }
      } else {
        append_fields(query, r->GetMessage(msg, f), name + ".", nullptr);
      }
    } else if (f->is_repeated()) {
      // A repeated scalar repeats its name, so tags of a and b give "tags=a&tags=b".
      for (int i = 0; i < r->FieldSize(msg, f); ++i) add_param(query, name, scalar_text(msg, f, i));
    } else {
      add_param(query, name, scalar_text(msg, f, -1));
    }
  }
}

}  // namespace

// With Escape, "a b/c" gives "a%20b%2Fc"; with Keep it gives "a%20b/c". A space is 0x20, so it
// becomes "%20".
std::string escape_path_value(std::string_view value, Slashes slashes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Iterating as unsigned char keeps c >> 4 within 0 to 15 for bytes of 0x80 and above, so every
  // kHex index stays in range.
  for (unsigned char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && slashes == Slashes::Keep);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// With Keep, "a/../b" fails on its middle segment. With Escape only the whole value is compared,
// so "a/.." passes because its slash is escaped. Empty segments, as in "a//b", pass either way.
Status check_path_value(std::string_view field, std::string_view value, Slashes slashes) {
  auto dots = [](std::string_view s) { return s == "." || s == ".."; };
  bool bad = dots(value);
  if (!bad && slashes == Slashes::Keep) {
    std::string_view rest = value;
    while (!bad) {
      const size_t slash = rest.find('/');
      // On the last segment slash is npos, and substr keeps the rest of the value.
      bad = dots(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (!bad) return {};
  return Error("invalid path value for " + std::string(field) + ": " + cli::value_text::quote(value));
}

std::string query_string(const pb::Message& request, const std::vector<std::string>& bound) {
  std::string query;
  append_fields(query, request, "", &bound);
  return query;
}

// The four members are only read after construction, which is what lets Invoke run on any number
// of threads at once.
HttpConn::HttpConn(std::string endpoint, std::string token, std::string org_id, size_t max_reply)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      org_id_(std::move(org_id)),
      max_reply_(max_reply) {}

// The order below is lookup, then path, then body or query, then headers, then send, then reply.
// Any failure before http::perform returns without sending anything.
Status HttpConn::Invoke(rpc::UnaryCallContext& ctx, std::string_view full_method, const pb::Message& request,
                        pb::Message* reply) {
  const auto& table = routes();
  const auto found = table.find(std::string(full_method));
  if (found == table.end()) return Error("HTTP mapping not implemented for " + std::string(full_method));
  const Route& route = *found->second;

  http::Request req;
  req.method = std::string(route.verb);
  std::vector<std::string> bound;
  // The health route has no placeholders and its request is never read, so the template is used as
  // it stands.
  if (&route != &kHealth) {
    auto path = build_path(route, request, bound);
    if (!path) return path.error();
    req.url = endpoint_ + *path;
  } else {
    req.url = endpoint_ + std::string(route.path);
  }

  switch (route.body) {
    case Body::None:
      if (&route != &kHealth) {
        // The "?" is added only when at least one field remains after the bound ones are skipped.
        if (std::string query = query_string(request, bound); !query.empty()) req.url += "?" + query;
      }
      break;
    case Body::Request:
    case Body::Field: {
      const pb::Message* body = &request;
      if (route.body == Body::Field) {
        const pb::FieldDescriptor* f =
            request.GetDescriptor()->FindFieldByName(std::string(route.body_field));
        // For an unset field, GetMessage returns the field type's default instance, so the body
        // prints as "{}".
        body = &request.GetReflection()->GetMessage(request, f);
      }
      const auto printed = pb::util::MessageToJsonString(*body, &req.body);
      if (!printed.ok()) return Error(std::string(printed.message()));
      break;
    }
  }

  // Both header values are checked before anything is sent, because a CR or LF would end the
  // header line early.
  if (!token_.empty()) {
    if (!valid_header_value(token_)) return Error("invalid header value for Authorization");
    req.headers.emplace_back("Authorization", "Bearer " + token_);
  }
  if (!org_id_.empty()) {
    if (!valid_header_value(org_id_)) return Error("invalid header value for x-organization-id");
    req.headers.emplace_back("x-organization-id", org_id_);
  }
  // Content-Type is set on every request, including GET and DELETE requests that carry no body.
  req.headers.emplace_back("Content-Type", "application/json");
  req.deadline = ctx.deadline();
  // The callback captures ctx by reference, so it must not be kept after this call returns.
  req.cancelled = [&ctx] { return ctx.cancelled(); };
  req.cancel_wakes = &ctx.cancel_wakes();
  // max_body bounds how much of the reply body is held, and max_body_text gives that bound as
  // size_text words it, such as "64 MiB".
  req.max_body = max_reply_;
  req.max_body_text = size_text(max_reply_);
  req.max_error_body = kMaxErrorBody;

  auto res = http::perform(req);
  if (!res) return res.error();
  // An error status returns before the reply is touched, and body_cut marks a body shortened to
  // max_error_body with "...".
  if (res->status >= 400) {
    return Error("HTTP " + std::to_string(res->status) + ": " + res->body + (res->body_cut ? "..." : ""));
  }
  // This check comes after the request, so with a null reply the request is still sent and a
  // status of 400 or more still returns its own error first.
  if (reply == nullptr) return Error("reply is not a proto.Message");
  if (res->body.empty()) return {};
  return decode_reply(res->body, reply);
}

Result<std::unique_ptr<rpc::ClientStream>> HttpConn::NewStream(rpc::UnaryCallContext&, std::string_view) {
  return Error("streaming not supported over HTTP");
}

}  // namespace rz::qorb
