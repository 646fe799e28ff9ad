// Descriptor facts of the seven storage schemas that the storage service,
// the workflow schema's copy of the contract types and the storage tree's
// HTTP transport rely on: files, imports and totals, declaration indexes,
// presence, oneofs, field types, enumeration naming and the HTTP rule of
// every method.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto-core/annotations.pb.h"
#include "qorb_common.pb.h"
#include "qorb_ingest.pb.h"
#include "qorb_pipeline.pb.h"
#include "qorb_source.pb.h"
#include "qorb_storage.pb.h"
#include "qorb_tables.pb.h"
#include "qorb_vector.pb.h"
#include "rzproto/schemas.h"
#include "tests/support/proto_walk.h"

namespace {

namespace pb = google::protobuf;
using ::testing::ElementsAreArray;

// The seven schema files every walk in this test visits. The order matters: the services test
// collects methods file by file in this order and pairs them with kRoutes by position, so kRoutes
// lists source, ingest, pipeline, storage, tables, then vector methods (common declares no
// service).
const char* const kFiles[] = {"qorb_common.proto",   "qorb_source.proto",  "qorb_ingest.proto",
                              "qorb_pipeline.proto", "qorb_storage.proto", "qorb_tables.proto",
                              "qorb_vector.proto"};

// Registers the schemas before every lookup, so a test may call this first without setup. A
// missing file records a non-fatal failure and returns null; callers that must stop there add
// their own ASSERT_NE.
const pb::FileDescriptor* File(const std::string& name) {
  rzproto::RegisterAllSchemas();  // lookups by name see only added schemas
  const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

// Depth-first, pre-order walk over a file's messages: each message is handed to fn before its
// nested types. Map fields get synthesized nested entry types, so map entries are visited too;
// enumerations are not.
void ForEachMessage(const pb::FileDescriptor* f, const std::function<void(const pb::Descriptor*)>& fn) {
  // Held in a std::function so the lambda can call itself for nested types; it captures fn and
  // itself by reference, so it must not outlive this call.
  std::function<void(const pb::Descriptor*)> walk = [&](const pb::Descriptor* d) {
    fn(d);
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
  };
  // Only top-level messages start a walk; nested ones are reached through the recursion above.
  for (int i = 0; i < f->message_type_count(); ++i) walk(f->message_type(i));
}

// Hands fn every field of every message in all seven files, including the key and value fields of
// synthesized map entries. A missing file gives a null descriptor here, not an early stop.
void ForEachField(const std::function<void(const pb::FieldDescriptor*)>& fn) {
  for (const char* name : kFiles) {
    ForEachMessage(File(name), [&](const pb::Descriptor* d) {
      for (int i = 0; i < d->field_count(); ++i) fn(d->field(i));
    });
  }
}

// Drops each underscore and upper-cases the character after it; the test at the end of the next
// test compares the result to each descriptor's json_name. Example: "multiple_of" gives
// "multipleOf", "s3_key" gives "s3Key", and "a__b" gives "aB".
std::string LowerCamel(const std::string& snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
    } else {
      // The cast to unsigned char keeps std::toupper defined for bytes above 127.
      out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      upper = false;
    }
  }
  return out;
}

// Puts '_' before every upper-case letter except the first character, then upper-cases everything;
// used to build the expected value prefix of an enumeration. Example: "BucketAccessMode" gives
// "BUCKET_ACCESS_MODE". Each capital splits on its own, so a run like "OAuth" would give "O_AUTH",
// and digits are never split.
std::string UpperSnake(const std::string& camel) {
  std::string out;
  for (size_t i = 0; i < camel.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(camel[i]);
    if (std::isupper(c) && i > 0) out.push_back('_');
    out.push_back(static_cast<char>(std::toupper(c)));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

TEST(StorageFiles, PackagesImportsAndTotals) {
  // One row per file. messages and enums count top-level declarations only; map_entries, optionals
  // and oneofs count across nested messages; methods is the size of the file's single service, and
  // 0 means the file has no service. Imports are compared as an ordered list, so the declared
  // import order is part of the check.
  const struct {
    const char* file;
    const char* package;
    std::vector<std::string> imports;
    int messages, map_entries, enums, methods, optionals, oneofs;
  } kTotals[] = {
      {"qorb_common.proto", "tavri.qorb.common.v1", {}, 15, 1, 2, 0, 8, 2},
      {"qorb_source.proto",
       "tavri.qorb.source.v1",
       {"qorb_common.proto", "proto-core/annotations.proto"},
       30,
       0,
       3,
       13,
       6,
       2},
      {"qorb_ingest.proto",
       "tavri.qorb.ingest.v1",
       {"qorb_common.proto", "qorb_source.proto", "proto-core/annotations.proto"},
       21,
       1,
       1,
       11,
       25,
       0},
      {"qorb_pipeline.proto",
       "tavri.qorb.pipeline.v1",
       {"qorb_common.proto", "proto-core/annotations.proto"},
       12,
       4,
       0,
       7,
       9,
       1},
      {"qorb_storage.proto",
       "tavri.qorb.storage.v1",
       {"qorb_common.proto", "proto-core/annotations.proto"},
       30,
       1,
       3,
       15,
       3,
       0},
      {"qorb_tables.proto",
       "tavri.qorb.tables.v1",
       {"qorb_common.proto", "google/protobuf/struct.proto", "proto-core/annotations.proto"},
       51,
       4,
       8,
       24,
       9,
       1},
      {"qorb_vector.proto",
       "tavri.qorb.vector.v1",
       {"google/protobuf/struct.proto", "qorb_common.proto", "proto-core/annotations.proto"},
       35,
       6,
       10,
       14,
       16,
       2},
  };
  // Running sums checked against fixed grand totals, so a row edited on its own without the total
  // breaks the test. The methods column sums to 0+13+11+7+15+24+14 = 84, and the optionals column
  // to 8+6+25+9+3+9+16 = 76.
  int all_methods = 0;
  int all_optionals = 0;
  for (const auto& t : kTotals) {
    SCOPED_TRACE(t.file);
    const pb::FileDescriptor* f = File(t.file);
    // The checks below dereference f, so a missing file must stop this iteration.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), t.package);
    // In proto3, a field marked optional gets a synthetic oneof for its presence. That is why the
    // oneof count below uses real_oneof_decl_count and leaves those synthetic ones out.
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    // Dependencies come back in import order; qorb_vector.proto imports struct.proto before
    // qorb_common.proto, unlike qorb_tables.proto.
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, t.imports);

    int map_entries = 0, nested_enums = 0, optionals = 0, oneofs = 0;
    ForEachMessage(f, [&](const pb::Descriptor* d) {
      // Map entries are recognized by the map_entry option on the synthesized nested type, not by
      // name.
      if (d->options().map_entry()) ++map_entries;
      nested_enums += d->enum_type_count();
      oneofs += d->real_oneof_decl_count();
      // has_optional_keyword is true only for fields written with the optional keyword. Plain
      // singular message fields also track presence, but they are not counted here.
      for (int i = 0; i < d->field_count(); ++i) optionals += d->field(i)->has_optional_keyword() ? 1 : 0;
    });
    EXPECT_EQ(f->message_type_count(), t.messages);
    EXPECT_EQ(map_entries, t.map_entries);
    EXPECT_EQ(f->enum_type_count(), t.enums);
    // Every enumeration must be declared at file level; a nested one would be missed by the enums
    // column, which counts top-level declarations only.
    EXPECT_EQ(nested_enums, 0);
    EXPECT_EQ(f->extension_count(), 0);
    // A file declares either no service or exactly one, matching methods == 0 or not.
    EXPECT_EQ(f->service_count(), t.methods == 0 ? 0 : 1);
    // Guarded so service(0) is never read on a file that declares no service.
    if (f->service_count() == 1) {
      EXPECT_EQ(f->service(0)->method_count(), t.methods);
    }
    EXPECT_EQ(optionals, t.optionals);
    EXPECT_EQ(oneofs, t.oneofs);
    all_methods += t.methods;
    all_optionals += t.optionals;
  }
  EXPECT_EQ(all_methods, 84);
  EXPECT_EQ(all_optionals, 76);
}

// No option anywhere but the map-entry marker and one HTTP rule per method;
// JSON names stay the default lowerCamelCase ones.
TEST(StorageFiles, NoOptionsBeyondMapEntriesAndHttpRules) {
  // Works on copied FileDescriptorProtos, so it sees the options written in each file rather than
  // resolved descriptor state.
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    const pb::FileDescriptor* f = File(name);
    // The copy below dereferences f, so a missing file must end this iteration.
    ASSERT_NE(f, nullptr);
    pb::FileDescriptorProto proto;
    // The test relies on CopyTo putting an options message into the copy only when the file
    // declared one, so has_options tells whether any option was written.
    f->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options());
    for (const pb::DescriptorProto& m : proto.message_type()) {
      // Recursive for the same reason as the walk in ForEachMessage; the proto-level nested_type
      // list also holds the synthesized map entries.
      std::function<void(const pb::DescriptorProto&)> check = [&](const pb::DescriptorProto& d) {
        if (d.has_options()) {
          // Options are compared as serialized bytes against a message that sets only map_entry,
          // so any other message option, or map_entry false, makes the bytes differ.
          pb::MessageOptions only_map_entry;
          only_map_entry.set_map_entry(true);
          EXPECT_EQ(d.options().SerializeAsString(), only_map_entry.SerializeAsString()) << d.name();
        }
        for (const pb::FieldDescriptorProto& field : d.field()) {
          EXPECT_FALSE(field.has_options()) << d.name() << "." << field.name();
          // A json_name in the copy is accepted only when it equals the default derived by
          // LowerCamel, e.g. "root_path" -> "rootPath".
          EXPECT_FALSE(field.has_json_name() && field.json_name() != LowerCamel(field.name()))
              << d.name() << "." << field.name();
        }
        for (const pb::DescriptorProto& nested : d.nested_type()) check(nested);
        // Same rule as the nested-enum count in the totals test, checked here on each nested proto
        // as well.
        EXPECT_EQ(d.enum_type_size(), 0);
      };
      check(m);
    }
    for (const pb::EnumDescriptorProto& e : proto.enum_type()) {
      EXPECT_FALSE(e.has_options()) << e.name();
      // Options on enumerations and on single values are forbidden alike.
      for (const pb::EnumValueDescriptorProto& v : e.value()) EXPECT_FALSE(v.has_options()) << v.name();
    }
    for (const pb::ServiceDescriptorProto& s : proto.service()) {
      EXPECT_FALSE(s.has_options());
      for (const pb::MethodDescriptorProto& m : s.method()) {
        pb::MethodOptions only_http;
        // Copies only the http extension into an empty MethodOptions. If a method had no http
        // rule, MutableExtension would still add an empty rule here, the bytes would differ from
        // the method's own options, and the check fails. So this also requires an HTTP rule on
        // every method.
        only_http.MutableExtension(google::api::http)->CopyFrom(m.options().GetExtension(google::api::http));
        EXPECT_EQ(m.options().SerializeAsString(), only_http.SerializeAsString()) << m.name();
        // Every method must be unary; a stream in either direction fails.
        EXPECT_FALSE(m.client_streaming() || m.server_streaming()) << m.name();
      }
    }
  }
  // Checks the json_name resolved on the descriptors themselves, across all fields including map
  // key and value fields ("key", "value").
  ForEachField([](const pb::FieldDescriptor* f) { EXPECT_EQ(f->json_name(), LowerCamel(f->name())); });
}

