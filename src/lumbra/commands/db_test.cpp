// The db commands run in process against the fake gateway.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "tests/support/grpc_runs.h"
#include "tests/support/lumbra_bench.h"

namespace rz::lumbra {
namespace {

using fakes::Reply;

// A plaintext gateway on a port whose digits hold no "443".
std::unique_ptr<fakes::GatewayServer> plaintext_gateway() {
  // A fresh fake is started until its port's digits hold no "443". The address then never ends in
  // ":443", and test_endpoint dials it in plaintext.
  auto server = std::make_unique<fakes::GatewayServer>();
  while (std::to_string(server->port()).find("443") != std::string::npos) {
    server = std::make_unique<fakes::GatewayServer>();
  }
  return server;
}

// Member order matters here. owned is built before gateway binds to it, and b before tree copies
// its pointer. All members exist before the constructor body writes a login naming the gateway's
// address.
struct GatewayBench {
  std::unique_ptr<fakes::GatewayServer> owned = plaintext_gateway();
  fakes::GatewayServer& gateway = *owned;
  test::LumbraBench b;

  // Plaintext address of the fake, used both as gateway_host in configs and in the expected
  // "Dialing ..." lines.
  std::string address() const { return "127.0.0.1:" + std::to_string(gateway.port()); }
  std::string login() const {
    return "global:\n  token: tok1\n  org_id: org-1\n  org_name: acme\nlumbra:\n  gateway_host: " +
           address() + "\n";
  }
  GatewayBench() { b.write_config(login()); }
  // For run tables: the gateway is the fake the cases script.
  lumbra::TreePtr tree = b.tree;
  fakes::GrpcServer& fake() { return gateway; }
  test::TreeRun run_case(const std::vector<std::string>& words) { return b.run(words); }
  // The unified document that db use rewrites and the login is written to.
  std::string path() const { return b.bench.home.path() + "/.config/ruridez-evu/config.yaml"; }
  std::string document() const {
    auto text = files::read_file(path());
    // Any read failure yields this marker text, so comparing against an expected document fails
    // visibly instead of crashing.
    return text ? *text : "<unreadable>";
  }
};

// Every call carries the token and the organisation's name, no database and
// no deadline.
void run_db_cases(const std::vector<test::GrpcRun>& cases) {
  test::GrpcRunOptions options = test::LumbraBench::every_call("");
  // "acme" is the org_name of the login GatewayBench writes, so this header follows the configured
  // organisation name.
  options.headers["x-org-name"] = "acme";
  test::expect_runs<GatewayBench>(cases, options);
}

// Traced. A reply with no database prints empty name and id. --org org-7 replaces org-1 in the
// request. A reply whose response says success false ends in its message with exit 1. In json form
// camelCase keys become snake_case, and the status RUNNING prints as the number 1.
TEST(DbCreate, Run) {
  run_db_cases({
      {.name = "created",
       .path = {"db", "create"},
       .args = {"docs"},
       .calls = {{"AllocateDatabase",
                  Reply::json(R"({"database": {"serviceId": "svc-9", "serviceName": "docs"}})"),
                  R"({"organizationId":"org-1","name":"docs"})"}},
       .out = "Database docs created.\nID: svc-9\n"},
      {.name = "no database in the reply",
       .path = {"db", "create"},
       .args = {"docs"},
       .calls = {{"AllocateDatabase", Reply::json("{}"), R"({"organizationId":"org-1","name":"docs"})"}},
       .out = "Database  created.\nID: \n"},
      {.name = "--org replaces the configured organisation",
       .path = {"db", "create"},
       .args = {"docs", "--org", "org-7"},
       .calls = {{"AllocateDatabase", Reply::json("{}"), R"({"organizationId":"org-7","name":"docs"})"}},
       .out = "Database  created.\nID: \n"},
      {.name = "refused in the reply",
       .path = {"db", "create"},
       .args = {"docs"},
       .calls = {{"AllocateDatabase",
                  Reply::json(R"({"response": {"success": false, "message": "quota exceeded"}})"),
                  R"({"organizationId":"org-1","name":"docs"})"}},
       .out = "Failed to create database: quota exceeded\n",
       .status = 1},
      {.name = "json",
       .path = {"db", "create"},
       .args = {"docs", "-o", "json"},
       .calls = {{"AllocateDatabase",
                  Reply::json(R"({"database": {"serviceId": "svc-9", "serviceStatus": "RUNNING"}})"),
                  R"({"organizationId":"org-1","name":"docs"})"}},
       .out = "{\n  \"database\": {\n    \"service_id\": \"svc-9\",\n    \"service_status\": 1\n  }\n}\n"},
  });
}

TEST(DbList, Run) {
  // Three services: one complete; one with no status and no DRN, printed as CREATING with a blank
  // DRN; and one whose status 42 the enum does not declare, printed as "42".
  const std::string services =
      R"({"services": [{"serviceId": "db-1", "serviceName": "docs", "serviceStatus": "RUNNING", "drn": "drn:x"},
                       {"serviceId": "db-22", "serviceName": "t"},
                       {"serviceId": "db-3", "serviceName": "u", "serviceStatus": 42}]})";
  run_db_cases({
      {.name = "table",
       .path = {"db", "list"},
       .args = {"extra", "words"},
       .calls = {{"ListServices", Reply::json(services), R"({"organizationId":"org-1"})"}},
       .out = "ID   \tNAME\tSTATUS  \tDRN   \n"
              "db-1 \tdocs\tRUNNING \tdrn:x\t\n"
              "db-22\tt   \tCREATING\t     \t\n"
              "db-3 \tu   \t42      \t     \t\n"},
      {.name = "control characters of names show as escapes",
       .path = {"db", "list"},
       .calls = {{"ListServices",
                  Reply::json(
                      R"({"services": [{"serviceId": "db\u009b1", "serviceName": "d\u001b[2J\u007f"}]})"),
                  R"({"organizationId":"org-1"})"}},
       .out = "ID       \tNAME        \tSTATUS  \tDRN \n"
              "db\\u009b1\td\\x1b[2J\\x7f\tCREATING\t   \t\n"},
      {.name = "empty",
       .path = {"db", "list"},
       .args = {"--org", "org-7"},
       .calls = {{"ListServices", Reply::json("{}"), R"({"organizationId":"org-7"})"}},
       .out = "ID\tNAME\tSTATUS\tDRN \n"},
      {.name = "json",
       .path = {"db", "list"},
       .args = {"-o", "json"},
       .calls = {{"ListServices", Reply::json(R"({"services": [{"serviceId": "db-1"}]})"),
                  R"({"organizationId":"org-1"})"}},
       .out = "{\n  \"services\": [\n    {\n      \"service_id\": \"db-1\"\n    }\n  ]\n}\n"},
      {.name = "call fails",
       .path = {"db", "list"},
       .calls = {{"ListServices", Reply::error(grpc::StatusCode::UNAUTHENTICATED, "bad token"),
                  R"({"organizationId":"org-1"})"}},
       .out = "Failed to list databases: rpc error: code = Unauthenticated desc = bad token\n",
       .status = 1},
  });
}

