// furnel build: remote image builds from a local directory, an uploaded
// context or a git repository, their logs, and the organisation's build
// secrets.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/value_text.h"
#include "core/follow.h"
#include "furnel/commands/commands.h"
#include "furnel/convert.h"
#include "furnel/dockerfile.h"
#include "furnel/format.h"
#include "furnel/packaging.h"
#include "rpc/call_context.h"

namespace rz::furnel {
namespace {

using namespace std::chrono_literals;

// The create call gets its own deadline, so the tree's general time-out does not apply to it. That
// flag name is taken by the build's timeout on this command.
constexpr std::chrono::nanoseconds kBuildCreateTimeout = 5min;
constexpr std::chrono::nanoseconds kUploadTimeout = 10min;     // the whole stream
constexpr std::chrono::nanoseconds kBuildLogsTimeout = 30min;  // the whole stream
// For example, a 1.2 MiB archive goes out as two 512 KiB chunks and one of about 205 KiB.
constexpr size_t kUploadChunkBytes = 512 * 1024;

// KEY=VALUE entries split at the first '='. The key may be empty and the
// value may hold further '='; a later key replaces an earlier one.
Result<std::map<std::string, std::string>> parse_assignments(const std::vector<std::string>& entries,
                                                             std::string_view what) {
  // A std::map keeps the keys sorted and unique, so inserting it into a protobuf map later never
  // meets duplicates.
  std::map<std::string, std::string> out;
  for (const std::string& e : entries) {
    const size_t eq = e.find('=');
    // Unlike the env entries of apps, a word without '=' is an error rather than being skipped.
    // "A=b=c" gives key "A" and value "b=c".
    if (eq == std::string::npos) {
      return Error("invalid " + std::string(what) + " " + cli::value_text::quote(e) +
                   " (expected KEY=VALUE)");
    }
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

// `path` made absolute against the working directory and cleaned
// lexically, the way the user reads it back in messages.
Result<std::string> absolute_path(const std::string& path) {
  std::error_code ec;
  // An empty path means the working directory.
  std::filesystem::path abs = std::filesystem::absolute(path.empty() ? "." : path, ec);
  if (ec) return Error(ec.message());
  // Normalising is purely textual: "." and ".." parts are removed without touching the disk, so
  // symbolic links are not resolved. The loop drops trailing separators, such as the one left by
  // "/a/.", but keeps a lone "/".
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as a directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only a name that is certainly absent counts as missing: any other failure
// to inspect it leaves the user's file alone.
bool is_missing(const std::string& path) {
  struct stat st {};
  // errno is read only after stat has failed. A denied or otherwise failed lookup is not ENOENT,
  // so no Dockerfile is generated over it.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string base_name(const std::string& abs) {
  // "/" has no name after its last slash, so it is returned whole. Otherwise, for example,
  // "/home/u/app" gives "app".
  if (abs == "/") return abs;
  return abs.substr(abs.rfind('/') + 1);
}

// Zero or negative times become empty text, which the Omit::WhenEmpty fields below then drop.
Value time_text(int64_t ms) { return ms > 0 ? format_timestamp(ms, Zone::Utc) : std::string(); }

// The printed form of a build; an absent build gives every field empty.
Value proto_build_to_output(const pb::Build* b) {
  // A missing build reads from a default message, so every field is empty or zero. Status and tier
  // stay "" rather than converting the default enum values.
  const pb::Build empty;
  const pb::Build& x = b ? *b : empty;
  Value::Items refs(x.image_refs().begin(), x.image_refs().end());
  // Each field carries two names: the first, lower-cased, is the YAML key, and the second is the
  // JSON key.
  return Value::record({
      {"ID", "id", x.id()},
      {"Name", "name", x.name()},
      {"OrganizationID", "organization_id", x.organization_id()},
      {"Status", "status", b ? build_status_to_string(x.status()) : ""},
      {"Dockerfile", "dockerfile", x.dockerfile()},
      {"ImageRefs", "image_refs", Value::nil_list(std::move(refs))},
      {"BuildTier", "build_tier", b ? resource_tier_to_string(x.build_tier()) : ""},
      {"CreatedAt", "created_at", time_text(x.created_at_ms())},
      {"StartedAt", "started_at", time_text(x.started_at_ms()), Omit::WhenEmpty},
      {"CompletedAt", "completed_at", time_text(x.completed_at_ms()), Omit::WhenEmpty},
      {"Error", "error", x.error(), Omit::WhenEmpty},
      {"ClusterID", "cluster_id", x.cluster_id(), Omit::WhenEmpty},
      {"DurationMs", "duration_ms", x.metrics().duration_ms(), Omit::WhenEmpty},
      {"ContextSize", "context_size_bytes", x.metrics().context_size_bytes(), Omit::WhenEmpty},
  });
}

Value build_list_to_output(const pb::ListBuildsResponse& r) {
  Value::Items builds;
  // Every listed build goes through the same conversion with a non-null pointer, so its status and
  // tier are always converted.
  for (const pb::Build& b : r.builds()) builds.push_back(proto_build_to_output(&b));
  return Value::record({
      {"Builds", "builds", Value::nil_list(std::move(builds))},
      {"NextCursor", "next_cursor", r.next_cursor(), Omit::WhenEmpty},
  });
}

// ---- create ---------------------------------------------------------------

struct BuildCreateOptions {
  std::string name;
  // A directory, "." by default, used only when neither context_id nor git_url is set.
  std::string context;
  // Relative to the context directory. It is also the name checked for when deciding whether to
  // generate one.
  std::string dockerfile;
  std::vector<std::string> tags;
  std::vector<std::string> build_args;
  // Kept as text until run_build_create parses it, so a bad tier fails before any work is done.
  std::string tier;
  bool no_cache = false;
  bool auto_detect = true;
  // 0 is sent as is and leaves the limit to the service.
  uint64_t timeout_secs = 0;
  std::string context_id;
  std::string git_url;
  std::string git_ref;
  std::string git_dir;
};

// Fills the request's source: an uploaded context, a git repository, or the
// local directory (generating a Dockerfile when asked and packing it).
Status choose_source(const BuildCreateOptions& o, pb::CreateBuildRequest& req, const cli::Writer& err) {
  // The sources are tried in a fixed order: an uploaded context, then git, then the local
  // directory. Only the first one set is used, and the others are ignored without a message.
  if (!o.context_id.empty()) {
    req.set_context_id(o.context_id);
    err("Building from uploaded context: " + o.context_id + "\n");
    return {};
  }
  if (!o.git_url.empty()) {
    pb::GitSource* git = req.mutable_git_source();
    git->set_url(o.git_url);
    // An empty reference or subdirectory is sent as an empty string.
    git->set_reference(o.git_ref);
    git->set_context_dir(o.git_dir);
    err("Building from git: " + o.git_url + "\n");
    return {};
  }
  auto dir = absolute_path(o.context);
  if (!dir) return Error::wrap("invalid context path: ", dir.error());
  if (!is_directory(*dir))
    return Error("context path " + cli::value_text::quote(*dir) + " is not a directory");
  // A Dockerfile is generated only when auto-detect is on and the named file is certainly absent.
  if (o.auto_detect && is_missing(*dir + "/" + o.dockerfile)) {
    auto gen = generate_dockerfile(*dir);
    if (!gen) return Error::wrap("auto-detect failed: ", gen.error());
    // When nothing was written, the request keeps the --dockerfile name set earlier.
    if (gen->written) {
      err("No Dockerfile found. Detected " + gen->label + ". Generated Dockerfile.\n");
      // The file written is always "Dockerfile", whatever --dockerfile named.
      req.set_dockerfile("Dockerfile");
    }
  }
  // Packing happens after any generation, so the archive includes a newly written Dockerfile.
  auto archive = tar_gz_directory(*dir);
  if (!archive) return Error::wrap("failed to package context: ", archive.error());
  err("Uploading build context (" + human_size(static_cast<int64_t>(archive->size())) + ")...\n");
  // The whole archive goes inline in the request. `build upload` is the streaming path for large
  // contexts.
  req.set_zipped_code(std::move(*archive));
  return {};
}

Result<pb::CreateBuildResponse> create_build(const Client& c, const pb::CreateBuildRequest& req) {
  pb::CreateBuildResponse resp;
  // The request is sent once; a failure comes back as the call's status.
  grpc::Status st = c.build()->CreateBuild(c.context(kBuildCreateTimeout).get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_build_create(Tree& tree, const BuildCreateOptions& o, const cli::Writer& err) {
  Printer p = tree.printer();
  // The tier and the build arguments are checked before the filesystem or the network is touched,
  // so bad input costs nothing.
  auto tier = parse_resource_tier(o.tier);
  if (!tier) return p.output_error(tier.error());
  auto args = parse_assignments(o.build_args, "build-arg");
  if (!args) return p.output_error(args.error());

  pb::CreateBuildRequest req;
  req.set_name(o.name);
  req.set_dockerfile(o.dockerfile);
  for (const std::string& t : o.tags) req.add_tags(t);
  req.mutable_build_args()->insert(args->begin(), args->end());
  // Marked deprecated in the schema and ignored by the service, but sent as given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  req.set_build_tier(*tier);
#pragma GCC diagnostic pop
  req.set_no_cache(o.no_cache);
  req.set_timeout_secs(o.timeout_secs);
  // Runs before the client is made, so a Dockerfile may already have been written into the user's
  // directory when creating the client fails.
  if (auto e = choose_source(o, req, err)) return p.output_error(*e);

  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = create_build(**client, req);
  if (!resp) return p.output_error(Error::wrap("create build failed: ", resp.error()));
  // The message names the logs command with the new build's ID.
  return p.output_success(Value::map({
      {"build_id", resp->build_id()},
      {"status", build_status_to_string(resp->status())},
      {"message",
       "Build created. Use 'furnel build logs " + resp->build_id() + " --follow' to watch progress."},
  }));
}

void add_build_create(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("create <name>", "Create a new image build"));
  cmd.long_help =
      "Upload build context and start a remote image build.\n"
      "\n"
      "If no Dockerfile is found and --auto-detect is true (default),\n"
      "a Dockerfile will be generated based on detected project type.";
  cmd.example =
      "  furnel build create my-function --context . --tag latest\n"
      "  furnel build create my-app -c ./app -f Dockerfile.prod --tier large\n"
      "  furnel build create api-server --context . --build-arg VERSION=1.0\n"
      "  furnel build create my-app --git-url https://github.com/org/repo --git-ref main --tag latest\n"
      "  furnel build create my-app --context-id <id-from-upload> --tag latest";
  // The one positional argument is the build's name.
  cmd.args = cli::exact_args(1);
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& context = f.add_string("context", 'c', ".", "Build context directory");
  const cli::Flag& dockerfile =
      f.add_string("dockerfile", 'f', "Dockerfile", "Dockerfile path relative to context");
  const cli::Flag& tag = f.add_string_list("tag", 't', {}, "Image tags (repeatable)");
  const cli::Flag& build_arg =
      f.add_string_list("build-arg", 0, {}, "Build arguments KEY=VALUE (repeatable)");
  const cli::Flag& tier = f.add_string("tier", 0, "medium", "Resource tier for build pod");
  const cli::Flag& no_cache = f.add_bool("no-cache", 0, false, "Disable layer caching");
  const cli::Flag& auto_detect = f.add_bool("auto-detect", 0, true, "Generate Dockerfile if missing");
  // Shadows the tree's call time-out on this command: here it is the build's.
  const cli::Flag& timeout = f.add_uint64("timeout", 0, 0, "Build timeout in seconds (0 = server default)");
  const cli::Flag& context_id =
      f.add_string("context-id", 0, "", "Context ID from 'furnel build upload' (for large contexts)");
  const cli::Flag& git_url =
      f.add_string("git-url", 0, "", "Git repository URL (builds from git instead of local context)");
  const cli::Flag& git_ref = f.add_string("git-ref", 0, "", "Git branch, tag, or commit (default: main)");
  const cli::Flag& git_dir =
      f.add_string("git-dir", 0, "", "Subdirectory within the git repo to use as build context");
  // The flags belong to cmd's flag set and are read only when run is called, after parsing has
  // filled them.
  cmd.run = [=, &context, &dockerfile, &tag, &build_arg, &tier, &no_cache, &auto_detect, &timeout,
             &context_id, &git_url, &git_ref, &git_dir](cli::Command& self, const cli::Args& args) -> Status {
    // Copies every flag value into one options record, so run_build_create does not depend on the
    // command library.
    const BuildCreateOptions o{
        .name = args[0],
        .context = context.as_string(),
        .dockerfile = dockerfile.as_string(),
        .tags = tag.as_list(),
        .build_args = build_arg.as_list(),
        .tier = tier.as_string(),
        .no_cache = no_cache.as_bool(),
        .auto_detect = auto_detect.as_bool(),
        .timeout_secs = timeout.as_uint(),
        .context_id = context_id.as_string(),
        .git_url = git_url.as_string(),
        .git_ref = git_ref.as_string(),
        .git_dir = git_dir.as_string(),
    };
    return run_build_create(*tree, o, self.err());
  };
}

// ---- upload ---------------------------------------------------------------

struct BuildUploadOptions {
  std::string folder;
  std::string name;
};

// Streams `archive` as the metadata message, then chunks of 512 KiB,
// reporting progress after each chunk.
Result<pb::UploadBuildContextResponse> upload_context(const Client& c, const std::string& name,
                                                      const std::string& archive, const cli::Writer& err) {
  auto stub = c.build();
  // One deadline of ten minutes covers the opening, every write and the finish.
  auto ctx = c.context(kUploadTimeout);
  pb::UploadBuildContextResponse resp;
  auto writer = stub->UploadBuildContext(ctx.get(), &resp);
  // Without a writer there is no stream to finish and no status to report.
  if (!writer) return Error("failed to open upload stream: stream not created");
  // A refused write only says the stream is broken; the call's status says why.
  auto broken = [&](const char* what) { return Error::wrap(what, rpc::status_error(writer->Finish())); };

  pb::UploadBuildContextRequest first;
  pb::UploadBuildContextMetadata* meta = first.mutable_metadata();
  meta->set_content_type("application/gzip");
  // The full compressed size is announced before any bytes are sent.
  meta->set_expected_size_bytes(archive.size());
  meta->set_name(name);
  if (!writer->Write(first)) return broken("failed to send metadata: ");

  const std::string total = human_size(static_cast<int64_t>(archive.size()));
  pb::UploadBuildContextRequest chunk;
  // An empty archive sends only the metadata message and leaves the loop at once.
  for (size_t sent = 0; sent < archive.size();) {
    const size_t n = std::min(kUploadChunkBytes, archive.size() - sent);
    // One message is reused, and set_chunk replaces its bytes on each pass.
    chunk.set_chunk(archive.data() + sent, n);
    if (!writer->Write(chunk)) {
      // Progress lines end with '\r' rather than a newline. Without this newline, the error would
      // be printed over the progress text.
      if (sent > 0) err("\n");  // the error line starts on a line of its own
      return broken("failed to send chunk: ");
    }
    sent += n;
    char pct[32];
    // The archive is not empty inside the loop, so the division is defined. For example, 524288
    // bytes sent of 1048576 prints "50%".
    std::snprintf(pct, sizeof(pct), "%.0f%%",
                  static_cast<double>(sent) / static_cast<double>(archive.size()) * 100);
    err("\rUploading... " + human_size(static_cast<int64_t>(sent)) + " / " + total + " (" + pct + ")");
  }
  // Ends the last progress line. This runs even for an empty archive, where no progress was
  // printed.
  err("\n");
  // Closes the sending side first, so the server can finish and Finish can return its reply and
  // status.
  writer->WritesDone();
  grpc::Status st = writer->Finish();
  if (!st.ok()) return Error::wrap("upload failed: ", rpc::status_error(st));
  return resp;
}

Status run_build_upload(Tree& tree, const BuildUploadOptions& o, const cli::Writer& err) {
  Printer p = tree.printer();
  auto dir = absolute_path(o.folder);
  if (!dir) return p.output_error(Error::wrap("invalid folder path: ", dir.error()));
  if (!is_directory(*dir)) {
    return p.output_error(Error("folder path " + cli::value_text::quote(*dir) + " is not a directory"));
  }
  // With no --name, the folder's last part is used, so "./my-app" gives "my-app".
  const std::string name = o.name.empty() ? base_name(*dir) : o.name;

  err("Packaging " + *dir + "...\n");
  auto archive = tar_gz_directory(*dir);
  if (!archive) return p.output_error(Error::wrap("failed to package context: ", archive.error()));
  err("Context size: " + human_size(static_cast<int64_t>(archive->size())) + "\n");

  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = upload_context(**client, name, *archive, err);
  if (!resp) return p.output_error(resp.error());
  return p.output_success(Value::map({
      {"context_id", resp->context_id()},
      {"size_bytes", resp->size_bytes()},
      {"message", "Context uploaded. Use 'furnel build create " + name + " --context-id " +
                      resp->context_id() + "' to start a build."},
  }));
}

void add_build_upload(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("upload", "Upload build context for large builds"));
  cmd.long_help =
      "Upload a build context directory as a streaming tar.gz archive.\n"
      "\n"
      "Returns a context_id that can be used with 'furnel build create --context-id'.\n"
      "Use this for large build contexts that exceed the inline 4MB limit.";
  cmd.example =
      "  furnel build upload --folder ./my-app --name my-app\n"
      "  furnel build create my-app --context-id <returned-id> --tag latest";
  // Positional arguments are accepted and ignored; the folder comes only from --folder.
  cmd.args = cli::arbitrary_args();
  const cli::Flag& folder = cmd.flags().add_string("folder", 0, ".", "Directory to upload as build context");
  const cli::Flag& name = cmd.flags().add_string("name", 0, "", "Build name (defaults to folder basename)");
  cmd.run = [tree, &folder, &name](cli::Command& self, const cli::Args&) -> Status {
    return run_build_upload(*tree, {.folder = folder.as_string(), .name = name.as_string()}, self.err());
  };
}

// ---- get, list, cancel ----------------------------------------------------

Result<pb::GetBuildResponse> get_build(const Client& c, const std::string& id) {
  pb::GetBuildRequest req;
  req.set_build_id(id);
  pb::GetBuildResponse resp;
  grpc::Status st = c.build()->GetBuild(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_build_get(Tree& tree, const std::string& id) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = get_build(**client, id);
  if (!resp) return p.output_error(Error::wrap("get build failed: ", resp.error()));
  // A reply without a build still prints a record, with every field empty.
  return p.output_success(proto_build_to_output(resp->has_build() ? &resp->build() : nullptr));
}

void add_build_get(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get <build-id>", "Get build details"));
  cmd.example = "  furnel build get 01HXYZ...";
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_build_get(*tree, args[0]); };
}

struct BuildListOptions {
  std::string status;
  // Matches the flag's default of 20.
  int32_t limit = 20;
  std::string cursor;
};

Result<pb::ListBuildsResponse> list_builds(const Client& c, const pb::ListBuildsRequest& req) {
  pb::ListBuildsResponse resp;
  grpc::Status st = c.build()->ListBuilds(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_build_list(Tree& tree, const BuildListOptions& o) {
  Printer p = tree.printer();
  // The client is made before --status is parsed, so a bad status is reported only after a client
  // was created.
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  pb::ListBuildsRequest req;
  // Sent as given, including 0 and negative values.
  req.set_limit(o.limit);
  req.set_cursor(o.cursor);
  // An empty --status means no filter.
  if (!o.status.empty()) {
    auto status = parse_build_status(o.status);
    if (!status) return p.output_error(status.error());
    req.set_status_filter(*status);
  }
  auto resp = list_builds(**client, req);
  if (!resp) return p.output_error(Error::wrap("list builds failed: ", resp.error()));
  return p.output_success(build_list_to_output(*resp));
}

void add_build_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List builds"));
  cmd.aliases = {"ls"};
  cmd.example =
      "  furnel build list\n"
      "  furnel build list --status running\n"
      "  furnel build list --limit 50";
  cmd.args = cli::arbitrary_args();
  const cli::Flag& status = cmd.flags().add_string(
      "status", 0, "", "Filter by status: pending, running, succeeded, failed, cancelled");
  const cli::Flag& limit = cmd.flags().add_int("limit", 0, 20, "Maximum number of results");
  const cli::Flag& cursor = cmd.flags().add_string("cursor", 0, "", "Pagination cursor");
  cmd.run = [tree, &status, &limit, &cursor](cli::Command&, const cli::Args&) -> Status {
    // The service takes a 32-bit limit; refuse what would wrap around.
    if (limit.as_int() < INT32_MIN || limit.as_int() > INT32_MAX) {
      const std::string v = std::to_string(limit.as_int());
      return Error("invalid argument \"" + v + "\" for \"--limit\" flag: strconv.ParseInt: parsing \"" + v +
                   "\": value out of range");
    }
    return run_build_list(*tree, {.status = status.as_string(),
                                  .limit = static_cast<int32_t>(limit.as_int()),
                                  .cursor = cursor.as_string()});
  };
}

Result<pb::CancelBuildResponse> cancel_build(const Client& c, const std::string& id) {
  pb::CancelBuildRequest req;
  req.set_build_id(id);
  pb::CancelBuildResponse resp;
  grpc::Status st = c.build()->CancelBuild(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_build_cancel(Tree& tree, const std::string& id) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto resp = cancel_build(**client, id);
  if (!resp) return p.output_error(Error::wrap("cancel build failed: ", resp.error()));
  // The printed build_id is the argument, not a field of the reply.
  return p.output_success(Value::map({{"build_id", id}, {"status", build_status_to_string(resp->status())}}));
}

void add_build_cancel(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("cancel <build-id>", "Cancel a running build"));
  cmd.example = "  furnel build cancel <build-id>";
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_build_cancel(*tree, args[0]); };
}

// ---- logs -----------------------------------------------------------------

// Copies the log's bytes to standard output as they arrive. Failures are
// plain errors: the command library reports them with the usage text.
Status stream_build_logs(const Client& c, const std::string& id, const Printer& p) {
  pb::StreamBuildLogsRequest req;
  req.set_build_id(id);
  // The log is read from its start every time, not only the part written since the call.
  req.set_from_start(true);
  auto stub = c.build();
  // One deadline of thirty minutes covers the whole followed stream.
  auto ctx = c.context(kBuildLogsTimeout);
  FollowedStream follow;
  const rpc::StreamEnd end = rpc::read_followed<pb::BuildLogChunk>(
      c.followed_call(rpc::method_path<pb::BuildService>("StreamBuildLogs"), *ctx), req, *ctx,
      [&] { return stub->StreamBuildLogs(ctx.get(), req); },
      [&](const pb::BuildLogChunk& chunk) {
        // Each chunk's bytes are written raw, with no newline or escaping added. Returning true
        // asks for the next chunk.
        p.output_raw(chunk.data());
        return true;
      });
  if (!end.status.ok()) return Error::wrap("log stream error: ", rpc::status_error(end.status));
  return {};
}

Status run_build_logs(Tree& tree, const std::string& id) {
  auto client = tree.new_client();
  // Errors here bypass the printer, so they are never turned into JSON or YAML.
  if (!client) return Error::wrap("client error: ", client.error());
  // Only the raw writer is used: the format changes nothing here.
  return stream_build_logs(**client, id, Printer(Format::Table));
}

void add_build_logs(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("logs <build-id>", "Stream build logs"));
  cmd.example =
      "  furnel build logs <build-id>\n"
      "  furnel build logs <build-id> --follow";
  cmd.args = cli::exact_args(1);
  // The log is always followed to its end; the flag is kept for scripts.
  cmd.flags().add_bool("follow", 'f', false, "Follow log output (implied for streaming)");
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_build_logs(*tree, args[0]); };
}

// ---- secrets set ----------------------------------------------------------

struct BuildSecretsSetOptions {
  std::vector<std::string> assignments;  // KEY=VALUE arguments
  std::string registry;
  std::string auth;
  std::string git_username;
  std::string git_password;
};

Result<pb::SaveBuildSecretsResponse> save_build_secrets(const Client& c,
                                                        const pb::SaveBuildSecretsRequest& req) {
  pb::SaveBuildSecretsResponse resp;
  grpc::Status st = c.build()->SaveBuildSecrets(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

Status run_build_secrets_set(Tree& tree, const BuildSecretsSetOptions& o) {
  Printer p = tree.printer();
  pb::SaveBuildSecretsRequest req;
  // Registry credentials are kept only when both --registry and --auth are given. Either one alone
  // is dropped without a message.
  if (!o.registry.empty() && !o.auth.empty()) (*req.mutable_registry_credentials())[o.registry] = o.auth;
  // A positional word without '=' fails the whole command before anything is sent.
  auto secrets = parse_assignments(o.assignments, "secret");
  if (!secrets) return p.output_error(secrets.error());
  req.mutable_build_secrets()->insert(secrets->begin(), secrets->end());
  // Either git flag alone is enough to send both fields, with the missing one empty.
  if (!o.git_username.empty() || !o.git_password.empty()) {
    req.mutable_git_credentials()->set_username(o.git_username);
    req.mutable_git_credentials()->set_password(o.git_password);
  }
  // The check runs after all three sources are merged, so any one of them is enough.
  if (req.registry_credentials().empty() && req.build_secrets().empty() && !req.has_git_credentials()) {
    return p.output_error(Error("no secrets provided"));
  }

  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  // The reply's own success flag cannot tell false from unset: a call that
  // returned without an error is the success.
  if (auto resp = save_build_secrets(**client, req); !resp) {
    return p.output_error(Error::wrap("save secrets failed: ", resp.error()));
  }
  // The counts come from the request that was sent, not from the reply.
  return p.output_success(Value::map({
      {"success", true},
      {"registries", req.registry_credentials_size()},
      {"secrets", req.build_secrets_size()},
  }));
}

std::unique_ptr<cli::Command> build_secrets_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("secrets", "Manage build secrets");
  group->long_help =
      "Manage registry credentials and build secrets.\n"
      "\n"
      "Examples:\n"
      "  furnel build secrets set GHCR_TOKEN=ghp_xxxxxxxxxxxx\n"
      "  furnel build secrets set --registry ghcr.io --auth BASE64_AUTH";

  auto& cmd = group->add(std::make_unique<cli::Command>("set [KEY=VALUE...]", "Save build secrets"));
  cmd.long_help =
      "Save registry credentials or build secrets.\n"
      "\n"
      "Use --registry and --auth to set registry credentials.\n"
      "Use KEY=VALUE positional args to set build secrets.";
  cmd.example =
      "  furnel build secrets set API_KEY=xxx DB_PASS=yyy\n"
      "  furnel build secrets set --registry ghcr.io --auth <base64 of user:password>";
  cmd.args = cli::arbitrary_args();
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& registry = f.add_string("registry", 0, "", "Registry URL for credential");
  const cli::Flag& auth = f.add_string("auth", 0, "", "Base64-encoded auth for registry");
  const cli::Flag& git_username = f.add_string("git-username", 0, "", "Git username for private repo access");
  const cli::Flag& git_password =
      f.add_string("git-password", 0, "", "Git password or personal access token");
  cmd.run = [tree, &registry, &auth, &git_username, &git_password](cli::Command&, const cli::Args& args) {
    // Every positional argument is treated as one KEY=VALUE secret.
    return run_build_secrets_set(*tree, {.assignments = args,
                                         .registry = registry.as_string(),
                                         .auth = auth.as_string(),
                                         .git_username = git_username.as_string(),
                                         .git_password = git_password.as_string()});
  };
  return group;
}

}  // namespace

std::unique_ptr<cli::Command> build_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("build", "Remote image building");
  group->long_help =
      "Build container images remotely using Kaniko pods.\n"
      "\n"
      "Examples:\n"
      "  furnel build create my-function --context .\n"
      "  furnel build upload --folder ./my-app --name my-app\n"
      "  furnel build create my-app --context-id <id> --tag latest\n"
      "  furnel build get <build-id>\n"
      "  furnel build list\n"
      "  furnel build logs <build-id> --follow\n"
      "  furnel build cancel <build-id>\n"
      "  furnel build secrets set GHCR_TOKEN=xxx";
  // Each subcommand is added by the same function whenever the command library calls this with the
  // group. Secrets is a nested group, not a single command.
  group->add_later([tree](cli::Command& g) {
    add_build_create(g, tree);
    add_build_upload(g, tree);
    add_build_get(g, tree);
    add_build_list(g, tree);
    add_build_logs(g, tree);
    add_build_cancel(g, tree);
    g.add(build_secrets_command(tree));
  });
  return group;
}

}  // namespace rz::furnel
