/*
 * Builds the "engine" and "table" command groups, each with a persistent -b/--bucket flag whose
 * value every leaf puts in its request. Each leaf takes one path. Its add_* function registers the
 * command and its flags, and its run lambda copies flag values into an options struct. A run_*
 * function then checks what can be checked locally, opens a client from the Tree, and makes one
 * tables call through a request-building function. The result is printed through the Tree's
 * Printer. Most replies print as record JSON in every mode through call_and_print. Create, list,
 * templates, engine disable and table delete have their own text form outside json mode.
 */
#include "qorb/commands/table.h"

#include <google/protobuf/struct.pb.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qorb/commands/shared.h"
#include "qorb/commands/table_render.h"
#include "rpc/record_json.h"

namespace rz::qorb {
namespace {

namespace tb = tavri::qorb::tables::v1;

constexpr const char* kTemplatesLong =
    "Calls tables.ListTemplates \u2014 server pins `warehouse_compatible=true`\n"
    "and enriches each template with table-specific metadata. The\n"
    "-b/--bucket flag from the parent is accepted but ignored\n"
    "server-side (path-required by the REST route only).";

// Shared by insert and merge, whose --row flags are both repeatable and both go through
// rows_given.
constexpr const char* kRowUsage = "JSON row payload (repeat for multiple rows)";

// Most leaves print their reply as record JSON whatever the output mode;
// a failed call prints its one line.
template <class Reply>
Status print_reply(const Printer& p, const Result<Reply>& reply) {
  // A Result converts to false when it holds an error. The reply is then not printed, and the
  // Status returned by failure becomes the leaf's result.
  if (!reply) return p.failure(reply.error());
  p.record_json(*reply);
  return {};
}

// The run of a leaf whose reply is printed that way: a client, the
// command's deadline, the one call.
template <class Call, class Options>
Status call_and_print(const Tree& tree, Call call, const Options& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  // call gets the new client and the options unchanged. Every request builder below has that
  // shape, so a leaf with nothing to check can pass its builder straight through.
  return print_reply(p, call(*client, o));
}

// The "{}" a json-mode run prints for a reply that carries nothing.
constexpr const char* kEmptyJson = "{}\n";

// ---- engine enable / get / disable ----

struct EngineOptions {
  // Copied from the group's persistent --bucket when the leaf runs; no leaf rejects it empty, so
  // an empty bucket reaches the service as sent.
  std::string bucket;
};

// The three engine builders differ only in the request type and the method they call; each sets
// just the bucket and passes c.call() with it, as every builder here does.
Result<tb::Engine> enable_engine(Client& c, const EngineOptions& o) {
  tb::EnableEngineRequest req;
  req.set_bucket(o.bucket);
  return c.tables().EnableEngine(c.call(), req);
}

Result<tb::Engine> get_engine(Client& c, const EngineOptions& o) {
  tb::GetEngineRequest req;
  req.set_bucket(o.bucket);
  return c.tables().GetEngine(c.call(), req);
}

Result<tb::DisableEngineResponse> disable_engine(Client& c, const EngineOptions& o) {
  tb::DisableEngineRequest req;
  req.set_bucket(o.bucket);
  return c.tables().DisableEngine(c.call(), req);
}

Status run_engine_enable(const Tree& tree, const EngineOptions& o) {
  return call_and_print(tree, enable_engine, o);
}

Status run_engine_get(const Tree& tree, const EngineOptions& o) {
  return call_and_print(tree, get_engine, o);
}

// The disable reply itself is never printed. Json mode prints "{}" and text mode a line echoing
// the bucket as typed, so an empty bucket prints "Disabled engine for bucket " with nothing after
// it.
Status run_engine_disable(const Tree& tree, const EngineOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (auto reply = disable_engine(*client, o); !reply) return p.failure(reply.error());
  p.text(p.json() ? kEmptyJson : "Disabled engine for bucket " + o.bucket + "\n");
  return {};
}

// arbitrary_args lets the engine leaves take and ignore positional words. bucket is held by
// reference and read only inside run, after the command line has been parsed, so the value typed
// is seen.
void add_engine_enable(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("enable", "Enable the table engine"));
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args&) {
    return run_engine_enable(*tree, {.bucket = bucket.as_string()});
  };
}

