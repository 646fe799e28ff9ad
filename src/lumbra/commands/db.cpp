// `db`: the organisation's databases through the platform gateway, and the
// selection of one as the data plane of every later command.
#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>

#include "core/unified_config.h"
#include "core/yaml_util.h"
#include "lumbra/commands/commands.h"
#include "lumbra/commands/handler.h"
#include "lumbra/replies.h"
#include "rpc/grpc_channel.h"

namespace rz::lumbra {
namespace {

// Every db subcommand except test-grpc connects through run_connected with this layout. test-grpc
// dials the gateway address by its own rules in test_endpoint.
const Layout kGateway{.plane = Plane::Gateway};

// Filled by add_db_create from the single positional argument and --org. An empty org falls back
// to the configured organisation through org_id.
struct DbCreateOptions {
  std::string name;  // [name]
  std::string org;   // --org
};

struct DbListOptions {
  std::string org;  // --org
};

struct DbDropOptions {
  std::string id;  // [id]
};

struct DbUseOptions {
  std::string id;  // [id]
};

// --org when given, else the configured organisation.
std::string org_id(const Config& config, const std::string& org) { return org.empty() ? config.org_id : org; }

// Like the three helpers below, this builds one request and passes the call's result through
// checked. The db tests show both a failed RPC and a reply carrying a refusal message (for example
// "quota exceeded") ending as an error here.
Result<pb::AllocateDatabaseResponse> allocate_database(LumbraClient& c, const std::string& org,
                                                       const std::string& name) {
  pb::AllocateDatabaseRequest req;
  req.set_organization_id(org);
  req.set_name(name);
  return checked(c.call(c.lumbra(), &pb::LumbraService::Stub::AllocateDatabase, req));
}

Result<pb::ListServicesResponse> list_services(LumbraClient& c, const std::string& org) {
  pb::ListServicesRequest req;
  req.set_organization_id(org);
  return checked(c.call(c.lumbra(), &pb::LumbraService::Stub::ListServices, req));
}

// The reply is the shared message response. In json form its fields (success, message) are printed
// as they are, as the drop tests show.
Result<::tavri::common::MsgResp> delete_database(LumbraClient& c, const std::string& id) {
  pb::DeleteDatabaseRequest req;
  req.set_database_id(id);
  return checked(c.call(c.lumbra(), &pb::LumbraService::Stub::DeleteDatabase, req));
}

Result<pb::GetServiceAccessResponse> get_service_access(LumbraClient& c, const std::string& id) {
  pb::GetServiceAccessRequest req;
  req.set_service_id(id);
  return checked(c.call(c.lumbra(), &pb::LumbraService::Stub::GetServiceAccess, req));
}

// The value's name, or the number for one the schema does not declare.
std::string status_name(int value) {
  // FindValueByNumber gives null for a number the enum does not declare. For example, status 42 in
  // the list test prints as "42". A service with no status field reads as proto3's zero value,
  // which the tests show printed as CREATING.
  const auto* v = pb::ServiceStatus_descriptor()->FindValueByNumber(value);
  return v ? v->name() : std::to_string(value);
}

// The failure check comes before the json check, so a refused call never prints a reply. Fields of
// an absent database entry read as empty: the text form then prints "Database  created." and "ID:
// " with nothing filled in.
Status run_db_create(Tree& tree, const DbCreateOptions& o) {
  return run_connected(tree, kGateway, [&](Session& s) -> Status {
    auto reply = allocate_database(s.client, org_id(s.config, o.org), o.name);
    if (!reply) return s.p.failure("Failed to create database: " + reply.error().text());
    if (s.p.json()) return s.p.reply(*reply);
    return s.p.line("Database " + reply->database().service_name() +
                    " created.\nID: " + reply->database().service_id());
  });
}

Status run_db_list(Tree& tree, const DbListOptions& o) {
  return run_connected(tree, kGateway, [&](Session& s) -> Status {
    auto reply = list_services(s.client, org_id(s.config, o.org));
    if (!reply) return s.p.failure("Failed to list databases: " + reply.error().text());
    if (s.p.json()) return s.p.reply(*reply);
    // One row per service, in reply order. An empty services list prints only the header row.
    std::vector<std::vector<std::string>> rows;
    for (const pb::ServiceInfo& svc : reply->services()) {
      rows.push_back({svc.service_id(), svc.service_name(), status_name(svc.service_status()), svc.drn()});
    }
    return s.p.table({"ID", "Name", "Status", "DRN"}, rows);
  });
}

Status run_db_drop(Tree& tree, const DbDropOptions& o) {
  return run_connected(tree, kGateway, [&](Session& s) -> Status {
    auto reply = delete_database(s.client, o.id);
    if (!reply) return s.p.failure("Failed to drop database: " + reply.error().text());
    if (s.p.json()) return s.p.reply(*reply);
    // The message echoes the requested id, not anything from the reply, so it reads the same
    // whatever the reply holds besides success.
    return s.p.line("Database " + o.id + " dropped.");
  });
}

// Where the data plane of a selected database is.
struct Selection {
  std::string host;
  // Used when the access entry has no port, or when there is no access entry at all.
  int64_t port = 443;
  std::string db_name;
};

// The first access entry, by presence: an absent port is 443, an absent
// database name the service id.
Selection selection_of(const pb::GetServiceAccessResponse& reply, const std::string& id) {
  // db_name starts as the service id, so an empty access list still yields a usable selection:
  // empty host, port 443, db_name the id.
  Selection sel{.db_name = id};
  if (reply.access_size() == 0) return sel;
  const pb::ServiceAccess& a = reply.access(0);
  sel.host = a.endpoint();
  // Presence, not value, decides. A reply with port 0 and dbName "" keeps 0 and the empty name, as
  // a test shows. An absent port stays 443.
  if (a.has_port()) sel.port = a.port();
  if (a.has_db_name()) sel.db_name = a.db_name();
  return sel;
}

// Rewrites host, port, db_name and service_name of section lumbra of the
// unified document, keeping everything else. A document that exists but
// could not be read, or does not hold a mapping, is refused rather than
// replaced: its other sections (the login among them) would be lost.
Status save_selection(const Selection& sel, const std::string& id) {
  // The edit runs on the document update_config loads. Returning an error refuses the change, and
  // the tests show the file then left byte for byte as it was.
  auto edit = [&](unified::Document& doc) -> Result<unified::Edit> {
    if (doc.state == unified::FileState::Unreadable) return Error(doc.path + " cannot be read");
    if (doc.state == unified::FileState::Invalid) return Error(doc.path + " does not hold a YAML mapping");
    YAML::Node section = yaml::get_map(doc.root, unified::kLumbra);
    if (!section.IsDefined()) {
      // Absent, null, a text or a list: nothing of it can be kept.
      section = yaml::mapping();
      // The fresh mapping is attached before its keys are set. The tests with a null, scalar or
      // list section show the keys set below landing in the document.
      unified::set_key(doc.root, unified::kLumbra, section);
    }
    // Only these four keys change. Others in the section, such as gateway_host, survive, as the
    // "login with other sections" test shows.
    unified::set_key(section, unified::kHost, yaml::text(sel.host));
    unified::set_key(section, unified::kPort, yaml::integer(sel.port));
    unified::set_key(section, unified::kDbName, yaml::text(sel.db_name));
    // service_name always records the id the user passed. db_name may differ from it when the
    // access entry names a database.
    unified::set_key(section, unified::kServiceName, yaml::text(id));
    return unified::Edit::Write;
  };
  // The tests show nested keys rewritten with four spaces even where the file used two, and keys
  // and sections written in sorted order.
  return unified::update_config(edit, {.indent = 4});
}

Status run_db_use(Tree& tree, const DbUseOptions& o) {
  return run_connected(tree, kGateway, [&](Session& s) -> Status {
    // Order: fetch the access entry, save the selection, then print. A failed fetch returns before
    // save_selection, so the document is not touched.
    auto reply = get_service_access(s.client, o.id);
    if (!reply) return s.p.failure("Failed to get database access: " + reply.error().text());
    const Selection sel = selection_of(*reply, o.id);
    // A Status that holds a value is an error. Its text becomes the failure message, and nothing
    // is printed as success.
    if (Status err = save_selection(sel, o.id)) {
      return s.p.failure("Failed to save database context: " + err->text());
    }
    // The json form prints the raw access reply, not the selection. It is printed only after the
    // save succeeded.
    if (s.p.json()) return s.p.reply(*reply);
    return s.p.line("Switched to database '" + o.id + "' at endpoint " + sel.host + ":" +
                    std::to_string(sel.port));
  });
}

// The connectivity test dials on its own terms: a scheme names the
// transport and, when no port follows, the port; a bare address is TLS only
// when it ends with ":443".
Endpoint test_endpoint(std::string_view address) {
  auto strip = [&](std::string_view scheme, const char* port, rpc::Transport t) -> std::optional<Endpoint> {
    if (address.substr(0, scheme.size()) != scheme) return std::nullopt;
    std::string rest(address.substr(scheme.size()));
    return Endpoint{.target = names_port(rest) ? rest : rest + port, .transport = t};
  };
  if (auto e = strip("https://", ":443", rpc::Transport::Tls)) return *e;
  if (auto e = strip("http://", ":80", rpc::Transport::Plaintext)) return *e;
  // Only a literal ":443" suffix selects TLS. "gw:443" dials TLS, while "gw:8443" ends in "8443"
  // and dials plaintext.
  const bool tls = address.size() >= 4 && address.substr(address.size() - 4) == ":443";
  return {.target = std::string(address), .transport = tls ? rpc::Transport::Tls : rpc::Transport::Plaintext};
}

Result<pb::ListServicesResponse> test_list_services(const Endpoint& e, const Config& config) {
  // Always "Bearer " and the token as stored, nothing else.
  const std::string authorization = "Bearer " + config.token;
  // Checked before any dialing, so an unsendable token fails without a connection attempt.
  if (!rpc::is_legal_metadata_value(authorization)) {
    return Error("invalid token: it contains characters that cannot be sent as gRPC metadata");
  }
  auto channel = rpc::make_channel(e.target, {.transport = e.transport});
  // This "dial: " prefix is what run_db_test_grpc tests for to choose its message. The two must
  // change together.
  if (!channel) return Error::wrap("dial: ", channel.error());
  auto stub = rpc::kept_stub<pb::LumbraService>(*channel);
  pb::ListServicesRequest req;
  req.set_organization_id(config.org_id);
  pb::ListServicesResponse reply;
  // Only authorization is attached. Unlike calls made through run_connected, no x-org-name or
  // dbname header travels, as the test-grpc test checks.
  auto ctx = rpc::make_context({{"authorization", authorization}}, std::nullopt);
  grpc::Status st = stub->ListServices(ctx.get(), req, &reply);
  if (!st.ok()) return rpc::status_error(st);
  return reply;
}

Status run_db_test_grpc(Tree& tree) {
  (void)tree.settings.InitConfig();
  const Config& config = tree.settings.config();
  // No json form: the lines are the test's report.
  const Printer p(Format::Table, tree.seams.err);
  const Endpoint e = test_endpoint(config.gateway_host);
  (void)p.line("Dialing Gateway via gRPC at " + e.target + "...");
  auto reply = test_list_services(e, config);
  if (!reply) {
    // rfind with position 0 is a prefix test. substr(6) then drops the six characters of "dial: ",
    // leaving the channel's own error text.
    const bool dial = reply.error().text().rfind("dial: ", 0) == 0;
    return p.failure(dial ? "Failed to dial gateway gRPC: " + reply.error().text().substr(6)
                          : "gRPC ListServices failed: " + reply.error().text());
  }
  (void)p.line("Successfully called ListServices via Gateway gRPC!");
  // One line per service after the success line. None are printed for an empty list.
  for (const pb::ServiceInfo& svc : reply->services()) {
    (void)p.line(" - ID: " + svc.service_id() + ", Name: " + svc.service_name());
  }
  return {};
}

void add_db_create(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("create [name]", "Create a new database"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& org = cmd.flags().add_string("org", 0, "", "Organization ID");
  // The flag is captured by reference and read when the command runs, after parsing has filled it.
  // The tree pointer is copied into the lambda.
  cmd.run = [tree, &org](cli::Command&, const cli::Args& args) {
    return run_db_create(*tree, {.name = args[0], .org = org.as_string()});
  };
}

void add_db_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List all databases"));
  // Extra words are accepted and ignored: the list test passes "extra words" and still lists
  // normally.
  cmd.args = cli::arbitrary_args();
  const cli::Flag& org = cmd.flags().add_string("org", 0, "", "Organization ID");
  cmd.run = [tree, &org](cli::Command&, const cli::Args&) {
    return run_db_list(*tree, {.org = org.as_string()});
  };
}

void add_db_drop(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("drop [id]", "Drop a database"));
  // "db drop" without an id is rejected with "accepts 1 arg(s), received 0" before the gateway is
  // called, as a test checks.
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_db_drop(*tree, {.id = args[0]}); };
}

void add_db_use(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("use [id]", "Switch context to a database and fetch its endpoint"));
  cmd.args = cli::exact_args(1);
  // Accepted for symmetry with create and list; the access request has no
  // organisation.
  cmd.flags().add_string("org", 0, "", "Organization ID");
  // The parsed --org value is never read here.
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_db_use(*tree, {.id = args[0]}); };
}

void add_db_test_grpc(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("test-grpc", "Test gRPC connection to the Gateway to list DBs"));
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree](cli::Command&, const cli::Args&) { return run_db_test_grpc(*tree); };
}

}  // namespace

// "db" given alone prints this group's help with status 0 and no banner, as the arguments test
// checks.
void add_db(cli::Command& root, const TreePtr& tree) {
  auto& group = root.add(std::make_unique<cli::Command>("db", "Manage databases via the Tavri Gateway"));
  add_db_create(group, tree);
  add_db_list(group, tree);
  add_db_drop(group, tree);
  add_db_use(group, tree);
  add_db_test_grpc(group, tree);
}

}  // namespace rz::lumbra
