#include "qorb/commands/object.h"

#include <string>

#include "core/time_text.h"
#include "qorb/commands/shared.h"
#include "qorb/object_io.h"

namespace rz::qorb {
namespace {

namespace storage = tavri::qorb::storage::v1;

// Every command checks --bucket before anything else can fail; this one
// line goes to standard output.
Status bucket_required(const Printer& p) {
  return p.failure_on_stdout("Error: --bucket is required\n", "--bucket is required");
}

// The last element of `path`, trailing slashes ignored: "data/r.csv" gives
// "r.csv", "dir/" gives "dir" ("/" for a path of slashes, "." for none).
std::string last_path_element(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// ---- create ----

struct ObjectCreateOptions {  // only what the command line said; rebuilt every run
  std::string bucket;
  std::string path;  // as typed
  std::string key;   // empty: the path's last element
};

// Reads the file while it is sent, so memory stays flat whatever its size.
// No deadline: an upload takes as long as it takes (the transfer is still
// cut when the peer stalls, or when the run is cancelled).
Status run_object_create(const Tree& tree, const ObjectCreateOptions& o) {
  Printer p = tree.printer();
  if (o.bucket.empty()) return bucket_required(p);
  const std::string key = o.key.empty() ? last_path_element(o.path) : o.key;
  auto source = UploadSource::open(o.path);
  if (!source) return p.failure_line("Error reading file: " + source.error().text() + "\n");
  const ObjectAccess access = tree.new_client()->object_access();
  auto url = object_url(access.endpoint, o.bucket, key);
  if (!url) return p.failure_line("Create Request Error: " + url.error().text() + "\n");

  // A context without a deadline, so that the transfer ends at once when
  // the run is cancelled (an MCP call its client gave up on).
  rpc::UnaryCallContext ctx;
  auto reply = put_object(access, *url, *source, &ctx);
  if (!reply && source->read_error()) {
    return p.failure_line("Error reading file: " + source->read_error()->text() + "\n");
  }
  if (!reply) return p.failure_line("HTTP Error: " + reply.error().text() + "\n");
  // A redirect that was not followed stored nothing either.
  if (reply->status >= 300) {
    return p.failure_line("Failed to upload: HTTP " + std::to_string(reply->status) + ": " +
                          reply->error_body + "\n");
  }
  p.confirm("created", {{"bucket", o.bucket}, {"key", key}},
            "Uploaded " + o.path + " to bucket '" + o.bucket + "' with key '" + key + "'.\n");
  return {};
}

// ---- show ----

struct ObjectKeyOptions {
  std::string bucket;
  std::string key;
};

Result<storage::ObjectInfo> get_object_info(Client& c, const ObjectKeyOptions& o) {
  storage::GetObjectInfoRequest req;
  req.set_bucket(o.bucket);
  req.set_key(o.key);
  return c.storage().GetObjectInfo(c.call(), req);
}

Status run_object_show(const Tree& tree, const ObjectKeyOptions& o) {
  Printer p = tree.printer();
  if (o.bucket.empty()) return bucket_required(p);
  auto client = tree.new_client();
  auto info = get_object_info(*client, o);
  if (!info) return p.failure(info.error());
  if (p.json()) return p.full_json(*info);
  p.text("Key: " + info->key() + "\nBucket: " + info->bucket() + "\nSize: " + std::to_string(info->size()) +
         "\nLastModified: " + time_text::unix_count_text(info->last_modified()) + "\n");
  return {};
}

// ---- list ----

Result<storage::ListObjectsResponse> list_objects(Client& c, const std::string& bucket) {
  storage::ListObjectsRequest req;
  req.set_bucket(bucket);
  return c.storage().ListObjects(c.call(), req);
}

std::string object_row(std::string_view key, std::string_view size, std::string_view modified) {
  return pad(key, 30) + " " + pad(size, 15) + " " + pad(modified, 20) + "\n";
}

// One page: common prefixes and continuation are neither shown nor followed.
Status run_object_list(const Tree& tree, const std::string& bucket) {
  Printer p = tree.printer();
  if (bucket.empty()) return bucket_required(p);
  auto client = tree.new_client();
  auto list = list_objects(*client, bucket);
  if (!list) return p.failure(list.error());
  if (p.json()) return p.full_json(*list);
  std::string text = header_row(object_row("KEY", "SIZE", "LAST MODIFIED"));
  for (const storage::ObjectInfo& obj : list->objects()) {
    text +=
        object_row(obj.key(), std::to_string(obj.size()), time_text::unix_count_text(obj.last_modified()));
  }
  p.text(text);
  return {};
}

// ---- remove ----

Result<storage::DeleteObjectResponse> delete_object(Client& c, const ObjectKeyOptions& o) {
  storage::DeleteObjectRequest req;
  req.set_bucket(o.bucket);
  req.set_key(o.key);
  return c.storage().DeleteObject(c.call(), req);
}

Status run_object_remove(const Tree& tree, const ObjectKeyOptions& o) {
  Printer p = tree.printer();
  if (o.bucket.empty()) return bucket_required(p);
  auto client = tree.new_client();
  if (auto done = delete_object(*client, o); !done) return p.failure(done.error());
  p.confirm("removed", {{"bucket", o.bucket}, {"key", o.key}},
            "Removed object '" + o.key + "' from bucket '" + o.bucket + "'.\n");
  return {};
}

// ---- url ----

struct ObjectUrlOptions {
  std::string bucket;
  std::string key;
  int64_t expires = 3600;  // seconds, passed on as given (0 and negative too)
};

Result<storage::GetObjectUrlResponse> get_object_url(Client& c, const ObjectUrlOptions& o) {
  storage::GetObjectUrlRequest req;
  req.set_bucket(o.bucket);
  req.set_key(o.key);
  req.set_expires_in_seconds(o.expires);
  return c.storage().GetObjectUrl(c.call(), req);
}

Status run_object_url(const Tree& tree, const ObjectUrlOptions& o) {
  Printer p = tree.printer();
  if (o.bucket.empty()) return bucket_required(p);
  auto client = tree.new_client();
  auto url = get_object_url(*client, o);
  if (!url) return p.failure(url.error());
  if (p.json()) return p.full_json(*url);
  p.text(url->url() + "\n");
  return {};
}

// ---- declarations ----

void add_object_create(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("create [file-path]", "Upload a file as an object"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& key =
      cmd.flags().add_string("key", 'k', "", "Object key (defaults to file name if not provided)");
  cmd.run = [tree, &bucket, &key](cli::Command&, const cli::Args& args) {
    return run_object_create(*tree, {.bucket = bucket.as_string(), .path = args[0], .key = key.as_string()});
  };
}

// show and remove: one key, nothing else.
void add_object_keyed(cli::Command& group, const char* use, const char* short_help, const TreePtr& tree,
                      const cli::Flag& bucket, Status (*run)(const Tree&, const ObjectKeyOptions&)) {
  auto& cmd = group.add(std::make_unique<cli::Command>(use, short_help));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree, &bucket, run](cli::Command&, const cli::Args& args) {
    return run(*tree, {.bucket = bucket.as_string(), .key = args[0]});
  };
}

void add_object_list(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List objects in a bucket"));
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args&) {
    return run_object_list(*tree, bucket.as_string());
  };
}

void add_object_url(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("url [key]", "Generate a pre-signed URL for an object"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& expires =
      cmd.flags().add_int64("expires", 0, 3600, "Pre-signed URL expiration in seconds");
  cmd.run = [tree, &bucket, &expires](cli::Command&, const cli::Args& args) {
    return run_object_url(*tree, {.bucket = bucket.as_string(), .key = args[0], .expires = expires.as_int()});
  };
}

}  // namespace

std::unique_ptr<cli::Command> object_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("object", "Manage objects in a Qorb bucket");
  const cli::Flag& bucket =
      group->persistent_flags().add_string("bucket", 'b', "", "Target bucket name (required)");
  group->add_later([tree, bucket = &bucket](cli::Command& g) {
    add_object_create(g, tree, *bucket);
    add_object_keyed(g, "show [key]", "Show info about an object", tree, *bucket, run_object_show);
    add_object_list(g, tree, *bucket);
    add_object_keyed(g, "remove [key]", "Remove an object from a bucket", tree, *bucket, run_object_remove);
    add_object_url(g, tree, *bucket);
  });
  return group;
}

}  // namespace rz::qorb