void add_engine_get(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get", "Get engine details"));
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args&) {
    return run_engine_get(*tree, {.bucket = bucket.as_string()});
  };
}

void add_engine_disable(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("disable", "Disable the table engine"));
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args&) {
    return run_engine_disable(*tree, {.bucket = bucket.as_string()});
  };
}

// ---- table create ----

struct TableCreateOptions {
  std::string bucket;
  std::string name;
  std::string description;
  std::string columns_json;  // as typed; "" for none
  // Each --partition-column value in the order the flag returns them; merge_keys is filled the
  // same way from --merge-key.
  std::vector<std::string> partition_columns;
  std::vector<std::string> merge_keys;
  bool source_given = false;                // --source: accepted, never used
  bool pipeline_template_id_given = false;  // --pipeline-template-id: likewise
};

// `columns_json` as a JSON array of columns in record JSON (keys in any
// case, the type by number); "" and null give none.
Result<tb::CreateTableRequest> create_table_request(const TableCreateOptions& o) {
  // The columns are read first, into a fresh request, so bad JSON returns an error before any
  // other field is set and no half-built request escapes.
  tb::CreateTableRequest req;
  if (!o.columns_json.empty()) {
    // The columns field is looked up by its field number so the generic reader can append each
    // element of the JSON array to that repeated field of req.
    const auto* columns = req.GetDescriptor()->FindFieldByNumber(tb::CreateTableRequest::kColumnsFieldNumber);
    // A Status that tests true holds an error. Its text gets the flag name in front, giving
    // "invalid --columns-json: " followed by the reader's message.
    if (Status st = rpc::read_record_json_list(o.columns_json, &req, columns)) {
      return Error("invalid --columns-json: " + st->text());
    }
  }
  req.set_bucket(o.bucket);
  req.set_name(o.name);
  req.set_description(o.description);
  // Values are appended in order; an empty vector leaves the repeated field empty rather than
  // failing.
  req.mutable_partition_columns()->Add(o.partition_columns.begin(), o.partition_columns.end());
  req.mutable_merge_keys()->Add(o.merge_keys.begin(), o.merge_keys.end());
  return req;
}

Result<tb::Table> create_table(Client& c, const tb::CreateTableRequest& req) {
  return c.tables().CreateTable(c.call(), req);
}

Status run_table_create(const Tree& tree, const TableCreateOptions& o) {
  Printer p = tree.printer();
  // The two warnings go out through note before the columns are read, so they still appear when
  // the run then fails on bad JSON or on the service.
  if (o.source_given) p.note("Warning: --source is deprecated and ignored for current Qorb tables API\n");
  if (o.pipeline_template_id_given) {
    p.note("Warning: --pipeline-template-id is ignored by table create (use pipeline/table-pipeline flow)\n");
  }
  // A local JSON error returns here, before a client is made, so nothing is sent.
  auto req = create_table_request(o);
  if (!req) return p.failure(req.error());
  auto client = tree.new_client();
  auto table = create_table(*client, *req);
  if (!table) return p.failure(table.error());
  // Text mode prints only the name from the reply, which may differ from the name typed.
  if (p.json()) {
    p.record_json(*table);
  } else {
    p.text("Created table " + table->name() + "\n");
  }
  return {};
}

void add_table_create(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  // "[name]" only shows in usage; exact_args(1) makes the library reject any other count before
  // run, so args[0] always exists inside the lambda.
  auto& cmd = group.add(std::make_unique<cli::Command>("create [name]", "Create a new table"));
  cmd.args = cli::exact_args(1);
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& description = f.add_string("description", 'd', "", "Table description");
  const cli::Flag& columns_json = f.add_string("columns-json", 0, "", "JSON array of columns");
  const cli::Flag& partition_column = f.add_string_list("partition-column", 0, {}, "Partition columns");
  const cli::Flag& merge_key = f.add_string_list("merge-key", 0, {}, "Merge key columns");
  // --source defaults to "manual", but only changed() is read, so its value never reaches the
  // request; typing --source manual still counts as changed and warns.
  const cli::Flag& source = f.add_string("source", 0, "manual", "Table source (manual|pipeline_generated)");
  const cli::Flag& pipeline_template_id =
      f.add_string("pipeline-template-id", 0, "", "Pipeline template ID for generated tables");
  cmd.run = [tree, &bucket, &description, &columns_json, &partition_column, &merge_key, &source,
             &pipeline_template_id](cli::Command&, const cli::Args& args) {
    // Designated initializers must follow the declaration order of TableCreateOptions, so a new
    // field has to be placed here in the same position.
    return run_table_create(*tree, {.bucket = bucket.as_string(),
                                    .name = args[0],
                                    .description = description.as_string(),
                                    .columns_json = columns_json.as_string(),
                                    .partition_columns = partition_column.as_list(),
                                    .merge_keys = merge_key.as_list(),
                                    .source_given = source.changed(),
                                    .pipeline_template_id_given = pipeline_template_id.changed()});
  };
}

