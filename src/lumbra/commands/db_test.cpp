// The db commands run in process against the fake gateway.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "tests/support/lumbra_bench.h"

namespace rz::lumbra {
namespace {

using fakes::Reply;

// A plaintext gateway on a port whose digits hold no "443".
std::unique_ptr<fakes::GatewayServer> plaintext_gateway() {
  auto server = std::make_unique<fakes::GatewayServer>();
  while (std::to_string(server->port()).find("443") != std::string::npos) {
    server = std::make_unique<fakes::GatewayServer>();
  }
  return server;
}

struct GatewayBench {
  std::unique_ptr<fakes::GatewayServer> owned = plaintext_gateway();
  fakes::GatewayServer& gateway = *owned;
  test::LumbraBench b;

  std::string address() const { return "127.0.0.1:" + std::to_string(gateway.port()); }
  std::string login() const {
    return "global:\n  token: tok1\n  org_id: org-1\n  org_name: acme\nlumbra:\n  gateway_host: " +
           address() + "\n";
  }
  GatewayBench() { b.write_config(login()); }
  std::string path() const { return b.bench.home.path() + "/.config/ruridez-evu/config.yaml"; }
  std::string document() const {
    auto text = files::read_file(path());
    return text ? *text : "<unreadable>";
  }
};

struct Case {
  const char* name;
  const char* method;
  Reply reply;
  std::vector<std::string> args;
  std::string request;
  std::string out;
  int status;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayBench g;
    g.gateway.on(c.method, c.reply);
    test::TreeRun r = g.b.run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_after_banner, "");
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(g.gateway.verify(), "");
    auto calls = g.gateway.calls(c.method);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request_json(), c.request);
    EXPECT_EQ(calls[0].header("authorization"), "Bearer tok1");
    EXPECT_EQ(calls[0].header("x-org-name"), "acme");
    EXPECT_TRUE(calls[0].headers("dbname").empty());
    EXPECT_FALSE(calls[0].deadline.has_value());
  }
}

TEST(DbCreate, Run) {
  run_cases({
      {"created",
       "AllocateDatabase",
       Reply::json(R"({"database": {"serviceId": "svc-9", "serviceName": "docs"}})"),
       {"db", "create", "docs"},
       R"({"organizationId":"org-1","name":"docs"})",
       "Database docs created.\nID: svc-9\n",
       0},
      {"no database in the reply",
       "AllocateDatabase",
       Reply::json("{}"),
       {"db", "create", "docs"},
       R"({"organizationId":"org-1","name":"docs"})",
       "Database  created.\nID: \n",
       0},
      {"--org replaces the configured organisation",
       "AllocateDatabase",
       Reply::json("{}"),
       {"db", "create", "docs", "--org", "org-7"},
       R"({"organizationId":"org-7","name":"docs"})",
       "Database  created.\nID: \n",
       0},
      {"refused in the reply",
       "AllocateDatabase",
       Reply::json(R"({"response": {"success": false, "message": "quota exceeded"}})"),
       {"db", "create", "docs"},
       R"({"organizationId":"org-1","name":"docs"})",
       "Failed to create database: quota exceeded\n",
       1},
      {"json",
       "AllocateDatabase",
       Reply::json(R"({"database": {"serviceId": "svc-9", "serviceStatus": "RUNNING"}})"),
       {"db", "create", "docs", "-o", "json"},
       R"({"organizationId":"org-1","name":"docs"})",
       "{\n  \"database\": {\n    \"service_id\": \"svc-9\",\n    \"service_status\": 1\n  }\n}\n",
       0},
  });
}

TEST(DbList, Run) {
  const std::string services =
      R"({"services": [{"serviceId": "db-1", "serviceName": "docs", "serviceStatus": "RUNNING", "drn": "drn:x"},
                       {"serviceId": "db-22", "serviceName": "t"},
                       {"serviceId": "db-3", "serviceName": "u", "serviceStatus": 42}]})";
  run_cases({
      {"table",
       "ListServices",
       Reply::json(services),
       {"db", "list", "extra", "words"},
       R"({"organizationId":"org-1"})",
       "ID   \tNAME\tSTATUS  \tDRN   \n"
       "db-1 \tdocs\tRUNNING \tdrn:x\t\n"
       "db-22\tt   \tCREATING\t     \t\n"
       "db-3 \tu   \t42      \t     \t\n",
       0},
      {"empty",
       "ListServices",
       Reply::json("{}"),
       {"db", "list", "--org", "org-7"},
       R"({"organizationId":"org-7"})",
       "ID\tNAME\tSTATUS\tDRN \n",
       0},
      {"json",
       "ListServices",
       Reply::json(R"({"services": [{"serviceId": "db-1"}]})"),
       {"db", "list", "-o", "json"},
       R"({"organizationId":"org-1"})",
       "{\n  \"services\": [\n    {\n      \"service_id\": \"db-1\"\n    }\n  ]\n}\n",
       0},
      {"call fails",
       "ListServices",
       Reply::error(grpc::StatusCode::UNAUTHENTICATED, "bad token"),
       {"db", "list"},
       R"({"organizationId":"org-1"})",
       "Failed to list databases: rpc error: code = Unauthenticated desc = bad token\n",
       1},
  });
}

