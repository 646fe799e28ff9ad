// Descriptor facts that peers and the platform's tooling depend on: every
// schema registered once, declaration indexes, presence, oneof membership,
// field types, full method names and kinds, and the option values (HTTP
// rules, authorisation, MCP annotations) read back as the gateway would.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "furnel_build.grpc.pb.h"
#include "furnel_common.pb.h"
#include "furnel_secrets.grpc.pb.h"
#include "proto-core/annotations.pb.h"
#include "proto-core/common.pb.h"
#include "rzproto/enum_text.h"
#include "rzproto/schemas.h"
#include "tests/support/proto_walk.h"

namespace {

namespace common = tavri::common;
namespace v1 = tavri::furnel::v1;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Returns null for a name the generated pool does not know. The checks below expecting nullptr
// rely on that rather than on an error.
const FileDescriptor* file(const std::string& name) {
  rzproto::RegisterAllSchemas();  // lookups by name see only added schemas
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

using rz::test::MessagesOf;

TEST(Schema, EverySchemaFileIsRegisteredUnderItsPathAndPackage) {
  // Each path must resolve, sit in the given package, and use proto3 syntax. SCOPED_TRACE tags any
  // failure with the path being checked.
  const std::map<std::string, std::string> packages = {
      {"proto-core/http.proto", "google.api"},     {"proto-core/annotations.proto", "google.api"},
      {"proto-core/common.proto", "tavri.common"}, {"furnel_common.proto", "tavri.furnel.v1"},
      {"furnel_build.proto", "tavri.furnel.v1"},   {"furnel_secrets.proto", "tavri.furnel.v1"},
      {"furnel_compute.proto", "tavri.furnel.v1"}, {"furnel_models.proto", "tavri.furnel.v1"},
  };
  for (const auto& [path, package] : packages) {
    SCOPED_TRACE(path);
    const FileDescriptor* f = file(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), package);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  }
  // The published HTTP annotation lives only under proto-core/.
  EXPECT_EQ(file("google/api/annotations.proto"), nullptr);
  EXPECT_EQ(file("google/api/http.proto"), nullptr);
}

TEST(Schema, ImportsAreDeclaredInOrder) {
  // The vectors are compared with ordering, so declaring the same imports in another order also
  // fails. furnel_common.proto must import nothing.
  const std::map<std::string, std::vector<std::string>> imports = {
      {"proto-core/annotations.proto", {"proto-core/http.proto", "google/protobuf/descriptor.proto"}},
      {"proto-core/common.proto", {"google/protobuf/descriptor.proto"}},
      {"furnel_common.proto", {}},
      {"furnel_build.proto",
       {"furnel_common.proto", "proto-core/annotations.proto", "proto-core/common.proto"}},
      {"furnel_secrets.proto",
       {"furnel_common.proto", "proto-core/annotations.proto", "proto-core/common.proto"}},
  };
  for (const auto& [path, want] : imports) {
    SCOPED_TRACE(path);
    const FileDescriptor* f = file(path);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    // dependency(i) follows the order of the import statements in the file.
    for (int i = 0; i < f->dependency_count(); ++i) got.push_back(f->dependency(i)->name());
    EXPECT_EQ(got, want);
  }
  // Other modules register a byte-identical shared schema; a file option
  // would make ours differ.
  google::protobuf::FileDescriptorProto proto;
  file("proto-core/common.proto")->CopyTo(&proto);
  EXPECT_FALSE(proto.has_options());
}

TEST(Schema, SharedSchemaDeclarationOrder) {
  const FileDescriptor* f = file("proto-core/common.proto");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < f->message_type_count(); ++i) names.push_back(f->message_type(i)->name());
  // ElementsAre checks both the names and their positions among the top-level messages of the
  // shared schema.
  EXPECT_THAT(names, ElementsAre("MsgResp", "PathSegment", "AuthAnnot", "McpToolAnnot", "McpServiceAnnot",
                                 "McpFieldAnnot"));
  // Index 5 is the last of the six messages listed above.
  EXPECT_EQ(common::McpFieldAnnot::descriptor()->index(), 5);
  ASSERT_EQ(f->enum_type_count(), 1);
  EXPECT_EQ(common::CodeResponse_descriptor()->index(), 0);

