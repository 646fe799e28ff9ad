// Wire bytes of the model service messages: what the model commands send and
// what the service may answer, byte for byte.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>

#include "furnel_models.pb.h"
#include "tests/support/proto_cases.h"

namespace {

using rz::test::Bytes;
using rz::test::Encode;
using rz::test::Hex;

namespace pb = google::protobuf;
namespace v1 = tavri::furnel::v1;

// The request `models chat` sends: the model and one user message whose
// content is the plain string value "Hello!"; nothing else is set.
v1::ChatCompletionRequest ChatCommandRequest() {
  // Only model and one message are set. Every other field keeps its default, so it encodes nothing
  // and stays absent when parsed.
  v1::ChatCompletionRequest req;
  req.set_model("tc");
  auto* msg = req.add_messages();
  msg->set_role("user");
  msg->mutable_content()->set_string_value("Hello!");
  return req;
}

using rz::test::Make;
using rz::test::WireCase;

// Each expected hex string is in field-number order, which is the order the serializer emits. For
// example, the chat command request decodes as 0A 02 "tc" (model, field 1), then 12 10 (messages,
// field 2, 16 bytes) holding 0A 04 "user" and 12 08 (content). The content holds 1A 06 "Hello!",
// the string_value of the Value.
const WireCase kCases[] = {
    {"chat command request", [] { return std::make_unique<v1::ChatCompletionRequest>(ChatCommandRequest()); },
     "0A 02 74 63 12 10 0A 04 75 73 65 72 12 08 1A 06 48 65 6C 6C 6F 21"},
    {"temperature present with zero", Make<v1::ChatCompletionRequest>([](auto& r) { r.set_temperature(0); }),
     "25 00 00 00 00"},
    {"temperature unset and empty user", Make<v1::ChatCompletionRequest>([](auto& r) { r.set_user(""); }),
     ""},
    {"every optional chat request scalar present with zero", Make<v1::ChatCompletionRequest>([](auto& r) {
       // Fields with presence are written even at zero. So 18 00 is field 3 = 0, and fields 16 and
       // above need a two-byte tag: (16<<3)|0 = 128 encodes as 80 01. Setting stream, logprobs and
       // parallel_tool_calls to false still produces 70 00, 80 01 00 and 98 01 00.
       r.set_max_tokens(0);
       r.set_temperature(0);
       r.set_top_p(0);
       r.set_frequency_penalty(0);
       r.set_presence_penalty(0);
       r.set_n(0);
       r.set_stream(false);
       r.set_seed(0);
       r.set_logprobs(false);
       r.set_top_logprobs(0);
       r.set_parallel_tool_calls(false);
       r.set_max_completion_tokens(0);
     }),
     "18 00 25 00 00 00 00 2D 00 00 00 00 35 00 00 00 00 3D 00 00 00 00 68 00 70 00 78 00 80 01 00 88 01 00 "
     "98 01 00 A0 01 00"},
    {"metadata entry", Make<v1::ChatCompletionRequest>([](auto& r) { (*r.mutable_metadata())["k"] = "v"; }),
     "52 06 0A 01 6B 12 01 76"},
    {"chat message optional texts present and empty", Make<v1::ChatMessage>([](auto& m) {
       // Because these strings have presence, each is written as a tag and a zero length (1A 00,
       // 22 00, 2A 00, 3A 00), though the value is empty.
       m.set_name("");
       m.set_reasoning_content("");
       m.set_refusal("");
       m.set_tool_call_id("");
     }),
     "1A 00 22 00 2A 00 3A 00"},
    {"tool call index present with zero", Make<v1::ToolCall>([](auto& c) {
       c.mutable_function()->set_name("f");
       c.set_index(0);
     }),
     "1A 03 0A 01 66 20 00"},
    {"tool function optional fields present with zero", Make<v1::ChatCompletionToolFunction>([](auto& f) {
       f.set_description("");
       f.set_strict(false);
     }),
     "12 00 20 00"},
    {"token logprob with packed bytes", Make<v1::ChatTokenLogprob>([](auto& t) {
       t.set_token("h");
       t.set_logprob(-0.5f);
       // Repeated bytes values pack into one length-delimited run: 1A 02 68 69. Inside
       // top_logprobs, 200 is at least 128, so it takes two varint bytes: C8 01. The float -0.5 is
       // fixed32 BF000000, written little-endian as 00 00 00 BF.
       t.add_bytes(104);
       t.add_bytes(105);
       t.add_top_logprobs()->add_bytes(200);
     }),
     "0A 01 68 15 00 00 00 BF 1A 02 68 69 22 04 1A 02 C8 01"},
    {"unary choice: plain finish reason, present empty logprobs", Make<v1::ChatChoice>([](auto& c) {
       // finish_reason has no presence here, so an empty value writes nothing. The only bytes are
       // 22 00: an empty logprobs message (field 4) that is present but has no fields.
       c.set_finish_reason("");
       c.mutable_logprobs();
     }),
     "22 00"},
    {"chunk carrying only usage",
     Make<v1::ChatCompletionChunk>([](auto& c) { c.mutable_usage()->set_total_tokens(3); }), "32 02 18 03"},
    {"chunk with present empty usage", Make<v1::ChatCompletionChunk>([](auto& c) { c.mutable_usage(); }),
     "32 00"},
    {"chunk choice without delta, finish reason present and empty", Make<v1::ChatChunkChoice>([](auto& c) {
       c.set_index(1);
       c.set_finish_reason("");
     }),
     "08 01 1A 00"},
    {"delta with empty content and a refusal", Make<v1::ChatChunkDelta>([](auto& d) {
       d.set_content("");
       d.set_refusal("x");
     }),
     "12 00 22 01 78"},
    {"embed command request", Make<v1::EmbedRequest>([](auto& r) {
       r.set_model("e");
       r.mutable_input()->set_string_value("hi");
       r.set_normalized(false);
       // normalized false and task_type 0 are plain proto3 fields at their defaults. They add no
       // bytes, so only model and input appear.
       r.set_task_type(v1::EMBED_TASK_TYPE_UNSPECIFIED);
     }),
     "0A 01 65 12 04 1A 02 68 69"},
    {"embed request dimensions present with zero", Make<v1::EmbedRequest>([](auto& r) {
       r.set_normalized(true);
       r.set_dimensions(0);
       // 20 01 is normalized true. 28 00 is dimensions present at zero. 30 09 is task_type 9.
       r.set_task_type(v1::EMBED_TASK_TYPE_CODE_RETRIEVAL_DOCUMENT);
     }),
     "20 01 28 00 30 09"},
    {"packed float embedding", Make<v1::EmbeddingData>([](auto& d) {
       d.add_embedding(1.0f);
       // 1.0f and -2.0f are 3F800000 and C0000000. They are packed little-endian under 1A 08:
       // eight bytes for two fixed32 floats.
       d.add_embedding(-2.0f);
     }),
     "1A 08 00 00 80 3F 00 00 00 C0"},
    {"rerank top_n present with zero", Make<v1::RerankRequest>([](auto& r) { r.set_top_n(0); }), "20 00"},
    {"rerank top_n unset", Make<v1::RerankRequest>([](auto& r) { r.set_return_documents(false); }), ""},
    {"rerank result", Make<v1::RerankResult>([](auto& r) {
       r.set_index(2);
       // A double is fixed64 (tag 11). 0.5 is 3FE0000000000000, written little-endian so it ends
       // in E0 3F.
       r.set_relevance_score(0.5);
       r.set_document("d");
     }),
     "08 02 11 00 00 00 00 00 00 E0 3F 1A 01 64"},
    {"infer request with non-UTF-8 payload", Make<v1::InferRequest>([](auto& r) {
       r.set_model("m");
       r.set_payload(std::string("\xFF\xFE\x00", 3));
     }),
     "0A 01 6D 12 03 FF FE 00"},
    {"infer chunk with non-UTF-8 data", Make<v1::InferChunk>([](auto& c) {
       c.set_data("\xC3\x28");
       c.set_done(true);
     }),
     "0A 02 C3 28 10 01"},
    {"transcribe request with binary audio",
     Make<v1::TranscribeRequest>([](auto& r) { r.set_audio(std::string("\x00\xFF", 2)); }), "12 02 00 FF"},
    {"model info with high field numbers", Make<v1::ModelInfo>([](auto& m) {
       m.set_id("i");
       m.set_owned_by("o");
       // 128000 = 0x1F400 takes three varint bytes: low seven bits 00|80 = 80, then 1000 & 7F =
       // 68|80 = E8, then 07. Submessage tags such as field 20, (20<<3)|2 = 162, encode as A2 01.
       m.set_context_window(128000);
       m.mutable_performance()->set_tokens_per_second(50);
       m.add_use_cases("a");
       m.mutable_input()->set_description("x");
       // 768 = 0x300 encodes as 80 06 under the one-byte tag 20 of the output message.
       m.mutable_output()->set_embedding_dim(768);
     }),
     "0A 01 69 22 01 6F 80 01 80 E8 07 A2 01 02 10 32 AA 01 01 61 B2 01 03 22 01 78 BA 01 03 20 80 06"},
};

class WireVectors : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireVectors, EncodesAndReadsBack) {
  const WireCase& c = GetParam();
  // build creates a fresh message on each call, so cases share no state.
  auto built = c.build();
  // Comparing hex text rather than raw bytes makes a failed expectation print readable byte lists.
  EXPECT_EQ(Hex(Encode(*built)), Hex(Bytes(c.hex)));

