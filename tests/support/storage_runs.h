#pragma once
// Run tables of the storage commands: each case runs one command line on a
// fresh QorbBench against the fake storage API and expects every request it
// sends, in order, each with the fake's reply to it.
//
//   test::expect_runs({
//       {"deleted",
//        {"bucket", "delete", "b1"},
//        {{"DELETE", "/admin/buckets/b1", "", StorageReply::json("{}")}},
//        "Bucket 'b1' deleted.\n"},
//       {"refused before sending",
//        {"bucket", "update", "b1", "--access-mode", "x"},
//        {},
//        "",
//        "Error: invalid access-mode \"x\" (want private | public | custom)\n",
//        1},
//   });
//
// Not thread-safe, like the bench it runs on.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/storage_server.h"
#include "tests/support/qorb_bench.h"
#include "tests/support/tree_bench.h"

namespace rz::test {

using StorageReply = fakes::StorageServer::Reply;

// The body a request must carry. Text as it stands is an API call's JSON:
// compared by content (members in any order) and sent as application/json;
// "" is no body. exact_body() is compared byte for byte (an object's data),
// whatever its type.
struct StorageBody {
  // Implicit: a case reads best with the JSON as plain text.
  StorageBody(std::string json = {}) : text(std::move(json)) {}  // NOLINT(implicit)
  StorageBody(const char* json) : text(json) {}                  // NOLINT(implicit)
  std::string text;
  bool exact = false;
};
StorageBody exact_body(std::string bytes);

// One request the command must send, and the fake's reply to it.
struct StorageExchange {
  std::string method;  // upper case
  std::string target;  // raw, query included
  StorageBody body = {};
  StorageReply reply = StorageReply::json("{}");
};

struct StorageRun {
  const char* name;
  std::vector<std::string> line;           // below the tree's root; run() adds the fake's address and a token
  std::vector<StorageExchange> exchanges;  // every request, in order; empty: nothing may be sent
  std::string out = "";
  std::string err = "";  // after the banner
  int status = 0;
  std::string input = "";  // standard input
  bool reported = true;    // a failure carries the reported mark (its words printed once, by the command)
};

// Scripts the replies of `run`'s exchanges: per verb and target, in the order
// the exchanges list them.
void script_replies(fakes::StorageServer& server, const StorageRun& run);

// Compares `got` and what `server` received with `run`: output, error after
// the banner and exit status exactly; the reported mark of a failure; every
// request's verb, raw target, body and bearer token "t" (and the JSON type of
// an API call); and that the fake saw nothing unscripted and left no script
// unused.
void expect_outcome(const StorageRun& run, const TreeRun& got, const fakes::StorageServer& server);

// Runs `run` on a fresh bench; `prepare` (optional) sets the bench up first:
// a clock, objects to serve. The working directory is the caller's.
inline void expect_run(const StorageRun& run, const std::function<void(QorbBench&)>& prepare = {}) {
  SCOPED_TRACE(run.name);
  QorbBench b;
  if (prepare) prepare(b);
  script_replies(b.server, run);
  std::istringstream in(run.input);
  b.tree->seams.in = &in;
  const TreeRun got = b.run(run.line);
  expect_outcome(run, got, b.server);
}

inline void expect_runs(const std::vector<StorageRun>& runs) {
  for (const StorageRun& run : runs) expect_run(run);
}

}  // namespace rz::test
