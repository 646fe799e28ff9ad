/*
 * Builds the vector command tree: a templates leaf, collection and store subgroups, a standalone
 * search command, and the distance-metric parser used by add-manual. Each leaf's run closure
 * copies its flags into an options struct. The matching run_ function then takes a Printer and a
 * fresh client from the Tree, checks what it can before calling, fills a request in a builder
 * function, and calls the vector service through c.vector(). Results print either as a JSON record
 * or through a text renderer; some leaves print the text form in every mode. Store create alone
 * polls, against one deadline read from the Tree's clock.
 */
#include "qorb/commands/vector.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/value_text.h"
#include "core/text.h"
#include "qorb/commands/shared.h"

namespace rz::qorb {

namespace vpb = tavri::qorb::vector::v1;

namespace {

// Store creation: the configuration call and every poll share one fixed
// budget, whatever --timeout says; provisioning outlasts an ordinary call.
constexpr std::chrono::minutes kProvisionBudget{2};
// Thirty polls two seconds apart sleep for up to 60 seconds in all, which leaves the rest of the
// two-minute budget for the calls themselves.
constexpr int kProvisionPolls = 30;
constexpr std::chrono::seconds kPollInterval{2};

// ---- search ----

struct SearchOptions {
  std::string query;
  std::string bucket;
  std::string collection;
  // These defaults match the --top-k and --min-score flag defaults; a zero min_score is still set
  // on the request.
  int32_t top_k = 10;
  float min_score = 0;
};

// Bucket, text, top_k and min_score are always set. The collection name is set only when
// non-empty, so an empty --collection leaves the field unset rather than empty.
Result<vpb::SearchResponse> search(Client& c, const SearchOptions& o) {
  vpb::SearchRequest req;
  req.set_bucket(o.bucket);
  req.set_text(o.query);
  req.set_top_k(o.top_k);
  req.set_min_score(o.min_score);
  if (!o.collection.empty()) req.set_collection_name(o.collection);
  return c.vector().Search(c.call(), req);
}

// One form in every output mode.
Status run_search(const Tree& tree, const SearchOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto resp = search(*client, o);
  if (!resp) return p.failure(resp.error());
  // search_text is given the query and limits along with the reply, and its text is printed even
  // under -o json.
  p.text(search_text(o.query, o.top_k, o.min_score, *resp));
  return {};
}

// ---- vector templates ----

struct TemplatesOptions {
  std::string bucket;
  std::optional<std::string> search;  // only when given, even empty
  std::vector<std::string> labels;    // "key=value" items as typed
};

// Search is set only when the flag was given, so an empty --search still reaches the request while
// an absent one does not. The labels arrive already parsed and fill the request's label map.
Result<vpb::ListTemplatesResponse> list_templates(Client& c, const TemplatesOptions& o,
                                                  const std::map<std::string, std::string>& labels) {
  vpb::ListTemplatesRequest req;
  req.set_bucket(o.bucket);
  if (o.search) req.set_search(*o.search);
  req.mutable_labels()->insert(labels.begin(), labels.end());
  return c.vector().ListTemplates(c.call(), req);
}

Status run_templates(const Tree& tree, const TemplatesOptions& o) {
  Printer p = tree.printer();
  // Labels are checked before any client exists, so a malformed item fails without a call.
  auto labels = parse_labels(o.labels);
  if (!labels) return p.failure(labels.error());
  auto client = tree.new_client();
  auto resp = list_templates(*client, o, *labels);
  if (!resp) return p.failure(resp.error());
  if (p.json()) {
    p.record_json(*resp);
    return {};
  }
  p.text(templates_text(*resp));
  return {};
}

// ---- vector collection add / add-manual ----

struct CollectionAddOptions {
  std::string bucket;
  std::string name;
  std::string description;
  std::string template_id;
};

// Every field is set even when empty; an empty --description is sent as an empty string.
Result<vpb::Collection> add_pipeline_collection(Client& c, const CollectionAddOptions& o) {
  vpb::AddVectorPipelineRequest req;
  req.set_bucket(o.bucket);
  req.set_name(o.name);
  req.set_description(o.description);
  req.set_template_id(o.template_id);
  return c.vector().AddVectorPipeline(c.call(), req);
}

Status run_collection_add(const Tree& tree, const CollectionAddOptions& o) {
  Printer p = tree.printer();
  // An empty --template stops the command before any client or call. failure_line is handed the
  // whole line, including its "Error: " prefix and newline.
  if (o.template_id.empty())
    return p.failure_line("Error: --template is required (the Mervane template ID)\n");
  auto client = tree.new_client();
  auto col = add_pipeline_collection(*client, o);
  if (!col) return p.failure(col.error());
  if (p.json()) {
    p.record_json(*col);
  } else {
    p.text(collection_added_text(*col));
  }
  return {};
}

struct CollectionAddManualOptions {
  std::string bucket;
  std::string name;
  std::string description;
  // 1536 matches the --dimensions flag default.
  int32_t dimensions = 1536;
  std::string metric;  // as typed
  std::string embed_model;
};

Result<vpb::Collection> add_manual_collection(Client& c, const CollectionAddManualOptions& o,
                                              vpb::DistanceMetric metric) {
  vpb::AddVectorCollectionRequest req;
  req.set_bucket(o.bucket);
  req.set_name(o.name);
  req.set_description(o.description);
  req.set_dimensions(o.dimensions);
  req.set_distance_metric(metric);
  req.set_embed_model(o.embed_model);
  return c.vector().AddVectorCollection(c.call(), req);
}

Status run_collection_add_manual(const Tree& tree, const CollectionAddManualOptions& o) {
  Printer p = tree.printer();
  // The metric text is parsed before the client is made, so an unknown word fails without a call.
  auto metric = parse_distance_metric(o.metric);
  if (!metric) return p.failure(metric.error());
  auto client = tree.new_client();
  auto col = add_manual_collection(*client, o, *metric);
  if (!col) return p.failure(col.error());
  if (p.json()) {
    p.record_json(*col);
  } else {
    p.text(collection_added_text(*col));
  }
  return {};
}

// ---- vector collection get / list / delete ----

struct CollectionOptions {
  std::string bucket;
  std::string collection_id;  // empty for list
};

Result<vpb::Collection> get_collection(Client& c, const CollectionOptions& o) {
  vpb::GetCollectionRequest req;
  req.set_bucket(o.bucket);
  req.set_collection_id(o.collection_id);
  return c.vector().GetCollection(c.call(), req);
}

// One form in every output mode.
Status run_collection_get(const Tree& tree, const CollectionOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto col = get_collection(*client, o);
  if (!col) return p.failure(col.error());
  // Collection get prints its text renderer's output in json mode too.
  p.text(collection_text(*col));
  return {};
}

Result<vpb::ListCollectionsResponse> list_collections(Client& c, const CollectionOptions& o) {
  vpb::ListCollectionsRequest req;
  req.set_bucket(o.bucket);
  return c.vector().ListCollections(c.call(), req);
}

// One form in every output mode.
Status run_collection_list(const Tree& tree, const CollectionOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto resp = list_collections(*client, o);
  if (!resp) return p.failure(resp.error());
  // Like get, list prints the text form in every mode.
  p.text(collection_list_text(*resp));
  return {};
}

Result<vpb::DeleteCollectionResponse> delete_collection(Client& c, const CollectionOptions& o) {
  vpb::DeleteCollectionRequest req;
  req.set_bucket(o.bucket);
  req.set_collection_id(o.collection_id);
  return c.vector().DeleteCollection(c.call(), req);
}

Status run_collection_delete(const Tree& tree, const CollectionOptions& o) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  // The delete reply's contents are not used; only success or failure matters.
  if (auto resp = delete_collection(*client, o); !resp) return p.failure(resp.error());
  // Json mode prints an empty object in place of the reply.
  p.text(p.json() ? "{}\n" : "Collection '" + o.collection_id + "' deleted.\n");
  return {};
}

// ---- vector store create ----

struct StoreCreateOptions {
  std::string bucket;
  std::string mode;
};

// Gives the client's calls what is left until `ends` on the tree's clock,
// so a test clock moved by test sleeps runs the budget out as real time
// would.
void budget_until(const Tree& tree, Client& c, Seams::Clock::time_point ends) {
  // Example: with ends 120 s after the start, a test clock advanced by 40 s of poll sleeps leaves
  // the next call a budget of 80 s.
  c.set_budget(ends - tree.seams.now());
}

Result<vpb::Engine> configure_engine(Client& c, const StoreCreateOptions& o) {
  vpb::ConfigureEngineRequest req;
  req.set_bucket(o.bucket);
  req.set_mode(o.mode);
  return c.vector().ConfigureEngine(c.call(), req);
}

Result<vpb::Engine> get_engine(Client& c, const std::string& bucket) {
  vpb::GetEngineRequest req;
  req.set_bucket(bucket);
  return c.vector().GetEngine(c.call(), req);
}

// Polls until the store names its database, at most kProvisionPolls times,
// sleeping after every poll that did not end the wait. Gives the last
// poll's outcome: a reply without a database name is not a failure, since
// provisioning may still be under way.
Result<vpb::Engine> wait_for_database(const Tree& tree, Client& c, const std::string& bucket,
                                      Seams::Clock::time_point ends) {
  // The loop body runs at least once because kProvisionPolls is positive, so last is always set
  // when the function returns.
  std::optional<Result<vpb::Engine>> last;
  for (int poll = 0; poll < kProvisionPolls; ++poll) {
    budget_until(tree, c, ends);
    last.emplace(get_engine(c, bucket));
    // A failed poll does not end the wait; only a successful reply with a non-empty database name
    // does. An error is returned only if the final poll fails, so a poll error followed by a reply
    // that names the database still succeeds.
    if (last->ok() && !(*last)->lumbra_db_name().empty()) break;
    tree.seams.sleep(kPollInterval);
  }
  // After 30 replies without a name, the last reply is returned as a success and printed as it
  // stands.
  return std::move(*last);
}

Status run_store_create(const Tree& tree, const StoreCreateOptions& o) {
  Printer p = tree.printer();
  // Store create is the only leaf here that refuses an empty bucket, and it does so before any
  // client or call.
  if (o.bucket.empty())
    return p.failure_on_stdout("Error: --bucket is required\n", "Error: --bucket is required");
  auto client = tree.new_client();
  // The deadline is fixed once, before configuring, so the configure call and every later poll
  // draw on the same two minutes.
  const Seams::Clock::time_point ends = tree.seams.now() + kProvisionBudget;
  budget_until(tree, *client, ends);
  // A failed configure call ends the command before any polling.
  if (auto configured = configure_engine(*client, o); !configured) return p.failure(configured.error());
  // The progress line is left out in json mode, so stdout holds only the final record.
  if (!p.json())
    p.text("Waiting for Vector Store provisioning to complete on bucket '" + o.bucket + "'...\n");
  auto engine = wait_for_database(tree, *client, o.bucket, ends);
  if (!engine) return p.failure(engine.error());
  if (p.json()) {
    p.record_json(*engine);
    return {};
  }
  p.text(store_created_text(*engine));
  return {};
}

// ---- vector store get / delete / list-instances ----

Status run_store_get(const Tree& tree, const std::string& bucket) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto engine = get_engine(*client, bucket);
  if (!engine) return p.failure(engine.error());
  if (p.json()) {
    p.record_json(*engine);
    return {};
  }
  p.text(store_text(*engine));
  return {};
}

