// furnel build run in-process against the fake gateway.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "furnel/dockerfile.h"
#include "furnel/packaging.h"
#include "tests/support/furnel_bench.h"
#include "tests/support/grpc_runs.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz::furnel {
namespace {

using namespace std::chrono_literals;
using fakes::Frame;
using fakes::Reply;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets one bench with its own fake compute server and a scratch directory; the server
// keeps every call it receives, so a test that runs the tool more than once sees the calls of all
// its runs.
class BuildTest : public ::testing::Test {
 protected:
  test::FurnelBench b;
  fakes::ComputeServer& server = b.server;
  TempDir work;  // contexts and folders
};

// Uses the protobuf JSON printer's default options, so names are camelCase and fields left at
// their default value are omitted; the expected request strings below depend on that, for example
// a tier of zero produces no buildTier key.
std::string to_json(const google::protobuf::Message& m) {
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(m, &json);
  return json;
}

// The names GNU tar lists in a gzip-compressed archive, sorted.
std::vector<std::string> tar_names(const std::string& archive) {
  // The archive is written to a temporary file because GNU tar reads it from a path; the temporary
  // directory is removed when tmp goes out of scope.
  TempDir tmp;
  const std::string file = tmp.write("context.tar.gz", archive);
  test::RunResult t = test::run_binary({"-tzf", file}, {.binary = "/usr/bin/tar"});
  EXPECT_EQ(t.status, 0) << t.describe();
  std::vector<std::string> names;
  // Each name is the text from pos up to the next newline, and pos then moves past that newline;
  // the names are sorted afterwards so the order tar stores them in does not matter.
  for (size_t pos = 0; pos < t.out.size();) {
    const size_t nl = t.out.find('\n', pos);
    names.push_back(t.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One member of the archive as GNU tar extracts it.
std::string tar_member(const std::string& archive, const std::string& name) {
  // -xzOf writes the named member to standard output instead of to disk, so the member's content
  // comes back in t.out.
  TempDir tmp;
  const std::string file = tmp.write("context.tar.gz", archive);
  test::RunResult t = test::run_binary({"-xzOf", file, name}, {.binary = "/usr/bin/tar"});
  EXPECT_EQ(t.status, 0) << t.describe();
  return t.out;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symlink, and the mask keeps the permission, setuid, setgid and sticky
  // bits; a path that cannot be examined gives 0, so a missing file never equals 0644.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// This is the expected standard output of every successful create whose reply carries build id b1;
// the reply's BUILD_STATUS_PENDING appears here as the plain word "pending".
const char* const kCreated =
    "{\n  \"build_id\": \"b1\",\n  \"message\": \"Build created. Use 'furnel build logs b1 --follow' to "
    "watch "
    "progress.\",\n  \"status\": \"pending\"\n}\n";

// Both requirements.txt and package.json are present, and the stderr line shows that Python is
// detected.
TEST_F(BuildTest, CreateFromADirectoryWithoutDockerfileGeneratesOneAndSendsIt) {
  const std::string dir = work.path() + "/dir";
  work.write("dir/requirements.txt", "flask\n");
  work.write("dir/package.json", "{}\n");
  server.on("CreateBuild", Reply::json(R"({"buildId": "b1", "status": "BUILD_STATUS_PENDING"})"));
  // The umask is fixed at 022 so the generated Dockerfile's mode is predictable as 0644; the old
  // mask is restored right after the run, before any assertion can stop the test.
  const mode_t old = ::umask(022);
  // The build-arg value is split at commas and then at the first '=', so "A=b=c,X=1" becomes A
  // mapped to "b=c" and X mapped to "1", as the request JSON below expects.
  test::TreeRun r = b.run({"build", "create", "app1", "-c", dir, "-t", "latest", "--build-arg", "A=b=c,X=1"});
  ::umask(old);

  // Asserting on the count first means the indexing on the next line never reads past the end; the
  // stderr text is printed if the count differs.
  ASSERT_EQ(server.calls("CreateBuild").size(), 1u) << r.err_after_banner;
  auto req = server.calls("CreateBuild")[0].request<pb::CreateBuildRequest>();
  const std::string archive = req.zipped_code();
  // The size shown in the upload line is computed from the archive the server actually received,
  // so this check does not depend on how well gzip compresses.
  EXPECT_EQ(r.err_after_banner,
            "No Dockerfile found. Detected Python (requirements.txt). Generated Dockerfile.\n"
            "Uploading build context (" +
                human_size(static_cast<int64_t>(archive.size())) + ")...\n");
  EXPECT_EQ(r.out, kCreated);
  EXPECT_EQ(r.exit_status, 0);

  // The Dockerfile generated for a Python project equals the first entry of project_kinds(), and
  // it is left in the context directory after the run.
  EXPECT_EQ(test::read_file(dir + "/Dockerfile"), project_kinds()[0].dockerfile);
  EXPECT_EQ(mode_of(dir + "/Dockerfile"), 0644u);
  // The archive has a "." entry for its root, and the generated Dockerfile is packed together with
  // the files that were already there.
  EXPECT_THAT(tar_names(archive), ElementsAre(".", "Dockerfile", "package.json", "requirements.txt"));
  EXPECT_EQ(tar_member(archive, "Dockerfile"), project_kinds()[0].dockerfile);
  // The archive bytes are cleared so the JSON comparison covers only the other fields; buildTier
  // shows as medium even though no --tier flag was given.
  req.clear_zipped_code();
  // Parsed, since a map's keys come in any order.
  EXPECT_EQ(nlohmann::json::parse(to_json(req)),
            nlohmann::json::parse(R"({"name":"app1","dockerfile":"Dockerfile","tags":["latest"],)"
                                  R"("buildArgs":{"A":"b=c","X":"1"},"buildTier":"RESOURCE_TIER_MEDIUM"})"));
  EXPECT_EQ(server.verify(), "");
}

// The source and request rules of create, each case in a fresh context.
TEST_F(BuildTest, CreateSourcesAndFlags) {
  // Each case lists its extra flags, whether a CreateBuild call must reach the server, the request
  // JSON expected without the archive, the expected stderr and the expected exit status.
  struct Case {
    const char* name;
    std::function<void(const TempDir& ctx)> setup;
    std::vector<std::string> args;  // after "build create app1"
    bool called;
    std::string request;  // without zipped_code
    std::string err;
    int status;
  };
  auto none = [](const TempDir&) {};
  auto python = [](const TempDir& d) { d.write("requirements.txt", "x"); };
  // This path is never created, so using it as the context must fail before anything is sent.
  const std::string missing = work.path() + "/nope";
  // With both --context-id and --git-url given, only contextId is sent; the tier "Default" maps to
  // the zero value and drops buildTier from the JSON, and timeoutSecs prints as a string because
  // it is a 64-bit field.
  const Case cases[] = {
      {"uploaded context wins over git",
       none,
       {"--context-id", "c1", "--git-url", "u"},
       true,
       R"({"name":"app1","dockerfile":"Dockerfile","buildTier":"RESOURCE_TIER_MEDIUM","contextId":"c1"})",
       "Building from uploaded context: c1\n",
       0},
      {"git without a reference",
       none,
       {"--git-url", "u"},
       true,
       R"({"name":"app1","dockerfile":"Dockerfile","buildTier":"RESOURCE_TIER_MEDIUM","gitSource":{"url":"u"}})",
       "Building from git: u\n",
       0},
      {"git with reference and directory",
       none,
       {"--git-url", "u", "--git-ref", "main", "--git-dir", "svc"},
       true,
       R"({"name":"app1","dockerfile":"Dockerfile","buildTier":"RESOURCE_TIER_MEDIUM",)"
       R"("gitSource":{"url":"u","reference":"main","contextDir":"svc"}})",
       "Building from git: u\n",
       0},
      {"build time-out, tier, cache",
       none,
       {"--context-id", "c1", "--timeout", "600", "--tier", "LARGE", "--no-cache"},
       true,
       R"({"name":"app1","dockerfile":"Dockerfile","buildTier":"RESOURCE_TIER_LARGE","noCache":true,)"
       R"("timeoutSecs":"600","contextId":"c1"})",
       "Building from uploaded context: c1\n",
       0},
      {"default tier",
       none,
       {"--context-id", "c1", "--tier", "Default"},
       true,
       R"({"name":"app1","dockerfile":"Dockerfile","contextId":"c1"})",
       "Building from uploaded context: c1\n",
       0},
      {"missing context",
       none,
       {"-c", missing},
       false,
       "",
       "Error: context path \"" + missing + "\" is not a directory\n",
       1},
      {"nothing to detect",
       none,
       {},
       false,
       "",
       "Error: auto-detect failed: could not detect project type (no requirements.txt, package.json, go.mod, "
       "or "
       "Cargo.toml found)\n",
       1},
      {"bad tier fails before packaging",
       python,
       {"--tier", "huge"},
       false,
       "",
       "Error: invalid resource tier \"huge\" (valid: small, medium, large, xlarge)\n",
       1},
      {"build argument without '='",
       python,
       {"--build-arg", "A=1", "--build-arg", "B"},
       false,
       "",
       "Error: invalid build-arg \"B\" (expected KEY=VALUE)\n",
       1},
  };
  // Each case gets a fresh context directory, so a Dockerfile generated by one case cannot change
  // the detection in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ctx;
    c.setup(ctx);
    // A reply is registered only for cases that expect a call; the failing cases must stop before
    // any RPC is made.
    if (c.called)
      server.on("CreateBuild", Reply::json(R"({"buildId": "b1", "status": "BUILD_STATUS_PENDING"})"));
    // The case's own flags come after "-c ctx", so the "missing context" case's second -c
    // overrides the first, and the error names the missing path.
    std::vector<std::string> args = {"build", "create", "app1", "-c", ctx.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The server keeps calls from earlier cases, so the check counts only the calls this case
    // added.
    const size_t before = server.calls("CreateBuild").size();
    test::TreeRun r = b.run(args);
    EXPECT_EQ(r.err_after_banner, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, c.called ? kCreated : "");
    const auto calls = server.calls("CreateBuild");
    ASSERT_EQ(calls.size(), before + (c.called ? 1 : 0));
    if (c.called) {
      auto req = calls.back().request<pb::CreateBuildRequest>();
      EXPECT_EQ(to_json(req), c.request);
    }
    // A case that fails, even with a detectable Python context such as the bad tier, must not
    // leave a generated Dockerfile behind.
    if (!c.called) {
      EXPECT_FALSE(test::read_file(ctx.file("Dockerfile"))) << "nothing generated";
    }
  }
  EXPECT_EQ(server.verify(), "");
}

// A Dockerfile that is a symlink, even one pointing at a path that does not exist, counts as
// present: no detection line is printed, and neither the link nor its target is changed.
TEST_F(BuildTest, CreateLeavesADockerfileLinkAlone) {
  const std::string dir = work.path() + "/ctx";
  work.write("ctx/go.mod", "module x\n");
  // The link's target is never created, so the link is dangling for the whole test.
  ASSERT_EQ(::symlink((work.path() + "/elsewhere").c_str(), (dir + "/Dockerfile").c_str()), 0);
  server.on("CreateBuild", Reply::json(R"({"buildId": "b1", "status": "BUILD_STATUS_PENDING"})"));
  test::TreeRun r = b.run({"build", "create", "app1", "-c", dir});
  EXPECT_EQ(r.exit_status, 0) << r.err_after_banner;
  EXPECT_THAT(r.err_after_banner, StartsWith("Uploading build context (")) << "no detection line";
  EXPECT_FALSE(test::read_file(work.path() + "/elsewhere")) << "nothing written through the link";
  // readlink does not add a terminating null byte; the zeroed buffer and the size minus one leave
  // room for one.
  char target[256] = {};
  ASSERT_GT(::readlink((dir + "/Dockerfile").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), work.path() + "/elsewhere");
}

// With auto-detect on and the -f file missing, the generated Dockerfile replaces the requested
// name in the request.
TEST_F(BuildTest, CreateGeneratesDockerfileForAnotherMissingName) {
  // -f names a file that is not there: the generated "Dockerfile" is the one
  // the build must use.
  const std::string dir = work.path() + "/ctx";
  work.write("ctx/Cargo.toml", "[package]\n");
  server.on("CreateBuild", Reply::json(R"({"buildId": "b1", "status": "BUILD_STATUS_PENDING"})"));
  test::TreeRun r = b.run({"build", "create", "app1", "-c", dir, "-f", "Dockerfile.prod"});
  EXPECT_EQ(r.exit_status, 0) << r.err_after_banner;
  EXPECT_THAT(r.err_after_banner,
              StartsWith("No Dockerfile found. Detected Rust (Cargo.toml). Generated Dockerfile.\n"));
  EXPECT_EQ(server.calls("CreateBuild")[0].request<pb::CreateBuildRequest>().dockerfile(), "Dockerfile");

  // Without auto-detect nothing is generated and the name is sent as given.
  TempDir other;
  // This second context holds only requirements.txt, so the archive must list just that file plus
  // the root entry, with no generated Dockerfile.
  other.write("requirements.txt", "x");
  server.on("CreateBuild", Reply::json(R"({"buildId": "b1", "status": "BUILD_STATUS_PENDING"})"));
  r = b.run({"build", "create", "app1", "-c", other.path(), "-f", "Dockerfile.prod", "--auto-detect=false"});
  EXPECT_EQ(r.exit_status, 0) << r.err_after_banner;
  // Index 1 is the second run's call, because server.calls returns every CreateBuild call this
  // test made.
  auto req = server.calls("CreateBuild")[1].request<pb::CreateBuildRequest>();
  EXPECT_EQ(req.dockerfile(), "Dockerfile.prod");
  EXPECT_THAT(tar_names(req.zipped_code()), ElementsAre(".", "requirements.txt"));
}

// --timeout goes into the request as the build's limit in seconds, while the RPC deadline stays
// near 300 seconds instead of growing to 600.
TEST_F(BuildTest, CreateTimeoutIsTheBuildsAndTheCallKeepsItsOwn) {
  server.on("CreateBuild", Reply::json(R"({"buildId": "b1"})"));
  test::TreeRun r = b.run({"build", "create", "app1", "--context-id", "c1", "--timeout", "600"});
  ASSERT_EQ(r.exit_status, 0) << r.err_after_banner;
  const auto call = server.calls("CreateBuild")[0];
  EXPECT_EQ(call.request<pb::CreateBuildRequest>().timeout_secs(), 600u);
  ASSERT_TRUE(call.deadline);
  // The gap between deadline and receipt must be more than 290 seconds but at most 301, which
  // leaves room for the time the call took to arrive.
  EXPECT_GT(*call.deadline - call.received, 290s);
  EXPECT_LE(*call.deadline - call.received, 301s);  // the wire rounds up

  // The flag takes a whole number of seconds, so "5m" is rejected while the flags are parsed, with
  // usage text, and no second CreateBuild call is made.
  r = b.run({"build", "create", "app1", "--context-id", "c1", "--timeout", "5m"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err_after_banner, StartsWith("Error: invalid argument \"5m\" for \"--timeout\" flag: "));
  EXPECT_THAT(r.err_after_banner, HasSubstr("Usage:"));
  EXPECT_EQ(server.calls("CreateBuild").size(), 1u);
}

// PERMISSION_DENIED maps to exit status 4, and the message is prefixed with the command's action
// and the gRPC code name.
TEST_F(BuildTest, CreateCallFailureIsWrappedAndMapsItsCode) {
  server.on("CreateBuild", Reply::error(grpc::StatusCode::PERMISSION_DENIED, "no"));
  test::TreeRun r = b.run({"build", "create", "app1", "--context-id", "c1"});
  EXPECT_EQ(r.err_after_banner,
            "Building from uploaded context: c1\nError: create build failed: rpc error: code = "
            "PermissionDenied desc = "
            "no\n");
  EXPECT_EQ(r.exit_status, 4);
}

// The upload first sends one metadata message and then chunks of 524288 bytes, the last one
// possibly shorter.
TEST_F(BuildTest, UploadStreamsMetadataThenChunks) {
  // Incompressible content, so the archive spans three chunks.
  std::string noise(1300 * 1000, '\0');
  // The fixed seed makes the random bytes the same on every run; 1,300,000 of them compress to
  // more than 1,048,576 bytes, which needs three chunks of 524288.
  std::mt19937 rng(7);
  for (char& ch : noise) ch = static_cast<char>(rng());
  work.write("d/blob.bin", noise);
  // The reply's contextId and sizeBytes are echoed into the JSON the tool prints; sizeBytes is not
  // checked against the real size.
  server.on("UploadBuildContext", Reply::json(R"({"contextId": "ctx-1", "sizeBytes": "1300512"})"));
  test::TreeRun r = b.run({"build", "upload", "extra", "--folder", work.path() + "/d"});
  ASSERT_EQ(r.exit_status, 0) << r.err_after_banner;

  const auto call = server.calls("UploadBuildContext")[0];
  ASSERT_GE(call.requests.size(), 3u);
  pb::UploadBuildContextRequest first;
  ASSERT_TRUE(first.ParseFromString(call.requests[0]));
  ASSERT_TRUE(first.has_metadata());
  EXPECT_EQ(first.metadata().content_type(), "application/gzip");
  // The context is named after the folder's last path component, "d", because no --name was given.
  EXPECT_EQ(first.metadata().name(), "d");
  uint64_t total = 0;
  std::string archive;
  for (size_t i = 1; i < call.requests.size(); ++i) {
    pb::UploadBuildContextRequest m;
    ASSERT_TRUE(m.ParseFromString(call.requests[i]));
    ASSERT_EQ(m.payload_case(), pb::UploadBuildContextRequest::kChunk);
    // Every chunk except the last must be exactly full; the last one may be shorter.
    if (i + 1 < call.requests.size()) {
      EXPECT_EQ(m.chunk().size(), 524288u) << "chunk " << i;
    } else {
      EXPECT_LE(m.chunk().size(), 524288u);
    }
    total += m.chunk().size();
    archive += m.chunk();
  }
  // The metadata's expected_size_bytes equals the sum of the chunks, so the whole archive is built
  // before anything is streamed.
  EXPECT_EQ(total, first.metadata().expected_size_bytes());
  EXPECT_THAT(tar_names(archive), ElementsAre(".", "blob.bin"));
  EXPECT_EQ(tar_member(archive, "blob.bin"), noise);
  // The upload has its own deadline of about 600 seconds, twice that of the create call.
  EXPECT_GT(call.deadline.value() - call.received, 590s);
  EXPECT_LE(call.deadline.value() - call.received, 601s);  // the wire rounds up

  const std::string size = human_size(static_cast<int64_t>(total));
  EXPECT_THAT(r.err_after_banner,
              StartsWith("Packaging " + work.path() + "/d...\nContext size: " + size + "\n\rUploading... "));
  EXPECT_THAT(r.err_after_banner, ::testing::EndsWith("\rUploading... " + size + " / " + size + " (100%)\n"));
  // One carriage return for each request except the metadata means exactly one progress update per
  // chunk sent.
  EXPECT_EQ(std::count(r.err_after_banner.begin(), r.err_after_banner.end(), '\r'),
            static_cast<long>(call.requests.size() - 1));
  EXPECT_EQ(r.out,
            "{\n  \"context_id\": \"ctx-1\",\n  \"message\": \"Context uploaded. Use 'furnel build create d "
            "--context-id ctx-1' to start a build.\",\n  \"size_bytes\": 1300512\n}\n");
}

TEST_F(BuildTest, UploadOfTheWorkingDirectoryIsNamedAfterIt) {
  work.write("myapp/main.go", "package main\n");
  // The working directory is given with a trailing "/.", and the printed path and the context name
  // must still come out without it.
  test::ScopedCwd in(work.path() + "/myapp/.");
  // Both "." and an empty --folder mean the working directory, and both produce the name "myapp".
  for (const char* folder : {".", ""}) {
    SCOPED_TRACE(folder);
    server.on("UploadBuildContext", Reply::json(R"({"contextId": "c"})"));
    test::TreeRun r = b.run({"build", "upload", "--folder", folder});
    EXPECT_EQ(r.exit_status, 0) << r.err_after_banner;
    EXPECT_THAT(r.err_after_banner, StartsWith("Packaging " + work.path() + "/myapp...\n"));
    EXPECT_EQ(
        server.calls("UploadBuildContext").back().request<pb::UploadBuildContextRequest>().metadata().name(),
        "myapp");
  }
}

// A folder that does not exist fails with exit status 1 before any upload call.
TEST_F(BuildTest, UploadFailures) {
  const std::string missing = work.path() + "/gone";
  test::TreeRun r = b.run({"build", "upload", "--folder", missing});
  EXPECT_EQ(r.err_after_banner, "Error: folder path \"" + missing + "\" is not a directory\n");
  EXPECT_EQ(r.exit_status, 1);

  work.write("d/a.txt", "a");
  // RESOURCE_EXHAUSTED maps to exit status 7; with -o json the error is printed to stderr as a
  // JSON object with status "error".
  server.on("UploadBuildContext", Reply::error(grpc::StatusCode::RESOURCE_EXHAUSTED, "too big"));
  r = b.run({"build", "upload", "--folder", work.path() + "/d", "--name", "n", "-o", "json"});
  EXPECT_THAT(
      r.err_after_banner,
      ::testing::EndsWith("\n{\n  \"status\": \"error\",\n  \"error\": \"upload failed: rpc error: code = "
                          "ResourceExhausted desc = too big\"\n}\n"));
  EXPECT_EQ(r.exit_status, 7);
  // --name n replaces the folder name "d" in the upload metadata.
  EXPECT_EQ(server.calls("UploadBuildContext")[0].request<pb::UploadBuildContextRequest>().metadata().name(),
            "n");
  EXPECT_EQ(server.verify(), "");
}

// This test builds its own server and bench, because it needs a receive limit of 1024 bytes, far
// below one 524288-byte chunk.
TEST(BuildUpload, AStreamBrokenPartWayReportsWhyTheCallFailed) {
  // The gateway refuses the chunks as too large: the upload says so and
  // exits with that status, not just that the stream went away.
  fakes::ComputeServer server({.max_receive_bytes = 1024});
  // The command tree is built from build_root and the settings table, and each run connects to
  // this server's endpoint with the token "t".
  auto tree = std::make_shared<Tree>();
  test::TreeBench bench({.make_root = [&] { return build_root(tree); },
                         .settings = &settings_table(),
                         .connect_args = {"--api-endpoint", server.endpoint(), "--token", "t"}});
  TempDir dir;
  // 3,000,000 random bytes make several full chunks, each of which the server rejects as too
  // large.
  std::string noise(3 * 1000 * 1000, '\0');
  std::mt19937 rng(11);
  for (char& ch : noise) ch = static_cast<char>(rng());
  dir.write("blob.bin", noise);
  test::TreeRun r = bench.run({"build", "upload", "--folder", dir.path()});
  EXPECT_THAT(r.err_after_banner, HasSubstr("rpc error: code = ResourceExhausted desc = "));
  EXPECT_EQ(r.exit_status, 7) << r.err_after_banner;
  // Whether a send or the reply notices first, the progress line is ended.
  EXPECT_THAT(r.err_after_banner, HasSubstr(")\nError: "));
  EXPECT_EQ(r.out, "");
}

// The reply fills every field; the expected outputs below show which of them the printed record
// keeps, for example buildArgs and imageSizeBytes never appear.
const char* const kFullBuild = R"({"build": {
  "id": "b1", "name": "app", "organizationId": "o1", "status": "BUILD_STATUS_SUCCEEDED",
  "dockerfile": "Dockerfile", "imageRefs": ["r/app:1", "r/app:latest"], "buildArgs": {"A": "1"},
  "buildTier": "RESOURCE_TIER_LARGE", "createdAtMs": "1700000000123", "startedAtMs": "1700000001000",
  "completedAtMs": "1700000061999", "error": "", "clusterId": "c-9",
  "metrics": {"durationMs": "61000", "contextSizeBytes": "2048", "imageSizeBytes": "9"}}})";

// With -o json the record is wrapped in a status and data envelope, while the default output
// prints the bare record; YAML keys are lowercased with underscores removed, and the times drop
// their milliseconds, as the 999 ms of completedAtMs show, instead of rounding them.
TEST_F(BuildTest, GetPrintsTheBuildRecord) {
  // An empty reply still prints every base field with an empty value and image_refs as null; a
  // status number with no name prints as "unknown", and tier 0 prints as "default".
  const std::vector<test::GrpcRun> cases = {
      {.name = "json",
       .path = {"build", "get"},
       .args = {"b1", "-o", "json"},
       .calls = {{"GetBuild", Reply::json(kFullBuild), R"({"buildId":"b1"})"}},
       .out =
           "{\n  \"status\": \"success\",\n  \"data\": {\n    \"id\": \"b1\",\n    \"name\": \"app\",\n"
           "    \"organization_id\": \"o1\",\n    \"status\": \"succeeded\",\n    \"dockerfile\": "
           "\"Dockerfile\",\n"
           "    \"image_refs\": [\n      \"r/app:1\",\n      \"r/app:latest\"\n    ],\n    \"build_tier\": "
           "\"large\",\n"
           "    \"created_at\": \"2023-11-14T22:13:20Z\",\n    \"started_at\": \"2023-11-14T22:13:21Z\",\n"
           "    \"completed_at\": \"2023-11-14T22:14:21Z\",\n    \"cluster_id\": \"c-9\",\n"
           "    \"duration_ms\": 61000,\n    \"context_size_bytes\": 2048\n  }\n}\n"},
      {.name = "yaml",
       .path = {"build", "get"},
       .args = {"b1", "-o", "yaml"},
       .calls = {{"GetBuild", Reply::json(kFullBuild), R"({"buildId":"b1"})"}},
       .out = "id: b1\nname: app\norganizationid: o1\nstatus: succeeded\ndockerfile: Dockerfile\nimagerefs:\n"
              "  - r/app:1\n  - r/app:latest\nbuildtier: large\ncreatedat: \"2023-11-14T22:13:20Z\"\n"
              "startedat: \"2023-11-14T22:13:21Z\"\ncompletedat: \"2023-11-14T22:14:21Z\"\nerror: "
              "\"\"\nclusterid: "
              "c-9\n"
              "durationms: 61000\ncontextsize: 2048\n"},
      {.name = "no build",
       .path = {"build", "get"},
       .args = {"b1"},
       .calls = {{"GetBuild", Reply::json("{}"), R"({"buildId":"b1"})"}},
       .out = "{\n  \"id\": \"\",\n  \"name\": \"\",\n  \"organization_id\": \"\",\n  \"status\": \"\",\n"
              "  \"dockerfile\": \"\",\n  \"image_refs\": null,\n  \"build_tier\": \"\",\n  \"created_at\": "
              "\"\"\n}\n"},
      {.name = "unknown words",
       .path = {"build", "get"},
       .args = {"b1"},
       .calls = {{"GetBuild", Reply::json(R"({"build": {"id": "b2", "status": 9, "buildTier": 0}})"),
                  R"({"buildId":"b1"})"}},
       .out = "{\n  \"id\": \"b2\",\n  \"name\": \"\",\n  \"organization_id\": \"\",\n  \"status\": "
              "\"unknown\",\n"
              "  \"dockerfile\": \"\",\n  \"image_refs\": null,\n  \"build_tier\": \"default\",\n  "
              "\"created_at\": "
              "\"\"\n}\n"},
  };
  test::expect_runs<test::FurnelBench>(cases);
}

// NOT_FOUND maps to exit status 5 for each of these commands, and each message is prefixed with
// its own action.
TEST_F(BuildTest, FailedCallsAreWrappedAndKeepTheirExitStatus) {
  const std::vector<test::GrpcRun> cases = {
      {.name = "GetBuild",
       .path = {"build"},
       .args = {"get", "b1"},
       .calls = {{"GetBuild", Reply::error(grpc::StatusCode::NOT_FOUND, "nope"), std::nullopt}},
       .err = "Error: get build failed: rpc error: code = NotFound desc = nope\n",
       .status = 5},
      {.name = "ListBuilds",
       .path = {"build"},
       .args = {"list"},
       .calls = {{"ListBuilds", Reply::error(grpc::StatusCode::NOT_FOUND, "nope"), std::nullopt}},
       .err = "Error: list builds failed: rpc error: code = NotFound desc = nope\n",
       .status = 5},
      {.name = "CancelBuild",
       .path = {"build"},
       .args = {"cancel", "b1"},
       .calls = {{"CancelBuild", Reply::error(grpc::StatusCode::NOT_FOUND, "nope"), std::nullopt}},
       .err = "Error: cancel build failed: rpc error: code = NotFound desc = nope\n",
       .status = 5},
      {.name = "SaveBuildSecrets",
       .path = {"build"},
       .args = {"secrets", "set", "K=v"},
       .calls = {{"SaveBuildSecrets", Reply::error(grpc::StatusCode::NOT_FOUND, "nope"), std::nullopt}},
       .err = "Error: save secrets failed: rpc error: code = NotFound desc = nope\n",
       .status = 5},
  };
  test::expect_runs<test::FurnelBench>(cases);
}

TEST_F(BuildTest, ListAndCancel) {
  // The limit defaults to 20; an empty page prints builds as null in JSON but as an empty list
  // with an empty nextcursor in YAML.
  const std::vector<test::GrpcRun> cases = {
      {.name = "empty page",
       .path = {"build"},
       .args = {"list"},
       .calls = {{"ListBuilds", Reply::json("{}"), R"({"limit":20})"}},
       .out = "{\n  \"builds\": null\n}\n"},
      {.name = "empty page in yaml",
       .path = {"build"},
       .args = {"list", "-o", "yaml"},
       .calls = {{"ListBuilds", Reply::json("{}"), R"({"limit":20})"}},
       .out = "builds: []\nnextcursor: \"\"\n"},
      {.name = "status filter and paging",
       .path = {"build"},
       .args = {"ls", "x", "--status", "Running", "--limit", "50", "--cursor", "k"},
       .calls = {{"ListBuilds",
                  Reply::json(
                      R"({"builds": [{"id": "b1", "status": "BUILD_STATUS_RUNNING"}], "nextCursor": "k2"})"),
                  R"({"limit":50,"cursor":"k","statusFilter":"BUILD_STATUS_RUNNING"})"}},
       .out =
           "{\n  \"builds\": [\n    {\n      \"id\": \"b1\",\n      \"name\": \"\",\n      "
           "\"organization_id\": "
           "\"\",\n"
           "      \"status\": \"running\",\n      \"dockerfile\": \"\",\n      \"image_refs\": null,\n"
           "      \"build_tier\": \"default\",\n      \"created_at\": \"\"\n    }\n  ],\n  \"next_cursor\": "
           "\"k2\"\n}\n"},
      {.name = "bad status",
       .path = {"build"},
       .args = {"list", "--status", "nope"},
       .err =
           "Error: invalid build status \"nope\" (valid: pending, running, succeeded, failed, cancelled)\n",
       .status = 1},
      {.name = "cancel",
       .path = {"build"},
       .args = {"cancel", "b1"},
       .calls = {{"CancelBuild", Reply::json(R"({"status": "BUILD_STATUS_CANCELLED"})"),
                  R"({"buildId":"b1"})"}},
       .out = "{\n  \"build_id\": \"b1\",\n  \"status\": \"cancelled\"\n}\n"},
  };
  test::expect_runs<test::FurnelBench>(cases);
}

// 3000000000 is larger than 2147483647, so the flag parser rejects the value and no ListBuilds
// call is made.
TEST_F(BuildTest, ListLimitMustFitTheServicesNumber) {
  test::TreeRun r = b.run({"build", "list", "--limit", "3000000000"});
  EXPECT_THAT(r.err_after_banner,
              StartsWith("Error: invalid argument \"3000000000\" for \"--limit\" flag: "
                         "strconv.ParseInt: parsing \"3000000000\": value out of range\n"));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(server.calls("ListBuilds").empty());
}

// Log data is written to standard output as raw bytes even with -o json, and -f sends fromStart as
// true.
TEST_F(BuildTest, LogsCopiesRawBytesInEveryFormat) {
  server.on("StreamBuildLogs", Reply::stream({Frame::of_json(R"({"data": "c3RlcCAxCg=="})"),  // "step 1\n"
                                              Frame::of_json(R"({"data": "/wA="})")}));       // 0xff 0x00
  test::TreeRun r = b.run({"build", "logs", "b1", "-o", "json", "-f"});
  // The explicit length of 9 keeps the embedded null byte, which a plain C string would cut off.
  EXPECT_EQ(r.out, std::string("step 1\n\xff\0", 9));
  EXPECT_EQ(r.err_after_banner, "");
  EXPECT_EQ(r.exit_status, 0);
  const auto call = server.calls("StreamBuildLogs")[0];
  EXPECT_EQ(call.request_json(), R"({"buildId":"b1","fromStart":true})");
  // Log streaming has a deadline longer than 1790 seconds, much longer than the create and upload
  // calls.
  EXPECT_GT(call.deadline.value() - call.received, 1790s);

  // The stream sends one frame and then ends with INTERNAL; the bytes already written stay on
  // stdout, and the run fails with exit status 1 and usage text.
  server.on("StreamBuildLogs", Reply::stream({Frame::of_json(R"({"data": "c3RlcCAxCg=="})")},
                                             grpc::Status(grpc::StatusCode::INTERNAL, "boom")));
  r = b.run({"build", "logs", "b1"});
  EXPECT_EQ(r.out, "step 1\n") << "what arrived stays";
  EXPECT_THAT(r.err_after_banner,
              StartsWith("Error: log stream error: rpc error: code = Internal desc = boom\nUsage:\n"));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(server.verify(), "");
}

// --registry without --auth sends nothing; a repeated key keeps its last value, an empty key
// before '=' is allowed, and an argument without '=' fails even when git credentials were given.
TEST_F(BuildTest, SecretsSet) {
  const std::vector<test::GrpcRun> cases = {
      {.name = "registry without auth",
       .path = {"build", "secrets", "set"},
       .args = {"--registry", "r"},
       .err = "Error: no secrets provided\n",
       .status = 1},
      {.name = "registry and duplicate keys",
       .path = {"build", "secrets", "set"},
       .args = {"--registry", "r", "--auth", "a", "K=1", "K=2"},
       .calls = {{"SaveBuildSecrets", Reply::json("{}"),
                  R"({"registryCredentials":{"r":"a"},"buildSecrets":{"K":"2"}})"}},
       .out = "{\n  \"registries\": 1,\n  \"secrets\": 1,\n  \"success\": true\n}\n"},
      {.name = "git user alone",
       .path = {"build", "secrets", "set"},
       .args = {"--git-username", "u", "=v"},
       .calls = {{"SaveBuildSecrets", Reply::json("{}"),
                  R"({"buildSecrets":{"":"v"},"gitCredentials":{"username":"u"}})"}},
       .out = "{\n  \"registries\": 0,\n  \"secrets\": 1,\n  \"success\": true\n}\n"},
      {.name = "argument without '='",
       .path = {"build", "secrets", "set"},
       .args = {"--git-password", "p", "K"},
       .err = "Error: invalid secret \"K\" (expected KEY=VALUE)\n",
       .status = 1},
  };
  test::expect_runs<test::FurnelBench>(cases);
}

}  // namespace
}  // namespace rz::furnel
