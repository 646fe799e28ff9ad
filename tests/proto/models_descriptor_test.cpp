// Descriptor facts of the model service schema that the service, gateways and
// other clients rely on: message order, presence, packing, method order and
// kinds, routes and authorisation options.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "furnel_models.grpc.pb.h"
#include "furnel_models.pb.h"
#include "proto-core/annotations.pb.h"
#include "proto-core/common.pb.h"
#include "tests/support/proto_walk.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = tavri::furnel::v1;

// Any message generated from the file leads to its file descriptor; ModelInfo is used as the
// anchor.
const pb::FileDescriptor* File() { return v1::ModelInfo::descriptor()->file(); }

// Top-level messages are looked up by their short name within the file.
const pb::Descriptor* Message(const std::string& name) { return rz::test::FindMessage(File(), name); }

TEST(ModelsFile, HeaderImportsAndTotals) {
  const pb::FileDescriptor* f = File();
  // The file name, package and syntax are what generated code and gateways key on.
  EXPECT_EQ(f->name(), "furnel_models.proto");
  EXPECT_EQ(f->package(), "tavri.furnel.v1");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);

  std::vector<std::string> deps;
  // Dependencies come back in the order the imports are written, so a reordered import list fails
  // this test.
  for (int i = 0; i < f->dependency_count(); ++i) deps.push_back(f->dependency(i)->name());
  EXPECT_EQ(deps, (std::vector<std::string>{"google/protobuf/struct.proto", "furnel_common.proto",
                                            "proto-core/annotations.proto", "proto-core/common.proto"}));

  // Only top-level messages count here; the map entry nested inside ChatCompletionRequest is not
  // among the 36.
  EXPECT_EQ(f->message_type_count(), 36);
  EXPECT_EQ(f->enum_type_count(), 1);
  EXPECT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->extension_count(), 0);
  // A zero serialized size means no file-level option of any kind is set.
  EXPECT_EQ(f->options().ByteSizeLong(), 0u);
}

TEST(ModelsFile, MessagesInDeclaredOrderWithOneMapEntry) {
  // The 36 names must match both the count above and the declaration order, since the loop
  // compares positions.
  const std::vector<std::string> want = {"ChatMessage",
                                         "ToolCall",
                                         "ToolCallFunction",
                                         "ChatCompletionTool",
                                         "ChatCompletionToolFunction",
                                         "ChatCompletionRequest",
                                         "ChatCompletionResponse",
                                         "ChatChoice",
                                         "ChatChoiceLogprobs",
                                         "ChatTokenLogprob",
                                         "ChatTopLogprob",
                                         "ChatUsage",
                                         "ChatCompletionChunk",
                                         "ChatChunkChoice",
                                         "ChatChunkDelta",
                                         "ListModelsRequest",
                                         "ListModelsResponse",
                                         "GetModelRequest",
                                         "GetModelResponse",
                                         "ModelInfo",
                                         "ModelPerformance",
                                         "EmbedRequest",
                                         "EmbedResponse",
                                         "EmbeddingData",
                                         "EmbedUsage",
                                         "RerankRequest",
                                         "RerankResponse",
                                         "RerankResult",
                                         "RerankUsage",
                                         "TranscribeRequest",
                                         "TranscribeResponse",
                                         "TranscriptionSegment",
                                         "InferRequest",
                                         "InferResponse",
                                         "InferChunk",
                                         "InferUsage"};
  std::vector<std::string> got;
  std::vector<std::string> nested;
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const pb::Descriptor* m = File()->message_type(i);
    got.push_back(m->name());
    // Nested types are collected by full name across all messages, so one stray nested type
    // anywhere in the file breaks the check below.
    for (int j = 0; j < m->nested_type_count(); ++j) nested.push_back(m->nested_type(j)->full_name());
    // No message option at all (no message_auth_info) and no nested enum.
    EXPECT_EQ(m->options().ByteSizeLong(), 0u) << m->name();
    EXPECT_EQ(m->enum_type_count(), 0) << m->name();
  }
  EXPECT_EQ(got, want);
  // The only nested type in the file is the entry type protoc generates for the metadata map.
  EXPECT_EQ(nested, std::vector<std::string>{"tavri.furnel.v1.ChatCompletionRequest.MetadataEntry"});
  // metadata must be a real map and not a repeated field of the entry type.
  EXPECT_TRUE(Message("ChatCompletionRequest")->FindFieldByName("metadata")->is_map());
}