Result<vpb::DeleteEngineResponse> delete_engine(Client& c, const std::string& bucket) {
  vpb::DeleteEngineRequest req;
  req.set_bucket(bucket);
  // Always sends delete_database as false.
  req.set_delete_database(false);
  return c.vector().DeleteEngine(c.call(), req);
}

Status run_store_delete(const Tree& tree, const std::string& bucket) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  if (auto resp = delete_engine(*client, bucket); !resp) return p.failure(resp.error());
  p.text(p.json() ? "{}\n" : "Vector Store for bucket '" + bucket + "' deleted.\n");
  return {};
}

Result<vpb::ListLumbraInstancesResponse> list_lumbra_instances(Client& c) {
  return c.vector().ListLumbraInstances(c.call(), vpb::ListLumbraInstancesRequest());
}

// One form in every output mode; the group's bucket is not read.
Status run_store_list_instances(const Tree& tree) {
  Printer p = tree.printer();
  auto client = tree.new_client();
  auto resp = list_lumbra_instances(*client);
  if (!resp) return p.failure(resp.error());
  p.text(instances_text(*resp));
  return {};
}

// ---- declarations ----

cli::Command& add_leaf(cli::Command& group, std::string use, std::string short_text, cli::ArgCheck args) {
  // Returns the command now held by the group, so callers can add flags and a run closure to it.
  auto& cmd = group.add(std::make_unique<cli::Command>(std::move(use), std::move(short_text)));
  cmd.args = std::move(args);
  return cmd;
}

