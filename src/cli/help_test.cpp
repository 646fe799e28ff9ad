// Help and usage texts, byte for byte.
#include <gtest/gtest.h>

#include "cli/command.h"

namespace rz::cli {
namespace {

// Shared tree: the root has persistent output and debug flags, and out collects both streams.
// Under furnel sit an app group, a deploy leaf with every flag kind, a deprecated command and a
// bare topic. qorb is hidden.
struct HelpTree {
  std::unique_ptr<Command> root = std::make_unique<Command>("ruridez-evu", "A unified CLI");
  Command* furnel = nullptr;
  Command* deploy = nullptr;
  std::string out;

  HelpTree() {
    root->set_out([this](std::string_view s) { out += s; });
    root->set_err([this](std::string_view s) { out += s; });
    root->persistent_flags().add_string("output", 'o', "table", "Output format: table|json");
    root->persistent_flags().add_bool("debug", 'd', false, "Debug output");
    const Handler ok = [](Command&, const Args&) -> Status { return std::nullopt; };

    furnel = &root->add(std::make_unique<Command>("furnel", "Compute"));
    // The trailing spaces and newline must vanish from the printed long help.
    furnel->long_help = "Manage compute.\n\nMore words.  \n";
    furnel->aliases = {"fn"};
    Command& app = furnel->add(std::make_unique<Command>("app", "Manage apps"));
    app.add(std::make_unique<Command>("list", "List apps")).run = ok;
    deploy = &furnel->add(std::make_unique<Command>("deploy NAME", "Deploy"));
    deploy->example = "  ruridez-evu furnel deploy --wait 5m";
    deploy->run = ok;
    FlagSet& f = deploy->flags();
    f.add_duration("wait", 0, std::chrono::seconds(0), "How long to `delay`");
    f.add_string("name", 'n', "", "App name").require();
    f.add_string_list("tags", 't', {"a", "b"}, "Tags");
    f.add_uint64("limit", 0, 100, "Max items");
    f.add_float32("ratio", 0, 0.5f, "Share");
    // Must not appear in the table or widen its columns.
    f.add_string("secret", 0, "", "Never shown").hide();
    f.add_string("multi", 0, "", "Line one\nline two");
    Command& old = furnel->add(std::make_unique<Command>("old", "Old way"));
    // A deprecated command is missing from every expected listing below.
    old.deprecated = "use deploy";
    old.run = ok;
    // Has no handler and no children, so it is listed under "Additional help topics" by full path.
    furnel->add(std::make_unique<Command>("topic", "About topics"));

    Command& qorb = root->add(std::make_unique<Command>("qorb", "Storage"));
    qorb.hidden = true;
    qorb.run = ok;
  }
};

// A root with no handler prints its help when run bare. The list shows the added completion and
// help commands but not hidden qorb, and the names stay at the 11-wide floor.
TEST(HelpText, RootGroup) {
  HelpTree t;
  ASSERT_FALSE(t.root->execute({}));
  EXPECT_EQ(t.out,
            "A unified CLI\n"
            "\n"
            "Usage:\n"
            "  ruridez-evu [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  furnel      Compute\n"
            "  help        Help about any command\n"
            "\n"
            "Flags:\n"
            "  -d, --debug           Debug output\n"
            "  -h, --help            help for ruridez-evu\n"
            "  -o, --output string   Output format: table|json (default \"table\")\n"
            "\n"
            "Use \"ruridez-evu [command] --help\" for more information about a command.\n");
}

// The alias "fn" reaches furnel. Persistent flags move to "Global Flags". furnel has no handler,
// so it gets only the "[command]" usage line.
TEST(HelpText, GroupWithAliasesInheritedFlagsAndHelpTopics) {
  HelpTree t;
  ASSERT_FALSE(t.root->execute({"fn", "--help"}));
  EXPECT_EQ(t.out,
            "Manage compute.\n"
            "\n"
            "More words.\n"
            "\n"
            "Usage:\n"
            "  ruridez-evu furnel [command]\n"
            "\n"
            "Aliases:\n"
            "  furnel, fn\n"
            "\n"
            "Available Commands:\n"
            "  app         Manage apps\n"
            "  deploy      Deploy\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for furnel\n"
            "\n"
            "Global Flags:\n"
            "  -d, --debug           Debug output\n"
            "  -o, --output string   Output format: table|json (default \"table\")\n"
            "\n"
            "Additional help topics:\n"
            "  ruridez-evu furnel topic  About topics\n"
            "\n"
            "Use \"ruridez-evu furnel [command] --help\" for more information about a command.\n");
}

// Reached through the help command. "      --ratio float32" is as wide as "  -o, --output string",
// so both tables align. The required --name with an empty default shows no default, and --multi's
// second line is indented to column 24.
TEST(HelpText, LeafWithEveryFlagKind) {
  HelpTree t;
  ASSERT_FALSE(t.root->execute({"help", "furnel", "deploy"}));
  EXPECT_EQ(t.out,
            "Deploy\n"
            "\n"
            "Usage:\n"
            "  ruridez-evu furnel deploy NAME [flags]\n"
            "\n"
            "Examples:\n"
            "  ruridez-evu furnel deploy --wait 5m\n"
            "\n"
            "Flags:\n"
            "  -h, --help            help for deploy\n"
            "      --limit uint      Max items (default 100)\n"
            "      --multi string    Line one\n"
            "                        line two\n"
            "  -n, --name string     App name\n"
            "      --ratio float32   Share (default 0.5)\n"
            "  -t, --tags strings    Tags (default [a,b])\n"
            "      --wait delay      How long to delay\n"
            "\n"
            "Global Flags:\n"
            "  -d, --debug           Debug output\n"
            "  -o, --output string   Output format: table|json (default \"table\")\n");
}

// Empty short help gives "sub" padded to 11 plus one space, so the line ends in spaces. With no
// help text, the output starts directly at "Usage:".
TEST(HelpText, RunnableRootWithChildrenShowsBothUsageLines) {
  Command root("tool", "");
  root.run = [](Command&, const Args&) -> Status { return std::nullopt; };
  root.add(std::make_unique<Command>("sub", "")).run = root.run;
  EXPECT_EQ(root.help_text(),
            "Usage:\n"
            "  tool [flags]\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  sub         \n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tool\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
}

// A command's own -h takes the letter, so help keeps only "--help". "-h x" sets host and prints
// nothing.
TEST(HelpText, OwnShortHandHTakesTheLetterFromHelp) {
  Command cmd("serve", "Serve");
  cmd.flags().add_string("host", 'h', "", "Host");
  cmd.run = [](Command&, const Args&) -> Status { return std::nullopt; };
  EXPECT_EQ(cmd.usage_text(),
            "Usage:\n"
            "  serve [flags]\n"
            "\n"
            "Flags:\n"
            "      --help          help for serve\n"
            "  -h, --host string   Host\n");
  std::string out;
  cmd.set_out([&](std::string_view s) { out += s; });
  ASSERT_FALSE(cmd.execute({"-h", "x"}));
  EXPECT_EQ(cmd.flags().find("host")->as_string(), "x");
  EXPECT_EQ(out, "");
}

// Declaration order, with help left out but hidden flags kept; inherited flags come in the root's
// order.
TEST(HelpText, DeclaredFlagsLeaveOutTheHelpFlag) {
  HelpTree t;
  std::vector<std::string> names;
  for (const Flag* f : t.deploy->declared_flags()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"wait", "name", "tags", "limit", "ratio", "secret", "multi"}));
  names.clear();
  for (const Flag* f : t.deploy->inherited_flags()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"output", "debug"}));
}