// Peers and the legacy descriptor API address types by position, so the
// whole declared order is part of the contract.
TEST(StorageFiles, MessagesAndEnumerationsInDeclaredOrder) {
  // Top-level message and enumeration names of each file in declared order; nested types are not
  // listed here.
  const struct {
    const char* file;
    std::vector<std::string> messages;
    std::vector<std::string> enums;
  } kOrder[] = {
      {"qorb_common.proto",
       {"ObjectRef", "PaginationRequest", "PaginationResponse", "StringList", "StringMap", "ScriptContract",
        "TypedField", "TypeRef", "ListType", "ObjectShape", "NumericConstraints", "StringConstraints",
        "ListConstraints", "EnumDef", "EnumVariant"},
       {"TypeRefPrimitive", "EnumBase"}},
      {"qorb_source.proto",
       {"Source",
        "CredentialInfo",
        "AccessKeyCredential",
        "OAuth2Credential",
        "ApiKeyCredential",
        "ServiceAccountCredential",
        "PatCredential",
        "CreateSourceRequest",
        "GetSourceRequest",
        "ListSourcesRequest",
        "ListSourcesResponse",
        "UpdateSourceRequest",
        "DeleteSourceRequest",
        "DeleteSourceResponse",
        "StoreCredentialRequest",
        "StoreCredentialResponse",
        "GetCredentialRequest",
        "GetCredentialResponse",
        "DeleteCredentialRequest",
        "DeleteCredentialResponse",
        "ListCredentialsRequest",
        "ListCredentialsResponse",
        "ValidateCredentialRequest",
        "ValidateCredentialResponse",
        "GetOAuthUrlRequest",
        "GetOAuthUrlResponse",
        "ExchangeOAuthCodeRequest",
        "ExchangeOAuthCodeResponse",
        "RefreshOAuthTokenRequest",
        "RefreshOAuthTokenResponse"},
       {"SourceProvider", "SourceStatus", "CredentialType"}},
      {"qorb_ingest.proto",
       {"IngestRule",
        "PipelineBinding",
        "SyncStatus",
        "IngestJob",
        "CreateRuleRequest",
        "GetRuleRequest",
        "ListRulesRequest",
        "ListRulesResponse",
        "UpdateRuleRequest",
        "DeleteRuleRequest",
        "DeleteRuleResponse",
        "TriggerDiscoveryRequest",
        "TriggerDiscoveryResponse",
        "TriggerIngestionRequest",
        "TriggerIngestionResponse",
        "GetSyncStatusRequest",
        "TriggerIngestRequest",
        "TriggerIngestResponse",
        "GetIngestStatusRequest",
        "ListIngestJobsRequest",
        "ListIngestJobsResponse"},
       {"IngestStatus"}},
      {"qorb_pipeline.proto",
       {"Pipeline", "Template", "CreatePipelineRequest", "GetPipelineRequest", "ListPipelinesRequest",
        "ListPipelinesResponse", "UpdatePipelineRequest", "DeletePipelineRequest", "DeletePipelineResponse",
        "ListTemplatesRequest", "ListTemplatesResponse", "GetTemplateRequest"},
       {}},
      {"qorb_storage.proto",
       {"Bucket",
        "BucketPolicy",
        "PolicyStatement",
        "PolicyPrincipal",
        "BucketCorsConfiguration",
        "CorsRule",
        "ObjectInfo",
        "ObjectPipelineStatus",
        "CreateBucketRequest",
        "GetBucketRequest",
        "ListBucketsRequest",
        "ListBucketsResponse",
        "UpdateBucketRequest",
        "DeleteBucketRequest",
        "DeleteBucketResponse",
        "SetBucketPolicyRequest",
        "GetBucketPolicyRequest",
        "DeleteBucketPolicyRequest",
        "DeleteBucketPolicyResponse",
        "PutBucketCorsRequest",
        "GetBucketCorsRequest",
        "DeleteBucketCorsRequest",
        "DeleteBucketCorsResponse",
        "ListObjectsRequest",
        "ListObjectsResponse",
        "GetObjectInfoRequest",
        "DeleteObjectRequest",
        "DeleteObjectResponse",
        "GetObjectUrlRequest",
        "GetObjectUrlResponse"},
       {"BucketStatus", "BucketAccessMode", "PolicyEffect"}},
      {"qorb_tables.proto",
       {"Engine",
        "Table",
        "Column",
        "HistoryEntry",
        "Template",
        "EnableEngineRequest",
        "GetEngineRequest",
        "DisableEngineRequest",
        "DisableEngineResponse",
        "CreateTableRequest",
        "CreateTablePipelineRequest",
        "ListTablesRequest",
        "ListTablesResponse",
        "GetTableRequest",
        "DeleteTableRequest",
        "DeleteTableResponse",
        "AlterTableRequest",
        "DescribeTableRequest",
        "DescribeTableResponse",
        "ListPartitionsRequest",
        "ListPartitionsResponse",
        "PartitionEntry",
        "QueryRequest",
        "QueryResponse",
        "InsertRequest",
        "InsertResponse",
        "MergeRequest",
        "MergeResponse",
        "UpdateRequest",
        "UpdateResponse",
        "DeleteRowsRequest",
        "DeleteRowsResponse",
        "OptimizeRequest",
        "OptimizeResponse",
        "VacuumRequest",
        "VacuumResponse",
        "RestoreRequest",
        "RestoreResponse",
        "HistoryRequest",
        "CompactRequest",
        "CompactResponse",
        "HistoryResponse",
        "MaterializeRequest",
        "MaterializeResponse",
        "ListTemplatesRequest",
        "ListTemplatesResponse",
        "ExecuteRequest",
        "ExecuteResponse",
        "ExecuteQueryResult",
        "ExecuteWriteResult",
        "ExecuteDdlResult"},
       {"EngineStatus", "TableStatus", "QueryStrategy", "WriteStrategy", "ServedBy", "Freshness",
        "TableSource", "ColumnType"}},
      {"qorb_vector.proto",
       {"Engine",
        "ConfigureEngineRequest",
        "GetEngineRequest",
        "DeleteEngineRequest",
        "DeleteEngineResponse",
        "LumbraInstance",
        "ListLumbraInstancesRequest",
        "ListLumbraInstancesResponse",
        "Collection",
        "AddVectorPipelineRequest",
        "AddVectorCollectionRequest",
        "ListCollectionsRequest",
        "ListCollectionsResponse",
        "GetCollectionRequest",
        "DeleteCollectionRequest",
        "DeleteCollectionResponse",
        "Template",
        "ListTemplatesRequest",
        "ListTemplatesResponse",
        "SearchRequest",
        "VectorInput",
        "FloatVectorValues",
        "SparseVector",
        "MetadataFilter",
        "FilterGroup",
        "SearchResponse",
        "SearchResult",
        "CollectionSearchStatus",
        "VectorRecord",
        "InsertVectorsRequest",
        "UpsertVectorsRequest",
        "InsertVectorsResponse",
        "UpsertVectorsResponse",
        "DeleteVectorsRequest",
        "DeleteVectorsResponse"},
       {"EngineStatus", "SparseMode", "EmbeddingSource", "CollectionStatus", "DistanceMetric",
        "EmbeddingType", "SearchMode", "SearchResultSource", "FilterOp", "LogicalOp"}},
  };
  // Names come from the descriptors by index, so both vectors reflect declaration position, not
  // sorting.
  for (const auto& o : kOrder) {
    SCOPED_TRACE(o.file);
    const pb::FileDescriptor* f = File(o.file);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> messages, enums;
    for (int i = 0; i < f->message_type_count(); ++i) messages.push_back(f->message_type(i)->name());
    for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i)->name());
    EXPECT_EQ(messages, o.messages);
    EXPECT_EQ(enums, o.enums);
  }
  // index() is the position among top-level messages: TypeRef is the eighth entry of the common
  // list, so its index is 7.
  EXPECT_EQ(tavri::qorb::common::v1::TypeRef::descriptor()->index(), 7);
}

