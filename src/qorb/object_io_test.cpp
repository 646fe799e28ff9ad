/*
 * Exercises the object transfer functions against an in-process fake storage server: building
 * object URLs, uploading a file or an UploadSource with PUT, and downloading with GET either
 * through a sink callback or into a caller's buffer. Each test sets replies on the fake with on()
 * or put_object(), calls the function under test, then checks both the returned result (status,
 * bytes, error_body, content_range) and the requests the fake recorded. Most tests are tables of
 * cases run in one loop against one server, so later cases see earlier requests in its log.
 */
#include "qorb/object_io.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fakes/storage_server.h"
#include "tests/support/scoped.h"

namespace rz::qorb {
namespace {

using fakes::StorageServer;
using testing::StartsWith;

// Builds n deterministic bytes so a lost, repeated or misplaced chunk shows as a mismatch; adding
// the 4096-byte block number shifts each block, since i * 7 alone repeats every 256 bytes. For
// example, i = 4097 gives (28679 + 1) & 0xff = 8, while i = 1 gives 7.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

TEST(ObjectUrl, SchemeEscapingAndDotSegments) {
  struct Case {
    const char* endpoint;
    const char* bucket;
    const char* key;
    const char* want;  // the URL, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"host:443", "b1", "a/b c.txt", "https://host:443/b1/a/b%20c.txt", true},
      {"http://127.0.0.1:9", "b 1", "k?#", "http://127.0.0.1:9/b%201/k%3F%23", true},
      {"https://h", "b", "dir/", "https://h/b/dir/", true},
      {"HTTP://h", "b", "k", "https://HTTP://h/b/k", true},
      {"h", "b/x", "k", "https://h/b%2Fx/k", true},
      {"h", "..", "k", R"(invalid path value for bucket: "..")", false},
      {"h", "b", "../../admin/buckets/prod", R"(invalid path value for key: "../../admin/buckets/prod")",
       false},
      {"h", "b", "a/..", R"(invalid path value for key: "a/..")", false},
      {"h", "b", "a/.../b", "https://h/b/a/.../b", true},
      {"h:abc", "b", "k",
       R"(parse "https://h:abc/b/k": Port number was not a decimal number between 0 and 65535)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto url = object_url(c.endpoint, c.bucket, c.key);
    // ASSERT stops the test before the next line reads a value or error that the result does not
    // hold.
    ASSERT_EQ(url.ok(), c.ok);
    // want is compared with the URL on success and with the error text on failure, so one column
    // serves both.
    EXPECT_EQ(c.ok ? *url : url.error().text(), c.want);
  }
}

TEST(PutObject, StreamsTheFileWithItsLengthAndCredentials) {
  StorageServer server;
  server.put_object("/b1/dir/data.bin", "");
  test::TempDir dir;
  const std::string path = dir.path() + "/data.bin";
  // 3 MiB (3 << 20 = 3145728 bytes) spans many 4 KiB pattern blocks, so a chunk sent twice or out
  // of order would not compare equal.
  const std::string data = pattern(3 << 20);
  std::ofstream(path, std::ios::binary) << data;

  // ObjectAccess takes endpoint, token and organisation in that order, as the Authorization and
  // x-organization-id checks below confirm.
  auto r = put_object({server.endpoint(), "tok", "org"}, "b1", "dir/data.bin", path);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->bytes, data.size());
  // EXPECT_TRUE over == rather than EXPECT_EQ keeps a failure from printing megabytes of binary;
  // the same choice recurs below.
  EXPECT_TRUE(server.object("/b1/dir/data.bin") == data);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("x-organization-id"), "org");
  // The body goes with a Content-Length taken from the file and no Content-Type at all.
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
}

TEST(PutObject, ErrorsAndRefusals) {
  StorageServer server;
  server.on("PUT", "/b1/k", StorageServer::Reply::text(403, "denied"));
  test::TempDir dir;
  const std::string file = dir.path() + "/f";
  std::ofstream(file) << "x";

  // A 403 is still an ok result: HTTP refusals come back as a status with the body in error_body,
  // not as an Error.
  auto denied = put_object({server.endpoint(), "", ""}, "b1", "k", file);
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->error_body, "denied");

