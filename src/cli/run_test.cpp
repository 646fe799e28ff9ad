// The run order of one command line, argument checks, required flags, the
// library's error lines and what silences them, and the help command.
#include <gtest/gtest.h>

#include "cli/command.h"

namespace rz::cli {
namespace {

// root (pre-run) -> grp (pre-run) -> leaf; root -> plain; root -> empty
// (a group without a handler). Every step appends to `log`.
struct RunTree {
  std::unique_ptr<Command> root = std::make_unique<Command>("ruridez-evu", "A unified CLI");
  Command* grp = nullptr;
  Command* leaf = nullptr;
  Command* plain = nullptr;
  std::string out, err;
  std::vector<std::string> log;

  RunTree() {
    // The initializer list is process-wide, so it is cleared here to make each tree log exactly
    // init1 and init2.
    clear_initializers();
    on_initialize([this] { log.push_back("init1"); });
    on_initialize([this] { log.push_back("init2"); });
    root->set_out([this](std::string_view s) { out += s; });
    root->set_err([this](std::string_view s) { err += s; });
    // The hook gets the command that is about to run, not the command that owns the hook, so it
    // logs "for leaf" or "for plain".
    root->persistent_pre_run = [this](Command& cmd, const Args&) -> Status {
      log.push_back("pre:root for " + cmd.name());
      return std::nullopt;
    };
    grp = &root->add(std::make_unique<Command>("grp", "A group"));
    grp->persistent_pre_run = [this](Command& cmd, const Args&) -> Status {
      log.push_back("pre:grp for " + cmd.name());
      return std::nullopt;
    };
    leaf = &grp->add(std::make_unique<Command>("leaf", "A leaf"));
    leaf->run = handler("leaf");
    plain = &root->add(std::make_unique<Command>("plain", "Plain"));
    plain->run = handler("plain");
    // With no handler and no children, "empty" only ever prints help.
    root->add(std::make_unique<Command>("empty", "Nothing to run"));
  }
  // Clearing again drops the lambdas that capture `this` before the tree is gone.
  ~RunTree() { clear_initializers(); }

  // Logs the name and the count of positional arguments, e.g. "run:leaf:1" for "grp leaf a".
  Handler handler(std::string name) {
    return [this, name](Command&, const Args& args) -> Status {
      log.push_back("run:" + name + ":" + std::to_string(args.size()));
      return std::nullopt;
    };
  }

