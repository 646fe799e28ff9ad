// The MCP server lets a cancelled call go: its calls end at once, it gets
// no reply, and the request behind it is served at once, whatever way the
// call was travelling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "tests/e2e/mcp_driver.h"
#include "tests/fakes/compute_server.h"
#include "tests/fakes/storage_server.h"

namespace rz::test {
namespace {

using fakes::ComputeServer;
using fakes::Frame;
using fakes::Reply;
using fakes::StorageServer;

Json cancelled(int id) {
  return {{"jsonrpc", "2.0"},
          {"method", "notifications/cancelled"},
          {"params", {{"requestId", id}, {"reason", "t"}}}};
}

Json request(int id, const std::string& method, Json params = nullptr) {
  Json m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

// Sends the cancellation of `id` and a ping behind it; the ping must come
// back well before the cancelled call's own deadline (minutes away), and
// before any reply to the cancelled call. The bound is only the failure
// line of a server that waits for that deadline.
void expect_cancel_lets_the_next_through(McpChild& child, int id) {
  child.send(cancelled(id));
  child.send(request(id + 1, "ping"));
  Json next = child.read_message(std::chrono::seconds(15));
  ASSERT_TRUE(next.is_object()) << next.dump();
  EXPECT_EQ(next.value("id", Json()), id + 1) << next.dump();
  EXPECT_EQ(next.value("result", Json()), Json::object()) << next.dump();
  // The end of input answers whatever is left: nothing for the cancelled call.
  child.close_stdin();
  while (auto line = child.read_line(std::chrono::seconds(15))) {
    const Json reply = Json::parse(*line, nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply.value("id", Json()) != id) << *line;
  }
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

// A call to a service that answers nothing (it would answer at the call's
// deadline, two minutes on), cancelled once the service has it.
TEST(McpCancel, ACancelledCallToASilentServiceLetsTheNextRequestThrough) {
  // Each case scripts the silence and gives the tool's arguments; the
  // silent call is under way once the compute service has had `calls`
  // calls (or the storage service a request).
  using Script = std::function<Json(ComputeServer&, StorageServer&)>;
  struct Case {
    const char* name;
    const char* tool;
    Script script;
    size_t calls = 1;
  };
  auto grpc_target = [](const ComputeServer& s) { return "127.0.0.1:" + std::to_string(s.port()); };
  const Case cases[] = {
      {"gRPC call", "furnel_app_list",
       [&](ComputeServer& compute, StorageServer&) {
         compute.on("ListApps", Reply::hanging());
         return Json{{"api-endpoint", grpc_target(compute)}, {"timeout", "2m"}};
       }},
      {"followed stream", "furnel_execution_stream",
       [&](ComputeServer& compute, StorageServer&) {
         compute.on("WatchExecution",
                    Reply::stream({Frame::of_json(R"({"outputChunk": "c3RhcnRlZAo="})")}).then_hang());
         return Json{{"api-endpoint", grpc_target(compute)}, {"timeout", "2m"}, {"args", {"e1"}}};
       }},
      // Its log stream goes silent while the draft still compiles; a
      // command that tries failed calls again must not go on trying.
      {"retrying command", "furnel_draft_compile",
       [&](ComputeServer& compute, StorageServer&) {
         compute.on("CompileDraft", Reply::json(R"({"deployId": "D"})"));
         compute.on("StreamCompileLogs", Reply::stream({fakes::log_chunk("building\n")}).then_hang());
         compute.always("GetDraftInfo", Reply::json(R"({"draft": {"status": "VERSION_STATUS_COMPILING"}})"));
         return Json{{"api-endpoint", grpc_target(compute)}, {"follow", true}, {"args", {"acme:fn"}}};
       },
       2},
      {"storage API", "qorb_bucket_list",
       [](ComputeServer&, StorageServer& storage) {
         storage.on("GET", "/admin/buckets", StorageServer::Reply::json("{}").after(std::chrono::minutes(2)));
         return Json{{"api-endpoint", storage.endpoint()}, {"token", "T"}, {"timeout", "2m"}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComputeServer compute;
    ASSERT_TRUE(compute.ok());
    StorageServer storage;
    const Json arguments = c.script(compute, storage);
    McpChild child(env_or_fail("RZ_BIN"), {{"FURNEL_TOKEN", "t"}});
    child.initialize();
    child.send(request(7, "tools/call", {{"name", c.tool}, {"arguments", arguments}}));
    // Cancelled once the service has the call.
    bool arrived = false;
    for (int i = 0; i < 100 && !arrived; ++i) {
      arrived =
          !storage.requests().empty() || compute.wait_for_calls(c.calls, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(arrived) << child.err();
    expect_cancel_lets_the_next_through(child, 7);
  }
}

// An upload cancelled part way (as a client that timed out cancels it):
// the transfer stops, so the object is never stored whole.
TEST(McpCancel, ACancelledUploadStoresNothing) {
  TempDir dir;
  const std::string path = dir.write("big.bin", "");
  ASSERT_EQ(::truncate(path.c_str(), off_t{64} << 20), 0);

  // The service takes the first MiB, then stops reading until released,
  // so the upload is surely under way when it is cancelled. Shared with
  // the server's thread, and released however the test ends.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, released = false;
    void take(uint64_t received) {
      std::unique_lock lock(mu);
      if (received < (uint64_t{1} << 20) || arrived) return;
      arrived = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    }
    void release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  StorageServer storage;
  storage.hash_puts("/b1/k", [hold](uint64_t received) { hold->take(received); });
  struct ReleaseAtEnd {
    std::shared_ptr<Hold> hold;
    ~ReleaseAtEnd() { hold->release(); }
  } release_at_end{hold};

  McpChild child(env_or_fail("RZ_BIN"));
  child.initialize();
  child.send(request(3, "tools/call",
                     {{"name", "qorb_object_create"},
                      {"arguments",
                       {{"args", {path}},
                        {"bucket", "b1"},
                        {"key", "k"},
                        {"api-endpoint", storage.endpoint()},
                        {"token", "T"}}}}));
  {
    std::unique_lock lock(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lock, std::chrono::seconds(20), [&] { return hold->arrived; }))
        << child.err();
  }
  expect_cancel_lets_the_next_through(child, 3);

  hold->release();
  std::vector<StorageServer::HashedPut> puts;
  for (int i = 0; i < 2000 && (puts = storage.hashed_puts("/b1/k")).empty(); ++i) ::usleep(5000);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_FALSE(puts[0].stored) << puts[0].bytes << " bytes stored";
  EXPECT_LT(puts[0].bytes, uint64_t{64} << 20);
}

}  // namespace
}  // namespace rz::test
