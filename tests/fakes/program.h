#pragma once
// A fake gRPC server as a program, for tests written in other languages or
// driving the built binary from outside (fake-compute-server,
// fake-workflow-server):
//
//   <program> [--address HOST:PORT] [--script FILE] [--record FILE]
//             [--tls-cert PEM --tls-key PEM]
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
//     {"method": "WatchThread", "frames": [{"reply": {...}}, {"reply": {...}, "gate": "/tmp/go"}]},
//     {"method": "ListApps", "always": true, "reply": {"apps": []}}
//   ]}
// A frame with "gate" is sent once a file exists at that path; one with
// "repeat": N is sent N times in a row.
#include <string>
#include <vector>

namespace rz::fakes {

// Runs the program serving `services` (full names); `name` prefixes its
// messages. Returns the process's exit status.
int run_fake_program(int argc, char** argv, const std::string& name, std::vector<std::string> services);

}  // namespace rz::fakes
