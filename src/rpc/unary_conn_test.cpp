#include "rpc/unary_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using rz::rpc::UnaryCallContext;
using namespace std::chrono_literals;

TEST(UnaryCallContext, Deadlines) {
  UnaryCallContext none;
  EXPECT_FALSE(none.deadline());
  EXPECT_FALSE(none.remaining());
  EXPECT_FALSE(none.expired());

  auto soon = UnaryCallContext::with_timeout(30s);
  ASSERT_TRUE(soon->remaining());
  EXPECT_GT(*soon->remaining(), 29s);
  EXPECT_LE(*soon->remaining(), 30s);
  EXPECT_FALSE(soon->expired());

  // A negative time-out is a deadline already past; nothing is left.
  auto past = UnaryCallContext::with_timeout(-1s);
  EXPECT_TRUE(past->expired());
  EXPECT_EQ(*past->remaining(), UnaryCallContext::Clock::duration::zero());

  // Too far away to represent: no deadline rather than an overflow into the
  // past.
  auto forever = UnaryCallContext::with_timeout(std::chrono::nanoseconds::max());
  EXPECT_FALSE(forever->deadline());
  EXPECT_FALSE(forever->expired());
}

TEST(UnaryCallContext, CancelIsSeenFromAnotherThread) {
  UnaryCallContext ctx;
  EXPECT_FALSE(ctx.cancelled());
  std::thread t([&] { ctx.cancel(); });
  t.join();
  EXPECT_TRUE(ctx.cancelled());
}

}  // namespace
