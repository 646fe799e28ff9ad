#pragma once
// What the tests of this folder share: the test's authority as the system's
// only trusted one, for this process and its children alone (a mount
// namespace of their own in which its file is bound over the trust store
// libcurl, as Debian builds it, reads), so the program verifies a test
// server as it would any other; the server's certificate and key in files;
// and the Node program and this folder, from ctest.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/pki.h"
#include "tests/support/scoped.h"

namespace rz::test {

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class TlsPeerTest : public testing::Test {
 protected:
  // Once per process, before any thread starts (unshare refuses a process
  // with several).
  static void SetUpTestSuite() {
    constexpr const char* kTrustStore = "/etc/ssl/certs/ca-certificates.crt";
    authority_ = new TestAuthority();
    if (!authority_->ok()) {
      setup_error_ = "openssl could not make the test authority";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      no_namespace_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(authority_->ca_file().c_str(), kTrustStore, nullptr, MS_BIND, nullptr) != 0) {
      setup_error_ =
          std::string("cannot put the test authority at ") + kTrustStore + ": " + std::strerror(errno);
    }
  }

  // Skips the test where there is no namespace of our own.
  void SetUp() override {
    ASSERT_EQ(setup_error_, "");
    if (!no_namespace_.empty()) GTEST_SKIP() << no_namespace_ << ": TLS tests skipped";
    ASSERT_NE(env_or_empty("RZ_NODE"), "")
        << "RZ_NODE is not set (run through ctest; Node 20 must be installed)";
    ASSERT_NE(env_or_empty("RZ_STORAGE_TLS_PEER_DIR"), "")
        << "RZ_STORAGE_TLS_PEER_DIR is not set (run through ctest)";
    cert_ = files_.write("srv.pem", authority_->server_cert());
    key_ = files_.write("srv.key", authority_->server_key(), 0600);
  }

  static inline TestAuthority* authority_ = nullptr;
  static inline std::string setup_error_;
  static inline std::string no_namespace_;
  TempDir files_;
  std::string cert_, key_;
};

}  // namespace rz::test
