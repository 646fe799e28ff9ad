/*
 * Builds the "ingest" command group (also reachable as "rule") with a persistent --bucket flag,
 * and the subcommands that manage ingest rules, list ingest jobs and start ingestion or discovery
 * runs. Each subcommand follows the same path: its add_* function registers flags and a run
 * lambda; the lambda reads the parsed flags into an options struct; a run_* function gets a
 * printer and a fresh client and passes the options to a helper. That helper builds the protobuf
 * request and calls the ingest service. On failure, the printer's failure result is returned.
 * Otherwise the result is printed as text or as the JSON record, and some commands use one fixed
 * form whatever the output mode.
 */
#include "qorb/commands/ingest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorb/commands/shared.h"
#include "qorb_ingest.pb.h"

namespace rz::qorb {
namespace {

namespace ingestpb = tavri::qorb::ingest::v1;
using StringList = tavri::qorb::common::v1::StringList;

// The pipeline kind of a rule's binding; "" without one.
const std::string& pipeline_kind(const ingestpb::IngestRule& rule) { return rule.binding().pipeline_kind(); }

// ---- add ----

struct RuleAddOptions {  // only what the command line said; rebuilt every run
  std::string name;
  std::string bucket;
  std::string source_id;
  std::string collection;  // the pipeline the rule feeds
  std::vector<std::string> include;
};

// A new rule is always created enabled. The --collection value is sent as the pipeline ID, and
// --pipeline-type is never read.
Result<ingestpb::IngestRule> create_rule(Client& c, const RuleAddOptions& o) {
  ingestpb::CreateRuleRequest req;
  req.set_bucket(o.bucket);
  req.set_name(o.name);
  req.set_source_id(o.source_id);
  req.set_pipeline_id(o.collection);
  for (const std::string& p : o.include) req.add_include_patterns(p);
  req.set_enabled(true);
  return c.ingest().CreateRule(c.call(), req);
}

// The JSON mode prints the created rule as the service returned it. The text line takes the name,
// ID and bucket from the reply, not from the command line, so it shows what the service stored.
Status run_rule_add(const Tree& tree, const RuleAddOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto rule = create_rule(*client, o);
  if (!rule) return p.failure(rule.error());
  if (p.json()) {
    p.record_json(*rule);
  } else {
    p.text("Rule '" + rule->name() + "' (ID: " + rule->rule_id() + ") added to bucket '" + rule->bucket() +
           "'.\n");
  }
  return {};
}

// bucket is the group's persistent flag, and the lambda holds it by reference, so its value is
// read at run time after parsing. The rule name is the single required argument.
void add_rule_add(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("add [name]", "Add an Ingest Rule"));
  cmd.args = cli::exact_args(1);
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& source = f.add_string("source", 's', "", "Source ID");
  const cli::Flag& collection = f.add_string("collection", 'c', "", "Target Collection ID");
  // Shown in help; the service decides the kind from the pipeline.
  f.add_string("pipeline-type", 'p', "embedding", "Pipeline Type (embedding, extraction)");
  const cli::Flag& include = f.add_string_list("include", 'i', {"**/*"}, "Include patterns");
  // The flags are captured by reference and read only when the command runs, after the parser has
  // filled them.
  cmd.run = [tree, &bucket, &source, &collection, &include](cli::Command&, const cli::Args& args) {
    return run_rule_add(*tree, {.name = args[0],
                                .bucket = bucket.as_string(),
                                .source_id = source.as_string(),
                                .collection = collection.as_string(),
                                .include = include.as_list()});
  };
}

// ---- get ----

struct RuleRef {
  // Names one rule in one bucket; get, delete and update use it. The bucket is empty when --bucket
  // is not given.
  std::string bucket;
  std::string rule_id;
};

// The request carries only the bucket and the rule ID.
Result<ingestpb::IngestRule> get_rule(Client& c, const RuleRef& o) {
  ingestpb::GetRuleRequest req;
  req.set_bucket(o.bucket);
  req.set_rule_id(o.rule_id);
  return c.ingest().GetRule(c.call(), req);
}

// The output is text even under the JSON output mode. Type is empty when the rule has no binding,
// and Collection is the rule's pipeline ID.
Status run_rule_get(const Tree& tree, const RuleRef& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto rule = get_rule(*client, o);
  if (!rule) return p.failure(rule.error());
  // Text in every output mode.
  p.text("ID: " + rule->rule_id() + "\nName: " + rule->name() + "\nSource: " + rule->source_id() +
         "\nCollection: " + rule->pipeline_id() + "\nType: " + pipeline_kind(*rule) +
         "\nEnabled: " + bool_text(rule->enabled()) + "\n");
  return {};
}

// The rule ID is the one required argument, and the bucket comes from the group flag.
void add_rule_get(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get [id]", "Get Ingest Rule details"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args& args) {
    return run_rule_get(*tree, {.bucket = bucket.as_string(), .rule_id = args[0]});
  };
}