// ---- table list ----

struct TableListOptions {
  std::string bucket;
};

Result<tb::ListTablesResponse> list_tables(Client& c, const TableListOptions& o) {
  tb::ListTablesRequest req;
  req.set_bucket(o.bucket);
  return c.tables().ListTables(c.call(), req);
}

// Json mode prints the whole ListTablesResponse; text mode hands it to table_list_text and prints
// whatever that returns.
Status run_table_list(const Tree& tree, const TableListOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto reply = list_tables(*client, o);
  if (!reply) return p.failure(reply.error());
  if (p.json()) {
    p.record_json(*reply);
  } else {
    p.text(table_list_text(*reply));
  }
  return {};
}

void add_table_list(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List tables"));
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args&) {
    return run_table_list(*tree, {.bucket = bucket.as_string()});
  };
}

// ---- table get / describe / delete ----

struct TableOptions {
  std::string bucket;
  std::string name;
};

// Get, describe and delete carry the positional name as table_name beside the bucket; they differ
// only in request and method.
Result<tb::Table> get_table(Client& c, const TableOptions& o) {
  tb::GetTableRequest req;
  req.set_bucket(o.bucket);
  req.set_table_name(o.name);
  return c.tables().GetTable(c.call(), req);
}

Result<tb::DescribeTableResponse> describe_table(Client& c, const TableOptions& o) {
  tb::DescribeTableRequest req;
  req.set_bucket(o.bucket);
  req.set_table_name(o.name);
  return c.tables().DescribeTable(c.call(), req);
}

Result<tb::DeleteTableResponse> delete_table(Client& c, const TableOptions& o) {
  tb::DeleteTableRequest req;
  req.set_bucket(o.bucket);
  req.set_table_name(o.name);
  return c.tables().DeleteTable(c.call(), req);
}

Status run_table_get(const Tree& tree, const TableOptions& o) { return call_and_print(tree, get_table, o); }

Status run_table_describe(const Tree& tree, const TableOptions& o) {
  return call_and_print(tree, describe_table, o);
}

// As with engine disable, the delete reply is dropped. Json mode prints "{}", and text mode echoes
// the name typed rather than anything from the service.
Status run_table_delete(const Tree& tree, const TableOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (auto reply = delete_table(*client, o); !reply) return p.failure(reply.error());
  p.text(p.json() ? kEmptyJson : "Deleted table " + o.name + "\n");
  return {};
}

void add_table_get(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get [name]", "Get table details"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args& args) {
    return run_table_get(*tree, {.bucket = bucket.as_string(), .name = args[0]});
  };
}

void add_table_describe(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("describe [name]", "Describe table schema and metadata"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args& args) {
    return run_table_describe(*tree, {.bucket = bucket.as_string(), .name = args[0]});
  };
}

void add_table_delete(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("delete [name]", "Delete a table"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args& args) {
    return run_table_delete(*tree, {.bucket = bucket.as_string(), .name = args[0]});
  };
}

// ---- table query ----

struct TableQueryOptions {
  std::string bucket;
  std::string sql;
};

// Any statement goes through Execute, which says what kind it was.
Result<tb::ExecuteResponse> execute_sql(Client& c, const TableQueryOptions& o) {
  tb::ExecuteRequest req;
  req.set_bucket(o.bucket);
  req.set_sql(o.sql);
  return c.tables().Execute(c.call(), req);
}

Status run_table_query(const Tree& tree, const TableQueryOptions& o) {
  return call_and_print(tree, execute_sql, o);
}

