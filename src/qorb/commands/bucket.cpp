/*
 * Declares the bucket command group, with its policy and cors subgroups, and runs each leaf. Every
 * handler follows one path: take the printer and a client from the tree, build one request, make
 * one storage call under the run's call context, then print either the whole reply as JSON or one
 * line of text. A failed call goes through p.failure. The two set commands first read and strictly
 * decode a JSON document (read_document, decode_strict, check_lists) before any client is made, so
 * bad input sends nothing.
 */
#include "qorb/commands/bucket.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <istream>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/time_text.h"
#include "qorb/commands/shared.h"

namespace rz::qorb {
namespace {

namespace storage = tavri::qorb::storage::v1;

// protobuf's parser takes a lone value where a list belongs; a list field
// of these documents must hold an array (or null).
Status check_lists(const google::protobuf::Value& value, const google::protobuf::Descriptor& type) {
  // A value that is not an object (a list, string or number) has no fields to check at this level.
  if (!value.has_struct_value()) return {};
  for (const auto& [key, member] : value.struct_value().fields()) {
    // Keys are matched by lowerCamel name first and then by field name, so "objectCount" and
    // "object_count" both find the same field.
    const google::protobuf::FieldDescriptor* field = type.FindFieldByCamelcaseName(key);
    if (field == nullptr) field = type.FindFieldByName(key);
    // Unknown keys, map fields and nulls are left alone; the strict decode has already judged
    // them.
    if (field == nullptr || field->is_map() || member.has_null_value()) continue;
    // For example, {"x": {}} for a repeated field x decodes without complaint in protobuf but
    // fails here with "x: expected an array".
    if (field->is_repeated() && !member.has_list_value()) return Error(key + ": expected an array");
    // Scalar fields need no deeper check; only message fields are walked further.
    if (field->message_type() == nullptr) continue;
    if (!field->is_repeated()) {
      if (Status bad = check_lists(member, *field->message_type())) return bad;
      continue;
    }
    for (const auto& item : member.list_value().values()) {
      // Each element of a repeated message field is checked against the element type, so a wrongly
      // shaped list nested at any depth is found.
      if (Status bad = check_lists(item, *field->message_type())) return bad;
    }
  }
  return {};
}

// One document in protobuf's JSON mapping, strictly: unknown keys, wrong
// types and anything but one object fail. Field names and lowerCamel names
// are both accepted, enums by name or number.
Status decode_strict(const std::string& input, google::protobuf::Message* message) {
  // First pass: the real decode into the target message, whose errors come from protobuf itself.
  const auto parsed = google::protobuf::util::JsonStringToMessage(input, message);
  if (!parsed.ok()) {
    std::string text = parsed.message().as_string();
    // The parser's texts may continue with the input and a caret.
    return Error(text.substr(0, text.find('\n')));
  }
  // Second pass: the same text parsed into a generic Value to see its shape; if that parse fails,
  // the first decode's success stands.
  google::protobuf::Value tree;
  if (!google::protobuf::util::JsonStringToMessage(input, &tree).ok()) return {};
  return check_lists(tree, *message->GetDescriptor());
}

// What a document is called in the two failure lines of its set command.
struct DocumentNames {
  const char* reading;  // "Error reading <reading>: ..."
  const char* parsing;  // "Error parsing <parsing> JSON: ..."
};
// The policy uses one word for both lines; CORS reads as "Error reading CORS config: ..." but
// "Error parsing CORS JSON: ...".
constexpr DocumentNames kPolicyNames{"policy", "policy"};
constexpr DocumentNames kCorsNames{"CORS config", "CORS"};

// Reads the document named by --file ("-" or "": standard input) and
// decodes it; both failures print their own line. Nothing is sent either way.
template <class Document>
Result<Document> read_document(const Printer& p, std::istream& in, const std::string& file,
                               DocumentNames names) {
  // "-" or "" reads from `in`, which the callers take from the tree's standard input seam.
  auto input = files::read_path_or_stdin(file, in);
  if (!input) {
    // failure_line prints the given line itself, and the returned error carries that, so callers
    // return it without printing again.
    return p.failure_line(std::string("Error reading ") + names.reading + ": " + input.error().text() + "\n");
  }
  Document doc;
  if (Status bad = decode_strict(*input, &doc)) {
    return p.failure_line(std::string("Error parsing ") + names.parsing + " JSON: " + bad->text() + "\n");
  }
  return doc;
}

// ---- create ----

struct BucketCreateOptions {  // only what the command line said; rebuilt every run
  std::string name;
  std::string description;
};

Result<storage::Bucket> create_bucket(Client& c, const BucketCreateOptions& o) {
  storage::CreateBucketRequest req;
  req.set_name(o.name);
  // The description is always sent, as "" when the flag was not given.
  req.set_description(o.description);
  return c.storage().CreateBucket(c.call(), req);
}

Status run_bucket_create(const Tree& tree, const BucketCreateOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto bucket = create_bucket(*client, o);
  if (!bucket) return p.failure(bucket.error());
  // In JSON mode the whole reply is printed; otherwise only one confirmation line.
  if (p.json()) return p.full_json(*bucket);
  p.text("Bucket '" + bucket->name() + "' created successfully.\n");
  return {};
}

// ---- get ----

Result<storage::Bucket> get_bucket(Client& c, const std::string& name) {
  storage::GetBucketRequest req;
  req.set_name(name);
  return c.storage().GetBucket(c.call(), req);
}

Status run_bucket_get(const Tree& tree, const std::string& name) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto bucket = get_bucket(*client, name);
  if (!bucket) return p.failure(bucket.error());
  if (p.json()) return p.full_json(*bucket);
  // created_at is shown through time_text::unix_count_text.
  p.text("Name: " + bucket->name() + "\nDescription: " + bucket->description() +
         "\nCreated: " + time_text::unix_count_text(bucket->created_at()) + "\n");
  return {};
}

// ---- list ----

Result<storage::ListBucketsResponse> list_buckets(Client& c) {
  // A default request sets no paging fields, so only the first page comes back.
  return c.storage().ListBuckets(c.call(), storage::ListBucketsRequest());
}

// The name is padded to 20 columns and the description to 30, with one space between them.
std::string bucket_row(std::string_view name, std::string_view description) {
  return pad(name, 20) + " " + pad(description, 30) + "\n";
}

// One page: the reply's paging is neither shown nor followed.
Status run_bucket_list(const Tree& tree) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto list = list_buckets(*client);
  if (!list) return p.failure(list.error());
  if (p.json()) return p.full_json(*list);
  // header_row is applied to the header line only, not to the data rows.
  std::string text = header_row(bucket_row("NAME", "DESCRIPTION"));
  for (const storage::Bucket& b : list->buckets()) text += bucket_row(b.name(), b.description());
  p.text(text);
  return {};
}

