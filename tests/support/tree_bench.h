#pragma once
// An in-process bench for one command tree: the tree under a program root
// named like the real program, run again and again the way the program and
// the MCP server run it, in a temporary HOME with a clean environment.
//
//   test::TreeBench b({.make_root = [&] { return furnel::build_root(tree); },
//                      .settings = &furnel::settings_table(),
//                      .connect_args = {"--api-endpoint", server.endpoint(), "--token", "t"}});
//   test::TreeRun r = b.run({"app", "delete"}, {"acme:f"});
//   EXPECT_EQ(r.out, "OK ...\n");
//   EXPECT_EQ(r.err_after_banner, "");
//   EXPECT_EQ(r.exit_status, 0);
//
// What every run gets: HOME a fresh temporary directory (home), every
// variable of the settings table removed, TZ=UTC, colours off, standard
// output and standard error captured apart. Not thread-safe; one bench per
// test at a time (the command library's initialisers are process-wide).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/error.h"
#include "core/settings_table.h"
#include "tests/support/scoped.h"

namespace rz::test {

struct TreeRun {
  Status status;
  int exit_status = 0;           // what the process would end with
  std::string out;               // standard output
  std::string err;               // standard error, the banner included
  std::string err_after_banner;  // err without the tree's banner (the block up to its blank line)
};

class TreeBench {
 public:
  struct Options {
    std::function<std::unique_ptr<cli::Command>()> make_root;  // the tree's root command
    const SettingsTable* settings = nullptr;                   // the variables to clear
    std::vector<std::string> connect_args;                     // added by run(): the fake's address, a token
  };

  explicit TreeBench(Options options);
  ~TreeBench();
  TreeBench(const TreeBench&) = delete;
  TreeBench& operator=(const TreeBench&) = delete;

  // Runs `path` + `args` + the connection arguments below the tree's root.
  TreeRun run(const std::vector<std::string>& path, const std::vector<std::string>& args = {});
  // Runs `args` below the tree's root, nothing added.
  TreeRun run_bare(const std::vector<std::string>& args);

  // Sets (or removes) a variable until the bench dies.
  void set_env(const std::string& name, std::optional<std::string> value);

  // The tree's root, to add test commands to.
  cli::Command& tree_root() { return *tree_root_; }

  TempDir home;

 private:
  Options options_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<cli::Command> program_;
  cli::Command* tree_root_ = nullptr;
};

}  // namespace rz::test