void add_table_query(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("query [sql]", "Run a SQL query"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args& args) {
    // The SQL is a single positional word, so a statement containing spaces must reach the program
    // as one shell argument.
    return run_table_query(*tree, {.bucket = bucket.as_string(), .sql = args[0]});
  };
}

// ---- table insert / merge ----

// Rows as typed, one per --row occurrence; nullopt when --row never appeared
// (an empty occurrence is one empty row).
using Rows = std::optional<std::vector<std::string>>;

// changed() separates a flag never given from one given empty. Typing --row '' yields a list
// holding one empty string, which passes the row check below and is sent as one empty row.
Rows rows_given(const cli::Flag& row) { return row.changed() ? Rows(row.as_list()) : std::nullopt; }

struct TableInsertOptions {
  std::string bucket;
  std::string name;
  Rows rows;
  std::string mode;  // sent unchecked
};

struct TableMergeOptions {
  std::string bucket;
  std::string name;
  Rows rows;
  std::vector<std::string> match_columns;
  std::string when_matched;  // sent unchecked, like when_not_matched
  std::string when_not_matched;
};

// The row strings go out as typed, with no JSON parsing on this side; any malformed row is left
// for the service to reject.
Result<tb::InsertResponse> insert_rows(Client& c, const TableInsertOptions& o) {
  tb::InsertRequest req;
  req.set_bucket(o.bucket);
  req.set_table_name(o.name);
  // o.rows is dereferenced without a check; run_table_insert returns before calling this when rows
  // is nullopt, and merge_rows relies on run_table_merge the same way.
  req.mutable_rows()->Add(o.rows->begin(), o.rows->end());
  req.set_mode(o.mode);
  return c.tables().Insert(c.call(), req);
}

Result<tb::MergeResponse> merge_rows(Client& c, const TableMergeOptions& o) {
  tb::MergeRequest req;
  req.set_bucket(o.bucket);
  req.set_table_name(o.name);
  req.mutable_rows()->Add(o.rows->begin(), o.rows->end());
  // match_columns may be empty; it is appended as given and not checked locally.
  req.mutable_match_columns()->Add(o.match_columns.begin(), o.match_columns.end());
  req.set_when_matched(o.when_matched);
  req.set_when_not_matched(o.when_not_matched);
  return c.tables().Merge(c.call(), req);
}

Status run_table_insert(const Tree& tree, const TableInsertOptions& o) {
  Printer p = tree.printer();
  // The row check needs no client and comes first, so a missing --row fails without connecting or
  // sending anything.
  if (!o.rows) return p.failure(Error("provide at least one --row"));
  return call_and_print(tree, insert_rows, o);
}

Status run_table_merge(const Tree& tree, const TableMergeOptions& o) {
  Printer p = tree.printer();
  if (!o.rows) return p.failure(Error("provide at least one --row"));
  return call_and_print(tree, merge_rows, o);
}

void add_table_insert(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("insert [name]", "Insert rows into a table"));
  cmd.args = cli::exact_args(1);
  // --row may be repeated; each occurrence becomes one entry of the Rows vector, in the order
  // typed.
  const cli::Flag& row = cmd.flags().add_string_array("row", 'r', {}, kRowUsage);
  const cli::Flag& mode = cmd.flags().add_string("mode", 0, "append", "Insert mode (append|overwrite)");
  cmd.run = [tree, &bucket, &row, &mode](cli::Command&, const cli::Args& args) {
    return run_table_insert(
        *tree,
        {.bucket = bucket.as_string(), .name = args[0], .rows = rows_given(row), .mode = mode.as_string()});
  };
}

void add_table_merge(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("merge [name]", "Merge rows into a table"));
  cmd.args = cli::exact_args(1);
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& row = f.add_string_array("row", 'r', {}, kRowUsage);
  const cli::Flag& match_column =
      f.add_string_list("match-column", 0, {}, "Columns used to match existing rows");
  const cli::Flag& when_matched =
      f.add_string("when-matched", 0, "update", "Action when row matches (update|delete)");
  const cli::Flag& when_not_matched =
      f.add_string("when-not-matched", 0, "insert", "Action when row does not match (insert|ignore)");
  cmd.run = [tree, &bucket, &row, &match_column, &when_matched, &when_not_matched](cli::Command&,
                                                                                   const cli::Args& args) {
    return run_table_merge(*tree, {.bucket = bucket.as_string(),
                                   .name = args[0],
                                   .rows = rows_given(row),
                                   .match_columns = match_column.as_list(),
                                   .when_matched = when_matched.as_string(),
                                   .when_not_matched = when_not_matched.as_string()});
  };
}

