/*
 * Builds the pipeline and template command groups. Each subcommand's run lambda reads its flags
 * into an options struct, builds a request (update and template list validate theirs before any
 * client exists), makes one call through Client and prints through Printer. Output is the JSON
 * record in JSON mode, and always for the two get commands; otherwise a one-line confirmation or a
 * padded table. parse_pipeline_options turns --options-json text into a string map and words its
 * errors as Go's JSON decoder does.
 */
#include "qorb/commands/pipeline.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qorb/commands/shared.h"
#include "qorb_pipeline.pb.h"

namespace rz::qorb {

namespace pipelinepb = tavri::qorb::pipeline::v1;

namespace {

// The JSON kind of a value as the decoder names it in its type errors.
const char* kind_word(nlohmann::json::parse_event_t event, const nlohmann::json& value) {
  using E = nlohmann::json::parse_event_t;
  // Start events come before their value exists, so a container's kind is taken from the event;
  // for a plain value bool and number are tested and anything left is named string, since both
  // callers keep null away from here.
  if (event == E::object_start) return "object";
  if (event == E::array_start) return "array";
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  return "string";
}

}  // namespace

// Worked examples: {"a":"x","b":null} gives a=x and b empty; {"a":1} fails with 'cannot unmarshal
// number into Go value of type string'; [1] fails naming map[string]string; the text null gives an
// empty map. A syntax error wins over a type error: {"a":1 reports the parse failure although the
// number came first.
Result<std::map<std::string, std::string>> parse_pipeline_options(std::string_view text) {
  std::map<std::string, std::string> options;
  // Empty text is an empty map rather than a syntax error, so --options-json '' clears the options
  // in update.
  if (text.empty()) return options;
  using E = nlohmann::json::parse_event_t;
  // The first value of a wrong type, in document order; reported only once
  // the whole text is known to be JSON.
  std::optional<std::string> type_error;
  // The latest top-level key; each depth-1 value event follows its key event, so this names the
  // entry being filled.
  std::string key;
  auto on_event = [&](int depth, E event, nlohmann::json& value) {
    // Once a type error is found later events change nothing, which keeps the first one in
    // document order.
    if (type_error) return true;
    // At depth 0 only an object or null passes; the top object's own start event falls through and
    // its contents are checked at depth 1.
    if (depth == 0 && (event == E::array_start || (event == E::value && !value.is_null()))) {
      type_error = std::string("json: cannot unmarshal ") + kind_word(event, value) +
                   " into Go value of type map[string]string";
    } else if (depth == 1 && event == E::key) {
      key = value.get<std::string>();
    } else if (depth == 1 && (event == E::object_start || event == E::array_start ||
                              (event == E::value && !value.is_string() && !value.is_null()))) {
      // Nested objects, arrays, numbers and bools inside the top object are refused; events at
      // depth 2 and below match no branch.
      type_error =
          std::string("json: cannot unmarshal ") + kind_word(event, value) + " into Go value of type string";
    } else if (depth == 1 && event == E::value) {
      // null becomes an empty string; a repeated key keeps its last value.
      options[key] = value.is_null() ? "" : value.get<std::string>();
    }
    return true;
  };
  try {
    // The returned document is not used, since the callback already filled options; parse throws
    // parse_error for malformed text or trailing content.
    [[maybe_unused]] const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), on_event);
  } catch (const nlohmann::json::parse_error& e) {
    // Without the library's "[json.exception.parse_error.N] " tag.
    std::string what = e.what();
    // '[json.exception.parse_error.N] rest' becomes 'rest'; a message not starting with the tag is
    // kept whole.
    if (size_t tag = what.find("] "); what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos)
      what.erase(0, tag + 2);
    return Error(what);
  }
  if (type_error) return Error(*type_error);
  return options;
}

