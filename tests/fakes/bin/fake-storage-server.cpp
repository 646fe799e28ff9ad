// The fake storage API as a program, for benchmarks and tests that drive
// the built binary or curl from outside.
//
//   fake-storage-server [--object TARGET=SIZE]... [--bucket NAME=SECONDS]... [--script FILE]
//
// Prints the port it listens on (127.0.0.1) and a newline on standard
// output, then serves until SIGTERM or SIGINT. --object serves SIZE bytes
// (a suffix K, M or G multiplies by 1024s) at the raw target TARGET
// ("/bucket/key"); byte i of it is (i * 7 + i / 4096) mod 256, so a reader
// can check any range.
//
// Script (JSON):
//   {"replies": [
//     {"method": "POST", "target": "/admin/buckets", "status": 200, "body": "{}", "delay_ms": 0,
//      "headers": {"Content-Type": "application/json"}}
//   ]}
#include <signal.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/fakes/storage_server.h"

namespace {

using nlohmann::json;
using rz::fakes::StorageServer;

[[noreturn]] void usage_error(const std::string& what) {
  std::cerr << "fake-storage-server: " << what << "\n";
  std::exit(2);
}

uint64_t parse_size(const std::string& text) {
  size_t used = 0;
  uint64_t n = 0;
  try {
    n = std::stoull(text, &used);
  } catch (const std::exception&) {
    usage_error("bad size " + text);
  }
  const std::string unit = text.substr(used);
  if (unit == "K") return n << 10;
  if (unit == "M") return n << 20;
  if (unit == "G") return n << 30;
  if (!unit.empty()) usage_error("bad size " + text);
  return n;
}

std::string pattern(uint64_t size) {
  std::string data(size, '\0');
  for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before the server starts its threads, then wait for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  StorageServer server;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage_error(a + " needs a value");
    const std::string value = argv[++i];
    if (a == "--object") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos) usage_error("--object wants TARGET=SIZE");
      server.put_object(value.substr(0, eq), pattern(parse_size(value.substr(eq + 1))));
    } else if (a == "--bucket") {
      // NAME=SECONDS: the API's listing and lookups of the objects under
      // /NAME/, each modified at SECONDS.
      const size_t eq = value.find('=');
      if (eq == std::string::npos) usage_error("--bucket wants NAME=SECONDS");
      server.serve_bucket(value.substr(0, eq), static_cast<int64_t>(parse_size(value.substr(eq + 1))));
    } else if (a == "--script") {
      std::ifstream in(value, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      json doc = json::parse(ss.str(), nullptr, false);
      if (!in || doc.is_discarded() || !doc.is_object()) usage_error(value + " is not a JSON object");
      for (const auto& entry : doc.value("replies", json::array())) {
        StorageServer::Reply r;
        r.status = entry.value("status", 200);
        r.body = entry.value("body", "");
        r.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
        if (auto h = entry.find("headers"); h != entry.end() && h->is_object()) {
          for (auto it = h->begin(); it != h->end(); ++it)
            r.headers.emplace_back(it.key(), it->get<std::string>());
        }
        server.on(entry.value("method", "GET"), entry.value("target", "/"), std::move(r));
      }
    } else {
      usage_error("unknown argument " + a);
    }
  }

  std::cout << server.port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
