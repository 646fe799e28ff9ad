#pragma once
// A certificate authority made for one test (by the openssl program), with a
// server certificate for 127.0.0.1 and localhost that it signed. TLS tests serve with the
// server's pair and trust the authority through its file:
//
//   test::TestAuthority pki;
//   ASSERT_TRUE(pki.ok());
//   ssl.pem_key_cert_pairs.push_back({pki.server_key(), pki.server_cert()});
//   ScopedEnv roots("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", pki.ca_file());
#include <string>

#include "tests/support/scoped.h"

namespace rz::test {

class TestAuthority {
 public:
  // `name` is the authority's subject (its common name): authorities that
  // one trust store holds side by side need names of their own.
  explicit TestAuthority(const std::string& name = "Test Authority");

  // False when openssl failed (the files are then missing).
  bool ok() const { return ok_; }
  std::string ca_file() const { return dir_.file("ca.pem"); }
  std::string server_cert() const;
  std::string server_key() const;
  // The authority's subject hash (`openssl x509 -hash`), which names its
  // link in a hashed folder of certificates ("<hash>.0").
  std::string subject_hash() const;

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace rz::test