// ---- list ----

struct RuleListOptions {
  std::string bucket;
  std::string source_id;    // filter; "" for none
  std::string pipeline_id;  // filter; "" for none
};

// An empty filter is left unset on the request, so the service sees no filter rather than a filter
// on "".
Result<ingestpb::ListRulesResponse> list_rules(Client& c, const RuleListOptions& o) {
  ingestpb::ListRulesRequest req;
  req.set_bucket(o.bucket);
  if (!o.source_id.empty()) req.set_source_id(o.source_id);
  if (!o.pipeline_id.empty()) req.set_pipeline_id(o.pipeline_id);
  return c.ingest().ListRules(c.call(), req);
}

// Columns of 25, 20, 25, 15 and 10 with one space between them, and each row ends in a newline. A
// reply with no rules yields the header row alone.
std::string rule_table(const ingestpb::ListRulesResponse& reply) {
  std::string text = header_row(pad("ID", 25) + " " + pad("NAME", 20) + " " + pad("COLLECTION", 25) + " " +
                                pad("TYPE", 15) + " " + pad("ENABLED", 10) + "\n");
  for (const ingestpb::IngestRule& r : reply.rules()) {
    text += pad(r.rule_id(), 25) + " " + pad(r.name(), 20) + " " + pad(r.pipeline_id(), 25) + " " +
            pad(pipeline_kind(r), 15) + " " + pad(bool_text(r.enabled()), 10) + "\n";
  }
  return text;
}

// The output is the text table even under the JSON output mode.
Status run_rule_list(const Tree& tree, const RuleListOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto rules = list_rules(*client, o);
  if (!rules) return p.failure(rules.error());
  // Text in every output mode.
  p.text(rule_table(*rules));
  return {};
}

// Any words after "list" are accepted and ignored. Only the two filter flags and --bucket shape
// the request.
void add_rule_list(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List Ingest Rules in a bucket"));
  cmd.args = cli::arbitrary_args();
  const cli::Flag& source = cmd.flags().add_string("source", 's', "", "Filter by Source ID");
  const cli::Flag& pipeline = cmd.flags().add_string("pipeline", 'p', "", "Filter by Pipeline ID");
  cmd.run = [tree, &bucket, &source, &pipeline](cli::Command&, const cli::Args&) {
    return run_rule_list(
        *tree,
        {.bucket = bucket.as_string(), .source_id = source.as_string(), .pipeline_id = pipeline.as_string()});
  };
}

// ---- update ----

// Each field is set only when its flag was given, so the service keeps
// every property the command line did not name.
struct RuleUpdateOptions {
  RuleRef rule;
  std::optional<std::string> name;
  std::optional<std::string> description;
  // An empty vector still marks the field present in the request, which is how the service is told
  // to clear it.
  std::optional<std::vector<std::string>> include;  // empty: clear the list
  std::optional<std::vector<std::string>> exclude;
  std::optional<std::vector<std::string>> include_mime;
  std::optional<std::vector<std::string>> exclude_mime;
  // Sizes in bytes. The flag default of 0 is never sent unless the flag was given.
  std::optional<int64_t> min_size;
  std::optional<int64_t> max_size;
  std::optional<bool> enabled;
  // Narrowed to 32 bits from the parser's int value.
  std::optional<int32_t> priority;
  std::optional<std::string> pipeline_id;
};

// Assign replaces every value in the list. Calling mutable_* on the request creates the
// submessage, so the list counts as set even when values is empty.
void set_list(StringList* list, const std::vector<std::string>& values) {
  list->mutable_values()->Assign(values.begin(), values.end());
}

