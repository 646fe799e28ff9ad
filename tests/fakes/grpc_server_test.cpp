// The fake gRPC server itself (compute and workflow presets): scripting rules, what it records, and the
// program form other tests drive from outside.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "core/process.h"
#include "furnel_build.grpc.pb.h"
#include "furnel_compute.grpc.pb.h"
#include "mervane.grpc.pb.h"
#include "tests/fakes/compute_server.h"
#include "tests/fakes/workflow_server.h"
#include "tests/support/runner.h"
#include "tests/support/scoped.h"

namespace rz::fakes {
namespace {

namespace pb = ::tavri::furnel::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One of the fake programs, started with `args` (its name first); the port
// it printed, or why it did not start.
struct Program {
  // Replaces the program name with its path in the fake helpers directory and gives the child the
  // write end of a pipe as its stdout. It then reads up to the first newline as the port. The
  // parent closes its own write end, so the read hits EOF if the child exits without printing, and
  // port then stays empty.
  explicit Program(std::vector<std::string> args) {
    args[0] = test::fake_helpers_dir() + "/" + args[0];
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of any program a process later execs.
    if (::pipe2(out, O_CLOEXEC) != 0) {
      failure = "pipe";
      return;
    }
    auto spawned = proc::spawn(args, {.out_fd = out[1]});
    ::close(out[1]);
    if (spawned) {
      pid = *spawned;
      char c;
      while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    } else {
      failure = spawned.error().text();
    }
    ::close(out[0]);
  }
  // Stops a child that is still running, so a failed assertion does not leave it behind; stop()
  // sets pid to 0, so the child is never signalled twice.
  ~Program() {
    if (pid > 0) (void)stop();
  }
  // SIGTERM, then its exit status (-1 when it could not be had).
  int stop() {
    ::kill(pid, SIGTERM);
    auto status = proc::wait(pid);
    pid = 0;
    return status ? *status : -1;
  }

  // 0 means the program never started or was already stopped.
  pid_t pid = 0;
  std::string port;
  std::string failure;
};

std::unique_ptr<pb::ComputeService::Stub> compute(const std::string& endpoint) {
  return pb::ComputeService::NewStub(grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()));
}

// A 10 s deadline keeps a missing reply from hanging the test.
grpc::Status get_app(pb::ComputeService::Stub& stub, pb::GetAppResponse* resp) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pb::GetAppRequest req;
  req.set_app_name("f");
  return stub.GetApp(&ctx, req, resp);
}

TEST(FakeComputeServer, MethodNames) {
  // "BuildService/GetApp" gives "" because the part before the slash must name a service that has
  // the method. "GetBuild" and "ListModels" show that the compute preset serves more than one
  // service.
  const std::pair<const char*, const char*> cases[] = {
      {"GetApp", "/tavri.furnel.v1.ComputeService/GetApp"},
      {"ComputeService/GetApp", "/tavri.furnel.v1.ComputeService/GetApp"},
      {"/tavri.furnel.v1.ComputeService/GetApp", "/tavri.furnel.v1.ComputeService/GetApp"},
      {"GetBuild", "/tavri.furnel.v1.BuildService/GetBuild"},
      {"tavri.furnel.v1.SecretService/ListSecrets", "/tavri.furnel.v1.SecretService/ListSecrets"},
      {"ListModels", "/tavri.furnel.v1.ModelService/ListModels"},
      {"BuildService/GetApp", ""},
      {"NoSuchMethod", ""},
  };
  // Builds a fresh server for each case; only name resolution is exercised here.
  for (const auto& [in, want] : cases) EXPECT_EQ(ComputeServer().full_method_name(in), want) << in;
}