void add_vector_templates(cli::Command& group, const TreePtr& tree) {
  auto& cmd = add_leaf(group, "templates", "List Mervane templates compatible with the Vector pillar",
                       cli::arbitrary_args());
  cmd.long_help =
      "Calls vector.ListTemplates \u2014 server pins category=embedding and\n"
      "enriches each template with vector-relevant metadata. Narrow with\n"
      "--search or --label.";
  // The run closure below captures these flags by reference; each belongs to this command's flag
  // set.
  const cli::Flag& bucket =
      cmd.flags().add_string("bucket", 'b', "", "Bucket (path-required by REST route; server-ignored)");
  const cli::Flag& search =
      cmd.flags().add_string("search", '\0', "", "Free-text match against name/description");
  const cli::Flag& label =
      cmd.flags().add_string_list("label", '\0', {}, "Filter by label (key=value, repeatable)");
  // changed() tells a typed empty --search apart from an absent one, so only a typed one yields a
  // present optional.
  cmd.run = [tree, &bucket, &search, &label](cli::Command&, const cli::Args&) {
    return run_templates(*tree,
                         {.bucket = bucket.as_string(),
                          .search = search.changed() ? std::optional(search.as_string()) : std::nullopt,
                          .labels = label.as_list()});
  };
}

void add_collection_add(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd =
      add_leaf(group, "add [name]", "Add a pipeline-mode collection (template-driven)", cli::exact_args(1));
  const cli::Flag& description = cmd.flags().add_string("description", 'd', "", "Description");
  const cli::Flag& template_id =
      cmd.flags().add_string("template", 't', "", "Mervane template ID (required)");
  cmd.run = [tree, &bucket, &description, &template_id](cli::Command&, const cli::Args& args) {
    // args[0] exists because exact_args(1) rejects any other count before run is reached.
    return run_collection_add(*tree, {.bucket = bucket.as_string(),
                                      .name = args[0],
                                      .description = description.as_string(),
                                      .template_id = template_id.as_string()});
  };
}