// ---- delete ----

Result<storage::DeleteBucketResponse> delete_bucket(Client& c, const std::string& name) {
  storage::DeleteBucketRequest req;
  req.set_name(name);
  return c.storage().DeleteBucket(c.call(), req);
}

Status run_bucket_delete(const Tree& tree, const std::string& name) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  // The delete reply is discarded; only whether the call succeeded matters.
  if (auto done = delete_bucket(*client, name); !done) return p.failure(done.error());
  // The name shown is the one typed on the command line, not one taken from the reply.
  p.confirm("deleted", {{"name", name}}, "Bucket '" + name + "' deleted.\n");
  return {};
}

// ---- update ----

struct BucketUpdateOptions {
  std::string name;
  // Each set only when its flag was given, whatever its value.
  std::optional<std::string> description;
  // A quota of 0 given on the command line is still sent, because presence follows the flag, not
  // its value.
  std::optional<int64_t> storage_quota_bytes;
  std::optional<std::string> access_mode;  // as typed
};

Result<storage::Bucket> update_bucket(Client& c, const storage::UpdateBucketRequest& req) {
  return c.storage().UpdateBucket(c.call(), req);
}

// The access mode is checked before a client is made, so an invalid word fails without any call
// being made.
Status run_bucket_update(const Tree& tree, const BucketUpdateOptions& o) {
  Printer p = tree.printer();
  storage::UpdateBucketRequest req;
  req.set_name(o.name);
  if (o.description) req.set_description(*o.description);
  if (o.storage_quota_bytes) req.set_storage_quota_bytes(*o.storage_quota_bytes);
  if (o.access_mode) {
    auto mode = parse_access_mode(*o.access_mode);
    if (!mode) return p.failure(mode.error());
    req.set_access_mode(*mode);
  }
  auto client = tree.new_client();
  auto bucket = update_bucket(*client, req);
  if (!bucket) return p.failure(bucket.error());
  if (p.json()) return p.full_json(*bucket);
  p.text("Bucket '" + bucket->name() + "' updated.\n");
  return {};
}

