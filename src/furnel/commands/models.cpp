// furnel models: the platform's hosted models, listed, shown and called.
// These commands print plain text whatever --output says (but list and get,
// whose json and yaml are the models' records), run their one call
// without a deadline, and return failures as they come: the command library
// reports them with the usage text (exit status 1).
#include <string>

#include "core/files.h"
#include "core/follow.h"
#include "core/output.h"
#include "furnel/commands/commands.h"
#include "rpc/call_context.h"

namespace rz::furnel {
namespace {

// Only the raw writer is used: --output changes nothing here.
Printer raw_printer() { return Printer(Format::Table); }
// The same, with the run's standard error for a note.
Printer raw_printer(const Tree& tree) { return Printer(Format::Table, tree.seams.err); }

template <class Reply>
Result<Reply> reply_or_error(const grpc::Status& st, Reply reply) {
  if (!st.ok()) return rpc::status_error(st);
  return reply;
}

struct ModelOptions {
  std::string model;  // <model_name>; empty for list
  std::string text;   // --input, --prompt or --file, per command
};

// ---- list, get ------------------------------------------------------------

Result<pb::ListModelsResponse> list_models(const Client& c) {
  pb::ListModelsResponse resp;
  grpc::Status st =
      c.models()->ListModels(c.context_without_deadline().get(), pb::ListModelsRequest(), &resp);
  return reply_or_error(st, std::move(resp));
}

Value texts(const google::protobuf::RepeatedPtrField<std::string>& items) {
  Value list = Value::list();
  for (const std::string& s : items) list.push_back(s);
  return list;
}

// A model as json and yaml show it, every field under its protocol name in
// both.
Value model_record(const pb::ModelInfo& m) {
  Value performance;  // null when the service sent none
  if (m.has_performance()) {
    const pb::ModelPerformance& perf = m.performance();
    performance = Value::record({{"inference_ms", "inference_ms", perf.inference_ms()},
                                 {"tokens_per_second", "tokens_per_second", perf.tokens_per_second()},
                                 {"throughput", "throughput", perf.throughput()}});
  }
  return Value::record({
      {"id", "id", m.id()},
      {"object", "object", m.object()},
      {"created", "created", m.created()},
      {"owned_by", "owned_by", m.owned_by()},
      {"name", "name", m.name()},
      {"description", "description", m.description()},
      {"family", "family", m.family()},
      {"architecture", "architecture", m.architecture()},
      {"input_modality", "input_modality", m.input_modality()},
      {"output_modality", "output_modality", m.output_modality()},
      {"task", "task", m.task()},
      {"tags", "tags", texts(m.tags())},
      {"category", "category", texts(m.category())},
      {"billing_mode", "billing_mode", m.billing_mode()},
      {"parameters", "parameters", m.parameters()},
      {"context_window", "context_window", m.context_window()},
      {"quantization", "quantization", m.quantization()},
      {"precision", "precision", m.precision()},
      {"languages", "languages", texts(m.languages())},
      {"performance", "performance", std::move(performance)},
      {"use_cases", "use_cases", texts(m.use_cases())},
  });
}

Status run_models_list(Tree& tree) {
  auto client = tree.new_client();
  if (!client) return client.error();
  auto resp = list_models(**client);
  if (!resp) return resp.error();
  if (const Printer p = tree.printer(); p.structured()) {
    Value models = Value::list();
    for (const pb::ModelInfo& m : resp->data()) models.push_back(model_record(m));
    return p.output_success(models);
  }
  std::string text = "Models:\n";
  for (const pb::ModelInfo& m : resp->data()) text += " - " + m.id() + " (" + m.owned_by() + ")\n";
  raw_printer().text(text);
  return {};
}

Result<pb::GetModelResponse> get_model(const Client& c, const ModelOptions& o) {
  pb::GetModelRequest req;
  req.set_model(o.model);
  pb::GetModelResponse resp;
  grpc::Status st = c.models()->GetModel(c.context_without_deadline().get(), req, &resp);
  return reply_or_error(st, std::move(resp));
}

Status run_models_get(Tree& tree, const ModelOptions& o) {
  auto client = tree.new_client();
  if (!client) return client.error();
  auto resp = get_model(**client, o);
  if (!resp) return resp.error();
  if (const Printer p = tree.printer(); p.structured()) return p.output_success(model_record(resp->data()));
  // An absent `data` reads as empty values.
  raw_printer().text("Model: " + resp->data().id() + "\nOwned By: " + resp->data().owned_by() + "\n");
  return {};
}

// ---- chat, infer (streams) -------------------------------------------------

// A stream that failed after a partial line: standard output keeps what
// came, without the closing newline, and the error starts a line of its own
// wherever the two outputs meet (a terminal, `2>&1`, a log of both).
Status failed_after(const Printer& p, const grpc::Status& st, bool line_open) {
  if (line_open) {
    out::pass_open_line();
    p.note("\n");
  }
  return rpc::status_error(st);
}

// Prints each delta's content, then its refusal, as it arrives; the closing
// newline only when the stream ends normally.
Status stream_chat(const Client& c, const ModelOptions& o, const Printer& p) {
  pb::ChatCompletionRequest req;
  req.set_model(o.model);
  pb::ChatMessage* msg = req.add_messages();
  msg->set_role("user");
  msg->mutable_content()->set_string_value("Hello!");
  auto stub = c.models();
  auto ctx = c.context_without_deadline();
  bool line_open = false;
  const auto print = [&](const std::string& piece) {
    if (piece.empty()) return;
    p.output_raw(piece);
    line_open = piece.back() != '\n';
  };
  FollowedStream follow;
  const rpc::StreamEnd end = rpc::read_followed<pb::ChatCompletionChunk>(
      c.followed_call(rpc::method_path<pb::ModelService>("StreamChatCompletion"), *ctx), req, *ctx,
      [&] { return stub->StreamChatCompletion(ctx.get(), req); },
      [&](const pb::ChatCompletionChunk& chunk) {
        for (const pb::ChatChunkChoice& choice : chunk.choices()) {
          if (!choice.has_delta()) continue;
          print(choice.delta().content());
          print(choice.delta().refusal());
        }
        return true;
      });
  if (!end.status.ok()) return failed_after(p, end.status, line_open);
  p.output_raw("\n");
  return {};
}

Status run_models_chat(Tree& tree, const ModelOptions& o) {
  auto client = tree.new_client();
  if (!client) return client.error();
  return stream_chat(**client, o, raw_printer(tree));
}

// Prints every chunk's bytes unchanged; `done` is not trusted to end the
// stream, the service ends it.
Status stream_infer(const Client& c, const ModelOptions& o, const Printer& p) {
  pb::InferRequest req;
  req.set_model(o.model);
  req.set_payload(o.text);
  auto stub = c.models();
  auto ctx = c.context_without_deadline();
  bool line_open = false;
  FollowedStream follow;
  const rpc::StreamEnd end = rpc::read_followed<pb::InferChunk>(
      c.followed_call(rpc::method_path<pb::ModelService>("StreamInfer"), *ctx), req, *ctx,
      [&] { return stub->StreamInfer(ctx.get(), req); },
      [&](const pb::InferChunk& chunk) {
        p.output_raw(chunk.data());
        if (!chunk.data().empty()) line_open = chunk.data().back() != '\n';
        return true;
      });
  if (!end.status.ok()) return failed_after(p, end.status, line_open);
  p.output_raw("\n");
  return {};
}

Status run_models_infer(Tree& tree, const ModelOptions& o) {
  auto client = tree.new_client();
  if (!client) return client.error();
  return stream_infer(**client, o, raw_printer(tree));
}

// ---- embed, transcribe ----------------------------------------------------

Result<pb::EmbedResponse> embed(const Client& c, const ModelOptions& o) {
  pb::EmbedRequest req;
  req.set_model(o.model);
  req.mutable_input()->set_string_value(o.text);
  pb::EmbedResponse resp;
  grpc::Status st = c.models()->Embed(c.context_without_deadline().get(), req, &resp);
  return reply_or_error(st, std::move(resp));
}

Status run_models_embed(Tree& tree, const ModelOptions& o) {
  auto client = tree.new_client();
  if (!client) return client.error();
  auto resp = embed(**client, o);
  if (!resp) return resp.error();
  raw_printer().output_raw("Embeddings received: " + std::to_string(resp->data_size()) + "\n");
  return {};
}

Result<pb::TranscribeResponse> transcribe(const Client& c, const ModelOptions& o, std::string audio) {
  pb::TranscribeRequest req;
  req.set_model(o.model);
  req.set_audio(std::move(audio));
  pb::TranscribeResponse resp;
  grpc::Status st = c.models()->Transcribe(c.context_without_deadline().get(), req, &resp);
  return reply_or_error(st, std::move(resp));
}

Status run_models_transcribe(Tree& tree, const ModelOptions& o) {
  auto client = tree.new_client();
  if (!client) return client.error();
  auto audio = files::read_file(o.text);
  if (!audio) return Error::wrap("failed to read audio file: ", audio.error());
  auto resp = transcribe(**client, o, std::move(*audio));
  if (!resp) return resp.error();
  raw_printer().text("Transcription: " + resp->text() + "\n");
  return {};
}

// ---- declarations ---------------------------------------------------------

using RunModel = Status (*)(Tree&, const ModelOptions&);

// A leaf taking <model_name> and, when `flag` is given, one text flag of its own.
void add_models_leaf(cli::Command& group, const TreePtr& tree, const char* use, const char* short_help,
                     RunModel run, const char* flag = nullptr, const char* def = "", const char* usage = "") {
  auto& cmd = group.add(std::make_unique<cli::Command>(use, short_help));
  cmd.args = cli::exact_args(1);
  const cli::Flag* text = flag ? &cmd.flags().add_string(flag, 0, def, usage) : nullptr;
  cmd.run = [tree, text, run](cli::Command&, const cli::Args& args) {
    return run(*tree, {.model = args[0], .text = text ? text->as_string() : ""});
  };
}

}  // namespace

std::unique_ptr<cli::Command> models_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("models", "Manage and interact with AI models");
  group->aliases = {"model"};

  auto& list = group->add(std::make_unique<cli::Command>("list", "List available models"));
  list.args = cli::arbitrary_args();
  list.run = [tree](cli::Command&, const cli::Args&) { return run_models_list(*tree); };

  add_models_leaf(*group, tree, "get <model_name>", "Get details for a specific model", run_models_get);
  add_models_leaf(*group, tree, "chat <model_name>", "Chat with a model", run_models_chat);
  add_models_leaf(*group, tree, "embed <model_name>", "Get embeddings for a given input", run_models_embed,
                  "input", "test input", "Input text");
  add_models_leaf(*group, tree, "infer <model_name>", "Run inference against a model", run_models_infer,
                  "prompt", "test prompt", "Prompt text");
  add_models_leaf(*group, tree, "transcribe <model_name>", "Send audio file for transcription",
                  run_models_transcribe, "file", "audio.wav", "Audio file");
  return group;
}

}  // namespace rz::furnel
