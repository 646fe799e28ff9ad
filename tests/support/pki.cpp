/*
 * Builds the authority in the constructor by running one chain of openssl commands in a temporary
 * folder, and the getters then read the files it left there. The files are a self-signed P-256
 * authority, its subject hash, and a server certificate carrying ext.cnf's addresses.
 */
#include "tests/support/pki.h"

#include <cstdlib>

namespace rz::test {

TestAuthority::TestAuthority(const std::string& name) {
  const std::string d = dir_.path();
  dir_.write("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  const std::string script =
      "cd '" + d +
      "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-subj '/CN=" +
      name +
      "' -days 1 && "
      "openssl x509 -hash -noout -in ca.pem > ca.hash && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr "
      "-subj '/CN=127.0.0.1' && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 "
      "-extfile ext.cnf";
  // The && chain stops at the first failing command, so ok_ is true only when every step exited 0;
  // all output is discarded.
  ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

std::string TestAuthority::server_cert() const { return read_file(dir_.file("srv.pem")).value_or(""); }
std::string TestAuthority::server_key() const { return read_file(dir_.file("srv.key")).value_or(""); }

std::string TestAuthority::subject_hash() const {
  std::string hash = read_file(dir_.file("ca.hash")).value_or("");
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;
}

}  // namespace rz::test
