// `index`: the index of one field of a collection.
#include <string>

#include "lumbra/commands/commands.h"
#include "lumbra/commands/handler.h"
#include "lumbra/replies.h"

namespace rz::lumbra {
namespace {

namespace mc = ::milvus::proto::common;

// Holds the parsed arguments and flags for both subcommands. drop fills only collection, field and
// db, so type and metric stay empty there.
struct IndexOptions {
  std::string collection;  // [collection_name]
  std::string field;       // [field_name]
  std::string db;          // --db
  std::string type;        // --type (create)
  std::string metric;      // --metric (create)
};

// The request uses s.db, the database chosen by choose_db (--db, else the configured one, else
// "default"), not o.db as typed. Type and metric are sent as two extra_params in this order:
// "--type HNSW --metric COSINE" sends index_type=HNSW and metric_type=COSINE.
Result<mc::Status> create_index(LumbraClient& c, const Session& s, const IndexOptions& o) {
  mv::CreateIndexRequest req;
  req.set_db_name(s.db);
  req.set_collection_name(o.collection);
  req.set_field_name(o.field);
  // Passed as given: the server knows which types and metrics it supports.
  for (const auto& [k, v] : {std::pair{"index_type", o.type}, std::pair{"metric_type", o.metric}}) {
    auto* kv = req.add_extra_params();
    kv->set_key(k);
    kv->set_value(v);
  }
  // The tests show that a reply whose status carries a code and reason comes back as an error with
  // that reason as its text.
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::CreateIndex, req));
}

// Same request fields as create, without any extra_params.
Result<mc::Status> drop_index(LumbraClient& c, const Session& s, const IndexOptions& o) {
  mv::DropIndexRequest req;
  req.set_db_name(s.db);
  req.set_collection_name(o.collection);
  req.set_field_name(o.field);
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::DropIndex, req));
}

Status run_index_create(Tree& tree, const IndexOptions& o) {
  // Data plane with FlagOrDefault, so an empty --db falls back to the configured database, then to
  // "default".
  return run_connected(tree, {.plane = Plane::Data, .db_flag = o.db}, [&](Session& s) -> Status {
    auto reply = create_index(s.client, s, o);
    if (!reply) return s.p.failure("Failed to create index: " + reply.error().text());
    // With -o json the reply Status is printed as it came back; an all-zero Status prints "{}".
    if (s.p.json()) return s.p.reply(*reply);
    return s.p.line("Index created on field '" + o.field + "' for collection '" + o.collection + "'.");
  });
}

Status run_index_drop(Tree& tree, const IndexOptions& o) {
  return run_connected(tree, {.plane = Plane::Data, .db_flag = o.db}, [&](Session& s) -> Status {
    auto reply = drop_index(s.client, s, o);
    if (!reply) return s.p.failure("Failed to drop index: " + reply.error().text());
    if (s.p.json()) return s.p.reply(*reply);
    return s.p.line("Index dropped on field '" + o.field + "' for collection '" + o.collection + "'.");
  });
}

void add_index_create(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("create [collection_name] [field_name]",
                                                       "Create an index on a collection field"));
  // exact_args(2) guarantees that args[0] and args[1] exist in run.
  cmd.args = cli::exact_args(2);
  auto& f = cmd.flags();
  // The Flag objects outlive the registration call. run captures references to them and reads
  // their parsed values only when the command runs.
  const cli::Flag& type =
      f.add_string("type", 0, "FLAT", "Type of index (e.g., FLAT, HNSW, IVF_FLAT, IVF_SQ8)");
  const cli::Flag& metric = f.add_string("metric", 0, "L2", "Type of metric (L2, IP, COSINE)");
  const cli::Flag& db = f.add_string("db", 0, "", kDbUsage);
  // Unset flags give their defaults, so a plain create sends FLAT and L2.
  cmd.run = [tree, &type, &metric, &db](cli::Command&, const cli::Args& args) {
    return run_index_create(*tree, {.collection = args[0],
                                    .field = args[1],
                                    .db = db.as_string(),
                                    .type = type.as_string(),
                                    .metric = metric.as_string()});
  };
}

void add_index_drop(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("drop [collection_name] [field_name]",
                                                       "Drop an index on a collection field"));
  cmd.args = cli::exact_args(2);
  const cli::Flag& db = cmd.flags().add_string("db", 0, "", kDbUsage);
  cmd.run = [tree, &db](cli::Command&, const cli::Args& args) {
    return run_index_drop(*tree, {.collection = args[0], .field = args[1], .db = db.as_string()});
  };
}

}  // namespace

// Registers the "index" group with its create and drop subcommands under root.
void add_index(cli::Command& root, const TreePtr& tree) {
  auto& group = root.add(std::make_unique<cli::Command>("index", "Manage indexes"));
  add_index_create(group, tree);
  add_index_drop(group, tree);
}

}  // namespace rz::lumbra