TEST(StorageFiles, MapEntriesAreNamedAfterTheirFields) {
  // Each entry reads "<entry full name>: <value type>". The entry name comes from the field name,
  // e.g. user_metadata gives UserMetadataEntry. Scalar values show their type name (string);
  // message values show the message's full name.
  const std::set<std::string> want = {
      "tavri.qorb.common.v1.StringMap.EntriesEntry: string",
      "tavri.qorb.storage.v1.ObjectInfo.UserMetadataEntry: string",
      "tavri.qorb.ingest.v1.TriggerIngestRequest.OptionsEntry: string",
      "tavri.qorb.pipeline.v1.Pipeline.OptionsEntry: string",
      "tavri.qorb.pipeline.v1.Template.LabelsEntry: string",
      "tavri.qorb.pipeline.v1.CreatePipelineRequest.OptionsEntry: string",
      "tavri.qorb.pipeline.v1.ListTemplatesRequest.LabelsEntry: string",
      "tavri.qorb.tables.v1.Template.LabelsEntry: string",
      "tavri.qorb.tables.v1.QueryRequest.LookupTablesEntry: string",
      "tavri.qorb.tables.v1.MaterializeRequest.LookupTablesEntry: string",
      "tavri.qorb.tables.v1.ListTemplatesRequest.LabelsEntry: string",
      "tavri.qorb.vector.v1.Collection.TemplateInputsEntry: google.protobuf.Value",
      "tavri.qorb.vector.v1.AddVectorPipelineRequest.TemplateInputsEntry: google.protobuf.Value",
      "tavri.qorb.vector.v1.Template.LabelsEntry: string",
      "tavri.qorb.vector.v1.ListTemplatesRequest.LabelsEntry: string",
      "tavri.qorb.vector.v1.SearchResult.MetadataEntry: string",
      "tavri.qorb.vector.v1.VectorInput.SearchParamsEntry: string",
  };
  std::set<std::string> got;
  for (const char* name : kFiles) {
    ForEachMessage(File(name), [&](const pb::Descriptor* d) {
      // Only synthesized map entries are checked; ordinary nested messages are skipped.
      if (!d->options().map_entry()) return;
      // Every map key must be a string.
      EXPECT_EQ(d->map_key()->type(), pb::FieldDescriptor::TYPE_STRING) << d->full_name();
      const pb::FieldDescriptor* v = d->map_value();
      // An enum-valued map would show only the generic type name "enum" here, which no expected
      // entry contains, so such a map also fails the comparison.
      got.insert(d->full_name() + ": " +
                 (v->message_type() ? v->message_type()->full_name() : v->type_name()));
    });
  }
  EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

// Six messages declare their fields out of number order; every other message
// declares them in number order.
TEST(StorageFields, DeclarationOrderDiffersFromNumberOrderInSixMessages) {
  // Field numbers in declaration order for the only messages whose fields are not declared in
  // ascending number order. In HistoryEntry, for example, field 5 is declared first and field 4
  // last.
  const std::vector<std::pair<std::string, std::vector<int>>> kOutOfOrder = {
      {"tavri.qorb.tables.v1.HistoryEntry", {5, 1, 2, 3, 6, 7, 8, 4}},
      {"tavri.qorb.tables.v1.QueryResponse", {1, 2, 3, 4, 5, 10, 6, 7, 8, 9}},
      {"tavri.qorb.tables.v1.OptimizeResponse", {1, 8, 9, 2, 3, 4, 5, 6, 7, 10, 11}},
      {"tavri.qorb.tables.v1.VacuumResponse", {1, 2, 4, 3}},
      {"tavri.qorb.tables.v1.ExecuteQueryResult", {1, 2, 3, 4, 5, 7, 6}},
      {"tavri.qorb.vector.v1.VectorRecord", {1, 2, 5, 6, 7, 8, 9, 3, 10}},
  };
  // Collected in walk order, which follows the file and nesting order.
  std::vector<std::pair<std::string, std::vector<int>>> got;
  for (const char* name : kFiles) {
    ForEachMessage(File(name), [&](const pb::Descriptor* d) {
      std::vector<int> numbers;
      for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
      // is_sorted means non-decreasing. Field numbers are unique within a message, so it holds
      // exactly when the declaration order is ascending; map entries (key 1, value 2) always pass.
      if (!std::is_sorted(numbers.begin(), numbers.end())) got.emplace_back(d->full_name(), numbers);
    });
  }
  // Both lists are sorted by full name before comparing, so the expected table may be written in
  // any order.
  std::sort(got.begin(), got.end());
  auto want = kOutOfOrder;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(StorageFields, ExactlyTheseFieldsHaveExplicitPresence) {
  // Package-relative names of every field written with the optional keyword. The total, 76,
  // matches the sum of the optionals column in the totals test.
  const std::set<std::string> want = {
      "common.v1.NumericConstraints.minimum",
      "common.v1.NumericConstraints.maximum",
      "common.v1.NumericConstraints.multiple_of",
      "common.v1.StringConstraints.min_length",
      "common.v1.StringConstraints.max_length",
      "common.v1.StringConstraints.pattern",
      "common.v1.ListConstraints.min_items",
      "common.v1.ListConstraints.max_items",
      "source.v1.Source.last_error",
      "source.v1.UpdateSourceRequest.name",
      "source.v1.UpdateSourceRequest.description",
      "source.v1.UpdateSourceRequest.root_path",
      "source.v1.UpdateSourceRequest.sync_interval_seconds",
      "source.v1.UpdateSourceRequest.enabled",
      "ingest.v1.SyncStatus.current_job_id",
      "ingest.v1.SyncStatus.last_error",
      "ingest.v1.IngestJob.rule_id",
      "ingest.v1.IngestJob.error",
      "ingest.v1.IngestJob.thread_id",
      "ingest.v1.IngestJob.vector_status",
      "ingest.v1.IngestJob.output_size",
      "ingest.v1.IngestJob.error_details",
      "ingest.v1.ListRulesRequest.source_id",
      "ingest.v1.ListRulesRequest.pipeline_id",
      "ingest.v1.UpdateRuleRequest.name",
      "ingest.v1.UpdateRuleRequest.description",
      "ingest.v1.UpdateRuleRequest.min_size_bytes",
      "ingest.v1.UpdateRuleRequest.max_size_bytes",
      "ingest.v1.UpdateRuleRequest.enabled",
      "ingest.v1.UpdateRuleRequest.priority",
      "ingest.v1.UpdateRuleRequest.pipeline_id",
      "ingest.v1.TriggerDiscoveryRequest.rule_id",
      "ingest.v1.TriggerIngestionRequest.rule_id",
      "ingest.v1.TriggerIngestionRequest.source_object_id",
      "ingest.v1.TriggerIngestRequest.pipeline_id",
      "ingest.v1.TriggerIngestRequest.rule_id",
      "ingest.v1.ListIngestJobsRequest.status_filter",
      "ingest.v1.ListIngestJobsRequest.pipeline_id",
      "ingest.v1.ListIngestJobsRequest.rule_id",
      "pipeline.v1.Pipeline.store_entity_id",
      "pipeline.v1.CreatePipelineRequest.store_entity_id",
      "pipeline.v1.ListPipelinesRequest.store_entity_kind",
      "pipeline.v1.ListPipelinesRequest.store_entity_id",
      "pipeline.v1.UpdatePipelineRequest.name",
      "pipeline.v1.UpdatePipelineRequest.mervane_template",
      "pipeline.v1.UpdatePipelineRequest.store_entity_id",
      "pipeline.v1.ListTemplatesRequest.category",
      "pipeline.v1.ListTemplatesRequest.search",
      "storage.v1.UpdateBucketRequest.description",
      "storage.v1.UpdateBucketRequest.storage_quota_bytes",
      "storage.v1.UpdateBucketRequest.access_mode",
      "tables.v1.Table.pipeline_id",
      "tables.v1.Table.pipeline_name",
      "tables.v1.CreateTablePipelineRequest.folder_prefix",
      "tables.v1.RestoreRequest.version",
      "tables.v1.RestoreRequest.restore_timestamp",
      "tables.v1.HistoryRequest.before_version",
      "tables.v1.ListTemplatesRequest.category",
      "tables.v1.ListTemplatesRequest.search",
      "tables.v1.ExecuteDdlResult.version",
      "vector.v1.ConfigureEngineRequest.lumbra_endpoint",
      "vector.v1.ConfigureEngineRequest.lumbra_db_name",
      "vector.v1.ConfigureEngineRequest.lumbra_port",
      "vector.v1.ConfigureEngineRequest.service_id",
      "vector.v1.ConfigureEngineRequest.service_account_id",
      "vector.v1.ConfigureEngineRequest.service_account_secret",
      "vector.v1.ListTemplatesRequest.search",
      "vector.v1.SearchRequest.content_type",
      "vector.v1.SearchRequest.pre_filter",
      "vector.v1.SearchRequest.collection_name",
      "vector.v1.SearchRequest.rerank_text",
      "vector.v1.SearchResult.chunk_id",
      "vector.v1.SearchResult.chunk_index",
      "vector.v1.SearchResult.content",
      "vector.v1.SearchResult.highlight",
      "vector.v1.SearchResult.query_index",
  };
  std::set<std::string> got;
  ForEachField([&](const pb::FieldDescriptor* f) {
    // substr drops the 11-character "tavri.qorb." prefix shared by every package, e.g.
    // "tavri.qorb.storage.v1.X.y" becomes "storage.v1.X.y".
    if (f->has_optional_keyword()) got.insert(f->full_name().substr(std::string("tavri.qorb.").size()));
  });
  EXPECT_EQ(got, want);
}

TEST(StorageFields, RealOneofsAndTheirMembers) {
  // Each entry is the message, the oneof name, and its members in declaration order. The count,
  // eight, matches the oneofs column of the totals test.
  const std::set<std::string> want = {
      "common.v1.TypeRef.kind: primitive enum_name list object",
      "common.v1.EnumVariant.value: value_text value_integer value_number",
      "source.v1.StoreCredentialRequest.credential_data: access_key oauth2 api_key service_account pat",
      "source.v1.GetCredentialResponse.credential_data: access_key oauth2 api_key service_account pat",
      "pipeline.v1.CreatePipelineRequest.script_source: mervane_template spawn_from_template",
      "tables.v1.ExecuteResponse.result: query write ddl",
      "vector.v1.SearchRequest.query: text vector s3_key",
      "vector.v1.VectorRecord.dense: dense_float dense_binary dense_float16 dense_bfloat16 dense_int8",
  };
  std::set<std::string> got;
  for (const char* name : kFiles) {
    ForEachMessage(File(name), [&](const pb::Descriptor* d) {
      // protoc places synthetic oneofs after all real ones, so indexes below real_oneof_decl_count
      // name only real oneofs.
      for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
        const pb::OneofDescriptor* o = d->oneof_decl(i);
        std::string text = d->full_name().substr(std::string("tavri.qorb.").size()) + "." + o->name() + ":";
        // Member order in a oneof follows field declaration order, so a reordering inside the
        // group changes the text.
        for (int k = 0; k < o->field_count(); ++k) text += " " + o->field(k)->name();
        got.insert(text);
      }
    });
  }
  EXPECT_EQ(got, want);

  // A group stands at the place of its first member.
  const pb::Descriptor* store = tavri::qorb::source::v1::StoreCredentialRequest::descriptor();
  // Five fields are declared before the credential_data group in StoreCredentialRequest, so its
  // first member access_key sits at index 5 even though its field number is 10.
  EXPECT_EQ(store->field(5)->name(), "access_key");
  EXPECT_EQ(store->field(5)->number(), 10);
  const pb::Descriptor* type_ref = tavri::qorb::common::v1::TypeRef::descriptor();
  // TypeRef declares the four kind members first (indexes 0 to 3); the next field, at index 4,
  // lies outside any oneof.
  EXPECT_EQ(type_ref->field(4)->name(), "number_constraints");
  EXPECT_EQ(type_ref->field(4)->containing_oneof(), nullptr);
}

// Field types that are easy to get wrong and that the JSON forms depend on
// (int32 as a number, int64 as a string; Struct and Value as plain JSON).
TEST(StorageFields, TypesThatMatter) {
  using T = pb::FieldDescriptor;
  // One row per field. The name is relative to "tavri.qorb."; type_name is the full name of the
  // message or enum type; repeated compares with is_repeated, which is also true for map fields.
  const struct {
    const char* field;  // package-relative full name
    T::Type type;
    const char* type_name;  // message or enum type; "" for scalars
    bool repeated;
  } kTypes[] = {
      {"storage.v1.CorsRule.max_age_seconds", T::TYPE_INT32, "", false},
      {"storage.v1.ListObjectsRequest.max_keys", T::TYPE_INT32, "", false},
      {"storage.v1.ListObjectsResponse.key_count", T::TYPE_INT32, "", false},
      {"storage.v1.ObjectInfo.size", T::TYPE_INT64, "", false},
      {"storage.v1.PolicyPrincipal.aws", T::TYPE_STRING, "", true},
      {"storage.v1.UpdateBucketRequest.access_mode", T::TYPE_ENUM, "tavri.qorb.storage.v1.BucketAccessMode",
       false},
      {"common.v1.PaginationResponse.total_count", T::TYPE_INT64, "", false},
      {"common.v1.EnumVariant.value_integer", T::TYPE_INT64, "", false},
      {"common.v1.StringConstraints.min_length", T::TYPE_UINT32, "", false},
      {"source.v1.StoreCredentialRequest.oauth2", T::TYPE_MESSAGE, "tavri.qorb.source.v1.OAuth2Credential",
       false},
      {"ingest.v1.SyncStatus.status", T::TYPE_ENUM, "tavri.qorb.source.v1.SourceStatus", false},
      {"ingest.v1.UpdateRuleRequest.include_patterns", T::TYPE_MESSAGE, "tavri.qorb.common.v1.StringList",
       false},
      {"ingest.v1.ListIngestJobsRequest.status_filter", T::TYPE_ENUM, "tavri.qorb.ingest.v1.IngestStatus",
       false},
      {"ingest.v1.TriggerIngestRequest.object", T::TYPE_MESSAGE, "tavri.qorb.common.v1.ObjectRef", false},
      {"pipeline.v1.UpdatePipelineRequest.options", T::TYPE_MESSAGE, "tavri.qorb.common.v1.StringMap", false},
      {"pipeline.v1.CreatePipelineRequest.options", T::TYPE_MESSAGE,
       "tavri.qorb.pipeline.v1.CreatePipelineRequest.OptionsEntry", true},
      {"pipeline.v1.Template.contract", T::TYPE_MESSAGE, "tavri.qorb.common.v1.ScriptContract", false},
      {"tables.v1.QueryResponse.rows", T::TYPE_STRING, "", true},
      {"tables.v1.InsertRequest.rows", T::TYPE_STRING, "", true},
      {"tables.v1.UpdateRequest.updates", T::TYPE_MESSAGE, "google.protobuf.Struct", false},
      {"tables.v1.PartitionEntry.partition", T::TYPE_MESSAGE, "google.protobuf.Struct", false},
      {"tables.v1.HistoryEntry.operation_metrics", T::TYPE_MESSAGE, "google.protobuf.Struct", false},
      {"tables.v1.DescribeTableResponse.oldest_undrained_at", T::TYPE_STRING, "", false},
      {"tables.v1.Engine.table_count", T::TYPE_INT32, "", false},
      {"tables.v1.QueryResponse.partitions_queried", T::TYPE_INT32, "", false},
      {"vector.v1.Engine.lumbra_port", T::TYPE_INT32, "", false},
      {"vector.v1.LumbraInstance.created_at", T::TYPE_STRING, "", false},
      {"vector.v1.SearchRequest.min_score", T::TYPE_FLOAT, "", false},
      {"vector.v1.SearchRequest.top_k", T::TYPE_INT32, "", false},
      {"vector.v1.SearchRequest.pre_filter", T::TYPE_MESSAGE, "tavri.qorb.vector.v1.FilterGroup", false},
      {"vector.v1.SparseVector.indices", T::TYPE_UINT32, "", true},
      {"vector.v1.VectorRecord.dense_int8", T::TYPE_BYTES, "", false},
      {"vector.v1.VectorRecord.metadata", T::TYPE_MESSAGE, "google.protobuf.Struct", false},
      {"vector.v1.FilterGroup.groups", T::TYPE_MESSAGE, "tavri.qorb.vector.v1.FilterGroup", true},
      {"vector.v1.Template.contract", T::TYPE_MESSAGE, "tavri.qorb.common.v1.ScriptContract", false},
  };
  // Needed because the lookups below go straight to the pool rather than through File.
  rzproto::RegisterAllSchemas();
  for (const auto& t : kTypes) {
    // The pool lookup takes the field's full name, message included, so the prefix is put back
    // onto the relative name.
    const pb::FieldDescriptor* f =
        pb::DescriptorPool::generated_pool()->FindFieldByName(std::string("tavri.qorb.") + t.field);
    ASSERT_NE(f, nullptr) << t.field;
    SCOPED_TRACE(t.field);
    EXPECT_EQ(f->type(), t.type);
    // Message type wins, then enum type; scalars give "", matching the table's convention.
    std::string type_name = f->message_type() ? f->message_type()->full_name()
                            : f->enum_type()  ? f->enum_type()->full_name()
                                              : "";
    EXPECT_EQ(type_name, t.type_name);
    // CreatePipelineRequest.options is a map (repeated entries), while
    // UpdatePipelineRequest.options is a singular StringMap message, so the two are checked with
    // opposite repeated flags.
    EXPECT_EQ(f->is_repeated(), t.repeated);
  }

  // The request numbers the database fields unlike the engine it configures.
  const pb::Descriptor* configure = tavri::qorb::vector::v1::ConfigureEngineRequest::descriptor();
  const pb::Descriptor* engine = tavri::qorb::vector::v1::Engine::descriptor();
  // ConfigureEngineRequest numbers the database fields endpoint 3, db_name 4, port 5.
  EXPECT_EQ(configure->FindFieldByName("lumbra_endpoint")->number(), 3);
  EXPECT_EQ(configure->FindFieldByName("lumbra_db_name")->number(), 4);
  EXPECT_EQ(configure->FindFieldByName("lumbra_port")->number(), 5);
  // Engine numbers them endpoint 6, port 7, db_name 8, so port and db_name swap order between the
  // two messages.
  EXPECT_EQ(engine->FindFieldByName("lumbra_endpoint")->number(), 6);
  EXPECT_EQ(engine->FindFieldByName("lumbra_port")->number(), 7);
  EXPECT_EQ(engine->FindFieldByName("lumbra_db_name")->number(), 8);

  // In the storage file every integer but three is 64-bit.
  const pb::FileDescriptor* storage = File("qorb_storage.proto");
  // Collected by field name alone, so the same int32 name in two storage messages appears once.
  std::set<std::string> int32s;
  ForEachMessage(storage, [&](const pb::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->type() == T::TYPE_INT32) int32s.insert(d->field(i)->name());
      // Unsigned integers of either width are forbidden anywhere in the storage file.
      EXPECT_NE(d->field(i)->type(), T::TYPE_UINT64);
      EXPECT_NE(d->field(i)->type(), T::TYPE_UINT32);
    }
  });
  // Exactly these three names may be int32: CorsRule.max_age_seconds, ListObjectsRequest.max_keys
  // and ListObjectsResponse.key_count, as in the types table above.
  EXPECT_EQ(int32s, (std::set<std::string>{"max_age_seconds", "max_keys", "key_count"}));
}

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