// ---- policy ----

struct DocumentSetOptions {
  std::string name;
  std::string file;  // "-" or "": standard input
};

Result<storage::BucketPolicy> set_bucket_policy(Client& c, const std::string& name,
                                                storage::BucketPolicy policy) {
  storage::SetBucketPolicyRequest req;
  req.set_name(name);
  *req.mutable_policy() = std::move(policy);
  return c.storage().SetBucketPolicy(c.call(), req);
}

Status run_policy_set(const Tree& tree, const DocumentSetOptions& o) {
  Printer p = tree.printer();
  // read_document has already printed its failure line, so the error is returned as it is, not
  // passed through p.failure.
  auto policy = read_document<storage::BucketPolicy>(p, *tree.seams.in, o.file, kPolicyNames);
  if (!policy) return policy.error();
  auto client = tree.new_client();
  // The decoded document is moved into the request rather than copied.
  auto reply = set_bucket_policy(*client, o.name, std::move(*policy));
  if (!reply) return p.failure(reply.error());
  if (p.json()) return p.full_json(*reply);
  p.text("Policy set on bucket '" + o.name + "'.\n");
  return {};
}

Result<storage::BucketPolicy> get_bucket_policy(Client& c, const std::string& name) {
  storage::GetBucketPolicyRequest req;
  req.set_name(name);
  return c.storage().GetBucketPolicy(c.call(), req);
}

// The document itself in either mode.
Status run_policy_get(const Tree& tree, const std::string& name) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto policy = get_bucket_policy(*client, name);
  if (!policy) return p.failure(policy.error());
  // The policy is printed as JSON whatever the output format.
  return p.full_json(*policy);
}

Result<storage::DeleteBucketPolicyResponse> delete_bucket_policy(Client& c, const std::string& name) {
  storage::DeleteBucketPolicyRequest req;
  req.set_name(name);
  return c.storage().DeleteBucketPolicy(c.call(), req);
}

Status run_policy_delete(const Tree& tree, const std::string& name) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  // As with bucket delete, only success matters and the reply is dropped.
  if (auto done = delete_bucket_policy(*client, name); !done) return p.failure(done.error());
  p.confirm("deleted", {{"name", name}}, "Policy deleted on bucket '" + name + "'.\n");
  return {};
}

// ---- cors ----

Result<storage::BucketCorsConfiguration> put_bucket_cors(Client& c, const std::string& name,
                                                         storage::BucketCorsConfiguration cors) {
  storage::PutBucketCorsRequest req;
  req.set_name(name);
  *req.mutable_cors_configuration() = std::move(cors);
  return c.storage().PutBucketCors(c.call(), req);
}

Status run_cors_set(const Tree& tree, const DocumentSetOptions& o) {
  Printer p = tree.printer();
  auto cors = read_document<storage::BucketCorsConfiguration>(p, *tree.seams.in, o.file, kCorsNames);
  if (!cors) return cors.error();
  auto client = tree.new_client();
  auto reply = put_bucket_cors(*client, o.name, std::move(*cors));
  if (!reply) return p.failure(reply.error());
  if (p.json()) return p.full_json(*reply);
  p.text("CORS config set on bucket '" + o.name + "'.\n");
  return {};
}

Result<storage::BucketCorsConfiguration> get_bucket_cors(Client& c, const std::string& name) {
  storage::GetBucketCorsRequest req;
  req.set_name(name);
  return c.storage().GetBucketCors(c.call(), req);
}

// The document itself in either mode.
Status run_cors_get(const Tree& tree, const std::string& name) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto cors = get_bucket_cors(*client, name);
  if (!cors) return p.failure(cors.error());
  // As with policy get, the document is printed as JSON in every output mode.
  return p.full_json(*cors);
}

Result<storage::DeleteBucketCorsResponse> delete_bucket_cors(Client& c, const std::string& name) {
  storage::DeleteBucketCorsRequest req;
  req.set_name(name);
  return c.storage().DeleteBucketCors(c.call(), req);
}

Status run_cors_delete(const Tree& tree, const std::string& name) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (auto done = delete_bucket_cors(*client, name); !done) return p.failure(done.error());
  p.confirm("deleted", {{"name", name}}, "CORS config deleted on bucket '" + name + "'.\n");
  return {};
}

// ---- declarations ----

