// Descriptor facts of the compute service schema that the service, gateways,
// MCP tooling and other clients rely on: file layout and type indexes,
// presence, oneofs, method order and kinds, routes, authorisation and tool
// options.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "furnel_compute.grpc.pb.h"
#include "furnel_compute.pb.h"
#include "proto-core/annotations.pb.h"
#include "proto-core/common.pb.h"
#include "tests/support/proto_walk.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = tavri::furnel::v1;
namespace common = tavri::common;

// All schema lookups start from the file that declares CreateAppRequest, so every descriptor here
// is reached through this one generated type's descriptor.
const pb::FileDescriptor* File() { return v1::CreateAppRequest::descriptor()->file(); }

// Callers use the returned descriptor without a null check, so each name passed here must be a
// message of this file.
const pb::Descriptor* Message(const std::string& name) { return rz::test::FindMessage(File(), name); }

// Applies `fn` to this file's messages through the shared walk; the totals below (96 visited
// against 85 top-level) expect that walk to reach nested types and map entries too.
void ForEachMessage(const std::function<void(const pb::Descriptor*)>& fn) {
  rz::test::ForEachMessage(File(), fn);
}

using rz::test::LowerCamel;

// Pins the file's name, package, proto3 syntax, its imports in order, and its counts of messages,
// map entries, enums, extensions and services.
TEST(ComputeFile, HeaderImportsAndTotals) {
  const pb::FileDescriptor* f = File();
  EXPECT_EQ(f->name(), "furnel_compute.proto");
  EXPECT_EQ(f->package(), "tavri.furnel.v1");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);

  std::vector<std::string> deps;
  // Imports are compared as an ordered vector, so reordering them in the schema fails this test
  // even when the set stays the same.
  for (int i = 0; i < f->dependency_count(); ++i) deps.push_back(f->dependency(i)->name());
  EXPECT_EQ(deps, (std::vector<std::string>{"furnel_common.proto", "proto-core/annotations.proto",
                                            "proto-core/common.proto"}));

  int all_messages = 0;
  int map_entries = 0;
  int nested_enums = 0;
  // Besides counting, the walk requires that no message carries the message-level auth annotation,
  // so authorisation appears only on methods.
  ForEachMessage([&](const pb::Descriptor* d) {
    ++all_messages;
    if (d->options().map_entry()) ++map_entries;
    nested_enums += d->enum_type_count();
    EXPECT_FALSE(d->options().HasExtension(common::message_auth_info)) << d->full_name();
  });
  // 85 top-level plus 11 map entries gives exactly 96, so the file may hold no nested message
  // other than map entries.
  EXPECT_EQ(f->message_type_count(), 85);
  EXPECT_EQ(all_messages, 96);
  EXPECT_EQ(map_entries, 11);
  // The 3 file-level enums plus AppReplica's nested Status make 4; any other nested enum breaks
  // this sum.
  EXPECT_EQ(f->enum_type_count() + nested_enums, 4);
  EXPECT_EQ(f->extension_count(), 0);
  EXPECT_EQ(f->service_count(), 1);
}