  std::string steps() const {
    std::string s;
    for (const auto& l : log) s += (s.empty() ? "" : ", ") + l;
    return s;
  }
};

TEST(RunOrder, StepsRunInOrderWithTheNearestPreRunOnly) {
  struct Case {
    Args args;
    std::string steps;
  };
  // Only the nearest persistent pre-run runs: `leaf` gets grp's and skips root's. Help, and
  // commands without a handler, return before the initializers, so their logs are empty. "-h"
  // before "leaf" still asks for leaf's help.
  const Case cases[] = {
      {{"grp", "leaf", "a"}, "init1, init2, pre:grp for leaf, run:leaf:1"},
      {{"plain"}, "init1, init2, pre:root for plain, run:plain:0"},
      // Help, and groups without a handler, print help and run nothing else.
      {{"grp", "leaf", "--help"}, ""},
      {{"grp", "-h", "leaf"}, ""},
      {{"grp"}, ""},
      {{}, ""},
      {{"empty"}, ""},
  };
  for (const Case& c : cases) {
    RunTree t;
    EXPECT_FALSE(t.root->execute(c.args));
    EXPECT_EQ(t.steps(), c.steps) << testing::PrintToString(c.args);
  }
}

TEST(RunOrder, BadFlagWinsOverHelp) {
  RunTree t;
  // Flags are parsed before help is checked, so the unknown flag ends the run and no help is
  // printed.
  Status st = t.root->execute({"grp", "leaf", "-h", "--bogus"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "unknown flag: --bogus");
  EXPECT_EQ(t.out, "");
}

TEST(RunOrder, HelpIsPrintedThroughOut) {
  RunTree t;
  ASSERT_FALSE(t.root->execute({"grp", "leaf", "--help"}));
  EXPECT_EQ(t.out, t.leaf->help_text());
  EXPECT_EQ(t.err, "");
}

TEST(RunOrder, FailingStepStopsTheLaterOnes) {
  {
    RunTree t;
    // Both a required flag and the argument check would fail; the required-flag error comes first,
    // after the initializers have run.
    t.leaf->flags().add_string("b", 0, "", "").require();
    t.leaf->args = exact_args(0);
    ASSERT_TRUE(t.root->execute({"grp", "leaf", "x"}));
    EXPECT_EQ(t.steps(), "init1, init2") << "required flags come before the argument check";
  }
  {
    RunTree t;
    t.leaf->args = exact_args(0);
    Status st = t.root->execute({"grp", "leaf", "x"});
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text(), "accepts 0 arg(s), received 1");
    EXPECT_EQ(t.steps(), "init1, init2");
  }
  {
    RunTree t;
    // An error from the pre-run stops the handler, so nothing beyond the initializers is logged.
    t.grp->persistent_pre_run = [](Command&, const Args&) -> Status { return Error("no login"); };
    Status st = t.root->execute({"grp", "leaf"});
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text(), "no login");
    EXPECT_EQ(t.steps(), "init1, init2");
  }
}

TEST(RequiredFlags, MissingOnesAreNamedSorted) {
  RunTree t;
  t.leaf->flags().add_string("zeta", 0, "", "").require();
  t.leaf->flags().add_string("alpha", 'a', "", "").require();
  // Required flags inherited from the root are checked too, and the names are sorted: alpha,
  // token, zeta whatever the declaration order.
  t.root->persistent_flags().add_string("token", 0, "", "").require();
  Status st = t.root->execute({"grp", "leaf"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "required flag(s) \"alpha\", \"token\", \"zeta\" not set");

  // "--zeta=" gives an empty value, but the flag still counts as given.
  st = t.root->rerun({"grp", "leaf", "-a", "x", "--zeta=", "--token", "t"});
  EXPECT_FALSE(st) << st->text();
}

TEST(ArgChecks, TextsAsGoClisPrintThem) {
  struct Case {
    ArgCheck check;
    Args args;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {exact_args(2), {"a"}, "accepts 2 arg(s), received 1"},
      {exact_args(2), {"a", "b"}, ""},
      {minimum_args(2), {"a"}, "requires at least 2 arg(s), only received 1"},
      {minimum_args(1), {"a", "b"}, ""},
      {maximum_args(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
      {range_args(1, 2), {}, "accepts between 1 and 2 arg(s), received 0"},
      {range_args(1, 2), {"a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {range_args(1, 2), {"a"}, ""},
      {no_args(), {"x", "y"}, "unknown command \"x\" for \"ruridez-evu grp leaf\""},
      {no_args(), {}, ""},
      {arbitrary_args(), {"a", "b", "c"}, ""},
  };
  for (const Case& c : cases) {
    RunTree t;
    t.leaf->args = c.check;
    // The command words go first, so each case's arguments reach `leaf` as positionals.
    Args args = {"grp", "leaf"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Status st = t.root->execute(args);
    EXPECT_EQ(st ? st->text() : "", c.want);
  }
}

TEST(Errors, HandlerErrorGetsErrorLineAndUsageOnErr) {
  RunTree t;
  t.plain->run = [](Command&, const Args&) -> Status {
    // The exit code set inside survives the wrap, and the prefix leads the error text, giving
    // status 5 and "listing apps: not found".
    return Error::wrap("listing apps: ", Error::exit_code(5, Error("not found")));
  };
  Status st = t.root->execute({"plain"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_status(), 5);
  EXPECT_EQ(t.err, "Error: listing apps: not found\n" + t.plain->usage_text() + "\n");
  EXPECT_EQ(t.out, "");
}

TEST(Errors, ReportedErrorsAndSilenceMarksKeepTheLibraryQuiet) {
  struct Case {
    const char* what;
    std::function<void(RunTree&)> setup;
    bool error_line;
    bool usage;
  };
  // A reported error, even one marked inside an exit-code wrapper, keeps both lines quiet. Only
  // marks on the failing command or the top root count; marks on `grp` in between are ignored.
  const Case cases[] = {
      {"reported",
       [](RunTree& t) { t.leaf->run = [](Command&, const Args&) { return Status(Error("x").reported()); }; },
       false, false},
      {"reported deep in the chain",
       [](RunTree& t) {
         t.leaf->run = [](Command&, const Args&) {
           return Status(Error::exit_code(3, std::move(Error("x").mark_reported())));
         };
       },
       false, false},
      {"errors silenced on the top root", [](RunTree& t) { t.root->silence_errors = true; }, false, true},
      {"usage silenced on the top root", [](RunTree& t) { t.root->silence_usage = true; }, true, false},
      // A mounted tree's root silences its own runs only.
      {"marks on a group in between",
       [](RunTree& t) {
         t.grp->silence_errors = true;
         t.grp->silence_usage = true;
       },
       true, true},
      {"both silenced on the command",
       [](RunTree& t) {
         t.leaf->silence_errors = true;
         t.leaf->silence_usage = true;
       },
       false, false},
  };
  for (const Case& c : cases) {
    RunTree t;
    // The default failing handler; a setup may replace it.
    t.leaf->run = [](Command&, const Args&) -> Status { return Error("x"); };
    c.setup(t);
    ASSERT_TRUE(t.root->execute({"grp", "leaf"})) << c.what;
    std::string want;
    if (c.error_line) want += "Error: x\n";
    // Usage follows the error line on err, each with a newline.
    if (c.usage) want += t.leaf->usage_text() + "\n";
    EXPECT_EQ(t.err, want) << c.what;
  }
}

TEST(Errors, UnknownCommandHintIsSilencedToo) {
  RunTree t;
  t.root->silence_errors = true;
  // Silencing errors on the root also drops the unknown-command hint.
  ASSERT_TRUE(t.root->execute({"nope"}));
  EXPECT_EQ(t.err, "");
}

TEST(Deprecated, NoticeGoesToOutThenTheCommandRuns) {
  RunTree t;
  t.plain->deprecated = "use \"grp leaf\" instead";
  ASSERT_FALSE(t.root->execute({"plain"}));
  // The notice goes to out before the command runs, and the run goes on as usual.
  EXPECT_EQ(t.out, "Command \"plain\" is deprecated, use \"grp leaf\" instead\n");
  EXPECT_EQ(t.steps(), "init1, init2, pre:root for plain, run:plain:0");
  // A deprecated command counts as unavailable even though it still runs.
  EXPECT_FALSE(t.plain->is_available());
}

TEST(Writers, ChildrenInheritAndMayOverride) {
  RunTree t;
  std::string own;
  // `leaf` inherits grp's own out, while `plain` still reaches the root's; err is not overridden,
  // so leaf's err goes to the root's.
  t.grp->set_out([&](std::string_view s) { own += s; });
  t.leaf->out()("a");
  t.plain->out()("b");
  t.leaf->err()("c");
  EXPECT_EQ(own, "a");
  EXPECT_EQ(t.out, "b");
  EXPECT_EQ(t.err, "c");
}

TEST(HelpCommand, ShowsHelpOfTheNamedCommand) {
  RunTree t;
  // The help command follows the path after it and prints that command's help to out; with no path
  // it prints the root's.
  ASSERT_FALSE(t.root->execute({"help", "grp", "leaf"}));
  EXPECT_EQ(t.out, t.leaf->help_text());
  t.out.clear();
  ASSERT_FALSE(t.root->execute({"help"}));
  EXPECT_EQ(t.out, t.root->help_text());
}

TEST(HelpCommand, UnknownTopicIsReportedAndFails) {
  RunTree t;
  Status st = t.root->execute({"help", "nope", "x"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_status(), 1);
  // An unknown topic goes to out with the root's usage (no final newline) and exits with 1,
  // leaving err empty.
  EXPECT_EQ(t.out, "Unknown help topic [`nope` `x`]\n" + t.root->usage_text());
  EXPECT_EQ(t.err, "");
}

TEST(Defaults, HelpAndCompletionAreAddedOnceAndOnlyToTrees) {
  RunTree t;
  ASSERT_FALSE(t.root->execute({}));
  // Running the tree twice must not add the help and completion commands a second time.
  ASSERT_FALSE(t.root->rerun({"plain"}));
  int help = 0, completion = 0;
  for (const auto& c : t.root->children()) {
    help += c->name() == "help";
    completion += c->name() == "completion";
  }
  EXPECT_EQ(help, 1);
  EXPECT_EQ(completion, 1);
  EXPECT_TRUE(t.root->find_child("help")->is_help_command());
  // The help command is reported unavailable, while completion is available.
  EXPECT_FALSE(t.root->find_child("help")->is_available());
  EXPECT_TRUE(t.root->find_child("completion")->is_available());

  Command lone("lone", "Alone");
  std::string out;
  lone.set_out([&](std::string_view s) { out += s; });
  lone.run = [](Command&, const Args&) -> Status { return std::nullopt; };
  // A command with no children gets no defaults.
  ASSERT_FALSE(lone.execute({}));
  EXPECT_TRUE(lone.children().empty());
}

TEST(Defaults, CompletionScriptsGoThroughOut) {
  RunTree t;
  ASSERT_FALSE(t.root->execute({"completion", "bash"}));
  EXPECT_EQ(t.out, bash_completion(*t.root));
  // Completion runs through the usual steps: initializers and the root's pre-run, which is called
  // for the command named "bash".
  EXPECT_EQ(t.steps(), "init1, init2, pre:root for bash") << "initialisers run before completion too";
}

TEST(Rerun, HandlerMayRunTheTreeAgain) {
  RunTree t;
  t.plain->run = [&](Command& self, const Args&) -> Status {
    t.log.push_back("outer");
    // A handler may rerun its own tree; the nested run repeats the initializers and resets flags.
    return self.root().rerun({"grp", "leaf", "x"});
  };
  ASSERT_FALSE(t.root->execute({"plain"}));
  EXPECT_EQ(t.steps(), "init1, init2, pre:root for plain, outer, init1, init2, pre:grp for leaf, run:leaf:1");
  // After the nested run, `executed()` still names the outer command.
  EXPECT_EQ(t.root->executed(), t.plain);
}

TEST(Walk, AvailabilityAndPaths) {
  RunTree t;
  Command& hidden = t.root->add(std::make_unique<Command>("secret", "Hidden"));
  hidden.hidden = true;
  hidden.run = t.handler("secret");
  EXPECT_EQ(t.leaf->command_path(), "ruridez-evu grp leaf");
  EXPECT_EQ(t.leaf->use_line(), "ruridez-evu grp leaf [flags]");
  // Nothing has run yet, so no command is recorded.
  EXPECT_EQ(t.root->executed(), nullptr);
  EXPECT_TRUE(t.grp->is_available()) << "a group with a runnable child";
  EXPECT_FALSE(t.root->find_child("empty")->is_available()) << "neither runnable nor with sub-commands";
  EXPECT_FALSE(hidden.is_available());
  EXPECT_TRUE(t.grp->has_available_subcommands());
  std::vector<std::string> names;
  for (Command* c : t.root->sorted_children()) names.push_back(c->name());
  // Sorted by name; the hidden command is listed, and no help or completion appears because
  // nothing has executed yet.
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "grp", "plain", "secret"}));
  ASSERT_FALSE(t.root->execute({"secret"})) << "hidden commands still run";
  EXPECT_EQ(t.root->executed(), &hidden);
}

}  // namespace
}  // namespace rz::cli
