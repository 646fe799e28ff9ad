/*
 * Runs the qorb root on a QorbBench, which gives it a home directory, an environment and a fake
 * storage server. The tests pin settings resolution, banner and help output, argument errors,
 * failure reporting and deadlines. Two helper commands join the tree root: probe prints the
 * resolved endpoint, token, organisation, timeout and output mode, and getb makes one GetBucket
 * call whose HTTP request the fake records. Tests compare exit status, standard output and
 * standard error, with err_after_banner skipping the banner.
 */
#include "qorb/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "core/output.h"
#include "qorb/tree.h"
#include "tests/support/qorb_bench.h"

namespace rz::qorb {
namespace {

using fakes::StorageServer;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
namespace st = tavri::qorb::storage::v1;

// A command of the tree that shows what a handler resolves.
void add_probe(test::QorbBench& b) {
  auto cmd = std::make_unique<cli::Command>("probe", "resolved settings");
  cmd->run = [t = b.tree](cli::Command&, const cli::Args&) -> Status {
    auto c = t->get_client();
    const auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(c->config().timeout).count();
    // Fields are joined with | in the order the settings tests expect; the timeout is printed in
    // milliseconds.
    out::write(c->api_endpoint() + "|" + c->token() + "|" + c->org() + "|" + std::to_string(secs) + "ms|" +
               (t->json() ? "json" : "text") + "\n");
    return {};
  };
  b.bench.tree_root().add(std::move(cmd));
}

// A handler that makes one call under the per-command deadline.
void add_get_bucket(test::QorbBench& b) {
  auto cmd = std::make_unique<cli::Command>("getb <name>", "one call");
  cmd->args = cli::exact_args(1);
  // The deadline comes from new_deadline for this call, so --timeout bounds this one request; a
  // failure goes through fail.
  cmd->run = [t = b.tree](cli::Command&, const cli::Args& args) -> Status {
    auto client = t->get_client();
    auto deadline = t->new_deadline();
    st::GetBucketRequest req;
    req.set_name(args[0]);
    auto reply = client->storage().GetBucket(*deadline, req);
    if (!reply) return t->fail(reply.error());
    t->print_json_response(*reply);
    return {};
  };
  b.bench.tree_root().add(std::move(cmd));
}

TEST(QorbSettings, LayersOfEndpointTokenAndOrganisation) {
  struct Case {
    const char* name;
    std::string file;  // the unified document; "" for none
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::vector<std::string> args;
    std::string want;
  };
  const std::string kDefault = kDefaultEndpoint;
  // Order these rows pin: a flag beats the QORB_ variable, which beats the file, and in the file
  // the qorb section beats global. An empty variable, or a flag equal to the default, counts as
  // unset. Keys match in any case, and a malformed or missing document gives nothing. A unitless
  // --timeout keeps 30 s, 1m1.5s adds to 60000 + 1500 = 61500 ms, and -o JSON stays text.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::QorbBench b;
    add_probe(b);
    if (!c.file.empty()) b.home().write(".config/ruridez-evu/config.yaml", c.file);
    for (const auto& [k, v] : c.env) b.bench.set_env(k, v);
    std::vector<std::string> line = {"probe"};
    line.insert(line.end(), c.args.begin(), c.args.end());
    // Each row gets a new bench, so no state carries between rows.
    test::TreeRun r = b.run_bare(line);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, c.want + "\n");
  }
}