// Values carry the enumeration's name as prefix and value 0 ends in
// _UNSPECIFIED, except SearchResultSource (prefix SEARCH_SOURCE_) and
// LogicalOp (AND is 0). Numbers run from 0 without gaps except in
// SourceProvider.
TEST(StorageEnums, NamingAndNumbering) {
  // Expected value count of every enumeration, relative to "tavri.qorb.".
  const struct {
    const char* name;
    int values;
  } kCounts[] = {
      {"common.v1.TypeRefPrimitive", 10},  {"common.v1.EnumBase", 4},
      {"source.v1.SourceProvider", 6},     {"source.v1.SourceStatus", 6},
      {"source.v1.CredentialType", 6},     {"ingest.v1.IngestStatus", 7},
      {"storage.v1.BucketStatus", 5},      {"storage.v1.BucketAccessMode", 4},
      {"storage.v1.PolicyEffect", 3},      {"tables.v1.EngineStatus", 3},
      {"tables.v1.TableStatus", 4},        {"tables.v1.QueryStrategy", 6},
      {"tables.v1.WriteStrategy", 17},     {"tables.v1.ServedBy", 4},
      {"tables.v1.Freshness", 4},          {"tables.v1.TableSource", 3},
      {"tables.v1.ColumnType", 12},        {"vector.v1.EngineStatus", 5},
      {"vector.v1.SparseMode", 4},         {"vector.v1.EmbeddingSource", 3},
      {"vector.v1.CollectionStatus", 4},   {"vector.v1.DistanceMetric", 6},
      {"vector.v1.EmbeddingType", 6},      {"vector.v1.SearchMode", 4},
      {"vector.v1.SearchResultSource", 4}, {"vector.v1.FilterOp", 10},
      {"vector.v1.LogicalOp", 2},
  };
  // The enumeration total must equal the table size, 27 (2+3+1+0+3+8+10), so every declared
  // enumeration needs a row.
  int enums = 0;
  for (const char* file : kFiles) enums += File(file)->enum_type_count();
  EXPECT_EQ(enums, static_cast<int>(std::size(kCounts)));

  for (const auto& c : kCounts) {
    const pb::EnumDescriptor* e =
        pb::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string("tavri.qorb.") + c.name);
    ASSERT_NE(e, nullptr) << c.name;
    SCOPED_TRACE(e->full_name());
    EXPECT_EQ(e->value_count(), c.values);
    // The prefix comes from the enumeration name, e.g. "PolicyEffect" gives "POLICY_EFFECT_".
    // SearchResultSource is the exception and uses "SEARCH_SOURCE_".
    std::string prefix = e->name() == "SearchResultSource" ? "SEARCH_SOURCE_" : UpperSnake(e->name()) + "_";
    for (int i = 0; i < e->value_count(); ++i) {
      // rfind(prefix, 0) can only match at position 0, so this is a starts-with test.
      EXPECT_EQ(e->value(i)->name().rfind(prefix, 0), 0u) << e->value(i)->name();
      // Apart from SourceProvider, each value's number must equal its position, so numbers run 0,
      // 1, 2 and so on without gaps. That makes the last value of a row equal to its count minus
      // one.
      if (e->name() != "SourceProvider") {
        EXPECT_EQ(e->value(i)->number(), i) << e->value(i)->name();
      }
    }
    // value(0) is the first declared value, which the loop above has made number 0. For LogicalOp
    // it must be LOGICAL_OP_AND instead of an _UNSPECIFIED value.
    EXPECT_EQ(e->value(0)->name(), e->name() == "LogicalOp" ? "LOGICAL_OP_AND" : prefix + "UNSPECIFIED");
  }

  std::vector<int> providers;
  const pb::EnumDescriptor* p = tavri::qorb::source::v1::SourceProvider_descriptor();
  for (int i = 0; i < p->value_count(); ++i) providers.push_back(p->value(i)->number());
  // Six SourceProvider numbers, matching its row in the table, with gaps after 1 and after 12.
  EXPECT_EQ(providers, (std::vector<int>{0, 1, 10, 11, 12, 20}));
  // FindValueByNumber maps the highest SourceProvider number back to its name.
  EXPECT_EQ(p->FindValueByNumber(20)->name(), "SOURCE_PROVIDER_GITHUB");
  EXPECT_EQ(tavri::qorb::tables::v1::COLUMN_TYPE_LONG, 3);
  // WriteStrategy has 17 gapless values (0 to 16), so this constant is its last value; in the same
  // way, TYPE_REF_PRIMITIVE_ANY is 9, the last of TypeRefPrimitive's 10.
  EXPECT_EQ(tavri::qorb::tables::v1::WRITE_STRATEGY_NON_KEYED_INSERT_FROM_SELECT, 16);
  EXPECT_EQ(tavri::qorb::common::v1::TYPE_REF_PRIMITIVE_ANY, 9);
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

