// `collection`: the collections of one database, on its Milvus endpoint.
#include <string>
#include <vector>

#include "lumbra/commands/commands.h"
#include "lumbra/commands/handler.h"
#include "lumbra/replies.h"
#include "lumbra/schema.h"

namespace rz::lumbra {
namespace {

namespace mc = ::milvus::proto::common;

// Options for `collection create`, filled from the flags registered in add_collection_create. The
// defaults of dynamic_fields, id_max_length and dim match those flags' defaults, and the run path
// sets every member from a flag.
struct CollectionCreateOptions {
  std::string name;  // [collection_name]
  std::string db;    // --db
  bool dynamic_fields = true;
  std::string id_field;
  std::string id_type;
  int64_t id_max_length = 64;
  std::string vector_field;
  std::string vector_type;
  int64_t dim = 8;
  // Each entry is one spec of the form name:type[:pk][:key=value,...], handed unchanged to
  // buildCollectionSchema. In the schema tests, a non-empty list replaces the default id and
  // vector fields, and a varchar field given without max_length still gets max_length 64.
  std::vector<std::string> fields;  // --field, one per occurrence
};

// Shared by list, drop, load, release and show. add_collection_leaf leaves name empty for list,
// which takes no collection name.
struct CollectionOptions {
  std::string name;  // [collection_name]; empty for list
  std::string db;    // --db
};

// Builds any request type that has db_name and collection_name setters. It uses s.db, the database
// the session resolved: the tests show --db is used when given, the config's db_name otherwise,
// and "default" when neither is set.
template <class Req>
Req named(const Session& s, const std::string& name) {
  Req req;
  req.set_db_name(s.db);
  req.set_collection_name(name);
  return req;
}

// The schema arrives already serialized. checked turns both a failed call and a reply whose status
// carries a non-zero code into an error, so callers only test the Result; for example, code 100
// with reason "collection not found" prints that reason.
Result<mc::Status> create_collection(LumbraClient& c, const Session& s, const std::string& name,
                                     const std::string& schema) {
  auto req = named<mv::CreateCollectionRequest>(s, name);
  req.set_schema(schema);
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::CreateCollection, req));
}

// ShowCollections is scoped only by database, so this builds its request by hand rather than
// through named.
Result<mv::ShowCollectionsResponse> show_collections(LumbraClient& c, const Session& s) {
  mv::ShowCollectionsRequest req;
  req.set_db_name(s.db);
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::ShowCollections, req));
}

// The drop, load, release and describe helpers differ only in the stub method and the request type
// they pass to named.
Result<mc::Status> drop_collection(LumbraClient& c, const Session& s, const std::string& name) {
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::DropCollection,
                        named<mv::DropCollectionRequest>(s, name)));
}

Result<mc::Status> load_collection(LumbraClient& c, const Session& s, const std::string& name) {
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::LoadCollection,
                        named<mv::LoadCollectionRequest>(s, name)));
}

Result<mc::Status> release_collection(LumbraClient& c, const Session& s, const std::string& name) {
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::ReleaseCollection,
                        named<mv::ReleaseCollectionRequest>(s, name)));
}

Result<mv::DescribeCollectionResponse> describe_collection(LumbraClient& c, const Session& s,
                                                           const std::string& name) {
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::DescribeCollection,
                        named<mv::DescribeCollectionRequest>(s, name)));
}

Result<mv::DescribeIndexResponse> describe_index(LumbraClient& c, const Session& s, const std::string& name) {
  return checked(
      c.call(c.milvus(), &mv::MilvusService::Stub::DescribeIndex, named<mv::DescribeIndexRequest>(s, name)));
}

// The layout for run_connected: the data plane, plus the raw --db flag value, which is empty when
// the flag was not given.
Layout data_plane(const std::string& db) { return {.plane = Plane::Data, .db_flag = db}; }

// The order is fixed: both type names are parsed, then the schema is built and serialized, and
// only then is one CreateCollection sent. Any input error returns before a request exists; for
// example, --id-type text stops at parseDataType, while int32 parses but is refused by
// buildCollectionSchema.
Status run_collection_create(Tree& tree, const CollectionCreateOptions& o) {
  return run_connected(tree, data_plane(o.db), [&](Session& s) -> Status {
    auto id_type = parseDataType(o.id_type);
    if (!id_type) return s.p.failure("Invalid --id-type: " + id_type.error().text());
    auto vector_type = parseDataType(o.vector_type);
    if (!vector_type) return s.p.failure("Invalid --vector-type: " + vector_type.error().text());
    auto schema = buildCollectionSchema({.collection = o.name,
                                         .dynamic_fields = o.dynamic_fields,
                                         .id_field = o.id_field,
                                         .id_type = *id_type,
                                         .id_max_length = o.id_max_length,
                                         .vector_field = o.vector_field,
                                         .vector_type = *vector_type,
                                         .dim = o.dim,
                                         .fields = o.fields});
    // buildCollectionSchema checks the combined options, for example rejecting --dim 0 or a
    // --field list with two pk fields.
    if (!schema) return s.p.failure("Invalid schema options: " + schema.error().text());
    std::string bytes;
    if (!schema->SerializeToString(&bytes)) return s.p.failure("Failed to marshal schema: encoding failed");
    auto reply = create_collection(s.client, s, o.name, bytes);
    if (!reply) return s.p.failure("Failed to create collection: " + reply.error().text());
    // In JSON mode the create status itself is printed; an OK reply with no fields prints as {}.
    if (s.p.json()) return s.p.reply(*reply);
    return s.p.line("Collection '" + o.name + "' created.");
  });
}

