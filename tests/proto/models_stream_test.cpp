// The generated model service client against an in-process server: the
// streamed replies the model commands read, including streams that end at
// once and streams that fail part-way.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "furnel_models.grpc.pb.h"

namespace {

namespace v1 = tavri::furnel::v1;

// Scripted service: each stream method writes the configured frames and then
// ends with the configured status; requests are recorded.
class ScriptedModels final : public v1::ModelService::Service {
 public:
  // Frames StreamChatCompletion writes, in this order, before it returns `end`. Tests fill this
  // before opening a stream because the handler reads it on the server's thread. Left empty, the
  // stream ends with no frames at all.
  std::vector<v1::ChatCompletionChunk> chat_frames;
  std::vector<v1::InferChunk> infer_frames;
  // Both stream methods return this status after their last frame. It defaults to OK, so a test
  // that sets nothing sees a clean finish.
  grpc::Status end = grpc::Status::OK;

  grpc::Status StreamChatCompletion(grpc::ServerContext*, const v1::ChatCompletionRequest* req,
                                    grpc::ServerWriter<v1::ChatCompletionChunk>* out) override {
    // The request is recorded before any frame is written, so by the time the client's Finish
    // returns, last_request already holds it.
    Record(*req);
    for (const auto& f : chat_frames) out->Write(f);
    return end;
  }

  grpc::Status StreamInfer(grpc::ServerContext*, const v1::InferRequest* req,
                           grpc::ServerWriter<v1::InferChunk>* out) override {
    Record(*req);
    for (const auto& f : infer_frames) out->Write(f);
    return end;
  }

  // Returns a copy taken under the lock, because Record runs on a server thread while the test
  // thread reads.
  std::string last_request() {
    std::lock_guard lock(mu_);
    return last_request_;
  }

 private:
  void Record(const google::protobuf::Message& m) {
    std::lock_guard lock(mu_);
    // Serialized bytes let one field hold either request type. Callers parse them back into the
    // type they expect.
    last_request_ = m.SerializeAsString();
  }
  std::mutex mu_;
  std::string last_request_;
};

class ModelStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Only the address of service_ is registered, so service_ must outlive server_.
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // The in-process channel reaches this server directly. That is why the builder needs no
    // listening port.
    stub_ = v1::ModelService::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  // Members are destroyed in reverse order: stub_, then server_, then service_. The server is shut
  // down here first, so it never outlives the service it calls.
  void TearDown() override { server_->Shutdown(); }

  ScriptedModels service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<v1::ModelService::Stub> stub_;
};

TEST_F(ModelStreams, ChatStreamEndingWithoutFramesIsAnEmptySuccess) {
  v1::ChatCompletionRequest req;
  req.set_model("tc");
  auto* msg = req.add_messages();
  msg->set_role("user");
  msg->mutable_content()->set_string_value("Hello!");

  grpc::ClientContext ctx;
  auto reader = stub_->StreamChatCompletion(&ctx, req);
  v1::ChatCompletionChunk chunk;
  // With no frames configured, the first Read already returns false. Finish still reports OK, so
  // an empty stream counts as success, not as an error.
  EXPECT_FALSE(reader->Read(&chunk));
  EXPECT_TRUE(reader->Finish().ok());

  v1::ChatCompletionRequest seen;
  ASSERT_TRUE(seen.ParseFromString(service_.last_request()));
  // This is the request as the server decoded it. stream was never set on the client side, so its
  // presence stays false across the wire.
  EXPECT_FALSE(seen.has_stream());
  EXPECT_EQ(seen.messages(0).content().string_value(), "Hello!");
}

TEST_F(ModelStreams, InferChunksArriveInOrderWithBytesUnchanged) {
  v1::InferChunk a;
  // The explicit length 4 keeps the embedded zero byte, where a plain C-string constructor would
  // stop.
  a.set_data(std::string("\xFF\x00ok", 4));
  v1::InferChunk b;
  b.set_data("\xC3\x28");
  b.set_done(true);
  // Frames are copied into the service before the stream opens. a goes first, then b, which is the
  // only frame with done set.
  service_.infer_frames = {a, b};

  v1::InferRequest req;
  req.set_model("m");
  req.set_payload("prompt");
  grpc::ClientContext ctx;
  auto reader = stub_->StreamInfer(&ctx, req);
  std::string data;
  int frames = 0;
  v1::InferChunk chunk;
  // Read returns false once the frames run out. The test expects chunk to still hold frame b
  // afterwards, which is what the done check below depends on.
  while (reader->Read(&chunk)) {
    data += chunk.data();
    ++frames;
  }
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(frames, 2);
  // The four bytes of a (FF 00 'o' 'k') followed by the two of b (C3 28) make six. The explicit
  // length again keeps the zero.
  EXPECT_EQ(data, std::string("\xFF\x00ok\xC3\x28", 6));
  EXPECT_TRUE(chunk.done());
}

TEST_F(ModelStreams, FailurePartWayEndsTheStreamWithTheServiceStatus) {
  v1::ChatCompletionChunk first;
  first.add_choices()->mutable_delta()->set_content("Hi");
  service_.chat_frames = {first};
  // A non-OK end status after one frame simulates a service failing part-way through a reply.
  service_.end = grpc::Status(grpc::StatusCode::UNAVAILABLE, "model went away");

  grpc::ClientContext ctx;
  auto reader = stub_->StreamChatCompletion(&ctx, v1::ChatCompletionRequest());
  v1::ChatCompletionChunk chunk;
  ASSERT_TRUE(reader->Read(&chunk));
  EXPECT_EQ(chunk.choices(0).delta().content(), "Hi");
  // The second Read only reports that the stream is over. The code and message come from Finish.
  EXPECT_FALSE(reader->Read(&chunk));
  const grpc::Status st = reader->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "model went away");
}

}  // namespace