// Peers and the legacy descriptor API address types by position, so the
// whole declared order is part of the contract.
TEST(ComputeFile, MessagesAndEnumerationsInDeclaredOrder) {
  // Indexes 0-20 apps and catalogue, 21-47 invocation to events, 48-84 state
  // to health.
  const std::vector<std::string> want = {
      "CreateAppRequest",
      "CreateAppResponse",
      "UpdateAppConfigRequest",
      "UpdateAppConfigResponse",
      "DeleteAppRequest",
      "DeleteAppResponse",
      "GetAppRequest",
      "GetAppResponse",
      "ListAppsRequest",
      "ListAppsResponse",
      "ListCatalogRequest",
      "ListCatalogResponse",
      "AppCatalogFields",
      "ModelCatalogFields",
      "CatalogItem",
      "ListPublicCatalogRequest",
      "ListPublicCatalogResponse",
      "CatalogDetailRequest",
      "CatalogAppDetail",
      "CatalogModelDetail",
      "CatalogDetailResponse",
      "InvokeRequest",
      "InvokeResponse",
      "InvokeHead",
      "InvokeTrailer",
      "InvokeAsyncResponse",
      "GetExecutionRequest",
      "GetExecutionResponse",
      "LogLine",
      "GetAppLogsRequest",
      "GetAppLogsResponse",
      "StreamAppLogsRequest",
      "AppEvent",
      "GetAppEventsRequest",
      "GetAppEventsResponse",
      "StreamAppEventsRequest",
      "AppReplica",
      "ListAppReplicasRequest",
      "ListAppReplicasResponse",
      "GetExecutionStatsRequest",
      "ExecutionBucket",
      "GetExecutionStatsResponse",
      "GetBuildLogRequest",
      "GetBuildLogResponse",
      "StreamCompileLogsRequest",
      "CompileLogChunk",
      "WatchExecutionRequest",
      "WatchExecutionResponse",
      "GetAppStateRequest",
      "GetAppStateResponse",
      "ListAppVersionsRequest",
      "ListAppVersionsResponse",
      "RollbackAppRequest",
      "RollbackAppResponse",
      "GetAppVersionRequest",
      "GetAppVersionResponse",
      "GetAppCodeRequest",
      "GetAppCodeResponse",
      "CodeFile",
      "DraftInfo",
      "SaveDraftRequest",
      "CodeSource",
      "CompileSource",
      "ImageSource",
      "PrebuiltImage",
      "ImageFromCode",
      "ImageFromGit",
      "SaveDraftResponse",
      "CompileDraftRequest",
      "CompileDraftResponse",
      "PublishDraftRequest",
      "PublishDraftResponse",
      "GetDraftInfoRequest",
      "GetDraftInfoResponse",
      "TestDraftRequest",
      "TestDraftResponse",
      "TestAppVersionRequest",
      "TestAppVersionResponse",
      "McpToolDefinition",
      "GetMcpToolDefinitionRequest",
      "GetMcpToolDefinitionResponse",
      "ListMcpToolsRequest",
      "ListMcpToolsResponse",
      "HealthCheckServiceRequest",
      "HealthCheckServiceResponse",
  };
  // Builds the declared order by index, which is what the order test compares against the list
  // above.
  std::vector<std::string> got;
  for (int i = 0; i < File()->message_type_count(); ++i) got.push_back(File()->message_type(i)->name());
  EXPECT_EQ(got, want);
  // The three file-level enums are pinned by position as well, not only by count.
  ASSERT_EQ(File()->enum_type_count(), 3);
  EXPECT_EQ(File()->enum_type(0)->name(), "ExecutorVariant");
  EXPECT_EQ(File()->enum_type(1)->name(), "CatalogSourceType");
  EXPECT_EQ(File()->enum_type(2)->name(), "AppEventKind");
  // Index 36 is AppReplica in the list above; its single nested enum must be the generated Status
  // type itself.
  ASSERT_EQ(File()->message_type(36)->enum_type_count(), 1);
  EXPECT_EQ(File()->message_type(36)->enum_type(0), v1::AppReplica::Status_descriptor());
}

