// Parsing a command line: finding the command, every flag form, the error
// texts, persistent and hidden flags, the "given" mark and the reset between
// runs.
#include <gtest/gtest.h>

#include "cli/command.h"

namespace rz::cli {
namespace {

// A tree with one flag of every type on "run", persistent flags on the root,
// a group below the root, and writers captured into strings.
struct ParseTree {
  // The tree owns every command through this pointer; `add` takes each child's unique_ptr, so the
  // raw `run` pointer below stays valid as long as `root` lives.
  std::unique_ptr<Command> root = std::make_unique<Command>("ruridez-evu", "A unified CLI");
  Command* run = nullptr;
  // `out` and `err` collect what the writers print; `seen` is the last handler's record, and it
  // stays empty when no handler ran.
  std::string out, err, seen;

  ParseTree() {
    // Writers set on the root are inherited by every descendant without its own, so output from
    // `run`, `grp` and `leaf` all lands in these strings.
    root->set_out([this](std::string_view s) { out += s; });
    root->set_err([this](std::string_view s) { err += s; });
    // Persistent flags of the root show up as inherited flags on every descendant, which is why
    // "grp -o=yaml leaf -v" works on either side of the command words.
    root->persistent_flags().add_string("output", 'o', "table", "Output format");
    root->persistent_flags().add_bool("verbose", 'v', false, "Talk more");
    run = &root->add(std::make_unique<Command>("run", "Run something"));
    // The alias lets "r x" resolve to `run` exactly as "run x" would.
    run->aliases = {"r"};
    FlagSet& f = run->flags();
    f.add_string("name", 'n', "", "Name");
    f.add_int("count", 'c', 0, "Count");
    // `big`, `u` and `u64` have no letter (0), so error texts name them as "--big" alone rather
    // than "-c, --count".
    f.add_int64("big", 0, 0, "Big");
    f.add_uint("u", 0, 0, "Unsigned");
    f.add_uint64("u64", 0, 0, "Unsigned 64");
    f.add_float32("ratio", 'r', 0, "Ratio");
    f.add_duration("wait", 'w', std::chrono::seconds(0), "Wait");
    // A list flag splits its value on commas and starts from {"default"}; given values replace
    // that default rather than adding to it (see the rerun test: tags=["z"]).
    f.add_string_list("tags", 't', {"default"}, "Tags");
    f.add_string_array("item", 'i', {}, "Items");
    f.add_bool("all", 'a', false, "All");
    f.add_bool("force", 'f', false, "Force");
    // A hidden flag is left out of help but still parses: "--secret s" records secret=s.
    f.add_string("secret", 0, "", "Secret").hide();
    // The handlers capture `this`, so a ParseTree must stay at its address while its tree is used.
    run->run = [this](Command& cmd, const Args& args) { return record(cmd, args); };
    // `grp` gets no handler, so running it prints its help instead of calling anything.
    Command& grp = root->add(std::make_unique<Command>("grp", "A group"));
    Command& leaf = grp.add(std::make_unique<Command>("leaf", "A leaf"));
    leaf.run = [this](Command& cmd, const Args& args) { return record(cmd, args); };
  }

