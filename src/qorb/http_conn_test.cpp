/*
 * Tests HttpConn, which turns a unary call named by its full method path into one HTTP request to
 * a fake storage server. The tests check what the fake received and what came back. Most tests
 * build a Rig, register the expected verb and target with the fake, make one call, then read
 * requests() and verify(). A fresh connection per call keeps each case's request log down to that
 * one call. Other tests drive a connection directly to set a reply bound or a deadline, share one
 * connection across threads, or follow redirects between two fakes. Routing, query encoding,
 * headers, status handling, size bounds and cancellation are all checked from outside, through the
 * error text and the bytes on the wire.
 */
#include "qorb/http_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qorb/object_io.h"
#include "qorb/stubs.h"
#include "tests/fakes/storage_server.h"

namespace rz::qorb {
namespace {

using fakes::StorageServer;
using Reply = StorageServer::Reply;
using testing::ElementsAre;
using testing::IsEmpty;
namespace st = tavri::qorb::storage::v1;
namespace vec = tavri::qorb::vector::v1;
namespace ing = tavri::qorb::ingest::v1;

// Full method names are this prefix plus the method, e.g. kStorage + "GetBucket". The routing
// tests show the match is exact and case-sensitive, so "getBucket" is refused.
constexpr std::string_view kStorage = "/tavri.qorb.storage.v1.StorageService/";

// Expected request line and body for one routing case. An empty body means the request must carry
// none.
struct Sent {
  std::string method, target, body;
};

// Sends one call through a fresh connection and returns what the fake saw.
struct Rig {
  // Each Rig owns its own fake, so request logs never mix between cases or tests.
  StorageServer server;
  // Tests overwrite these before call(). They are read when each connection is built, so a change
  // takes effect on the next call.
  std::string token = "tok1", org = "org9";
  // Appended to the fake's endpoint unchanged. The "endpoint joined verbatim" case sets "/" to
  // show that no slash is trimmed.
  std::string endpoint_suffix;

  // Builds a new HttpConn each time. Tests that need one connection across several calls keep the
  // returned value.
  HttpConn conn() const { return HttpConn(server.endpoint() + endpoint_suffix, token, org); }
  Status call(std::string_view method, const google::protobuf::Message& req,
              google::protobuf::Message* reply) {
    HttpConn c = conn();
    rpc::UnaryCallContext ctx;
    // Returns std::nullopt on success; otherwise it returns a status whose text() the tests
    // compare.
    return c.Invoke(ctx, method, req, reply);
  }
};

// The JSON reply is decoded into the Bucket. The request body holds exactly the two fields that
// were set, under their JSON names, with the bearer token and organisation as headers.
TEST(HttpConn, CreateBucketSendsOnePostWithHeadersAndJsonBody) {
  Rig rig;
  rig.server.on("POST", "/admin/buckets",
                Reply::json(R"({"name":"photos","status":"BUCKET_STATUS_ACTIVE"})"));
  st::CreateBucketRequest req;
  req.set_name("photos");
  req.set_description("Holiday");
  st::Bucket reply;
  EXPECT_EQ(rig.call(std::string(kStorage) + "CreateBucket", req, &reply), std::nullopt);
  EXPECT_EQ(reply.name(), "photos");
  auto seen = rig.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"name":"photos","description":"Holiday"})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok1");
  EXPECT_EQ(seen[0].header("x-organization-id"), "org9");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Every test here treats an empty string from verify() as the fake having no complaint about the
  // calls it saw.
  EXPECT_EQ(rig.server.verify(), "");
}

