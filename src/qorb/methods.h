/*
 * Lists every method of the six storage services, with its request and reply types, as X-macros
 * that do nothing until expanded. Each per-service list calls its X once per method.
 * RZ_QORB_SERVICES pairs each list with the C++ namespace and the dotted package string, so one
 * expansion can reach both the generated types and the wire name. The package string and service
 * name together spell the prefix of the full method path. For example, "tavri.qorb.storage.v1" and
 * StorageService give "/tavri.qorb.storage.v1.StorageService/", which the connection tests write
 * out as kStorage. Reply types may be shared within a service: the storage list returns Bucket
 * from create, get and update.
 */
#pragma once
// The methods of the six storage services, one list per service in the
// order the service declares them: X(Service, Method, Request, Reply), the
// types named within the service's package. The stubs (qorb/stubs.h) and the
// test that holds the lists against the descriptors expand them.

#define RZ_QORB_STORAGE_METHODS(X)                                                             \
  X(StorageService, CreateBucket, CreateBucketRequest, Bucket)                                 \
  X(StorageService, GetBucket, GetBucketRequest, Bucket)                                       \
  X(StorageService, ListBuckets, ListBucketsRequest, ListBucketsResponse)                      \
  X(StorageService, UpdateBucket, UpdateBucketRequest, Bucket)                                 \
  X(StorageService, DeleteBucket, DeleteBucketRequest, DeleteBucketResponse)                   \
  X(StorageService, SetBucketPolicy, SetBucketPolicyRequest, BucketPolicy)                     \
  X(StorageService, GetBucketPolicy, GetBucketPolicyRequest, BucketPolicy)                     \
  X(StorageService, DeleteBucketPolicy, DeleteBucketPolicyRequest, DeleteBucketPolicyResponse) \
  X(StorageService, PutBucketCors, PutBucketCorsRequest, BucketCorsConfiguration)              \
  X(StorageService, GetBucketCors, GetBucketCorsRequest, BucketCorsConfiguration)              \
  X(StorageService, DeleteBucketCors, DeleteBucketCorsRequest, DeleteBucketCorsResponse)       \
  X(StorageService, ListObjects, ListObjectsRequest, ListObjectsResponse)                      \
  X(StorageService, GetObjectInfo, GetObjectInfoRequest, ObjectInfo)                           \
  X(StorageService, DeleteObject, DeleteObjectRequest, DeleteObjectResponse)                   \
  X(StorageService, GetObjectUrl, GetObjectUrlRequest, GetObjectUrlResponse)

// Source service: 13 methods. Each line but the last ends in a backslash, so appending a method to
// any list also means adding one to the line before it.
#define RZ_QORB_SOURCE_METHODS(X)                                                             \
  X(SourceService, CreateSource, CreateSourceRequest, Source)                                 \
  X(SourceService, GetSource, GetSourceRequest, Source)                                       \
  X(SourceService, ListSources, ListSourcesRequest, ListSourcesResponse)                      \
  X(SourceService, UpdateSource, UpdateSourceRequest, Source)                                 \
  X(SourceService, DeleteSource, DeleteSourceRequest, DeleteSourceResponse)                   \
  X(SourceService, StoreCredential, StoreCredentialRequest, StoreCredentialResponse)          \
  X(SourceService, GetCredential, GetCredentialRequest, GetCredentialResponse)                \
  X(SourceService, ListCredentials, ListCredentialsRequest, ListCredentialsResponse)          \
  X(SourceService, DeleteCredential, DeleteCredentialRequest, DeleteCredentialResponse)       \
  X(SourceService, ValidateCredential, ValidateCredentialRequest, ValidateCredentialResponse) \
  X(SourceService, GetOAuthUrl, GetOAuthUrlRequest, GetOAuthUrlResponse)                      \
  X(SourceService, ExchangeOAuthCode, ExchangeOAuthCodeRequest, ExchangeOAuthCodeResponse)    \
  X(SourceService, RefreshOAuthToken, RefreshOAuthTokenRequest, RefreshOAuthTokenResponse)

