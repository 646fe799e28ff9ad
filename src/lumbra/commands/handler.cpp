#include "lumbra/commands/handler.h"

namespace rz::lumbra {

std::string choose_db(const Layout& layout, const Config& config) {
  if (layout.plane == Plane::Gateway) return "";
  if (layout.db == DbChoice::Configured) return config.db_name;
  if (!layout.db_flag.empty()) return layout.db_flag;
  if (!config.db_name.empty()) return config.db_name;
  return "default";
}

Status run_connected(Tree& tree, const Layout& layout, const std::function<Status(Session&)>& body) {
  // A settings failure is not shown: what could be loaded serves.
  (void)tree.settings.InitConfig();
  const Config& config = tree.settings.config();
  const Printer p = tree.printer();
  const std::string db = choose_db(layout, config);
  const bool gateway = layout.plane == Plane::Gateway;
  auto client = tree.connect(gateway ? config.gateway_host : config.GetAddress(), db);
  if (!client) {
    const std::string why = client.error().text();
    if (layout.connect_failure) return p.failure(layout.connect_failure(why));
    return p.failure((gateway ? "Error connecting to gateway: " : "Connection error: ") + why);
  }
  // The client closes its channel when it goes out of scope, on every path.
  Session s{.p = p, .config = config, .client = **client, .db = db};
  return body(s);
}

}  // namespace rz::lumbra
