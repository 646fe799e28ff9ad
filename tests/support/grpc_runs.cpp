/*
 * Checks one table case against its finished run: the output, error, status and reported mark
 * first, then every recorded call in order against the expected method, the request compared as
 * JSON, and the metadata merged from case and table.
 */
#include "tests/support/grpc_runs.h"

namespace rz::test {

std::function<void(const fakes::Call&)> budget_of(std::chrono::seconds budget) {
  return [budget](const fakes::Call& call) {
    ASSERT_TRUE(call.deadline.has_value()) << "no deadline";
    // For example, a deadline 30.4 seconds after arrival passes a 30-second budget, while 33
    // seconds fails, since the tolerance is 2.
    EXPECT_NEAR(std::chrono::duration<double>(*call.deadline - call.received).count(), budget.count(), 2);
  };
}

void check_run(const GrpcRun& c, const TreeRun& r, const fakes::GrpcServer& server,
               const GrpcRunOptions& options) {
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err_after_banner, c.err);
  EXPECT_EQ(r.exit_status, c.status);
  if (c.reported) {
    EXPECT_EQ(r.status.has_value() && r.status->is_reported(), *c.reported) << "reported mark";
  }
  EXPECT_EQ(server.verify(), "");

  std::map<std::string, std::string> headers = c.headers;
  // insert skips keys already present, so a case's {"dbname": ""} over a table's {"dbname":
  // "default"} stays "", requiring dbname to be absent.
  headers.insert(options.headers.begin(), options.headers.end());  // the case's own win
  const std::vector<fakes::Call> calls = server.calls();
  // ASSERT returns on a count mismatch, so the loop below never indexes past c.calls.
  ASSERT_EQ(calls.size(), c.calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i) + " " + calls[i].name());
    EXPECT_EQ(calls[i].method, server.full_method_name(c.calls[i].method));
    if (c.calls[i].request) {
      EXPECT_TRUE(same_json(calls[i].request_json(), *c.calls[i].request));
    }
    for (const auto& [key, value] : headers) {
      if (value.empty()) {
        EXPECT_TRUE(calls[i].headers(key).empty()) << key;
      } else {
        EXPECT_EQ(calls[i].header(key), value) << key;
      }
    }
    if (options.check_call) options.check_call(calls[i]);
  }
}

}  // namespace rz::test
