/*
 * Tests the gateway client against an in-process fake compute server that records each call's
 * headers, request, deadline and cancellation. The pure helpers (transport choice, app argument
 * split, organisation choice, metadata) are checked by table. Client::create is checked for the
 * configuration and credential values it refuses and the clear-text warning it writes. Calls
 * through real stubs check that metadata, deadlines and cancellation reach the server, and that
 * failures map to the printer's exit statuses.
 */
#include "furnel/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "furnel/printer.h"
#include "tests/fakes/compute_server.h"

namespace rz::furnel {
namespace {

using namespace std::chrono_literals;
using fakes::ComputeServer;
using fakes::Frame;
using fakes::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every metadata field is set, with the default time-out, so each call should carry all three
// headers.
Config config_for(const ComputeServer& server) {
  Config c;
  c.api_endpoint = server.endpoint();
  c.token = "tok-123";
  c.org_id = "org-id";
  c.org_name = "acme";
  c.timeout = kDefaultTimeout;
  return c;
}

// A failed create is recorded as a test failure and gives null, so callers can ASSERT on the
// pointer.
std::unique_ptr<Client> connect(Config c) {
  auto client = Client::create(std::move(c));
  EXPECT_TRUE(client) << client.error().text();
  return client ? std::move(*client) : nullptr;
}

// A port nothing listens on: bound, then closed.
int closed_port() {
  // The zero-initialised port lets the system pick a free loopback port; getsockname reads it
  // back. Closing the socket leaves the port with no listener, so connecting there is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ClientTest, TransportChoice) {
  struct Case {
    const char* endpoint;
    bool debug;
    rpc::Transport want;
  };
  const Case cases[] = {
      {"api.tavri.cloud:443", false, rpc::Transport::Tls},
      {"api.tavri.cloud:443", true, rpc::Transport::Plaintext},
      {":443", false, rpc::Transport::Tls},
      {"h:8443", false, rpc::Transport::Plaintext},
      {"api.tavri.cloud", false, rpc::Transport::Plaintext},
      {"h:4430", false, rpc::Transport::Plaintext},
      {"443", false, rpc::Transport::Plaintext},
      {"dns:///h:443", false, rpc::Transport::Tls},
  };
  for (const auto& c : cases) {
    // Only whether the result is TLS is compared.
    EXPECT_EQ(transport_for(c.endpoint, c.debug) == rpc::Transport::Tls, c.want == rpc::Transport::Tls)
        << c.endpoint << " debug=" << c.debug;
  }
}

TEST(ClientTest, AppArgumentsAndOrganisations) {
  struct Case {
    const char* arg;
    const char* org;
    const char* name;
  };
  // The split is at the first colon only, so "a:b:c" keeps "b:c" as the name, and either side may
  // be empty.
  const Case cases[] = {
      {"org:myfunc", "org", "myfunc"},
      {"myfunc", "", "myfunc"},
      {"a:b:c", "a", "b:c"},
      {":x", "", "x"},
      {"x:", "x", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    AppRef ref = parse_app_id(c.arg);
    EXPECT_EQ(ref.org, c.org) << c.arg;
    EXPECT_EQ(ref.name, c.name) << c.arg;
  }

  Config cfg;
  cfg.org_id = "id-1";
  // With no argument and no name, the id is used. A name, once set, wins over the id, and an
  // explicit argument wins over both.
  EXPECT_EQ(resolve_org(cfg, ""), "id-1");
  cfg.org_name = "acme";
  EXPECT_EQ(resolve_org(cfg, ""), "acme");
  EXPECT_EQ(resolve_org(cfg, "other"), "other");
}

TEST(ClientTest, MetadataHoldsOnlyWhatIsSet) {
  Config c;
  // A default Config sets nothing, so no header is sent. When present, the headers come in the
  // order authorization, then id.
  EXPECT_TRUE(call_metadata(c).empty());
  c.token = "t";
  c.org_id = "i";
  EXPECT_THAT(call_metadata(c), ElementsAre(std::pair<std::string, std::string>("authorization", "Bearer t"),
                                            std::pair<std::string, std::string>("x-organization-id", "i")));
}

TEST(ClientTest, RefusesWhatCannotBeSent) {
  Config c;
  c.token = "t";
  // Each missing setting gets its own message, saying how to set it.
  EXPECT_EQ(Client::create(c).error().text(),
            "API endpoint not configured. Run 'ruridez-evu login' or set --api-endpoint");
  c.api_endpoint = "127.0.0.1:1";
  c.token = "";
  EXPECT_EQ(Client::create(c).error().text(),
            "authentication token not configured. Run 'ruridez-evu login' or set TAVRI_TOKEN");

  struct Case {
    std::string token, org_id, org_name, what;
  };
  // CR/LF, a bare newline, a non-ASCII byte, a tab and a control byte each make a value unsendable
  // as gRPC metadata. Each is refused before dialling; the error names the field but never echoes
  // the value.
  const Case cases[] = {
      {"secret\r\nx-evil: 1", "", "", "invalid token"},
      {"secret\n", "", "", "invalid token"},
      {"s\xc3\xa9"
       "cret",
       "", "", "invalid token"},
      {"ok", "id\t", "", "invalid organization ID"},
      {"ok", "", "Acme\x01", "invalid organization name"},
  };
  for (const auto& k : cases) {
    c.token = k.token;
    c.org_id = k.org_id;
    c.org_name = k.org_name;
    auto r = Client::create(c);
    ASSERT_FALSE(r) << k.what;
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(k.what + ": "));
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("secret"))) << "the value is never shown";
    // These errors come from create, not from a call, so they carry no gRPC status code.
    EXPECT_FALSE(r.error().grpc_code());
  }
}