namespace {

// ---- pipeline create ----

struct PipelineCreateOptions {  // only what the command line said; rebuilt every run
  std::string bucket;
  std::string name;
  std::string mervane_template;  // sent also when empty
};

Result<pipelinepb::Pipeline> create_pipeline(Client& c, const PipelineCreateOptions& o) {
  pipelinepb::CreatePipelineRequest req;
  req.set_bucket(o.bucket);
  req.set_name(o.name);
  req.set_mervane_template(o.mervane_template);
  return c.pipeline().CreatePipeline(c.call(), req);
}

// The bucket is not checked locally, unlike the object commands: an empty --bucket goes to the
// server as an empty field.
Status run_pipeline_create(const Tree& tree, const PipelineCreateOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto pipeline = create_pipeline(*client, o);
  if (!pipeline) return p.failure(pipeline.error());
  // JSON mode prints the whole created record; text mode prints only the id the server assigned.
  if (p.json()) {
    p.record_json(*pipeline);
  } else {
    p.text("Created pipeline " + pipeline->pipeline_id() + "\n");
  }
  return {};
}

void add_pipeline_create(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("create [name]", "Create a new pipeline"));
  cmd.args = cli::exact_args(1);
  const cli::Flag& mervane = cmd.flags().add_string("mervane", 0, "", "Mervane Template Name");
  cmd.run = [tree, &bucket, &mervane](cli::Command&, const cli::Args& args) {
    return run_pipeline_create(
        *tree, {.bucket = bucket.as_string(), .name = args[0], .mervane_template = mervane.as_string()});
  };
}

// ---- pipeline list ----

Result<pipelinepb::ListPipelinesResponse> list_pipelines(Client& c, const std::string& bucket) {
  pipelinepb::ListPipelinesRequest req;
  req.set_bucket(bucket);
  return c.pipeline().ListPipelines(c.call(), req);
}

// Each row pads id, name and template to 20 columns; with no pipelines the result is the header
// line alone.
std::string pipeline_table(const pipelinepb::ListPipelinesResponse& reply) {
  std::string text = header_row(pad("ID", 20) + " " + pad("NAME", 20) + " " + pad("TEMPLATE", 20) + "\n");
  for (const pipelinepb::Pipeline& p : reply.pipelines())
    text += pad(p.pipeline_id(), 20) + " " + pad(p.name(), 20) + " " + pad(p.mervane_template(), 20) + "\n";
  return text;
}

// As with create, an empty bucket is passed on rather than refused.
Status run_pipeline_list(const Tree& tree, const std::string& bucket) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto pipelines = list_pipelines(*client, bucket);
  if (!pipelines) return p.failure(pipelines.error());
  if (p.json()) {
    p.record_json(*pipelines);
  } else {
    p.text(pipeline_table(*pipelines));
  }
  return {};
}

void add_pipeline_list(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("list", "List pipelines"));
  // Positional words are accepted and ignored.
  cmd.args = cli::arbitrary_args();
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args&) {
    return run_pipeline_list(*tree, bucket.as_string());
  };
}

// ---- pipeline get ----

struct PipelineRef {
  std::string bucket;
  std::string pipeline_id;
};

Result<pipelinepb::Pipeline> get_pipeline(Client& c, const PipelineRef& o) {
  pipelinepb::GetPipelineRequest req;
  req.set_bucket(o.bucket);
  req.set_pipeline_id(o.pipeline_id);
  return c.pipeline().GetPipeline(c.call(), req);
}

Status run_pipeline_get(const Tree& tree, const PipelineRef& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto pipeline = get_pipeline(*client, o);
  if (!pipeline) return p.failure(pipeline.error());
  // Record JSON in every output mode.
  p.record_json(*pipeline);
  return {};
}

void add_pipeline_get(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get [id]", "Get a pipeline"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args& args) {
    return run_pipeline_get(*tree, {.bucket = bucket.as_string(), .pipeline_id = args[0]});
  };
}

// ---- pipeline delete ----

Result<pipelinepb::DeletePipelineResponse> delete_pipeline(Client& c, const PipelineRef& o) {
  pipelinepb::DeletePipelineRequest req;
  req.set_bucket(o.bucket);
  req.set_pipeline_id(o.pipeline_id);
  return c.pipeline().DeletePipeline(c.call(), req);
}

// Only the call's success matters: the response content is dropped and the printed id is the one
// typed.
Status run_pipeline_delete(const Tree& tree, const PipelineRef& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (auto deleted = delete_pipeline(*client, o); !deleted) return p.failure(deleted.error());
  // Json mode prints nothing.
  if (!p.json()) p.text("Deleted pipeline " + o.pipeline_id + "\n");
  return {};
}

void add_pipeline_delete(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("delete [id]", "Delete a pipeline"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args& args) {
    return run_pipeline_delete(*tree, {.bucket = bucket.as_string(), .pipeline_id = args[0]});
  };
}

// ---- pipeline update ----