// Only the bucket and the rule ID are always set. Every other field is set only when its optional
// holds a value, so an update without flags names the rule and changes nothing.
ingestpb::UpdateRuleRequest update_rule_request(const RuleUpdateOptions& o) {
  ingestpb::UpdateRuleRequest req;
  req.set_bucket(o.rule.bucket);
  req.set_rule_id(o.rule.rule_id);
  if (o.name) req.set_name(*o.name);
  if (o.description) req.set_description(*o.description);
  if (o.include) set_list(req.mutable_include_patterns(), *o.include);
  if (o.exclude) set_list(req.mutable_exclude_patterns(), *o.exclude);
  if (o.include_mime) set_list(req.mutable_include_mime_types(), *o.include_mime);
  if (o.exclude_mime) set_list(req.mutable_exclude_mime_types(), *o.exclude_mime);
  if (o.min_size) req.set_min_size_bytes(*o.min_size);
  if (o.max_size) req.set_max_size_bytes(*o.max_size);
  if (o.enabled) req.set_enabled(*o.enabled);
  if (o.priority) req.set_priority(*o.priority);
  if (o.pipeline_id) req.set_pipeline_id(*o.pipeline_id);
  return req;
}

Result<ingestpb::IngestRule> update_rule(Client& c, const RuleUpdateOptions& o) {
  return c.ingest().UpdateRule(c.call(), update_rule_request(o));
}

// The text confirmation shows the rule ID and the enabled state from the reply, so a disable is
// seen as the service applied it.
Status run_rule_update(const Tree& tree, const RuleUpdateOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto rule = update_rule(*client, o);
  if (!rule) return p.failure(rule.error());
  if (p.json()) {
    p.record_json(*rule);
  } else {
    p.text("Rule '" + rule->rule_id() + "' updated (enabled=" + bool_text(rule->enabled()) + ").\n");
  }
  return {};
}

// Every flag here has no short name. Their defaults only matter after a given-check, because unset
// flags are never sent.
void add_rule_update(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(
      std::make_unique<cli::Command>("update [id]", "Update an Ingest Rule (also use to enable/disable)"));
  cmd.args = cli::exact_args(1);
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& name = f.add_string("name", 0, "", "New rule name");
  const cli::Flag& description = f.add_string("description", 0, "", "New rule description");
  const cli::Flag& include = f.add_string_list("include", 0, {}, "Replace include patterns (empty = clear)");
  const cli::Flag& exclude = f.add_string_list("exclude", 0, {}, "Replace exclude patterns (empty = clear)");
  const cli::Flag& include_mime =
      f.add_string_list("include-mime", 0, {}, "Replace include MIME types (empty = clear)");
  const cli::Flag& exclude_mime =
      f.add_string_list("exclude-mime", 0, {}, "Replace exclude MIME types (empty = clear)");
  const cli::Flag& min_size = f.add_int64("min-size", 0, 0, "Minimum object size in bytes");
  const cli::Flag& max_size = f.add_int64("max-size", 0, 0, "Maximum object size in bytes");
  // Defaults to true, but the value is sent only when the flag was changed. Without --enabled, the
  // rule's state is left as it is, and --enabled=false disables it.
  const cli::Flag& enabled = f.add_bool("enabled", 0, true, "Enable or disable the rule");
  const cli::Flag& priority = f.add_int32("priority", 0, 0, "Rule priority");
  const cli::Flag& pipeline = f.add_string("pipeline", 0, "", "Re-bind to a different pipeline ID");
  // The [=] default captures tree by copy, and each flag is listed by reference so that its parsed
  // value is read when the command runs.
  cmd.run = [=, &bucket, &name, &description, &include, &exclude, &include_mime, &exclude_mime, &min_size,
             &max_size, &enabled, &priority, &pipeline](cli::Command&, const cli::Args& args) {
    // The given_* helpers fill the optional fields from the flags. enabled and priority are set
    // after construction because they need their own changed() check and conversion.
    RuleUpdateOptions o{.rule = {.bucket = bucket.as_string(), .rule_id = args[0]},
                        .name = given_string(name),
                        .description = given_string(description),
                        .include = given_list(include),
                        .exclude = given_list(exclude),
                        .include_mime = given_list(include_mime),
                        .exclude_mime = given_list(exclude_mime),
                        .min_size = given_int(min_size),
                        .max_size = given_int(max_size),
                        .pipeline_id = given_string(pipeline)};
    if (enabled.changed()) o.enabled = enabled.as_bool();
    // The parser has checked the 32-bit range.
    if (priority.changed()) o.priority = static_cast<int32_t>(priority.as_int());
    return run_rule_update(*tree, o);
  };
}

