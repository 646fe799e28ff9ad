// The storage commands as the built program runs them: an upload larger than
// memory, and failures that end a process but not the MCP server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/raw_server.h"
#include "tests/fakes/storage_server.h"
#include "tests/support/background.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz::test {
namespace {

using fakes::StorageServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// SHA-256 of the file, lower-case hex, read in pieces.
std::string sha256_of_file(const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back("0123456789abcdef"[digest[i] >> 4]);
    hex.push_back("0123456789abcdef"[digest[i] & 15]);
  }
  return hex;
}

TEST(QorbObjectCreate, SparseThreeGigabytesUploadInFlatMemoryWithoutADeadline) {
  constexpr off_t kSize = off_t{3} << 30;
  StorageServer server;
  server.hash_puts("/b1/big.bin");
  TempDir dir;
  const std::string path = dir.path() + "/big.bin";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    // Marks at the start, the middle and the end, so order and offsets count.
    for (off_t at : {off_t{0}, kSize / 2 + 12345, kSize - 5}) ASSERT_EQ(::pwrite(fd, "mark!", 5, at), 5);
    ::close(fd);
  }
  const std::string want = sha256_of_file(path);

  RunResult r = run_binary({"qorb", "object", "create", "./big.bin", "-b", "b1", "--timeout", "1s",
                            "--api-endpoint", server.endpoint(), "--token", "T", "--org", "O"},
                           {.cwd = dir.path(), .time_limit = std::chrono::minutes(3)});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "Uploaded ./big.bin to bucket 'b1' with key 'big.bin'.\n");
  EXPECT_LT(r.max_rss_kib, 32 * 1024);

  auto puts = server.hashed_puts("/b1/big.bin");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].bytes, static_cast<uint64_t>(kSize));
  EXPECT_EQ(puts[0].sha256, want);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("Content-Length"), "3221225472");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer T");
  EXPECT_EQ(seen[0].header("x-organization-id"), "O");
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
  EXPECT_FALSE(seen[0].has_header("Expect"));
  EXPECT_EQ(server.verify(), "");
}

// The names in a directory ("." and ".." left out).
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// Input of unknown length (a pipe) longer than what is held in memory is
// spooled to the temporary directory, so memory stays flat; every byte is
// stored, under the same Content-Length a file of it gets, and nothing is
// left in the temporary directory. The bytes come from a file through cat,
// so that the test process (whose memory a child has until it runs the
// program) never holds them.
TEST(QorbObjectCreate, PipeUploadsEveryByteInFlatMemory) {
  constexpr size_t kSize = size_t{96} << 20;
  TempDir dir, tmp;
  const std::string path = dir.path() + "/in.bin";
  {
    std::string piece(size_t{1} << 20, '\0');
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < kSize; at += piece.size()) {
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = StorageServer::generated_byte(at + i);
      ASSERT_EQ(::write(fd, piece.data(), piece.size()), ssize_t(piece.size()));
    }
    ::close(fd);
  }
  StorageServer server;
  server.hash_puts("/b1/k");
  RunResult r = run_binary(
      {"-c", "cat \"$1\" | \"$0\" qorb object create /dev/stdin -b b1 -k k --api-endpoint \"$2\" --token T",
       release_binary(), path, server.endpoint()},
      {.binary = "/bin/sh", .env = {{"TMPDIR", tmp.path()}}, .time_limit = std::chrono::minutes(2)});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, "Uploaded /dev/stdin to bucket 'b1' with key 'k'.\n");
  // Held whole, the input alone would pass this bound.
  EXPECT_LT(r.max_rss_kib, 64 * 1024);
  auto puts = server.hashed_puts("/b1/k");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].bytes, kSize);
  EXPECT_EQ(puts[0].sha256, sha256_of_file(path));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(kSize));
  EXPECT_FALSE(seen[0].has_header("Transfer-Encoding"));
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(server.verify(), "");
}