  // A path that cannot be opened fails before any request, with the text "open <path>: <reason>".
  auto missing = put_object({server.endpoint(), "", ""}, "b1", "k", dir.path() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/nope: no such file or directory");

  // A directory opens but fails on reading, so the text names read, not open.
  auto directory = put_object({server.endpoint(), "", ""}, "b1", "k", dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text(), "read " + dir.path() + ": is a directory");
  // Only the 403 call reached the server; both local failures sent nothing.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(GetObject, WholeRangedAndErrorReplies) {
  const std::string data = pattern(200000);
  StorageServer server;
  server.put_object("/b1/blob", data);
  // A server that ignores Range answers 200 with everything.
  server.on("GET", "/b1/plain", StorageServer::Reply::text(200, data));
  server.on("GET", "/b1/gone", StorageServer::Reply::text(404, "no such key"));
  const ObjectAccess access{server.endpoint(), "tok", ""};

  struct Case {
    const char* name;
    const char* key;
    std::optional<ByteRange> range;
    long status;
    std::string want;
    std::string range_header;  // "" when none is sent
  };
  // The Range end is inclusive, offset + length - 1: {70000, 1000} asks bytes=70000-70999, and
  // {199990, 100} asks up to 200089 though the object ends at 199999, and the shorter 206 is
  // accepted. Against plain, which answers 200 with the whole object, the client itself skips
  // 123457 bytes and keeps 4096.
  const Case cases[] = {
      {"whole", "blob", std::nullopt, 200, data, ""},
      {"range", "blob", ByteRange{70000, 1000}, 206, data.substr(70000, 1000), "bytes=70000-70999"},
      {"range past the end is cut", "blob", ByteRange{199990, 100}, 206, data.substr(199990),
       "bytes=199990-200089"},
      {"range ignored by the server", "plain", ByteRange{123457, 4096}, 200, data.substr(123457, 4096),
       "bytes=123457-127552"},
      {"error body kept apart", "gone", ByteRange{0, 10}, 404, "", "bytes=0-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    std::string got;
    // The sink receives the body in chunks; returning true asks for more.
    auto r = get_object(access, "b1", c.key, c.range, [&](std::string_view chunk) {
      got.append(chunk);
      return true;
    });
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want);
    // bytes counts what reached the sink, not what arrived: for plain it is 4096 although 200000
    // bytes were sent.
    EXPECT_EQ(r->bytes, c.want.size());
    // For an error status the sink gets nothing; the body is held in error_body instead.
    if (c.status == 404) {
      EXPECT_EQ(r->error_body, "no such key");
    }
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    // An empty expected header is how the whole-object case shows that no Range was sent.
    EXPECT_EQ(seen.back().header("Range"), c.range_header);
    EXPECT_EQ(seen.back().header("Authorization"), "Bearer tok");
    EXPECT_FALSE(seen.back().has_header("Content-Type"));
  }

  // Nothing to read: nothing sent.
  const size_t before = server.requests().size();
  // A zero-length range is answered locally with 0 bytes and makes no request, as the unchanged
  // request count shows.
  auto empty = get_object(access, "b1", "blob", ByteRange{5, 0}, [](std::string_view) { return true; });
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_EQ(server.verify(), "");
}

// The same bytes as through a sink, whichever way the reply takes.
TEST(GetObjectInto, AgreesWithTheSinkOnEveryKindOfReply) {
  // Repeats the GET cases for get_object_into, which fills a buffer of range.length bytes and
  // reports the count through received. content_range carries the server's header on 206 replies
  // and stays empty on 200s.
  const std::string data = pattern(200000);
  StorageServer server;
  server.put_object("/b1/blob", data);
  server.on("GET", "/b1/plain", StorageServer::Reply::text(200, data));
  server.on("GET", "/b1/small", StorageServer::Reply::text(200, "0123456789"));
  server.on("GET", "/b1/gone", StorageServer::Reply::text(404, "no such key"));
  const ObjectAccess access{server.endpoint(), "tok", "org"};
  struct Case {
    const char* name;
    const char* key;
    ByteRange range;
    long status;
    std::string want;
    std::string content_range;
  };
  // With a whole-object 200 the client cuts the asked window out of it. small holds 10 bytes, so
  // {3, 100} yields the 7 bytes from index 3, and {30, 100} starts past its end and yields none;
  // both still succeed with status 200.
  const Case cases[] = {
      {"range", "blob", {70000, 1000}, 206, data.substr(70000, 1000), "bytes 70000-70999/200000"},
      {"range past the end is cut",
       "blob",
       {199990, 100},
       206,
       data.substr(199990),
       "bytes 199990-199999/200000"},
      {"whole object in place of the range, larger than asked",
       "plain",
       {123457, 4096},
       200,
       data.substr(123457, 4096),
       ""},
      {"whole object in place of the range, within what was asked", "small", {3, 100}, 200, "3456789", ""},
      {"offset beyond a whole object", "small", {30, 100}, 200, "", ""},
      {"error body kept apart", "gone", {0, 10}, 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(c.range.length, '\0');
    // Starts at 99 so a path that leaves received unset is caught.
    uint64_t received = 99;
    auto r = get_object_into(access, "b1", c.key, c.range, buf.data(), received);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(received, c.want.size());
    EXPECT_EQ(r->bytes, c.want.size());
    EXPECT_TRUE(buf.substr(0, received) == c.want);
    EXPECT_EQ(r->error_body, c.status == 404 ? "no such key" : "");
    EXPECT_EQ(r->content_range, c.content_range);
    const auto requests = server.requests();
    const auto& seen = requests.back();
    // The Range header is sent in every case, the 404 and whole-object ones included, as offset to
    // offset + length - 1.
    EXPECT_EQ(seen.header("Range"), "bytes=" + std::to_string(c.range.offset) + "-" +
                                        std::to_string(c.range.offset + c.range.length - 1));
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen.header("x-organization-id"), "org");
    EXPECT_FALSE(seen.has_header("Content-Type"));
  }
  EXPECT_EQ(server.verify(), "");
}

// A partial reply must be the range asked for: one that starts elsewhere
// (or says nowhere where) fails, by either way of reading, before a byte of
// it is handed on.
TEST(GetObject, PartialReplyForAnotherRangeFails) {
  // A 206 is accepted only when its Content-Range starts at the asked offset. One starting at 0,
  // whatever its length, or one with no such header, is an error naming the header, and neither
  // the sink nor the buffer gets a byte. A 206 running from the offset to the object's end is
  // accepted, and both ways keep only the asked 1000 bytes.
  const std::string data = pattern(200000);
  const ByteRange asked{70000, 1000};
  StorageServer server;
  const ObjectAccess access{server.endpoint(), "", ""};
  using Reply = StorageServer::Reply;
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // after `Get "<url>": `; "" when the bytes are right
  };
  const Case cases[] = {
      {"whole object from byte 0", Reply{206, data, {{"Content-Range", "bytes 0-199999/200000"}}, {}},
       "reply is not the range asked for (Content-Range: bytes 0-199999/200000)"},
      {"the range's length from byte 0",
       Reply{206, data.substr(0, 1000), {{"Content-Range", "bytes 0-999/200000"}}, {}},
       "reply is not the range asked for (Content-Range: bytes 0-999/200000)"},
      {"no Content-Range", Reply{206, data.substr(70000, 1000), {}, {}},
       "reply is not the range asked for (no Content-Range)"},
      {"from the offset to the end",
       Reply{206, data.substr(70000), {{"Content-Range", "bytes 70000-199999/200000"}}, {}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/b1/k", c.reply);
    // Expected text: Get "<endpoint>/b1/k": <reason>, the same for both reading paths.
    const std::string failure = c.error.empty() ? "" : "Get \"" + server.endpoint() + "/b1/k\": " + c.error;
    std::string sunk;
    auto through_sink = get_object(access, "b1", "k", asked, [&](std::string_view chunk) {
      sunk.append(chunk);
      return true;
    });
    std::string buf(asked.length, '\0');
    uint64_t received = 99;
    // received starts at 99 so the failure cases show it is reset to 0.
    auto into = get_object_into(access, "b1", "k", asked, buf.data(), received);
    if (c.error.empty()) {
      ASSERT_TRUE(through_sink.ok()) << through_sink.error().text();
      ASSERT_TRUE(into.ok()) << into.error().text();
      EXPECT_TRUE(sunk == data.substr(70000, 1000));
      EXPECT_TRUE(buf.substr(0, received) == data.substr(70000, 1000));
      continue;
    }
    ASSERT_FALSE(through_sink.ok());
    EXPECT_EQ(through_sink.error().text(), failure);
    EXPECT_EQ(sunk, "");
    ASSERT_FALSE(into.ok());
    EXPECT_EQ(into.error().text(), failure);
    EXPECT_EQ(received, 0u);
  }
}

// A sink returning false ends the read as an error, not as a short success, even on its first
// chunk.
TEST(GetObject, SinkCanStopTheRead) {
  StorageServer server;
  server.put_object("/b1/blob", pattern(1 << 20));
  auto r = get_object({server.endpoint(), "", ""}, "b1", "blob", std::nullopt,
                      [](std::string_view) { return false; });
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), testing::EndsWith("reply body aborted by the reader"));
}