// ---- delete ----

Result<ingestpb::DeleteRuleResponse> delete_rule(Client& c, const RuleRef& o) {
  ingestpb::DeleteRuleRequest req;
  req.set_bucket(o.bucket);
  req.set_rule_id(o.rule_id);
  return c.ingest().DeleteRule(c.call(), req);
}

// The delete reply's content is not used. JSON mode prints a literal empty object, and the text
// names the rule ID from the command line.
Status run_rule_delete(const Tree& tree, const RuleRef& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (auto deleted = delete_rule(*client, o); !deleted) return p.failure(deleted.error());
  p.text(p.json() ? "{}\n" : "Rule '" + o.rule_id + "' deleted.\n");
  return {};
}

// The rule ID is the one required argument.
void add_rule_delete(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("delete [id]", "Delete an Ingest Rule"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args& args) {
    return run_rule_delete(*tree, {.bucket = bucket.as_string(), .rule_id = args[0]});
  };
}

// ---- jobs ----

struct JobListOptions {
  std::string bucket;
  std::string rule_id;      // filter; "" for none
  std::string pipeline_id;  // filter; "" for none
};

// As with rule listing, an empty filter is left off the request.
Result<ingestpb::ListIngestJobsResponse> list_ingest_jobs(Client& c, const JobListOptions& o) {
  ingestpb::ListIngestJobsRequest req;
  req.set_bucket(o.bucket);
  if (!o.rule_id.empty()) req.set_rule_id(o.rule_id);
  if (!o.pipeline_id.empty()) req.set_pipeline_id(o.pipeline_id);
  return c.ingest().ListIngestJobs(c.call(), req);
}

// The job list is printed as the JSON record whatever the output mode.
Status run_ingest_jobs(const Tree& tree, const JobListOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto jobs = list_ingest_jobs(*client, o);
  if (!jobs) return p.failure(jobs.error());
  // Record JSON in every output mode.
  p.record_json(*jobs);
  return {};
}

// Any extra arguments are accepted and ignored.
void add_ingest_jobs(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("jobs", "List all ingest jobs"));
  cmd.args = cli::arbitrary_args();
  const cli::Flag& rule = cmd.flags().add_string("rule", 'r', "", "Filter by rule ID");
  const cli::Flag& pipeline = cmd.flags().add_string("pipeline", 'p', "", "Filter by pipeline ID");
  cmd.run = [tree, &bucket, &rule, &pipeline](cli::Command&, const cli::Args&) {
    return run_ingest_jobs(
        *tree,
        {.bucket = bucket.as_string(), .rule_id = rule.as_string(), .pipeline_id = pipeline.as_string()});
  };
}

// ---- trigger ----

struct TriggerOptions {
  std::string bucket;
  // Unlike the other filters, the source ID is set even when empty. Its comment calls it a path
  // value.
  std::string source_id;         // a path value, sent even when empty
  std::string rule_id;           // "" for none
  std::string source_object_id;  // "" for none
  bool retry_failed = false;
};

// retry_failed is always sent, false unless the flag was given. The rule and the source object are
// set only when they are not empty.
Result<ingestpb::TriggerIngestionResponse> trigger_ingestion(Client& c, const TriggerOptions& o) {
  ingestpb::TriggerIngestionRequest req;
  req.set_bucket(o.bucket);
  req.set_source_id(o.source_id);
  if (!o.rule_id.empty()) req.set_rule_id(o.rule_id);
  if (!o.source_object_id.empty()) req.set_source_object_id(o.source_object_id);
  req.set_retry_failed(o.retry_failed);
  return c.ingest().TriggerIngestion(c.call(), req);
}

// The trigger reply is printed as the JSON record whatever the output mode.
Status run_ingest_trigger(const Tree& tree, const TriggerOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto triggered = trigger_ingestion(*client, o);
  if (!triggered) return p.failure(triggered.error());
  // Record JSON in every output mode.
  p.record_json(*triggered);
  return {};
}