// ---- table update / delete-rows ----

struct TableUpdateOptions {
  std::string bucket;
  std::string name;
  std::string predicate;     // sent even when empty: the user's explicit request
  std::string updates_json;  // as typed
};

struct TableDeleteRowsOptions {
  std::string bucket;
  std::string name;
  std::string predicate;
};

// The updates are parsed by the caller and passed in separately, because the options hold them
// only as the JSON text typed.
Result<tb::UpdateResponse> update_rows(Client& c, const TableUpdateOptions& o,
                                       const google::protobuf::Struct& updates) {
  tb::UpdateRequest req;
  req.set_bucket(o.bucket);
  req.set_table_name(o.name);
  *req.mutable_updates() = updates;
  req.set_predicate(o.predicate);
  return c.tables().Update(c.call(), req);
}

Result<tb::DeleteRowsResponse> delete_rows(Client& c, const TableDeleteRowsOptions& o) {
  tb::DeleteRowsRequest req;
  req.set_bucket(o.bucket);
  req.set_table_name(o.name);
  req.set_predicate(o.predicate);
  return c.tables().DeleteRows(c.call(), req);
}

Status run_table_update(const Tree& tree, const TableUpdateOptions& o) {
  Printer p = tree.printer();
  // Empty is rejected before parsing, so the message names the missing flag instead of reporting a
  // parse failure.
  if (o.updates_json.empty()) return p.failure(Error("--updates-json is required"));
  // One JSON object of any values; null is no updates.
  google::protobuf::Struct updates;
  // The reader's message gets the flag name in front, as with --columns-json, giving "invalid
  // --updates-json: " and then its text.
  if (Status st = rpc::read_record_json(o.updates_json, &updates)) {
    return p.failure(Error("invalid --updates-json: " + st->text()));
  }
  auto client = tree.new_client();
  // Update calls print_reply directly rather than call_and_print, because it needs to pass the
  // parsed Struct, which the two-argument call shape cannot carry.
  return print_reply(p, update_rows(*client, o, updates));
}

Status run_table_delete_rows(const Tree& tree, const TableDeleteRowsOptions& o) {
  Printer p = tree.printer();
  // Unlike update, delete-rows refuses an empty predicate, so this request never goes out with
  // one; the check runs before any client is made.
  if (o.predicate.empty()) return p.failure(Error("--predicate is required"));
  return call_and_print(tree, delete_rows, o);
}