  // "<path>: name=value ... args=[...]" with the given flags only; lists as
  // quoted items so that a comma inside an item shows.
  Status record(Command& cmd, const Args& args) {
    // Overwritten on each call, so after a rerun `seen` shows only that run's flags.
    seen = cmd.command_path() + ":";
    // Declared flags come first, then inherited ones, and each group keeps declaration order;
    // "-afn v" therefore records "name=v all=true force=true", not the command-line order.
    std::vector<Flag*> flags = cmd.declared_flags();
    for (Flag* f : cmd.inherited_flags()) flags.push_back(f);
    for (Flag* f : flags) {
      // Unchanged flags are skipped, so defaults never appear and an empty record means nothing
      // was given.
      if (!f->changed()) continue;
      seen += " " + f->name() + "=";
      if (f->type() == FlagType::StringList || f->type() == FlagType::StringArray) {
        std::string items;
        // Each item is quoted, so a comma kept inside one item stays visible: the array gives
        // ["a,b","c"] while the list splits into ["a","b","c"].
        for (const auto& v : f->as_list()) items += (items.empty() ? "\"" : ",\"") + v + "\"";
        seen += "[" + items + "]";
      } else {
        // The flag's own text form, not the word typed: "0x10" shows as 16, "1e6" as 1e+06 and
        // "1h30m" as 1h30m0s.
        seen += f->value_text();
      }
    }
    std::string list;
    // Args are joined by spaces, so an empty argument leaves a trailing space, as in "args=[- ]".
    for (const auto& a : args) list += (list.empty() ? "" : " ") + a;
    seen += " args=[" + list + "]";
    // An empty Status means success.
    return std::nullopt;
  }
};

struct ParseCase {
  Args args;
  std::string want;  // what the handler saw, or the error text
};

// Lets gtest name a failing case by its argument list only.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << testing::PrintToString(c.args); }

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ParsesOrFailsWithGoText) {
  const ParseCase& c = GetParam();
  ParseTree t;
  Status st = t.root->execute(c.args);
  if (st) {
    EXPECT_EQ(st->text(), c.want);
    // Parse and lookup errors all exit with status 1.
    EXPECT_EQ(st->exit_status(), 1);
    EXPECT_EQ(t.seen, "") << "handler ran despite the error";
  } else {
    EXPECT_EQ(t.seen, c.want);
  }
}

// Cases worth noting: "-n -x" takes "-x" as the value because a value-taking letter swallows the
// next word. "--all false" leaves "false" positional, since a bool takes a value only through "=".
// In "-afnv" the letters a and f are bools, then n takes the rest "v". In "-o run run" the flag
// consumes the first "run". With "--output x bogus run", "bogus" is the first command word after x
// is skipped, so it is rejected.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseTest,
    testing::Values(
        // Long and short forms, values mixed with positionals.
        ParseCase{{"run", "x", "--name=a", "y"}, "ruridez-evu run: name=a args=[x y]"},
        ParseCase{{"run", "--name", "a"}, "ruridez-evu run: name=a args=[]"},
        ParseCase{{"run", "--name="}, "ruridez-evu run: name= args=[]"},
        ParseCase{{"run", "-n", "a"}, "ruridez-evu run: name=a args=[]"},
        ParseCase{{"run", "-na"}, "ruridez-evu run: name=a args=[]"},
        ParseCase{{"run", "-n=a"}, "ruridez-evu run: name=a args=[]"},
        ParseCase{{"run", "-n", "-x"}, "ruridez-evu run: name=-x args=[]"},
        ParseCase{{"run", "-af"}, "ruridez-evu run: all=true force=true args=[]"},
        ParseCase{{"run", "-afn", "v"}, "ruridez-evu run: name=v all=true force=true args=[]"},
        ParseCase{{"run", "-afnv"}, "ruridez-evu run: name=v all=true force=true args=[]"},
        ParseCase{{"run", "--all=false"}, "ruridez-evu run: all=false args=[]"},
        ParseCase{{"run", "-a=false"}, "ruridez-evu run: all=false args=[]"},
        ParseCase{{"run", "--all", "false"}, "ruridez-evu run: all=true args=[false]"},
        ParseCase{{"run", "--", "--name", "-x"}, "ruridez-evu run: args=[--name -x]"},
        ParseCase{{"run", "-", ""}, "ruridez-evu run: args=[- ]"},
        // Every type.
        ParseCase{{"run", "--count", "-3", "--big=9223372036854775807", "--u", "7", "--u64", "0x10"},
                  "ruridez-evu run: count=-3 big=9223372036854775807 u=7 u64=16 args=[]"},
        ParseCase{{"run", "--ratio", "1e6", "--wait", "1h30m"},
                  "ruridez-evu run: ratio=1e+06 wait=1h30m0s args=[]"},
        ParseCase{{"run", "-t", "a,b", "--tags", "c"}, "ruridez-evu run: tags=[\"a\",\"b\",\"c\"] args=[]"},
        ParseCase{{"run", "-i", "a,b", "--item", "c"}, "ruridez-evu run: item=[\"a,b\",\"c\"] args=[]"},
        ParseCase{{"run", "--secret", "s"}, "ruridez-evu run: secret=s args=[]"},
        // Persistent flags of the root, before and after the command words;
        // a value-taking flag before the command consumes the next word.
        ParseCase{{"--output", "json", "run"}, "ruridez-evu run: output=json args=[]"},
        ParseCase{{"-o", "run", "run"}, "ruridez-evu run: output=run args=[]"},
        ParseCase{{"-v", "run", "x"}, "ruridez-evu run: verbose=true args=[x]"},
        ParseCase{{"grp", "-o=yaml", "leaf", "-v"}, "ruridez-evu grp leaf: output=yaml verbose=true args=[]"},
        // Aliases; below the root an unknown word is an argument.
        ParseCase{{"r", "x"}, "ruridez-evu run: args=[x]"},
        ParseCase{{"grp", "leaf", "grp"}, "ruridez-evu grp leaf: args=[grp]"},
        // Errors.
        ParseCase{{"run", "--nope"}, "unknown flag: --nope"},
        ParseCase{{"run", "--nope=1"}, "unknown flag: --nope"},
        ParseCase{{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
        ParseCase{{"run", "-ax"}, "unknown shorthand flag: 'x' in -ax"},
        ParseCase{{"run", "--name"}, "flag needs an argument: --name"},
        ParseCase{{"run", "-n"}, "flag needs an argument: 'n' in -n"},
        ParseCase{{"run", "-an"}, "flag needs an argument: 'n' in -an"},
        ParseCase{{"run", "---x"}, "bad flag syntax: ---x"},
        ParseCase{{"run", "--count", "x"},
                  "invalid argument \"x\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"x\": invalid "
                  "syntax"},
        ParseCase{{"run", "--big", "99999999999999999999"},
                  "invalid argument \"99999999999999999999\" for \"--big\" flag: strconv.ParseInt: parsing "
                  "\"99999999999999999999\": value out of range"},
        ParseCase{
            {"run", "--u=-1"},
            "invalid argument \"-1\" for \"--u\" flag: strconv.ParseUint: parsing \"-1\": invalid syntax"},
        ParseCase{{"run", "--all=maybe"},
                  "invalid argument \"maybe\" for \"-a, --all\" flag: strconv.ParseBool: parsing \"maybe\": "
                  "invalid "
                  "syntax"},
        ParseCase{{"run", "-r", "x"},
                  "invalid argument \"x\" for \"-r, --ratio\" flag: strconv.ParseFloat: parsing \"x\": "
                  "invalid syntax"},
        ParseCase{{"run", "-w", "5"},
                  "invalid argument \"5\" for \"-w, --wait\" flag: time: missing unit in duration \"5\""},
        ParseCase{{"bogus"}, "unknown command \"bogus\" for \"ruridez-evu\""},
        ParseCase{{"--output", "x", "bogus", "run"}, "unknown command \"bogus\" for \"ruridez-evu\""}));

TEST(Parse, GroupWithoutHandlerTakesUnknownWordsAndPrintsHelp) {
  ParseTree t;
  // Below the root an unknown word is an argument, so "bogus" is no error; `grp` has no handler,
  // so its help goes to out and the call succeeds.
  EXPECT_FALSE(t.root->execute({"grp", "bogus"}));
  EXPECT_EQ(t.seen, "");
  EXPECT_EQ(t.out, t.root->find_child("grp")->help_text());
}

TEST(Parse, FlagErrorPrintsErrorLineThenUsage) {
  ParseTree t;
  ASSERT_TRUE(t.root->execute({"run", "--nope"}));
  // A flag error prints "Error: " with the text, then the failing command's usage, both on err.
  // `executed()` still names the command that was found even though it failed.
  EXPECT_EQ(t.err, "Error: unknown flag: --nope\n" + t.run->usage_text() + "\n");
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.root->executed(), t.run);
}

TEST(Parse, UnknownCommandAtRootPrintsHintInsteadOfUsage) {
  ParseTree t;
  ASSERT_TRUE(t.root->execute({"bogus"}));
  // At the top root the hint line replaces the usage block.
  EXPECT_EQ(t.err,
            "Error: unknown command \"bogus\" for \"ruridez-evu\"\nRun 'ruridez-evu --help' for usage.\n");
}

TEST(Parse, GivenMarkAndValuesAreClearedByRerun) {
  ParseTree t;
  ASSERT_FALSE(t.root->execute({"run", "-o", "json", "--name", "a", "--tags", "x", "-i", "y", "--all"}));
  EXPECT_TRUE(t.run->lookup_flag("name")->changed());
  EXPECT_TRUE(t.root->persistent_flags().find("output")->changed());

  // A rerun resets every flag of the tree to its default and clears every given mark before
  // parsing, so only "--tags z" counts here.
  ASSERT_FALSE(t.root->rerun({"run", "--tags", "z"}));
  EXPECT_EQ(t.seen, "ruridez-evu run: tags=[\"z\"] args=[]");
  const Flag* name = t.run->lookup_flag("name");
  EXPECT_FALSE(name->changed());
  EXPECT_EQ(name->as_string(), "");
  // The persistent root flag is reached through `run` and is back at its default "table".
  EXPECT_EQ(t.run->lookup_flag("output")->as_string(), "table");
  EXPECT_TRUE(t.run->lookup_flag("item")->as_list().empty());
  EXPECT_FALSE(t.run->lookup_flag("all")->as_bool());

  ASSERT_FALSE(t.root->rerun({"run"}));
  // With no tags given, the list returns to its default rather than staying empty or keeping "z".
  EXPECT_EQ(t.run->lookup_flag("tags")->as_list(), std::vector<std::string>{"default"});
}

TEST(Parse, RerunResetsTheFlagsOfItsOwnTreeOnly) {
  ParseTree t;
  ParseTree other;
  {
    ParseTree gone;  // a tree that dies with flags given must not be touched later
    // This tree is destroyed after setting a flag; later reruns of `t` must not reach its flags.
    ASSERT_FALSE(gone.root->execute({"run", "--name", "g"}));
  }
  ASSERT_FALSE(other.root->execute({"run", "--name", "b", "-v"}));
  // A handler may set a flag itself; that counts as given too.
  t.run->run = [&](Command& cmd, const Args& args) {
    // An empty Status from `set` means success, and a value set by the handler counts as given,
    // hence force=true in the record.
    EXPECT_FALSE(cmd.lookup_flag("force")->set("true"));
    return t.record(cmd, args);
  };
  ASSERT_FALSE(t.root->execute({"run", "--count", "3"}));
  EXPECT_EQ(t.seen, "ruridez-evu run: count=3 force=true args=[]");

  // Rerunning another path still resets `run`'s flags, because the reset covers the whole tree and
  // not only the command that runs.
  ASSERT_FALSE(t.root->rerun({"grp", "leaf"}));
  for (const char* name : {"count", "force"}) {
    EXPECT_FALSE(t.run->lookup_flag(name)->changed()) << name;
  }
  EXPECT_FALSE(t.run->lookup_flag("force")->as_bool());
  EXPECT_EQ(t.run->lookup_flag("count")->as_int(), 0);
  // The separate tree keeps its values until it is rerun itself.
  EXPECT_EQ(other.run->lookup_flag("name")->as_string(), "b") << "another tree's run is not this one";
  EXPECT_TRUE(other.root->persistent_flags().find("verbose")->changed());

  ASSERT_FALSE(other.root->rerun({"run"}));
  // Rerunning `other` clears both its local and its persistent given flags.
  EXPECT_EQ(other.seen, "ruridez-evu run: args=[]");
}

TEST(Parse, HelpFromEarlierRunDoesNotStick) {
  ParseTree t;
  ASSERT_FALSE(t.root->execute({"run", "--help"}));
  EXPECT_EQ(t.seen, "");
  // The runner resets the help flag before each parse, so the earlier --help does not suppress
  // this run.
  ASSERT_FALSE(t.root->execute({"run"}));
  EXPECT_EQ(t.seen, "ruridez-evu run: args=[]");
}

TEST(Parse, LocalFlagShadowsInheritedOne) {
  ParseTree t;
  Command& grp = *t.root->find_child("grp");
  Command& leaf = *grp.find_child("leaf");
  // A local flag named like an inherited one wins; it has no letter, so "-o" is no longer known on
  // `leaf`.
  leaf.flags().add_int("output", 0, 1, "A number here");
  ASSERT_FALSE(t.root->execute({"grp", "leaf", "--output", "5"}));
  EXPECT_EQ(t.seen, "ruridez-evu grp leaf: output=5 args=[]");
  // The value went to the local flag, so the root's persistent flag stays ungiven.
  EXPECT_FALSE(t.root->persistent_flags().find("output")->changed());
  for (const Flag* f : leaf.inherited_flags()) EXPECT_NE(f->name(), "output");
  // The shadowed flag is gone with its letter.
  Status st = t.root->rerun({"grp", "leaf", "-o", "json"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "unknown shorthand flag: 'o' in -o");
}

TEST(Parse, ExecuteOnChildRunsTheWholeTree) {
  ParseTree t;
  // Execute on any command starts from its tree's root, so the arguments are read from the top.
  ASSERT_FALSE(t.run->execute({"grp", "leaf"}));
  EXPECT_EQ(t.seen, "ruridez-evu grp leaf: args=[]");
}

}  // namespace
}  // namespace rz::cli