// The file named by --config is read again on each run, so editing it between runs changes the
// result. Its extension picks the format: .json, .toml, .env and .dotenv give values (the env
// files with bare keys such as TOKEN), while .ini gives none.
TEST(QorbSettings, NamedJsonConfigAndRereadEachRun) {
  test::QorbBench b;
  add_probe(b);
  const std::string json = b.home().write("c.json", R"({"token":"jt","global":{"org_id":"jo"}})");
  EXPECT_EQ(b.run_bare({"probe", "--config", json}).out,
            std::string(kDefaultEndpoint) + "|jt|jo|30000ms|text\n");
  b.home().write("c.json", R"({"token":"changed"})");
  EXPECT_EQ(b.run_bare({"probe", "--config", json}).out,
            std::string(kDefaultEndpoint) + "|changed||30000ms|text\n");
  const std::string toml = b.home().write("c.toml", "token = \"tt\"\n[global]\norg_id = \"to\"\n");
  EXPECT_EQ(b.run_bare({"probe", "--config", toml}).out,
            std::string(kDefaultEndpoint) + "|tt|to|30000ms|text\n");
  for (const char* name : {"c.env", "c.dotenv"}) {
    const std::string env = b.home().write(name, "TOKEN=dt\nAPI_ENDPOINT=http://e:1\n");
    EXPECT_EQ(b.run_bare({"probe", "--config", env}).out, "http://e:1|dt||30000ms|text\n");
  }
  const std::string ini = b.home().write("c.ini", "token=x\n");
  EXPECT_EQ(b.run_bare({"probe", "--config", ini}).out, std::string(kDefaultEndpoint) + "|||30000ms|text\n");
  // Nested far deeper than a YAML reader takes: no values, as a file that
  // does not parse.
  std::string dotted = "a";
  // 30000 dotted parts, like the 30000 nested brackets below, exceed the nesting the readers take;
  // such files give no values, as an unparsable one does, and the run still succeeds.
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

// A bare run prints nothing on stdout. Standard error gets a colour escape and the banner, then
// the short help and usage, where the endpoint flag's help shows the default. A group run alone
// shows its own help with status 0.
TEST(QorbRoot, BannerHelpAndHealth) {
  test::QorbBench b;
  test::TreeRun root = b.run_bare({});
  EXPECT_EQ(root.exit_status, 0);
  EXPECT_EQ(root.out, "");
  EXPECT_THAT(root.err, StartsWith("\x1b[38;5;18m\n"));
  EXPECT_THAT(root.err_after_banner, StartsWith("Qorb is the CLI for Tavri Ostrell\n\nUsage:\n"));
  EXPECT_THAT(root.err_after_banner, HasSubstr("--api-endpoint string   Qorb gRPC API target (default \"" +
                                               std::string(kDefaultEndpoint) + "\")"));

  test::TreeRun grp = b.run_bare({"bucket"});
  EXPECT_EQ(grp.exit_status, 0);
  EXPECT_THAT(grp.err, StartsWith("Create, get, list, update, and delete Qorb buckets.\n\nUsage:\n"));

  // health takes the extra words a and b without error, prints its line on stdout and sends no
  // request.
  test::TreeRun health = b.run({"health"}, {"a", "b"});
  EXPECT_EQ(health.exit_status, 0);
  EXPECT_EQ(health.out,
            "Health check command no longer supported directly via gRPC (Use ping endpoint via proxy).\n");
  EXPECT_THAT(health.err, StartsWith("\x1b[38;5;18m"));
  EXPECT_THAT(b.server.requests(), IsEmpty());
}

TEST(QorbRoot, ArgumentCountFailsBeforeTheBanner) {
  test::QorbBench b;
  add_get_bucket(b);
  // An argument-count error prints Error and usage with status 1 before any banner and before any
  // request.
  test::TreeRun r = b.run({"getb"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: accepts 1 arg(s), received 0\nUsage:\n"));
  EXPECT_THAT(b.server.requests(), IsEmpty());
}

TEST(QorbClient, HandlerFailsOnceWithStatusOne) {
  test::QorbBench b;
  add_get_bucket(b);
  // GetBucket travels as GET /admin/buckets/<name>; a 404 body becomes the line Error: HTTP 404:
  // not found.
  b.server.on("GET", "/admin/buckets/b1", StorageServer::Reply::text(404, "not found"));
  test::TreeRun r = b.run({"getb"}, {"b1"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err_after_banner, "Error: HTTP 404: not found\n");
  ASSERT_TRUE(r.status.has_value());
  // The reported mark keeps the command library from printing the error again.
  EXPECT_TRUE(r.status->is_reported());

  b.server.on("GET", "/admin/buckets/b2", StorageServer::Reply::json(R"({"name":"b2","objectCount":"7"})"));
  test::TreeRun ok = b.run({"getb"}, {"b2"});
  EXPECT_EQ(ok.exit_status, 0);
  // The reply is printed as record JSON: objectCount becomes object_count, and its string value
  // "7" becomes the number 7.
  EXPECT_EQ(ok.out, "{\n  \"name\": \"b2\",\n  \"object_count\": 7\n}\n");
  EXPECT_EQ(b.server.verify(), "");
}

TEST(QorbClient, PerCommandDeadline) {
  test::QorbBench b;
  add_get_bucket(b);
  b.server.on("GET", "/admin/buckets/slow", StorageServer::Reply::json("{}").after(std::chrono::seconds(5)));
  const std::string url = b.server.endpoint() + "/admin/buckets/slow";

  // A 0s timeout expires before the request is sent, so the fake records nothing, yet the message
  // still names the URL.
  test::TreeRun passed = b.run({"getb"}, {"slow", "--timeout", "0s"});
  EXPECT_EQ(passed.exit_status, 1);
  EXPECT_EQ(passed.err_after_banner, "Error: Get \"" + url + "\": context deadline exceeded\n");
  EXPECT_THAT(b.server.requests(), IsEmpty());

  const auto start = std::chrono::steady_clock::now();
  test::TreeRun cut = b.run({"getb"}, {"slow", "--timeout", "300ms"});
  // The 300 ms deadline ends the 5 s reply well within 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(cut.exit_status, 1);
  EXPECT_EQ(cut.err_after_banner, "Error: Get \"" + url + "\": context deadline exceeded\n");
}

TEST(QorbTree, ReadJsonInput) {
  test::QorbBench b;
  std::istringstream in("{\"a\":1}\nnot checked");
  b.tree->seams.in = &in;
  // "-" reads all of seams.in as text; nothing past the first JSON value is checked, so "not
  // checked" stays.
  auto from_stdin = b.tree->read_json_input("-");
  ASSERT_TRUE(from_stdin.ok());
  EXPECT_EQ(*from_stdin, "{\"a\":1}\nnot checked");

  const std::string file = b.home().write("p.json", "[1]");
  EXPECT_EQ(*b.tree->read_json_input(file), "[1]");
  auto missing = b.tree->read_json_input(b.home().path() + "/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + b.home().path() + "/none.json: no such file or directory");
}

TEST(QorbClient, TransportEndpointGetsAScheme) {
  EXPECT_EQ(transport_endpoint("h:443"), "https://h:443");
  EXPECT_EQ(transport_endpoint("http://h:80"), "http://h:80");
  EXPECT_EQ(transport_endpoint("https://h"), "https://h");
  EXPECT_EQ(transport_endpoint("HTTP://h"), "https://HTTP://h");
  // The client keeps the endpoint as configured, and its connection gets the form with a scheme.
  Client c(Config{.api_endpoint = "h:443"});
  EXPECT_EQ(c.api_endpoint(), "h:443");
  EXPECT_EQ(c.conn().endpoint(), "https://h:443");
}

}  // namespace
}  // namespace rz::qorb