// Two queued replies serve the first two calls in order, and the third call is refused and listed
// by verify. A Handler then echoes the request's app_name back as the app id.
TEST(FakeComputeServer, QueuedRepliesThenStandingOnesThenRefusal) {
  ComputeServer server;
  ASSERT_TRUE(server.ok());
  auto stub = compute(server.endpoint());
  pb::GetAppResponse first;
  first.mutable_app()->set_id("first");
  server.on("GetApp", Reply::with(first));
  server.on("GetApp", Reply::error(grpc::StatusCode::NOT_FOUND, "second"));

  pb::GetAppResponse resp;
  EXPECT_EQ(get_app(*stub, &resp).error_code(), grpc::StatusCode::OK);
  EXPECT_EQ(resp.app().id(), "first");
  grpc::Status st = get_app(*stub, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "second");
  st = get_app(*stub, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << "nothing left for a third call";
  EXPECT_THAT(server.verify(), HasSubstr("unscripted call: /tavri.furnel.v1.ComputeService/GetApp"));

  server.always("GetApp", [](const Call& call) {
    return Reply::json(R"({"app": {"id": ")" + call.request<pb::GetAppRequest>().app_name() + R"("}})");
  });
  EXPECT_TRUE(get_app(*stub, &resp).ok());
  EXPECT_EQ(resp.app().id(), "f");
  // The refused call is recorded too, which makes four.
  EXPECT_EQ(server.calls("GetApp").size(), 4u);

  // A second server shows a queued reply that no call used.
  ComputeServer unused;
  unused.on("DeleteApp", Reply::json("{}"));
  EXPECT_EQ(unused.verify(), "unused replies: 1 for /tavri.furnel.v1.ComputeService/DeleteApp\n");
}

TEST(FakeComputeServer, RecordsClientStreams) {
  ComputeServer server;
  server.on("UploadBuildContext", Reply::json(R"({"contextId": "ctx-1"})"));
  auto stub =
      pb::BuildService::NewStub(grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer t");
  pb::UploadBuildContextResponse resp;
  auto writer = stub->UploadBuildContext(&ctx, &resp);
  pb::UploadBuildContextRequest chunk;
  chunk.set_chunk("part-1");
  ASSERT_TRUE(writer->Write(chunk));
  chunk.set_chunk("part-2");
  ASSERT_TRUE(writer->Write(chunk));
  writer->WritesDone();
  ASSERT_TRUE(writer->Finish().ok());
  EXPECT_EQ(resp.context_id(), "ctx-1");

  auto calls = server.calls("UploadBuildContext");
  ASSERT_EQ(calls.size(), 1u);
  // Each chunk the client wrote is recorded as its own JSON entry, in the order it was written.
  EXPECT_THAT(calls[0].requests_json, ElementsAre(R"({"chunk":"cGFydC0x"})", R"({"chunk":"cGFydC0y"})"));
  EXPECT_EQ(calls[0].header("authorization"), "Bearer t");
  EXPECT_EQ(server.verify(), "");
}

// Drives the program form. The script's replies for a method are used in order, and the record
// file gets one JSON line per call.
TEST(FakeComputeServer, ProgramServesAScriptAndRecordsCalls) {
  test::TempDir dir;
  const std::string script = dir.write("script.json", R"({"replies": [
      {"method": "GetApp", "reply": {"app": {"id": "scripted"}}},
      {"method": "GetApp", "status": {"code": 5, "message": "app not found"}}
  ]})");
  const std::string record = dir.file("calls.jsonl");

  Program program({"fake-compute-server", "--script", script, "--record", record});
  ASSERT_FALSE(program.port.empty()) << program.failure;
  const std::string port = program.port;

  auto stub = compute("127.0.0.1:" + port);
  pb::GetAppResponse resp;
  EXPECT_TRUE(get_app(*stub, &resp).ok());
  EXPECT_EQ(resp.app().id(), "scripted");
  EXPECT_EQ(get_app(*stub, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
  // Drops the channel before stopping the program.
  stub.reset();

  // The program must exit with status 0 on SIGTERM; the record is read only after it has exited.
  EXPECT_EQ(program.stop(), 0);
  auto lines = test::read_file(record);
  ASSERT_TRUE(lines);
  auto first = nlohmann::json::parse(lines->substr(0, lines->find('\n')));
  EXPECT_EQ(first["method"], "/tavri.furnel.v1.ComputeService/GetApp");
  EXPECT_EQ(first["requests"][0]["appName"], "f");
  // Two calls give exactly two lines.
  EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 2);
}

namespace wpb = ::tavri::mervane::v1;

// Reads a WatchThread stream until it ends, handing each thread id to
// `seen` as it arrives.
grpc::Status watch(const std::string& endpoint, const std::function<void(const std::string&)>& seen,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto stub = wpb::MervaneService::NewStub(grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // The caller's deadline bounds the whole stream, so a held stream ends as DEADLINE_EXCEEDED
  // rather than blocking.
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  wpb::WatchThreadRequest req;
  req.set_thread_id("t");
  auto reader = stub->WatchThread(&ctx, req);
  wpb::ThreadEvent ev;
  while (reader->Read(&ev)) seen(ev.thread_id());
  return reader->Finish();
}

TEST(FakeWorkflowServer, GatedFrameWaitsUntilOpened) {
  WorkflowServer server;
  ASSERT_TRUE(server.ok());
  auto gate = Gate::manual();
  // Only the second frame is gated, so the first is sent straight away.
  server.on("WatchThread", Reply::stream({Frame::of_json(R"({"threadId": "first"})"),
                                          Frame::of_json(R"({"threadId": "second"})").after_gate(gate)}));
  std::vector<std::string> seen;
  (void)watch(server.endpoint(), [&](const std::string& id) {
    // The second frame cannot have been sent before the first was read.
    if (id == "first") {
      EXPECT_TRUE(seen.empty());
      gate->open();
    }
    seen.push_back(id);
  });
  EXPECT_THAT(seen, ElementsAre("first", "second"));

  // Never opened: the stream stops after the first frame until the client
  // gives up.
  server.on("WatchThread",
            Reply::stream({Frame::of_json(R"({"threadId": "first"})"),
                           Frame::of_json(R"({"threadId": "second"})").after_gate(Gate::manual())}));
  seen.clear();
  grpc::Status held = watch(
      server.endpoint(), [&](const std::string& id) { seen.push_back(id); }, std::chrono::milliseconds(300));
  // With the gate never opened, the server waits on it until the 300 ms deadline, so the client
  // gets DEADLINE_EXCEEDED after only the first frame.
  EXPECT_EQ(held.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_THAT(seen, ElementsAre("first"));
  // Both queued replies were used, so nothing is reported.
  EXPECT_EQ(server.verify(), "");
}

TEST(FakeWorkflowServer, ProgramGateIsAFile) {
  test::TempDir dir;
  const std::string go = dir.file("go");
  // The gate's file path is spliced into the script JSON; the file does not exist yet.
  const std::string script = dir.write("script.json", R"({"replies": [{"method": "WatchThread", "frames": [
      {"reply": {"threadId": "first"}}, {"reply": {"threadId": "second"}, "gate": ")" +
                                                          go + R"("}]}]})");
  Program program({"fake-workflow-server", "--script", script});
  ASSERT_FALSE(program.port.empty()) << program.failure;
  const std::string port = program.port;

  std::vector<std::string> seen;
  (void)watch("127.0.0.1:" + port, [&](const std::string& id) {
    if (id == "first") {
      EXPECT_TRUE(seen.empty());
      // Creating the file at the gate's path opens the gate for the second frame.
      dir.write("go", "");
    }
    seen.push_back(id);
  });
  EXPECT_THAT(seen, ElementsAre("first", "second"));
  // Clean exit on SIGTERM after serving a gated stream.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace rz::fakes