// A context without a deadline (the mount's reads carry one to be
// cancelled) must not lift the rule that gives up on a silent peer; its
// cancellation ends the wait at once.
TEST(GetObjectInto, ASilentPeerEndsTheReadWithOrWithoutAContext) {
  using namespace std::chrono_literals;
  // The fake holds its reply for 60 seconds, far past the 20 s bound checked below. Each case must
  // therefore end by the stall rule or by cancellation.
  StorageServer server;
  server.on("GET", "/b1/held", StorageServer::Reply::text(200, "late").after(60s));
  struct Case {
    const char* name;
    bool with_context;
    bool cancel;
    const char* reason;
  };
  const Case cases[] = {
      {"no context", false, false, "Operation too slow"},
      {"a context without a deadline", true, false, "Operation too slow"},
      {"cancelled while waiting", true, true, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the read is cancelled, a period longer than the bound below:
    // only the cancellation can end it in time.
    test::ScopedEnv period("RZ_OBJECT_LOW_SPEED_MS", c.cancel ? "60000" : "300");
    // The period set just above is restored by ScopedEnv when the case ends. 300 ms makes the
    // first two cases fail with Operation too slow; in the cancel case 60000 leaves only
    // ctx.cancel() after 200 ms to end the read.
    rpc::UnaryCallContext ctx;
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&ctx] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
      });
    }
    char buf[16];
    uint64_t got = 0;
    const auto begin = std::chrono::steady_clock::now();
    auto r = get_object_into({server.endpoint(), "", ""}, "b1", "held", {0, sizeof buf}, buf, got,
                             c.with_context ? &ctx : nullptr);
    // Joined before the ASSERTs: a failed ASSERT returns, and destroying a still joinable
    // std::thread calls std::terminate.
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), testing::HasSubstr(c.reason));
    // Nothing was written to buf, since no body arrived.
    EXPECT_EQ(got, 0u);
  }
}

