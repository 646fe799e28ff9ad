#include "core/platform.h"

#include <cstdlib>

namespace rz::platform {
namespace {
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? std::string(v) : std::string(fallback);
}
}  // namespace

std::string auth_url() { return env_or("TAVRI_AUTH_URL", kDefaultAuthUrl); }
std::string gateway() { return env_or("TAVRI_GATEWAY", kDefaultGateway); }

}  // namespace rz::platform
