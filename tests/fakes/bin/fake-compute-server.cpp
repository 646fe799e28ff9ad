// The fake compute gateway as a program, for tests written in other
// languages or driving the built binary from outside.
//
//   fake-compute-server [--address HOST:PORT] [--script FILE] [--record FILE]
//                       [--tls-cert PEM --tls-key PEM]
//
// Prints the port it listens on and a newline on standard output, then
// serves until SIGTERM or SIGINT. --record writes every call received, one
// JSON object per line ({"method", "metadata", "requests"}), when it stops.
//
// Script (JSON):
//   {"replies": [
//     {"method": "GetApp", "reply": {"app": {"id": "a1"}}},
//     {"method": "DeleteApp", "status": {"code": 5, "message": "app not found"}, "delay_ms": 50},
//     {"method": "Invoke", "frames": [{"reply": {...}, "delay_ms": 10}], "hang": true},
//     {"method": "ListApps", "always": true, "reply": {"apps": []}}
//   ]}
#include <grpcpp/security/server_credentials.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/fakes/compute_server.h"

namespace {

using nlohmann::json;
using rz::fakes::ComputeServer;
using rz::fakes::Frame;
using rz::fakes::Reply;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "fake-compute-server: cannot read " << path << "\n";
    std::exit(2);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Reply reply_of(const json& entry) {
  Reply r;
  if (entry.contains("reply")) r.frames.push_back(Frame::of_json(entry["reply"].dump()));
  if (entry.contains("frames")) {
    for (const auto& f : entry["frames"]) {
      r.frames.push_back(Frame::of_json(f.value("reply", json::object()).dump(),
                                        std::chrono::milliseconds(f.value("delay_ms", 0))));
    }
  }
  if (entry.contains("status")) {
    const auto& st = entry["status"];
    r.status = grpc::Status(static_cast<grpc::StatusCode>(st.value("code", 0)), st.value("message", ""));
  }
  r.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
  r.hang = entry.value("hang", false);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:0", script, record, cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake-compute-server: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--address") {
      address = next();
    } else if (a == "--script") {
      script = next();
    } else if (a == "--record") {
      record = next();
    } else if (a == "--tls-cert") {
      cert = next();
    } else if (a == "--tls-key") {
      key = next();
    } else {
      std::cerr << "fake-compute-server: unknown argument " << a << "\n";
      return 2;
    }
  }

  // Block the stop signals before gRPC starts its threads, then wait for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ComputeServer::Options options;
  options.address = address;
  if (!cert.empty()) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({slurp(key), slurp(cert)});
    options.credentials = grpc::SslServerCredentials(ssl);
  }
  ComputeServer server(options);
  if (!server.ok()) {
    std::cerr << "fake-compute-server: cannot listen on " << address << "\n";
    return 1;
  }

  if (!script.empty()) {
    json doc = json::parse(slurp(script), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      std::cerr << "fake-compute-server: " << script << " is not a JSON object\n";
      return 2;
    }
    for (const auto& entry : doc.value("replies", json::array())) {
      const std::string method = entry.value("method", "");
      if (entry.value("always", false)) {
        server.always(method, reply_of(entry));
      } else {
        server.on(method, reply_of(entry));
      }
    }
  }

  std::cout << server.port() << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  server.shutdown();

  if (!record.empty()) {
    std::ofstream out(record, std::ios::binary | std::ios::trunc);
    for (const auto& call : server.calls()) {
      json md = json::object();
      for (const auto& [k, v] : call.metadata) md[k].push_back(v);
      json reqs = json::array();
      for (const auto& r : call.requests_json) reqs.push_back(json::parse(r, nullptr, false));
      out << json{{"method", call.method}, {"metadata", md}, {"requests", reqs}}.dump() << "\n";
    }
  }
  return 0;
}