TEST(DbDrop, Run) {
  run_cases({
      {"dropped",
       "DeleteDatabase",
       Reply::json(R"({"success": true})"),
       {"db", "drop", "db-1"},
       R"({"databaseId":"db-1"})",
       "Database db-1 dropped.\n",
       0},
      {"json is the bare result",
       "DeleteDatabase",
       Reply::json(R"({"success": true, "message": "ok"})"),
       {"db", "drop", "db-1", "-o", "json"},
       R"({"databaseId":"db-1"})",
       "{\n  \"success\": true,\n  \"message\": \"ok\"\n}\n",
       0},
      {"refused in the reply",
       "DeleteDatabase",
       Reply::json(R"({"message": "in use"})"),
       {"db", "drop", "db-1"},
       R"({"databaseId":"db-1"})",
       "Failed to drop database: in use\n",
       1},
      {"not found",
       "DeleteDatabase",
       Reply::error(grpc::StatusCode::NOT_FOUND, "no such database"),
       {"db", "drop", "db-1"},
       R"({"databaseId":"db-1"})",
       "Failed to drop database: rpc error: code = NotFound desc = no such database\n",
       1},
  });
}

TEST(Db, ArgumentsAndHelp) {
  GatewayBench g;
  test::TreeRun help = g.b.run({"db"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err.find("\x1b[38;5;18m"), std::string::npos) << "no banner for a group";
  EXPECT_NE(help.err.find("Manage databases via the Tavri Gateway"), std::string::npos);

  test::TreeRun drop = g.b.run({"db", "drop"});
  EXPECT_EQ(drop.exit_status, 1);
  EXPECT_EQ(drop.out, "");
  EXPECT_NE(drop.err.find("accepts 1 arg(s), received 0"), std::string::npos);
  EXPECT_EQ(drop.err.find("\x1b[38;5;18m"), std::string::npos);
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
  const std::string access = R"({"access": [{"endpoint": "10.0.0.5", "port": 19531, "dbName": "d1"}]})";
  struct DocCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;                  // "": unchanged
    int status;
  };
  const std::string lumbra =
      "lumbra:\n    db_name: d1\n    host: 10.0.0.5\n    port: 19531\n    service_name: svc-42\n";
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
      EXPECT_EQ(g.document(), *c.before);
    }
  }
}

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
    written["gateway_host"] = "GW";
    EXPECT_EQ(YAML::Dump(written), c.lumbra) << g.document();
  }
}

TEST(DbUse, FailuresLeaveTheDocument) {
  GatewayBench g;
  const std::string before = g.document();
  g.gateway.on("GetServiceAccess", Reply::json(R"({"response": {"message": "no access"}})"));
  test::TreeRun r = g.b.run({"db", "use", "svc-42"});
  EXPECT_EQ(r.out, "Failed to get database access: no access\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(g.document(), before);
}

TEST(DbUse, FifoAtThePathAnswersAtOnce) {
  GatewayBench g;
  g.b.bench.set_env("LUMBRA.GATEWAY_HOST", g.address());
  ::unlink(g.path().c_str());
  ASSERT_EQ(::mkfifo(g.path().c_str(), 0600), 0);
  test::TreeRun r = g.b.run({"db", "use", "svc-42"});
  EXPECT_EQ(r.out.find("Switched"), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_status, 1);
  struct stat st {};
  ASSERT_EQ(::lstat(g.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The data plane follows what db use wrote, from its next run on.
TEST(DbUse, ThenStatusReachesTheSelectedEndpoint) {
  GatewayBench g;
  g.b.write_config(g.login() + "mervane:\n  output: json\n");
  g.gateway.on("GetServiceAccess", Reply::json(R"({"access": [{"endpoint": "127.0.0.1", "port": )" +
                                               std::to_string(g.b.milvus.port()) + "}]}"));
  test::TreeRun use = g.b.run({"db", "use", "svc-42"});
  EXPECT_EQ(use.out, "Switched to database 'svc-42' at endpoint 127.0.0.1:" +
                         std::to_string(g.b.milvus.port()) + "\n");
  YAML::Node doc = YAML::Load(g.document());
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
  EXPECT_EQ(calls[0].header("dbname"), "svc-42");
}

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
