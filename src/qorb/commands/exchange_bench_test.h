#pragma once
// Run tables of storage commands whose cases script any number of replies
// and compare every request sent, raw body included (uploads, redirects):
// each case runs one command line on a fresh bench, with its own standard
// input (the working directory is the caller's).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/qorb_bench.h"

namespace rz::qorb::bench {

using Reply = fakes::StorageServer::Reply;

struct Scripted {
  std::string method, target;  // target raw, query included
  Reply reply;
};

// One request as the fake received it.
struct Sent {
  std::string method, target, body;
  bool operator==(const Sent&) const = default;
};
inline void PrintTo(const Sent& s, std::ostream* os) { *os << s.method << " " << s.target << " " << s.body; }

struct ExchangeCase {
  const char* name;
  std::vector<std::string> path, args;  // the command path; its arguments and flags
  std::vector<Scripted> replies;
  std::string out, err;  // err: after the banner
  int status = 0;
  std::vector<Sent> sent;  // in order; empty: nothing may be sent
  std::string stdin_text;
};

// Runs every case (the fake's address and a token added) and compares
// output, error and exit status exactly and the requests in order.
inline void expect_exchanges(const std::vector<ExchangeCase>& cases) {
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::QorbBench b;
    for (const Scripted& s : c.replies) b.server.on(s.method, s.target, s.reply);
    std::istringstream in(c.stdin_text);
    b.tree->seams.in = &in;
    test::TreeRun r = b.run(c.path, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    std::vector<Sent> sent;
    for (const auto& req : b.server.requests()) sent.push_back({req.method, req.target, req.body});
    EXPECT_EQ(sent, c.sent);
    EXPECT_THAT(b.server.problems(), ::testing::IsEmpty());
  }
}

}  // namespace rz::qorb::bench
