/*
 * Gathers this run's resolved endpoint, token and organisation into a Config and builds a client
 * using the run's timeout.
 */
#include "qorb/tree.h"

namespace rz::qorb {

Config Tree::config() const {
  return Config{.api_endpoint = settings.api_endpoint(), .token = settings.token(), .org = settings.org()};
}

std::unique_ptr<Client> Tree::new_client() const {
  return std::make_unique<Client>(config(), settings.timeout());
}

}  // namespace rz::qorb