// Ingest service: 11 methods. TriggerIngest and TriggerIngestion are separate entries with
// separate types. TriggerIngest is one of the methods the route test lists as having no HTTP
// route, and the connection test expects calling it over HttpConn to fail with "HTTP mapping not
// implemented". It is still listed here because these lists follow the service's declared methods,
// not the routes.
#define RZ_QORB_INGEST_METHODS(X)                                                       \
  X(IngestService, CreateRule, CreateRuleRequest, IngestRule)                           \
  X(IngestService, GetRule, GetRuleRequest, IngestRule)                                 \
  X(IngestService, ListRules, ListRulesRequest, ListRulesResponse)                      \
  X(IngestService, UpdateRule, UpdateRuleRequest, IngestRule)                           \
  X(IngestService, DeleteRule, DeleteRuleRequest, DeleteRuleResponse)                   \
  X(IngestService, TriggerDiscovery, TriggerDiscoveryRequest, TriggerDiscoveryResponse) \
  X(IngestService, TriggerIngestion, TriggerIngestionRequest, TriggerIngestionResponse) \
  X(IngestService, GetSyncStatus, GetSyncStatusRequest, SyncStatus)                     \
  X(IngestService, TriggerIngest, TriggerIngestRequest, TriggerIngestResponse)          \
  X(IngestService, GetIngestStatus, GetIngestStatusRequest, IngestJob)                  \
  X(IngestService, ListIngestJobs, ListIngestJobsRequest, ListIngestJobsResponse)

// Pipeline service: 7 methods. ListTemplates also appears in the table and vector lists with the
// same request and reply names. Those names resolve only within each service's own namespace from
// RZ_QORB_SERVICES, so an expansion must qualify the types by that namespace.
#define RZ_QORB_PIPELINE_METHODS(X)                                                 \
  X(PipelineService, CreatePipeline, CreatePipelineRequest, Pipeline)               \
  X(PipelineService, GetPipeline, GetPipelineRequest, Pipeline)                     \
  X(PipelineService, ListPipelines, ListPipelinesRequest, ListPipelinesResponse)    \
  X(PipelineService, UpdatePipeline, UpdatePipelineRequest, Pipeline)               \
  X(PipelineService, DeletePipeline, DeletePipelineRequest, DeletePipelineResponse) \
  X(PipelineService, ListTemplates, ListTemplatesRequest, ListTemplatesResponse)    \
  X(PipelineService, GetTemplate, GetTemplateRequest, Template)

// Table service: 24 methods, the longest list. Several method names are bare words such as Query,
// Insert, Update and Execute, and GetEngine, Engine and ListTemplates repeat in other services.
// Any identifier an expansion builds from them therefore needs the service or namespace to stay
// unique. CreateTablePipeline is listed even though the route test gives it no HTTP route.
#define RZ_QORB_TABLE_METHODS(X)                                                 \
  X(TableService, EnableEngine, EnableEngineRequest, Engine)                     \
  X(TableService, GetEngine, GetEngineRequest, Engine)                           \
  X(TableService, DisableEngine, DisableEngineRequest, DisableEngineResponse)    \
  X(TableService, CreateTable, CreateTableRequest, Table)                        \
  X(TableService, CreateTablePipeline, CreateTablePipelineRequest, Table)        \
  X(TableService, ListTables, ListTablesRequest, ListTablesResponse)             \
  X(TableService, GetTable, GetTableRequest, Table)                              \
  X(TableService, DeleteTable, DeleteTableRequest, DeleteTableResponse)          \
  X(TableService, AlterTable, AlterTableRequest, Table)                          \
  X(TableService, DescribeTable, DescribeTableRequest, DescribeTableResponse)    \
  X(TableService, ListPartitions, ListPartitionsRequest, ListPartitionsResponse) \
  X(TableService, Query, QueryRequest, QueryResponse)                            \
  X(TableService, Insert, InsertRequest, InsertResponse)                         \
  X(TableService, Merge, MergeRequest, MergeResponse)                            \
  X(TableService, Update, UpdateRequest, UpdateResponse)                         \
  X(TableService, DeleteRows, DeleteRowsRequest, DeleteRowsResponse)             \
  X(TableService, Optimize, OptimizeRequest, OptimizeResponse)                   \
  X(TableService, Vacuum, VacuumRequest, VacuumResponse)                         \
  X(TableService, Restore, RestoreRequest, RestoreResponse)                      \
  X(TableService, History, HistoryRequest, HistoryResponse)                      \
  X(TableService, Compact, CompactRequest, CompactResponse)                      \
  X(TableService, Materialize, MaterializeRequest, MaterializeResponse)          \
  X(TableService, ListTemplates, ListTemplatesRequest, ListTemplatesResponse)    \
  X(TableService, Execute, ExecuteRequest, ExecuteResponse)

