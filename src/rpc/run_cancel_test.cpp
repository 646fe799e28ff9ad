#include "rpc/run_cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "furnel_compute.grpc.pb.h"
#include "rpc/call_context.h"
#include "rpc/grpc_channel.h"
#include "rpc/unary_conn.h"
#include "tests/fakes/compute_server.h"

namespace rz::rpc {
namespace {

using namespace std::chrono_literals;
namespace pb = ::tavri::furnel::v1;

TEST(RunCancel, ContextsMadeInACancellableRunEndWithIt) {
  auto outside = std::make_unique<UnaryCallContext>();
  std::unique_ptr<UnaryCallContext> before, after, past_its_run;
  {
    auto run = std::make_shared<RunCancel>();
    RunCancelScope scope(run);
    EXPECT_EQ(current_run_cancel(), run);
    before = std::make_unique<UnaryCallContext>();
    past_its_run = std::make_unique<UnaryCallContext>();
    EXPECT_FALSE(before->cancelled());
    run->cancel();
    EXPECT_TRUE(before->cancelled());
    after = std::make_unique<UnaryCallContext>();
    EXPECT_TRUE(after->cancelled()) << "a call made after the cancel fails at once";
  }
  EXPECT_EQ(current_run_cancel(), nullptr);
  EXPECT_FALSE(outside->cancelled());
  EXPECT_FALSE(UnaryCallContext().cancelled()) << "the next run starts afresh";
  {
    RunCancelScope next(std::make_shared<RunCancel>());
    EXPECT_FALSE(UnaryCallContext().cancelled());
  }
  past_its_run.reset();  // its run and scope are gone: leaving must not touch them
}

TEST(RunCancel, AJoinAfterTheCancelEndsAtOnceAndALeftOneIsNotEnded) {
  RunCancel run;
  int early = 0, left = 0, late = 0;
  const WakeList::Entry joined = run.join([&] { ++early; });
  {
    const WakeList::Entry gone = run.join([&] { ++left; });
  }
  run.cancel();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(left, 0);
  const WakeList::Entry after = run.join([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// A gRPC call to a service that answers nothing ends at its run's cancel,
// not at its deadline; outside a cancellable run the same channel serves
// as before.
TEST(RunCancel, GrpcCallsEndAtTheCancelOfTheirRun) {
  fakes::ComputeServer server;
  ASSERT_TRUE(server.ok());
  server.on("GetApp", fakes::Reply::hanging());
  auto channel = make_channel(server.endpoint(), {});
  ASSERT_TRUE(channel);
  auto stub = kept_stub<pb::ComputeService>(*channel);
  auto get_app = [&] {
    auto ctx = make_context({}, std::chrono::minutes(2));
    pb::GetAppResponse resp;
    return stub->GetApp(ctx.get(), pb::GetAppRequest(), &resp);
  };
  {
    auto run = std::make_shared<RunCancel>();
    RunCancelScope scope(run);
    auto silent = std::async(std::launch::async, get_app);
    ASSERT_TRUE(server.wait_for_calls(1));
    run->cancel();
    // Bounded only so that a call left to its deadline fails the test.
    ASSERT_EQ(silent.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(silent.get().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(get_app().error_code(), grpc::StatusCode::CANCELLED) << "a call after the cancel";
  }
  server.on("GetApp", fakes::Reply::json(R"({"app": {"id": "a1"}})"));
  EXPECT_TRUE(get_app().ok());
}

}  // namespace
}  // namespace rz::rpc
