// Descriptor facts of the vector-database schema that the gateway and other
// clients rely on: file layout and type indexes, out-of-order numbers and
// declarations, presence, the reply's result field, and the method routes
// and authorisation options.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lumbra.grpc.pb.h"
#include "lumbra.pb.h"
#include "proto-core/annotations.pb.h"
#include "proto-core/common.pb.h"
#include "rzproto/enum_text.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = tavri::lumbra::v1;
namespace common = tavri::common;

// Any generated type of the file reaches the same FileDescriptor; ServiceInfo serves as the
// handle.
const pb::FileDescriptor* File() { return v1::ServiceInfo::descriptor()->file(); }

// Looks up a top-level message by its short name. A missing name is recorded as a non-fatal
// failure naming it, and null is returned.
const pb::Descriptor* Message(const std::string& name) {
  const pb::Descriptor* d = File()->FindMessageTypeByName(name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

TEST(LumbraFile, HeaderImportsAndTotals) {
  const pb::FileDescriptor* f = File();
  EXPECT_EQ(f->name(), "lumbra.proto");
  EXPECT_EQ(f->package(), "tavri.lumbra.v1");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  pb::FileDescriptorProto proto;
  // Copying to the descriptor proto shows whether any file-level option was set; has_options stays
  // false only when none is.
  f->CopyTo(&proto);
  EXPECT_FALSE(proto.has_options());
  std::vector<std::string> deps;
  // Imports are collected in declaration order, so reordering the two would fail this check.
  for (int i = 0; i < f->dependency_count(); ++i) deps.push_back(f->dependency(i)->name());
  EXPECT_EQ(deps, (std::vector<std::string>{"proto-core/common.proto", "proto-core/annotations.proto"}));

  int all = 0;
  std::vector<std::string> entries;
  // Top-level messages and their nested types are counted together; enums are counted separately
  // below.
  for (int i = 0; i < f->message_type_count(); ++i) {
    const pb::Descriptor* d = f->message_type(i);
    ++all;
    EXPECT_FALSE(d->options().has_deprecated()) << d->name();
    for (int k = 0; k < d->nested_type_count(); ++k) {
      ++all;
      // Every nested type must be a generated map entry, and the k == 0 check limits each parent
      // to one.
      ASSERT_TRUE(d->nested_type(k)->options().map_entry());
      entries.push_back(d->name() + "." + d->nested_type(k)->name());
      EXPECT_EQ(k, 0) << "a map entry is the only nested type of its parent";
    }
    EXPECT_EQ(d->enum_type_count(), 0);
  }
  EXPECT_EQ(f->enum_type_count(), 3);
  EXPECT_EQ(f->message_type_count(), 51);
  // 51 top-level messages plus the two map entries give 53.
  EXPECT_EQ(all, 53);
  EXPECT_EQ(entries, (std::vector<std::string>{"ClusterConfiguration.CustomPropertiesEntry",
                                               "CreateClusterRequest.LabelsEntry"}));
  EXPECT_EQ(f->extension_count(), 0);
  // ASSERT because the next two lines index services 0 and 1.
  ASSERT_EQ(f->service_count(), 2);
  EXPECT_EQ(f->service(0)->full_name(), "tavri.lumbra.v1.LumbraService");
  EXPECT_EQ(f->service(1)->full_name(), "tavri.lumbra.v1.LumbraAdminService");
}

TEST(LumbraFile, MessagesInDeclaredOrder) {
  // The ranges in the comments are message_type indexes. Inserting a message anywhere shifts every
  // later index and fails the comparison.
  const std::vector<std::string> want = {
      // 0-10 configuration and records
      "ClusterResourceConfig", "ClusterConfiguration", "BackupConfig", "SecurityConfig", "ServiceInfo",
      "ServiceAccess", "ServiceCredentialAccess", "ServiceWithAccess", "ServiceTask", "HealthRequest",
      "HealthResponse",
      // 11-19 clusters
      "CreateClusterRequest", "CreateClusterResponse", "ListClustersRequest", "GetClusterRequest",
      "GetClusterResponse", "DeleteClusterRequest", "ScaleClusterRequest", "GetClusterInProgressTasksRequest",
      "GetClusterInProgressTasksResponse",
      // 20-30 databases, services, commands
      "AllocateDatabaseRequest", "AllocateDatabaseResponse", "DeleteDatabaseRequest", "ListServicesRequest",
      "ListServicesResponse", "GetServiceRequest", "GetServiceResponse", "GetServiceAccessRequest",
      "GetServiceAccessResponse", "RunLumbraCommandRequest", "RunLumbraCommandResponse",
      // 31-48 backups and policies
      "BackupJob", "BackupPolicy", "CreateBackupRequest", "CreateBackupResponse", "ListBackupsRequest",
      "ListBackupsResponse", "ListBackupByOrgRequest", "ListBackupByOrgResponse", "RestoreBackupRequest",
      "RestoreBackupResponse", "DeleteBackupRequest", "DeleteBackupResponse", "CreateBackupPolicyRequest",
      "CreateBackupPolicyResponse", "UpdateBackupPolicyRequest", "UpdateBackupPolicyResponse",
      "DeleteBackupPolicyRequest", "DeleteBackupPolicyResponse",
      // 49-50 administration
      "GetAdminClusterTenantsRequest", "GetAdminClusterTenantsResponse"};
  std::vector<std::string> got;
  for (int i = 0; i < File()->message_type_count(); ++i) got.push_back(File()->message_type(i)->name());
  EXPECT_EQ(got, want);
}

TEST(LumbraFile, EnumerationsKeepTheirDeclaredOrderAndNumbers) {
  const pb::EnumDescriptor* status = v1::ServiceStatus_descriptor();
  EXPECT_EQ(File()->enum_type(0), status);
  EXPECT_EQ(File()->enum_type(1), v1::ServiceType_descriptor());
  EXPECT_EQ(File()->enum_type(2), v1::TaskType_descriptor());
  std::vector<std::string> declared;
  // value(i) follows declaration order, not number order. DELETED=6 is declared before ERROR=4,
  // and STOPPED=5 after STOPPING=7.
  for (int i = 0; i < status->value_count(); ++i) {
    declared.push_back(status->value(i)->name() + "=" + std::to_string(status->value(i)->number()));
  }
  EXPECT_EQ(declared, (std::vector<std::string>{"CREATING=0", "RUNNING=1", "UPDATING=2", "DELETING=3",
                                                "DELETED=6", "ERROR=4", "STOPPING=7", "STOPPED=5",
                                                "UPDATE_FAILED=8", "UNKNOWN=9", "RESIZING=10"}));
  // EnumText looks values up by number, so declaration order does not matter to it. 11 is not
  // declared and prints as its digits.
  EXPECT_EQ(rzproto::EnumText(v1::ServiceStatus(6)), "DELETED");
  EXPECT_EQ(rzproto::EnumText(v1::ServiceStatus(5)), "STOPPED");
  EXPECT_EQ(rzproto::EnumText(v1::ServiceStatus(11)), "11");
  EXPECT_EQ(rzproto::EnumText(v1::CLUSTER), "CLUSTER");
  EXPECT_EQ(rzproto::EnumText(v1::DEPLOYMENT), "DEPLOYMENT");
  EXPECT_EQ(v1::TaskType_descriptor()->value_count(), 5);
}

TEST(LumbraFile, OutOfOrderFieldsAndPresence) {
  const pb::Descriptor* res = Message("ClusterResourceConfig");
  std::vector<int> numbers;
  // Descriptor field order is declaration order. This message declares 8 first, though its
  // encoding writes fields in ascending number order.
  for (int i = 0; i < res->field_count(); ++i) numbers.push_back(res->field(i)->number());
  EXPECT_EQ(numbers, (std::vector<int>{8, 5, 6, 7, 11, 12}));
  EXPECT_EQ(Message("GetClusterRequest")->field(0)->number(), 2);
  // The JSON name is derived from the snake_case name, so create_at becomes createAt.
  EXPECT_EQ(Message("ServiceInfo")->FindFieldByName("create_at")->json_name(), "createAt");

  // Every optional row is a proto3 optional with its synthetic oneof; there
  // are no real oneofs.
  const std::set<std::string> want = {
      "ClusterResourceConfig.version",
      "ClusterResourceConfig.enable_auto_scaling",
      "ClusterResourceConfig.max_compute_units",
      "ClusterResourceConfig.enable_replicas",
      "ClusterResourceConfig.replicas",
      "ClusterConfiguration.resources",
      "ClusterConfiguration.backup_config",
      "ClusterConfiguration.security_config",
      "BackupConfig.storage_location",
      "ServiceInfo.drn",
      "ServiceInfo.organization_id",
      "ServiceAccess.endpoint",
      "ServiceAccess.port",
      "ServiceAccess.db_name",
      "ServiceWithAccess.credentials",
      "ServiceWithAccess.resources",
      "ServiceTask.error_message",
      "GetServiceResponse.config",
      "RunLumbraCommandRequest.input_payload",
      "BackupJob.backup_name",
      "BackupJob.error_message",
      "CreateBackupRequest.backup_name",
  };
  std::set<std::string> got;
  // Only top-level messages are visited; the map entries are nested and are not scanned here.
  for (int i = 0; i < File()->message_type_count(); ++i) {
    const pb::Descriptor* d = File()->message_type(i);
    // real_oneof_decl_count excludes the synthetic oneofs made for optional fields, so zero means
    // no declared oneof.
    EXPECT_EQ(d->real_oneof_decl_count(), 0) << d->name();
    for (int k = 0; k < d->field_count(); ++k) {
      const pb::FieldDescriptor* f = d->field(k);
      EXPECT_FALSE(f->options().has_deprecated()) << f->full_name();
      // Fields without the keyword are skipped, so the set ends up holding exactly the optional
      // ones.
      if (!f->has_optional_keyword()) continue;
      got.insert(d->name() + "." + f->name());
      // The synthetic oneof is the field's name with a leading underscore, e.g. _port for
      // ServiceAccess.port.
      EXPECT_EQ(f->containing_oneof()->name(), "_" + f->name());
    }
  }
  // A set comparison ignores order but catches both missing and extra optional fields.
  EXPECT_EQ(got, want);
}

// The call's result sits at different numbers in different replies.
TEST(LumbraFile, ResultFieldNumbers) {
  // Each row says where the field named response sits in that reply.
  const struct {
    const char* message;
    int number;  // 0: no result field
  } cases[] = {
      {"CreateClusterResponse", 2},
      {"GetClusterResponse", 3},
      {"GetClusterInProgressTasksResponse", 3},
      {"AllocateDatabaseResponse", 3},
      {"ListServicesResponse", 3},
      {"GetServiceResponse", 3},
      {"GetServiceAccessResponse", 3},
      {"RunLumbraCommandResponse", 3},
      {"CreateBackupResponse", 2},
      {"ListBackupsResponse", 2},
      {"ListBackupByOrgResponse", 2},
      {"RestoreBackupResponse", 2},
      {"DeleteBackupResponse", 1},
      {"CreateBackupPolicyResponse", 2},
      {"UpdateBackupPolicyResponse", 2},
      {"DeleteBackupPolicyResponse", 1},
      {"GetAdminClusterTenantsResponse", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Looked up by name, not number, because the number varies. FindFieldByName returns null when
    // there is no such field.
    const pb::FieldDescriptor* f = Message(c.message)->FindFieldByName("response");
    if (c.number == 0) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    // Wherever it sits, the result field has the same shared message type.
    EXPECT_EQ(f->message_type(), common::MsgResp::descriptor());
  }
}

TEST(LumbraServices, RoutesAndAuthorisation) {
  // s comes from the file only if the generated name matches service 0; otherwise the ASSERT below
  // stops the test.
  const pb::ServiceDescriptor* s =
      v1::LumbraService::service_full_name() == std::string("tavri.lumbra.v1.LumbraService")
          ? File()->service(0)
          : nullptr;
  ASSERT_NE(s, nullptr);
  // Twenty methods exist, but only the listed indexes are checked, and each index pins that
  // method's position in the service.
  ASSERT_EQ(s->method_count(), 20);
  const struct {
    int index;
    const char* method;
    const char* verb;
    // The route template exactly as annotated, placeholders included.
    const char* path;
    const char* body;
    const char* scope;  // "" without annotation
    const char* id_field;
    const char* org_field;
  } cases[] = {
      {0, "HealthCheck", "get", "/v1/lumbra/healthz", "", "", "", ""},
      {1, "CreateCluster", "post", "/v1/lumbra/clusters", "*", "CreateCluster", "", ""},
      {2, "GetCluster", "get", "/v1/lumbra/{or}/clusters/{cluster_id}", "", "GetCluster", "cluster_id", ""},
      {5, "GetClusterInProgressTasks", "delete", "/v1/lumbra/clusters/{cluster_id}/task/in-progress", "",
       "GetClusterTask", "cluster_id", ""},
      {6, "AllocateDatabase", "post", "/v1/lumbra/databases", "*", "AllocateServerlessDatabase", "", ""},
      {7, "DeleteDatabase", "delete", "/v1/lumbra/databases", "", "DeleteServerlessDatabase", "database_id",
       ""},
      {8, "ListServices", "get", "/v1/lumbra/list/{organization_id}", "", "ListLumbraService", "",
       "organization_id"},
      {10, "GetServiceAccess", "get", "/v1/lumbra/{service_id}/access", "", "GetLumbraServiceAccess",
       "service_id", ""},
      {13, "ListBackups", "get", "/v1/lumbra/{service_id}/backup", "", "ListBackups", "service_id", ""},
      {14, "ListBackupByOrg", "post", "/v1/lumbra/backup/org/{organization_id}", "*", "ListBackups", "",
       "organization_id"},
      {19, "DeleteBackupPolicy", "delete", "/v1/lumbra/{service_id}/backup/policy/{policy_id}", "",
       "DeleteBackupPolicy", "service_id", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const pb::MethodDescriptor* m = s->method(c.index);
    EXPECT_EQ(m->name(), c.method);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    // GetExtension returns a default HttpRule when the method has no http option; it then has no
    // pattern and falls to the default branch.
    const google::api::HttpRule& rule = m->options().GetExtension(google::api::http);
    std::string verb, path;
    // Maps the pattern oneof to a verb. Put, patch, custom and unset patterns all become "other"
    // with an empty path.
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet:
        verb = "get", path = rule.get();
        break;
      case google::api::HttpRule::kPost:
        verb = "post", path = rule.post();
        break;
      case google::api::HttpRule::kDelete:
        // The accessor for the delete pattern carries a trailing underscore because delete is a
        // C++ keyword.
        verb = "delete", path = rule.delete_();
        break;
      default:
        verb = "other";
    }
    EXPECT_EQ(verb, c.verb);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(rule.body(), c.body);
    EXPECT_FALSE(m->options().HasExtension(common::mcp_tool));
    // An auth annotation must exist exactly when the row names a scope; rows without one skip the
    // remaining checks.
    ASSERT_EQ(m->options().HasExtension(common::method_auth_info), *c.scope != '\0');
    if (*c.scope == '\0') continue;
    const common::AuthAnnot& auth = m->options().GetExtension(common::method_auth_info);
    EXPECT_EQ(auth.resource_type(), "lumbra");
    ASSERT_EQ(auth.scopes_size(), 1);
    EXPECT_EQ(auth.scopes(0), c.scope);
    // The id and org fields are present with text when the row gives one, and otherwise absent and
    // reading as empty.
    EXPECT_EQ(auth.has_resource_id_field(), *c.id_field != '\0');
    EXPECT_EQ(auth.resource_id_field(), c.id_field);
    EXPECT_EQ(auth.has_resource_org_field(), *c.org_field != '\0');
    EXPECT_EQ(auth.resource_org_field(), c.org_field);
    EXPECT_FALSE(auth.has_allow_suspended());
    EXPECT_EQ(auth.resource_path_size(), 0);
  }
  // DeleteDatabase (index 7) answers with the shared MsgResp directly instead of a reply of its
  // own.
  EXPECT_EQ(s->method(7)->output_type(), common::MsgResp::descriptor());
  EXPECT_FALSE(s->options().HasExtension(common::mcp_service));

  const pb::ServiceDescriptor* admin = File()->service(1);
  // Neither admin method carries an HTTP route or an auth annotation.
  ASSERT_EQ(admin->method_count(), 2);
  EXPECT_EQ(admin->method(1)->name(), "GetClusterTenants");
  for (int i = 0; i < admin->method_count(); ++i) {
    EXPECT_FALSE(admin->method(i)->options().HasExtension(google::api::http));
    EXPECT_FALSE(admin->method(i)->options().HasExtension(common::method_auth_info));
  }
}

}  // namespace
