#pragma once
// Runs the compute tree in process against the fake gateway: a temporary
// HOME, a clean environment, colours off, UTC times, standard output and
// error captured, standard input given per run.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/output.h"
#include "core/terminal.h"
#include "furnel/tree.h"
#include "tests/fakes/compute_server.h"
#include "tests/support/scoped.h"

namespace rz::furnel::bench {

struct TreeRun {
  std::string out;
  std::string err;               // everything on standard error
  std::string err_after_banner;  // what follows the tree's banner
  int exit_status = 0;
};

// Two JSON texts with the same content; object members in any order (the
// order of a protobuf map's entries is not defined).
inline ::testing::AssertionResult same_json(const std::string& got, const std::string& want) {
  const auto a = nlohmann::json::parse(got, nullptr, false);
  const auto b = nlohmann::json::parse(want, nullptr, false);
  if (!a.is_discarded() && a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got  " << got << "\nwant " << want;
}

class FurnelBench {
 public:
  FurnelBench() {
    for (const char* v :
         {"FURNEL_TOKEN", "TAVRI_TOKEN", "FURNEL_API_ENDPOINT", "FURNEL_ORG_ID", "FURNEL_ORG_NAME",
          "FURNEL_DEBUG", "FURNEL_OUTPUT", "TAVRI_CONFIG_DIR", "FURNEL_CONFIG_DIR"}) {
      env_.push_back(std::make_unique<test::ScopedEnv>(v, std::nullopt));
    }
    env_.push_back(std::make_unique<test::ScopedEnv>("HOME", home.path()));
    env_.push_back(std::make_unique<test::ScopedEnv>("TZ", "UTC"));
    // Through the environment: `secret create` has a --token flag of its own.
    env_.push_back(std::make_unique<test::ScopedEnv>("FURNEL_TOKEN", "t"));
    cli::clear_initializers();
    term::set_colors_for_test(false);
    tree_ = std::make_shared<Tree>();
    root_ = build_root(tree_);
  }
  ~FurnelBench() { cli::clear_initializers(); }

  // Runs `furnel <words...> --api-endpoint <fake> <args...>` with
  // `input` on standard input.
  TreeRun run(const std::vector<std::string>& words, const std::vector<std::string>& args = {},
              const std::string& input = "") {
    std::vector<std::string> line = words;
    line.insert(line.end(), {"--api-endpoint", server.endpoint()});
    line.insert(line.end(), args.begin(), args.end());
    std::istringstream in(input);
    std::streambuf* old_in = std::cin.rdbuf(in.rdbuf());
    TreeRun r;
    out::push();
    ::testing::internal::CaptureStderr();
    Status st = root_->rerun(line);
    r.err = ::testing::internal::GetCapturedStderr();
    r.out = out::pop_raw();
    std::cin.rdbuf(old_in);
    std::cin.clear();
    r.exit_status = st ? st->exit_status() : 0;
    const std::string banner_end = "\x1b[0m\n\n";
    const size_t at = r.err.find(banner_end);
    r.err_after_banner = at == std::string::npos ? r.err : r.err.substr(at + banner_end.size());
    return r;
  }

  test::TempDir home;
  fakes::ComputeServer server;

 private:
  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  TreePtr tree_;
  std::unique_ptr<cli::Command> root_;
};

// One command line run against the fake, making at most one call.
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
    FurnelBench b;
    const std::string method = method_of(c.words);
    if (c.reply) b.server.on(method, *c.reply);
    std::vector<std::string> args = c.words;
    args.insert(args.end(), extra.begin(), extra.end());
    TreeRun r = b.run(args, {}, c.input);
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
