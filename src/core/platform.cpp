#include "core/platform.h"

#include "core/env.h"

namespace rz::platform {
std::string auth_url() { return env::get_or("TAVRI_AUTH_URL", kDefaultAuthUrl); }
std::string gateway() { return env::get_or("TAVRI_GATEWAY", kDefaultGateway); }

}  // namespace rz::platform