// Every followed redirect status, 303 included, makes a second PUT with the whole file body and
// its Content-Length. Authorization goes along only when Location keeps the same scheme, host and
// port.
TEST(PutObject, FollowedRedirectsResendTheSameBodyFromItsFirstByte) {
  StorageServer server;
  test::TempDir dir;
  const std::string data = pattern(1 << 20);
  const std::string path = dir.write("f", data);
  // An absolute Location naming localhost on the fake's port; credentials_follow false records
  // that the client counts it as another host than the endpoint.
  const std::string elsewhere = "http://localhost:" + std::to_string(server.port());
  struct Case {
    int code;
    std::string location;
    bool credentials_follow;  // only to the same scheme, host and port
  };
  const Case cases[] = {
      {301, "/b1/moved301", true}, {302, "/b1/moved302", true}, {303, "/b1/moved303", true},
      {307, "/b1/moved307", true}, {308, "/b1/moved308", true}, {307, elsewhere + "/b1/other-host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // Each case gets its own source path, e.g. /b1/k301; the other-host case adds an x so it does
    // not share /b1/k307. from.substr(4) strips /b1/ to give the key.
    const std::string from = "/b1/k" + std::to_string(c.code) + (c.credentials_follow ? "" : "x");
    const std::string to = c.credentials_follow ? c.location : "/b1/other-host";
    StorageServer::Reply moved = StorageServer::Reply::text(c.code, "moved");
    moved.headers.emplace_back("Location", c.location);
    server.on("PUT", from, moved);
    server.on("PUT", to, StorageServer::Reply::text(201));

    auto r = put_object({server.endpoint(), "tok", "org"}, "b1", from.substr(4), path);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, 201);
    auto first = server.requests("PUT", from);
    auto second = server.requests("PUT", to);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // Both bodies are complete: the resend starts over from the first byte, not where the first
    // send left off.
    EXPECT_TRUE(first[0].body == data);
    EXPECT_TRUE(second[0].body == data);
    EXPECT_EQ(second[0].header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(second[0].has_header("Authorization"), c.credentials_follow);
  }
  EXPECT_EQ(server.verify(), "");
}

// 300 is not followed: it comes back as the result, with its body in error_body.
TEST(PutObject, RedirectNotFollowedIsTheReplyWithItsBody) {
  StorageServer server;
  server.on("PUT", "/b1/k", StorageServer::Reply::text(300, "pick one"));
  test::TempDir dir;
  auto r = put_object({server.endpoint(), "", ""}, "b1", "k", dir.write("f", "x"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 300);
  EXPECT_EQ(r->error_body, "pick one");
}

// A body on success, even one of 3 MiB, is discarded, and error_body stays empty.
TEST(PutObject, SuccessBodyIsDroppedWhateverItsSize) {
  StorageServer server;
  server.on("PUT", "/b1/k", StorageServer::Reply::text(200, std::string(3 << 20, 'x')));
  test::TempDir dir;
  auto r = put_object({server.endpoint(), "", ""}, "b1", "k", dir.write("f", "x"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->error_body, "");
}

// truncate makes the file 64 MiB without writing it. The hash callback cuts it to 0 once at least
// 1 MiB has arrived; exchange(true) keeps the cut to one time although the callback keeps firing.
TEST(PutObject, FileThatShrinksWhileSentFailsAsARead) {
  StorageServer server;
  test::TempDir dir;
  const std::string path = dir.path() + "/big";
  ASSERT_EQ(::truncate(dir.write("big", "").c_str(), 64 << 20), 0);
  std::atomic<bool> cut{false};
  server.hash_puts("/b1/big", [&](uint64_t received) {
    if (received >= (1 << 20) && !cut.exchange(true)) {
      ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    }
  });
  auto source = UploadSource::open(path);
  ASSERT_TRUE(source.ok());
  // This overload takes a full URL and an opened UploadSource, so the source can be asked
  // afterwards for the read error it kept.
  auto r = put_object({server.endpoint(), "", ""}, server.endpoint() + "/b1/big", *source);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), StartsWith("read " + path + ": file shrank to "));
  ASSERT_TRUE(source->read_error().has_value());
  // The source's stored read_error and the returned error carry the same text.
  EXPECT_EQ(source->read_error()->text(), r.error().text());
}

// Input of unknown length is read to its end on opening: up to 1 MiB is
// held in memory, longer input spooled to the temporary directory, or held
// in memory after all where that directory is missing or takes no more.
// Either way every byte is sent, in order.
TEST(UploadSource, PipeIsReadToItsEndOnOpening) {
  // The table walks both sides of the 1 MiB threshold and the fallbacks: TMPDIR naming a missing
  // directory, and RLIMIT_FSIZE limits of 1000 bytes or 2 MiB + 3. These make the spool file fail
  // at once or part way, and in each of these cases the source ends up in memory.
  test::TempDir tmp;
  const std::string missing = tmp.path() + "/missing";
  struct Case {
    const char* name;
    size_t size;
    std::string tmpdir;
    rlim_t file_limit;  // what a file may grow to; RLIM_INFINITY: no limit
    bool spooled;       // read back from a temporary file while sent
  };
  const Case cases[] = {
      {"short", 11, tmp.path(), RLIM_INFINITY, false},
      {"exactly what is held", 1 << 20, tmp.path(), RLIM_INFINITY, false},
      {"one byte more: spooled", (1 << 20) + 1, tmp.path(), RLIM_INFINITY, true},
      {"longer: spooled", (3 << 20) + 5, tmp.path(), RLIM_INFINITY, true},
      {"short, with no temporary directory", 11, missing, RLIM_INFINITY, false},
      {"longer, with no temporary directory", (3 << 20) + 5, missing, RLIM_INFINITY, false},
      {"temporary file full before the held part is in", (3 << 20) + 5, tmp.path(), 1000, false},
      {"temporary file full half way", (3 << 20) + 5, tmp.path(), (2 << 20) + 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    const std::string bytes = pattern(c.size);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer has its own thread because the pipe holds less than most of these sizes; open()
    // drains it, and closing the write end marks the end of input.
    std::thread writer([&] {
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      ::close(fds[1]);
    });
    // A file size limit stands in for a full disk: writes past it fail.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // SIGXFSZ is ignored so a write past the limit fails with an error the source can fall back
    // from, instead of the signal ending the process. Limit and handler are restored right after
    // open.
    const auto old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = before;
    limit.rlim_cur = c.file_limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Going through /dev/fd gives open() a path to a pipe, whose length is unknown.
    auto source = UploadSource::open("/dev/fd/" + std::to_string(fds[0]));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    ::signal(SIGXFSZ, old_xfsz);
    ::close(fds[0]);
    writer.join();
    ASSERT_TRUE(source.ok()) << source.error().text();
    EXPECT_EQ(source->size(), c.size);
    // A spooled source holds no bytes of its own: one in memory reads on
    // after its descriptors are gone.
    bool has_fd = false;
    // Scans descriptors 0 to 1023 for a link into the temporary directory: a spooled source keeps
    // its temp file open, and one in memory has none. The pipe's read end is already closed, so a
    // source in memory must read on without it.
    for (int fd = 0; fd < 1024; ++fd) {
      char link[256];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
      if (n > 0 && std::string(link, size_t(n)).rfind(tmp.path() + "/", 0) == 0) has_fd = true;
    }
    EXPECT_EQ(has_fd, c.spooled);

    StorageServer server;
    server.put_object("/b1/p", "");
    // Whichever way the source holds its bytes, every byte must be uploaded in order with the
    // exact Content-Length.
    auto r = put_object({server.endpoint(), "", ""}, server.endpoint() + "/b1/p", *source);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(server.object("/b1/p") == bytes);
    EXPECT_EQ(server.requests()[0].header("Content-Length"), std::to_string(c.size));
  }
}

// The high-water mark of this process's resident memory: reset to what is
// resident now, and read back in KiB.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
// stol skips the spaces after "VmHWM:" and stops at " kB"; the result is -1 when no such line
// exists.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A 1 GiB object is read whole, then 4,000,000 bytes starting 5,000,000 before its end. The sink
// checks each byte against generated_byte at its absolute offset and stores nothing, so peak
// memory stays flat only if the reader streams.
TEST(GetObject, WholeGigabyteAndARangeOfItInFlatMemory) {
  constexpr uint64_t kSize = uint64_t{1} << 30;
  StorageServer server;
  server.generated_object("/b1/huge", kSize);
  const ObjectAccess access{server.endpoint(), "", ""};
  struct Case {
    const char* name;
    std::optional<ByteRange> range;
    uint64_t first, length;
  };
  const Case cases[] = {
      {"whole", std::nullopt, 0, kSize},
      {"range near the end", ByteRange{kSize - 5'000'000, 4'000'000}, kSize - 5'000'000, 4'000'000},
  };
  // Reset once before both cases, so the bound below covers whichever read peaks higher.
  reset_peak_rss();
  const long before = peak_rss_kib();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t at = c.first;
    uint64_t wrong = 0;
    auto r = get_object(access, "b1", "huge", c.range, [&](std::string_view chunk) {
      for (char ch : chunk) wrong += ch != StorageServer::generated_byte(at++);
      return true;
    });
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->bytes, c.length);
    // at advanced once per received byte, so its distance from first counts the bytes apart from
    // r->bytes.
    EXPECT_EQ(at - c.first, c.length);
    EXPECT_EQ(wrong, 0u);
  }
  // Flat: the reads add a few buffers to what the process already held
  // (run alone, it peaks near 20 MB all told).
  EXPECT_LT(peak_rss_kib() - before, 16 * 1024);
}

}  // namespace
}  // namespace rz::qorb