  struct Ext {
    std::string name;
    int number;
    std::string extendee;
    std::string type;
  };
  // The rows are in declaration order, which is not numeric order: 51001 and 51002 come before
  // 51000. The loop compares position by position, so reordering either the file or this list
  // fails.
  const std::vector<Ext> want = {
      {"method_auth_info", 51001, "google.protobuf.MethodOptions", "tavri.common.AuthAnnot"},
      {"mcp_tool", 51002, "google.protobuf.MethodOptions", "tavri.common.McpToolAnnot"},
      {"message_auth_info", 51000, "google.protobuf.MessageOptions", "tavri.common.AuthAnnot"},
      {"mcp_service", 51003, "google.protobuf.ServiceOptions", "tavri.common.McpServiceAnnot"},
      {"mcp_field", 51004, "google.protobuf.FieldOptions", "tavri.common.McpFieldAnnot"},
  };
  // The counts are asserted equal first, so want[i] stays in range inside the loop.
  ASSERT_EQ(f->extension_count(), static_cast<int>(want.size()));
  for (int i = 0; i < f->extension_count(); ++i) {
    const FieldDescriptor* e = f->extension(i);
    SCOPED_TRACE(e->name());
    EXPECT_EQ(e->name(), want[i].name);
    EXPECT_EQ(e->number(), want[i].number);
    EXPECT_EQ(e->containing_type()->full_name(), want[i].extendee);
    EXPECT_EQ(e->message_type()->full_name(), want[i].type);
  }

  // The http rule extension is found through its own file, not through the shared common schema.
  const FieldDescriptor* http = file("proto-core/annotations.proto")->FindExtensionByName("http");
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->number(), 72295728);
  EXPECT_EQ(http->containing_type()->full_name(), "google.protobuf.MethodOptions");
}

TEST(Schema, ComputeTypesDeclarationOrder) {
  const FileDescriptor* f = file("furnel_common.proto");
  ASSERT_NE(f, nullptr);
  // 23 top-level messages, with Runtime at index 0 and IOExample last at index 22. 18 enums run
  // from CompilationTarget at 0 to OutputFormat at 17.
  EXPECT_EQ(f->message_type_count(), 23);
  EXPECT_EQ(v1::Runtime::descriptor()->index(), 0);
  EXPECT_EQ(v1::IOExample::descriptor()->index(), 22);
  EXPECT_EQ(f->enum_type_count(), 18);
  EXPECT_EQ(v1::CompilationTarget_descriptor()->index(), 0);
  EXPECT_EQ(v1::OutputFormat_descriptor()->index(), 17);
  EXPECT_EQ(f->service_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);

  std::vector<std::string> entries;
  // The expected entries are nested types such as AppMeta.EnvEntry. MessagesOf must therefore
  // yield nested messages as well as top-level ones.
  for (const Descriptor* d : MessagesOf(f)) {
    // map_entry marks the entry messages protoc generates for map fields. The check picks out
    // exactly those.
    if (d->options().map_entry()) entries.push_back(d->full_name());
  }
  EXPECT_THAT(entries, ElementsAre("tavri.furnel.v1.AppMeta.EnvEntry", "tavri.furnel.v1.AppMeta.LabelsEntry",
                                   "tavri.furnel.v1.HttpContext.HeadersEntry"));

  // 19 messages and 4 map entries; the enum follows the messages.
  const FileDescriptor* build = file("furnel_build.proto");
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(build->message_type_count(), 19);
  EXPECT_EQ(MessagesOf(build).size(), 23u);
  ASSERT_EQ(build->enum_type_count(), 1);
  EXPECT_EQ(build->enum_type(0)->name(), "BuildStatus");

  const FileDescriptor* secrets = file("furnel_secrets.proto");
  ASSERT_NE(secrets, nullptr);
  EXPECT_EQ(secrets->message_type_count(), 12);
  // Equal counts here mean the secrets file has no nested messages at all.
  EXPECT_EQ(MessagesOf(secrets).size(), 12u);
  EXPECT_EQ(secrets->enum_type_count(), 0);
}