  // Reading the bytes back restores the same fields, presence included.
  std::unique_ptr<pb::Message> read(built->New());
  ASSERT_TRUE(read->ParseFromString(Bytes(c.hex)));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*built, *read))
      << "built: " << built->ShortDebugString() << "\nread: " << read->ShortDebugString();
}

// ValuesIn runs EncodesAndReadsBack once for each entry of kCases.
INSTANTIATE_TEST_SUITE_P(Models, WireVectors, ::testing::ValuesIn(kCases), rz::test::WireCaseName);

TEST(ChatRequest, ChatCommandRequestLeavesStreamUnsetAndShowsPlainStringContent) {
  const v1::ChatCompletionRequest req = ChatCommandRequest();
  EXPECT_FALSE(req.has_stream());
  EXPECT_FALSE(req.has_temperature());
  // An unset temperature still reads as 0. has_temperature is the only way to tell unset from
  // zero.
  EXPECT_EQ(req.temperature(), 0.0f);

  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(req, &json).ok());
  // JSON omits every default and unset field. The string Value prints as a bare JSON string, not
  // as an object.
  EXPECT_EQ(json, R"({"model":"tc","messages":[{"role":"user","content":"Hello!"}]})");

  v1::ChatCompletionRequest back;
  ASSERT_TRUE(pb::util::JsonStringToMessage(json, &back).ok());
  // A bare JSON string parses back into the string_value kind. That is what makes the re-encoded
  // bytes equal the original.
  EXPECT_EQ(back.messages(0).content().kind_case(), pb::Value::kStringValue);
  EXPECT_EQ(Hex(back.SerializeAsString()), Hex(req.SerializeAsString()));
}