TEST(ModelsFile, EmbedTaskTypeValues) {
  const pb::EnumDescriptor* e = v1::EmbedTaskType_descriptor();
  EXPECT_EQ(e->full_name(), "tavri.furnel.v1.EmbedTaskType");
  const std::vector<std::string> want = {
      "EMBED_TASK_TYPE_UNSPECIFIED",          "EMBED_TASK_TYPE_RETRIEVAL_QUERY",
      "EMBED_TASK_TYPE_RETRIEVAL_DOCUMENT",   "EMBED_TASK_TYPE_SEMANTIC_SIMILARITY",
      "EMBED_TASK_TYPE_CLASSIFICATION",       "EMBED_TASK_TYPE_CLUSTERING",
      "EMBED_TASK_TYPE_QUESTION_ANSWERING",   "EMBED_TASK_TYPE_FACT_VERIFICATION",
      "EMBED_TASK_TYPE_CODE_RETRIEVAL_QUERY", "EMBED_TASK_TYPE_CODE_RETRIEVAL_DOCUMENT"};
  // There are ten values; the loop requires each value's number to equal its position, from 0 to
  // 9.
  ASSERT_EQ(e->value_count(), static_cast<int>(want.size()));
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->name(), want[i]);
    EXPECT_EQ(e->value(i)->number(), i);
  }
}

// Fields declared `optional` (explicit presence). Every other singular scalar
// of the file must have no presence, or zero values would start to be sent.
TEST(ModelsFile, ExactlyTheseFieldsHaveExplicitPresence) {
  // A set, so the order of declaration does not matter. There are 33 fields across eleven
  // messages.
  const std::set<std::string> want = {"ChatMessage.name",
                                      "ChatMessage.reasoning_content",
                                      "ChatMessage.refusal",
                                      "ChatMessage.tool_call_id",
                                      "ToolCall.index",
                                      "ChatCompletionToolFunction.description",
                                      "ChatCompletionToolFunction.strict",
                                      "ChatCompletionRequest.max_tokens",
                                      "ChatCompletionRequest.temperature",
                                      "ChatCompletionRequest.top_p",
                                      "ChatCompletionRequest.frequency_penalty",
                                      "ChatCompletionRequest.presence_penalty",
                                      "ChatCompletionRequest.n",
                                      "ChatCompletionRequest.stream",
                                      "ChatCompletionRequest.seed",
                                      "ChatCompletionRequest.logprobs",
                                      "ChatCompletionRequest.top_logprobs",
                                      "ChatCompletionRequest.parallel_tool_calls",
                                      "ChatCompletionRequest.max_completion_tokens",
                                      "ChatCompletionResponse.system_fingerprint",
                                      "ChatCompletionResponse.service_tier",
                                      "ChatChoice.logprobs",
                                      "ChatCompletionChunk.usage",
                                      "ChatCompletionChunk.system_fingerprint",
                                      "ChatCompletionChunk.service_tier",
                                      "ChatChunkChoice.finish_reason",
                                      "ChatChunkChoice.logprobs",
                                      "ChatChunkDelta.role",
                                      "ChatChunkDelta.content",
                                      "ChatChunkDelta.reasoning_content",
                                      "ChatChunkDelta.refusal",
                                      "EmbedRequest.dimensions",
                                      "RerankRequest.top_n"};

  std::set<std::string> got;
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const pb::Descriptor* m = File()->message_type(i);
    // No real oneof anywhere: every oneof is the synthetic one of an optional field.
    EXPECT_EQ(m->real_oneof_decl_count(), 0) << m->name();
    for (int j = 0; j < m->field_count(); ++j) {
      const pb::FieldDescriptor* fd = m->field(j);
      // A field written with optional must have presence.
      if (fd->has_optional_keyword()) {
        got.insert(m->name() + "." + fd->name());
        EXPECT_TRUE(fd->has_presence());
      } else if (fd->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE && !fd->is_repeated()) {
        EXPECT_FALSE(fd->has_presence()) << m->name() << "." << fd->name();
      }
      // No field may be marked deprecated, and no field may carry any other option; even a packed
      // flag would make the serialized size non-zero.
      EXPECT_FALSE(fd->options().has_deprecated()) << m->name() << "." << fd->name();
      EXPECT_EQ(fd->options().ByteSizeLong(), 0u) << m->name() << "." << fd->name();
    }
  }
  // Comparing sets catches both a missing optional and an extra one.
  EXPECT_EQ(got, want);
}