TEST(DbDrop, Run) {
  // A reply holding only a message, with no success, counts as a refusal. The json form prints the
  // reply's fields as they came. NOT_FOUND surfaces as the RPC error text.
  run_db_cases({
      {.name = "dropped",
       .path = {"db", "drop"},
       .args = {"db-1"},
       .calls = {{"DeleteDatabase", Reply::json(R"({"success": true})"), R"({"databaseId":"db-1"})"}},
       .out = "Database db-1 dropped.\n"},
      {.name = "json is the bare result",
       .path = {"db", "drop"},
       .args = {"db-1", "-o", "json"},
       .calls = {{"DeleteDatabase", Reply::json(R"({"success": true, "message": "ok"})"),
                  R"({"databaseId":"db-1"})"}},
       .out = "{\n  \"success\": true,\n  \"message\": \"ok\"\n}\n"},
      {.name = "refused in the reply",
       .path = {"db", "drop"},
       .args = {"db-1"},
       .calls = {{"DeleteDatabase", Reply::json(R"({"message": "in use"})"), R"({"databaseId":"db-1"})"}},
       .out = "Failed to drop database: in use\n",
       .status = 1},
      {.name = "not found",
       .path = {"db", "drop"},
       .args = {"db-1"},
       .calls = {{"DeleteDatabase", Reply::error(grpc::StatusCode::NOT_FOUND, "no such database"),
                  R"({"databaseId":"db-1"})"}},
       .out = "Failed to drop database: rpc error: code = NotFound desc = no such database\n",
       .status = 1},
  });
}