// Each field is set only when its flag was given, also to "".
struct PipelineUpdateOptions {
  PipelineRef pipeline;
  std::optional<std::string> name;
  std::optional<std::string> mervane_template;
  std::optional<std::string> store_entity_id;
  std::optional<std::string> options_json;  // as typed
};

// The request the options ask for, or why there is none: options that do
// not decode, or nothing to change. Decided before any client exists.
Result<pipelinepb::UpdatePipelineRequest> update_pipeline_request(const PipelineUpdateOptions& o) {
  pipelinepb::UpdatePipelineRequest req;
  req.set_bucket(o.pipeline.bucket);
  req.set_pipeline_id(o.pipeline.pipeline_id);
  // A given flag sets its field even when empty, so --name '' sets the name to an empty string.
  if (o.name) req.set_name(*o.name);
  if (o.mervane_template) req.set_mervane_template(*o.mervane_template);
  if (o.store_entity_id) req.set_store_entity_id(*o.store_entity_id);
  if (o.options_json) {
    // Decoding happens before any call, so {"a":1} fails as 'invalid --options-json: json: cannot
    // unmarshal number into Go value of type string' and no request is made.
    auto options = parse_pipeline_options(*o.options_json);
    if (!options) return Error("invalid --options-json: " + options.error().text());
    // Present even when empty: that clears the options.
    req.mutable_options()->mutable_entries()->insert(options->begin(), options->end());
  }
  // options_json counts whenever present, so --options-json '' alone passes this check and sends
  // an empty map.
  if (!o.options_json && !o.name && !o.mervane_template && !o.store_entity_id) {
    return Error(
        "provide at least one field to update (--name, --mervane, --store-entity-id, --options-json)");
  }
  return req;
}

Result<pipelinepb::Pipeline> update_pipeline(Client& c, const pipelinepb::UpdatePipelineRequest& req) {
  return c.pipeline().UpdatePipeline(c.call(), req);
}

Status run_pipeline_update(const Tree& tree, const PipelineUpdateOptions& o) {
  Printer p = tree.printer();
  // A request that cannot be built is reported through the same printer path as a server error.
  auto req = update_pipeline_request(o);
  if (!req) return p.failure(req.error());
  auto client = tree.new_client();
  auto pipeline = update_pipeline(*client, *req);
  if (!pipeline) return p.failure(pipeline.error());
  if (p.json()) {
    p.record_json(*pipeline);
  } else {
    p.text("Updated pipeline " + pipeline->pipeline_id() + "\n");
  }
  return {};
}

void add_pipeline_update(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = group.add(std::make_unique<cli::Command>("update [id]", "Update a pipeline"));
  cmd.args = cli::exact_args(1);
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& name = f.add_string("name", 0, "", "Updated pipeline name");
  const cli::Flag& mervane = f.add_string("mervane", 0, "", "Updated Mervane template");
  const cli::Flag& store_entity = f.add_string("store-entity-id", 0, "", "Store entity ID to bind");
  const cli::Flag& options_json = f.add_string("options-json", 0, "", "JSON object for pipeline options");
  cmd.run = [tree, &bucket, &name, &mervane, &store_entity, &options_json](cli::Command&,
                                                                           const cli::Args& args) {
    // The presence rule of PipelineUpdateOptions rests on given_string returning a value only for
    // flags present on the command line.
    return run_pipeline_update(*tree, {.pipeline = {.bucket = bucket.as_string(), .pipeline_id = args[0]},
                                       .name = given_string(name),
                                       .mervane_template = given_string(mervane),
                                       .store_entity_id = given_string(store_entity),
                                       .options_json = given_string(options_json)});
  };
}

// ---- template list ----

struct TemplateListOptions {
  std::optional<std::string> category;  // present when given, also empty
  std::optional<std::string> search;
  std::vector<std::string> labels;  // "key=value" items as typed
};

// The request the options ask for; fails on a label that is not key=value.
Result<pipelinepb::ListTemplatesRequest> list_templates_request(const TemplateListOptions& o) {
  pipelinepb::ListTemplatesRequest req;
  // Category and search are set only when given; a given empty value is still set.
  if (o.category) req.set_category(*o.category);
  if (o.search) req.set_search(*o.search);
  auto labels = parse_labels(o.labels);
  // A bad label is returned as parse_labels words it, with no prefix, unlike --options-json.
  if (!labels) return labels.error();
  req.mutable_labels()->insert(labels->begin(), labels->end());
  return req;
}

