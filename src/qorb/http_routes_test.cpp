// The route table against the routes the schemas declare: every method of
// the six storage services either takes its declared rule, or differs from it
// in a way listed here, or is listed as having no route.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "proto-core/annotations.pb.h"
#include "qorb/http_conn.h"
#include "qorb_ingest.pb.h"
#include "qorb_pipeline.pb.h"
#include "qorb_source.pb.h"
#include "qorb_storage.pb.h"
#include "qorb_tables.pb.h"
#include "qorb_vector.pb.h"

namespace rz::qorb {
namespace {

namespace pb = google::protobuf;

// Each service through one of its request messages, so that its schema file
// is loaded whatever else has been.
std::vector<const pb::ServiceDescriptor*> storage_services() {
  const pb::FileDescriptor* files[] = {
      tavri::qorb::storage::v1::CreateBucketRequest::descriptor()->file(),
      tavri::qorb::source::v1::CreateSourceRequest::descriptor()->file(),
      tavri::qorb::ingest::v1::CreateRuleRequest::descriptor()->file(),
      tavri::qorb::pipeline::v1::CreatePipelineRequest::descriptor()->file(),
      tavri::qorb::tables::v1::CreateTableRequest::descriptor()->file(),
      tavri::qorb::vector::v1::ConfigureEngineRequest::descriptor()->file(),
  };
  std::vector<const pb::ServiceDescriptor*> services;
  for (const pb::FileDescriptor* f : files) {
    for (int i = 0; i < f->service_count(); ++i) services.push_back(f->service(i));
  }
  return services;
}

RouteInfo declared_rule(const pb::MethodDescriptor& m) {
  const google::api::HttpRule& rule = m.options().GetExtension(google::api::http);
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      return {"GET", rule.get(), rule.body()};
    case google::api::HttpRule::kPut:
      return {"PUT", rule.put(), rule.body()};
    case google::api::HttpRule::kPost:
      return {"POST", rule.post(), rule.body()};
    case google::api::HttpRule::kDelete:
      return {"DELETE", rule.delete_(), rule.body()};
    case google::api::HttpRule::kPatch:
      return {"PATCH", rule.patch(), rule.body()};
    default:
      return {};
  }
}

std::string show(const RouteInfo& r) { return r.verb + " " + r.path + " body=" + r.body; }

// The routes the service answers where the schemas declare others: the
// object routes put the key in the path (the schema passes it as a query
// parameter), and the search lives under /search.
const std::map<std::string, RouteInfo> kDeclaredWhereDifferent = {
    {"tavri.qorb.storage.v1.StorageService.GetObjectInfo", {"GET", "/{bucket}/objects/info", ""}},
    {"tavri.qorb.storage.v1.StorageService.DeleteObject", {"DELETE", "/{bucket}/objects", ""}},
    {"tavri.qorb.storage.v1.StorageService.GetObjectUrl", {"POST", "/{bucket}/objects/url", "*"}},
    {"tavri.qorb.vector.v1.VectorService.Search", {"POST", "/{bucket}/vector/search", "*"}},
};

const std::set<std::string> kNoRoute = {
    "tavri.qorb.ingest.v1.IngestService.TriggerIngest",
    "tavri.qorb.tables.v1.TableService.CreateTablePipeline",
    "tavri.qorb.vector.v1.VectorService.InsertVectors",
    "tavri.qorb.vector.v1.VectorService.UpsertVectors",
    "tavri.qorb.vector.v1.VectorService.DeleteVectors",
};

// Methods reached under the older single service by another name, and the
// ones it does not reach at all; every other routed method has its own name
// there too.
const std::map<std::string, std::string> kOlderRenamed = {
    {"tavri.qorb.tables.v1.TableService.ListTemplates", "ListTableTemplates"},
    {"tavri.qorb.vector.v1.VectorService.ConfigureEngine", "ConfigureVectorStore"},
    {"tavri.qorb.vector.v1.VectorService.GetEngine", "GetVectorStoreConfig"},
    {"tavri.qorb.vector.v1.VectorService.DeleteEngine", "DeleteVectorStore"},
    {"tavri.qorb.vector.v1.VectorService.ListCollections", "ListVectorCollections"},
    {"tavri.qorb.vector.v1.VectorService.GetCollection", "GetVectorCollection"},
    {"tavri.qorb.vector.v1.VectorService.DeleteCollection", "DeleteVectorCollection"},
    {"tavri.qorb.vector.v1.VectorService.Search", "VectorSearch"},
};
const std::set<std::string> kNoOlderName = {
    "tavri.qorb.storage.v1.StorageService.SetBucketPolicy",
    "tavri.qorb.storage.v1.StorageService.GetBucketPolicy",
    "tavri.qorb.storage.v1.StorageService.DeleteBucketPolicy",
    "tavri.qorb.storage.v1.StorageService.PutBucketCors",
    "tavri.qorb.storage.v1.StorageService.GetBucketCors",
    "tavri.qorb.storage.v1.StorageService.DeleteBucketCors",
    "tavri.qorb.vector.v1.VectorService.AddVectorPipeline",
    "tavri.qorb.vector.v1.VectorService.ListTemplates",
};

TEST(HttpRoutes, EveryMethodTakesItsDeclaredRuleOrAListedOne) {
  const auto services = storage_services();
  ASSERT_EQ(services.size(), 6u);
  int routed = 0;
  for (const pb::ServiceDescriptor* service : services) {
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor& m = *service->method(i);
      SCOPED_TRACE(m.full_name());
      const auto route = route_info("/" + service->full_name() + "/" + m.name());
      if (kNoRoute.count(m.full_name())) {
        EXPECT_FALSE(route) << show(*route);
        continue;
      }
      ASSERT_TRUE(route);
      ++routed;
      const auto listed = kDeclaredWhereDifferent.find(m.full_name());
      const RouteInfo expected = listed != kDeclaredWhereDifferent.end() ? listed->second : *route;
      EXPECT_EQ(show(declared_rule(m)), show(expected));
    }
  }
  EXPECT_GT(routed, 0);
}

TEST(HttpRoutes, OlderNamesTakeTheSameRoutes) {
  for (const pb::ServiceDescriptor* service : storage_services()) {
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor& m = *service->method(i);
      if (kNoRoute.count(m.full_name())) continue;
      SCOPED_TRACE(m.full_name());
      const auto renamed = kOlderRenamed.find(m.full_name());
      const std::string older = renamed != kOlderRenamed.end() ? renamed->second : m.name();
      const auto via_older = route_info("/tavri.qorb.QorbService/" + older);
      if (kNoOlderName.count(m.full_name())) {
        // A same-named older route, if any, belongs to another service.
        if (via_older) {
          EXPECT_NE(show(*via_older), show(*route_info("/" + service->full_name() + "/" + m.name())));
        }
        continue;
      }
      ASSERT_TRUE(via_older);
      EXPECT_EQ(show(*via_older), show(*route_info("/" + service->full_name() + "/" + m.name())));
    }
  }
  // The one older name with no method behind it.
  EXPECT_EQ(show(route_info("/tavri.qorb.QorbService/HealthCheck").value()), "GET /health body=");
}

}  // namespace
}  // namespace rz::qorb