// Presence decides what the wire carries for a zero value, so a missing or
// surplus `optional` is a wire change.
TEST(Schema, PresenceAndOneofsAreExactlyTheDeclaredOnes) {
  struct Case {
    std::string path;
    std::set<std::string> optional;
    std::map<std::string, std::vector<std::string>> oneofs;
  };
  const Case cases[] = {
      {"proto-core/common.proto",
       {"tavri.common.MsgResp.message", "tavri.common.MsgResp.code", "tavri.common.AuthAnnot.resource_type",
        "tavri.common.AuthAnnot.resource_id_field", "tavri.common.AuthAnnot.resource_org_field",
        "tavri.common.AuthAnnot.resource_region_field",
        "tavri.common.AuthAnnot.resource_id_header_auth_claim", "tavri.common.AuthAnnot.allow_suspended",
        "tavri.common.McpToolAnnot.name", "tavri.common.McpToolAnnot.category",
        "tavri.common.McpServiceAnnot.tool_prefix", "tavri.common.McpFieldAnnot.example"},
       {{"tavri.common.PathSegment.kind", {"literal", "field_ref"}}}},
      {"furnel_common.proto",
       {"tavri.furnel.v1.ResourceLimits.memory_mb", "tavri.furnel.v1.ResourceLimits.cpu_millicores",
        "tavri.furnel.v1.ResourceLimits.timeout_secs"},
       {{"tavri.furnel.v1.Runtime.runtime", {"python", "rust", "go", "deno"}}}},
      {"furnel_build.proto",
       {},
       {{"tavri.furnel.v1.CreateBuildRequest.source", {"context_id", "zipped_code", "git_source"}},
        {"tavri.furnel.v1.UploadBuildContextRequest.payload", {"metadata", "chunk"}}}},
      {"furnel_secrets.proto",
       {},
       {{"tavri.furnel.v1.SecretValue.value", {"git_secret", "registry_secret"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const FileDescriptor* f = file(c.path);
    ASSERT_NE(f, nullptr);
    std::set<std::string> optional;
    std::map<std::string, std::vector<std::string>> oneofs;
    for (const Descriptor* d : MessagesOf(f)) {
      for (int i = 0; i < d->field_count(); ++i) {
        // has_optional_keyword is true only for fields written with proto3 `optional`. Plain
        // fields and oneof members do not count.
        if (d->field(i)->has_optional_keyword()) optional.insert(d->field(i)->full_name());
      }
      // real_oneof_decl_count leaves out the synthetic oneofs protoc makes for `optional` fields.
      // Synthetic ones are ordered after real ones, so indexes below the count are all real
      // oneofs.
      for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
        const auto* o = d->oneof_decl(i);
        // operator[] creates the entry on first use. Members are appended in declaration order, so
        // a reordered oneof also fails.
        auto& members = oneofs[o->full_name()];
        for (int j = 0; j < o->field_count(); ++j) members.push_back(o->field(j)->name());
      }
    }
    // Whole set and map equality means a surplus `optional` or oneof fails just as a missing one
    // does.
    EXPECT_EQ(optional, c.optional);
    EXPECT_EQ(oneofs, c.oneofs);
  }
}

// Fields whose type differs from what their neighbours or names suggest.
TEST(Schema, FieldTypesThatDifferFromLookalikes) {
  // type() is the declared wire type, so it separates int64 from uint64, and int32 from uint32,
  // even where names match.
  const std::map<std::string, FieldDescriptor::Type> types = {
      {"tavri.furnel.v1.ExecutionMetrics.resource_tier", FieldDescriptor::TYPE_STRING},
      {"tavri.furnel.v1.ExecutionMetrics.cold_start_ms", FieldDescriptor::TYPE_UINT64},
      {"tavri.furnel.v1.Execution.started_at_ms", FieldDescriptor::TYPE_INT64},
      {"tavri.furnel.v1.AppVersionInfo.image_size_bytes", FieldDescriptor::TYPE_INT64},
      {"tavri.furnel.v1.BuildMetrics.image_size_bytes", FieldDescriptor::TYPE_UINT64},
      {"tavri.furnel.v1.AppVersionInfo.source_archive_file_count", FieldDescriptor::TYPE_INT32},
      {"tavri.furnel.v1.ComputeInfo.execution_mode", FieldDescriptor::TYPE_ENUM},
      {"tavri.furnel.v1.CreateBuildRequest.timeout_secs", FieldDescriptor::TYPE_UINT64},
      {"tavri.furnel.v1.ResourceLimits.timeout_secs", FieldDescriptor::TYPE_UINT32},
      {"tavri.furnel.v1.ListBuildsRequest.limit", FieldDescriptor::TYPE_INT32},
      {"tavri.furnel.v1.BuildLogChunk.data", FieldDescriptor::TYPE_BYTES},
      {"tavri.common.MsgResp.code", FieldDescriptor::TYPE_UINT32},
  };
  // This test queries the pool directly instead of going through file(), so it registers the
  // schemas itself.
  rzproto::RegisterAllSchemas();
  for (const auto& [name, type] : types) {
    SCOPED_TRACE(name);
    const FieldDescriptor* fd = DescriptorPool::generated_pool()->FindFieldByName(name);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->type(), type);
  }
  // Comparing descriptor pointers checks that the field uses that exact enum, not just one with
  // the same name.
  EXPECT_EQ(v1::ComputeInfo::descriptor()->FindFieldByName("execution_mode")->enum_type(),
            v1::ExecutionModeEnum_descriptor());
  EXPECT_EQ(v1::CreateBuildRequest::descriptor()->FindFieldByName("build_tier")->enum_type(),
            v1::ResourceTier_descriptor());

  // The same format has different numbers on the two sides.
  EXPECT_EQ(v1::INPUT_FORMAT_COHERE_RERANK, 4);
  EXPECT_EQ(v1::OUTPUT_FORMAT_COHERE_RERANK, 3);
  EXPECT_EQ(v1::OUTPUT_FORMAT_CUSTOM, 5);
}

// One row per method: what the gateway and the MCP tooling read.
struct MethodRow {
  // Full gRPC path in the form "/package.Service/Method".
  std::string name;
  bool client_streaming;
  bool server_streaming;
  std::string verb;  // empty: no HTTP rule
  std::string path;
  std::string body;
  // The single authorisation scope the method must list.
  std::string scope;
  // nullopt means the method must carry no mcp_tool option.
  std::optional<std::string> mcp_category;
};

// The verb as the rows write it ("GET") and the path.
std::string http_verb(const google::api::HttpRule& r, std::string* path) {
  // The verb may come back in any case. It is upper-cased to match the rows, with a cast through
  // unsigned char because toupper is undefined for negative char values.
  auto [verb, p] = rz::test::HttpRoute(r);
  *path = p;
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return verb;
}

void check_methods(const google::protobuf::ServiceDescriptor* s, const std::vector<MethodRow>& rows) {
  // Rows must follow the service's method declaration order. The count is asserted first so
  // rows[i] stays in range.
  ASSERT_EQ(s->method_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    const MethodRow& want = rows[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ("/" + s->full_name() + "/" + m->name(), want.name);
    EXPECT_EQ(m->client_streaming(), want.client_streaming);
    EXPECT_EQ(m->server_streaming(), want.server_streaming);

    const auto& opts = m->options();
    // An empty verb in a row requires the method to have no HTTP rule. A non-empty one requires a
    // rule.
    EXPECT_EQ(opts.HasExtension(google::api::http), !want.verb.empty());
    if (!want.verb.empty()) {
      const auto& rule = opts.GetExtension(google::api::http);
      std::string path;
      EXPECT_EQ(http_verb(rule, &path), want.verb);
      EXPECT_EQ(path, want.path);
      EXPECT_EQ(rule.body(), want.body);
      // Each route is a single binding with no extra bindings.
      EXPECT_EQ(rule.additional_bindings_size(), 0);
    }

    // Every method must carry auth info with resource type "furnel", exactly one scope and the
    // "org" claim. It must also have no path, no resource fields, no allowed orgs, and no
    // allow_suspended.
    ASSERT_TRUE(opts.HasExtension(common::method_auth_info));
    const auto& auth = opts.GetExtension(common::method_auth_info);
    EXPECT_EQ(auth.resource_type(), "furnel");
    EXPECT_THAT(auth.scopes(), ElementsAre(want.scope));
    EXPECT_EQ(auth.resource_id_header_auth_claim(), "org");
    EXPECT_EQ(auth.resource_path_size(), 0);
    EXPECT_FALSE(auth.has_resource_id_field() || auth.has_resource_org_field() ||
                 auth.has_resource_region_field() || auth.has_allow_suspended());
    EXPECT_EQ(auth.allowed_orgs_size(), 0);

    // Tool presence must match the row. A present tool also needs a non-empty description, no name
    // override, and not hidden.
    EXPECT_EQ(opts.HasExtension(common::mcp_tool), want.mcp_category.has_value());
    if (want.mcp_category) {
      const auto& tool = opts.GetExtension(common::mcp_tool);
      EXPECT_EQ(tool.category(), *want.mcp_category);
      EXPECT_FALSE(tool.has_name());
      EXPECT_FALSE(tool.hidden());
      EXPECT_FALSE(tool.description().empty());
    }
  }
}

TEST(Schema, BuildServiceMethodsAndOptions) {
  const auto* s = file("furnel_build.proto")->FindServiceByName("BuildService");
  ASSERT_NE(s, nullptr);
  // The descriptor's name must equal the name the generated service class reports.
  EXPECT_EQ(s->full_name(), v1::BuildService::service_full_name());
  const std::optional<std::string> builds = "builds";
  check_methods(s, {
                       {"/tavri.furnel.v1.BuildService/CreateBuild", false, false, "POST",
                        "/v1/furnel/builds", "*", "CreateBuild", builds},
                       {"/tavri.furnel.v1.BuildService/GetBuild", false, false, "GET",
                        "/v1/furnel/builds/{build_id}", "", "GetBuild", builds},
                       {"/tavri.furnel.v1.BuildService/ListBuilds", false, false, "GET", "/v1/furnel/builds",
                        "", "ListBuilds", builds},
                       // Reading a log needs the permission to read the build; no tool.
                       {"/tavri.furnel.v1.BuildService/StreamBuildLogs", false, true, "GET",
                        "/v1/furnel/builds/{build_id}/logs/stream", "", "GetBuild", std::nullopt},
                       {"/tavri.furnel.v1.BuildService/CancelBuild", false, false, "POST",
                        "/v1/furnel/builds/{build_id}/cancel", "*", "CancelBuild", builds},
                       {"/tavri.furnel.v1.BuildService/SaveBuildSecrets", false, false, "PUT",
                        "/v1/furnel/builds/secrets", "*", "SaveBuildSecrets", builds},
                       // Part of creating a build: no HTTP route, no tool.
                       {"/tavri.furnel.v1.BuildService/UploadBuildContext", true, false, "", "", "",
                        "CreateBuild", std::nullopt},
                   });

  // The service-level annotation exposes all methods under the "furnel_build" prefix, and the
  // prefix must be present, not just defaulted.
  ASSERT_TRUE(s->options().HasExtension(common::mcp_service));
  const auto& svc = s->options().GetExtension(common::mcp_service);
  EXPECT_TRUE(svc.expose_all());
  EXPECT_TRUE(svc.has_tool_prefix());
  EXPECT_EQ(svc.tool_prefix(), "furnel_build");

  const std::map<std::string, std::string> descriptions = {
      {"GetBuild",
       "Get build status and details including image references, build duration, error message (if failed), "
       "and cluster info."},
      {"ListBuilds",
       "List builds with pagination and optional status filtering (pending, running, succeeded, failed, "
       "cancelled)."},
      {"CancelBuild", "Cancel a running or pending build. The Kaniko build pod will be terminated."},
  };
  // Only these three descriptions are checked word for word. Other tool descriptions are only
  // required to be non-empty, in check_methods.
  for (const auto& [method, text] : descriptions) {
    EXPECT_EQ(s->FindMethodByName(method)->options().GetExtension(common::mcp_tool).description(), text);
  }
}

// The request-field annotations of the build requests, texts in UTF-8.
TEST(Schema, BuildRequestFieldAnnotations) {
  struct Row {
    std::string field;
    std::string description;
    std::optional<std::string> example;
  };
  const std::vector<Row> rows = {
      {"CreateBuildRequest.name", "Build name (e.g., function or project name)", "my-function"},
      {"CreateBuildRequest.dockerfile", "Dockerfile path relative to context root", "Dockerfile"},
      {"CreateBuildRequest.registry", "Target container registry", "docker.io"},
      {"CreateBuildRequest.repository", "Repository path within registry", "acme-corp/my-function"},
      {"CreateBuildRequest.tags", "Image tags to apply", "latest"},
      {"CreateBuildRequest.build_args", "Docker build arguments", std::nullopt},
      {"CreateBuildRequest.build_tier",
       "DEPRECATED \u2014 build pod size is platform-managed, not customer-pickable. This field is ignored.",
       std::nullopt},
      {"CreateBuildRequest.no_cache", "Disable layer caching for a clean build", std::nullopt},
      {"CreateBuildRequest.timeout_secs", "Build timeout in seconds (0 = server default)", "1800"},
      {"CreateBuildRequest.context_id", "Context ID from UploadBuildContext (for large uploads)",
       std::nullopt},
      {"CreateBuildRequest.zipped_code", "Small inline ZIP/tar.gz archive (< 4MB)", std::nullopt},
      {"CreateBuildRequest.git_source", "Git repository to build from (zero upload)", std::nullopt},
      {"CreateBuildRequest.platform",
       "Target platform (e.g., linux/amd64, linux/arm64). Default: build node arch.", "linux/amd64"},
      {"GetBuildRequest.build_id", "ID of the build to retrieve", std::nullopt},
      {"ListBuildsRequest.limit", "Maximum number of builds to return (default: 20, max: 100)", "20"},
      {"ListBuildsRequest.cursor", "Pagination cursor from a previous response", std::nullopt},
      {"ListBuildsRequest.status_filter", "Filter builds by status", std::nullopt},
      {"StreamBuildLogsRequest.build_id", "ID of the build to stream logs for", std::nullopt},
      {"StreamBuildLogsRequest.from_start", "Stream logs from the beginning", std::nullopt},
      {"CancelBuildRequest.build_id", "ID of the build to cancel", std::nullopt},
      {"SaveBuildSecretsRequest.registry_credentials",
       "Registry credentials as JSON auth configs keyed by registry URL", std::nullopt},
      {"SaveBuildSecretsRequest.build_secrets", "Build secrets available as build arguments", std::nullopt},
      {"SaveBuildSecretsRequest.git_credentials", "Git credentials for cloning private repositories",
       std::nullopt},
  };
  // Every annotated field in the build file is collected, so an annotated field missing from rows
  // fails at the set comparison below.
  std::set<std::string> annotated;
  for (const Descriptor* d : MessagesOf(file("furnel_build.proto"))) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->options().HasExtension(common::mcp_field)) annotated.insert(d->field(i)->full_name());
    }
  }
  std::set<std::string> expected;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    expected.insert("tavri.furnel.v1." + row.field);
    // Row fields are relative to the package, so the prefix is added for the pool lookup.
    const FieldDescriptor* fd =
        DescriptorPool::generated_pool()->FindFieldByName("tavri.furnel.v1." + row.field);
    ASSERT_NE(fd, nullptr);
    const auto& a = fd->options().GetExtension(common::mcp_field);
    EXPECT_EQ(a.description(), row.description);
    // The presence of example must match the row, so an empty example differs from none.
    EXPECT_EQ(a.has_example(), row.example.has_value());
    if (row.example) {
      EXPECT_EQ(a.example(), *row.example);
    }
    // No annotated build field is marked required or hidden.
    EXPECT_FALSE(a.required() || a.hidden());
  }
  EXPECT_EQ(annotated, expected);

  const FieldDescriptor* tier = v1::CreateBuildRequest::descriptor()->FindFieldByName("build_tier");
  EXPECT_TRUE(tier->options().deprecated());
  // Indexes are declaration positions. build_tier is seventh and platform thirteenth, matching
  // their order in the rows above.
  EXPECT_EQ(tier->index(), 6);
  EXPECT_EQ(v1::CreateBuildRequest::descriptor()->FindFieldByName("platform")->index(), 12);
}