struct Route {
  // Written as "/package.Service/Method", the form built from descriptors in the services test.
  const char* method;  // full method name
  const char* verb;
  const char* path;
  // "*" maps the whole request to the body; a field name maps only that field.
  const char* body;  // "" when the rule has none
};

// Every method of every service, in the order of kFiles and then declaration order within each
// service: 13 source, 11 ingest, 7 pipeline, 15 storage, 24 tables and 14 vector, 84 in all.
const Route kRoutes[] = {
    {"/tavri.qorb.source.v1.SourceService/CreateSource", "post", "/{bucket}/sources", "*"},
    {"/tavri.qorb.source.v1.SourceService/GetSource", "get", "/{bucket}/sources/{source_id}", ""},
    {"/tavri.qorb.source.v1.SourceService/ListSources", "get", "/{bucket}/sources", ""},
    {"/tavri.qorb.source.v1.SourceService/UpdateSource", "patch", "/{bucket}/sources/{source_id}", "*"},
    {"/tavri.qorb.source.v1.SourceService/DeleteSource", "delete", "/{bucket}/sources/{source_id}", ""},
    {"/tavri.qorb.source.v1.SourceService/StoreCredential", "post", "/admin/credentials", "*"},
    {"/tavri.qorb.source.v1.SourceService/GetCredential", "get", "/admin/credentials/{credential_id}", ""},
    {"/tavri.qorb.source.v1.SourceService/ListCredentials", "get", "/admin/credentials", ""},
    {"/tavri.qorb.source.v1.SourceService/DeleteCredential", "delete", "/admin/credentials/{credential_id}",
     ""},
    {"/tavri.qorb.source.v1.SourceService/ValidateCredential", "post",
     "/admin/credentials/{credential_id}/validate", "*"},
    {"/tavri.qorb.source.v1.SourceService/GetOAuthUrl", "post", "/admin/oauth/authorize", "*"},
    {"/tavri.qorb.source.v1.SourceService/ExchangeOAuthCode", "post", "/admin/oauth/token", "*"},
    {"/tavri.qorb.source.v1.SourceService/RefreshOAuthToken", "post",
     "/admin/credentials/{credential_id}/refresh", "*"},

    {"/tavri.qorb.ingest.v1.IngestService/CreateRule", "post", "/{bucket}/rules", "*"},
    {"/tavri.qorb.ingest.v1.IngestService/GetRule", "get", "/{bucket}/rules/{rule_id}", ""},
    {"/tavri.qorb.ingest.v1.IngestService/ListRules", "get", "/{bucket}/rules", ""},
    {"/tavri.qorb.ingest.v1.IngestService/UpdateRule", "patch", "/{bucket}/rules/{rule_id}", "*"},
    {"/tavri.qorb.ingest.v1.IngestService/DeleteRule", "delete", "/{bucket}/rules/{rule_id}", ""},
    {"/tavri.qorb.ingest.v1.IngestService/TriggerDiscovery", "post", "/{bucket}/sources/{source_id}/discover",
     "*"},
    {"/tavri.qorb.ingest.v1.IngestService/TriggerIngestion", "post", "/{bucket}/sources/{source_id}/ingest",
     "*"},
    {"/tavri.qorb.ingest.v1.IngestService/GetSyncStatus", "get", "/{bucket}/sources/{source_id}/sync", ""},
    {"/tavri.qorb.ingest.v1.IngestService/TriggerIngest", "post", "/{object.bucket}/ingest", "*"},
    {"/tavri.qorb.ingest.v1.IngestService/GetIngestStatus", "get", "/{bucket}/ingest/jobs/{job_id}", ""},
    {"/tavri.qorb.ingest.v1.IngestService/ListIngestJobs", "get", "/{bucket}/ingest/jobs", ""},

    {"/tavri.qorb.pipeline.v1.PipelineService/CreatePipeline", "post", "/{bucket}/pipelines", "*"},
    {"/tavri.qorb.pipeline.v1.PipelineService/GetPipeline", "get", "/{bucket}/pipelines/{pipeline_id}", ""},
    {"/tavri.qorb.pipeline.v1.PipelineService/ListPipelines", "get", "/{bucket}/pipelines", ""},
    {"/tavri.qorb.pipeline.v1.PipelineService/UpdatePipeline", "patch", "/{bucket}/pipelines/{pipeline_id}",
     "*"},
    {"/tavri.qorb.pipeline.v1.PipelineService/DeletePipeline", "delete", "/{bucket}/pipelines/{pipeline_id}",
     ""},
    {"/tavri.qorb.pipeline.v1.PipelineService/ListTemplates", "get", "/admin/templates", ""},
    {"/tavri.qorb.pipeline.v1.PipelineService/GetTemplate", "get", "/admin/templates/{template_id}", ""},

    {"/tavri.qorb.storage.v1.StorageService/CreateBucket", "post", "/admin/buckets", "*"},
    {"/tavri.qorb.storage.v1.StorageService/GetBucket", "get", "/admin/buckets/{name}", ""},
    {"/tavri.qorb.storage.v1.StorageService/ListBuckets", "get", "/admin/buckets", ""},
    {"/tavri.qorb.storage.v1.StorageService/UpdateBucket", "patch", "/admin/buckets/{name}", "*"},
    {"/tavri.qorb.storage.v1.StorageService/DeleteBucket", "delete", "/admin/buckets/{name}", ""},
    {"/tavri.qorb.storage.v1.StorageService/SetBucketPolicy", "put", "/admin/buckets/{name}/policy",
     "policy"},
    {"/tavri.qorb.storage.v1.StorageService/GetBucketPolicy", "get", "/admin/buckets/{name}/policy", ""},
    {"/tavri.qorb.storage.v1.StorageService/DeleteBucketPolicy", "delete", "/admin/buckets/{name}/policy",
     ""},
    {"/tavri.qorb.storage.v1.StorageService/PutBucketCors", "put", "/admin/buckets/{name}/cors",
     "cors_configuration"},
    {"/tavri.qorb.storage.v1.StorageService/GetBucketCors", "get", "/admin/buckets/{name}/cors", ""},
    {"/tavri.qorb.storage.v1.StorageService/DeleteBucketCors", "delete", "/admin/buckets/{name}/cors", ""},
    {"/tavri.qorb.storage.v1.StorageService/ListObjects", "get", "/{bucket}/objects", ""},
    {"/tavri.qorb.storage.v1.StorageService/GetObjectInfo", "get", "/{bucket}/objects/info", ""},
    {"/tavri.qorb.storage.v1.StorageService/DeleteObject", "delete", "/{bucket}/objects", ""},
    {"/tavri.qorb.storage.v1.StorageService/GetObjectUrl", "post", "/{bucket}/objects/url", "*"},

    {"/tavri.qorb.tables.v1.TableService/EnableEngine", "post", "/{bucket}/tables/_engine", "*"},
    {"/tavri.qorb.tables.v1.TableService/GetEngine", "get", "/{bucket}/tables/_engine", ""},
    {"/tavri.qorb.tables.v1.TableService/DisableEngine", "delete", "/{bucket}/tables/_engine", ""},
    {"/tavri.qorb.tables.v1.TableService/CreateTable", "post", "/{bucket}/tables", "*"},
    {"/tavri.qorb.tables.v1.TableService/CreateTablePipeline", "post", "/{bucket}/tables/pipelines", "*"},
    {"/tavri.qorb.tables.v1.TableService/ListTables", "get", "/{bucket}/tables", ""},
    {"/tavri.qorb.tables.v1.TableService/GetTable", "get", "/{bucket}/tables/{table_name}", ""},
    {"/tavri.qorb.tables.v1.TableService/DeleteTable", "delete", "/{bucket}/tables/{table_name}", ""},
    {"/tavri.qorb.tables.v1.TableService/AlterTable", "patch", "/{bucket}/tables/{table_name}/schema", "*"},
    {"/tavri.qorb.tables.v1.TableService/DescribeTable", "get", "/{bucket}/tables/{table_name}/describe", ""},
    {"/tavri.qorb.tables.v1.TableService/ListPartitions", "get", "/{bucket}/tables/{table_name}/partitions",
     ""},
    {"/tavri.qorb.tables.v1.TableService/Query", "post", "/{bucket}/tables/_query", "*"},
    {"/tavri.qorb.tables.v1.TableService/Insert", "post", "/{bucket}/tables/{table_name}/insert", "*"},
    {"/tavri.qorb.tables.v1.TableService/Merge", "post", "/{bucket}/tables/{table_name}/merge", "*"},
    {"/tavri.qorb.tables.v1.TableService/Update", "post", "/{bucket}/tables/{table_name}/update", "*"},
    {"/tavri.qorb.tables.v1.TableService/DeleteRows", "post", "/{bucket}/tables/{table_name}/delete-rows",
     "*"},
    {"/tavri.qorb.tables.v1.TableService/Optimize", "post", "/{bucket}/tables/{table_name}/optimize", "*"},
    {"/tavri.qorb.tables.v1.TableService/Vacuum", "post", "/{bucket}/tables/{table_name}/vacuum", "*"},
    {"/tavri.qorb.tables.v1.TableService/Restore", "post", "/{bucket}/tables/{table_name}/restore", "*"},
    {"/tavri.qorb.tables.v1.TableService/History", "get", "/{bucket}/tables/{table_name}/history", ""},
    {"/tavri.qorb.tables.v1.TableService/Compact", "post", "/{bucket}/tables/{table_name}/_compact", "*"},
    {"/tavri.qorb.tables.v1.TableService/Materialize", "post", "/{bucket}/tables/{source_table}/materialize",
     "*"},
    {"/tavri.qorb.tables.v1.TableService/ListTemplates", "get", "/{bucket}/tables/_templates", ""},
    {"/tavri.qorb.tables.v1.TableService/Execute", "post", "/{bucket}/tables/_execute", "*"},

    {"/tavri.qorb.vector.v1.VectorService/ConfigureEngine", "post", "/{bucket}/vector", "*"},
    {"/tavri.qorb.vector.v1.VectorService/GetEngine", "get", "/{bucket}/vector", ""},
    {"/tavri.qorb.vector.v1.VectorService/DeleteEngine", "delete", "/{bucket}/vector", ""},
    {"/tavri.qorb.vector.v1.VectorService/ListLumbraInstances", "get", "/admin/lumbra-instances", ""},
    {"/tavri.qorb.vector.v1.VectorService/AddVectorPipeline", "post", "/{bucket}/vector/pipelines", "*"},
    {"/tavri.qorb.vector.v1.VectorService/AddVectorCollection", "post", "/{bucket}/vector/collections", "*"},
    {"/tavri.qorb.vector.v1.VectorService/ListCollections", "get", "/{bucket}/vector/collections", ""},
    {"/tavri.qorb.vector.v1.VectorService/GetCollection", "get",
     "/{bucket}/vector/collections/{collection_id}", ""},
    {"/tavri.qorb.vector.v1.VectorService/DeleteCollection", "delete",
     "/{bucket}/vector/collections/{collection_id}", ""},
    {"/tavri.qorb.vector.v1.VectorService/Search", "post", "/{bucket}/vector/search", "*"},
    {"/tavri.qorb.vector.v1.VectorService/ListTemplates", "get", "/{bucket}/vector/_templates", ""},
    {"/tavri.qorb.vector.v1.VectorService/InsertVectors", "post",
     "/{bucket}/vector/collections/{collection_id}/vectors", "*"},
    {"/tavri.qorb.vector.v1.VectorService/UpsertVectors", "put",
     "/{bucket}/vector/collections/{collection_id}/vectors", "*"},
    {"/tavri.qorb.vector.v1.VectorService/DeleteVectors", "post",
     "/{bucket}/vector/collections/{collection_id}/vectors:delete", "*"},
};

