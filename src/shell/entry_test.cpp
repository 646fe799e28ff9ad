/*
 * Checks the two pure parts of program start-up. The first is the rule for when the stored login
 * is refreshed, which looks only at the first argument and compares it exactly. The second is the
 * root command tree: the order its children are attached, extension last, and the output flag each
 * service tree declares. Both root tests clear the registered settings initialisers at the end,
 * because building the tree registers them.
 */
#include "shell/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rz::shell {
namespace {

using ::testing::ElementsAre;

// The refresh is skipped only when args[0] is exactly login or auth. Login with a capital, auth
// after a flag, and auth under another tree all still refresh, while an empty list does not.
TEST(RefreshRule, OnlyTheFirstArgumentCounts) {
  struct Case {
    cli::Args args;
    bool refresh;
  } cases[] = {
      {{}, false},
      {{"login"}, false},
      {{"auth"}, false},
      {{"auth", "status"}, false},
      {{"login", "--help"}, false},
      {{"--help"}, true},
      {{"help"}, true},
      {{"completion", "bash"}, true},
      {{"mcp"}, true},
      {{"qorb", "mount-daemon", "a", "b", "c"}, true},
      {{"furnel", "auth"}, true},
      {{"Login"}, true},
      {{"-o", "json", "auth"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refresh_wanted(c.args), c.refresh) << ::testing::PrintToString(c.args);
  }
}

TEST(BuildRoot, ChildrenInAttachOrderThenTheExtension) {
  auto root = build_root([](cli::Command& r) { r.add(std::make_unique<cli::Command>("extra", "x")); });
  std::vector<std::string> names;
  for (const auto& c : root->children()) names.push_back(c->name());
  EXPECT_THAT(names, ElementsAre("auth", "furnel", "qorb", "login", "mcp", "mervane", "lumbra", "extra"));
  EXPECT_EQ(root->use, "ruridez-evu");
  EXPECT_EQ(root->short_help, "A unified CLI");
  EXPECT_FALSE(root->runnable());
  EXPECT_FALSE(root->silence_errors || root->silence_usage);
  // Building the root registers each tree's settings initialisers, so clearing them keeps later
  // tests from inheriting any.
  cli::clear_initializers();
}

TEST(BuildRoot, ServiceRootsCarryTheirPersistentOutputFlag) {
  auto root = build_root();
  struct Case {
    const char* tree;
    // An empty default, as for mervane, means the flag itself names no format.
    const char* def;
  } cases[] = {{"qorb", "table"}, {"mervane", ""}, {"lumbra", "table"}};
  for (const auto& c : cases) {
    cli::Command* tree = root->find_child(c.tree);
    ASSERT_NE(tree, nullptr) << c.tree;
    cli::Flag* f = tree->persistent_flags().find("output");
    ASSERT_NE(f, nullptr) << c.tree;
    EXPECT_EQ(f->shorthand(), 'o');
    EXPECT_EQ(f->default_text(), c.def) << c.tree;
    EXPECT_TRUE(tree->runnable()) << c.tree;
  }
  cli::clear_initializers();
}

}  // namespace
}  // namespace rz::shell