// A pipe longer than what is held in memory, with a temporary directory
// that cannot take it (missing; a 1 MiB file system of its own): the
// upload goes on from memory, every byte stored.
TEST(QorbObjectCreate, PipeUploadsWhereTheTemporaryDirectoryCannotTakeIt) {
  constexpr size_t kSize = size_t{5} << 20;
  struct Case {
    const char* name;
    const char* script;  // $T is the temporary directory
  };
  const Case cases[] = {
      {"missing", "rm -rf \"$T\" && exec \"$@\""},
      {"full", "mount -t tmpfs -o size=1m tmpfs \"$T\" && exec \"$@\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, tmp;
    std::string bytes(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) bytes[i] = StorageServer::generated_byte(i);
    const std::string path = dir.write("in.bin", bytes);
    StorageServer server;
    server.hash_puts("/b1/k");
    RunResult r = run_binary(
        {"-m", "--propagation", "private", "/bin/sh", "-c", c.script, "sh", "/bin/sh", "-c",
         "cat \"$1\" | \"$0\" qorb object create /dev/stdin -b b1 -k k --api-endpoint \"$2\" --token T",
         release_binary(), path, server.endpoint()},
        {.binary = "/usr/bin/unshare",
         .env = {{"TMPDIR", tmp.path()}, {"T", tmp.path()}},
         .time_limit = std::chrono::minutes(2)});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, "Uploaded /dev/stdin to bucket 'b1' with key 'k'.\n");
    auto puts = server.hashed_puts("/b1/k");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].bytes, kSize);
    EXPECT_EQ(puts[0].sha256, sha256_of_file(path));
  }
}

// The bytes of the file without a name under `dir` that process `pid`
// holds open; nullopt when it holds none.
std::optional<uintmax_t> spooled_bytes(pid_t pid, const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.rfind(dir + "/", 0) != 0 || !target.ends_with(" (deleted)")) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) return uintmax_t(st.st_size);
  }
  return std::nullopt;
}