TEST(ClientTest, WarnsBeforeSendingCredentialsInTheClear) {
  struct Case {
    const char* endpoint;
    bool debug;
    const char* token;
    bool warn;
  };
  const Case cases[] = {
      {"gw.example:8080", false, "t", true}, {"gw.example:443", true, "t", true},
      {"gw.example:443", false, "t", false},  // TLS
      {"127.0.0.1:8080", false, "t", false}, {"localhost:8080", false, "t", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.api_endpoint = c.endpoint;
    cfg.debug = c.debug;
    cfg.token = c.token;
    std::string err;
    auto client = Client::create(cfg, [&err](std::string_view text) { err += text; });
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(err, c.warn ? std::string("Warning: sending credentials over an unencrypted connection to ") +
                                c.endpoint + "\n"
                          : "")
        << c.endpoint;
  }
}

TEST(ClientTest, EveryCallCarriesTheMetadataOnce) {
  ComputeServer server;
  ASSERT_TRUE(server.ok());
  server.on("GetApp", Reply::json(R"({"app": {"id": "a1", "name": "f"}})"));
  server.on("ListModels", Reply::json("{}"));
  // A one-frame stream checks that a server-streaming call carries the same metadata as unary
  // ones.
  server.on("StreamCompileLogs", Reply::stream({Frame::of_json(R"({"data": "aGk="})")}));

  Config cfg = config_for(server);
  auto client = connect(cfg);
  ASSERT_TRUE(client);

  pb::GetAppRequest req;
  req.set_organization_name("other-org");
  req.set_app_name("f");
  pb::GetAppResponse resp;
  auto ctx = client->new_context();
  ASSERT_TRUE(client->furnel().GetApp(ctx.get(), req, &resp).ok());
  EXPECT_EQ(resp.app().id(), "a1");

  pb::ListModelsResponse models;
  auto mctx = client->context_without_deadline();
  ASSERT_TRUE(client->models()->ListModels(mctx.get(), {}, &models).ok());

  auto sctx = client->context(30min);
  auto reader = client->furnel().StreamCompileLogs(sctx.get(), {});
  pb::CompileLogChunk chunk;
  ASSERT_TRUE(reader->Read(&chunk));
  EXPECT_EQ(chunk.data(), "hi");
  EXPECT_FALSE(reader->Read(&chunk));
  EXPECT_TRUE(reader->Finish().ok());

  auto calls = server.calls();
  // Three calls, one per kind of context. ElementsAre with a single value shows each header was
  // sent exactly once, not added again per context.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_THAT(call.headers("authorization"), ElementsAre("Bearer tok-123")) << call.name();
    EXPECT_THAT(call.headers("x-organization-id"), ElementsAre("org-id")) << call.name();
    EXPECT_THAT(call.headers("x-organization-name"), ElementsAre("acme")) << call.name();
  }
  // The organisation of the argument travels in the request, not as metadata.
  EXPECT_EQ(calls[0].request<pb::GetAppRequest>().organization_name(), "other-org");
  EXPECT_EQ(calls[0].request_json(), R"({"organizationName":"other-org","appName":"f"})");
  // context_without_deadline sends no deadline at all, rather than a very long one.
  EXPECT_FALSE(calls[1].deadline) << "model calls run without a deadline";
  EXPECT_EQ(server.verify(), "");
}

