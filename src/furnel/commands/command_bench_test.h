#pragma once
// Run tables of the compute commands: each case runs one command line on a
// fresh bench against the fake gateway and makes at most one call.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/furnel_bench.h"
#include "tests/support/same_json.h"

namespace rz::furnel::bench {

using test::same_json;

// `words` with the fake's address; the token comes from the environment,
// since `secret create` has a --token flag of its own.
inline test::TreeRun run_with_input(test::FurnelBench& b, std::vector<std::string> words,
                                    const std::string& input = "") {
  b.bench.set_env("FURNEL_TOKEN", "t");
  std::istringstream in(input);
  std::istream* const before = b.tree->seams.in;
  b.tree->seams.in = &in;
  words.insert(words.end(), {"--api-endpoint", b.server.endpoint()});
  test::TreeRun r = b.run_bare(words);
  b.tree->seams.in = before;
  return r;
}

struct RunCase {
  const char* name;
  std::vector<std::string> words;     // the command path, its arguments and flags
  std::optional<fakes::Reply> reply;  // the reply to the one call expected; none: no call at all
  std::string request;                // that call's request as canonical JSON
  std::string out;
  std::string err;  // after the banner
  int status = 0;
  std::string input = "";  // standard input
};

// Runs every case on a fresh bench, with `extra` after the case's words, and
// compares output, error and status exactly, the request as JSON, and the
// call's metadata with `headers`. `method_of` names the method a case's
// words call.
inline void expect_runs(const std::function<std::string(const std::vector<std::string>&)>& method_of,
                        const std::vector<RunCase>& cases, const std::vector<std::string>& extra = {},
                        const std::map<std::string, std::string>& headers = {{"authorization", "Bearer t"}}) {
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::FurnelBench b;
    const std::string method = method_of(c.words);
    if (c.reply) b.server.on(method, *c.reply);
    std::vector<std::string> words = c.words;
    words.insert(words.end(), extra.begin(), extra.end());
    test::TreeRun r = run_with_input(b, words, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(b.server.verify(), "");
    auto calls = b.server.calls();
    ASSERT_EQ(calls.size(), c.reply ? 1u : 0u);
    if (!c.reply) continue;
    EXPECT_TRUE(same_json(calls[0].request_json(), c.request));
    for (const auto& [key, value] : headers) EXPECT_EQ(calls[0].header(key), value) << key;
  }
}

}  // namespace rz::furnel::bench
