#pragma once
// The one layout every connected handler of the vector tree follows: load
// the settings (an error is not shown: the command goes on with what was
// loaded), choose the database, open one connection, run the body, and
// close the connection when the body returns, whatever it returns.
#include <functional>
#include <string>

#include "core/error.h"
#include "lumbra/tree.h"

namespace rz::lumbra {

// Which endpoint a handler talks to.
enum class Plane {
  Gateway,  // lumbra.gateway_host; the database name is always empty
  Data,     // the Milvus endpoint of the selected database
};

// The database a data-plane handler works on.
enum class DbChoice {
  FlagOrDefault,  // the --db flag, else the configured one, else "default"
  Configured,     // the configured one as it is, possibly empty
};

struct Session {
  const Printer& p;
  const Config& config;
  LumbraClient& client;
  const std::string& db;  // the chosen database ("" on the gateway)
};

struct Layout {
  Plane plane = Plane::Data;
  DbChoice db = DbChoice::FlagOrDefault;
  std::string db_flag;  // the command's --db, when it has one
  // The failure line of a connection that cannot be opened, from its error
  // text; empty: "Connection error: %v" or "Error connecting to gateway: %v".
  std::function<std::string(const std::string&)> connect_failure;
};

// The database of `layout` under `config`.
std::string choose_db(const Layout& layout, const Config& config);

// Runs `body` on a fresh connection laid out as above; its status is the
// handler's.
Status run_connected(Tree& tree, const Layout& layout, const std::function<Status(Session&)>& body);

}  // namespace rz::lumbra