void add_collection_add_manual(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = add_leaf(group, "add-manual [name]", "Add a manual-mode collection (caller-managed schema)",
                       cli::exact_args(1));
  const cli::Flag& description = cmd.flags().add_string("description", 'd', "", "Description");
  const cli::Flag& dimensions = cmd.flags().add_int32("dimensions", '\0', 1536, "Vector dimensions");
  const cli::Flag& metric = cmd.flags().add_string(
      "metric", '\0', "cosine", "Distance metric (cosine | euclidean | dot_product | hamming | jaccard)");
  const cli::Flag& embed_model =
      cmd.flags().add_string("embed-model", '\0', "", "Embed model identifier (e.g. jina-embeddings-v4)");
  cmd.run = [tree, &bucket, &description, &dimensions, &metric, &embed_model](cli::Command&,
                                                                              const cli::Args& args) {
    return run_collection_add_manual(*tree, {.bucket = bucket.as_string(),
                                             .name = args[0],
                                             .description = description.as_string(),
                                             .dimensions = static_cast<int32_t>(dimensions.as_int()),
                                             .metric = metric.as_string(),
                                             .embed_model = embed_model.as_string()});
  };
}

void add_collection_get(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = add_leaf(group, "get [id]", "Get Vector Collection details", cli::exact_args(1));
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args& args) {
    return run_collection_get(*tree, {.bucket = bucket.as_string(), .collection_id = args[0]});
  };
}

void add_collection_list(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = add_leaf(group, "list", "List Vector Collections in a bucket", cli::arbitrary_args());
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args&) {
    return run_collection_list(*tree, {.bucket = bucket.as_string()});
  };
}

void add_collection_delete(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = add_leaf(group, "delete [id]", "Delete a Vector Collection", cli::exact_args(1));
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args& args) {
    return run_collection_delete(*tree, {.bucket = bucket.as_string(), .collection_id = args[0]});
  };
}

std::unique_ptr<cli::Command> collection_group(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("collection", "Manage Qorb Vector Collections");
  // The group's persistent bucket flag is handed to each leaf by reference, so the leaves declare
  // no -b of their own.
  const cli::Flag& bucket = group->persistent_flags().add_string("bucket", 'b', "", "Bucket name");
  // The leaves are built inside this callback rather than here, and each one receives the same
  // bucket flag.
  group->add_later([tree, bucket = &bucket](cli::Command& g) {
    add_collection_add(g, tree, *bucket);
    add_collection_add_manual(g, tree, *bucket);
    add_collection_get(g, tree, *bucket);
    add_collection_list(g, tree, *bucket);
    add_collection_delete(g, tree, *bucket);
  });
  return group;
}

