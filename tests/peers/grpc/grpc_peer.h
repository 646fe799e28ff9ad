#pragma once
// The Node gRPC peer (server.js beside this file) as a test fixture: starts
// it with a script, hands out a channel to it, and reads back what it
// received. See server.js for the script and log formats.
//
//   std::string error;
//   auto peer = GrpcPeer::start(script, &error);
//   ASSERT_TRUE(peer) << error;
//   auto stub = tavri::furnel::v1::BuildService::NewStub(peer->channel());
//   ... call ...
//   auto call = peer->next_call();  // {"method": ..., "requests": [...], ...}
//   EXPECT_THAT(peer->finish(&error), IsEmpty()) << error;  // no unused answers
//
// Locations (CTest sets them; the fallbacks serve a test run by hand):
// RZ_GRPC_PEER_DIR (this folder, with node_modules from `npm ci`),
// RZ_PROTO_DIR (the schema root), RZ_NODE (the node program).
// Header-only, so a test file is all a new peer test needs.
#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "tests/support/scoped.h"

namespace rz::test {

class GrpcPeer {
 public:
  // Starts the peer with `script` ({"files": [...], "methods": {...}}) and
  // waits until it listens. Returns nullptr and sets *error when node, its
  // packages or the schemas cannot be loaded; the error names the fix.
  static std::unique_ptr<GrpcPeer> start(const nlohmann::json& script, std::string* error) {
    std::unique_ptr<GrpcPeer> peer(new GrpcPeer());
    if (!peer->launch(script, error)) return nullptr;
    return peer;
  }

  ~GrpcPeer() {
    if (in_fd_ >= 0) ::close(in_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)rz::proc::wait(pid_);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  GrpcPeer(const GrpcPeer&) = delete;
  GrpcPeer& operator=(const GrpcPeer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }

  // A new plaintext channel to the peer.
  std::shared_ptr<grpc::Channel> channel() const {
    return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
  }

  // The next call the peer logged; nullopt when none arrives within
  // `timeout` or the peer has ended.
  std::optional<nlohmann::json> next_call(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto line = read_line(timeout);
    if (!line) return std::nullopt;
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_discarded() || !j.contains("method")) return std::nullopt;
    return j;
  }

  // Ends the peer and returns the methods whose scripted answers no call
  // used. Calls not yet read with next_call() are skipped. Sets *error when
  // the peer does not end cleanly.
  std::vector<std::string> finish(std::string* error) {
    std::vector<std::string> unused;
    ::close(in_fd_);
    in_fd_ = -1;
    bool seen = false;
    while (auto line = read_line(std::chrono::seconds(10))) {
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (!j.is_discarded() && j.contains("unused")) {
        seen = true;
        for (const auto& m : j["unused"]) unused.push_back(m.get<std::string>());
      }
    }
    auto status = rz::proc::wait(pid_);
    pid_ = -1;
    if (!seen || !status.ok() || *status != 0) {
      *error = "the gRPC peer did not end cleanly; its standard error:\n" + stderr_text();
    }
    return unused;
  }

  // What the peer wrote on standard error so far.
  std::string stderr_text() const { return read_file(err_path_).value_or(""); }

 private:
  GrpcPeer() = default;

  static std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
  }

  bool launch(const nlohmann::json& script, std::string* error) {
    const std::string source = env_or("RZ_SOURCE_DIR", ".");
    const std::string dir = env_or("RZ_GRPC_PEER_DIR", source + "/tests/peers/grpc");
    const std::string protos = env_or("RZ_PROTO_DIR", source + "/proto");
    const std::string node = env_or("RZ_NODE", "node");
    struct stat st;
    if (::stat((dir + "/node_modules/@grpc/grpc-js/package.json").c_str(), &st) != 0 ||
        ::stat((dir + "/node_modules/@grpc/proto-loader/package.json").c_str(), &st) != 0) {
      *error = "the Node packages of the gRPC peer are missing in " + dir +
               "/node_modules: run scripts/install-deps (npm ci in that folder)";
      return false;
    }
    const std::string script_path = tmp_.write("script.json", script.dump());
    err_path_ = tmp_.file("stderr.txt");

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      *error = "pipe failed";
      return false;
    }
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    rz::proc::SpawnOptions options;
    options.in_fd = in[0];
    options.out_fd = out[1];
    options.err_fd = err;
    auto pid = rz::proc::spawn({node, dir + "/server.js", protos, script_path}, options);
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    in_fd_ = in[1];
    out_fd_ = out[0];
    if (!pid.ok()) {
      *error = pid.error().text();
      return false;
    }
    pid_ = *pid;

    auto line = read_line(std::chrono::seconds(30));
    auto j = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
    if (!line || j.is_discarded() || !j.contains("port")) {
      *error = "the gRPC peer did not start; its standard error:\n" + stderr_text();
      return false;
    }
    address_ = "127.0.0.1:" + std::to_string(j["port"].get<int>());
    return true;
  }

  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (out_fd_ < 0) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  TempDir tmp_{"rz-grpc-peer-"};
  std::string err_path_;
  std::string address_;
  std::string buffer_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
};

// A call context with a deadline, so a stuck peer fails the call instead of
// hanging the test.
inline std::unique_ptr<grpc::ClientContext> PeerContext(
    std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  return ctx;
}

// A message in the form a script gives replies in (proto field names, bytes
// as base64), for replies built with our own types.
template <typename M>
nlohmann::json ToPeerJson(const M& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string text;
  auto status = google::protobuf::util::MessageToJsonString(message, &text, options);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return nlohmann::json::parse(text, nullptr, false);
}

// Reads a request as the peer logged it into `out`. The extra "<oneof>":
// "<member>" keys of the log are not fields, so unknown keys are skipped.
template <typename M>
::testing::AssertionResult FromPeerJson(const nlohmann::json& logged, M* out) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  auto status = google::protobuf::util::JsonStringToMessage(logged.dump(), out, options);
  if (!status.ok()) {
    return ::testing::AssertionFailure() << status.ToString() << " in " << logged.dump();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace rz::test
