// The draft commands run in process against the fake gateway.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/files.h"
#include "tests/fakes/compute_server.h"
#include "tests/support/furnel_bench.h"
#include "tests/support/grpc_runs.h"
#include "tests/support/runner.h"

namespace rz::furnel {
namespace {

using fakes::Frame;
using fakes::Reply;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The first `n` lines of `s`.
std::string head_lines(const std::string& s, int n) {
  // Walks past up to n newlines. If the string has fewer than n, the whole string is returned. For
  // example, "a\nb" with n = 2 stops at npos and returns "a\nb", while "Error: x\nUsage:\n…" with
  // n = 1 returns "Error: x\n".
  size_t at = 0;
  for (int i = 0; i < n && at != std::string::npos; ++i) {
    at = s.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return at == std::string::npos ? s : s.substr(0, at);
}

// Canonical JSON bytes fields are base64.
std::string unbase64(const std::string& s) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits starts at -8, so the first byte is ready only after two characters (12 bits); each later
  // group of four characters yields three bytes.
  int val = 0, bits = -8;
  for (char c : s) {
    auto pos = abc.find(c);
    // Decoding stops at the first character outside the alphabet, such as '=' padding. Whatever
    // follows it is ignored.
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// A minimal server reply, and below it the text the command prints for it: protobuf field names
// become snake case and the status enum a lower-case word.
constexpr const char* kDraftReply = R"({"draft": {"status": "VERSION_STATUS_DRAFT", "codeHash": "h1"}})";
constexpr const char* kDraftPrinted = "{\n  \"code_hash\": \"h1\",\n  \"status\": \"draft\"\n}\n";

TEST(DraftSave, FlagRulesFailBeforeAnythingIsSent) {
  test::TempDir dir;
  const std::string main_py = dir.write("main.py", "print(1)\n");
  // status is the expected exit status: 2 for usage errors, which also print the usage text, and 1
  // for errors reported alone.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line of standard error
    int status;
  };
  const Case cases[] = {
      {{"--code", main_py, "--image-ref", "r"},
       "--code, --image-ref, and --git-url are mutually exclusive",
       2},
      {{"--image-ref", "r", "--git-url", "g"},
       "--code, --image-ref, and --git-url are mutually exclusive",
       2},
      {{"--code", ""}, "one source is required: --code, --image-ref, or --git-url", 2},
      {{}, "one source is required: --code, --image-ref, or --git-url", 2},
      {{"--code", main_py, "--git-ref", "main"},
       "--git-ref, --git-sub-path, and --git-secret-ref require --git-url",
       2},
      {{"--git-url", "g", "--registry-secret-ref", "s"}, "--registry-secret-ref requires --image-ref", 2},
      {{"--image-ref", "r", "--build-arg", "A=1"}, "--build-arg is not supported with --image-ref", 2},
      {{"--image-ref", "r", "--dockerfile-path", "Dockerfile"},
       "--dockerfile-path is not supported with --image-ref",
       2},
      {{"--code", main_py, "--dockerfile-path", "Dockerfile"},
       "--dockerfile-path with --code requires an archive or directory context",
       2},
      {{"--code", main_py, "--build-arg", "=v"}, "invalid --build-arg value \"=v\" (key cannot be empty)", 1},
      {{"--code", main_py, "--build-arg", "A"}, "invalid --build-arg value \"A\" (expected KEY=VALUE)", 1},
      {{"--code", main_py, "--runtime", "rust"},
       "--rust-target is required when --runtime is rust (valid: native, wasm)",
       1},
      {{"--code", main_py, "--runtime", "node"},
       "invalid runtime \"node\" (valid: python, rust, go, deno)",
       1},
      {{"--code", dir.file("nope")}, "file not found: " + dir.file("nope"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    test::FurnelBench b;
    // The app id always comes first, ahead of the case's flags.
    std::vector<std::string> args = {"acme:fn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run({"draft", "save"}, args);
    EXPECT_EQ(r.out, "");
    // Usage errors come with the usage text; the others are reported alone.
    EXPECT_EQ(head_lines(r.err_after_banner, 2),
              "Error: " + c.error + "\n" + (c.status == 2 ? "Usage:\n" : std::string()));
    if (c.status != 2) {
      EXPECT_EQ(r.err_after_banner, "Error: " + c.error + "\n");
    }
    EXPECT_EQ(r.exit_status, c.status);
    // Every case must fail before any RPC reaches the fake server.
    EXPECT_TRUE(b.server.calls().empty());
  }
}

TEST(DraftSave, SourcesRuntimesAndWarnings) {
  test::TempDir dir;
  const std::string main_py = dir.write("main.py", "print(1)\n");
  // The upper-case .TGZ extension must still be treated as an archive, even though the contents
  // are not a real archive.
  const std::string tgz = dir.write("app.TGZ", "not checked");
  // The explicit length keeps exactly these six bytes; the leading bytes form the zip signature
  // that marks the file as an archive.
  const std::string zip_bytes = dir.write("bundle", std::string("PK\x03\x04zz", 6));
  const std::string kRuntimeWarning =
      "Warning: --runtime is only used with --code compile mode; --image-ref already implies image "
      "deployment "
      "mode\n";
  const std::string kToolchainWarning =
      "Warning: --rust-target/--toolchain are only used with --code compile mode and are ignored with "
      "--image-ref\n";
  // Every case saves acme:fn with an input schema; the request around the case's `code`.
  const std::vector<std::string> save = {"draft", "save", "acme:fn", "--input-schema",
                                         "{\"type\":\"object\"}"};
  // The expected SaveDraft request as canonical JSON, where bytes fields appear in base64. Only
  // the code part changes from case to case.
  auto request = [](const std::string& code) {
    return R"({"organizationName":"acme","appName":"fn","inputSchema":"{\"type\":\"object\"}","code":)" +
           code + "}";
  };
  const std::vector<test::GrpcRun> cases = {
      {.name = "a source file",
       .path = save,
       .args = {"--code", main_py},
       .calls = {{"SaveDraft", Reply::json(kDraftReply),
                  request(R"({"compile": {"runtime": {"python": {}}, "sourceCode": "cHJpbnQoMSkK"}})")}},
       .out = kDraftPrinted},
      {.name = "an archive by its extension in capitals",
       .path = save,
       .args = {"--code", tgz},
       .calls = {{"SaveDraft", Reply::json(kDraftReply),
                  request(R"({"compile": {"runtime": {"python": {}}, "archive": "bm90IGNoZWNrZWQ="}})")}},
       .out = kDraftPrinted},
      {.name = "an archive by its zip signature",
       .path = save,
       .args = {"--code", zip_bytes},
       .calls = {{"SaveDraft", Reply::json(kDraftReply),
                  request(R"({"compile": {"runtime": {"python": {}}, "archive": "UEsDBHp6"}})")}},
       .out = kDraftPrinted},
      {.name = "go without a toolchain",
       .path = save,
       .args = {"--code", main_py, "--runtime", "GO"},
       .calls =
           {{"SaveDraft", Reply::json(kDraftReply),
             request(
                 R"({"compile": {"runtime": {"go": {"target": "COMPILATION_TARGET_NATIVE", "toolchainVersion": "1.26"}},
           "sourceCode": "cHJpbnQoMSkK"}})")}},
       .out = kDraftPrinted},
      {.name = "rust for wasm",
       .path = save,
       .args = {"--code", main_py, "--runtime", "rust", "--rust-target", "WASM"},
       .calls =
           {{"SaveDraft", Reply::json(kDraftReply),
             request(
                 R"({"compile": {"runtime": {"rust": {"target": "RUST_COMPILATION_TARGET_WASM"}}, "sourceCode": "cHJpbnQoMSkK"}})")}},
       .out = kDraftPrinted},
      {.name = "build arguments",
       .path = save,
       .args = {"--code", main_py, "--build-arg", "A=1,B=x=y"},
       .calls =
           {{"SaveDraft", Reply::json(kDraftReply),
             request(
                 R"({"compile": {"runtime": {"python": {}}, "sourceCode": "cHJpbnQoMSkK", "buildArgs": {"A": "1", "B": "x=y"}}})")}},
       .out = kDraftPrinted},
      {.name = "an image with compile-mode flags",
       .path = save,
       .args = {"--image-ref", "img", "--runtime", "go", "--toolchain", "1"},
       .calls = {{"SaveDraft", Reply::json(kDraftReply),
                  request(R"({"image": {"prebuilt": {"imageRef": "img"}}})")}},
       .out = kDraftPrinted,
       .err = kRuntimeWarning + kToolchainWarning},
      {.name = "an image with the image runtime",
       .path = save,
       .args = {"--image-ref", "img", "--runtime", " Image ", "--registry-secret-ref", "pull"},
       .calls = {{"SaveDraft", Reply::json(kDraftReply),
                  request(R"({"image": {"prebuilt": {"imageRef": "img", "registrySecretRef": "pull"}}})")}},
       .out = kDraftPrinted},
      {.name = "git with its options and a dependency",
       .path = save,
       .args = {"--git-url", "https://g/r", "--git-ref", "main", "--git-sub-path", "svc", "--dockerfile-path",
                "D", "--git-secret-ref", "gs", "--build-arg", "K=v", "--runtime", "rust", "-d", "a,b"},
       .calls =
           {{"SaveDraft", Reply::json(kDraftReply),
             request(
                 R"({"image": {"fromGit": {"url": "https://g/r", "reference": "main", "subPath": "svc", "dockerfilePath": "D",
           "secretRef": "gs", "buildArgs": {"K": "v"}}}})")}},
       .out = kDraftPrinted,
       .err = "Warning: --dependency is ignored by the current API; include dependencies in your project "
              "source/build "
              "config.\nWarning: --runtime is only used with --code compile mode; --git-url already implies "
              "image "
              "deployment mode\n"},
      {.name = "an archive with a Dockerfile path",
       .path = save,
       .args = {"--code", tgz, "--dockerfile-path", "build/Dockerfile"},
       .calls =
           {{"SaveDraft", Reply::json(kDraftReply),
             request(
                 R"({"image": {"fromCode": {"archive": "bm90IGNoZWNrZWQ=", "dockerfilePath": "build/Dockerfile"}}})")}},
       .out = kDraftPrinted},
  };
  // budget_of(60s) checks that every SaveDraft call arrives with the 60 s deadline.
  test::expect_runs<test::FurnelBench>(cases, {.check_call = test::budget_of(60s)});
}

TEST(DraftSave, PackagesADirectory) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  dir.write("b.py", "print('b')\n");
  dir.write("lib/util.py", "X = 1\n");
  // A file named target is kept, while the directory a/target, .git and node_modules are left out.
  // The listing below shows this: a remains only as an empty directory.
  dir.write("target", "a file\n");
  dir.write(".git/HEAD", "ref\n");
  dir.write("node_modules/m/index.js", "\n");
  dir.write("a/target/x", "\n");
  // A fifo and a symlink are both expected in the archive; only sockets are refused, as the next
  // test shows.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("b.py", dir.file("link").c_str()), 0);

  test::FurnelBench b;
  b.server.on("SaveDraft", Reply::json("{}"));
  test::TreeRun r = b.run({"draft", "save"}, {"fn", "--code", dir.path()});
  // An empty reply has no draft, so the printed status is "no draft".
  EXPECT_EQ(r.out, "{\n  \"status\": \"no draft\"\n}\n");
  EXPECT_EQ(r.err_after_banner, "");
  EXPECT_EQ(r.exit_status, 0);
  auto calls = b.server.calls("SaveDraft");
  ASSERT_EQ(calls.size(), 1u);
  Json compile = Json::parse(calls[0].request_json())["code"]["compile"];
  EXPECT_EQ(compile["runtime"], Json::parse(R"({"python": {}})"));
  const std::string archive = unbase64(compile["archive"].get<std::string>());
  ASSERT_GE(archive.size(), 10u);
  // In gzip, byte 3 holds the header flags and bytes 4–7 the modification time. All five being
  // zero means no file name and a zero timestamp, which makes the bytes reproducible.
  EXPECT_EQ(archive.substr(3, 5), std::string(5, '\0')) << "no FNAME, MTIME 0";

  test::TempDir out;
  const std::string path = out.write("code.tgz", archive);
  // The system tar lists the archive, confirming that it is a valid gzip tarball.
  test::RunResult tar = test::run_binary({"-tzf", path}, {.binary = "/bin/tar"});
  EXPECT_EQ(tar.out, ".\na\nb.py\nfifo\nlib\nlib/util.py\nlink\ntarget\n");
  tar = test::run_binary({"-tvzf", path}, {.binary = "/bin/tar"});
  // The verbose listing shows that the symlink is stored as a link to b.py, not as a copy of that
  // file.
  EXPECT_NE(tar.out.find(" link -> b.py\n"), std::string::npos) << tar.out;
}

TEST(DraftSave, SocketInTheTreeFailsThePackaging) {
  test::TempDir dir;
  dir.write("a.py", "\n");
  // Binding creates the socket file in the tree; closing the descriptor leaves the file in place
  // for the packager to find.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir.file("sock");
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(s);
  test::FurnelBench b;
  test::TreeRun r = b.run({"draft", "save"}, {"fn", "--code", dir.path()});
  EXPECT_EQ(r.err_after_banner,
            "Error: failed to package directory: cannot archive " + sock + ": sockets are not supported\n");
  EXPECT_EQ(r.exit_status, 1);
  // Packaging fails before any RPC is sent.
  EXPECT_TRUE(b.server.calls().empty());
}

TEST(DraftInfoAndPublish, Run) {
  const std::vector<test::GrpcRun> cases = {
      {.name = "info",
       .path = {"draft", "info"},
       .args = {"acme:fn"},
       .calls =
           {{"GetDraftInfo",
             Reply::json(
                 R"({"draft": {"status": "VERSION_STATUS_COMPILING", "deployId": "D", "createdAtMs": "1700000000000"}})"),
             R"({"organizationName":"acme","appName":"fn"})"}},
       .out =
           "{\n  \"code_hash\": \"\",\n  \"created_at\": \"2023-11-14T22:13:20Z\",\n  \"deploy_id\": \"D\",\n"
           "  \"status\": \"compiling\"\n}\n"},
      {.name = "status alias, no draft, yaml",
       .path = {"draft", "status"},
       .args = {"acme:fn", "-o", "yaml"},
       .calls = {{"GetDraftInfo", Reply::json("{}"), R"({"organizationName":"acme","appName":"fn"})"}},
       .out = "status: no draft\n"},
      {.name = "info failing",
       .path = {"draft", "info"},
       .args = {"acme:fn"},
       .calls = {{"GetDraftInfo", Reply::error(grpc::StatusCode::NOT_FOUND, "app not found"),
                  R"({"organizationName":"acme","appName":"fn"})"}},
       .err = "Error: app not found\n",
       .status = 5},
      {.name = "publish without app",
       .path = {"draft", "publish"},
       .args = {"acme:fn"},
       .calls = {{"PublishDraft", Reply::json(R"({"publishedVersion": 3})"),
                  R"({"organizationName":"acme","appName":"fn"})"}},
       .out = "{\n  \"published_version\": 3\n}\n"},
  };
  test::expect_runs<test::FurnelBench>(cases);

  test::FurnelBench b;
  b.server.on("PublishDraft", Reply::json(R"({"publishedVersion": 4, "app": {"id": "a1", "name": "fn"}})"));
  // With -o json the result is wrapped under "data", which is where the published version and the
  // app are read.
  test::TreeRun r = b.run({"draft", "publish"}, {"fn", "-o", "json"});
  Json data = Json::parse(r.out)["data"];
  EXPECT_EQ(data["published_version"], 4);
  EXPECT_EQ(data["app"]["id"], "a1");
  auto calls = b.server.calls("PublishDraft");
  ASSERT_EQ(calls.size(), 1u);
  // The deadline sent with PublishDraft must be about 30 s after the call was received, within 2 s
  // either way.
  EXPECT_NEAR(std::chrono::duration<double>(*calls[0].deadline - calls[0].received).count(), 30, 2);
}

// A clock that moves only when the command sleeps.
void use_virtual_time(test::FurnelBench& b) {
  // The time point is shared by the two lambdas, so each sleep advances what now returns, and no
  // real time passes.
  auto now = std::make_shared<Seams::Clock::time_point>(Seams::Clock::now());
  b.tree->seams.now = [now] { return *now; };
  b.tree->seams.sleep = [now](std::chrono::milliseconds d) { *now += d; };
}

TEST(DraftTest, WaitsForTheExecution) {
  test::TempDir dir;
  const std::string payload = dir.write("p.json", R"({"n": 1})");
  test::FurnelBench b;
  use_virtual_time(b);
  b.server.on("TestDraft", Reply::json(R"({"executionId": "e1", "appId": "a1"})"));
  // Replies are queued in order: a failed poll, which must be ignored, then a running execution,
  // then a failed terminal one that ends the wait.
  b.server.on("GetExecution", Reply::error(grpc::StatusCode::UNAVAILABLE, "blip"));
  b.server.on("GetExecution",
              Reply::json(R"({"execution": {"id": "e1", "status": "EXECUTION_STATUS_RUNNING"}})"));
  b.server.on("GetExecution",
              Reply::json(R"({"execution": {"id": "e1", "appId": "a1", "status": "EXECUTION_STATUS_FAILED",
                                             "error": "boom"}})"));
  // Both -p and -f are given; the request below carries the file's contents, so the file takes
  // precedence.
  test::TreeRun r = b.run({"draft", "test"}, {"acme:fn", "-p", "ignored", "-f", payload});
  EXPECT_EQ(r.out,
            "Draft execution dispatched: e1\n{\n  \"id\": \"e1\",\n  \"app_id\": \"a1\",\n  \"status\": "
            "\"failed\",\n"
            "  \"error\": \"boom\"\n}\n");
  EXPECT_EQ(r.err_after_banner, "");
  // The execution failed, yet the command succeeds, because it only reports the execution.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(b.server.verify(), "");
  EXPECT_EQ(b.server.calls("TestDraft")[0].request_json(),
            R"({"organizationName":"acme","appName":"fn","payload":"eyJuIjogMX0="})");
  // Polls name only the execution id, not the app.
  EXPECT_EQ(b.server.calls("GetExecution")[0].request_json(), R"({"executionId":"e1"})");
}

TEST(DraftTest, GivesUpAfterSixtySeconds) {
  test::FurnelBench b;
  use_virtual_time(b);
  b.server.on("TestDraft", Reply::json(R"({"executionId": "e1"})"));
  b.server.always("GetExecution",
                  Reply::json(R"({"execution": {"id": "e1", "status": "EXECUTION_STATUS_RUNNING"}})"));
  test::TreeRun r = b.run({"draft", "test"}, {"fn"});
  EXPECT_EQ(r.out, "Draft execution dispatched: e1\n");
  EXPECT_EQ(r.err_after_banner, "Error: execution timed out waiting for result\n");
  EXPECT_EQ(r.exit_status, 1);
  // Polls every 500 ms within the 60 s, the last one before the end.
  EXPECT_EQ(b.server.calls("GetExecution").size(), 119u);
}

TEST(DraftTest, PayloadFileIsReadBeforeConnecting) {
  test::FurnelBench b;
  test::TreeRun r = b.run({"draft", "test"}, {"fn", "-f", "/nonexistent/p.json"});
  EXPECT_EQ(r.err_after_banner,
            "Error: failed to read payload file: open /nonexistent/p.json: No such file or directory\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(b.server.calls().empty());
}

// ---- compile and compile-logs ----

Reply draft_status(pb::VersionStatus status, const std::string& deploy_id = "") {
  // Builds a GetDraftInfo reply directly from the protobuf with the given status and deploy id.
  pb::GetDraftInfoResponse r;
  r.mutable_draft()->set_status(status);
  r.mutable_draft()->set_deploy_id(deploy_id);
  return Reply::with(r);
}

TEST(DraftCompile, WithoutFollowPrintsTheReplysDeployId) {
  const std::vector<test::GrpcRun> cases = {
      {.name = "the reply's deploy id, not the draft's",
       .path = {"draft", "compile"},
       .args = {"acme:fn"},
       .calls =
           {{"CompileDraft",
             Reply::json(
                 R"({"draft": {"status": "VERSION_STATUS_COMPILING", "deployId": "old", "codeHash": "h"}, "deployId": "D"})"),
             R"({"organizationName":"acme","appName":"fn"})"}},
       .out = "{\n  \"code_hash\": \"h\",\n  \"deploy_id\": \"D\",\n  \"status\": \"compiling\"\n}\n"},
      {.name = "no draft",
       .path = {"draft", "compile"},
       .args = {"acme:fn"},
       .calls = {{"CompileDraft", Reply::json(R"({"deployId": "D"})"),
                  R"({"organizationName":"acme","appName":"fn"})"}},
       .out = "{\n  \"deploy_id\": \"D\",\n  \"status\": \"no draft\"\n}\n"},
      {.name = "no deploy id in the reply",
       .path = {"draft", "compile"},
       .args = {"acme:fn"},
       .calls = {{"CompileDraft", Reply::json(R"({"draft": {"deployId": "old"}})"),
                  R"({"organizationName":"acme","appName":"fn"})"}},
       .out = "{\n  \"code_hash\": \"\",\n  \"deploy_id\": \"\",\n  \"status\": \"unknown\"\n}\n"},
  };
  // Checks that CompileDraft is sent with its 300 s deadline.
  test::expect_runs<test::FurnelBench>(cases, {.check_call = test::budget_of(300s)});
}

TEST(DraftCompile, FollowStreamsReconnectsAndPrintsTheFinalStatus) {
  test::FurnelBench b;
  b.server.on("CompileDraft",
              Reply::json(R"({"draft": {"status": "VERSION_STATUS_COMPILING"}, "deployId": "D"})"));
  // The first stream delivers "ab" and "c\nd", then fails with UNAVAILABLE. The output shows the
  // chunks written as they arrive, followed by the reconnect notice.
  b.server.on("StreamCompileLogs", Reply::stream({fakes::log_chunk("ab"), fakes::log_chunk("c\nd")},
                                                 grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")));
  // The stream's own status check between attempts finds the draft still compiling, so it
  // reconnects.
  b.server.on("GetDraftInfo", draft_status(pb::VERSION_STATUS_COMPILING));
  b.server.on("StreamCompileLogs", Reply::stream({fakes::log_chunk("e\n")}));
  // The first ACTIVE reply is the stream's check after the second stream ends; the next one is
  // consumed by the final poll.
  b.server.on("GetDraftInfo", draft_status(pb::VERSION_STATUS_ACTIVE));
  // The final poll sees deploy id "x", but the printed result keeps the CompileDraft reply's "D".
  b.server.on("GetDraftInfo", draft_status(pb::VERSION_STATUS_ACTIVE, "x"));
  test::TreeRun r = b.run({"draft", "compile"}, {"acme:fn", "-f"});
  EXPECT_EQ(r.out,
            "Compile started (deploy_id: D). Streaming logs...\nabc\nd"
            "Log stream interrupted (err=rpc error: code = Unavailable desc = gone), reconnecting...\ne\n"
            "Log stream ended. Checking final status...\n"
            "{\n  \"code_hash\": \"\",\n  \"deploy_id\": \"D\",\n  \"status\": \"active\"\n}\n");
  EXPECT_EQ(r.err_after_banner, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(b.server.verify(), "");
  auto streams = b.server.calls("StreamCompileLogs");
  ASSERT_EQ(streams.size(), 2u);
  // Only the first connection asks for the log from the start; the reconnect does not.
  EXPECT_EQ(streams[0].request_json(), R"({"deployId":"D","fromStart":true})");
  EXPECT_EQ(streams[1].request_json(), R"({"deployId":"D"})");
  for (const auto& call : b.server.calls()) {
    EXPECT_EQ(call.header("authorization"), "Bearer t") << call.name();
    // Every call carries the bearer token, and the organisation travels only in the request
    // bodies.
    EXPECT_EQ(call.header("x-organization-name"), "") << "only the request names the organisation";
  }
}

TEST(DraftCompile, FinalPollRunsOutOfTime) {
  test::FurnelBench b;
  use_virtual_time(b);
  b.server.on("CompileDraft", Reply::json(R"({"deployId": "D"})"));
  b.server.on("StreamCompileLogs", Reply::stream({}));
  // The stream's own check consumes this reply; every call after it, all made by
  // poll_final_status, fails.
  b.server.on("GetDraftInfo", Reply::json("{}"));  // the stream's check: no draft, done
  b.server.always("GetDraftInfo", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"));
  test::TreeRun r = b.run({"draft", "compile"}, {"fn", "--follow"});
  const std::string warning =
      "Warning: could not fetch status: rpc error: code = Unavailable desc = down. Retrying in 3s...\n";
  std::string want =
      "Compile started (deploy_id: D). Streaming logs...\nLog stream ended. Checking final status...\n";
  // With 3 s between failures and a 600 s limit, polls at 0, 3, … 603 s give 202 warnings; 603 s
  // is the first time past the deadline.
  for (int i = 0; i < 202; ++i) want += warning;  // 0 s, 3 s, ... 603 s: past the deadline
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(head_lines(r.err_after_banner, 2),
            "Error: status poll timed out: rpc error: code = Unavailable desc = down\nUsage:\n");
  EXPECT_EQ(r.exit_status, 1);
}

TEST(DraftCompileLogs, Run) {
  {
    SCOPED_TRACE("no draft");
    test::FurnelBench b;
    b.server.on("GetDraftInfo", Reply::json("{}"));
    test::TreeRun r = b.run({"draft", "compile-logs"}, {"acme:fn"});
    EXPECT_EQ(r.out, "");
    // With no draft, no stream is opened and the error is reported alone with exit status 1.
    EXPECT_EQ(r.err_after_banner, "Error: no active compilation found. Use --deploy-id to specify one\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(b.server.verify(), "");
    EXPECT_TRUE(b.server.calls("StreamCompileLogs").empty());
  }
  {
    SCOPED_TRACE("the draft's deploy id, finished compilation");
    test::FurnelBench b;
    b.server.on("GetDraftInfo", draft_status(pb::VERSION_STATUS_ACTIVE, "D1"));
    b.server.on("StreamCompileLogs", Reply::stream({fakes::log_chunk("built\n")}));
    // The second lookup is the stream's check after it ends; the finished status stops it from
    // reconnecting.
    b.server.on("GetDraftInfo", draft_status(pb::VERSION_STATUS_ACTIVE, "D1"));
    test::TreeRun r = b.run({"draft", "compile-logs"}, {"acme:fn"});
    EXPECT_EQ(r.out, "Streaming compile logs (deploy_id: D1)\nbuilt\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(b.server.verify(), "");
  }
  {
    SCOPED_TRACE("--deploy-id: no lookup before the stream");
    test::FurnelBench b;
    b.server.on("StreamCompileLogs", Reply::stream({fakes::log_chunk("log")}));
    // With --deploy-id, the only GetDraftInfo call is the stream's check after the log, as the
    // call order below confirms.
    b.server.on("GetDraftInfo", draft_status(pb::VERSION_STATUS_DRAFT));
    test::TreeRun r = b.run({"draft", "compile-logs"}, {"acme:fn", "--deploy-id", "D"});
    EXPECT_EQ(r.out, "Streaming compile logs (deploy_id: D)\nlog");
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(b.server.verify(), "");
    auto calls = b.server.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name(), "StreamCompileLogs");
    EXPECT_EQ(calls[1].name(), "GetDraftInfo");
  }
}

// A gateway that refuses every log stream at once while the draft keeps
// compiling: both commands pause between attempts (1 s doubling to 10 s)
// until the 30-minute limit instead of asking again at once.
TEST(DraftCompileLogs, RefusedStreamsBackOffUntilTheLimit) {
  const std::string interrupted =
      "Log stream interrupted (err=rpc error: code = Unavailable desc = down), reconnecting...\n";
  std::string lines;
  // 0, 1, 3, 7, 15, then every 10 s up to 1795 s; the last pause ends at 1800 s.
  for (int i = 0; i < 183; ++i) lines += interrupted;
  struct Case {
    const char* name;
    std::vector<std::string> path, args;
    std::string out, err;
  };
  const Case cases[] = {
      {"compile-logs",
       {"draft", "compile-logs"},
       {"acme:fn", "--deploy-id", "D"},
       "Streaming compile logs (deploy_id: D)\n" + lines,
       "Error: compile log stream: overall limit of 30m0s reached\n"},
      {"compile --follow",
       {"draft", "compile"},
       {"acme:fn", "--follow"},
       "Compile started (deploy_id: D). Streaming logs...\n" + lines +
           "Log stream ended: compile log stream: overall limit of 30m0s reached. Polling for final "
           "status...\n",
       "Error: compile timed out after 10m0s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FurnelBench b;
    use_virtual_time(b);
    // Only the compile variant needs a CompileDraft reply; compile-logs streams the given deploy
    // id directly.
    if (c.path[1] == "compile") b.server.on("CompileDraft", Reply::json(R"({"deployId": "D"})"));
    b.server.always("StreamCompileLogs", Reply::error(grpc::StatusCode::UNAVAILABLE, "down"));
    // Compiling for far more checks than a pausing client makes, so that one
    // that does not pause still ends.
    auto checks = std::make_shared<std::atomic<int>>(0);
    b.server.always("GetDraftInfo", [checks](const fakes::Call&) {
      return draft_status(++*checks <= 5000 ? pb::VERSION_STATUS_COMPILING : pb::VERSION_STATUS_ACTIVE);
    });
    test::TreeRun r = b.run(c.path, c.args);
    EXPECT_EQ(r.out, c.out);
    // Only the first line is compared; the compile variant ends because the final poll times out
    // while the draft is still compiling.
    EXPECT_EQ(head_lines(r.err_after_banner, 1), c.err);
    EXPECT_EQ(r.exit_status, 1);
    // Both commands make the same 183 stream attempts, since they share the same back-off and the
    // same 30-minute limit.
    EXPECT_EQ(b.server.calls("StreamCompileLogs").size(), 183u);
  }
}

}  // namespace
}  // namespace rz::furnel
