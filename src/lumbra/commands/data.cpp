// `data`: one row in, nearest rows out, on the selected database's Milvus
// endpoint.
#include <cstdio>
#include <string>
#include <vector>

#include "lumbra/commands/commands.h"
#include "lumbra/commands/handler.h"
#include "lumbra/replies.h"
#include "lumbra/vector.h"
#include "milvus/schema.pb.h"

namespace rz::lumbra {
namespace {

namespace mc = ::milvus::proto::common;
namespace ms = ::milvus::proto::schema;

// vector holds the raw comma-separated text; parse_vector turns it into floats only when the
// command runs.
struct DataInsertOptions {
  std::string collection;  // [collection_name]
  std::string db;          // --db
  std::string id;          // --id
  std::string id_field;    // --id-field
  std::string vector;      // --vector
  std::string vector_field;
};

struct DataSearchOptions {
  std::string collection;  // [collection_name]
  std::string db;          // --db
  std::string vector;      // --vector
  std::string id_field;    // --id-field
  std::string vector_field;
  // Values below 1 are replaced with 10 when the request is built.
  int64_t topk = 10;
};

// Covers an explicitly empty flag such as --id-field "", which falls back here: empty with "id"
// gives "id".
std::string or_default(const std::string& value, const char* fallback) {
  return value.empty() ? fallback : value;
}

// Builds a one-row insert with two columns, the id and the vector, each named by its flag or the
// fallback name.
Result<mv::MutationResult> insert_row(LumbraClient& c, const Session& s, const DataInsertOptions& o,
                                      const std::vector<float>& vector) {
  mv::InsertRequest req;
  req.set_db_name(s.db);
  req.set_collection_name(o.collection);
  // The id always travels as text, whatever the collection's key type.
  ms::FieldData* id = req.add_fields_data();
  id->set_type(ms::VarChar);
  id->set_field_name(or_default(o.id_field, "id"));
  id->mutable_scalars()->mutable_string_data()->add_data(o.id);
  ms::FieldData* vec = req.add_fields_data();
  vec->set_type(ms::FloatVector);
  vec->set_field_name(or_default(o.vector_field, "vector"));
  // The dimension is the parsed length: "0.1,0.2,0.3" sends dim 3 with three floats.
  vec->mutable_vectors()->set_dim(static_cast<int64_t>(vector.size()));
  for (float f : vector) vec->mutable_vectors()->mutable_float_vector()->add_data(f);
  // One row, which matches the single value in each column.
  req.set_num_rows(1);
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::Insert, req));
}

Result<mv::SearchResults> search(LumbraClient& c, const Session& s, const DataSearchOptions& o,
                                 const std::vector<float>& vector) {
  mv::SearchRequest req;
  req.set_db_name(s.db);
  req.set_collection_name(o.collection);
  // The search uses an empty expression, so no filter is applied.
  req.set_dsl("");
  req.set_placeholder_group(placeholder_group(vector));
  req.set_dsl_type(mc::BoolExprV1);
  // Asks for the id field back, so that result_ids can find it among the returned fields.
  req.add_output_fields(or_default(o.id_field, "id"));
  // The metric is fixed at L2 and the index params are empty. For example, --topk 0 sends "10",
  // while --topk 5 sends "5".
  const std::pair<const char*, std::string> params[] = {
      {"anns_field", or_default(o.vector_field, "vector")},
      {"metric_type", "L2"},
      {"params", "{}"},
      {"topk", std::to_string(o.topk < 1 ? 10 : o.topk)},
  };
  for (const auto& [k, v] : params) {
    auto* kv = req.add_search_params();
    kv->set_key(k);
    kv->set_value(v);
  }
  // One query vector, matching the single vector in the placeholder group.
  req.set_nq(1);
  return checked(c.call(c.milvus(), &mv::MilvusService::Stub::Search, req));
}

// The ids of the last field named like the id field that holds text or
// integers (a VarChar or an Int64 key), integers in decimal; none when no
// field does.
std::vector<std::string> result_ids(const mv::SearchResults& r, const std::string& id_field) {
  // The loop never breaks, so a later matching field replaces an earlier one.
  const ms::ScalarField* found = nullptr;
  for (const ms::FieldData& f : r.results().fields_data()) {
    if (f.field_name() != id_field || !f.has_scalars()) continue;
    const ms::ScalarField& s = f.scalars();
    if (s.has_string_data() || s.has_long_data() || s.has_int_data()) found = &s;
  }
  if (found == nullptr) return {};
  // If the chosen field has more than one kind of data, text wins, then 64-bit integers, then
  // 32-bit; for example, Int64 ids 7 and 42 become "7" and "42".
  if (found->has_string_data())
    return {found->string_data().data().begin(), found->string_data().data().end()};
  std::vector<std::string> ids;
  if (found->has_long_data()) {
    for (int64_t id : found->long_data().data()) ids.push_back(std::to_string(id));
  } else {
    for (int32_t id : found->int_data().data()) ids.push_back(std::to_string(id));
  }
  return ids;
}