// Every map field's generated entry type is checked: its qualified name and that both key and
// value are strings.
TEST(ComputeFile, MapEntriesAreNamedAfterTheirFields) {
  const std::set<std::string> want = {
      "CreateAppRequest.EnvEntry",          "CreateAppRequest.LabelsEntry", "UpdateAppConfigRequest.EnvEntry",
      "UpdateAppConfigRequest.LabelsEntry", "CatalogAppDetail.LabelsEntry", "InvokeHead.ResponseHeadersEntry",
      "InvokeTrailer.TrailersEntry",        "DraftInfo.BuildArgsEntry",     "CompileSource.BuildArgsEntry",
      "ImageFromCode.BuildArgsEntry",       "ImageFromGit.BuildArgsEntry",
  };
  std::set<std::string> got;
  ForEachMessage([&](const pb::Descriptor* d) {
    // Only map entry types matter here; other messages visited by the walk are skipped.
    if (!d->options().map_entry()) return;
    // Builds names such as "InvokeHead.ResponseHeadersEntry" from the containing message and the
    // entry type, matching the set above, whose order is not compared.
    got.insert(d->containing_type()->name() + "." + d->name());
    EXPECT_EQ(d->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(d->map_value()->type(), pb::FieldDescriptor::TYPE_STRING);
  });
  EXPECT_EQ(got, want);
}

TEST(ComputeFile, EnumerationsWithTheirPrefixExceptions) {
  // CatalogSourceType values keep the full type-name prefix, as CATALOG_SOURCE_FUNCTION shows.
  EXPECT_EQ(v1::CatalogSourceType_Name(v1::CATALOG_SOURCE_FUNCTION), "CATALOG_SOURCE_FUNCTION");
  EXPECT_EQ(v1::CatalogSourceType_descriptor()->value_count(), 3);
  // AppReplica's nested Status uses the shorter STATUS_ prefix rather than one built from its own
  // type name.
  EXPECT_EQ(v1::AppReplica::Status_Name(v1::AppReplica::STATUS_UNKNOWN), "STATUS_UNKNOWN");
  EXPECT_EQ(v1::AppReplica::Status_descriptor()->value_count(), 6);
  EXPECT_EQ(v1::ExecutorVariant_descriptor()->value_count(), 6);
  // EXECUTOR_VARIANT_TRANSFORMERS is pinned to number 5, out of 6 values in all.
  EXPECT_EQ(v1::EXECUTOR_VARIANT_TRANSFORMERS, 5);
  const pb::EnumDescriptor* kinds = v1::AppEventKind_descriptor();
  // AppEventKind has 9 values, yet number 8 is absent and OTHER sits at 99, so code must not
  // assume these numbers run contiguously up to value_count().
  EXPECT_EQ(kinds->value_count(), 9);
  EXPECT_EQ(kinds->FindValueByNumber(8), nullptr);
  EXPECT_EQ(kinds->FindValueByNumber(99)->name(), "APP_EVENT_KIND_OTHER");

  // No field refers to ExecutorVariant.
  ForEachMessage([](const pb::Descriptor* d) {
    // enum_type() is null for non-enum fields, so only an enum field declared with ExecutorVariant
    // can trip this expectation.
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_NE(d->field(i)->enum_type(), v1::ExecutorVariant_descriptor()) << d->field(i)->full_name();
    }
  });
}

// Lists every field written with proto3's `optional` keyword and also checks, for every field, its
// JSON name and that none is deprecated.
TEST(ComputeFile, ExactlyTheseFieldsHaveExplicitPresence) {
  const std::set<std::string> want = {
      "tavri.furnel.v1.UpdateAppConfigRequest.mcp_enabled",
      "tavri.furnel.v1.UpdateAppConfigRequest.max_concurrency",
      "tavri.furnel.v1.ListCatalogRequest.filter_source_type",
      "tavri.furnel.v1.ListPublicCatalogRequest.filter_source_type",
  };
  std::set<std::string> got;
  ForEachMessage([&](const pb::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // has_optional_keyword() is true only for fields written with `optional`, so real oneof
      // members and message-typed fields, which also track presence, stay out of this set.
      if (f->has_optional_keyword()) got.insert(f->full_name());
      // JSON names stay the default lowerCamelCase ones.
      EXPECT_EQ(f->json_name(), LowerCamel(f->name()));
      EXPECT_FALSE(f->options().deprecated()) << f->full_name();
    }
  });
  EXPECT_EQ(got, want);
  // The same field has presence on UpdateAppConfigRequest but not here, so on create an unset
  // mcp_enabled cannot be told apart from a zero value.
  EXPECT_EQ(Message("CreateAppRequest")->FindFieldByName("mcp_enabled")->has_presence(), false);
  // A worked case: organization_name becomes organizationName.
  EXPECT_EQ(Message("CreateAppRequest")->FindFieldByName("organization_name")->json_name(),
            "organizationName");
}

// Each real oneof is recorded as "Message.oneof: member member", with members in declaration
// order, and the whole set must match.
TEST(ComputeFile, RealOneofsAndTheirMembers) {
  const std::set<std::string> want = {
      "CatalogItem.source: app model",
      "CatalogDetailResponse.detail: app model",
      "InvokeResponse.payload: head chunk trailer",
      "CodeSource.source: compile image",
      "CompileSource.body: source_code archive",
      "ImageSource.variant: prebuilt from_code from_git",
  };
  std::set<std::string> got;
  ForEachMessage([&](const pb::Descriptor* d) {
    // real_oneof_decl_count() leaves out the synthetic oneofs that proto3 `optional` creates;
    // protobuf places those after all real ones, so indexes below this count are real oneofs only.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* o = d->oneof_decl(i);
      std::string text = d->name() + "." + o->name() + ":";
      for (int k = 0; k < o->field_count(); ++k) text += " " + o->field(k)->name();
      got.insert(text);
    }
  });
  EXPECT_EQ(got, want);

  // The body oneof sits between two plain fields.
  const pb::Descriptor* compile = Message("CompileSource");
  // Field 0 and field 3 (build_args) belong to no oneof, fixing where the body oneof's two members
  // sit among CompileSource's fields.
  EXPECT_EQ(compile->field(0)->containing_oneof(), nullptr);
  EXPECT_EQ(compile->field(3)->name(), "build_args");
  EXPECT_EQ(compile->field(3)->containing_oneof(), nullptr);
}