void add_store_create(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = add_leaf(group, "create", "Create a Vector Store for a bucket", cli::arbitrary_args());
  const cli::Flag& mode = cmd.flags().add_string("mode", 'm', "auto", "Vector store mode (auto/external)");
  cmd.run = [tree, &bucket, &mode](cli::Command&, const cli::Args&) {
    return run_store_create(*tree, {.bucket = bucket.as_string(), .mode = mode.as_string()});
  };
}

void add_store_get(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = add_leaf(group, "get", "Get Vector Store configuration", cli::arbitrary_args());
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args&) {
    return run_store_get(*tree, bucket.as_string());
  };
}

void add_store_delete(cli::Command& group, const TreePtr& tree, const cli::Flag& bucket) {
  auto& cmd = add_leaf(group, "delete", "Delete Vector Store configuration", cli::arbitrary_args());
  cmd.run = [tree, &bucket](cli::Command&, const cli::Args&) {
    return run_store_delete(*tree, bucket.as_string());
  };
}

void add_store_list_instances(cli::Command& group, const TreePtr& tree) {
  auto& cmd = add_leaf(group, "list-instances", "List Lumbra Instances", cli::arbitrary_args());
  // list-instances is given no bucket flag and sends no bucket.
  cmd.run = [tree](cli::Command&, const cli::Args&) { return run_store_list_instances(*tree); };
}

std::unique_ptr<cli::Command> store_group(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("store", "Manage Qorb Vector Stores");
  const cli::Flag& bucket = group->persistent_flags().add_string("bucket", 'b', "", "Bucket name");
  group->add_later([tree, bucket = &bucket](cli::Command& g) {
    add_store_create(g, tree, *bucket);
    add_store_get(g, tree, *bucket);
    add_store_delete(g, tree, *bucket);
    add_store_list_instances(g, tree);
  });
  return group;
}

}  // namespace

// The text is trimmed and lower-cased before matching, so " L2 " gives EUCLIDEAN, and empty or
// blank text falls back to cosine, the same as the flag's default. The error message quotes the
// text as typed, untrimmed.
Result<vpb::DistanceMetric> parse_distance_metric(std::string_view text) {
  const std::string name = text::to_lower(text::trim_space(text));
  if (name.empty() || name == "cosine") return vpb::DISTANCE_METRIC_COSINE;
  if (name == "euclidean" || name == "l2") return vpb::DISTANCE_METRIC_EUCLIDEAN;
  if (name == "dot_product" || name == "dot" || name == "ip") return vpb::DISTANCE_METRIC_DOT_PRODUCT;
  if (name == "hamming") return vpb::DISTANCE_METRIC_HAMMING;
  if (name == "jaccard") return vpb::DISTANCE_METRIC_JACCARD;
  return Error("unknown distance metric " + cli::value_text::quote(text) +
               " (want cosine | euclidean | dot_product | hamming | jaccard)");
}

// search is built apart from vector_command's group and declares its own bucket flag.
std::unique_ptr<cli::Command> search_command(const TreePtr& tree) {
  auto cmd = std::make_unique<cli::Command>("search [query]", "Perform a Vector Search");
  cmd->args = cli::exact_args(1);
  const cli::Flag& bucket = cmd->flags().add_string("bucket", 'b', "", "Bucket name");
  const cli::Flag& collection = cmd->flags().add_string("collection", 'c', "", "Collection name");
  const cli::Flag& top_k = cmd->flags().add_int32("top-k", 'k', 10, "Max results to return (top_k)");
  const cli::Flag& min_score = cmd->flags().add_float32("min-score", 's', 0, "Minimum score threshold");
  cmd->run = [tree, &bucket, &collection, &top_k, &min_score](cli::Command&, const cli::Args& args) {
    return run_search(*tree, {.query = args[0],
                              .bucket = bucket.as_string(),
                              .collection = collection.as_string(),
                              .top_k = static_cast<int32_t>(top_k.as_int()),
                              .min_score = min_score.as_float()});
  };
  return cmd;
}

// The templates leaf declares its own -b on the leaf, while the two subgroups declare theirs as
// persistent flags.
std::unique_ptr<cli::Command> vector_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>(
      "vector", "Manage Qorb Vector pillar (store, collection, templates, search)");
  add_vector_templates(*group, tree);
  group->add(collection_group(tree));
  group->add(store_group(tree));
  return group;
}

}  // namespace rz::qorb