TEST(ClientTest, Deadlines) {
  ComputeServer server;
  server.always("GetApp", Reply::json("{}"));
  struct Case {
    std::chrono::nanoseconds configured;
    std::chrono::seconds want;
  };
  // Zero becomes 30 s, and other values are sent as configured; 5 min shows up as 300 s.
  for (const Case& c : {Case{0s, 30s}, Case{5min, 300s}, Case{2s, 2s}}) {
    Config cfg = config_for(server);
    cfg.timeout = c.configured;
    auto client = connect(cfg);
    pb::GetAppResponse resp;
    const auto before = std::chrono::system_clock::now();
    auto ctx = client->new_context();
    ASSERT_TRUE(client->furnel().GetApp(ctx.get(), {}, &resp).ok());
    auto call = server.calls().back();
    ASSERT_TRUE(call.deadline);
    // gRPC sends the time-out coarsely and rounds it up (a few minutes go as
    // whole seconds), so the server's deadline may lie a second past ours.
    EXPECT_NEAR(std::chrono::duration<double>(*call.deadline - before).count(),
                std::chrono::duration<double>(c.want).count(), 2.0);
  }

  // A negative time-out fails at once, without reaching the server.
  Config cfg = config_for(server);
  // A negative time-out gives a deadline already past, so gRPC ends the call locally with
  // DEADLINE_EXCEEDED.
  cfg.timeout = -1s;
  auto client = connect(cfg);
  // Comparing the call count before and after shows nothing reached the server.
  const size_t seen = server.calls().size();
  pb::GetAppResponse resp;
  auto ctx = client->new_context();
  EXPECT_EQ(client->furnel().GetApp(ctx.get(), {}, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(server.calls().size(), seen);
}

TEST(ClientTest, FailuresMapToExitStatuses) {
  ComputeServer server;
  // The reply comes after 2 s while the client's time-out is 200 ms, so the call runs out of time.
  server.on("GetApp", Reply::json("{}").after(2s));
  pb::GetAppCodeResponse big;
  // One byte more than kMaxReceiveBytes of content alone, so the encoded reply is over the receive
  // limit.
  big.add_files()->set_content(std::string(kMaxReceiveBytes + 1, 'x'));
  server.on("GetAppCode", Reply::with(big));
  server.on("DeleteApp", Reply::error(grpc::StatusCode::NOT_FOUND, "app not found"));

  Config cfg = config_for(server);
  cfg.timeout = 200ms;
  auto client = connect(cfg);
  auto exit_status_of = [](const grpc::Status& st) {
    Error e = Printer(Format::Table, [](std::string_view) {}).output_error(rpc::status_error(st));
    return e.exit_status();
  };

  pb::GetAppResponse app;
  auto c1 = client->new_context();
  // A time-out maps to exit status 8; below, a too-large reply maps to 7, NOT_FOUND to 5 and a
  // port with no listener to 9.
  EXPECT_EQ(exit_status_of(client->furnel().GetApp(c1.get(), {}, &app)), 8) << "later than the time-out";

  pb::GetAppCodeResponse code;
  // A long fixed time-out, so only the size limit can fail this call.
  auto c2 = client->context(30s);
  grpc::Status st = client->furnel().GetAppCode(c2.get(), {}, &code);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(exit_status_of(st), 7);

  pb::DeleteAppResponse del;
  auto c3 = client->new_context();
  EXPECT_EQ(exit_status_of(client->furnel().DeleteApp(c3.get(), {}, &del)), 5);

  Config gone = cfg;
  gone.api_endpoint = "127.0.0.1:" + std::to_string(closed_port());
  // The longer time-out keeps the 200 ms deadline copied from cfg from ending the call before the
  // refused connection does.
  gone.timeout = 10s;
  auto unreachable = connect(gone);
  auto c4 = unreachable->new_context();
  EXPECT_EQ(exit_status_of(unreachable->furnel().GetApp(c4.get(), {}, &app)), 9) << "nothing listening";
  EXPECT_EQ(server.verify(), "");
}

TEST(ClientTest, HangingStreamEndsWhenTheClientCancels) {
  ComputeServer server;
  server.on("WatchExecution",
            Reply::stream({Frame::of_json(R"({"execution": {"status": "EXECUTION_STATUS_RUNNING"}})")})
                .then_hang());
  auto client = connect(config_for(server));
  auto ctx = client->context(1min);
  auto reader = client->furnel().WatchExecution(ctx.get(), {});
  pb::WatchExecutionResponse msg;
  ASSERT_TRUE(reader->Read(&msg));
  // The client cancels while the server still hangs: the next Read returns false and Finish
  // reports CANCELLED.
  ctx->TryCancel();
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The server learns of the cancellation asynchronously, so the test polls for up to about 2 s
  // (100 × 20 ms) before checking.
  for (int i = 0; i < 100 && !server.calls("WatchExecution")[0].cancelled; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.calls("WatchExecution")[0].cancelled);
}

}  // namespace
}  // namespace rz::furnel