TEST(Schema, SecretServiceMethodsAndOptions) {
  const auto* s = file("furnel_secrets.proto")->FindServiceByName("SecretService");
  ASSERT_NE(s, nullptr);
  // All four secret methods have routes and scopes but no MCP tool.
  check_methods(s, {
                       {"/tavri.furnel.v1.SecretService/CreateSecret", false, false, "POST",
                        "/v1/furnel/secrets", "*", "CreateSecret", std::nullopt},
                       {"/tavri.furnel.v1.SecretService/GetSecret", false, false, "GET",
                        "/v1/furnel/secrets/{name}", "", "GetSecret", std::nullopt},
                       {"/tavri.furnel.v1.SecretService/ListSecrets", false, false, "GET",
                        "/v1/furnel/secrets", "", "ListSecrets", std::nullopt},
                       {"/tavri.furnel.v1.SecretService/DeleteSecret", false, false, "DELETE",
                        "/v1/furnel/secrets/{name}", "", "DeleteSecret", std::nullopt},
                   });
  // The secret service carries no MCP service option, and the loop below requires its messages and
  // fields to carry no MCP or auth annotations either.
  EXPECT_FALSE(s->options().HasExtension(common::mcp_service));
  for (const Descriptor* d : MessagesOf(file("furnel_secrets.proto"))) {
    EXPECT_FALSE(d->options().HasExtension(common::message_auth_info)) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_FALSE(d->field(i)->options().HasExtension(common::mcp_field)) << d->field(i)->full_name();
    }
  }
}