// Reachable both as "trigger" and by its alias "ingest-trigger", under either group name.
void add_ingest_trigger(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("trigger", "Trigger ingestion process manually"));
  cmd.aliases = {"ingest-trigger"};
  cmd.args = cli::arbitrary_args();
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& rule = f.add_string("rule", 'r', "", "Rule ID to trigger");
  const cli::Flag& source = f.add_string("source", 's', "", "Source ID");
  const cli::Flag& source_object = f.add_string("source-object-id", 0, "", "Source object ID to trigger");
  // Off unless given, and it is always copied into the request.
  const cli::Flag& retry_failed =
      f.add_bool("retry-failed", 0, false, "Also retry failed or partial objects");
  cmd.run = [tree, &bucket, &rule, &source, &source_object, &retry_failed](cli::Command&, const cli::Args&) {
    return run_ingest_trigger(*tree, {.bucket = bucket.as_string(),
                                      .source_id = source.as_string(),
                                      .rule_id = rule.as_string(),
                                      .source_object_id = source_object.as_string(),
                                      .retry_failed = retry_failed.as_bool()});
  };
}

// ---- trigger-discovery ----

struct DiscoveryOptions {
  std::string bucket;
  std::string source_id;  // a path value, sent even when empty
  std::string rule_id;    // "" for none
  bool full_sync = false;
};

// full_sync is always sent, as false unless the flag was given. The source ID is set even when
// empty, and the rule only when it is not empty.
Result<ingestpb::TriggerDiscoveryResponse> trigger_discovery(Client& c, const DiscoveryOptions& o) {
  ingestpb::TriggerDiscoveryRequest req;
  req.set_bucket(o.bucket);
  req.set_source_id(o.source_id);
  req.set_full_sync(o.full_sync);
  if (!o.rule_id.empty()) req.set_rule_id(o.rule_id);
  return c.ingest().TriggerDiscovery(c.call(), req);
}

// The discovery reply is printed as the JSON record whatever the output mode.
Status run_ingest_trigger_discovery(const Tree& tree, const DiscoveryOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto triggered = trigger_discovery(*client, o);
  if (!triggered) return p.failure(triggered.error());
  // Record JSON in every output mode.
  p.record_json(*triggered);
  return {};
}

// Accepts any arguments and ignores them. Discovery is scoped only by --source, --rule and
// --bucket.
void add_ingest_trigger_discovery(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd =
      group.add(std::make_unique<cli::Command>("trigger-discovery", "Trigger discovery process manually"));
  cmd.args = cli::arbitrary_args();
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& source = f.add_string("source", 's', "", "Source ID");
  const cli::Flag& rule = f.add_string("rule", 'r', "", "Rule ID to scope discovery");
  const cli::Flag& full_sync = f.add_bool("full-sync", 0, false, "Ignore checkpoint and scan from scratch");
  cmd.run = [tree, &bucket, &source, &rule, &full_sync](cli::Command&, const cli::Args&) {
    return run_ingest_trigger_discovery(*tree, {.bucket = bucket.as_string(),
                                                .source_id = source.as_string(),
                                                .rule_id = rule.as_string(),
                                                .full_sync = full_sync.as_bool()});
  };
}

}  // namespace

// The --bucket flag is persistent, so every subcommand accepts it. add_later receives the group
// and adds the subcommands to it. The flag object belongs to the group's flag set, so the lambda
// keeps a pointer to it rather than a copy, and every subcommand reads the one parsed value.
std::unique_ptr<cli::Command> ingest_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("ingest", "Manage Qorb Ingestion");
  // "rule" is accepted in place of "ingest".
  group->aliases = {"rule"};
  const cli::Flag& bucket = group->persistent_flags().add_string("bucket", 'b', "", "Bucket name");
  group->add_later([tree, bucket = &bucket](cli::Command& g) {
    add_rule_add(g, tree, *bucket);
    add_rule_get(g, tree, *bucket);
    add_rule_list(g, tree, *bucket);
    add_rule_update(g, tree, *bucket);
    add_rule_delete(g, tree, *bucket);
    add_ingest_jobs(g, tree, *bucket);
    add_ingest_trigger(g, tree, *bucket);
    add_ingest_trigger_discovery(g, tree, *bucket);
  });
  return group;
}

}  // namespace rz::qorb
