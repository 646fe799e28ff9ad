/*
 * Checks the call-context helpers against fixed cases: which metadata values may be sent, how a
 * time-out becomes an absolute deadline, and how a gRPC status is rendered, wrapped and named.
 */
#include "rpc/call_context.h"

#include <gtest/gtest.h>

#include <chrono>

namespace rz::rpc {
namespace {

using namespace std::chrono_literals;

TEST(CallContextTest, LegalMetadataValues) {
  // Printable ASCII, including space and the empty value, passes; a control byte such as LF, CR,
  // tab, NUL or DEL fails, and so does any non-ASCII byte.
  const std::pair<std::string, bool> cases[] = {
      {"Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", true},
      {"", true},
      {"a b~!", true},
      {"tok\n", false},
      {"tok\r\nx-injected: 1", false},
      {std::string("nul\0x", 5), false},
      {"tab\there", false},
      {"\x7f", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [value, legal] : cases) EXPECT_EQ(is_legal_metadata_value(value), legal) << value;
}

TEST(CallContextTest, Deadlines) {
  // The two clock samples surround make_context, so the deadline must lie between before + 30s and
  // now + 30s.
  const auto before = std::chrono::system_clock::now();
  auto ctx = make_context({{"authorization", "Bearer t"}}, 30s);
  EXPECT_GE(ctx->deadline(), before + 30s);
  EXPECT_LE(ctx->deadline(), std::chrono::system_clock::now() + 30s);

  EXPECT_LT(make_context({}, -1s)->deadline(), std::chrono::system_clock::now())
      << "a negative time-out has passed";
  EXPECT_EQ(make_context({}, std::nullopt)->deadline(), std::chrono::system_clock::time_point::max());
  // A time-out too large to add to now saturates to time_point::max, the same as having no
  // time-out.
  EXPECT_EQ(make_context({}, std::chrono::nanoseconds::max())->deadline(),
            std::chrono::system_clock::time_point::max())
      << "a time-out beyond the clock means none";
}

TEST(CallContextTest, StatusErrors) {
  Error e = status_error(grpc::Status(grpc::StatusCode::NOT_FOUND, "app not found"));
  EXPECT_EQ(e.text(), "rpc error: code = NotFound desc = app not found");
  EXPECT_EQ(e.grpc_code(), 5);
  EXPECT_EQ(status_message(e), "app not found");

  // Wrapping adds a prefix but keeps code 5, and status_message then returns the whole wrapped
  // text, not only the desc.
  Error wrapped = Error::wrap("get app: ", e);
  EXPECT_EQ(wrapped.grpc_code(), 5);
  EXPECT_EQ(status_message(wrapped), "get app: rpc error: code = NotFound desc = app not found");

  EXPECT_EQ(status_message(Error("plain")), "plain");
  EXPECT_EQ(code_name(4), "DeadlineExceeded");
  EXPECT_EQ(code_name(1), "Canceled");
  EXPECT_EQ(code_name(16), "Unauthenticated");
  EXPECT_EQ(code_name(99), "Code(99)");
}

}  // namespace
}  // namespace rz::rpc