// A leaf that takes exactly one name and runs `run` with it.
void add_named(cli::Command& group, const char* use, const char* short_help, const TreePtr& tree,
               Status (*run)(const Tree&, const std::string&)) {
  // group.add returns the added command, so its args, flags and run can be set after it is
  // attached.
  auto& cmd = group.add(std::make_unique<cli::Command>(use, short_help));
  cmd.args = cli::exact_args(1);
  // The lambda holds its own copy of the tree pointer and the plain function pointer to run with
  // the single argument.
  cmd.run = [tree, run](cli::Command&, const cli::Args& args) { return run(*tree, args[0]); };
}

void add_bucket_create(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("create [name]", "Create a new bucket"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& description = cmd.flags().add_string("description", 'd', "", "Bucket description");
  // The flag is read inside the handler, so it gives the value parsed for that run, not the value
  // at declaration time.
  cmd.run = [tree, &description](cli::Command&, const cli::Args& args) {
    return run_bucket_create(*tree, {.name = args[0], .description = description.as_string()});
  };
}

void add_bucket_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List all buckets"));
  // Extra arguments are accepted and ignored.
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree](cli::Command&, const cli::Args&) { return run_bucket_list(*tree); };
}

void add_bucket_update(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>(
      "update [name]", "Update bucket settings (description, quota, access-mode)"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& description = cmd.flags().add_string("description", 'd', "", "Bucket description");
  // The default of 0 is never sent on its own; given_int decides presence from whether the flag
  // was set.
  const cli::Flag& quota = cmd.flags().add_int64("storage-quota-bytes", 0, 0, "Storage quota in bytes");
  const cli::Flag& mode =
      cmd.flags().add_string("access-mode", 0, "", "Access mode: private | public | custom");
  cmd.run = [tree, &description, &quota, &mode](cli::Command&, const cli::Args& args) {
    return run_bucket_update(*tree, {.name = args[0],
                                     .description = given_string(description),
                                     .storage_quota_bytes = given_int(quota),
                                     .access_mode = given_string(mode)});
  };
}

void add_document_set(cli::Command& group, const char* short_help, const char* file_usage,
                      const TreePtr& tree, Status (*run)(const Tree&, const DocumentSetOptions&)) {
  auto& cmd = group.add(std::make_unique<cli::Command>("set [name]", short_help));
  cmd.args = cli::exact_args(1);
  // The default "-" means standard input when --file is omitted.
  const cli::Flag& file = cmd.flags().add_string("file", 'f', "-", file_usage);
  cmd.run = [tree, run, &file](cli::Command&, const cli::Args& args) {
    return run(*tree, {.name = args[0], .file = file.as_string()});
  };
}

std::unique_ptr<cli::Command> policy_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("policy", "Manage bucket policy (S3-style ACL)");
  add_document_set(*group, "Set bucket policy from a JSON file (use '-' for stdin)",
                   "JSON file containing BucketPolicy (use '-' for stdin)", tree, run_policy_set);
  add_named(*group, "get [name]", "Get the current bucket policy", tree, run_policy_get);
  add_named(*group, "delete [name]", "Delete the bucket policy", tree, run_policy_delete);
  return group;
}

std::unique_ptr<cli::Command> cors_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("cors", "Manage bucket CORS configuration");
  add_document_set(*group, "Set bucket CORS config from a JSON file (use '-' for stdin)",
                   "JSON file containing BucketCorsConfiguration (use '-' for stdin)", tree, run_cors_set);
  add_named(*group, "get [name]", "Get the current bucket CORS configuration", tree, run_cors_get);
  add_named(*group, "delete [name]", "Delete the bucket CORS configuration", tree, run_cors_delete);
  return group;
}

}  // namespace

std::unique_ptr<cli::Command> bucket_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("bucket", "Manage Qorb buckets");
  group->long_help = "Create, get, list, update, and delete Qorb buckets.";
  // Subcommands are attached through add_later rather than now; the lambda keeps its own copy of
  // the tree pointer.
  group->add_later([tree](cli::Command& g) {
    add_bucket_create(g, tree);
    add_named(g, "get [name]", "Get details of a specific bucket", tree, run_bucket_get);
    add_bucket_list(g, tree);
    add_named(g, "delete [name]", "Delete a bucket", tree, run_bucket_delete);
    add_bucket_update(g, tree);
    // policy and cors are nested groups, so their leaves run as, for example, "bucket policy set"
    // and "bucket cors get".
    g.add(policy_command(tree));
    g.add(cors_command(tree));
  });
  return group;
}

}  // namespace rz::qorb