// Vector service: 14 methods. The connection test reaches Search both under this name and under
// the older VectorSearch, as POST /<bucket>/search/vector. InsertVectors, UpsertVectors and
// DeleteVectors have no HTTP route. Engine and GetEngine share names with the table service's, but
// they live in a different namespace and so are distinct types.
#define RZ_QORB_VECTOR_METHODS(X)                                                                \
  X(VectorService, ConfigureEngine, ConfigureEngineRequest, Engine)                              \
  X(VectorService, GetEngine, GetEngineRequest, Engine)                                          \
  X(VectorService, DeleteEngine, DeleteEngineRequest, DeleteEngineResponse)                      \
  X(VectorService, ListLumbraInstances, ListLumbraInstancesRequest, ListLumbraInstancesResponse) \
  X(VectorService, AddVectorPipeline, AddVectorPipelineRequest, Collection)                      \
  X(VectorService, AddVectorCollection, AddVectorCollectionRequest, Collection)                  \
  X(VectorService, ListCollections, ListCollectionsRequest, ListCollectionsResponse)             \
  X(VectorService, GetCollection, GetCollectionRequest, Collection)                              \
  X(VectorService, DeleteCollection, DeleteCollectionRequest, DeleteCollectionResponse)          \
  X(VectorService, Search, SearchRequest, SearchResponse)                                        \
  X(VectorService, ListTemplates, ListTemplatesRequest, ListTemplatesResponse)                   \
  X(VectorService, InsertVectors, InsertVectorsRequest, InsertVectorsResponse)                   \
  X(VectorService, UpsertVectors, UpsertVectorsRequest, UpsertVectorsResponse)                   \
  X(VectorService, DeleteVectors, DeleteVectorsRequest, DeleteVectorsResponse)

// The six services: S(C++ namespace of the package, package, Service,
// method list).
#define RZ_QORB_SERVICES(S)                                                                         \
  S(tavri::qorb::storage::v1, "tavri.qorb.storage.v1", StorageService, RZ_QORB_STORAGE_METHODS)     \
  S(tavri::qorb::source::v1, "tavri.qorb.source.v1", SourceService, RZ_QORB_SOURCE_METHODS)         \
  S(tavri::qorb::ingest::v1, "tavri.qorb.ingest.v1", IngestService, RZ_QORB_INGEST_METHODS)         \
  S(tavri::qorb::pipeline::v1, "tavri.qorb.pipeline.v1", PipelineService, RZ_QORB_PIPELINE_METHODS) \
  S(tavri::qorb::tables::v1, "tavri.qorb.tables.v1", TableService, RZ_QORB_TABLE_METHODS)           \
  S(tavri::qorb::vector::v1, "tavri.qorb.vector.v1", VectorService, RZ_QORB_VECTOR_METHODS)
