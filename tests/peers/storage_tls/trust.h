#pragma once
// The test authority as the system's only trusted one, for this process and
// its children alone: a mount namespace of their own in which its file is
// bound over the trust store libcurl (as Debian builds it) reads, so the
// program verifies a test server as it would any other.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/pki.h"

namespace rz::test {

struct Trust {
  std::string setup_error;   // a fault of the test's setup
  std::string no_namespace;  // why this system gives no mount namespace (tests skip)
};

// Once per process, before any thread starts (unshare refuses a process
// with several).
inline Trust trust_only(const TestAuthority& authority) {
  constexpr const char* kTrustStore = "/etc/ssl/certs/ca-certificates.crt";
  if (!authority.ok()) return {"openssl could not make the test authority", ""};
  if (::unshare(CLONE_NEWNS) != 0)
    return {"", std::string("no mount namespace of our own: ") + std::strerror(errno)};
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(authority.ca_file().c_str(), kTrustStore, nullptr, MS_BIND, nullptr) != 0) {
    return {std::string("cannot put the test authority at ") + kTrustStore + ": " + std::strerror(errno), ""};
  }
  return {};
}

}  // namespace rz::test