Result<pipelinepb::ListTemplatesResponse> list_templates(Client& c,
                                                         const pipelinepb::ListTemplatesRequest& req) {
  return c.pipeline().ListTemplates(c.call(), req);
}

// ID padded to 20 and description to 30 columns; no other template field is shown.
std::string template_table(const pipelinepb::ListTemplatesResponse& reply) {
  std::string text = header_row(pad("ID", 20) + " " + pad("DESCRIPTION", 30) + "\n");
  for (const pipelinepb::Template& t : reply.templates())
    text += pad(t.id(), 20) + " " + pad(t.description(), 30) + "\n";
  return text;
}

// The request is built and its labels checked before a client is created, so a bad label fails
// without any call.
Status run_template_list(const Tree& tree, const TemplateListOptions& o) {
  Printer p = tree.printer();
  auto req = list_templates_request(o);
  if (!req) return p.failure(req.error());
  auto client = tree.new_client();
  auto templates = list_templates(*client, *req);
  if (!templates) return p.failure(templates.error());
  if (p.json()) {
    p.record_json(*templates);
  } else {
    p.text(template_table(*templates));
  }
  return {};
}

void add_template_list(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>(
      "list", "List pipeline templates (across all pillars; filter via flags)"));
  // No positional argument is used; any given are ignored.
  cmd.args = cli::arbitrary_args();
  cli::FlagSet& f = cmd.flags();
  const cli::Flag& category =
      f.add_string("category", 0, "", "Filter by category (e.g. embedding, extraction, analytics)");
  const cli::Flag& search = f.add_string("search", 0, "", "Free-text match against name/description");
  // Each --label occurrence adds one item to the list passed on.
  const cli::Flag& label = f.add_string_list("label", 0, {}, "Filter by label (key=value, repeatable)");
  cmd.run = [tree, &category, &search, &label](cli::Command&, const cli::Args&) {
    return run_template_list(
        *tree,
        {.category = given_string(category), .search = given_string(search), .labels = label.as_list()});
  };
}

// ---- template get ----

Result<pipelinepb::Template> get_template(Client& c, const std::string& id) {
  pipelinepb::GetTemplateRequest req;
  req.set_template_id(id);
  return c.pipeline().GetTemplate(c.call(), req);
}

// Templates are looked up by id alone; no bucket is sent.
Status run_template_get(const Tree& tree, const std::string& id) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto found = get_template(*client, id);
  if (!found) return p.failure(found.error());
  // Record JSON in every output mode.
  p.record_json(*found);
  return {};
}

void add_template_get(cli::Command& group, const TreePtr& tree) {
  auto& cmd = group.add(std::make_unique<cli::Command>("get [id]", "Get a specific pipeline template"));
  cmd.args = cli::exact_args(1);
  cmd.run = [tree](cli::Command&, const cli::Args& args) { return run_template_get(*tree, args[0]); };
}

}  // namespace

// The bucket flag is persistent so every subcommand parses it; it is captured by address and
// handed on by reference, so each run lambda reads its value when it runs and the flag must stay
// where the group put it.
std::unique_ptr<cli::Command> pipeline_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("pipeline", "Manage Qorb Data Pipelines");
  const cli::Flag& bucket = group->persistent_flags().add_string("bucket", 'b', "", "Bucket name");
  // The callback receives the group and adds the five subcommands, each bound to the same bucket
  // flag.
  group->add_later([tree, bucket = &bucket](cli::Command& g) {
    add_pipeline_create(g, tree, *bucket);
    add_pipeline_list(g, tree, *bucket);
    add_pipeline_get(g, tree, *bucket);
    add_pipeline_delete(g, tree, *bucket);
    add_pipeline_update(g, tree, *bucket);
  });
  return group;
}

// Neither template subcommand receives the bucket flag, so -b parses but changes no request.
std::unique_ptr<cli::Command> template_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("template", "Manage Qorb Pipeline Templates");
  // Shown in help; templates belong to the platform, not to a bucket.
  group->persistent_flags().add_string("bucket", 'b', "", "Bucket name");
  group->add_later([tree](cli::Command& g) {
    add_template_list(g, tree);
    add_template_get(g, tree);
  });
  return group;
}

}  // namespace rz::qorb