// Ctrl-C while a pipe is being spooled: the spool is a file without a name
// in the temporary directory, so nothing is left there, and nothing is sent.
TEST(QorbObjectCreate, InterruptedPipeUploadLeavesNoTemporaryFile) {
  StorageServer server;
  TempDir tmp;
  BackgroundRun run({"qorb", "object", "create", "/dev/stdin", "-b", "b1", "-k", "k", "--api-endpoint",
                     server.endpoint(), "--token", "T"},
                    {.env = {{"TMPDIR", tmp.path()}}, .stdin_mode = Stdin::Bytes, .stdin_bytes = "x"});
  ASSERT_TRUE(run.started()) << run.start_error();
  // Past what is held in memory, so the rest goes to the spool.
  const size_t more = size_t{3} << 20;
  ASSERT_TRUE(run.feed_input(std::string(more, 'y')));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (spooled_bytes(run.pid(), tmp.path()) != 1 + more && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(spooled_bytes(run.pid(), tmp.path()), 1 + more) << "no spool of the input in " << tmp.path();
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
  run.signal(SIGINT);
  RunResult r = run.finish();
  EXPECT_EQ(r.status, 130) << r.describe();
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
  EXPECT_TRUE(server.requests().empty());
}

// What a user reads is what the service sent: a key, a size or a URL that
// holds ten digits stays as it came, in JSON and in text alike, while a time
// field shows as a local time, its column still aligned.
TEST(QorbOutput, OnlyTimeFieldsShowAsTimes) {
  StorageServer server;
  server.on(
      "GET", "/b1/objects",
      StorageServer::Reply::json(R"({"objects":[{"key":"backup-1700000000.tar","size":"1073741824",)"
                                 R"("lastModified":"1700000000"},{"key":"photo 1700000000.jpg",)"
                                 R"("size":"2147483648","lastModified":"1700000000999"},)"
                                 R"({"key":"k","size":"1","lastModified":"1700000001"}],"keyCount":3})"));
  server.on("GET", "/b1/objects/big/info",
            StorageServer::Reply::json(
                R"({"key":"big","bucket":"b1","size":"2147483648","lastModified":"1700000000"})"));
  server.on(
      "GET", "/admin/buckets/b1",
      StorageServer::Reply::json(R"({"name":"b1","description":"since 1700000000","createdAt":"1700000000",)"
                                 R"("storageUsedBytes":"1073741824"})"));
  const std::string signed_url =
      "https://s.example/b1/photo%201700000000.jpg?X-Amz-Date=20231114T221320Z&Expires=1700003600&"
      "Signature=1700000000";
  server.on("GET", "/b1/objects/big/url?expires_in_seconds=3600",
            StorageServer::Reply::json(R"({"url":")" + signed_url + R"(","expiresAt":"1700003600"})"));
  const std::string header =
      "\x1b[96;1mKEY\x1b[0;22m                            \x1b[96;1mSIZE\x1b[0;22m  "
      "          \x1b[96;1mLAST\x1b[0;22m \x1b[96;1mMODIFIED\x1b[0;22m       \n";
  const struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"object", "list", "-b", "b1", "-o", "json"},
       "{\n  \"commonPrefixes\": [],\n  \"isTruncated\": false,\n  \"keyCount\": 3,\n"
       "  \"nextContinuationToken\": \"\",\n  \"objects\": [\n    {\n      \"bucket\": \"\",\n"
       "      \"contentType\": \"\",\n      \"etag\": \"\",\n      \"indexStatus\": \"\",\n"
       "      \"key\": \"backup-1700000000.tar\",\n      \"lastModified\": \"1700000000\",\n"
       "      \"pipelineStatuses\": [],\n      \"size\": \"1073741824\",\n      \"storageClass\": \"\",\n"
       "      \"userMetadata\": {}\n    },\n    {\n      \"bucket\": \"\",\n"
       "      \"contentType\": \"\",\n      \"etag\": \"\",\n      \"indexStatus\": \"\",\n"
       "      \"key\": \"photo 1700000000.jpg\",\n      \"lastModified\": \"1700000000999\",\n"
       "      \"pipelineStatuses\": [],\n      \"size\": \"2147483648\",\n      \"storageClass\": \"\",\n"
       "      \"userMetadata\": {}\n    },\n    {\n      \"bucket\": \"\",\n"
       "      \"contentType\": \"\",\n      \"etag\": \"\",\n      \"indexStatus\": \"\",\n"
       "      \"key\": \"k\",\n      \"lastModified\": \"1700000001\",\n"
       "      \"pipelineStatuses\": [],\n      \"size\": \"1\",\n      \"storageClass\": \"\",\n"
       "      \"userMetadata\": {}\n    }\n  ]\n}\n"},
      {{"bucket", "get", "b1", "-o", "json"},
       "{\n  \"accessMode\": \"BUCKET_ACCESS_MODE_UNSPECIFIED\",\n  \"createdAt\": \"1700000000\",\n"
       "  \"description\": \"since 1700000000\",\n  \"indexCount\": \"0\",\n  \"internalSourceId\": \"\",\n"
       "  \"name\": \"b1\",\n  \"objectCount\": \"0\",\n  \"ruleCount\": \"0\",\n  \"sourceCount\": \"0\",\n"
       "  \"status\": \"BUCKET_STATUS_UNSPECIFIED\",\n  \"storageQuotaBytes\": \"0\",\n"
       "  \"storageUsedBytes\": \"1073741824\",\n  \"updatedAt\": \"0\"\n}\n"},
      // Every row's time starts where the header's does.
      {{"object", "list", "-b", "b1"},
       header + "backup-1700000000.tar          1073741824      2023-11-14T22:13:20Z\n"
                "photo 1700000000.jpg           2147483648      2023-11-14T22:13:20Z\n"
                "k                              1               2023-11-14T22:13:21Z\n"},
      {{"object", "show", "big", "-b", "b1"},
       "Key: big\nBucket: b1\nSize: 2147483648\nLastModified: 2023-11-14T22:13:20Z\n"},
      {{"bucket", "get", "b1"}, "Name: b1\nDescription: since 1700000000\nCreated: 2023-11-14T22:13:20Z\n"},
      // The link works only with its digits as signed.
      {{"object", "url", "big", "-b", "b1"}, signed_url + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"qorb"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_binary(args, {.env = {{"QORB_API_ENDPOINT", server.endpoint()}, {"QORB_TOKEN", "t"}}});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
  }
}

