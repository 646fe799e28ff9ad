/*
 * Builds the storage client: the connection gets the endpoint with a default scheme added, and the
 * call context is created either without a deadline or with one derived from the given budget.
 */
#include "qorb/client.h"

namespace rz::qorb {

std::string transport_endpoint(std::string_view api_endpoint) {
  if (api_endpoint.rfind("http://", 0) == 0 || api_endpoint.rfind("https://", 0) == 0) {
    return std::string(api_endpoint);
  }
  return "https://" + std::string(api_endpoint);
}

// conn_ reads config_ after the move into it; this works because config_ is declared before conn_,
// and members are initialised in declaration order.
Client::Client(Config config)
    : config_(std::move(config)),
      call_(std::make_unique<rpc::UnaryCallContext>()),
      conn_(transport_endpoint(config_.api_endpoint), config_.token, config_.org) {}

// Delegates to the other constructor, then replaces its deadline-free call context with one that
// expires budget from now.
Client::Client(Config config, std::chrono::nanoseconds budget) : Client(std::move(config)) {
  set_budget(budget);
}

}  // namespace rz::qorb