// Pins the integer type of selected fields, since changing between 32 and 64 bits or between
// signed and unsigned changes the wire and JSON forms clients read.
TEST(ComputeFile, IntegerWidthsAndPackedLists) {
  const struct {
    const char* message;
    const char* field;
    pb::FieldDescriptor::Type type;
  } kWidths[] = {
      {"GetAppLogsRequest", "limit", pb::FieldDescriptor::TYPE_INT64},
      {"GetAppEventsRequest", "limit", pb::FieldDescriptor::TYPE_INT64},
      {"GetExecutionStatsRequest", "bucket_secs", pb::FieldDescriptor::TYPE_INT32},
      {"AppReplica", "cpu_millicores_used", pb::FieldDescriptor::TYPE_INT64},
      {"AppReplica", "memory_mb_used", pb::FieldDescriptor::TYPE_INT64},
      {"AppEvent", "count", pb::FieldDescriptor::TYPE_INT32},
      {"GetAppVersionRequest", "version", pb::FieldDescriptor::TYPE_UINT32},
      {"GetAppCodeRequest", "version", pb::FieldDescriptor::TYPE_UINT32},
      {"RollbackAppRequest", "target_version", pb::FieldDescriptor::TYPE_UINT32},
      {"ListAppsRequest", "limit", pb::FieldDescriptor::TYPE_INT32},
      {"InvokeRequest", "timeout_ms", pb::FieldDescriptor::TYPE_INT64},
  };
  // Each message name must exist because Message() is used unchecked; the field lookup is asserted
  // before use so a renamed field fails with its name.
  for (const auto& w : kWidths) {
    const pb::FieldDescriptor* f = Message(w.message)->FindFieldByName(w.field);
    ASSERT_NE(f, nullptr) << w.message << "." << w.field;
    EXPECT_EQ(f->type(), w.type) << f->full_name();
  }
  // is_packed() is true only for a repeated numeric scalar field, so this also pins ports as such
  // a list on both messages.
  EXPECT_TRUE(Message("CreateAppRequest")->FindFieldByName("ports")->is_packed());
  EXPECT_TRUE(Message("UpdateAppConfigRequest")->FindFieldByName("ports")->is_packed());
}

// ---------------------------------------------------------------------------
// The service
// ---------------------------------------------------------------------------

const pb::ServiceDescriptor* Service() { return File()->service(0); }

// One row per service method, in the service's own order; the method test compares rows to methods
// by index.
struct MethodFact {
  const char* name;
  const char* input;
  const char* output;
  bool server_streaming;
  const char* verb;  // get, post, patch, delete
  const char* path;
  bool body_star;
  // Three states: null means no auth annotation, the empty string means an annotation with no
  // fields set, and any other text is the single required scope.
  const char* scope;  // nullptr: no annotation; "": present and empty
  // When set, the annotation must list exactly one allowed org, "public"; otherwise it must list
  // none.
  bool public_orgs;
  const char* category;  // nullptr: no mcp_tool
};

// Named sentinels keep the table readable; the test first tells null from non-null, then an empty
// scope by its first character.
constexpr const char* kNoAuth = nullptr;
constexpr const char* kEmptyAuth = "";
constexpr const char* kNoTool = nullptr;