TEST(QorbBucketGet, FailureEndsTheProcessButNotTheMcpServer) {
  StorageServer server;
  server.on("GET", "/admin/buckets/gone", StorageServer::Reply::text(404, "no such bucket"));
  server.on("GET", "/admin/buckets/b1", StorageServer::Reply::json(R"({"name":"b1"})"));
  const std::map<std::string, std::optional<std::string>> env = {{"QORB_API_ENDPOINT", server.endpoint()},
                                                                 {"QORB_TOKEN", "t"}};

  RunResult r = run_binary({"qorb", "bucket", "get", "gone"}, {.env = env});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, EndsWith("\x1b[0m\n\nError: HTTP 404: no such bucket\n"));

  McpChild child(env_or_fail("RZ_BIN"), {{"QORB_API_ENDPOINT", server.endpoint()}, {"QORB_TOKEN", "t"}});
  child.initialize();
  Json failed = child.call("qorb_bucket_get", {{"args", {"gone"}}});
  EXPECT_TRUE(McpChild::is_error(failed)) << failed.dump();
  EXPECT_THAT(McpChild::text_of(failed), HasSubstr("HTTP 404: no such bucket"));

  Json found = child.call("qorb_bucket_get", {{"args", {"b1"}}});
  ASSERT_FALSE(McpChild::is_error(found)) << McpChild::text_of(found);
  EXPECT_EQ(Json::parse(McpChild::text_of(found))["name"], "b1");

  child.close_stdin();
  child.drain_stdout();
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_EQ(server.requests("GET", "/admin/buckets/gone").size(), 2u);
}

// A 3xx whose Location is empty is no redirect: it is the call's reply, body
// and all, which is no JSON nor a success of an upload. Each command fails
// with it in its message, run alone and as a tool of the MCP server.
TEST(QorbCalls, ARedirectWithAnEmptyLocationIsTheReply) {
  test::TempDir dir;
  const std::string file = dir.write("f.txt", "data");
  struct Case {
    std::vector<std::string> args;
    const char* method;
    const char* path;
    const char* tool;
    std::string error;
  };
  const std::string unmarshal = "Error: failed to unmarshal response: Unexpected token., body: moved";
  const Case cases[] = {
      {{"bucket", "delete", "x"}, "DELETE", "/admin/buckets/x", "qorb_bucket_delete", unmarshal},
      {{"object", "remove", "x", "-b", "b1"}, "DELETE", "/b1/objects/x", "qorb_object_remove", unmarshal},
      {{"bucket", "get", "x"}, "GET", "/admin/buckets/x", "qorb_bucket_get", unmarshal},
      {{"bucket", "create", "b1"}, "POST", "/admin/buckets", "qorb_bucket_create", unmarshal},
      {{"object", "create", file, "-b", "b1", "-k", "x"},
       "PUT",
       "/b1/x",
       "qorb_object_create",
       "Failed to upload: HTTP 302: moved"},
  };
  for (const int code : {302, 307}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(code) + " " + c.args[0] + " " + c.args[1]);
      std::string error = c.error;
      if (const size_t at = error.find("302"); at != std::string::npos)
        error.replace(at, 3, std::to_string(code));
      StorageServer server;
      StorageServer::Reply moved = StorageServer::Reply::text(code, "moved");
      moved.headers.emplace_back("Location", "");
      server.on(c.method, c.path, moved);
      const std::map<std::string, std::optional<std::string>> env = {{"QORB_API_ENDPOINT", server.endpoint()},
                                                                     {"QORB_TOKEN", "t"}};
      std::vector<std::string> args = {"qorb"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = run_binary(args, {.env = env});
      EXPECT_EQ(r.status, 1) << r.describe();
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, EndsWith("\n\n" + error + "\n")) << r.describe();

      McpChild child(env_or_fail("RZ_BIN"), {{"QORB_API_ENDPOINT", server.endpoint()}, {"QORB_TOKEN", "t"}});
      child.initialize();
      Json tool_args = {{"args", Json(std::vector<std::string>(c.args.begin() + 2, c.args.end()))}};
      if (c.args[0] == "object") {
        tool_args["args"] = Json{c.args[2]};
        tool_args["bucket"] = "b1";
        if (c.args[1] == "create") tool_args["key"] = "x";
      }
      Json failed = child.call(c.tool, tool_args);
      EXPECT_TRUE(McpChild::is_error(failed)) << failed.dump();
      EXPECT_THAT(McpChild::text_of(failed), HasSubstr(error.substr(error.find(": ") + 2)));
      child.close_stdin();
      child.drain_stdout();
      EXPECT_EQ(child.wait_exit(), 0) << child.err();
      // Each sent once by each, and nothing followed.
      EXPECT_EQ(server.requests().size(), 2u);
    }
  }
}