TEST(Db, ArgumentsAndHelp) {
  GatewayBench g;
  test::TreeRun help = g.b.run({"db"});
  EXPECT_EQ(help.exit_status, 0);
  // The escape sequence looked for here appears only in the banner, so finding it would mean a
  // banner was printed for the group.
  EXPECT_EQ(help.err.find("\x1b[38;5;18m"), std::string::npos) << "no banner for a group";
  EXPECT_NE(help.err.find("Manage databases via the Tavri Gateway"), std::string::npos);

  test::TreeRun drop = g.b.run({"db", "drop"});
  EXPECT_EQ(drop.exit_status, 1);
  EXPECT_EQ(drop.out, "");
  EXPECT_NE(drop.err.find("accepts 1 arg(s), received 0"), std::string::npos);
  EXPECT_EQ(drop.err.find("\x1b[38;5;18m"), std::string::npos);
  // The argument check fails before any connection, so the gateway records no call at all.
  EXPECT_TRUE(g.gateway.calls().empty());
}

TEST(Db, UnreachableGateway) {
  GatewayBench g;
  // An organisation name that cannot travel as metadata stops the connection.
  g.b.write_config("lumbra:\n  gateway_host: " + g.address() + "\nglobal:\n  org_name: \"a\\nb\"\n");
  test::TreeRun r = g.b.run({"db", "list"});
  EXPECT_EQ(r.out.rfind("Error connecting to gateway: ", 0), 0u) << r.out;
  EXPECT_EQ(r.exit_status, 1);
}

// db use rewrites section lumbra and leaves everything else, or refuses and
// leaves the file as it was.
TEST(DbUse, Documents) {
  // The access reply shared by all document cases. It sets the host and port in the printed
  // message and db_name d1 in the written section.
  const std::string access = R"({"access": [{"endpoint": "10.0.0.5", "port": 19531, "dbName": "d1"}]})";
  struct DocCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;                  // "": unchanged
    int status;
  };
  // The section every successful case expects: keys sorted, four-space indent, db_name from dbName
  // and service_name from the command's argument.
  const std::string lumbra =
      "lumbra:\n    db_name: d1\n    host: 10.0.0.5\n    port: 19531\n    service_name: svc-42\n";
  // A null, scalar or list section is replaced by a mapping while other keys stay. Anchors
  // survive, renamed to &a1. Invalid YAML and a top-level list are refused with status 1.
  const DocCase cases[] = {
      {"missing", std::nullopt, lumbra, 0},
      {"empty", "", lumbra, 0},
      {"login with other sections",
       "global:\n  token: tok1\nmervane:\n  output: json\nlumbra:\n  gateway_host: gw:443\n  host: old\n",
       "global:\n    token: tok1\nlumbra:\n    db_name: d1\n    gateway_host: gw:443\n    host: 10.0.0.5\n"
       "    port: 19531\n    service_name: svc-42\nmervane:\n    output: json\n",
       0},
      {"lumbra null", "lumbra:\nx: 1\n", lumbra + "x:  1\n", 0},
      {"lumbra a scalar", "lumbra: text\n", lumbra, 0},
      {"lumbra a list", "lumbra: [a, b]\n", lumbra, 0},
      {"anchors and aliases", "base: &b\n  k: v\nother: *b\n",
       "base: &a1\n    k:  v\n" + lumbra + "other: *a1\n", 0},
      {"invalid YAML", "global: [unclosed\n", "", 1},
      {"a top-level list", "- a\n- b\n", "", 1},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayBench g;
    // The gateway comes from the environment so every document shape can be tried.
    g.b.bench.set_env("LUMBRA.GATEWAY_HOST", g.address());
    ::unlink(g.path().c_str());
    if (c.before) g.b.write_config(*c.before);
    g.gateway.on("GetServiceAccess", Reply::json(access));
    test::TreeRun r = g.b.run({"db", "use", "svc-42"});
    EXPECT_EQ(r.exit_status, c.status) << r.out;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "Switched to database 'svc-42' at endpoint 10.0.0.5:19531\n");
      EXPECT_EQ(g.document(), c.after);
      EXPECT_EQ(g.gateway.calls("GetServiceAccess").at(0).request_json(), R"({"serviceId":"svc-42"})");
    } else {
      // The settings cannot be loaded from such a file either, so the
      // gateway may not even be reached; either way nothing is written.
      EXPECT_EQ(r.out.find("Switched"), std::string::npos) << r.out;
      // Compared against the original text, so a refusal must leave even formatting untouched.
      EXPECT_EQ(g.document(), *c.before);
    }
  }
}

