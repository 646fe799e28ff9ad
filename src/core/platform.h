#pragma once
// Built-in addresses of the platform. Each can be overridden: the identity
// provider by TAVRI_AUTH_URL, the gateway by TAVRI_GATEWAY (and each tree's
// own endpoint settings). And what the machine gives this process.
#include <string>

namespace rz::platform {

inline constexpr const char* kDefaultAuthUrl = "https://auth.tavri.cloud";
inline constexpr const char* kDefaultGateway = "api.tavri.cloud:443";

// The identity provider's base URL: TAVRI_AUTH_URL when set and non-empty,
// else the built-in one.
std::string auth_url();
// The gateway endpoint "host:port": TAVRI_GATEWAY when set and non-empty,
// else the built-in one.
std::string gateway();

// The CPUs this process may run on (its affinity mask, as `taskset` or a
// container's cpuset narrows it), at least 1; all the machine's when the
// mask cannot be read.
unsigned usable_cpus();

}  // namespace rz::platform