TEST(ModelsFile, ContractDifferencesBetweenReplyAndChunk) {
  // In a full reply, message content is a free-form google.protobuf.Value; in a streamed delta it
  // is a plain string.
  const pb::FieldDescriptor* msg_content = Message("ChatMessage")->FindFieldByName("content");
  EXPECT_EQ(msg_content->message_type()->full_name(), "google.protobuf.Value");
  const pb::FieldDescriptor* delta_content = Message("ChatChunkDelta")->FindFieldByName("content");
  EXPECT_EQ(delta_content->type(), pb::FieldDescriptor::TYPE_STRING);

  // A finished choice declares finish_reason without the optional keyword, while a streamed chunk
  // choice declares it with the keyword. Likewise, usage carries the keyword on the chunk but not
  // on the full response. A streamed reply can therefore tell "not sent yet" apart from a default
  // value in ways a complete reply cannot.
  EXPECT_FALSE(Message("ChatChoice")->FindFieldByName("finish_reason")->has_optional_keyword());
  EXPECT_TRUE(Message("ChatChunkChoice")->FindFieldByName("finish_reason")->has_optional_keyword());
  EXPECT_FALSE(Message("ChatCompletionResponse")->FindFieldByName("usage")->has_optional_keyword());
  EXPECT_TRUE(Message("ChatCompletionChunk")->FindFieldByName("usage")->has_optional_keyword());

  // These four fields accept arbitrary JSON-shaped content, so each must be typed as
  // google.protobuf.Value.
  for (const auto& [msg, field] :
       std::vector<std::pair<std::string, std::string>>{{"EmbedRequest", "input"},
                                                        {"ChatCompletionToolFunction", "parameters"},
                                                        {"ChatCompletionRequest", "tool_choice"},
                                                        {"ChatCompletionRequest", "response_format"}}) {
    EXPECT_EQ(Message(msg)->FindFieldByName(field)->message_type()->full_name(), "google.protobuf.Value")
        << msg << "." << field;
  }
  // These four fields carry opaque payloads or audio, so each must be bytes and not string.
  for (const auto& [msg, field] :
       std::vector<std::pair<std::string, std::string>>{{"InferRequest", "payload"},
                                                        {"InferResponse", "result"},
                                                        {"InferChunk", "data"},
                                                        {"TranscribeRequest", "audio"}}) {
    EXPECT_EQ(Message(msg)->FindFieldByName(field)->type(), pb::FieldDescriptor::TYPE_BYTES)
        << msg << "." << field;
  }
}

TEST(ModelsFile, PackedNumericLists) {
  // Proto3 packs repeated scalar numbers by default, so these three lists each go as one
  // length-delimited run.
  for (const auto& [msg, field] : std::vector<std::pair<std::string, std::string>>{
           {"ChatTokenLogprob", "bytes"}, {"ChatTopLogprob", "bytes"}, {"EmbeddingData", "embedding"}}) {
    const pb::FieldDescriptor* fd = Message(msg)->FindFieldByName(field);
    EXPECT_TRUE(fd->is_packed()) << msg << "." << field;
  }
  // The token bytes are int32 values despite the field's name, and the embedding is float and not
  // double.
  EXPECT_EQ(Message("ChatTokenLogprob")->FindFieldByName("bytes")->type(), pb::FieldDescriptor::TYPE_INT32);
  EXPECT_EQ(Message("EmbeddingData")->FindFieldByName("embedding")->type(), pb::FieldDescriptor::TYPE_FLOAT);
}