void add_table_update(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("update [name]", "Update rows in a table"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& predicate =
      cmd.flags().add_string("predicate", 0, "", "SQL predicate for selecting rows to update");
  const cli::Flag& updates_json =
      cmd.flags().add_string("updates-json", 0, "", "JSON object of column/value updates");
  cmd.run = [tree, &bucket, &predicate, &updates_json](cli::Command&, const cli::Args& args) {
    return run_table_update(*tree, {.bucket = bucket.as_string(),
                                    .name = args[0],
                                    .predicate = predicate.as_string(),
                                    .updates_json = updates_json.as_string()});
  };
}

void add_table_delete_rows(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("delete-rows [name]", "Delete rows from a table using a predicate"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& predicate =
      cmd.flags().add_string("predicate", 0, "", "SQL predicate for selecting rows to delete");
  cmd.run = [tree, &bucket, &predicate](cli::Command&, const cli::Args& args) {
    return run_table_delete_rows(
        *tree, {.bucket = bucket.as_string(), .name = args[0], .predicate = predicate.as_string()});
  };
}

// ---- table optimize / vacuum / compact ----
// The maintenance numbers go to the service unchecked: it owns their limits.

struct TableOptimizeOptions {
  std::string bucket;
  std::string name;
  // Only a default for the struct itself; the values that normally arrive come from the flags,
  // whose defaults are 128 here, 168 for retention_hours and 10000 for batch_size.
  int64_t target_file_size_mb = 0;
  std::vector<std::string> z_order_columns;
};

struct TableVacuumOptions {
  std::string bucket;
  std::string name;
  int64_t retention_hours = 0;
  bool dry_run = false;
  bool disable_retention_check = false;
};

struct TableCompactOptions {
  std::string bucket;
  std::string name;
  int64_t batch_size = 0;
};

Result<tb::OptimizeResponse> optimize_table(Client& c, const TableOptimizeOptions& o) {
  tb::OptimizeRequest req;
  req.set_bucket(o.bucket);
  req.set_table_name(o.name);
  req.set_target_file_size_mb(o.target_file_size_mb);
  req.mutable_z_order_columns()->Add(o.z_order_columns.begin(), o.z_order_columns.end());
  return c.tables().Optimize(c.call(), req);
}

Result<tb::VacuumResponse> vacuum_table(Client& c, const TableVacuumOptions& o) {
  tb::VacuumRequest req;
  req.set_bucket(o.bucket);
  req.set_table_name(o.name);
  req.set_retention_hours(o.retention_hours);
  req.set_dry_run(o.dry_run);
  req.set_disable_retention_check(o.disable_retention_check);
  return c.tables().Vacuum(c.call(), req);
}

Result<tb::CompactResponse> compact_table(Client& c, const TableCompactOptions& o) {
  tb::CompactRequest req;
  req.set_bucket(o.bucket);
  req.set_table_name(o.name);
  req.set_batch_size(o.batch_size);
  return c.tables().Compact(c.call(), req);
}

Status run_table_optimize(const Tree& tree, const TableOptimizeOptions& o) {
  return call_and_print(tree, optimize_table, o);
}

Status run_table_vacuum(const Tree& tree, const TableVacuumOptions& o) {
  return call_and_print(tree, vacuum_table, o);
}

Status run_table_compact(const Tree& tree, const TableCompactOptions& o) {
  return call_and_print(tree, compact_table, o);
}

void add_table_optimize(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("optimize [name]", "Optimize table files"));
  cmd.args = cli::exact_args(1);
  // as_int reads the int64 value; an unchanged flag gives its default of 128, which is then sent.
  const cli::Flag& size = cmd.flags().add_int64("target-file-size-mb", 0, 128, "Target file size in MB");
  const cli::Flag& z_order =
      cmd.flags().add_string_list("z-order-column", 0, {}, "Columns for Z-order optimization");
  cmd.run = [tree, &bucket, &size, &z_order](cli::Command&, const cli::Args& args) {
    return run_table_optimize(*tree, {.bucket = bucket.as_string(),
                                      .name = args[0],
                                      .target_file_size_mb = size.as_int(),
                                      .z_order_columns = z_order.as_list()});
  };
}

void add_table_vacuum(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("vacuum [name]", "Vacuum stale table files"));
  cmd.args = cli::exact_args(1);
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& retention = f.add_int64("retention-hours", 0, 168, "Retention window in hours");
  // Both bools default to false and are sent as read, so every vacuum request carries explicit
  // values for dry_run and disable_retention_check.
  const cli::Flag& dry_run = f.add_bool("dry-run", 0, false, "Preview files to be deleted");
  const cli::Flag& no_check =
      f.add_bool("disable-retention-check", 0, false, "Bypass retention safety checks");
  cmd.run = [tree, &bucket, &retention, &dry_run, &no_check](cli::Command&, const cli::Args& args) {
    return run_table_vacuum(*tree, {.bucket = bucket.as_string(),
                                    .name = args[0],
                                    .retention_hours = retention.as_int(),
                                    .dry_run = dry_run.as_bool(),
                                    .disable_retention_check = no_check.as_bool()});
  };
}