// Each case picks a method name and a request, then checks three things: the verb, the target
// (path and query built from the request's fields) and the body the fake received.
TEST(HttpConn, RoutesPathsQueriesAndBodies) {
  st::GetObjectInfoRequest info;
  info.set_bucket("b1");
  info.set_key("docs/a b?.txt");
  vec::SearchRequest search;
  search.set_bucket("b1");
  search.set_text("cats");
  st::DeleteObjectRequest del;
  del.set_bucket("b1");
  del.set_key("k");
  st::ListObjectsRequest list;
  list.set_bucket("b1");
  list.set_prefix("a&b/c");
  list.set_max_keys(5);
  ing::ListIngestJobsRequest jobs;
  jobs.set_bucket("b1");
  jobs.set_status_filter(ing::INGEST_STATUS_PENDING);
  jobs.mutable_pagination()->set_page_size(20);
  vec::ListTemplatesRequest templates;
  templates.set_bucket("b1");
  (*templates.mutable_labels())["team x"] = "a=b";
  st::GetObjectUrlRequest url;
  url.set_bucket("b1");
  url.set_key("k");
  // Larger than any 32-bit integer, so the query must print the full value 9000000000.
  url.set_expires_in_seconds(9000000000);
  st::SetBucketPolicyRequest policy;
  policy.set_name("b1");
  policy.mutable_policy()->set_version("2012");
  // Name left empty, so the path gets an empty last segment rather than an error.
  st::GetBucketRequest empty_name;
  st::ListBucketsRequest none;

  struct Case {
    const char* name;
    std::string method;
    const google::protobuf::Message* req;
    Sent want;
    std::string endpoint_suffix = "";
  };
  // The two search cases send one request under two method names and expect the same route. The
  // health case passes an unrelated request, which its route does not read.
  const Case cases[] = {
      {"key keeps slashes, escapes the rest",
       std::string(kStorage) + "GetObjectInfo",
       &info,
       {"GET", "/b1/objects/docs/a%20b%3F.txt/info", ""}},
      {"search, own name",
       "/tavri.qorb.vector.v1.VectorService/Search",
       &search,
       {"POST", "/b1/search/vector", R"({"bucket":"b1","text":"cats"})"}},
      {"search, older name",
       "/tavri.qorb.QorbService/VectorSearch",
       &search,
       {"POST", "/b1/search/vector", R"({"bucket":"b1","text":"cats"})"}},
      {"delete carries no body",
       std::string(kStorage) + "DeleteObject",
       &del,
       {"DELETE", "/b1/objects/k", ""}},
      {"unbound fields become the query",
       std::string(kStorage) + "ListObjects",
       &list,
       {"GET", "/b1/objects?prefix=a%26b%2Fc&max_keys=5", ""}},
      {"enum by name, nested names joined",
       "/tavri.qorb.ingest.v1.IngestService/ListIngestJobs",
       &jobs,
       {"GET", "/b1/ingest/jobs?status_filter=INGEST_STATUS_PENDING&pagination.page_size=20", ""}},
      {"map entries",
       "/tavri.qorb.vector.v1.VectorService/ListTemplates",
       &templates,
       {"GET", "/b1/vector/_templates?labels[team%20x]=a%3Db", ""}},
      {"64-bit integers in decimal",
       std::string(kStorage) + "GetObjectUrl",
       &url,
       {"GET", "/b1/objects/k/url?expires_in_seconds=9000000000", ""}},
      {"policy PUT sends its field alone",
       std::string(kStorage) + "SetBucketPolicy",
       &policy,
       {"PUT", "/admin/buckets/b1/policy", R"({"version":"2012"})"}},
      {"empty path value, empty segment",
       std::string(kStorage) + "GetBucket",
       &empty_name,
       {"GET", "/admin/buckets/", ""}},
      {"endpoint joined verbatim",
       std::string(kStorage) + "ListBuckets",
       &none,
       {"GET", "//admin/buckets", ""},
       "/"},
      {"health reads no request", "/tavri.qorb.QorbService/HealthCheck", &info, {"GET", "/health", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.endpoint_suffix = c.endpoint_suffix;
    rig.server.on(c.want.method, c.want.target, Reply::json("{}"));
    // A new empty message of the request's own type serves as the reply. The fake's "{}" decodes
    // into any message, so the reply type does not matter here.
    std::unique_ptr<google::protobuf::Message> reply(c.req->New());
    EXPECT_EQ(rig.call(c.method, *c.req, reply.get()), std::nullopt);
    auto seen = rig.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.want.method);
    EXPECT_EQ(seen[0].target, c.want.target);
    EXPECT_EQ(seen[0].body, c.want.body);
    // Content-Type is JSON even for GET and DELETE requests, which carry no body.
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(rig.server.verify(), "");
  }
}

TEST(HttpConn, MapEntriesGoIntoTheQueryByKey) {
  vec::ListTemplatesRequest req;
  req.set_bucket("b1");
  std::string want = "/b1/vector/_templates?";
  // Keys go in from 'h' down to 'a', but the expected target lists them from 'a' up. So the query
  // must order map entries by key, not by insertion: labels[a]=v&labels[b]=v&...&labels[h]=v.
  for (char k = 'h'; k >= 'a'; --k) (*req.mutable_labels())[std::string(1, k)] = "v";
  for (char k = 'a'; k <= 'h'; ++k) want += std::string(k == 'a' ? "" : "&") + "labels[" + k + "]=v";
  Rig rig;
  rig.server.on("GET", want, Reply::json("{}"));
  vec::ListTemplatesResponse reply;
  EXPECT_EQ(rig.call("/tavri.qorb.vector.v1.VectorService/ListTemplates", req, &reply), std::nullopt);
  EXPECT_EQ(rig.server.verify(), "");
}

// Empty strings drop the header entirely instead of sending it with an empty value.
TEST(HttpConn, EmptyTokenAndOrganisationLeaveTheirHeadersOut) {
  Rig rig;
  rig.token = "";
  rig.org = "";
  rig.server.on("GET", "/admin/buckets", Reply::json("{}"));
  st::ListBucketsResponse reply;
  EXPECT_EQ(rig.call(std::string(kStorage) + "ListBuckets", st::ListBucketsRequest(), &reply), std::nullopt);
  auto seen = rig.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_FALSE(seen[0].has_header("x-organization-id"));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

// A non-2xx status becomes "HTTP <code>: <body>" and leaves the reply as it was. A 2xx body is
// decoded into the reply. An empty 204 succeeds without touching the reply.
TEST(HttpConn, StatusRuleAndDecodeChain) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // "" for success
    std::string name_after;
    // Expected object_count after the call; it stays 0 unless the case decodes one.
    int64_t count_after = 0;
  };
  // Worked examples: the 404 case yields "HTTP 404: not found" and the name stays "keep". In the
  // JSON case, objectCount "3" (an int64 written as a string) reads as 3 and "extra" is skipped.
  // The "null" case clears the pre-set name to "".
  const Case cases[] = {
      {"404 keeps the body", Reply::text(404, "not found"), "HTTP 404: not found", "keep"},
      {"500 empty", Reply::text(500), "HTTP 500: ", "keep"},
      {"204 empty succeeds untouched", Reply::text(204), "", "keep"},
      {"unknown fields ignored", Reply::json(R"({"name":"b","objectCount":"3","extra":{"x":1}})"), "", "b",
       3},
      {"null reads as record JSON", Reply::json("null"), "", ""},
      {"not JSON", Reply::text(200, "<html>oops</html>"), "failed to unmarshal response: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.on("GET", "/admin/buckets/b", c.reply);
    st::GetBucketRequest req;
    req.set_name("b");
    st::Bucket reply;
    // Pre-filled so that each case shows whether the call left the reply alone or overwrote it.
    reply.set_name("keep");
    Status got = rig.call(std::string(kStorage) + "GetBucket", req, &reply);
    if (c.error.empty()) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_TRUE(got.has_value());
      // Only the prefix is compared, since the "not JSON" text goes on with the parser's own
      // message.
      EXPECT_EQ(got->text().substr(0, c.error.size()), c.error);
    }
    // The reply is checked only where its state is fixed: on success and on HTTP status errors.
    // After a failed decode it is not asserted.
    if (c.error.empty() || c.error.rfind("HTTP", 0) == 0) {
      EXPECT_EQ(reply.name(), c.name_after);
      EXPECT_EQ(reply.object_count(), c.count_after);
    }
  }
}