// Fixed to six decimals: 0.5 prints as "0.500000".
std::string score_text(float score) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(score));
  return buf;
}

// The required-flag and parse checks run inside the session callback, and each failure returns
// before any Insert is built.
Status run_data_insert(Tree& tree, const DataInsertOptions& o) {
  return run_connected(tree, {.plane = Plane::Data, .db_flag = o.db}, [&](Session& s) -> Status {
    if (o.id.empty() || o.vector.empty())
      return s.p.failure("Error: --id and --vector are required for insertion");
    auto vector = parse_vector(o.vector);
    if (!vector) return s.p.failure("Invalid vector float: " + vector.error().text());
    auto reply = insert_row(s.client, s, o, *vector);
    if (!reply) return s.p.failure("Failed to insert data: " + reply.error().text());
    if (s.p.json()) return s.p.reply(*reply);
    return s.p.line("Data inserted to '" + o.collection + "'.");
  });
}

Status run_data_search(Tree& tree, const DataSearchOptions& o) {
  return run_connected(tree, {.plane = Plane::Data, .db_flag = o.db}, [&](Session& s) -> Status {
    if (o.vector.empty()) return s.p.failure("Error: --vector flag is required for searching");
    auto vector = parse_vector(o.vector);
    if (!vector) return s.p.failure("Invalid vector float: " + vector.error().text());
    auto reply = search(s.client, s, o, *vector);
    if (!reply) return s.p.failure("Failed to search data: " + reply.error().text());
    if (s.p.json()) return s.p.reply(*reply);
    // The same fallback as the request is used, so the lookup searches for the field that was
    // asked for in output_fields.
    const std::vector<std::string> ids = result_ids(*reply, or_default(o.id_field, "id"));
    const auto& scores = reply->results().scores();
    std::vector<std::vector<std::string>> rows;
    // Pairs ids with scores by position and stops at the shorter list, so a reply without a
    // matching id field prints an empty table.
    for (size_t k = 0; k < ids.size() && k < static_cast<size_t>(scores.size()); ++k) {
      rows.push_back({ids[k], score_text(scores[static_cast<int>(k)])});
    }
    return s.p.table({"Result ID", "Score"}, rows);
  });
}

// Registers insert; its run lambda reads the captured flags only when the command runs.
void add_data_insert(cli::Command& group, const TreePtr& tree) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("insert [collection_name]", "Insert data into a collection"));
  cmd.args = cli::exact_args(1);
  auto& f = cmd.flags();
  const cli::Flag& db = f.add_string("db", 0, "", kDbUsage);
  const cli::Flag& id = f.add_string("id", 0, "", "ID of the record to insert");
  const cli::Flag& id_field = f.add_string("id-field", 0, "id", "ID field name");
  const cli::Flag& vector =
      f.add_string("vector", 0, "", "Comma separated float vector, e.g., '0.1,0.2,0.3'");
  const cli::Flag& vector_field = f.add_string("vector-field", 0, "vector", "Vector field name");
  cmd.run = [tree, &db, &id, &id_field, &vector, &vector_field](cli::Command&, const cli::Args& args) {
    return run_data_insert(*tree, {.collection = args[0],
                                   .db = db.as_string(),
                                   .id = id.as_string(),
                                   .id_field = id_field.as_string(),
                                   .vector = vector.as_string(),
                                   .vector_field = vector_field.as_string()});
  };
}

// Registers search; --topk is read as an int, and search corrects values below 1.
void add_data_search(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("search [collection_name]", "Search vector data in a collection"));
  cmd.args = cli::exact_args(1);
  auto& f = cmd.flags();
  const cli::Flag& db = f.add_string("db", 0, "", kDbUsage);
  const cli::Flag& vector = f.add_string("vector", 0, "", "Comma separated float vector to search for");
  const cli::Flag& id_field = f.add_string("id-field", 0, "id", "ID field name to include in search output");
  const cli::Flag& vector_field =
      f.add_string("vector-field", 0, "vector", "Vector field name to search against");
  const cli::Flag& topk = f.add_int("topk", 0, 10, "Number of results to retrieve");
  cmd.run = [tree, &db, &vector, &id_field, &vector_field, &topk](cli::Command&, const cli::Args& args) {
    return run_data_search(*tree, {.collection = args[0],
                                   .db = db.as_string(),
                                   .vector = vector.as_string(),
                                   .id_field = id_field.as_string(),
                                   .vector_field = vector_field.as_string(),
                                   .topk = topk.as_int()});
  };
}

}  // namespace

// Builds the data group with its insert and search subcommands, in that order.
void add_data(cli::Command& root, const TreePtr& tree) {
  auto& group = root.add(std::make_unique<cli::Command>("data", "Manage data"));
  add_data_insert(group, tree);
  add_data_search(group, tree);
}

}  // namespace rz::lumbra
