// furnel models: the platform's hosted models, listed, shown and called.
// These commands print plain text whatever --output says, run their one call
// without a deadline, and return failures as they come: the command library
// reports them with the usage text (exit status 1).
#include <string>

#include "core/files.h"
#include "core/output.h"
#include "furnel/commands/commands.h"
#include "rpc/call_context.h"

namespace rz::furnel {
namespace {

using Run = std::function<Status(const Client& c, const std::string& model)>;

// Opens the client and hands it to `call`; the connection closes when the
// handler returns, on every path.
Status with_client(Tree& tree, const std::string& model, const Run& call) {
  auto client = tree.new_client();
  if (!client) return client.error();
  return call(**client, model);
}

Status check(const grpc::Status& st) {
  if (!st.ok()) return rpc::status_error(st);
  return {};
}

Status list_models(const Client& c, const std::string&) {
  pb::ListModelsResponse resp;
  if (auto e =
          check(c.models()->ListModels(c.context_without_deadline().get(), pb::ListModelsRequest(), &resp)))
    return e;
  std::string text = "Models:\n";
  for (const pb::ModelInfo& m : resp.data()) text += " - " + m.id() + " (" + m.owned_by() + ")\n";
  out::write(text);
  return {};
}

Status get_model(const Client& c, const std::string& model) {
  pb::GetModelRequest req;
  req.set_model(model);
  pb::GetModelResponse resp;
  if (auto e = check(c.models()->GetModel(c.context_without_deadline().get(), req, &resp))) return e;
  // An absent `data` reads as empty values.
  out::write("Model: " + resp.data().id() + "\nOwned By: " + resp.data().owned_by() + "\n");
  return {};
}

Status chat(const Client& c, const std::string& model) {
  pb::ChatCompletionRequest req;
  req.set_model(model);
  pb::ChatMessage* msg = req.add_messages();
  msg->set_role("user");
  msg->mutable_content()->set_string_value("Hello!");
  auto stub = c.models();
  auto ctx = c.context_without_deadline();
  auto reader = stub->StreamChatCompletion(ctx.get(), req);
  pb::ChatCompletionChunk chunk;
  while (reader->Read(&chunk)) {
    for (const pb::ChatChunkChoice& choice : chunk.choices()) {
      if (!choice.has_delta()) continue;
      out::write(choice.delta().content());
      out::write(choice.delta().refusal());
    }
  }
  if (auto e = check(reader->Finish())) return e;
  out::write("\n");
  return {};
}

Status embed(const Client& c, const std::string& model, const std::string& input) {
  pb::EmbedRequest req;
  req.set_model(model);
  req.mutable_input()->set_string_value(input);
  pb::EmbedResponse resp;
  if (auto e = check(c.models()->Embed(c.context_without_deadline().get(), req, &resp))) return e;
  out::write("Embeddings received: " + std::to_string(resp.data_size()) + "\n");
  return {};
}

Status infer(const Client& c, const std::string& model, const std::string& prompt) {
  pb::InferRequest req;
  req.set_model(model);
  req.set_payload(prompt);
  auto stub = c.models();
  auto ctx = c.context_without_deadline();
  auto reader = stub->StreamInfer(ctx.get(), req);
  pb::InferChunk chunk;
  // `done` is not trusted to end the stream: the service ends it.
  while (reader->Read(&chunk)) out::write(chunk.data());
  if (auto e = check(reader->Finish())) return e;
  out::write("\n");
  return {};
}

Status transcribe(const Client& c, const std::string& model, const std::string& file) {
  auto audio = files::read_file(file);
  if (!audio) return Error::wrap("failed to read audio file: ", audio.error());
  pb::TranscribeRequest req;
  req.set_model(model);
  req.set_audio(std::move(*audio));
  pb::TranscribeResponse resp;
  if (auto e = check(c.models()->Transcribe(c.context_without_deadline().get(), req, &resp))) return e;
  out::write("Transcription: " + resp.text() + "\n");
  return {};
}

cli::Command& add_leaf(cli::Command& group, const char* use, const char* short_help, cli::ArgCheck args) {
  auto& cmd = group.add(std::make_unique<cli::Command>(use, short_help));
  cmd.args = std::move(args);
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> models_command(const TreePtr& tree) {
  auto group = std::make_unique<cli::Command>("models", "Manage and interact with AI models");
  group->aliases = {"model"};

  add_leaf(*group, "list", "List available models", cli::arbitrary_args()).run =
      [tree](cli::Command&, const cli::Args&) { return with_client(*tree, "", list_models); };
  add_leaf(*group, "get <model_name>", "Get details for a specific model", cli::exact_args(1)).run =
      [tree](cli::Command&, const cli::Args& args) { return with_client(*tree, args[0], get_model); };
  add_leaf(*group, "chat <model_name>", "Chat with a model", cli::exact_args(1)).run =
      [tree](cli::Command&, const cli::Args& args) { return with_client(*tree, args[0], chat); };

  auto& embed_cmd =
      add_leaf(*group, "embed <model_name>", "Get embeddings for a given input", cli::exact_args(1));
  const cli::Flag& input = embed_cmd.flags().add_string("input", 0, "test input", "Input text");
  embed_cmd.run = [tree, &input](cli::Command&, const cli::Args& args) {
    return with_client(*tree, args[0], [text = input.as_string()](const Client& c, const std::string& m) {
      return embed(c, m, text);
    });
  };

  auto& infer_cmd =
      add_leaf(*group, "infer <model_name>", "Run inference against a model", cli::exact_args(1));
  const cli::Flag& prompt = infer_cmd.flags().add_string("prompt", 0, "test prompt", "Prompt text");
  infer_cmd.run = [tree, &prompt](cli::Command&, const cli::Args& args) {
    return with_client(*tree, args[0], [text = prompt.as_string()](const Client& c, const std::string& m) {
      return infer(c, m, text);
    });
  };

  auto& transcribe_cmd =
      add_leaf(*group, "transcribe <model_name>", "Send audio file for transcription", cli::exact_args(1));
  const cli::Flag& file = transcribe_cmd.flags().add_string("file", 0, "audio.wav", "Audio file");
  transcribe_cmd.run = [tree, &file](cli::Command&, const cli::Args& args) {
    return with_client(*tree, args[0], [path = file.as_string()](const Client& c, const std::string& m) {
      return transcribe(c, m, path);
    });
  };
  return group;
}

}  // namespace rz::furnel
