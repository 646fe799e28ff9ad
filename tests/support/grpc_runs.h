#pragma once
// Run tables of the commands served by fakes::GrpcServer (the compute,
// workflow and vector trees): each case runs one command line on a fresh
// bench, scripts the replies of the calls it expects and compares what the
// user sees exactly and each request as JSON.
//
//   test::expect_runs<test::FurnelBench>({
//       {.name = "deleted",
//        .path = {"app", "delete"},
//        .args = {"acme:f", "--yes"},
//        .calls = {{"DeleteApp", fakes::Reply::json("{}"), R"({"organizationName":"acme","appName":"f"})"}},
//        .out = "...\n"},
//       {.name = "bad tier", .path = {"app", "create"}, .args = {"f", "-t", "x"},
//        .err = "Error: ...\n", .status = 1},  // no calls: the command must call nothing
//   });
//
// A bench fits when it has `tree` (whose seams.in standard input is read
// from), `fake()` (the server the cases script) and `run_case(words)` (runs
// the words with whatever reaches the fake).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/grpc_server.h"
#include "tests/support/same_json.h"
#include "tests/support/tree_bench.h"

namespace rz::test {

// One call a case expects, in the order the command makes them.
struct GrpcCall {
  std::string method;                  // as GrpcServer::on takes it: "GetApp", "SecretService/GetSecret"
  fakes::Reply reply;                  // what the fake answers
  std::optional<std::string> request;  // canonical JSON; none: not compared
};

struct GrpcRun {
  std::string name;
  std::vector<std::string> path;  // the command path
  std::vector<std::string> args;  // its arguments and flags
  std::string in;                 // standard input
  std::vector<GrpcCall> calls;    // none: the command must call nothing
  std::string out;                // standard output
  std::string err;                // standard error after the banner
  int status = 0;                 // exit status
  std::optional<bool> reported;   // the error's reported mark; none: not compared
  // Metadata every call carries, over the table's; "" means the key is absent.
  std::map<std::string, std::string> headers;
};

// What holds for every case of a table.
struct GrpcRunOptions {
  std::vector<std::string> extra;                      // after each case's args
  std::map<std::string, std::string> headers;          // as GrpcRun::headers
  std::function<void(const fakes::Call&)> check_call;  // more checks on every call
};

// A check_call: the call was given `budget` from its arrival, to within two
// seconds.
std::function<void(const fakes::Call&)> budget_of(std::chrono::seconds budget);

// Compares one finished run with its case: output, error, status, the mark,
// the fake's verify(), the calls made (method, request, metadata).
void check_run(const GrpcRun& c, const TreeRun& r, const fakes::GrpcServer& server,
               const GrpcRunOptions& options);

// Runs every case on a fresh Bench; `setup` prepares each bench before its run.
template <class Bench>
void expect_runs(const std::vector<GrpcRun>& cases, const GrpcRunOptions& options = {},
                 const std::function<void(Bench&)>& setup = {}) {
  for (const GrpcRun& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.in);
    Bench b;
    if (setup) setup(b);
    for (const GrpcCall& call : c.calls) b.fake().on(call.method, call.reply);
    b.tree->seams.in = &in;
    std::vector<std::string> words = c.path;
    words.insert(words.end(), c.args.begin(), c.args.end());
    words.insert(words.end(), options.extra.begin(), options.extra.end());
    const TreeRun r = b.run_case(words);
    check_run(c, r, b.fake(), options);
  }
}

}  // namespace rz::test
