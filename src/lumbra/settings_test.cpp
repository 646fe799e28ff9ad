// Where the vector tree's settings come from, and how a run reaches the
// data plane with them: address and transport (the metadata is in
// client_test.cpp).
#include "lumbra/settings.h"

#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/lumbra_bench.h"
#include "tests/support/pki.h"
#include "tests/support/scoped.h"

namespace rz::lumbra {
namespace {

using fakes::Reply;

// Settings loaded from a document in a fresh HOME, with variables set.
struct Loaded {
  Status status;
  Config config;
};
// Each call builds a fresh bench, so variables and documents from one call never reach the next.
Loaded load(const std::string& yaml, std::vector<std::pair<std::string, std::string>> env = {}) {
  test::LumbraBench b;  // clean environment, fresh HOME
  b.write_config(yaml);
  for (auto& [k, v] : env) b.bench.set_env(k, v);
  Settings s;
  cli::Command root("lumbra", "");
  // add_flags runs before InitConfig, as in the tree, binding the settings to the store that
  // InitConfig reads.
  s.add_flags(root);
  Loaded l;
  l.status = s.InitConfig();
  l.config = s.config();
  return l;
}

TEST(InitConfig, SourcesAndFallbacksPerKey) {
  {
    SCOPED_TRACE("empty document");
    Loaded l = load("");
    // A false status means success. Output and gateway_host are still filled, because InitConfig
    // applies the "table" and default_gateway fallbacks after reading.
    EXPECT_FALSE(l.status);
    EXPECT_EQ(l.config.output, "table");
    EXPECT_EQ(l.config.gateway_host, default_gateway());
    EXPECT_EQ(l.config.token, "");
    EXPECT_EQ(l.config.db_name, "");
    EXPECT_EQ(l.config.GetAddress(), "localhost:19530");
  }
  {
    SCOPED_TRACE("sections");
    // Section keys beat top-level ones, so lumbra.gateway_host and lumbra.db_name win. Host plus
    // port 443 gives db.example.com:443.
    Loaded l = load(
        "output: json\ngateway_host: top-gw:443\ndb_name: topdb\n"
        "global:\n  token: t1\n  org_id: o1\n  org_name: acme\n"
        "lumbra:\n  gateway_host: gw:443\n  host: db.example.com\n  port: 443\n  db_name: db1\n");
    EXPECT_EQ(l.config.output, "json");
    EXPECT_EQ(l.config.gateway_host, "gw:443");
    EXPECT_EQ(l.config.token, "t1");
    EXPECT_EQ(l.config.org_id, "o1");
    EXPECT_EQ(l.config.org_name, "acme");
    EXPECT_EQ(l.config.db_name, "db1");
    EXPECT_EQ(l.config.GetAddress(), "db.example.com:443");
  }
  {
    SCOPED_TRACE("empty section values fall back to the top level");
    Loaded l =
        load("gateway_host: top-gw:443\ndb_name: topdb\nlumbra:\n  gateway_host: \"\"\n  db_name: \"\"\n");
    EXPECT_EQ(l.config.gateway_host, "top-gw:443");
    EXPECT_EQ(l.config.db_name, "topdb");
  }
  {
    SCOPED_TRACE("a top-level variable does not beat the section's key");
    // GATEWAY_HOST and DB_NAME only feed the top-level keys, which InitConfig consults only when
    // the section's value is empty.
    Loaded l = load("lumbra:\n  gateway_host: gw:443\n  db_name: db1\n",
                    {{"GATEWAY_HOST", "env-gw:443"}, {"DB_NAME", "envdb"}});
    EXPECT_EQ(l.config.gateway_host, "gw:443");
    EXPECT_EQ(l.config.db_name, "db1");
  }
  {
    SCOPED_TRACE("variables, dot kept, beat the document; empty ones do not");
    // OUTPUT beats "output: table", and LUMBRA.PORT "2" beats port 1, giving env-host:2. The empty
    // LUMBRA.DB_NAME counts as unset.
    Loaded l = load("output: table\nglobal:\n  token: file-tok\nlumbra:\n  host: file-host\n  port: 1\n",
                    {{"OUTPUT", "json"},
                     {"GLOBAL.TOKEN", "env-tok"},
                     {"LUMBRA.HOST", "env-host"},
                     {"LUMBRA.PORT", "2"},
                     {"LUMBRA.DB_NAME", ""}});
    EXPECT_EQ(l.config.output, "json");
    EXPECT_EQ(l.config.token, "env-tok");
    EXPECT_EQ(l.config.GetAddress(), "env-host:2");
  }
  {
    SCOPED_TRACE("a port that is no integer reads as 0");
    // to_port rejects "nineteen" and yields 0, so GetAddress falls back to port 19530.
    Loaded l = load("lumbra:\n  host: h\n  port: nineteen\n");
    EXPECT_EQ(l.config.port, 0);
    EXPECT_EQ(l.config.GetAddress(), "h:19530");
  }
}

TEST(InitConfig, UnreadableOrInvalidDocumentsAssignNothing) {
  {
    SCOPED_TRACE("not YAML");
    // The parse failure returns before Config is filled, so even output and gateway_host, which a
    // successful load never leaves empty, stay empty.
    Loaded l = load("output: json\nglobal: [unclosed\n");
    ASSERT_TRUE(l.status);
    // rfind with position 0 finds the text only as a prefix, so this checks that the message
    // starts with the wrapper.
    EXPECT_EQ(l.status->text().rfind("failed to read config file: ", 0), 0u) << l.status->text();
    EXPECT_EQ(l.config.output, "");
    EXPECT_EQ(l.config.gateway_host, "");
  }
  {
    SCOPED_TRACE("a FIFO reads as unreadable at once");
    test::LumbraBench b;
    const std::string path = b.write_config("");
    ASSERT_EQ(std::remove(path.c_str()), 0);
    // Replacing the document with a FIFO checks that the reader refuses it rather than waiting for
    // a writer.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    Settings s;
    Status st = s.InitConfig();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text().rfind("failed to read config file: ", 0), 0u) << st->text();
  }
  {
    SCOPED_TRACE("missing: no failure");
    test::LumbraBench b;
    Settings s;
    // A missing file reads as an empty document: the result is success with the "table" default.
    EXPECT_FALSE(s.InitConfig(b.bench.home.file("none.yaml")));
    EXPECT_EQ(s.config().output, "table");
  }
}

TEST(GetAddress, HostAndPort) {
  const struct {
    const char* host;
    int port;
    const char* address;
  } cases[] = {
      {"", 0, "localhost:19530"},
      {"", 443, "localhost:19530"},
      {"db.example.com", 0, "db.example.com:19530"},
      {"db.example.com", 443, "db.example.com:443"},
      {"https://db.example.com", 8443, "https://db.example.com:8443"},
  };
  // A port without a host is ignored, and a scheme in the host is kept verbatim before the port.
  for (const auto& c : cases) {
    Config config;
    config.host = c.host;
    config.port = c.port;
    EXPECT_EQ(config.GetAddress(), c.address);
  }
}

TEST(DefaultGateway, SchemeAndNoPort) {
  test::ScopedEnv gw("TAVRI_GATEWAY", "gw.example.com:443");
  // The port ":443" is dropped and the scheme added.
  EXPECT_EQ(default_gateway(), "https://gw.example.com");
}

TEST(Connection, VariablesBeatTheDocument) {
  test::LumbraBench b;
  // The document points at port 1, where nothing listens, so the run succeeds only if LUMBRA.HOST
  // and LUMBRA.PORT override it.
  b.write_config(test::LumbraBench::config_for(1));  // nothing listens on port 1
  b.bench.set_env("LUMBRA.HOST", "127.0.0.1");
  b.bench.set_env("LUMBRA.PORT", std::to_string(b.milvus.port()));
  b.milvus.on("CheckHealth", Reply::json(R"({"isHealthy": true})"));
  test::TreeRun r = b.run({"status"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(b.milvus.verify(), "");
}

// Nothing of a run survives into the next one in the same process.
TEST(Connection, SecondRunForgetsTheFirstDocument) {
  // A server on the default address catches any run that has no host configured. The test is
  // skipped when that port is already taken.
  fakes::MilvusServer local({.address = "127.0.0.1:19530"});
  if (!local.ok()) GTEST_SKIP() << "127.0.0.1:19530 is taken";
  test::LumbraBench b;
  b.milvus.on("CheckHealth", Reply::json(R"({"isHealthy": true})"));
  local.on("CheckHealth", Reply::json(R"({"reasons": ["local"]})"));
  EXPECT_EQ(b.run({"status"}).out, "STATUS\tREASON \ntrue  \t[]    \t\n");
  b.write_config("global:\n  token: tok1\n");
  // The second document has no lumbra.host. The "[local]" reason shows the first run's host did
  // not survive: the reset in InitConfig sent this call to localhost:19530.
  EXPECT_EQ(b.run({"status"}).out, "STATUS\tREASON  \nfalse \t[local]\t\n");
  EXPECT_EQ(b.milvus.verify(), "");
  EXPECT_EQ(local.verify(), "");
}

// An invalid document loads nothing, not even the output form the flag asks
// for: the run uses the default address and prints text.
TEST(Connection, InvalidDocumentPrintsText) {
  fakes::MilvusServer local({.address = "127.0.0.1:19530"});
  if (!local.ok()) GTEST_SKIP() << "127.0.0.1:19530 is taken";
  local.on("CheckHealth", Reply::json(R"({"isHealthy": true})"));
  test::LumbraBench b;
  b.write_config("lumbra: [\n");
  // -o json asks for JSON, but the failed load leaves Config empty, so text is printed. The call
  // goes to localhost:19530 without an authorization header.
  test::TreeRun r = b.run({"status", "-o", "json"});
  EXPECT_EQ(r.out, "STATUS\tREASON \ntrue  \t[]    \t\n");
  EXPECT_EQ(local.verify(), "");
  EXPECT_TRUE(local.calls("CheckHealth").at(0).headers("authorization").empty());
}

// TLS from the address: a port containing ":443", or an https:// host.
TEST(Connection, TlsWithATestAuthority) {
  test::TestAuthority pki;
  ASSERT_TRUE(pki.ok()) << "openssl failed";
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({pki.server_key(), pki.server_cert()});

  std::unique_ptr<fakes::MilvusServer> tls;
  // Tries ports 44300-44399 until one binds. The loop always runs at least once, so tls is set
  // afterwards.
  for (int port = 44300; port < 44400 && !(tls && tls->ok()); ++port) {
    tls = std::make_unique<fakes::MilvusServer>(fakes::GrpcServer::Options{
        .address = "127.0.0.1:" + std::to_string(port), .credentials = grpc::SslServerCredentials(ssl)});
  }
  if (!tls->ok()) GTEST_SKIP() << "no port free in 44300-44399";
  tls->always("CheckHealth", Reply::json(R"({"isHealthy": true})"));

  test::LumbraBench b;
  // The client trusts the test authority's certificate through the gRPC roots variable.
  b.bench.set_env("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", pki.ca_file());
  for (const char* host : {"localhost", "https://localhost"}) {
    SCOPED_TRACE(host);
    b.write_config("lumbra:\n  host: " + std::string(host) + "\n  port: " + std::to_string(tls->port()) +
                   "\nglobal:\n  token: tok1\n");
    test::TreeRun r = b.run({"status"});
    EXPECT_EQ(r.out, "STATUS\tREASON \ntrue  \t[]    \t\n");
    EXPECT_EQ(r.err_after_banner, "");
  }
  // There is one call per host form, and the second carries the document's token as a bearer
  // header.
  EXPECT_EQ(tls->calls("CheckHealth").size(), 2u);
  EXPECT_EQ(tls->calls("CheckHealth")[1].header("authorization"), "Bearer tok1");
}

}  // namespace
}  // namespace rz::lumbra