// Any extra positional words given to list are accepted and ignored, because the leaf registers
// arbitrary_args for it.
Status run_collection_list(Tree& tree, const CollectionOptions& o) {
  return run_connected(tree, data_plane(o.db), [&](Session& s) -> Status {
    auto reply = show_collections(s.client, s);
    if (!reply) return s.p.failure("Failed to list collections: " + reply.error().text());
    if (s.p.json()) return s.p.reply(*reply);
    std::vector<std::vector<std::string>> rows;
    // Names are printed in the order the server returns them, with no sorting; for example, a
    // reply of b, a gives rows b then a.
    for (const std::string& name : reply->collection_names()) rows.push_back({name});
    return s.p.table({"Collection Name"}, rows);
  });
}

Status run_collection_drop(Tree& tree, const CollectionOptions& o) {
  return run_connected(tree, data_plane(o.db), [&](Session& s) -> Status {
    auto reply = drop_collection(s.client, s, o.name);
    if (!reply) return s.p.failure("Failed to drop collection: " + reply.error().text());
    if (s.p.json()) return s.p.reply(*reply);
    return s.p.line("Collection '" + o.name + "' dropped.");
  });
}

// There is no JSON branch, so -o json still prints this text line. For an OK empty status,
// one_line_text yields nothing, which gives "(Status: )".
Status run_collection_load(Tree& tree, const CollectionOptions& o) {
  return run_connected(tree, data_plane(o.db), [&](Session& s) -> Status {
    auto reply = load_collection(s.client, s, o.name);
    if (!reply) return s.p.failure("Failed to load collection: " + reply.error().text());
    return s.p.line("Collection '" + o.name + "' loaded (Status: " + one_line_text(*reply) + ")");
  });
}

// Works like load, but calls ReleaseCollection.
Status run_collection_release(Tree& tree, const CollectionOptions& o) {
  return run_connected(tree, data_plane(o.db), [&](Session& s) -> Status {
    auto reply = release_collection(s.client, s, o.name);
    if (!reply) return s.p.failure("Failed to release collection: " + reply.error().text());
    return s.p.line("Collection '" + o.name + "' released (Status: " + one_line_text(*reply) + ")");
  });
}

// Each param becomes "[key=value] ", including a trailing blank. For example, index_type=FLAT and
// metric_type=L2 give "Params: [index_type=FLAT] [metric_type=L2] ".
std::string index_text(const mv::IndexDescription& d) {
  std::string params;
  for (const mc::KeyValuePair& kv : d.params()) params += "[" + kv.key() + "=" + kv.value() + "] ";
  return "Field: " + d.field_name() + ", Name: " + d.index_name() + ", Params: " + params;
}

// The collection is described first, and a failure there ends the command before DescribeIndex is
// called.
Status run_collection_show(Tree& tree, const CollectionOptions& o) {
  return run_connected(tree, data_plane(o.db), [&](Session& s) -> Status {
    auto collection = describe_collection(s.client, s, o.name);
    if (!collection) return s.p.failure("Failed to describe collection: " + collection.error().text());
    // A collection without an index answers with an error status: no index
    // rows, and the command still succeeds.
    auto indexes = describe_index(s.client, s, o.name);
    // The JSON object always has both keys; indexes is null when DescribeIndex failed, whether the
    // call failed or the reply carried a non-zero code.
    if (s.p.json())
      return s.p.replies({{"collection", &*collection}, {"indexes", indexes ? &*indexes : nullptr}});
    std::vector<std::vector<std::string>> rows = {
        {"ID", std::to_string(collection->collectionid())},
        {"Name", o.name},
        {"Shards", std::to_string(collection->shards_num())},
    };
    // When there is no index reply, the table holds only ID, Name and Shards, and the command
    // still succeeds.
    if (indexes) {
      int n = 0;
      for (const mv::IndexDescription& d : indexes->index_descriptions()) {
        // Indexes are numbered from 1 in reply order, using the pre-increment.
        rows.push_back({"Index " + std::to_string(++n), index_text(d)});
      }
    }
    return s.p.table({"Property", "Value"}, rows);
  });
}