// Checks the full ordered method list first, then each method's single HTTP rule, pairing
// descriptors with kRoutes by index.
TEST(StorageServices, EveryMethodInOrderWithItsHttpRule) {
  std::vector<std::string> want_names;
  for (const Route& r : kRoutes) want_names.push_back(r.method);
  std::vector<std::string> names;
  std::vector<const pb::MethodDescriptor*> methods;
  for (const char* file : kFiles) {
    const pb::FileDescriptor* f = File(file);
    for (int s = 0; s < f->service_count(); ++s) {
      for (int i = 0; i < f->service(s)->method_count(); ++i) {
        const pb::MethodDescriptor* m = f->service(s)->method(i);
        // Builds the same "/package.Service/Method" form that kRoutes uses, from the service's
        // full name.
        names.push_back("/" + m->service()->full_name() + "/" + m->name());
        methods.push_back(m);
      }
    }
  }
  // ASSERT, not EXPECT: the loop below indexes kRoutes by method position, so names and counts
  // must match before any pairing.
  ASSERT_THAT(names, ElementsAreArray(want_names));

  for (size_t i = 0; i < methods.size(); ++i) {
    const Route& want = kRoutes[i];
    SCOPED_TRACE(want.method);
    // Stops on a method without a rule, since GetExtension would otherwise yield an empty default
    // rule.
    ASSERT_TRUE(methods[i]->options().HasExtension(google::api::http));
    const google::api::HttpRule& rule = methods[i]->options().GetExtension(google::api::http);
    // The shared helper's result is compared to a (verb, path) pair; verbs in kRoutes are lower
    // case.
    EXPECT_EQ(rz::test::HttpRoute(rule), std::make_pair(std::string(want.verb), std::string(want.path)));
    EXPECT_EQ(rule.body(), want.body);
    // No response body, selector or extra bindings, so each method has exactly one route.
    EXPECT_EQ(rule.response_body(), "");
    EXPECT_EQ(rule.selector(), "");
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    // A body that names a field names one of the request's message fields.
    if (*want.body != '\0' && std::string_view(want.body) != "*") {
      const pb::FieldDescriptor* body = methods[i]->input_type()->FindFieldByName(want.body);
      ASSERT_NE(body, nullptr);
      // The named body field must hold a message, not a scalar.
      EXPECT_EQ(body->type(), pb::FieldDescriptor::TYPE_MESSAGE);
    }
  }
}

