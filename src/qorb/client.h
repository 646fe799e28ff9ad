#pragma once
// The storage client of one handler run: its settings, the run's call
// context and the six service clients, all bound to one HttpConn.
#include <chrono>
#include <memory>
#include <string>

#include "qorb/http_conn.h"
#include "qorb/object_io.h"
#include "qorb/stubs.h"

namespace rz::qorb {

struct Config {
  std::string api_endpoint;  // as resolved, without an added scheme
  std::string token;         // may be empty
  std::string org;           // organisation id; may be empty
};

// `api_endpoint` with "https://" in front unless it begins with exactly
// "http://" or "https://" ("HTTP://x" gets it too).
std::string transport_endpoint(std::string_view api_endpoint);

class Client {
 public:
  // Never fails. The connection opens nothing until the first call. The
  // call context has no deadline (the mount daemon's calls bring their own).
  explicit Client(Config config);
  // As above, with a call context whose deadline is `budget` from now.
  Client(Config config, std::chrono::nanoseconds budget);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return config_; }
  const std::string& api_endpoint() const { return config_.api_endpoint; }
  const std::string& token() const { return config_.token; }
  const std::string& org() const { return config_.org; }
  // Where object bytes are read and written, with this client's credentials.
  ObjectAccess object_access() const { return {config_.api_endpoint, config_.token, config_.org}; }

  IngestServiceClient& ingest() { return ingest_; }
  PipelineServiceClient& pipeline() { return pipeline_; }
  SourceServiceClient& source() { return source_; }
  StorageServiceClient& storage() { return storage_; }
  TableServiceClient& tables() { return tables_; }
  VectorServiceClient& vector() { return vector_; }
  HttpConn& conn() { return conn_; }

  // The context every call of the run shares, and so its one deadline.
  rpc::UnaryCallContext& call() { return *call_; }
  // Sets the run's deadline to `budget` from now, for a command whose calls
  // need another budget than --timeout gives.
  void set_budget(std::chrono::nanoseconds budget) { call_ = rpc::UnaryCallContext::with_timeout(budget); }

  // Nothing to release: requests hold their own connections.
  void close() {}

 private:
  Config config_;
  std::unique_ptr<rpc::UnaryCallContext> call_;
  HttpConn conn_;
  IngestServiceClient ingest_{conn_};
  PipelineServiceClient pipeline_{conn_};
  SourceServiceClient source_{conn_};
  StorageServiceClient storage_{conn_};
  TableServiceClient tables_{conn_};
  VectorServiceClient vector_{conn_};
};

}  // namespace rz::qorb
