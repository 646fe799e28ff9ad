#pragma once
// Runs the compute tree in process against the fake gateway: a temporary
// HOME, a clean environment, colours off, UTC times, standard output and
// error captured, standard input given per run.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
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

}  // namespace rz::furnel::bench