TEST(EnumText, DeclaredNameOrDigits) {
  const auto* codes = common::CodeResponse_descriptor();
  struct Case {
    const google::protobuf::EnumDescriptor* desc;
    int number;
    const char* text;
  };
  const Case cases[] = {
      {codes, 200, "CODE_OK"}, {codes, 0, "CODE_UNSPECIFIED"},          {codes, 503, "CODE_UNAVAILABLE"},
      {codes, 418, "418"},  // sparse numbers: undeclared ones show as digits
      {codes, -1, "-1"},       {v1::ResourceTier_descriptor(), 7, "7"}, {nullptr, 42, "42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rzproto::EnumText(c.desc, c.number), c.text) << c.number;
  }
  // The typed overload takes an enum value directly. It is expected to give the same
  // declared-name-or-digits text.
  EXPECT_EQ(rzproto::EnumText(v1::BUILD_STATUS_FAILED), "BUILD_STATUS_FAILED");
  // 9 is cast into DeploymentState without being declared there, so the expected text is "9".
  EXPECT_EQ(rzproto::EnumText(static_cast<v1::DeploymentState>(9)), "9");
  EXPECT_EQ(rzproto::EnumText(v1::EXECUTION_MODE_GPU), "EXECUTION_MODE_GPU");
}

}  // namespace
