#pragma once
// Run tables of the storage commands: each case runs one command line on a
// fresh bench against the fake storage API and makes at most one request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/qorb_bench.h"
#include "tests/support/same_json.h"

namespace rz::qorb::bench {

using Reply = fakes::StorageServer::Reply;

using test::same_json;

// The one request a case expects, and the fake's answer to it.
struct Call {
  std::string method;
  std::string target;  // raw, query included
  std::string body;    // JSON, compared by content; "" for none
  Reply reply = Reply::json("{}");
};

struct RunCase {
  const char* name;
  std::vector<std::string> words;  // the command path, its arguments and flags
  std::optional<Call> call;        // none: nothing may be sent
  std::string out;
  std::string err;  // after the banner
  int status = 0;
};

// Runs every case on a fresh bench (the fake's address and a token added)
// and compares output, error after the banner and exit status exactly, the
// request's verb, target and headers exactly and its body as JSON.
inline void expect_runs(const std::vector<RunCase>& cases) {
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::QorbBench b;
    if (c.call) b.server.on(c.call->method, c.call->target, c.call->reply);
    test::TreeRun r = b.run(c.words);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_THAT(b.server.problems(), ::testing::IsEmpty());
    const auto sent = b.server.requests();
    ASSERT_EQ(sent.size(), c.call ? 1u : 0u);
    if (!c.call) continue;
    EXPECT_TRUE(same_json(sent[0].body, c.call->body));
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer t");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }
}

}  // namespace rz::qorb::bench
