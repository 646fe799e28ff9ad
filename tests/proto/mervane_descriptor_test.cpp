// Descriptor facts of the workflow service schema that the service, gateways,
// MCP tooling and other clients rely on: file layout and type indexes,
// presence, oneofs, field types, method order and kinds, routes,
// authorisation and tool options.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mervane.grpc.pb.h"
#include "mervane.pb.h"
#include "proto-core/annotations.pb.h"
#include "proto-core/common.pb.h"
#include "tests/support/proto_cases.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = tavri::mervane::v1;
namespace common = tavri::common;
using rz::test::HttpRoute;
using rz::test::LowerCamel;

// Every helper and test reaches the schema through this file descriptor, found from the generated
// LabelEntry type; any message generated from the same file would yield the same descriptor.
const pb::FileDescriptor* File() { return v1::LabelEntry::descriptor()->file(); }

// FindMessageTypeByName on a file only sees top-level messages, so nested map entries cannot be
// fetched here. An unknown name records a non-fatal failure and still returns nullptr, so callers
// pass only names of top-level messages.
const pb::Descriptor* Message(const std::string& name) {
  const pb::Descriptor* d = File()->FindMessageTypeByName(name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// Binds the shared traversal helper to this schema file. The header test expects 111 visits
// against 106 top-level messages, so nested map entry types are expected to be visited too. The
// map-entry test's expected list depends on the order of the visits.
void ForEachMessage(const std::function<void(const pb::Descriptor*)>& fn) {
  rz::test::ForEachMessage(File(), fn);
}

// Binds the shared per-field traversal to this schema file; every field-wide rule below (presence,
// JSON names, time units, tool options) runs through it.
void ForEachField(const std::function<void(const pb::FieldDescriptor*)>& fn) {
  rz::test::ForEachField(File(), fn);
}

// The size check comes first so the substr start cannot underflow: "x_ms" against "_at_ms" is 4 <
// 6 and returns false. An empty suffix always matches.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TEST(MervaneFile, HeaderImportsAndTotals) {
  const pb::FileDescriptor* f = File();
  EXPECT_EQ(f->name(), "mervane.proto");
  EXPECT_EQ(f->package(), "tavri.mervane.v1");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  std::vector<std::string> deps;
  // Collected in import order, so the vector comparison also fixes which import is dependency(1),
  // the one checked against the shared schema below.
  for (int i = 0; i < f->dependency_count(); ++i) deps.push_back(f->dependency(i)->name());
  EXPECT_EQ(deps, (std::vector<std::string>{"proto-core/annotations.proto", "proto-core/common.proto"}));
  pb::FileDescriptorProto proto;
  // Copying to the proto form makes has_options() report whether any file-level option block was
  // declared at all, not just whether known options are set.
  f->CopyTo(&proto);
  EXPECT_FALSE(proto.has_options());
  // One registered copy of the shared schema serves every module: the
  // superset that has AuthAnnot.allow_suspended.
  EXPECT_EQ(f->dependency(1), common::AuthAnnot::descriptor()->file());
  EXPECT_NE(common::AuthAnnot::descriptor()->FindFieldByNumber(9), nullptr);

  // all_messages counts nested types as well; map_entries counts only entry types the compiler
  // synthesises for map fields.
  int all_messages = 0;
  int map_entries = 0;
  ForEachMessage([&](const pb::Descriptor* d) {
    ++all_messages;
    // No message declares a nested enum, so the six enums counted below are all top-level.
    EXPECT_EQ(d->enum_type_count(), 0) << d->full_name();
    if (d->options().map_entry()) {
      ++map_entries;
    } else {
      // Only map entries carry a message option.
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->full_name();
    }
  });
  // 106 top-level messages matches the 106 names (indexes 0 to 105) listed in the ordering test,
  // and 106 plus the 5 map entries gives the 111 visited messages.
  EXPECT_EQ(f->message_type_count(), 106);
  EXPECT_EQ(all_messages, 111);
  EXPECT_EQ(map_entries, 5);
  EXPECT_EQ(f->enum_type_count(), 6);
  EXPECT_EQ(f->extension_count(), 0);
  EXPECT_EQ(f->service_count(), 1);
}

// Peers and the legacy descriptor API address types by position, so the
// whole declared order is part of the contract.
TEST(MervaneFile, MessagesAndEnumerationsInDeclaredOrder) {
  // The group comments give the index ranges. Inserting or moving a name shifts every later index
  // and breaks the spot checks below.
  const std::vector<std::string> want = {
      // 0-32: scripts, drafts, versions and tools.
      "LabelEntry", "CreateScriptRequest", "CreateScriptResponse", "ListScriptsRequest",
      "ListScriptsResponse", "GetScriptRequest", "DeleteScriptRequest", "DeleteScriptResponse", "Script",
      "SaveScriptDraftRequest", "SaveScriptDraftResponse", "CompileScriptDraftRequest", "CompileDiagnostic",
      "CompileScriptDraftResponse", "TestScriptDraftRequest", "TestScriptDraftResponse",
      "PublishScriptDraftRequest", "PublishScriptDraftResponse", "RollbackScriptRequest",
      "RollbackScriptResponse", "ListScriptVersionsRequest", "ListScriptVersionsResponse",
      "GetScriptVersionRequest", "ScriptVersion", "GetScriptCodeRequest", "GetScriptCodeResponse",
      "GetDraftInfoRequest", "GetDraftInfoResponse", "ListToolsRequest", "ListToolsResponse", "Tool",
      "ToolParam", "ToolRuntime",
      // 33-49: threads and thread results.
      "CreateThreadRequest", "CreateThreadResponse", "GetThreadRequest", "ListThreadsRequest",
      "ListThreadsResponse", "CancelThreadRequest", "CancelThreadResponse", "ResumeThreadRequest",
      "ResumeThreadResponse", "WatchThreadRequest", "Thread", "GetThreadResultRequest", "ThreadResult",
      "StreamThreadResultRequest", "ThreadOutputChunk", "ThreadOutputMeta", "OutputChunk",
      // 50-73: steps, artifacts and events.
      "StreamStepResultRequest", "StepResultChunk", "StepResultMeta", "StepDataChunk", "StepDetail",
      "StepDiagnostics", "StepSummary", "ListArtifactsRequest", "ListArtifactsResponse", "Artifact",
      "ThreadEvent", "ThreadStarted", "StepStarted", "StepCompleted", "StepFailed", "ThreadCompleted",
      "ThreadFailed", "ThreadCancelled", "YieldedValue", "WatchStepRequest", "StepEvent", "StepSnapshot",
      "DecisionMade", "StepDone",
      // 74-88: environment variables.
      "SetEnvVarRequest", "SetEnvVarResponse", "GetEnvVarRequest", "GetEnvVarResponse", "ListEnvVarsRequest",
      "ListEnvVarsResponse", "EnvVarEntry", "DeleteEnvVarRequest", "DeleteEnvVarResponse",
      "ImportEnvVarsRequest", "ImportEnvVarsResponse", "GetScriptEnvRequest", "GetScriptEnvResponse",
      "UpdateScriptEnvRequest", "UpdateScriptEnvResponse",
      // 89-105: contracts, templates and health.
      "TypeRef", "ListType", "ObjectShape", "NumericConstraints", "StringConstraints", "ListConstraints",
      "TypedField", "EnumDef", "EnumVariant", "ScriptContract", "TemplateInfo", "ListTemplatesRequest",
      "ListTemplatesResponse", "GetTemplateRequest", "GetTemplateResponse", "HealthCheckRequest",
      "HealthCheckResponse"};
  std::vector<std::string> got;
  for (int i = 0; i < File()->message_type_count(); ++i) got.push_back(File()->message_type(i)->name());
  // Comparing whole vectors checks count, spelling and position in one step.
  EXPECT_EQ(got, want);
  // The generated C++ index() values must agree with the descriptor positions: first, first of the
  // contract group, and last.
  EXPECT_EQ(v1::LabelEntry::descriptor()->index(), 0);
  EXPECT_EQ(v1::TypeRef::descriptor()->index(), 89);
  EXPECT_EQ(v1::HealthCheckResponse::descriptor()->index(), 105);

  // The enum order is pinned the same way, with two generated indexes spot-checked below.
  std::vector<std::string> enums;
  for (int i = 0; i < File()->enum_type_count(); ++i) enums.push_back(File()->enum_type(i)->name());
  EXPECT_EQ(enums, (std::vector<std::string>{"TypeRefPrimitive", "EnumBase", "ThreadStatus", "StepStatus",
                                             "ScriptStatus", "ScriptVersionStatus"}));
  EXPECT_EQ(v1::ThreadStatus_descriptor()->index(), 2);
  EXPECT_EQ(v1::ScriptVersionStatus_descriptor()->index(), 5);

  // Every value carries its enumeration's prefix; 0 is the unspecified one.
  for (int i = 0; i < File()->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = File()->enum_type(i);
    // The enum name is turned into its value prefix by putting '_' before each capital except the
    // first and upper-casing every letter. For example, "ThreadStatus" becomes "THREAD_STATUS" and
    // "TypeRefPrimitive" becomes "TYPE_REF_PRIMITIVE". Consecutive capitals would each get their
    // own separator.
    std::string prefix;
    for (char c : e->name()) {
      if (std::isupper(static_cast<unsigned char>(c)) && !prefix.empty()) prefix.push_back('_');
      prefix.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    EXPECT_EQ(e->value(0)->name(), prefix + "_UNSPECIFIED");
    EXPECT_EQ(e->value(0)->number(), 0);
    for (int k = 0; k < e->value_count(); ++k) {
      // rfind starting at position 0 can only match at 0, so this is a starts-with test. A value
      // lacking the prefix yields npos, not 0.
      EXPECT_EQ(e->value(k)->name().rfind(prefix + "_", 0), 0u) << e->value(k)->name();
      // Numbers must equal positions, so values are dense from 0 with no gaps or reordering.
      EXPECT_EQ(e->value(k)->number(), k) << e->value(k)->name();
    }
  }
  // Pins the numbers of named values in each enum. Under the dense rule above, each number is also
  // that value's position.
  EXPECT_EQ(v1::TYPE_REF_PRIMITIVE_ANY, 9);
  EXPECT_EQ(v1::ENUM_BASE_NUMBER, 3);
  EXPECT_EQ(v1::THREAD_STATUS_CANCELLED, 6);
  EXPECT_EQ(v1::STEP_STATUS_SKIPPED, 5);
  EXPECT_EQ(v1::SCRIPT_STATUS_ARCHIVED, 5);
  EXPECT_EQ(v1::SCRIPT_VERSION_STATUS_FAILED, 6);
}

TEST(MervaneFile, MapEntriesInDeclarationOrder) {
  std::vector<std::string> got;
  ForEachMessage([&](const pb::Descriptor* d) {
    // The compiler sets map_entry on the synthesised entry type; hand-written messages never carry
    // it here, as the header test shows.
    if (!d->options().map_entry()) return;
    // Map entries are always nested, so containing_type() is non-null and gives names such as
    // "Thread.MetadataEntry".
    got.push_back(d->containing_type()->name() + "." + d->name());
    // All five maps are string to string.
    EXPECT_EQ(d->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(d->map_value()->type(), pb::FieldDescriptor::TYPE_STRING);
  });
  EXPECT_EQ(got,
            (std::vector<std::string>{"CreateScriptRequest.EnvEntry", "CreateThreadRequest.MetadataEntry",
                                      "Thread.MetadataEntry", "ImportEnvVarsRequest.VarsEntry",
                                      "UpdateScriptEnvRequest.SetEntry"}));
  // Labels are a list of entries, never a map.
  for (const char* m :
       {"CreateScriptRequest", "ListScriptsRequest", "Script", "TemplateInfo", "ListTemplatesRequest"}) {
    const pb::FieldDescriptor* labels = Message(m)->FindFieldByName("labels");
    ASSERT_NE(labels, nullptr) << m;
    // A repeated field of the top-level LabelEntry is a list, not a map: is_map() is true only
    // when the element type is a map entry.
    EXPECT_TRUE(labels->is_repeated() && !labels->is_map()) << m;
    EXPECT_EQ(labels->message_type(), v1::LabelEntry::descriptor()) << m;
  }
}

TEST(MervaneFile, ExactlyTheseFieldsHaveExplicitPresence) {
  const std::set<std::string> want = {
      "GetThreadResultRequest.step_path",
      "GetThreadResultRequest.output_only",
      "GetThreadResultRequest.metadata_only",
      "StreamThreadResultRequest.max_chunk_bytes",
      "StreamStepResultRequest.step_path",
      "StreamStepResultRequest.max_chunk_bytes",
      "NumericConstraints.minimum",
      "NumericConstraints.maximum",
      "NumericConstraints.multiple_of",
      "StringConstraints.min_length",
      "StringConstraints.max_length",
      "StringConstraints.pattern",
      "ListConstraints.min_items",
      "ListConstraints.max_items",
  };
  std::set<std::string> got;
  ForEachField([&](const pb::FieldDescriptor* f) {
    // has_optional_keyword() is true only for proto3 'optional' fields. Oneof members and repeated
    // fields do not count, so the set below is exactly the explicit-presence scalars.
    if (f->has_optional_keyword()) {
      got.insert(f->containing_type()->name() + "." + f->name());
      // The synthetic oneof is named after the field.
      EXPECT_EQ(f->containing_oneof()->name(), "_" + f->name());
    }
    // Each field's JSON name must equal the shared helper's camel-case form of its name, so no
    // field overrides json_name away from that form.
    EXPECT_EQ(f->json_name(), LowerCamel(f->name())) << f->full_name();
    EXPECT_FALSE(f->options().deprecated()) << f->full_name();
    // Every field is checked for no deprecation and no declared default, whether or not it is
    // optional.
    EXPECT_FALSE(f->has_default_value()) << f->full_name();
  });
  EXPECT_EQ(got, want);
}

TEST(MervaneFile, RealOneofsAndTheirMembers) {
  const std::set<std::string> want = {
      "TypeRef.kind: 1 primitive, 2 enum_name, 3 list, 4 object",
      "EnumVariant.value: 1 value_text, 2 value_integer, 3 value_number",
      "ThreadOutputChunk.chunk: 2 meta, 3 output",
      "StepResultChunk.chunk: 2 meta, 3 step, 4 data",
      "ThreadEvent.event: 10 started, 11 step_started, 12 step_completed, 13 step_failed, 14 completed, "
      "15 failed, 16 cancelled, 17 yielded",
      "StepEvent.event: 10 snapshot, 11 decision, 12 done, 13 step_failed",
  };
  std::set<std::string> got;
  ForEachMessage([&](const pb::Descriptor* d) {
    // Synthetic oneofs from 'optional' fields are ordered after real ones. Iterating oneof_decl up
    // to real_oneof_decl_count() therefore sees only real oneofs.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* o = d->oneof_decl(i);
      std::string text = d->name() + "." + o->name() + ":";
      for (int k = 0; k < o->field_count(); ++k) {
        // The first member is preceded by a space and later ones by ", ". This yields lines like
        // "ThreadOutputChunk.chunk: 2 meta, 3 output", so member order and numbers are both
        // checked.
        text += (k ? ", " : " ") + std::to_string(o->field(k)->number()) + " " + o->field(k)->name();
      }
      got.insert(text);
    }
  });
  // The set ignores the order of messages but not the order of members within each oneof.
  EXPECT_EQ(got, want);
  // Both event oneofs use number 13 for step_failed, and both must point to the same StepFailed
  // message.
  EXPECT_EQ(Message("ThreadEvent")->FindFieldByNumber(13)->message_type(), v1::StepFailed::descriptor());
  EXPECT_EQ(Message("StepEvent")->FindFieldByNumber(13)->message_type(), v1::StepFailed::descriptor());
}

// Fields whose type differs from what their neighbours or names suggest.
TEST(MervaneFile, FieldTypesThatDifferFromLookalikes) {
  using T = pb::FieldDescriptor::Type;
  // Each row is a message name, a field name and the exact wire type that field must have.
  const struct {
    const char* message;
    const char* field;
    T type;
  } kTypes[] = {
      {"Tool", "version", T::TYPE_STRING},
      {"Script", "active_version", T::TYPE_INT32},
      {"Script", "latest_version", T::TYPE_INT32},
      {"RollbackScriptRequest", "target_version", T::TYPE_INT32},
      {"GetScriptCodeRequest", "version", T::TYPE_INT32},
      {"Thread", "script_version", T::TYPE_INT32},
      {"EnumVariant", "value_integer", T::TYPE_INT64},
      {"EnumVariant", "value_number", T::TYPE_DOUBLE},
      {"HealthCheckResponse", "uptime_seconds", T::TYPE_INT64},
      {"ThreadResult", "output_data", T::TYPE_BYTES},
      {"StepDetail", "input_data", T::TYPE_BYTES},
      {"YieldedValue", "value_data", T::TYPE_BYTES},
      {"StreamThreadResultRequest", "max_chunk_bytes", T::TYPE_INT32},
      {"StringConstraints", "min_length", T::TYPE_UINT32},
      {"ListConstraints", "max_items", T::TYPE_UINT32},
      {"NumericConstraints", "multiple_of", T::TYPE_DOUBLE},
      {"CompileDiagnostic", "severity", T::TYPE_STRING},
      {"StepDetail", "diagnostics", T::TYPE_MESSAGE},
  };
  // ASSERT_NE ends the test at the first field that does not exist rather than dereferencing
  // nullptr.
  for (const auto& t : kTypes) {
    const pb::FieldDescriptor* f = Message(t.message)->FindFieldByName(t.field);
    ASSERT_NE(f, nullptr) << t.message << "." << t.field;
    EXPECT_EQ(f->type(), t.type) << f->full_name();
  }
  // Times and durations are signed 64-bit milliseconds throughout.
  ForEachField([](const pb::FieldDescriptor* f) {
    // Any name ending in "_ms" is held to int64; that suffix already covers every "_at_ms" name.
    if (EndsWith(f->name(), "_at_ms") || EndsWith(f->name(), "_ms")) {
      EXPECT_EQ(f->type(), pb::FieldDescriptor::TYPE_INT64) << f->full_name();
    }
  });
}

// ---------------------------------------------------------------------------
// The service
// ---------------------------------------------------------------------------

const pb::ServiceDescriptor* Service() { return File()->service(0); }

// One row per service method in declared order. Rows are matched to methods by index, not by name.
struct MethodFact {
  const char* name;
  const char* input;
  // Output message name; streaming methods name the per-message type, such as ThreadEvent.
  const char* output;
  bool server_streaming;
  const char* verb;  // get, post, put, patch, delete
  const char* path;
  const char* scope;        // nullptr: no method_auth_info at all
  const char* resource_id;  // nullptr: no resource id field
  // Expected category of the method's tool option, one of a small fixed set like "scripts" or
  // "config".
  const char* category;
};

// Named nulls keep the method table readable; they mark a missing auth annotation and a missing
// resource id.
constexpr const char* kNoAuth = nullptr;
constexpr const char* kNoId = nullptr;

// The order must match the service declaration exactly. The scope column shows where scopes are
// shared: WatchStep uses WatchThread's scope, both result streams use GetThreadResult's,
// GetScriptEnv uses GetEnvVar's, and UpdateScriptEnv uses SetEnvVar's. CreateThread keys its
// resource on script_name, not name.
const MethodFact kMethods[] = {
    {"CreateScript", "CreateScriptRequest", "CreateScriptResponse", false, "post", "/v1/mervane/scripts",
     "CreateScript", kNoId, "scripts"},
    {"ListScripts", "ListScriptsRequest", "ListScriptsResponse", false, "get", "/v1/mervane/scripts",
     "ListScripts", kNoId, "scripts"},
    {"GetScript", "GetScriptRequest", "Script", false, "get", "/v1/mervane/scripts/{name}", "GetScript",
     "name", "scripts"},
    {"DeleteScript", "DeleteScriptRequest", "DeleteScriptResponse", false, "delete",
     "/v1/mervane/scripts/{name}", "DeleteScript", "name", "scripts"},
    {"SaveScriptDraft", "SaveScriptDraftRequest", "SaveScriptDraftResponse", false, "post",
     "/v1/mervane/scripts/{name}/draft", "SaveScriptDraft", "name", "versions"},
    {"CompileScriptDraft", "CompileScriptDraftRequest", "CompileScriptDraftResponse", false, "post",
     "/v1/mervane/scripts/{name}/draft/compile", "CompileScriptDraft", "name", "versions"},
    {"TestScriptDraft", "TestScriptDraftRequest", "TestScriptDraftResponse", false, "post",
     "/v1/mervane/scripts/{name}/draft/test", "TestScriptDraft", "name", "versions"},
    {"PublishScriptDraft", "PublishScriptDraftRequest", "PublishScriptDraftResponse", false, "post",
     "/v1/mervane/scripts/{name}/draft/publish", "PublishScriptDraft", "name", "versions"},
    {"RollbackScript", "RollbackScriptRequest", "RollbackScriptResponse", false, "post",
     "/v1/mervane/scripts/{name}/rollback", "RollbackScript", "name", "versions"},
    {"ListScriptVersions", "ListScriptVersionsRequest", "ListScriptVersionsResponse", false, "get",
     "/v1/mervane/scripts/{name}/versions", "ListScriptVersions", "name", "versions"},
    {"GetScriptVersion", "GetScriptVersionRequest", "ScriptVersion", false, "get",
     "/v1/mervane/scripts/{name}/versions/{version}", "GetScriptVersion", "name", "versions"},
    {"GetScriptCode", "GetScriptCodeRequest", "GetScriptCodeResponse", false, "get",
     "/v1/mervane/scripts/{name}/code/versions/{version}", "GetScriptCode", "name", "versions"},
    {"GetDraftInfo", "GetDraftInfoRequest", "GetDraftInfoResponse", false, "get",
     "/v1/mervane/scripts/{name}/draft", "GetDraftInfo", "name", "versions"},
    {"ListTools", "ListToolsRequest", "ListToolsResponse", false, "get", "/v1/mervane/tools", "ListTools",
     kNoId, "tools"},
    {"CreateThread", "CreateThreadRequest", "CreateThreadResponse", false, "post", "/v1/mervane/threads",
     "CreateThread", "script_name", "threads"},
    {"GetThread", "GetThreadRequest", "Thread", false, "get", "/v1/mervane/threads/{thread_id}", "GetThread",
     kNoId, "threads"},
    {"ListThreads", "ListThreadsRequest", "ListThreadsResponse", false, "get", "/v1/mervane/threads",
     "ListThreads", kNoId, "threads"},
    {"CancelThread", "CancelThreadRequest", "CancelThreadResponse", false, "post",
     "/v1/mervane/threads/{thread_id}/cancel", "CancelThread", kNoId, "threads"},
    {"ResumeThread", "ResumeThreadRequest", "ResumeThreadResponse", false, "post",
     "/v1/mervane/threads/{thread_id}/resume", "ResumeThread", kNoId, "threads"},
    {"WatchThread", "WatchThreadRequest", "ThreadEvent", true, "get", "/v1/mervane/threads/{thread_id}/watch",
     "WatchThread", kNoId, "threads"},
    {"WatchStep", "WatchStepRequest", "StepEvent", true, "get",
     "/v1/mervane/threads/{thread_id}/steps/{step_path}/watch", "WatchThread", kNoId, "threads"},
    {"GetThreadResult", "GetThreadResultRequest", "ThreadResult", false, "get",
     "/v1/mervane/threads/{thread_id}/result", "GetThreadResult", kNoId, "results"},
    {"StreamThreadResult", "StreamThreadResultRequest", "ThreadOutputChunk", true, "get",
     "/v1/mervane/threads/{thread_id}/result/stream", "GetThreadResult", kNoId, "results"},
    {"StreamStepResult", "StreamStepResultRequest", "StepResultChunk", true, "get",
     "/v1/mervane/threads/{thread_id}/steps/stream", "GetThreadResult", kNoId, "results"},
    {"ListArtifacts", "ListArtifactsRequest", "ListArtifactsResponse", false, "get",
     "/v1/mervane/threads/{thread_id}/artifacts", "ListArtifacts", kNoId, "results"},
    {"SetEnvVar", "SetEnvVarRequest", "SetEnvVarResponse", false, "put", "/v1/mervane/env", "SetEnvVar",
     kNoId, "config"},
    {"GetEnvVar", "GetEnvVarRequest", "GetEnvVarResponse", false, "get", "/v1/mervane/env/{key}", "GetEnvVar",
     kNoId, "config"},
    {"ListEnvVars", "ListEnvVarsRequest", "ListEnvVarsResponse", false, "get", "/v1/mervane/env",
     "ListEnvVars", kNoId, "config"},
    {"DeleteEnvVar", "DeleteEnvVarRequest", "DeleteEnvVarResponse", false, "delete", "/v1/mervane/env/{key}",
     "DeleteEnvVar", kNoId, "config"},
    {"ImportEnvVars", "ImportEnvVarsRequest", "ImportEnvVarsResponse", false, "post",
     "/v1/mervane/env/import", "ImportEnvVars", kNoId, "config"},
    {"GetScriptEnv", "GetScriptEnvRequest", "GetScriptEnvResponse", false, "get",
     "/v1/mervane/scripts/{name}/env", "GetEnvVar", "name", "config"},
    {"UpdateScriptEnv", "UpdateScriptEnvRequest", "UpdateScriptEnvResponse", false, "patch",
     "/v1/mervane/scripts/{name}/env", "SetEnvVar", "name", "config"},
    {"ListTemplates", "ListTemplatesRequest", "ListTemplatesResponse", false, "get", "/v1/mervane/templates",
     kNoAuth, kNoId, "templates"},
    {"GetTemplate", "GetTemplateRequest", "GetTemplateResponse", false, "get", "/v1/mervane/templates/{id}",
     kNoAuth, kNoId, "templates"},
    {"HealthCheck", "HealthCheckRequest", "HealthCheckResponse", false, "get", "/v1/mervane/health", kNoAuth,
     kNoId, "health"},
};

TEST(MervaneService, NameAndServiceOption) {
  const pb::ServiceDescriptor* s = Service();
  EXPECT_EQ(s->full_name(), "tavri.mervane.v1.MervaneService");
  // The generated stub's name must equal the descriptor's full name, so gRPC routing and
  // descriptor lookups agree.
  EXPECT_EQ(std::string(v1::MervaneService::service_full_name()), s->full_name());
  // Checked with ASSERT first because GetExtension on an absent extension would return a default
  // and hide the failure.
  ASSERT_TRUE(s->options().HasExtension(common::mcp_service));
  const common::McpServiceAnnot& mcp = s->options().GetExtension(common::mcp_service);
  EXPECT_TRUE(mcp.expose_all());
  // has_tool_prefix distinguishes an explicitly set prefix from an empty default.
  EXPECT_TRUE(mcp.has_tool_prefix());
  EXPECT_EQ(mcp.tool_prefix(), "mervane");
}

TEST(MervaneService, MethodsInOrderWithKindsRoutesAuthAndTools) {
  const pb::ServiceDescriptor* s = Service();
  // Fatal if the counts differ, so indexing kMethods[i] below stays in bounds.
  ASSERT_EQ(s->method_count(), static_cast<int>(std::size(kMethods)));
  int streaming = 0;
  for (int i = 0; i < s->method_count(); ++i) {
    const pb::MethodDescriptor* m = s->method(i);
    const MethodFact& want = kMethods[i];
    // Every failure inside the loop is tagged with the method name it came from.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(m->name(), want.name);
    // The gRPC path is "/" + service full name + "/" + method name, for example
    // "/tavri.mervane.v1.MervaneService/CreateScript".
    EXPECT_EQ("/" + s->full_name() + "/" + m->name(),
              std::string("/tavri.mervane.v1.MervaneService/") + want.name);
    EXPECT_EQ(m->input_type()->name(), want.input);
    EXPECT_EQ(m->output_type()->name(), want.output);
    EXPECT_EQ(m->server_streaming(), want.server_streaming);
    EXPECT_FALSE(m->client_streaming());
    // Adds 1 per server-streaming method; the total of 4 is WatchThread, WatchStep,
    // StreamThreadResult and StreamStepResult.
    streaming += m->server_streaming();

    const pb::MethodOptions& opts = m->options();
    ASSERT_TRUE(opts.HasExtension(google::api::http));
    const google::api::HttpRule& rule = opts.GetExtension(google::api::http);
    const std::string verb = want.verb;
    // The helper turns the rule into a (verb, path) pair, and both parts must match the table row.
    EXPECT_EQ(HttpRoute(rule), std::make_pair(verb, std::string(want.path)));
    // Writes carry the whole request as the body; reads and deletes none.
    EXPECT_EQ(rule.body(), verb == "post" || verb == "put" || verb == "patch" ? "*" : "");
    // GetScriptCode is the only method with an extra binding; its content is checked in its own
    // test.
    EXPECT_EQ(rule.additional_bindings_size(), std::string_view(want.name) == "GetScriptCode" ? 1 : 0);

    // Presence must match the table exactly. Only ListTemplates, GetTemplate and HealthCheck carry
    // no auth annotation.
    ASSERT_EQ(opts.HasExtension(common::method_auth_info), want.scope != kNoAuth);
    if (want.scope != kNoAuth) {
      const common::AuthAnnot& auth = opts.GetExtension(common::method_auth_info);
      EXPECT_EQ(auth.resource_type(), "mervane");
      ASSERT_EQ(auth.scopes_size(), 1);
      EXPECT_EQ(auth.scopes(0), want.scope);
      // The resource id field and its header claim are present together or absent together. When
      // present, the claim is "org".
      EXPECT_EQ(auth.has_resource_id_field(), want.resource_id != kNoId);
      EXPECT_EQ(auth.has_resource_id_header_auth_claim(), want.resource_id != kNoId);
      if (want.resource_id != kNoId) {
        EXPECT_EQ(auth.resource_id_field(), want.resource_id);
        EXPECT_EQ(auth.resource_id_header_auth_claim(), "org");
        // The named field exists in the request.
        EXPECT_NE(m->input_type()->FindFieldByName(want.resource_id), nullptr);
      }
      // None of the other auth knobs are set on any method, including allow_suspended from the
      // shared superset schema.
      EXPECT_EQ(auth.resource_path_size(), 0);
      EXPECT_FALSE(auth.has_resource_org_field());
      EXPECT_FALSE(auth.has_resource_region_field());
      EXPECT_EQ(auth.allowed_orgs_size(), 0);
      EXPECT_FALSE(auth.has_allow_suspended());
    }

    // Unlike auth, every method, including the unauthenticated ones, must carry a tool option.
    ASSERT_TRUE(opts.HasExtension(common::mcp_tool));
    const common::McpToolAnnot& tool = opts.GetExtension(common::mcp_tool);
    EXPECT_TRUE(tool.has_category());
    EXPECT_EQ(tool.category(), want.category);
    EXPECT_FALSE(tool.description().empty());
    // No method overrides the tool name; only category and description are set.
    EXPECT_FALSE(tool.has_name());
    EXPECT_FALSE(tool.hidden());

    // Path variables name request fields.
    for (std::string_view path = want.path; path.find('{') != std::string_view::npos;) {
      path.remove_prefix(path.find('{') + 1);
      const std::string var(path.substr(0, path.find('}')));
      EXPECT_NE(m->input_type()->FindFieldByName(var), nullptr) << var;
    }
  }
  EXPECT_EQ(streaming, 4);
}

TEST(MervaneService, GetScriptCodeAlsoAnswersWithoutTheVersion) {
  const google::api::HttpRule& rule =
      Service()->FindMethodByName("GetScriptCode")->options().GetExtension(google::api::http);
  ASSERT_EQ(rule.additional_bindings_size(), 1);
  // The extra binding reaches the same method through a path without {version}.
  const google::api::HttpRule& extra = rule.additional_bindings(0);
  EXPECT_EQ(HttpRoute(extra),
            std::make_pair(std::string("get"), std::string("/v1/mervane/scripts/{name}/code")));
  EXPECT_EQ(extra.body(), "");
  // Bindings do not nest, so the extra one must have none of its own.
  EXPECT_EQ(extra.additional_bindings_size(), 0);
}

// The one size limit a reader of the schema learns from the descriptions.
TEST(MervaneService, StreamThreadResultNamesTheUnaryCap) {
  const std::string& text = Service()
                                ->FindMethodByName("StreamThreadResult")
                                ->options()
                                .GetExtension(common::mcp_tool)
                                .description();
  // Substring search, so other wording may surround the sentence, but this sentence must appear
  // verbatim.
  EXPECT_NE(text.find("Use for large outputs that exceed the 4MB unary cap."), std::string::npos) << text;
}

TEST(MervaneFields, ToolFieldOptions) {
  // Only request fields carry the option; the required ones are exactly these.
  const std::set<std::string> required = {
      "CreateScriptRequest.name",
      "GetScriptRequest.name",
      "DeleteScriptRequest.name",
      "SaveScriptDraftRequest.name",
      "CompileScriptDraftRequest.name",
      "TestScriptDraftRequest.name",
      "PublishScriptDraftRequest.name",
      "RollbackScriptRequest.name",
      "ListScriptVersionsRequest.name",
      "GetScriptVersionRequest.name",
      "GetScriptVersionRequest.version",
      "GetScriptCodeRequest.name",
      "GetDraftInfoRequest.name",
      "CreateThreadRequest.script_name",
      "GetThreadRequest.thread_id",
      "CancelThreadRequest.thread_id",
      "ResumeThreadRequest.thread_id",
      "WatchThreadRequest.thread_id",
      "GetThreadResultRequest.thread_id",
      "StreamThreadResultRequest.thread_id",
      "StreamStepResultRequest.thread_id",
      "ListArtifactsRequest.thread_id",
      "WatchStepRequest.thread_id",
      "WatchStepRequest.step_path",
      "SetEnvVarRequest.key",
      "SetEnvVarRequest.value",
      "GetEnvVarRequest.key",
      "DeleteEnvVarRequest.key",
      "ImportEnvVarsRequest.vars",
      "GetScriptEnvRequest.name",
      "UpdateScriptEnvRequest.name",
      "GetTemplateRequest.id",
  };
  int annotated = 0;
  std::set<std::string> got_required;
  ForEachField([&](const pb::FieldDescriptor* field) {
    const std::string name = field->containing_type()->name() + "." + field->name();
    // Request membership is judged by the containing message's name suffix. ListScriptsResponse
    // fields must lack the option. A map entry such as EnvEntry does not end in "Request", so its
    // key and value fields must lack it too.
    const bool request = EndsWith(field->containing_type()->name(), "Request");
    // Every field of a request carries it.
    ASSERT_EQ(field->options().HasExtension(common::mcp_field), request) << name;
    if (!request) return;
    ++annotated;
    const common::McpFieldAnnot& opt = field->options().GetExtension(common::mcp_field);
    EXPECT_FALSE(opt.description().empty()) << name;
    EXPECT_FALSE(opt.hidden()) << name;
    // Only fields with required set are collected, and the set must match the list above exactly,
    // with no extra or missing fields.
    if (opt.required()) got_required.insert(name);
  });
  // 75 is the total number of request fields across all request messages, each carrying the
  // option.
  EXPECT_EQ(annotated, 75);
  EXPECT_EQ(got_required, required);

  const struct {
    const char* message;
    const char* field;
    const char* description;
    const char* example;  // nullptr: no example
  } kTexts[] = {
      {"CreateScriptRequest", "name", "Script name \u2014 unique per tenant, used as identity",
       "my-etl-pipeline"},
      {"ListTemplatesRequest", "tags",
       "Optional tag filter \u2014 returns templates matching any of the specified tags", "embedding"},
      {"CreateThreadRequest", "input_json", "Input parameters as a JSON string",
       "{\"source\": \"data.csv\"}"},
      {"CreateThreadRequest", "version", "Script version to run (0 = use active version)", "0"},
      {"CreateThreadRequest", "load_env", "Whether to load environment variables from the tenant env store",
       nullptr},
      {"RollbackScriptRequest", "target_version",
       "Version number to rollback to (0 = previous active version)", "2"},
      {"GetScriptCodeRequest", "version", "Version number (0 = current draft)", "1"},
      {"ResumeThreadRequest", "step_input_override_json", "Optional JSON input override for the failed step",
       "{\"retry_count\": 3}"},
      {"StreamThreadResultRequest", "max_chunk_bytes",
       "Max bytes per output chunk (default 2MB, min 64KB, max 16MB)", nullptr},
      {"WatchStepRequest", "thread_id", "Thread ID", nullptr},
      {"ImportEnvVarsRequest", "vars", "Map of environment variable key-value pairs to import", nullptr},
      {"UpdateScriptEnvRequest", "delete",
       "Keys to remove from the overlay. Absent keys are silently ignored.", nullptr},
      {"GetTemplateRequest", "id", "Template ID to retrieve (e.g. 'invoice_parsing')", "invoice_parsing"},
  };
  for (const auto& t : kTexts) {
    const pb::FieldDescriptor* field = Message(t.message)->FindFieldByName(t.field);
    ASSERT_NE(field, nullptr) << t.message << "." << t.field;
    SCOPED_TRACE(field->full_name());
    const common::McpFieldAnnot& opt = field->options().GetExtension(common::mcp_field);
    EXPECT_EQ(opt.description(), t.description);
    // has_example separates an unset example from an empty one. A null row entry demands that the
    // example is absent, not merely empty.
    EXPECT_EQ(opt.has_example(), t.example != nullptr);
    if (t.example != nullptr) {
      EXPECT_EQ(opt.example(), t.example);
    }
  }
}

}  // namespace