TEST(ModelsFile, ModelInfoFields) {
  using T = pb::FieldDescriptor;
  // One row per expected field. message is empty for every field that is not message-typed.
  struct F {
    const char* name;
    T::Type type;
    bool repeated;
    const char* message;
  };
  // There are 23 rows in field-number order, matching the count asserted below.
  const F want[] = {
      {"id", T::TYPE_STRING, false, ""},
      {"object", T::TYPE_STRING, false, ""},
      {"created", T::TYPE_INT64, false, ""},
      {"owned_by", T::TYPE_STRING, false, ""},
      {"name", T::TYPE_STRING, false, ""},
      {"description", T::TYPE_STRING, false, ""},
      {"family", T::TYPE_STRING, false, ""},
      {"architecture", T::TYPE_STRING, false, ""},
      {"input_modality", T::TYPE_STRING, false, ""},
      {"output_modality", T::TYPE_STRING, false, ""},
      {"task", T::TYPE_STRING, false, ""},
      {"tags", T::TYPE_STRING, true, ""},
      {"category", T::TYPE_STRING, true, ""},
      {"billing_mode", T::TYPE_STRING, false, ""},
      {"parameters", T::TYPE_STRING, false, ""},
      {"context_window", T::TYPE_UINT64, false, ""},
      {"quantization", T::TYPE_STRING, false, ""},
      {"precision", T::TYPE_STRING, false, ""},
      {"languages", T::TYPE_STRING, true, ""},
      {"performance", T::TYPE_MESSAGE, false, "tavri.furnel.v1.ModelPerformance"},
      {"use_cases", T::TYPE_STRING, true, ""},
      {"input", T::TYPE_MESSAGE, false, "tavri.furnel.v1.ModelInputSpec"},
      {"output", T::TYPE_MESSAGE, false, "tavri.furnel.v1.ModelOutputSpec"},
  };
  const pb::Descriptor* m = Message("ModelInfo");
  // The assert guards the fixed bound of the loop so that want is never indexed past its end.
  ASSERT_EQ(m->field_count(), 23);
  for (int i = 0; i < 23; ++i) {
    const pb::FieldDescriptor* fd = m->field(i);
    SCOPED_TRACE(fd->name());
    // Field numbers must run from 1 to 23 without gaps, in the same order as declaration.
    EXPECT_EQ(fd->number(), i + 1);
    EXPECT_EQ(fd->name(), want[i].name);
    EXPECT_EQ(fd->type(), want[i].type);
    EXPECT_EQ(fd->is_repeated(), want[i].repeated);
    // Only message-typed fields have a type name to compare; for the others the message column is
    // not read.
    if (fd->message_type() != nullptr) {
      EXPECT_EQ(fd->message_type()->full_name(), want[i].message);
    }
  }
  // The input spec type lives in furnel_common.proto, not in this file.
  EXPECT_EQ(m->FindFieldByName("input")->message_type()->file()->name(), "furnel_common.proto");
}

// One row per service method, listed in declaration order.
struct MethodFact {
  const char* name;
  // input and output hold short message names, compared against the descriptor's short name.
  const char* input;
  const char* output;
  // Server streaming only; the loop separately requires that no method streams from the client.
  bool server_streaming;
  const char* verb;  // "get" or "post"
  // The route template; any braces in it must name request fields.
  const char* path;
  bool scoped;  // full annotation; otherwise an empty one
};

// Ten methods. The two that only read the model catalogue carry the empty annotation.
const MethodFact kMethods[] = {
    {"ChatCompletion", "ChatCompletionRequest", "ChatCompletionResponse", false, "post",
     "/v1/chat/completions", true},
    {"StreamChatCompletion", "ChatCompletionRequest", "ChatCompletionChunk", true, "post",
     "/v1/chat/completions/stream", true},
    {"ListModels", "ListModelsRequest", "ListModelsResponse", false, "get", "/v1/models", false},
    {"GetModel", "GetModelRequest", "GetModelResponse", false, "get", "/v1/models/{model}", false},
    {"Embed", "EmbedRequest", "EmbedResponse", false, "post", "/v1/embeddings", true},
    {"Rerank", "RerankRequest", "RerankResponse", false, "post", "/v1/rerank", true},
    {"StreamRerank", "RerankRequest", "RerankResult", true, "post", "/v1/rerank/stream", true},
    {"Infer", "InferRequest", "InferResponse", false, "post", "/v1/infer", true},
    {"StreamInfer", "InferRequest", "InferChunk", true, "post", "/v1/infer/stream", true},
    {"Transcribe", "TranscribeRequest", "TranscribeResponse", false, "post", "/v1/audio/transcriptions",
     true},
};

TEST(ModelService, NameAndNoServiceOption) {
  // The file declares exactly one service, so index 0 is it.
  const pb::ServiceDescriptor* s = File()->service(0);
  EXPECT_EQ(s->full_name(), "tavri.furnel.v1.ModelService");
  // The generated gRPC stub must report the same full name as the descriptor.
  EXPECT_EQ(std::string(v1::ModelService::service_full_name()), "tavri.furnel.v1.ModelService");
  // The service has neither the MCP service extension nor any other option.
  EXPECT_FALSE(s->options().HasExtension(tavri::common::mcp_service));
  EXPECT_EQ(s->options().ByteSizeLong(), 0u);
}