void add_table_compact(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("compact [name]", "Drain WAL entries into Delta table"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& batch_size =
      cmd.flags().add_int64("batch-size", 0, 10000, "Maximum WAL entries per compaction batch");
  cmd.run = [tree, &bucket, &batch_size](cli::Command&, const cli::Args& args) {
    return run_table_compact(
        *tree, {.bucket = bucket.as_string(), .name = args[0], .batch_size = batch_size.as_int()});
  };
}

// ---- table templates ----

struct TableTemplatesOptions {
  std::string bucket;
  std::optional<std::string> category;  // present when the flag was given, even empty
  std::optional<std::string> search;
  std::vector<std::string> labels;  // "key=value" items as typed
};

Result<tb::ListTemplatesResponse> list_table_templates(Client& c, const TableTemplatesOptions& o,
                                                       const std::map<std::string, std::string>& labels) {
  // Category and search are set only when their flag was given, so an unset flag leaves the field
  // at its default. The labels arrive already parsed into a map and are inserted whole.
  tb::ListTemplatesRequest req;
  req.set_bucket(o.bucket);
  if (o.category) req.set_category(*o.category);
  if (o.search) req.set_search(*o.search);
  req.mutable_labels()->insert(labels.begin(), labels.end());
  return c.tables().ListTemplates(c.call(), req);
}

Status run_table_templates(const Tree& tree, const TableTemplatesOptions& o) {
  Printer p = tree.printer();
  // Label items are parsed before a client is made, so a malformed item fails with parse_labels'
  // error and no request is sent.
  auto labels = parse_labels(o.labels);
  if (!labels) return p.failure(labels.error());
  auto client = tree.new_client();
  auto reply = list_table_templates(*client, o, *labels);
  if (!reply) return p.failure(reply.error());
  if (p.json()) {
    p.record_json(*reply);
  } else {
    // Text mode renders through templates_text; json mode prints the full ListTemplatesResponse.
    p.text(templates_text(*reply));
  }
  return {};
}

void add_table_templates(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>(
      "templates", "List Mervane templates compatible with the Tables pillar"));
  cmd.long_help = kTemplatesLong;
  cmd.args = cli::arbitrary_args();
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& category = f.add_string("category", 0, "", "Filter by category");
  const cli::Flag& search = f.add_string("search", 0, "", "Free-text search");
  const cli::Flag& label = f.add_string_list("label", 0, {}, "Filter by label (key=value, repeatable)");
  // given yields nullopt when the flag was never typed and its value otherwise, even an empty one.
  // It is copied into run, which applies it to category and search.
  auto given = [](const cli::Flag& flag) {
    return flag.changed() ? std::optional<std::string>(flag.as_string()) : std::nullopt;
  };
  cmd.run = [tree, &bucket, &category, &search, &label, given](cli::Command&, const cli::Args&) {
    return run_table_templates(*tree, {.bucket = bucket.as_string(),
                                       .category = given(category),
                                       .search = given(search),
                                       .labels = label.as_list()});
  };
}

}  // namespace

// The bucket Flag belongs to the group's persistent flags. Its address is captured by the callback
// passed to add_later, and each leaf added there holds a reference to that same Flag and reads it
// when it runs.
std::unique_ptr<cli::Command> engine_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("engine", "Manage Qorb Engines (Tables Engine, etc)");
  // Persistent, so each leaf added below accepts -b/--bucket; the default "" is what a leaf sends
  // when the flag is not typed.
  const cli::Flag& bucket = group->persistent_flags().add_string("bucket", 'b', "", "Bucket name");
  group->add_later([tree, bucket = &bucket](cli::Command& g) {
    add_engine_enable(g, tree, *bucket);
    add_engine_get(g, tree, *bucket);
    add_engine_disable(g, tree, *bucket);
  });
  return group;
}

// Same pattern as engine_command, with fourteen leaves sharing the one persistent bucket flag
// through the add_later callback.
std::unique_ptr<cli::Command> table_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("table", "Manage Qorb Data Tables");
  const cli::Flag& bucket = group->persistent_flags().add_string("bucket", 'b', "", "Bucket name");
  group->add_later([tree, bucket = &bucket](cli::Command& g) {
    add_table_create(g, tree, *bucket);
    add_table_list(g, tree, *bucket);
    add_table_get(g, tree, *bucket);
    add_table_describe(g, tree, *bucket);
    add_table_delete(g, tree, *bucket);
    add_table_query(g, tree, *bucket);
    add_table_insert(g, tree, *bucket);
    add_table_merge(g, tree, *bucket);
    add_table_update(g, tree, *bucket);
    add_table_delete_rows(g, tree, *bucket);
    add_table_optimize(g, tree, *bucket);
    add_table_vacuum(g, tree, *bucket);
    add_table_compact(g, tree, *bucket);
    add_table_templates(g, tree, *bucket);
  });
  return group;
}

}  // namespace rz::qorb
