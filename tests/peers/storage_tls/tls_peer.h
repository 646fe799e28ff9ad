#pragma once
// What the tests of this folder share: a trust store of the tests' own as
// the system's, for this process and its children alone (a mount namespace
// of their own in which a folder is bound over the one libcurl, as Debian
// builds it, reads: its bundle file holds the test's authority, and a second
// authority is there only as a hashed link, as c_rehash leaves one), so the
// program verifies a test server as it would any other; the server's
// certificate and key in files; the Node programs of this folder, from ctest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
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
    constexpr const char* kTrustFolder = "/etc/ssl/certs";
    authority_ = new TestAuthority();
    hashed_authority_ = new TestAuthority("Hashed Test Authority");
    if (!authority_->ok() || !hashed_authority_->ok() || hashed_authority_->subject_hash().empty()) {
      setup_error_ = "openssl could not make the test authorities";
      return;
    }
    trust_ = new TempDir();
    trust_->write("ca-certificates.crt", read_file(authority_->ca_file()).value_or(""));
    trust_->write("hashed.pem", read_file(hashed_authority_->ca_file()).value_or(""));
    if (::symlink("hashed.pem", trust_->file(hashed_authority_->subject_hash() + ".0").c_str()) != 0) {
      setup_error_ = std::string("cannot link the hashed authority: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      no_namespace_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(trust_->path().c_str(), kTrustFolder, nullptr, MS_BIND, nullptr) != 0) {
      setup_error_ =
          std::string("cannot put the test trust store at ") + kTrustFolder + ": " + std::strerror(errno);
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

  // In the trust store's bundle file.
  static inline TestAuthority* authority_ = nullptr;
  // In the trust store's folder alone, as a hashed link.
  static inline TestAuthority* hashed_authority_ = nullptr;
  static inline TempDir* trust_ = nullptr;
  static inline std::string setup_error_;
  static inline std::string no_namespace_;
  TempDir files_;
  std::string cert_, key_;  // a server's, signed by authority_
};

// A Node program of this folder, started with `args`, on a port the kernel
// picked (it prints "PORT <n>" first), its standard output kept in a file;
// killed when the object dies.
class NodePeer {
 public:
  NodePeer(const std::string& script, const std::vector<std::string>& args) {
    using namespace std::chrono_literals;
    const std::string out = dir_.file("out");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      why_ = std::string("cannot make its output file: ") + std::strerror(errno);
      return;
    }
    std::vector<std::string> argv{env_or_empty("RZ_NODE"),
                                  env_or_empty("RZ_STORAGE_TLS_PEER_DIR") + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = proc::spawn(argv, {.in = proc::Stream::DevNull, .out_fd = fd});
    ::close(fd);
    if (!pid) {
      why_ = pid.error().text();
      return;
    }
    pid_ = *pid;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      const std::string text = output();
      if (text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos) {
        port_ = std::stoi(text.substr(5));
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    why_ = script + " did not report its port (it printed \"" + output() + "\")";
  }
  ~NodePeer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)proc::wait(pid_);
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // Empty while it runs.
  const std::string& why_not_running() const { return why_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // What it printed so far.
  std::string output() const { return read_file(dir_.file("out")).value_or(""); }
  // The rest of each line it printed that starts with `word` (and a blank,
  // if more follows), in order.
  std::vector<std::string> lines(const std::string& word) const {
    std::vector<std::string> out;
    const std::string text = output();
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = text.substr(at, end - at);
      if (line == word) out.emplace_back();
      if (line.rfind(word + " ", 0) == 0) out.push_back(line.substr(word.size() + 1));
    }
    return out;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string why_;
};

}  // namespace rz::test
