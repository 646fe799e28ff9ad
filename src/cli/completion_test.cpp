// Completion scripts checked with the real shells: they parse, and they offer
// the commands and flags of the place on the command line that was reached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/command.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz::cli {
namespace {

// Returns the first executable `name` found on PATH, falling back to /usr/bin and /bin when PATH
// is unset. Returns an empty string when the shell is not found.
std::string find_shell(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Runs `shell` with `args`; the shells are part of the project's set-up, so
// a missing one fails the test rather than skipping it.
test::RunResult run_shell(const std::string& shell, std::vector<std::string> args) {
  const std::string path = find_shell(shell);
  // This is a non-fatal expectation, so the run still goes ahead, with an empty binary.
  EXPECT_FALSE(path.empty()) << shell << " is not installed (scripts/install-deps installs it)";
  test::RunOptions options;
  options.binary = path;
  return test::run_binary(args, options);
}

// ruridez-evu: --output/-o (persistent, value), --debug/-d (persistent, bool)
//   furnel (alias fn) -> app -> list (--all/-a, --limit/-n, hidden --secret)
//   furnel deploy; qorb; hidden daemon; deprecated old
struct CompletionTree {
  // The root is a heap object, because Command cannot be copied.
  std::unique_ptr<Command> root = std::make_unique<Command>("ruridez-evu", "A unified CLI");
  test::TempDir dir{"rz-completion-"};

  CompletionTree() {
    // The empty Status means success.
    const Handler ok = [](Command&, const Args&) -> Status { return std::nullopt; };
    root->persistent_flags().add_string("output", 'o', "table", "Output format");
    root->persistent_flags().add_bool("debug", 'd', false, "Debug output");
    Command& furnel = root->add(std::make_unique<Command>("furnel", "Compute: apps and builds"));
    furnel.aliases = {"fn"};
    Command& app = furnel.add(std::make_unique<Command>("app", "Manage apps"));
    Command& list = app.add(std::make_unique<Command>("list", "List apps"));
    list.run = ok;
    list.flags().add_bool("all", 'a', false, "Show all");
    list.flags().add_int("limit", 'n', 10, "At most `count` apps");
    list.flags().add_string("secret", 0, "", "Hidden").hide();
    furnel.add(std::make_unique<Command>("deploy", "Deploy it's 'quoted'")).run = ok;
    root->add(std::make_unique<Command>("qorb", "Storage")).run = ok;
    Command& daemon = root->add(std::make_unique<Command>("daemon", "Hidden daemon"));
    daemon.hidden = true;
    daemon.run = ok;
    daemon.add(std::make_unique<Command>("inner", "Inside")).run = ok;
    Command& old = root->add(std::make_unique<Command>("old", "Old"));
    old.deprecated = "gone";
    old.run = ok;
  }

  // The script as the completion command prints it.
  std::string script(const std::string& shell) {
    std::string out;
    root->set_out([&](std::string_view s) { out += s; });
    // rerun adds the library's help and completion commands, then runs "completion <shell>". Each
    // call starts from freshly reset flags.
    EXPECT_FALSE(root->rerun({"completion", shell}));
    // Stores the script in the temporary directory and returns what the shells then source as its
    // path.
    return dir.write("completion." + shell, out);
  }
};

// Wraps each word in single quotes for a shell array. The test words contain no quotes.
std::string sh_words(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += " '" + w + "'";
  return s;
}

TEST(Completion, ScriptsParseInTheirShells) {
  CompletionTree t;
  // Each shell is paired with its syntax-only flag, so the scripts are parsed but not run.
  const std::pair<const char*, const char*> shells[] = {
      {"bash", "-n"}, {"zsh", "-n"}, {"fish", "--no-execute"}};
  for (const auto& [shell, check] : shells) {
    const std::string file = t.script(shell);
    test::RunResult r = run_shell(shell, {check, file});
    EXPECT_EQ(r.status, 0) << shell << "\n" << r.describe();
  }
}

// The expected output, sorted by word, is shared by the bash, zsh and fish runs.
struct Case {
  std::vector<std::string> words;  // after the program name; the last is being completed
  std::string offered;             // one per line
};

// In {""}, the help and completion commands are offered but the hidden daemon and the deprecated
// old are not. A value position after "--limit" offers nothing, and so does an unknown word
// ("nope"). The hidden daemon's children are unreachable, and after "--" nothing is completed.
const Case kCases[] = {
    {{"fu"}, "furnel\n"},
    {{""}, "completion\nfurnel\nhelp\nqorb\n"},
    {{"fn", "a"}, "app\n"},
    {{"furnel", ""}, "app\ndeploy\n"},
    {{"-o", "json", "furnel", "a"}, "app\n"},
    {{"--debug", "furnel", "a"}, "app\n"},
    {{"furnel", "app", "list", "--"}, "--all\n--debug\n--help\n--limit\n--output\n"},
    {{"furnel", "app", "list", "-"}, "--all\n-a\n--debug\n-d\n--help\n-h\n--limit\n-n\n--output\n-o\n"},
    {{"furnel", "app", "list", "--limit", ""}, ""},
    {{"furnel", "nope", "a"}, ""},
    {{"furnel", "app", "list", "--", "-"}, ""},
    {{"daemon", "i"}, ""},
    {{"old"}, ""},  // deprecated: not offered
};

TEST(Completion, BashOffersWhatTheWordsSoFarReach) {
  CompletionTree t;
  const std::string file = t.script("bash");
  for (const Case& c : kCases) {
    std::vector<std::string> words = {"ruridez-evu"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // COMP_CWORD is the 0-based index of the last word, the one being completed. printf runs only
    // for a non-empty COMPREPLY, because printf with no arguments would print an empty line.
    const std::string cmd =
        "source '" + file + "'; COMP_WORDS=(" + sh_words(words) +
        "); COMP_CWORD=" + std::to_string(words.size() - 1) +
        "; _ruridez_evu_complete; [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\"";
    test::RunResult r = run_shell("bash", {"-c", cmd});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, c.offered) << testing::PrintToString(c.words) << "\n" << r.err;
  }
}

TEST(Completion, BashSplitsAtEqualsSignAndSkipsTheValue) {
  CompletionTree t;
  const std::string file = t.script("bash");
  // bash hands "--output=json" over as three words.
  const std::string cmd = "source '" + file +
                          "'; COMP_WORDS=(ruridez-evu --output = json furnel a); COMP_CWORD=5; "
                          "_ruridez_evu_complete; printf '%s\\n' \"${COMPREPLY[@]}\"";
  test::RunResult r = run_shell("bash", {"-c", cmd});
  EXPECT_EQ(r.out, "app\n") << r.describe();
}

TEST(Completion, ZshOffersWhatTheWordsSoFarReach) {
  CompletionTree t;
  const std::string file = t.script("zsh");
  // Stand-ins for the completion system's functions print what they get.
  const std::string stubs =
      "compdef() { :; }; _files() { :; }; "
      "_describe() { local arr=$4; local e; for e in \"${(@P)arr}\"; do print -r -- \"${e%%:*}\"; done; }; ";
  for (const Case& c : kCases) {
    std::vector<std::string> words = {"ruridez-evu"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // CURRENT is the 1-based index of the last word, so it equals the word count. "-f" keeps
    // startup files out of the run.
    const std::string cmd = stubs + "source '" + file + "'; words=(" + sh_words(words) +
                            "); CURRENT=" + std::to_string(words.size()) + "; _ruridez-evu";
    test::RunResult r = run_shell("zsh", {"-f", "-c", cmd});
    EXPECT_EQ(r.status, 0) << r.describe();
    // _describe filters by the typed prefix itself; the stub does not.
    std::string filtered;
    const std::string& cur = c.words.back();
    for (size_t pos = 0; pos < r.out.size();) {
      const size_t nl = r.out.find('\n', pos);
      const std::string line = r.out.substr(pos, nl - pos);
      // rfind at position 0 is a starts-with test for the word being completed.
      if (line.rfind(cur, 0) == 0) filtered += line + "\n";
      pos = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    EXPECT_EQ(filtered, c.offered) << testing::PrintToString(c.words) << "\n" << r.err;
  }
}

TEST(Completion, FishOffersWhatTheWordsSoFarReach) {
  CompletionTree t;
  const std::string file = t.script("fish");
  // With an empty working directory, fish's fallback to file names offers nothing, so only the
  // script's candidates appear.
  test::TempDir cwd("rz-completion-cwd-");  // empty, so file completions offer nothing
  for (const Case& c : kCases) {
    std::string line = "ruridez-evu";
    for (const auto& w : c.words) line += " " + w;
    const std::string cmd = "source '" + file + "'; cd '" + cwd.path() + "'; complete -C '" + line + "'";
    test::RunResult r = run_shell("fish", {"--no-config", "-c", cmd});
    EXPECT_EQ(r.status, 0) << r.describe();
    // Fish prints "word<TAB>description"; it orders short flags first.
    std::vector<std::string> got;
    for (size_t pos = 0; pos < r.out.size();) {
      const size_t nl = r.out.find('\n', pos);
      // Keeps the text up to the tab, when there is one before the newline, so only the candidate
      // word is compared.
      got.push_back(r.out.substr(pos, r.out.find('\t', pos) < nl ? r.out.find('\t', pos) - pos : nl - pos));
      pos = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    std::vector<std::string> want;
    for (size_t pos = 0; pos < c.offered.size();) {
      const size_t nl = c.offered.find('\n', pos);
      want.push_back(c.offered.substr(pos, nl - pos));
      // Every expected line ends in a newline. An empty `offered` gives no entries.
      pos = nl + 1;
    }
    // Both lists are sorted, since fish's order differs from the one the cases list.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << line << "\n" << r.err;
  }
}

TEST(Completion, FishCarriesDescriptions) {
  CompletionTree t;
  const std::string file = t.script("fish");
  test::RunResult r =
      run_shell("fish", {"--no-config", "-c", "source '" + file + "'; complete -C 'ruridez-evu furnel d'"});
  EXPECT_EQ(r.out, "deploy\tDeploy it's 'quoted'\n") << r.describe();
  r = run_shell(
      "fish", {"--no-config", "-c", "source '" + file + "'; complete -C 'ruridez-evu furnel app list --li'"});
  // The back quotes around the value name are removed from the flag's description.
  EXPECT_EQ(r.out, "--limit\tAt most count apps\n") << r.describe();
}

}  // namespace
}  // namespace rz::cli