TEST(ModelService, MethodsInOrderWithKindsRoutesAndAuth) {
  const pb::ServiceDescriptor* s = File()->service(0);
  // A method added or removed anywhere in the service fails here before the per-method checks run.
  ASSERT_EQ(s->method_count(), static_cast<int>(std::size(kMethods)));
  for (int i = 0; i < s->method_count(); ++i) {
    const pb::MethodDescriptor* m = s->method(i);
    const MethodFact& want = kMethods[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(m->name(), want.name);
    // The gRPC path a client sends under is "/" + service full name + "/" + method.
    EXPECT_EQ("/" + m->service()->full_name() + "/" + m->name(),
              std::string("/tavri.furnel.v1.ModelService/") + want.name);
    EXPECT_EQ(m->input_type()->name(), want.input);
    EXPECT_EQ(m->output_type()->name(), want.output);
    EXPECT_EQ(m->server_streaming(), want.server_streaming);
    // No method accepts a client stream.
    EXPECT_FALSE(m->client_streaming());

    const pb::MethodOptions& opts = m->options();
    // The HTTP rule must be present before it is read; a missing one would otherwise be compared
    // as an empty default.
    ASSERT_TRUE(opts.HasExtension(google::api::http));
    const google::api::HttpRule& rule = opts.GetExtension(google::api::http);
    // The verb column decides which member of the rule's pattern oneof must be set.
    if (std::string(want.verb) == "get") {
      EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kGet);
      EXPECT_EQ(rule.get(), want.path);
      // A GET route takes no body; all request fields come from the path or query.
      EXPECT_EQ(rule.body(), "");
    } else {
      EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kPost);
      EXPECT_EQ(rule.post(), want.path);
      // "*" maps the whole JSON body onto the request message for POST routes.
      EXPECT_EQ(rule.body(), "*");
    }
    // Each method is reachable through exactly one route.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    // Every route variable must name a request field, or a gateway cannot fill it.
    for (size_t open = std::string_view(want.path).find('{'); open != std::string_view::npos;
         open = std::string_view(want.path).find('{', open + 1)) {
      // For "/v1/models/{model}", open is 11 and the closing brace is at 17, so substr(12, 5)
      // yields "model", which must be a field of GetModelRequest.
      const std::string_view path(want.path);
      const std::string var(path.substr(open + 1, path.find('}', open) - open - 1));
      EXPECT_NE(m->input_type()->FindFieldByName(var), nullptr) << var;
    }
    // An empty response_body means the whole response message is returned as the HTTP body.
    EXPECT_EQ(rule.response_body(), "");

    // Every method carries the auth annotation, scoped or not.
    ASSERT_TRUE(opts.HasExtension(tavri::common::method_auth_info));
    const tavri::common::AuthAnnot& auth = opts.GetExtension(tavri::common::method_auth_info);
    if (want.scoped) {
      // Scoped methods name the furnel resource and require the InvokeApp scope, with the org
      // claim taken from the header.
      EXPECT_EQ(auth.resource_type(), "furnel");
      EXPECT_EQ(std::vector<std::string>(auth.scopes().begin(), auth.scopes().end()),
                std::vector<std::string>{"InvokeApp"});
      EXPECT_EQ(auth.resource_id_header_auth_claim(), "org");
      // The allowed organisations must be exactly "public".
      EXPECT_EQ(std::vector<std::string>(auth.allowed_orgs().begin(), auth.allowed_orgs().end()),
                std::vector<std::string>{"public"});
      // No resource path and none of the per-field resource bindings or suspension flag are set.
      EXPECT_EQ(auth.resource_path_size(), 0);
      EXPECT_FALSE(auth.has_resource_id_field());
      EXPECT_FALSE(auth.has_resource_org_field());
      EXPECT_FALSE(auth.has_resource_region_field());
      EXPECT_FALSE(auth.has_allow_suspended());
    } else {
      // Present but empty: the public catalogue names no resource and no scope.
      EXPECT_EQ(auth.ByteSizeLong(), 0u);
      // Searching the serialized options for this exact four-byte sequence pins the encoded form
      // of the empty annotation, beyond its presence alone.
      EXPECT_NE(opts.SerializeAsString().find(std::string("\xCA\xF3\x18\x00", 4)), std::string::npos);
    }
    // No method is exposed as an MCP tool.
    EXPECT_FALSE(opts.HasExtension(tavri::common::mcp_tool));
    // No option may survive only as unknown bytes, which would mean an extension the linked schema
    // does not know.
    EXPECT_EQ(opts.unknown_fields().field_count(), 0);
  }
}

}  // namespace