// Every {variable} of a path names a request field (a nested one through a
// dot), so the published mapping can fill it.
TEST(StorageServices, PathVariablesNameRequestFields) {
  for (const char* file : kFiles) {
    const pb::FileDescriptor* f = File(file);
    for (int s = 0; s < f->service_count(); ++s) {
      for (int i = 0; i < f->service(s)->method_count(); ++i) {
        const pb::MethodDescriptor* m = f->service(s)->method(i);
        // Only the path half of the route is scanned for variables.
        std::string path = rz::test::HttpRoute(m->options().GetExtension(google::api::http)).second;
        // Each pass searches for the next '{' after the previous one, so every variable in the
        // path is checked in turn.
        for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
          // Takes the text between '{' and the next '}', e.g. "/{object.bucket}/ingest" gives
          // "object.bucket".
          std::string var = path.substr(open + 1, path.find('}', open) - open - 1);
          const pb::Descriptor* d = m->input_type();
          const pb::FieldDescriptor* field = nullptr;
          // Resolves a dotted variable one segment at a time from the request type. For
          // "object.bucket": "object" is found on TriggerIngestRequest, d becomes its message
          // type, then "bucket" is found there, and the missing dot ends the loop.
          for (size_t start = 0; d != nullptr;) {
            size_t dot = var.find('.', start);
            field = d->FindFieldByName(var.substr(start, dot - start));
            // Stops on an unknown segment (field stays null, caught below) or after the last
            // segment.
            if (field == nullptr || dot == std::string::npos) break;
            // message_type() is null for a scalar segment, which ends the loop through the loop
            // condition.
            d = field->message_type();
            start = dot + 1;
          }
          ASSERT_NE(field, nullptr) << m->full_name() << " {" << var << "}";
          // Every path variable must resolve to a string field, whether direct or reached through
          // a dot.
          EXPECT_EQ(field->type(), pb::FieldDescriptor::TYPE_STRING) << m->full_name() << " {" << var << "}";
        }
      }
    }
  }
}

}  // namespace