// A reply's head is read as libcurl reads it, and no failure or redirect
// passes for a success, an upload's above all: a status line libcurl reads
// only by its fallback (as a 200, whatever it says) is refused where it
// says otherwise, and one that says 200 is a 200; a 101 nobody asked for,
// which libcurl takes for the final reply, fails; only a head's first
// line is its status line, a later one that starts "HTTP/" a field.
TEST(QorbCalls, AReplysHeadIsReadAsLibcurlReadsIt) {
  test::TempDir dir;
  const std::string file = dir.write("f.txt", "data");
  const std::string far_bucket = "{\"name\":\"far\"}";
  fakes::RawServer elsewhere({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(far_bucket.size()) + "\r\n\r\n" + far_bucket});
  const std::string page = "{\"name\":\"page\"}";
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    int status;
    std::string out;  // held in standard output
    std::string err;  // the last line
  };
  const std::string moved = "http/1.1 307 T\r\nLocation: /b0/y\r\nContent-Length: 0\r\n\r\n";
  const Case cases[] = {
      {{"object", "create", file, "-b", "b0", "-k", "up1"},
       moved,
       1,
       "",
       "HTTP Error: Put \"@/b0/up1\": unreadable status line in reply: \"http/1.1 307 T\""},
      {{"bucket", "get", "b0"},
       "http/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
       1,
       "",
       "Error: Get \"@/admin/buckets/b0\": unreadable status line in reply: \"http/1.1 404 Not Found\""},
      {{"bucket", "get", "b0", "-o", "json"},
       "http/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"name\":\"b0\"}",
       0,
       "  \"name\": \"b0\",\n",
       ""},
      {{"object", "create", file, "-b", "b0", "-k", "up1"},
       "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
       1,
       "",
       "HTTP Error: Put \"@/b0/up1\": reply is a 101 Switching Protocols, which was not asked for"},
      {{"bucket", "get", "b0", "-o", "json"},
       "HTTP/1.1 200 OK\r\nhttp/x: 1\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
       "{\"name\":\"b0\"}",
       0,
       "  \"name\": \"b0\",\n",
       ""},
      {{"bucket", "get", "b0", "-o", "json"},
       "HTTP/1.1 307 T\r\nLocation: " + elsewhere.url("/admin/buckets/far") +
           "\r\nHTTP/2-Foo: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\n\r\n" + page,
       0,
       "  \"name\": \"far\",\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    fakes::RawServer server({c.reply});
    const std::string endpoint = server.url("");
    std::vector<std::string> args = {"qorb"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_binary(args, {.env = {{"QORB_API_ENDPOINT", endpoint}, {"QORB_TOKEN", "t"}}});
    EXPECT_EQ(r.status, c.status) << r.describe();
    EXPECT_THAT(r.out, HasSubstr(c.out)) << r.describe();
    std::string err = c.err;
    if (const size_t at = err.find('@'); at != std::string::npos) err.replace(at, 1, endpoint);
    if (!err.empty()) {
      EXPECT_THAT(r.err, EndsWith("\n" + err + "\n")) << r.describe();
    }
    EXPECT_EQ(server.requests(), 1);
  }
}

}  // namespace
}  // namespace rz::test
