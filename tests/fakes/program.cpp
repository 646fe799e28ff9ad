/*
 * Wraps GrpcServer as a command-line program. It parses flags, blocks SIGTERM and SIGINT, starts
 * the server with TLS when a certificate is given, and loads scripted replies. It then prints the
 * port and waits for a stop signal. After shutdown it can write every recorded call as JSON lines.
 * The signal mask must be set before the server is built, so that gRPC's threads inherit it and
 * only sigwait takes the signal.
 */
#include "tests/fakes/program.h"

#include <grpcpp/security/server_credentials.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/fakes/grpc_server.h"

namespace rz::fakes {
namespace {

using nlohmann::json;

std::string g_name;  // the program's name, for its messages

// Reads the whole file in binary; an unreadable file ends the process with status 2.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << g_name << ": cannot read " << path << "\n";
    std::exit(2);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A "reply" becomes the first frame and "frames" are appended after it in order. Missing fields
// fall back to status code 0 (OK), no delay and no hang.
Reply reply_of(const json& entry) {
  Reply r;
  if (entry.contains("reply")) r.frames.push_back(Frame::of_json(entry["reply"].dump()));
  if (entry.contains("frames")) {
    for (const auto& f : entry["frames"]) {
      Frame frame = Frame::of_json(f.value("reply", json::object()).dump(),
                                   std::chrono::milliseconds(f.value("delay_ms", 0)));
      if (f.contains("gate")) frame.after_gate(Gate::file(f.value("gate", "")));
      // repeat defaults to 1, so a frame is sent once.
      frame.times(f.value("repeat", size_t{1}));
      r.frames.push_back(std::move(frame));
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

int run_fake_program(int argc, char** argv, const std::string& name, std::vector<std::string> services) {
  g_name = name;
  std::string address = "127.0.0.1:0", script, record, cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument; a flag given last with no value exits with status 2.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << g_name + ": " << a << " needs a value\n";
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
  // Blocks the signals on the main thread while it is still the only thread.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  GrpcServer::Options options;
  options.services = std::move(services);
  options.address = address;
  // The key path is read only alongside a certificate.
  if (!cert.empty()) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({slurp(key), slurp(cert)});
    options.credentials = grpc::SslServerCredentials(ssl);
  }
  GrpcServer server(options);
  if (!server.ok()) {
    std::cerr << "fake-compute-server: cannot listen on " << address << "\n";
    return 1;
  }

  if (!script.empty()) {
    // With exceptions off, bad JSON parses to a discarded value, which is checked next.
    json doc = json::parse(slurp(script), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      std::cerr << g_name + ": " << script << " is not a JSON object\n";
      return 2;
    }
    for (const auto& entry : doc.value("replies", json::array())) {
      const std::string method = entry.value("method", "");
      // Entries register in file order, with "always" choosing always() over on().
      if (entry.value("always", false)) {
        server.always(method, reply_of(entry));
      } else {
        server.on(method, reply_of(entry));
      }
    }
  }

  // std::endl flushes, so a parent process reading the pipe gets the port at once.
  std::cout << server.port() << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  server.shutdown();

  // Written after shutdown, so that no call is still arriving. Metadata values are grouped into an
  // array per key.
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

}  // namespace rz::fakes
