/*
 * Checks the layered resolution by running a probe command on a test bench. Each case writes the
 * home document, sets environment variables and passes flags, then compares one printed line of
 * the form endpoint|token|org|timeout-in-ms|text-or-json. A second test names files of several
 * formats with --config. It checks that a rewritten file is read again on the next run, that
 * unreadable or too-deeply-nested documents give no values, and that flags from one run do not
 * carry into the next.
 */
#include "qorb/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qorb/tree.h"
#include "tests/support/qorb_bench.h"

namespace rz::qorb {
namespace {

// A command of the tree that shows what a handler resolves.
void add_probe(test::QorbBench& b) {
  auto cmd = std::make_unique<cli::Command>("probe", "resolved settings");
  // The handler captures the bench's tree, so it reads the same settings the run just initialised.
  cmd->run = [t = b.tree](cli::Command&, const cli::Args&) -> Status {
    auto c = t->new_client();
    // Timeout shown in whole milliseconds: "1m1.5s" gives 60000 + 1500 = 61500.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->settings.timeout()).count();
    const Printer p = t->printer();
    p.text(c->api_endpoint() + "|" + c->token() + "|" + c->org() + "|" + std::to_string(ms) + "ms|" +
           (p.json() ? "json" : "text") + "\n");
    return {};
  };
  b.bench.tree_root().add(std::move(cmd));
}

TEST(QorbSettings, LayersOfEndpointTokenAndOrganisation) {
  struct Case {
    const char* name;
    std::string file;  // the unified document; "" for none
    // A value of "" checks that an empty variable is passed over rather than winning with an empty
    // result.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::vector<std::string> args;
    std::string want;
  };
  const std::string kDefault = kDefaultEndpoint;
  // Every expected line ends in 30000ms unless --timeout parses, because an unparsed timeout falls
  // back to 30 seconds.
  const Case cases[] = {
      {"nothing set", "", {}, {}, kDefault + "|||30000ms|text"},
      {"global section",
       "global:\n  api_endpoint: gw:443\n  token: gt\n  org_id: go\n",
       {},
       {},
       "gw:443|gt|go|30000ms|text"},
      {"own section wins over global",
       "global:\n  api_endpoint: gw:443\nqorb:\n  api_endpoint: q:1\n",
       {},
       {},
       "q:1|||30000ms|text"},
      {"flag wins", "qorb:\n  api_endpoint: q:1\n", {}, {"--api-endpoint", "f:2"}, "f:2|||30000ms|text"},
      {"flag equal to the default is passed over",
       "qorb:\n  api_endpoint: q:1\n",
       {},
       {"--api-endpoint", kDefault},
       "q:1|||30000ms|text"},
      {"empty variable is passed over",
       "api_endpoint: top:3\n",
       {{"QORB_API_ENDPOINT", ""}},
       {},
       "top:3|||30000ms|text"},
      {"variable beats the file",
       "token: ft\nglobal:\n  token: gt\n",
       {{"QORB_TOKEN", "et"}},
       {},
       kDefault + "|et||30000ms|text"},
      {"flag beats the variable",
       "",
       {{"QORB_TOKEN", "et"}},
       {"--token", "flag"},
       kDefault + "|flag||30000ms|text"},
      {"keys without regard to case",
       "GLOBAL:\n  Token: gt\nOrg: o1\n",
       {},
       {},
       kDefault + "|gt|o1|30000ms|text"},
      {"missing --config reads no document",
       "global:\n  token: gt\n",
       {{"QORB_GLOBAL.TOKEN", "env-global"}},
       {"--config", "/nonexistent/missing.yaml"},
       kDefault + "|env-global||30000ms|text"},
      {"malformed document", "global: [\n", {}, {}, kDefault + "|||30000ms|text"},
      {"timeout without unit", "", {}, {"--timeout", "10"}, kDefault + "|||30000ms|text"},
      {"timeout parts added", "", {}, {"--timeout", "1m1.5s"}, kDefault + "|||61500ms|text"},
      {"json needs exactly json", "", {}, {"-o", "JSON"}, kDefault + "|||30000ms|text"},
      {"json", "", {}, {"--output", "json"}, kDefault + "|||30000ms|json"},
  };
  // Each case builds a fresh bench, so no file, variable or flag leaks between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::QorbBench b;
    add_probe(b);
    // An empty document string means no file is written, testing the case with nothing set.
    if (!c.file.empty()) b.home().write(".config/ruridez-evu/config.yaml", c.file);
    for (const auto& [k, v] : c.env) b.bench.set_env(k, v);
    std::vector<std::string> line = {"probe"};
    line.insert(line.end(), c.args.begin(), c.args.end());
    test::TreeRun r = b.run_bare(line);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, c.want + "\n");
  }
}

TEST(QorbSettings, NamedJsonConfigAndRereadEachRun) {
  test::QorbBench b;
  add_probe(b);
  const std::string json = b.home().write("c.json", R"({"token":"jt","global":{"org_id":"jo"}})");
  EXPECT_EQ(b.run_bare({"probe", "--config", json}).out,
            std::string(kDefaultEndpoint) + "|jt|jo|30000ms|text\n");
  // The same path is rewritten; seeing "changed" and no org proves the file is read again on each
  // run rather than kept.
  b.home().write("c.json", R"({"token":"changed"})");
  EXPECT_EQ(b.run_bare({"probe", "--config", json}).out,
            std::string(kDefaultEndpoint) + "|changed||30000ms|text\n");
  // A TOML section maps to the same dotted key as YAML, so [global] org_id resolves as the org.
  const std::string toml = b.home().write("c.toml", "token = \"tt\"\n[global]\norg_id = \"to\"\n");
  EXPECT_EQ(b.run_bare({"probe", "--config", toml}).out,
            std::string(kDefaultEndpoint) + "|tt|to|30000ms|text\n");
  for (const char* name : {"c.env", "c.dotenv"}) {
    const std::string env = b.home().write(name, "TOKEN=dt\nAPI_ENDPOINT=http://e:1\n");
    EXPECT_EQ(b.run_bare({"probe", "--config", env}).out, "http://e:1|dt||30000ms|text\n");
  }
  // .ini is not among the store's formats, so the token in it is ignored.
  const std::string ini = b.home().write("c.ini", "token=x\n");
  EXPECT_EQ(b.run_bare({"probe", "--config", ini}).out, std::string(kDefaultEndpoint) + "|||30000ms|text\n");
  // Nested far deeper than a YAML reader takes: no values, as a file that
  // does not parse.
  std::string dotted = "a";
  // The loop builds a key of 30001 dotted segments, making the document nested very deeply.
  for (int i = 0; i < 30000; ++i) dotted += ".a";
  for (const std::string& deep :
       {b.home().write("deep.json",
                       R"({"token":"x","d":)" + std::string(30000, '[') + std::string(30000, ']') + "}"),
        b.home().write("deep.toml", "token = \"x\"\n" + dotted + " = 1\n")}) {
    EXPECT_EQ(b.run_bare({"probe", "--config", deep}).out,
              std::string(kDefaultEndpoint) + "|||30000ms|text\n");
  }
  // Nothing of the last run's flags stays.
  EXPECT_EQ(b.run_bare({"probe"}).out, std::string(kDefaultEndpoint) + "|||30000ms|text\n");
}

}  // namespace
}  // namespace rz::qorb