// Each case checks the printed endpoint and the written section for a different access shape.
TEST(DbUse, AccessEntries) {
  struct AccessCase {
    const char* name;
    std::string reply;
    std::string out;
    std::string lumbra;
  };
  const AccessCase cases[] = {
      {"no port, no db_name", R"({"access": [{"endpoint": "h"}]})",
       "Switched to database 'svc-42' at endpoint h:443\n",
       "db_name: svc-42\ngateway_host: GW\nhost: h\nport: 443\nservice_name: svc-42"},
      {"port 0 and an empty name are present", R"({"access": [{"endpoint": "h", "port": 0, "dbName": ""}]})",
       "Switched to database 'svc-42' at endpoint h:0\n",
       "db_name: \"\"\ngateway_host: GW\nhost: h\nport: 0\nservice_name: svc-42"},
      {"no entry", "{}", "Switched to database 'svc-42' at endpoint :443\n",
       "db_name: svc-42\ngateway_host: GW\nhost: \"\"\nport: 443\nservice_name: svc-42"},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayBench g;
    g.gateway.on("GetServiceAccess", Reply::json(c.reply));
    test::TreeRun r = g.b.run({"db", "use", "svc-42"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, 0);
    YAML::Node written = YAML::Load(g.document())["lumbra"];
    // Overwritten because the real address changes with the fake's port. The expected dump then
    // does not depend on it.
    written["gateway_host"] = "GW";
    EXPECT_EQ(YAML::Dump(written), c.lumbra) << g.document();
  }
}

TEST(DbUse, FailuresLeaveTheDocument) {
  GatewayBench g;
  const std::string before = g.document();
  // The reply carries a refusal message, so the fetch fails and save_selection is never reached.
  g.gateway.on("GetServiceAccess", Reply::json(R"({"response": {"message": "no access"}})"));
  test::TreeRun r = g.b.run({"db", "use", "svc-42"});
  EXPECT_EQ(r.out, "Failed to get database access: no access\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(g.document(), before);
}

// A FIFO sits where the document is expected. The run returns with status 1 instead of waiting on
// the pipe, and nothing reports a switch.
TEST(DbUse, FifoAtThePathAnswersAtOnce) {
  GatewayBench g;
  g.b.bench.set_env("LUMBRA.GATEWAY_HOST", g.address());
  ::unlink(g.path().c_str());
  ASSERT_EQ(::mkfifo(g.path().c_str(), 0600), 0);
  test::TreeRun r = g.b.run({"db", "use", "svc-42"});
  EXPECT_EQ(r.out.find("Switched"), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_status, 1);
  struct stat st {};
  // lstat examines the path itself, showing the FIFO is still there and was not replaced by a
  // regular file.
  ASSERT_EQ(::lstat(g.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The data plane follows what db use wrote, from its next run on.
TEST(DbUse, ThenStatusReachesTheSelectedEndpoint) {
  GatewayBench g;
  // The extra mervane section checks that db use keeps sections it does not own.
  g.b.write_config(g.login() + "mervane:\n  output: json\n");
  // The access entry points at the Milvus fake and names no dbName, so db_name falls back to the
  // id svc-42.
  g.gateway.on("GetServiceAccess", Reply::json(R"({"access": [{"endpoint": "127.0.0.1", "port": )" +
                                               std::to_string(g.b.milvus.port()) + "}]}"));
  test::TreeRun use = g.b.run({"db", "use", "svc-42"});
  EXPECT_EQ(use.out, "Switched to database 'svc-42' at endpoint 127.0.0.1:" +
                         std::to_string(g.b.milvus.port()) + "\n");
  YAML::Node doc = YAML::Load(g.document());
  // yaml-cpp reports "?" for an untagged plain scalar, so the port was written unquoted.
  EXPECT_EQ(doc["lumbra"]["port"].Tag(), "?") << "a plain integer";
  EXPECT_EQ(doc["lumbra"]["port"].as<int>(), g.b.milvus.port());
  EXPECT_EQ(doc["lumbra"]["gateway_host"].as<std::string>(), g.address());
  EXPECT_EQ(doc["mervane"]["output"].as<std::string>(), "json");
  EXPECT_EQ(doc["global"]["token"].as<std::string>(), "tok1");

  g.b.milvus.on("CheckHealth", Reply::json(R"({"isHealthy": true})"));
  test::TreeRun status = g.b.run({"status"});
  EXPECT_EQ(status.out, "STATUS\tREASON \ntrue  \t[]    \t\n");
  auto calls = g.b.milvus.calls("CheckHealth");
  ASSERT_EQ(calls.size(), 1u);
  // The later status run sends dbname svc-42, the id stored as db_name because the access entry
  // had none.
  EXPECT_EQ(calls[0].header("dbname"), "svc-42");
}

// Traced. A token "Bearer abc" travels as "Bearer Bearer abc", an empty token as "Bearer ", and a
// refusal ends with exit 1. -o json is passed, yet the plain lines still print, and no x-org-name
// or dbname header is sent.
TEST(DbTestGrpc, Run) {
  struct TestCase {
    const char* name;
    std::string token;
    Reply reply;
    std::string out_tail;
    std::string authorization;
    int status;
  };
  const TestCase cases[] = {
      {"listed", "Bearer abc", Reply::json(R"({"services": [{"serviceId": "db-1", "serviceName": "docs"}]})"),
       "Successfully called ListServices via Gateway gRPC!\n - ID: db-1, Name: docs\n", "Bearer Bearer abc",
       0},
      {"empty token", "", Reply::json("{}"), "Successfully called ListServices via Gateway gRPC!\n",
       "Bearer ", 0},
      {"refused", "abc", Reply::error(grpc::StatusCode::UNAUTHENTICATED, "who"),
       "gRPC ListServices failed: rpc error: code = Unauthenticated desc = who\n", "Bearer abc", 1},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayBench g;
    // The token is quoted so an empty one stays an empty string in YAML.
    g.b.write_config("global:\n  token: \"" + c.token + "\"\n  org_id: org-1\n  org_name: acme\n" +
                     "lumbra:\n  gateway_host: " + g.address() + "\n");
    g.gateway.on("ListServices", c.reply);
    test::TreeRun r = g.b.run({"db", "test-grpc", "-o", "json"});
    EXPECT_EQ(r.out, "Dialing Gateway via gRPC at " + g.address() + "...\n" + c.out_tail);
    EXPECT_EQ(r.exit_status, c.status);
    auto calls = g.gateway.calls("ListServices");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request_json(), R"({"organizationId":"org-1"})");
    EXPECT_EQ(calls[0].headers("authorization"), std::vector<std::string>{c.authorization});
    EXPECT_TRUE(calls[0].headers("x-org-name").empty());
    EXPECT_TRUE(calls[0].headers("dbname").empty());
  }
}

TEST(DbTestGrpc, Address) {
  GatewayBench g;
  // "http://" with a port keeps the port and dials in plaintext.
  g.b.write_config("lumbra:\n  gateway_host: http://" + g.address() + "\n");
  g.gateway.on("ListServices", Reply::json("{}"));
  test::TreeRun r = g.b.run({"db", "test-grpc"});
  EXPECT_EQ(r.out, "Dialing Gateway via gRPC at " + g.address() +
                       "...\nSuccessfully called ListServices via Gateway gRPC!\n");
  EXPECT_EQ(r.exit_status, 0);
  g.b.write_config("lumbra:\n  gateway_host: http://gw\n");
  test::TreeRun no_port = g.b.run({"db", "test-grpc"});
  EXPECT_EQ(no_port.out.rfind("Dialing Gateway via gRPC at gw:80...\n", 0), 0u);
  EXPECT_EQ(no_port.exit_status, 1);
}

}  // namespace
}  // namespace rz::lumbra