// Registers create and its flags. The run lambda keeps references to the flags and reads them only
// when the command runs, so it sees the values parsed for that invocation.
void add_collection_create(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("create [collection_name]",
                                                       "Create a new collection with configurable schema"));
  cmd.long_help =
      "Create a collection with either default id/vector fields or a custom schema.\n"
      "\n"
      "Default mode example:\n"
      "  ruridez-evu lumbra collection create docs --dim 768 --id-type varchar --id-max-length 128\n"
      "\n"
      "Custom schema mode example:\n"
      "  ruridez-evu lumbra collection create docs \\\n"
      "    --field doc_id:varchar:pk:max_length=64 \\\n"
      "    --field vector:float_vector:dim=768 \\\n"
      "    --field category:varchar:max_length=32";
  // Exactly one positional argument, the collection name; a wrong count is refused before run is
  // called.
  cmd.args = cli::exact_args(1);
  auto& f = cmd.flags();
  const cli::Flag& db = f.add_string("db", 0, "", kDbUsage);
  const cli::Flag& dynamic = f.add_bool("dynamic-fields", 0, true, "Enable dynamic fields");
  const cli::Flag& id_field =
      f.add_string("id-field", 0, "id", "Primary key field name (default schema mode)");
  const cli::Flag& id_type =
      f.add_string("id-type", 0, "varchar", "Primary key type: varchar or int64 (default schema mode)");
  const cli::Flag& id_max =
      f.add_int("id-max-length", 0, 64, "Primary key max length for varchar ids (default schema mode)");
  const cli::Flag& vector_field =
      f.add_string("vector-field", 0, "vector", "Vector field name (default schema mode)");
  const cli::Flag& vector_type = f.add_string(
      "vector-type", 0, "float_vector", "Vector type: float_vector or binary_vector (default schema mode)");
  const cli::Flag& dim = f.add_int("dim", 0, 8, "Vector dimension (default schema mode)");
  const cli::Flag& field = f.add_string_array(
      "field", 0, {}, "Custom field spec name:type[:pk][:key=value,...], repeat for each field");
  cmd.run = [tree, &db, &dynamic, &id_field, &id_type, &id_max, &vector_field, &vector_type, &dim, &field](
                cli::Command&, const cli::Args& args) {
    return run_collection_create(*tree, {.name = args[0],
                                         .db = db.as_string(),
                                         .dynamic_fields = dynamic.as_bool(),
                                         .id_field = id_field.as_string(),
                                         .id_type = id_type.as_string(),
                                         .id_max_length = id_max.as_int(),
                                         .vector_field = vector_field.as_string(),
                                         .vector_type = vector_type.as_string(),
                                         .dim = dim.as_int(),
                                         .fields = field.as_list()});
  };
}

using CollectionRun = Status (*)(Tree&, const CollectionOptions&);

// The commands that take a name (or none, for list) and --db.
void add_collection_leaf(cli::Command& group, const TreePtr& tree, const char* use, const char* short_help,
                         bool takes_name, const char* db_usage, CollectionRun run) {
  auto& cmd = group.add(std::make_unique<cli::Command>(use, short_help));
  // Name-taking commands require exactly one argument, which makes args[0] valid in the lambda;
  // list accepts any number of arguments and uses none of them.
  cmd.args = takes_name ? cli::exact_args(1) : cli::arbitrary_args();
  const cli::Flag& db = cmd.flags().add_string("db", 0, "", db_usage);
  cmd.run = [tree, &db, takes_name, run](cli::Command&, const cli::Args& args) {
    // run is the plain function pointer chosen at registration, so a single lambda shape serves
    // all five leaf commands.
    return run(*tree, {.name = takes_name ? args[0] : "", .db = db.as_string()});
  };
}

}  // namespace

// Builds the collection group. show is the only subcommand whose --db usage text is "Database
// name" rather than kDbUsage.
void add_collection(cli::Command& root, const TreePtr& tree) {
  auto& group = root.add(std::make_unique<cli::Command>("collection", "Manage collections"));
  add_collection_create(group, tree);
  add_collection_leaf(group, tree, "list", "List all collections", false, kDbUsage, run_collection_list);
  add_collection_leaf(group, tree, "drop [collection_name]", "Drop a collection", true, kDbUsage,
                      run_collection_drop);
  add_collection_leaf(group, tree, "load [collection_name]", "Load a collection into memory", true, kDbUsage,
                      run_collection_load);
  add_collection_leaf(group, tree, "release [collection_name]", "Release a collection from memory", true,
                      kDbUsage, run_collection_release);
  add_collection_leaf(group, tree, "show [collection_name]",
                      "Show details of a collection including its indexes", true, "Database name",
                      run_collection_show);
}

}  // namespace rz::lumbra