// Bodies are held whole, so a reply may not fill memory: one that announces
// or brings more than the bound fails at once, long before the deadline, and
// an error page is cut to its first kMaxErrorBody bytes. Each endless reply
// sends a little and then holds the connection open.
TEST(HttpConn, RepliesAreBounded) {
  // 3 << 30 = 3221225472 bytes, announced as the content length so that the bound is crossed
  // before any such body arrives.
  constexpr uint64_t k3GiB = uint64_t{3} << 30;
  // kMaxErrorBody bytes of 'x': the part of an error page that the expected text keeps before
  // "...".
  const std::string page(kMaxErrorBody, 'x');
  struct Case {
    const char* name;
    Reply reply;
    size_t max_reply;
    std::string error;  // after `Get "<url>": `, or the whole of an "HTTP" one
  };
  // A reply past the bound names the bound in its error: 64 * 1024 gives "65536 bytes" and
  // kMaxApiReply gives "64 MiB". An error status is cut to kMaxErrorBody bytes plus "...", whether
  // its length is announced or streamed.
  const Case cases[] = {
      {"announced beyond the bound", Reply::endless(200, 1024, k3GiB), kMaxApiReply,
       "reply body larger than 64 MiB"},
      {"chunked past the bound", Reply::endless(200, 256 * 1024), 64 * 1024,
       "reply body larger than 65536 bytes"},
      {"chunked error page cut", Reply::endless(500, 2 * kMaxErrorBody), kMaxApiReply,
       "HTTP 500: " + page + "..."},
      {"announced error page cut", Reply::endless(503, 2 * kMaxErrorBody, k3GiB), kMaxApiReply,
       "HTTP 503: " + page + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.on("GET", "/admin/buckets", c.reply);
    // The fourth argument replaces kMaxApiReply as this connection's reply bound.
    HttpConn conn(rig.server.endpoint(), "t", "", c.max_reply);
    // Only so that a transport without the bound ends at all.
    auto ctx = rpc::UnaryCallContext::with_timeout(std::chrono::seconds(20));
    st::ListBucketsResponse reply;
    Status got = conn.Invoke(*ctx, std::string(kStorage) + "ListBuckets", st::ListBucketsRequest(), &reply);
    ASSERT_TRUE(got.has_value());
    // Transport failures put the verb and the quoted URL before the cause. HTTP status errors
    // stand alone, and the ternary below picks between the two forms.
    const std::string prefix = "Get \"" + rig.server.endpoint() + "/admin/buckets\": ";
    EXPECT_EQ(got->text(), c.error.rfind("HTTP", 0) == 0 ? c.error : prefix + c.error);
    // No failure here leaves a partial decode in the reply.
    EXPECT_EQ(reply.buckets_size(), 0);
  }

  // At the bound is within it (a reply without a type goes uncompressed).
  Rig rig;
  const std::string body = R"({"buckets":[{"name":"b1"}]})";
  rig.server.on("GET", "/admin/buckets", Reply::text(200, body));
  // A bound equal to the body's 27 bytes passes, so the limit is inclusive.
  HttpConn conn(rig.server.endpoint(), "t", "", body.size());
  rpc::UnaryCallContext ctx;
  st::ListBucketsResponse reply;
  Status within = conn.Invoke(ctx, std::string(kStorage) + "ListBuckets", st::ListBucketsRequest(), &reply);
  EXPECT_EQ(within, std::nullopt) << within->text();
  EXPECT_EQ(reply.buckets_size(), 1);
}

// The parser's error on one line, then the body, cut as error pages are: a
// reply may hold up to kMaxApiReply bytes, all of them on one line.
TEST(HttpConn, UnparsableBodyNamesTheParserErrorOnOneLineAndTheBody) {
  const std::string page(kMaxErrorBody, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::string shown;  // after ", body: "
  };
  // A body of up to kMaxErrorBody bytes is shown whole. One byte more and it is cut to its first
  // kMaxErrorBody bytes plus "...". So the 8-times-larger body shows the same length as the one
  // that is one byte over.
  const Case cases[] = {
      {"short page whole", "<html>oops</html>", "<html>oops</html>"},
      {"at the bound whole", "<" + page.substr(1), "<" + page.substr(1)},
      {"one byte over cut", "<" + page, "<" + page.substr(0, kMaxErrorBody - 1) + "..."},
      {"8 MiB cut", "<" + std::string(8 * kMaxErrorBody, 'y'),
       "<" + std::string(kMaxErrorBody - 1, 'y') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.on("GET", "/admin/buckets/b", Reply::text(200, c.body));
    st::GetBucketRequest req;
    req.set_name("b");
    st::Bucket reply;
    Status got = rig.call(std::string(kStorage) + "GetBucket", req, &reply);
    ASSERT_TRUE(got.has_value());
    const std::string& text = got->text();
    const std::string head = "failed to unmarshal response: ";
    const size_t body_at = text.find(", body: ");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The parser's message between the head and ", body: " must be non-empty with no newline, so
    // the error stays on one line.
    EXPECT_THAT(text.substr(head.size(), body_at - head.size()), testing::MatchesRegex("[^\n]+"));
    // 8 is the length of ", body: ". EXPECT_TRUE on == prints only the shown length on failure,
    // not the strings themselves.
    EXPECT_TRUE(text.substr(body_at + 8) == c.shown) << "body of " << text.size() - body_at - 8 << " bytes";
  }
}

// Each case must fail with an exact error and leave the fake with no request at all. The cases
// are: a miscased or unknown method name, an older service name for a route only the new one has,
// path values that are or contain dot segments, and a header value with a line break.
TEST(HttpConn, RefusesBeforeSending) {
  st::GetBucketRequest bucket;
  bucket.set_name("b");
  st::DeleteBucketRequest dots;
  dots.set_name("..");
  st::DeleteObjectRequest traversal;
  traversal.set_bucket("x");
  traversal.set_key("../../admin/buckets/prod");
  st::DeleteObjectRequest dot_segment;
  dot_segment.set_bucket("x");
  dot_segment.set_key("a/./b");
  struct Case {
    const char* name;
    std::string method;
    const google::protobuf::Message* req;
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {"wrong case", "/tavri.qorb.storage.v1.StorageService/getBucket", &bucket, "t",
       "HTTP mapping not implemented for /tavri.qorb.storage.v1.StorageService/getBucket"},
      {"no route", "/tavri.qorb.ingest.v1.IngestService/TriggerIngest", &bucket, "t",
       "HTTP mapping not implemented for /tavri.qorb.ingest.v1.IngestService/TriggerIngest"},
      {"older name of a new route", "/tavri.qorb.QorbService/SetBucketPolicy", &bucket, "t",
       "HTTP mapping not implemented for /tavri.qorb.QorbService/SetBucketPolicy"},
      {"dot-dot bucket", std::string(kStorage) + "DeleteBucket", &dots, "t",
       R"(invalid path value for name: "..")"},
      {"key climbing out", std::string(kStorage) + "DeleteObject", &traversal, "t",
       R"(invalid path value for key: "../../admin/buckets/prod")"},
      {"dot segment in a key", std::string(kStorage) + "DeleteObject", &dot_segment, "t",
       R"(invalid path value for key: "a/./b")"},
      {"token with a line break", std::string(kStorage) + "GetBucket", &bucket, "t\r\nX-Evil: 1",
       "invalid header value for Authorization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.token = c.token;
    st::Bucket reply;
    Status got = rig.call(c.method, *c.req, &reply);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text(), c.error);
    EXPECT_THAT(rig.server.requests(), IsEmpty());
  }
}

// A deadline that has already passed fails before anything is sent. A 300 ms deadline against a
// reply delayed by 5 s must end the call well inside 2 s. Both give the same "context deadline
// exceeded" text.
TEST(HttpConn, DeadlinePassedSendsNothingAndDeadlineDuringTheCallCutsIt) {
  Rig rig;
  rig.server.on("GET", "/admin/buckets/b", Reply::json("{}").after(std::chrono::seconds(5)));
  HttpConn conn = rig.conn();
  st::GetBucketRequest req;
  req.set_name("b");
  const std::string url = rig.server.endpoint() + "/admin/buckets/b";
  st::Bucket reply;

  auto passed = rpc::UnaryCallContext::with_timeout(std::chrono::seconds(0));
  Status got = conn.Invoke(*passed, std::string(kStorage) + "GetBucket", req, &reply);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text(), "Get \"" + url + "\": context deadline exceeded");
  EXPECT_THAT(rig.server.requests(), IsEmpty());

  auto short_one = rpc::UnaryCallContext::with_timeout(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  got = conn.Invoke(*short_one, std::string(kStorage) + "GetBucket", req, &reply);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text(), "Get \"" + url + "\": context deadline exceeded");
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(HttpConn, CancellationCutsACallInFlight) {
  Rig rig;
  rig.server.on("GET", "/admin/buckets/b", Reply::json("{}").after(std::chrono::seconds(5)));
  HttpConn conn = rig.conn();
  st::GetBucketRequest req;
  req.set_name("b");
  rpc::UnaryCallContext ctx;
  // Cancels 100 ms into a call whose reply is held back for 5 s, so the call must return early
  // with the cancellation text.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  st::Bucket reply;
  Status got = conn.Invoke(ctx, std::string(kStorage) + "GetBucket", req, &reply);
  // Joined before the asserts, so the thread's reference to ctx never outlives the call.
  canceller.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->text(), testing::EndsWith(": context canceled"));
}

TEST(HttpConn, StreamsAreRefused) {
  // Only the refusal text is checked. No fake server is started for this test.
  HttpConn conn("http://127.0.0.1:1", "", "");
  rpc::UnaryCallContext ctx;
  auto s = conn.NewStream(ctx, "/x/Y");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "streaming not supported over HTTP");
}

