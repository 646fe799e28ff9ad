/*
 * Tests the storage client inside a command tree, against a fake HTTP storage server. A small
 * "getb" command makes one GetBucket call under the run's call context. The tests check that a
 * failure is reported once with exit status 1, that --timeout bounds each run, and how the
 * endpoint gets its scheme.
 */
#include "qorb/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qorb/tree.h"
#include "tests/support/qorb_bench.h"

namespace rz::qorb {
namespace {

using fakes::StorageServer;
using testing::IsEmpty;
namespace st = tavri::qorb::storage::v1;

// A handler that makes one call under the run's deadline.
void add_get_bucket(test::QorbBench& b) {
  auto cmd = std::make_unique<cli::Command>("getb <name>", "one call");
  cmd->args = cli::exact_args(1);
  // The handler captures the bench's tree, so it uses the settings and printer that this run
  // loaded.
  cmd->run = [t = b.tree](cli::Command&, const cli::Args& args) -> Status {
    const Printer p = t->printer();
    auto client = t->new_client();
    st::GetBucketRequest req;
    req.set_name(args[0]);
    auto reply = client->storage().GetBucket(client->call(), req);
    // p.failure prints "Error: ..." and returns a status that counts as already reported; the
    // first test checks both, along with exit status 1.
    if (!reply) return p.failure(reply.error());
    p.record_json(*reply);
    return {};
  };
  b.bench.tree_root().add(std::move(cmd));
}

TEST(QorbClient, HandlerFailsOnceWithStatusOne) {
  test::QorbBench b;
  add_get_bucket(b);
  b.server.on("GET", "/admin/buckets/b1", StorageServer::Reply::text(404, "not found"));
  test::TreeRun r = b.run({"getb"}, {"b1"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err_after_banner, "Error: HTTP 404: not found\n");
  ASSERT_TRUE(r.status.has_value());
  EXPECT_TRUE(r.status->is_reported());

  // The reply uses the JSON name objectCount and an int64 sent as the string "7"; the expected
  // output shows the snake_case key object_count with the number 7.
  b.server.on("GET", "/admin/buckets/b2", StorageServer::Reply::json(R"({"name":"b2","objectCount":"7"})"));
  test::TreeRun ok = b.run({"getb"}, {"b2"});
  EXPECT_EQ(ok.exit_status, 0);
  EXPECT_EQ(ok.out, "{\n  \"name\": \"b2\",\n  \"object_count\": 7\n}\n");
  EXPECT_EQ(b.server.verify(), "");
}

TEST(QorbClient, PerCommandDeadline) {
  test::QorbBench b;
  add_get_bucket(b);
  b.server.on("GET", "/admin/buckets/slow", StorageServer::Reply::json("{}").after(std::chrono::seconds(5)));
  const std::string url = b.server.endpoint() + "/admin/buckets/slow";

  // A zero timeout has already expired before the request goes out, so the server sees no requests
  // at all.
  test::TreeRun passed = b.run({"getb"}, {"slow", "--timeout", "0s"});
  EXPECT_EQ(passed.exit_status, 1);
  EXPECT_EQ(passed.err_after_banner, "Error: Get \"" + url + "\": context deadline exceeded\n");
  EXPECT_THAT(b.server.requests(), IsEmpty());

  const auto start = std::chrono::steady_clock::now();
  // 300ms expires long before the reply delayed by 5s, so the run must fail with the deadline
  // error within 2s.
  test::TreeRun cut = b.run({"getb"}, {"slow", "--timeout", "300ms"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(cut.exit_status, 1);
  EXPECT_EQ(cut.err_after_banner, "Error: Get \"" + url + "\": context deadline exceeded\n");
}

TEST(QorbClient, TransportEndpointGetsAScheme) {
  EXPECT_EQ(transport_endpoint("h:443"), "https://h:443");
  EXPECT_EQ(transport_endpoint("http://h:80"), "http://h:80");
  EXPECT_EQ(transport_endpoint("https://h"), "https://h");
  EXPECT_EQ(transport_endpoint("HTTP://h"), "https://HTTP://h");
  // api_endpoint keeps the text as given; only the connection sees the added scheme.
  Client c(Config{.api_endpoint = "h:443"});
  EXPECT_EQ(c.api_endpoint(), "h:443");
  EXPECT_EQ(c.conn().endpoint(), "https://h:443");
}

}  // namespace
}  // namespace rz::qorb