// Replies the service may legitimately send that carry little or nothing:
// readers must see absent parts as absent and get zero values from them.
TEST(EdgeReplies, SparseRepliesDecodeWithAbsentParts) {
  v1::GetModelResponse got;
  // Empty input is a valid encoding of any message with every field absent.
  ASSERT_TRUE(got.ParseFromString(""));
  EXPECT_FALSE(got.has_data());
  // An absent submessage reads as its default instance, so its fields give empty strings rather
  // than failing.
  EXPECT_EQ(got.data().id(), "");
  EXPECT_EQ(got.data().owned_by(), "");
  EXPECT_FALSE(got.data().has_input());

  v1::ListModelsResponse list;
  ASSERT_TRUE(list.ParseFromString(""));
  EXPECT_EQ(list.data_size(), 0);

  v1::ChatCompletionChunk empty_chunk;
  ASSERT_TRUE(empty_chunk.ParseFromString(""));
  EXPECT_EQ(empty_chunk.choices_size(), 0);
  EXPECT_FALSE(empty_chunk.has_usage());

  // One choice without a delta (index 0 encodes nothing, hence the empty
  // element 2A 00), followed by usage only.
  v1::ChatCompletionChunk chunk;
  // 2A 00 is field 5 with length 0, one choice with nothing set. 32 02 18 03 is usage (field 6)
  // with total_tokens (field 3) = 3.
  ASSERT_TRUE(chunk.ParseFromString(Bytes("2A 00 32 02 18 03")));
  ASSERT_EQ(chunk.choices_size(), 1);
  EXPECT_FALSE(chunk.choices(0).has_delta());
  EXPECT_FALSE(chunk.choices(0).delta().has_content());
  EXPECT_EQ(chunk.choices(0).delta().content(), "");
  EXPECT_FALSE(chunk.choices(0).has_finish_reason());
  ASSERT_TRUE(chunk.has_usage());
  EXPECT_EQ(chunk.usage().total_tokens(), 3);

  // Present-but-empty delta text stays distinguishable from an absent one.
  v1::ChatChunkDelta delta;
  ASSERT_TRUE(delta.ParseFromString(Bytes("12 00")));
  EXPECT_TRUE(delta.has_content());
  EXPECT_FALSE(delta.has_refusal());
}

TEST(EdgeReplies, UnknownEnumNumberSurvivesRoundTrip) {
  v1::EmbedRequest req;
  // 30 2A is field 6 carrying 42, a number the enum does not declare. Proto3 enums are open, so
  // the number is kept as it is and written back unchanged.
  ASSERT_TRUE(req.ParseFromString(Bytes("30 2A")));
  EXPECT_EQ(static_cast<int>(req.task_type()), 42);
  EXPECT_EQ(Hex(req.SerializeAsString()), "30 2A");
}

}  // namespace