TEST(HttpConn, TypedStubsGoThroughIt) {
  Rig rig;
  rig.server.on("DELETE", "/admin/buckets/old", Reply::json("{}"));
  HttpConn conn = rig.conn();
  // The generated client is built on the connection, so DeleteBucket goes out as DELETE
  // /admin/buckets/old.
  StorageServiceClient storage(conn);
  rpc::UnaryCallContext ctx;
  st::DeleteBucketRequest req;
  req.set_name("old");
  EXPECT_TRUE(storage.DeleteBucket(ctx, req).ok());
  EXPECT_EQ(rig.server.verify(), "");
}

// Calls and ranged reads from many threads at once share kept-alive
// connections.
TEST(HttpConn, ConcurrentCallsReuseConnections) {
  StorageServer server;
  server.on("GET", "/b1/objects/k/info", Reply::json(R"({"key":"k","size":"10"})"));
  // 65536 bytes where byte i is i * 13 truncated to a char, so the bytes vary with their offset.
  std::string data(1 << 16, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  server.put_object("/b1/blob", data);
  HttpConn conn(server.endpoint(), "t", "");
  // Ranged reads go through get_object with the same endpoint and token, not through conn.
  const ObjectAccess access{server.endpoint(), "t", ""};

  constexpr int kThreads = 8, kRounds = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      StorageServiceClient storage(conn);
      for (int i = 0; i < kRounds; ++i) {
        rpc::UnaryCallContext ctx;
        st::GetObjectInfoRequest req;
        req.set_bucket("b1");
        req.set_key("k");
        auto info = storage.GetObjectInfo(ctx, req);
        if (info.ok() && info->size() == 10) ++ok;
        // Offsets are (t * 25 + i) * 97, at most 199 * 97 = 19303, so every 1000-byte range lies
        // inside the 65536-byte object.
        const uint64_t offset = static_cast<uint64_t>((t * kRounds + i) * 97 % 60000);
        std::string got;
        auto r = get_object(access, "b1", "blob", ByteRange{offset, 1000}, [&](std::string_view c) {
          got.append(c);
          return true;
        });
        // A ranged read counts only if it returns status 206 and bytes equal to that slice of
        // data.
        if (r.ok() && r->status == 206 && got == data.substr(offset, 1000)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Two successes per round: 8 threads * 25 rounds * 2 = 400.
  EXPECT_EQ(ok.load(), kThreads * kRounds * 2);
  EXPECT_EQ(server.verify(), "");
  // 400 requests over at most 24 server connections, so connections must be reused across calls
  // and threads.
  EXPECT_LE(server.connections(), static_cast<size_t>(kThreads * 3));
}

// Credentials stay with their origin across redirects; the redirect is
// still followed.
TEST(HttpConn, RedirectsNeverCarryTheTokenToAnotherOrigin) {
  // A second fake gives the 302 target a different origin.
  StorageServer other;
  other.on("GET", "/admin/buckets/b", Reply::json(R"({"name":"moved"})"));
  Rig rig;
  rig.server.on("GET", "/admin/buckets/b",
                Reply{302, "", {{"Location", other.endpoint() + "/admin/buckets/b"}}, {}});
  st::GetBucketRequest req;
  req.set_name("b");
  st::Bucket reply;
  EXPECT_EQ(rig.call(std::string(kStorage) + "GetBucket", req, &reply), std::nullopt);
  EXPECT_EQ(reply.name(), "moved");
  auto seen = other.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The redirected request reached the other fake without Authorization, yet its reply was still
  // decoded into reply.
  EXPECT_FALSE(seen[0].has_header("Authorization"));

  // Within the origin the token goes along.
  Rig same;
  // A relative Location stays on the same origin, so the follow-up request keeps the bearer token.
  same.server.on("GET", "/admin/buckets/b", Reply{307, "", {{"Location", "/admin/buckets/c"}}, {}});
  same.server.on("GET", "/admin/buckets/c", Reply::json("{}"));
  EXPECT_EQ(same.call(std::string(kStorage) + "GetBucket", req, &reply), std::nullopt);
  // requests() filtered by verb and target, which picks out only the redirected request.
  auto again = same.server.requests("GET", "/admin/buckets/c");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].header("Authorization"), "Bearer tok1");
}

TEST(EscapePathValue, EscapesAllButUnreservedBytes) {
  // Every byte outside letters, digits and -._~ becomes %XX of its UTF-8 bytes. For example, 'é'
  // becomes %C3%A9 and '/' becomes %2F unless Slashes::Keep is passed. An empty value stays empty.
  EXPECT_EQ(escape_path_value("aZ09-._~ /?%é"), "aZ09-._~%20%2F%3F%25%C3%A9");
  EXPECT_EQ(escape_path_value("a/b c", Slashes::Keep), "a/b%20c");
  EXPECT_EQ(escape_path_value(""), "");
}

}  // namespace
}  // namespace rz::qorb