// A branch left unbuilt reads the same in help, and is built exactly once,
// by the first run that reaches it or the first walk of the tree.
TEST(OnDemand, HelpListsUnbuiltBranchesAndRunsOrWalksBuildThemOnce) {
  // Counts how often the branch is built, later commands are added, and leaves run.
  struct Counts {
    int builds = 0, adds = 0, runs = 0, group_adds = 0;
  };
  // Builds the same tree either eagerly or on demand, so the two help texts can be compared byte
  // for byte.
  const auto make_root = [](Counts& n, bool on_demand) {
    auto root = std::make_unique<Command>("tool", "A tool");
    auto build = [&n] {
      ++n.builds;
      auto svc = std::make_unique<Command>("svc", "A service");
      svc->persistent_flags().add_string("region", 0, "", "Region");
      svc->run = [](Command&, const Args&) -> Status { return std::nullopt; };
      svc->add_later([&n](Command& self) {
        ++n.adds;
        self.add(std::make_unique<Command>("get", "Get one")).run = [&n](Command&, const Args&) -> Status {
          ++n.runs;
          return std::nullopt;
        };
      });
      return svc;
    };
    if (on_demand) {
      root->add_on_demand("svc", "A service", build);
    } else {
      root->add(build());
    }
    // A group without a handler whose commands come later is listed too.
    Command& group = root->add(std::make_unique<Command>("grp", "A group"));
    auto add_one = [&n](Command& self) {
      ++n.group_adds;
      self.add(std::make_unique<Command>("one", "The one")).run = [](Command&, const Args&) -> Status {
        return std::nullopt;
      };
    };
    if (on_demand) {
      group.add_later(add_one);
    } else {
      add_one(group);
    }
    return root;
  };

  Counts eager_counts, lazy_counts;
  auto eager = make_root(eager_counts, false);
  auto lazy = make_root(lazy_counts, true);
  EXPECT_EQ(lazy->help_text(), eager->help_text());
  EXPECT_EQ(lazy_counts.builds, 0);
  EXPECT_EQ(lazy_counts.group_adds, 0);
  // Even the eager tree has not yet run svc's later additions.
  EXPECT_EQ(eager_counts.adds, 0);  // the root's help does not list a branch's own sub-commands

  // The second run finds the branch already built, so builds stays at 1 while runs reaches 2.
  ASSERT_FALSE(lazy->execute({"svc", "--region", "eu", "get"}));
  ASSERT_FALSE(lazy->execute({"svc", "get"}));
  EXPECT_EQ(lazy_counts.builds, 1);
  EXPECT_EQ(lazy_counts.adds, 1);
  EXPECT_EQ(lazy_counts.runs, 2);
  Command* svc = lazy->find_child("svc");
  ASSERT_NE(svc, nullptr);
  // A branch built on demand is attached to the root that declared it.
  EXPECT_EQ(svc->parent(), lazy.get());
  EXPECT_EQ(svc->help_text(), eager->find_child("svc")->help_text());

  Counts walked_counts;
  auto walked = make_root(walked_counts, true);
  std::vector<std::string> paths;
  // Walking the sorted children builds both the on-demand branch and the group's later commands.
  for (const Command* c : walked->sorted_children()) {
    for (const Command* leaf : c->sorted_children()) paths.push_back(leaf->command_path());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"tool grp one", "tool svc get"}));
  EXPECT_EQ(walked_counts.builds, 1);
  EXPECT_EQ(walked_counts.group_adds, 1);
  EXPECT_EQ(walked->find_child("grp")->help_text(), eager->find_child("grp")->help_text());
}

}  // namespace
}  // namespace rz::cli
