/*
 * Drives and checks storage command cases against the fake storage server. script_replies must run
 * before the command so that every scripted reply is in place; expect_outcome then compares the
 * captured run and the server's recorded requests with the case. exact_body marks a body as
 * compared byte for byte instead of as JSON.
 */
#include "tests/support/storage_runs.h"

#include <algorithm>
#include <map>
#include <utility>

#include "tests/support/same_json.h"

namespace rz::test {

StorageBody exact_body(std::string bytes) {
  StorageBody body(std::move(bytes));
  body.exact = true;
  return body;
}

void script_replies(fakes::StorageServer& server, const StorageRun& run) {
  std::map<std::pair<std::string, std::string>, std::vector<StorageReply>> replies;
  // Grouping by verb and target while keeping list order means repeated requests to one target get
  // their replies in turn.
  for (const StorageExchange& e : run.exchanges) replies[{e.method, e.target}].push_back(e.reply);
  for (auto& [key, list] : replies) server.on(key.first, key.second, std::move(list));
}

void expect_outcome(const StorageRun& run, const TreeRun& got, const fakes::StorageServer& server) {
  EXPECT_EQ(got.out, run.out);
  EXPECT_EQ(got.err_after_banner, run.err);
  EXPECT_EQ(got.exit_status, run.status);
  // The reported mark is only checked for an expected failure that left a status.
  if (run.status != 0 && got.status) {
    EXPECT_EQ(got.status->is_reported(), run.reported);
  }

  const auto sent = server.requests();
  std::string listing;
  for (const auto& req : sent) listing += "\n  " + req.method + " " + req.target;
  // On a count mismatch, every request actually sent is listed.
  EXPECT_EQ(sent.size(), run.exchanges.size()) << "sent:" << listing;
  // Only the common prefix is compared one by one, so a mismatched count still gets per-request
  // detail without reading past either list.
  for (size_t i = 0; i < std::min(sent.size(), run.exchanges.size()); ++i) {
    const auto& req = sent[i];
    const StorageExchange& want = run.exchanges[i];
    SCOPED_TRACE("request " + std::to_string(i) + ": " + req.method + " " + req.target);
    EXPECT_EQ(req.method, want.method);
    EXPECT_EQ(req.target, want.target);
    if (want.body.exact) {
      EXPECT_EQ(req.body, want.body.text);
    } else {
      EXPECT_TRUE(same_json(req.body, want.body.text));
      EXPECT_EQ(req.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(req.header("Authorization"), "Bearer t");
  }
  EXPECT_EQ(server.verify(), "");
}

}  // namespace rz::test