// 34 rows, 5 of them server-streaming; Invoke and InvokeAsync share InvokeRequest as input but
// differ in output and streaming.
const MethodFact kMethods[] = {
    {"CreateApp", "CreateAppRequest", "CreateAppResponse", false, "post",
     "/v1/furnel/app/{organization_name}", true, "DeployApp", false, "apps"},
    {"UpdateAppConfig", "UpdateAppConfigRequest", "UpdateAppConfigResponse", false, "patch",
     "/v1/furnel/app/{organization_name}/{app_name}/config", true, "DeployApp", false, "apps"},
    {"GetAppState", "GetAppStateRequest", "GetAppStateResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/state", false, "GetApp", true, "lifecycle"},
    {"ListAppVersions", "ListAppVersionsRequest", "ListAppVersionsResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/versions", false, "ListAppVersions", true, "versions"},
    {"RollbackApp", "RollbackAppRequest", "RollbackAppResponse", false, "post",
     "/v1/furnel/app/{organization_name}/{app_name}/rollback", true, "RollbackApp", false, "versions"},
    {"GetAppVersion", "GetAppVersionRequest", "GetAppVersionResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/versions/{version}", false, "GetApp", true, "versions"},
    {"SaveDraft", "SaveDraftRequest", "SaveDraftResponse", false, "post",
     "/v1/furnel/app/{organization_name}/{app_name}/draft", true, "DeployApp", false, "versions"},
    {"CompileDraft", "CompileDraftRequest", "CompileDraftResponse", false, "post",
     "/v1/furnel/app/{organization_name}/{app_name}/draft/compile", true, "DeployApp", false, "versions"},
    {"PublishDraft", "PublishDraftRequest", "PublishDraftResponse", false, "post",
     "/v1/furnel/app/{organization_name}/{app_name}/draft/publish", true, "DeployApp", false, "versions"},
    {"GetDraftInfo", "GetDraftInfoRequest", "GetDraftInfoResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/draft", false, "GetApp", true, "versions"},
    {"TestDraft", "TestDraftRequest", "TestDraftResponse", false, "post",
     "/v1/furnel/app/{organization_name}/{app_name}/draft/test", true, "InvokeApp", false, "versions"},
    {"TestAppVersion", "TestAppVersionRequest", "TestAppVersionResponse", false, "post",
     "/v1/furnel/app/{organization_name}/{app_name}/versions/{version}/test", true, "InvokeApp", false,
     "versions"},
    {"GetAppCode", "GetAppCodeRequest", "GetAppCodeResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/code/versions/{version}", false, "GetAppCode", true,
     "versions"},
    {"DeleteApp", "DeleteAppRequest", "DeleteAppResponse", false, "delete",
     "/v1/furnel/app/{organization_name}/{app_name}", false, "DeleteApp", false, "apps"},
    {"GetApp", "GetAppRequest", "GetAppResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}", false, "GetApp", true, "apps"},
    {"ListApps", "ListAppsRequest", "ListAppsResponse", false, "get", "/v1/furnel/app/{organization_name}",
     false, "ListApps", false, "apps"},
    {"ListCatalog", "ListCatalogRequest", "ListCatalogResponse", false, "get",
     "/v1/furnel/catalog/{organization_name}", false, "ListApps", false, "apps"},
    {"Invoke", "InvokeRequest", "InvokeResponse", true, "post",
     "/v1/furnel/app/{organization_name}/{app_name}/invoke", true, "InvokeApp", true, "invocations"},
    {"InvokeAsync", "InvokeRequest", "InvokeAsyncResponse", false, "post",
     "/v1/furnel/app/{organization_name}/{app_name}/invoke-async", true, "InvokeApp", true, "invocations"},
    {"GetExecution", "GetExecutionRequest", "GetExecutionResponse", false, "get",
     "/v1/furnel/executions/{execution_id}", false, "GetExecution", false, "executions"},
    {"GetAppLogs", "GetAppLogsRequest", "GetAppLogsResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/logs", false, "GetApp", false, "observability"},
    {"StreamAppLogs", "StreamAppLogsRequest", "LogLine", true, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/logs/stream", false, "GetApp", false, "observability"},
    {"GetAppEvents", "GetAppEventsRequest", "GetAppEventsResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/events", false, "GetApp", false, "observability"},
    {"StreamAppEvents", "StreamAppEventsRequest", "AppEvent", true, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/events/stream", false, "GetApp", false, kNoTool},
    {"ListAppReplicas", "ListAppReplicasRequest", "ListAppReplicasResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/replicas", false, "GetApp", false, "observability"},
    {"GetExecutionStats", "GetExecutionStatsRequest", "GetExecutionStatsResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/stats/executions", false, "GetApp", false,
     "observability"},
    {"GetBuildLog", "GetBuildLogRequest", "GetBuildLogResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/builds/{build_id}/log", false, "GetApp", false, kNoTool},
    {"StreamCompileLogs", "StreamCompileLogsRequest", "CompileLogChunk", true, "get",
     "/v1/furnel/compile/{deploy_id}/logs", false, "GetApp", false, kNoTool},
    {"WatchExecution", "WatchExecutionRequest", "WatchExecutionResponse", true, "get",
     "/v1/furnel/executions/{execution_id}/watch", false, "GetExecution", false, kNoTool},
    {"GetMcpToolDefinition", "GetMcpToolDefinitionRequest", "GetMcpToolDefinitionResponse", false, "get",
     "/v1/furnel/app/{organization_name}/{app_name}/mcp", false, "GetApp", true, "mcp"},
    {"ListMcpTools", "ListMcpToolsRequest", "ListMcpToolsResponse", false, "get",
     "/v1/furnel/app/{organization_name}/mcp/tools", false, "ListApps", true, "mcp"},
    {"HealthCheck", "HealthCheckServiceRequest", "HealthCheckServiceResponse", false, "get",
     "/v1/furnel/health", false, kNoAuth, false, kNoTool},
    {"ListPublicCatalog", "ListPublicCatalogRequest", "ListPublicCatalogResponse", false, "get",
     "/v1/furnel/public/catalog", false, kEmptyAuth, false, kNoTool},
    {"GetPublicCatalogDetail", "CatalogDetailRequest", "CatalogDetailResponse", false, "get",
     "/v1/furnel/public/catalog/{name}", false, kEmptyAuth, false, kNoTool},
};

using rz::test::HttpRoute;

// Checks the service name against both the descriptor and the generated stub, plus the
// service-level MCP option exposing all methods under the "furnel" prefix.
TEST(ComputeService, NameAndServiceOption) {
  const pb::ServiceDescriptor* s = Service();
  EXPECT_EQ(s->full_name(), "tavri.furnel.v1.ComputeService");
  EXPECT_EQ(std::string(v1::ComputeService::service_full_name()), s->full_name());
  ASSERT_TRUE(s->options().HasExtension(common::mcp_service));
  const common::McpServiceAnnot& mcp = s->options().GetExtension(common::mcp_service);
  EXPECT_TRUE(mcp.expose_all());
  // tool_prefix has explicit presence, so it must be set in the schema and not merely equal to an
  // empty default.
  EXPECT_TRUE(mcp.has_tool_prefix());
  EXPECT_EQ(mcp.tool_prefix(), "furnel");
}

TEST(ComputeService, MethodsInOrderWithKindsRoutesAuthAndTools) {
  const pb::ServiceDescriptor* s = Service();
  // Asserted so the loop below never indexes past the end of kMethods, and an added or removed
  // method stops the test at once.
  ASSERT_EQ(s->method_count(), static_cast<int>(std::size(kMethods)));
  for (int i = 0; i < s->method_count(); ++i) {
    const pb::MethodDescriptor* m = s->method(i);
    const MethodFact& want = kMethods[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(m->name(), want.name);
    EXPECT_EQ(m->input_type()->name(), want.input);
    EXPECT_EQ(m->output_type()->name(), want.output);
    EXPECT_EQ(m->server_streaming(), want.server_streaming);
    // No method of the service streams from the client.
    EXPECT_FALSE(m->client_streaming());

    const pb::MethodOptions& opts = m->options();
    ASSERT_TRUE(opts.HasExtension(google::api::http));
    const google::api::HttpRule& rule = opts.GetExtension(google::api::http);
    // Route and verb are compared as one (verb, path) pair produced by the shared helper from the
    // HTTP rule.
    EXPECT_EQ(HttpRoute(rule), std::make_pair(std::string(want.verb), std::string(want.path)));
    EXPECT_EQ(rule.body(), want.body_star ? "*" : "");
    // GetAppCode is the only method with an extra binding; its content is checked in its own test.
    EXPECT_EQ(rule.additional_bindings_size(), std::string_view(want.name) == "GetAppCode" ? 1 : 0);

    if (want.scope == kNoAuth) {
      EXPECT_FALSE(opts.HasExtension(common::method_auth_info));
    } else {
      ASSERT_TRUE(opts.HasExtension(common::method_auth_info));
      const common::AuthAnnot& auth = opts.GetExtension(common::method_auth_info);
      // Reached only with a non-null scope, so reading the first character distinguishes the
      // empty-annotation case from a real scope.
      if (*want.scope == '\0') {
        // A serialised size of 0 means no field of the annotation is set, not even a default
        // written explicitly.
        EXPECT_EQ(auth.ByteSizeLong(), 0u) << auth.ShortDebugString();
      } else {
        // Every annotated method with a scope shares this resource type and claim, and none sets
        // the resource path or field options checked below.
        EXPECT_EQ(auth.resource_type(), "furnel");
        EXPECT_TRUE(auth.has_resource_id_header_auth_claim());
        EXPECT_EQ(auth.resource_id_header_auth_claim(), "org");
        ASSERT_EQ(auth.scopes_size(), 1);
        EXPECT_EQ(auth.scopes(0), want.scope);
        if (want.public_orgs) {
          ASSERT_EQ(auth.allowed_orgs_size(), 1);
          EXPECT_EQ(auth.allowed_orgs(0), "public");
        } else {
          EXPECT_EQ(auth.allowed_orgs_size(), 0);
        }
        EXPECT_EQ(auth.resource_path_size(), 0);
        EXPECT_FALSE(auth.has_resource_id_field());
        EXPECT_FALSE(auth.has_resource_org_field());
        EXPECT_FALSE(auth.has_resource_region_field());
        EXPECT_FALSE(auth.has_allow_suspended());
      }
    }

    // A method carries the tool option exactly when its row names a category.
    EXPECT_EQ(opts.HasExtension(common::mcp_tool), want.category != kNoTool);
    if (want.category != kNoTool) {
      const common::McpToolAnnot& tool = opts.GetExtension(common::mcp_tool);
      EXPECT_EQ(tool.category(), want.category);
      EXPECT_FALSE(tool.description().empty());
      EXPECT_FALSE(tool.has_name());
      EXPECT_FALSE(tool.hidden());
    }
  }
}

// The extra route for GetAppCode is the versioned route without its {version} segment, with no
// body and no further bindings.
TEST(ComputeService, GetAppCodeHasABindingWithoutTheVersion) {
  const google::api::HttpRule& rule =
      Service()->FindMethodByName("GetAppCode")->options().GetExtension(google::api::http);
  ASSERT_EQ(rule.additional_bindings_size(), 1);
  const google::api::HttpRule& extra = rule.additional_bindings(0);
  EXPECT_EQ(
      HttpRoute(extra),
      std::make_pair(std::string("get"), std::string("/v1/furnel/app/{organization_name}/{app_name}/code")));
  EXPECT_EQ(extra.body(), "");
  EXPECT_EQ(extra.additional_bindings_size(), 0);
}

// What the service reads from the serialised options: the empty annotation
// is its key followed by a zero length; HealthCheck has no key at all.
TEST(ComputeService, AuthOptionKeysOnTheWire) {
  // Three raw key bytes are searched for in each method's serialised options; appending a NUL byte
  // matches the key followed by a zero length.
  const std::string key("\xCA\xF3\x18", 3);
  auto serialized = [&](const char* method) {
    // CopyTo gives a descriptor proto whose options serialise with the extensions set on them, so
    // the bytes searched are the ones the service reads.
    pb::MethodDescriptorProto proto;
    Service()->FindMethodByName(method)->CopyTo(&proto);
    return proto.options().SerializeAsString();
  };
  EXPECT_NE(serialized("ListPublicCatalog").find(key + std::string(1, '\0')), std::string::npos);
  EXPECT_NE(serialized("GetPublicCatalogDetail").find(key + std::string(1, '\0')), std::string::npos);
  // HealthCheck must not contain the key bytes anywhere in its options, not even as an empty
  // annotation.
  EXPECT_EQ(serialized("HealthCheck").find(key), std::string::npos);
}

// Pins some tool descriptions word for word, including punctuation and the em dash written as a
// Unicode escape.
TEST(ComputeService, ShortToolDescriptionsAreExact) {
  const struct {
    const char* method;
    const char* description;
  } kTexts[] = {
      {"DeleteApp", "Permanently delete an app and all its versions. This cannot be undone."},
      {"ListApps", "List all apps in the organization (lightweight metadata)."},
      {"StreamAppLogs",
       "Tail an app's stdout/stderr live across all (or one) replicas. Set replica_id to pin to a specific "
       "pod; "
       "leave empty to merge across replicas."},
      {"ListAppReplicas",
       "List an app's currently-running pod replicas. Returns each replica's ID, status, start time, restart "
       "count, and cluster \u2014 useful before filtering logs or events to one replica."},
  };
  for (const auto& t : kTexts) {
    // GetExtension yields an empty default when a method lacks the option, so a missing tool fails
    // this comparison rather than the test crashing.
    EXPECT_EQ(Service()->FindMethodByName(t.method)->options().GetExtension(common::mcp_tool).description(),
              t.description)
        << t.method;
  }
}

TEST(ComputeFields, ToolFieldOptions) {
  const struct {
    const char* message;
    const char* field;
    // Null means the field must carry no mcp_field option at all; such rows skip the remaining
    // checks.
    const char* description;  // nullptr: the field carries no mcp_field
    const char* example;      // nullptr: no example
  } kFields[] = {
      {"CreateAppRequest", "organization_name", "Organization that owns the app", "acme-corp"},
      {"CreateAppRequest", "ttl_seconds", "Time-to-live in seconds when storage_mode is TTL", "3600"},
      {"CreateAppRequest", "ports", "TCP ports the pod's container listens on (default [80])",
       "[8080, 9090]"},
      {"CreateAppRequest", "code",
       "Optional initial draft code \u2014 set this to combine CreateApp + SaveDraft in one call", nullptr},
      {"CreateAppRequest", "tags", nullptr, nullptr},
      {"CreateAppRequest", "max_concurrency", nullptr, nullptr},
      {"UpdateAppConfigRequest", "app_name", "App name", "my-data-processor"},
      {"UpdateAppConfigRequest", "clear_tags", nullptr, nullptr},
      {"UpdateAppConfigRequest", "registry_secret_ref",
       "Name of a SecretService RegistrySecret used for image pulls (BYOI)", nullptr},
      {"InvokeRequest", "body",
       "Raw request body bytes. JSON for most apps; binary (Arrow, protobuf, image) where the app expects "
       "it.",
       "{\"key\": \"value\"}"},
      {"InvokeRequest", "timeout_ms", nullptr, nullptr},
      {"GetExecutionRequest", "execution_id", "ID of the execution to retrieve", nullptr},
      {"WatchExecutionRequest", "execution_id", nullptr, nullptr},
      {"ListAppsRequest", "organization_name", nullptr, nullptr},
      {"GetMcpToolDefinitionRequest", "app_name", "App name", "search-knowledge-base"},
      {"GetMcpToolDefinitionRequest", "version", "Version number (0 = active version)", "0"},
      {"ListMcpToolsRequest", "organization_name", "Organization name", "acme-corp"},
      {"RollbackAppRequest", "target_version", "Version number to rollback to", nullptr},
  };
  for (const auto& f : kFields) {
    const pb::FieldDescriptor* field = Message(f.message)->FindFieldByName(f.field);
    ASSERT_NE(field, nullptr) << f.message << "." << f.field;
    SCOPED_TRACE(field->full_name());
    // Asserted, so an unexpected or missing option stops that row before GetExtension reads a
    // default value.
    ASSERT_EQ(field->options().HasExtension(common::mcp_field), f.description != nullptr);
    if (f.description == nullptr) continue;
    const common::McpFieldAnnot& opt = field->options().GetExtension(common::mcp_field);
    EXPECT_EQ(opt.description(), f.description);
    // example has explicit presence: rows with a null example require it to be unset, not merely
    // empty.
    EXPECT_EQ(opt.has_example(), f.example != nullptr);
    if (f.example != nullptr) {
      EXPECT_EQ(opt.example(), f.example);
    }
  }

  // Only request fields carry the option, and none makes a field required or
  // hidden.
  ForEachMessage([](const pb::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* field = d->field(i);
      if (!field->options().HasExtension(common::mcp_field)) continue;
      // The length check keeps substr in range and also rejects a message named just "Request";
      // every option-carrying field must sit in a message ending in that suffix.
      EXPECT_TRUE(d->name().size() > 7 && d->name().substr(d->name().size() - 7) == "Request")
          << field->full_name();
      const common::McpFieldAnnot& opt = field->options().GetExtension(common::mcp_field);
      // No field option may mark a field required or hidden.
      EXPECT_FALSE(opt.required()) << field->full_name();
      EXPECT_FALSE(opt.hidden()) << field->full_name();
    }
  });
}

}  // namespace
