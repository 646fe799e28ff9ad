// invoke: call an app once, read its streamed answer and print it.
#include <string>
#include <string_view>

#include "core/json_render.h"
#include "core/terminal.h"
#include "furnel/code_source.h"
#include "furnel/commands/commands.h"
#include "rpc/call_context.h"

namespace rz::furnel {
namespace {

// Options gathered from the command line for one invocation; a timeout_ms of 0 is sent as is and,
// per the flag's help text, leaves the app's default in place.
struct InvokeOptions {
  AppRef app;
  std::string payload;
  std::string payload_file;
  int64_t timeout_ms = 0;
};

// What the stream said, assembled.
struct InvokeResult {
  int32_t status_code = 0;
  std::string execution_id;
  std::string body;
  std::optional<pb::InvokeTrailer> trailer;
};

// Sends one Invoke request and drains the whole reply stream before returning, so nothing is
// printed until the stream ends; if Finish reports a failure, any head, body or trailer that
// already arrived is dropped and only the error comes back.
Result<InvokeResult> invoke_app(Client& c, const AppRef& app, std::string payload, int64_t timeout_ms) {
  pb::InvokeRequest req;
  req.set_organization_name(resolve_org(c.config(), app.org));
  req.set_app_name(app.name);
  req.set_body(std::move(payload));
  req.set_timeout_ms(timeout_ms);
  auto ctx = c.new_context();
  auto reader = c.furnel().Invoke(ctx.get(), req);
  InvokeResult r;
  pb::InvokeResponse msg;
  // Frames may come in any order and any number: each head or trailer replaces the one before, so
  // for head(100), trailer(1), head(201), trailer(7) the result holds 201 and 7ms, while chunks
  // are joined in arrival order.
  while (reader->Read(&msg)) {
    if (msg.has_head()) {
      r.status_code = msg.head().status_code();
      r.execution_id = msg.head().execution_id();
    } else if (msg.payload_case() == pb::InvokeResponse::kChunk && !msg.chunk().empty()) {
      r.body += msg.chunk();
    } else if (msg.has_trailer()) {
      r.trailer = msg.trailer();
    }
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return rpc::status_error(st);
  return r;
}

// JSON's four white-space characters, which is what the body's parser skips.
std::string_view trim_json_space(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // For example, " {} \n" gives b = 1 and a last non-space index of 2, so substr(1, 2) is "{}".
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Valid JSON laid out with `indent` per level and `prefix` before every line
// after the first; strings, numbers and key order as written. Trailing white
// space after the value is kept.
std::string reindent_json(std::string_view body, std::string_view prefix, std::string_view indent) {
  std::string out;
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return out;
  // end is one past the value's last character; the loop stops there, and white space beyond it is
  // appended unchanged at the end.
  const size_t end = body.find_last_not_of(" \t\r\n") + 1;
  int depth = 0;
  bool open_pending = false;  // just after '{' or '[': the next value goes on a new line
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (int d = 0; d < depth; ++d) out += indent;
  };
  for (; i < end; ++i) {
    const char c = body[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // A container's indentation starts lazily with its first member: for [3, 1.50] the '[' only
    // sets open_pending, then '3' raises depth to 1 and starts a line, giving "[\n  3,\n  1.50\n]"
    // with an empty prefix and a two-space indent.
    if (open_pending && c != ']' && c != '}') {
      open_pending = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < end && body[j] != '"') j += body[j] == '\\' ? 2 : 1;
        out.append(body.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        out += c;
        open_pending = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (open_pending) {
          open_pending = false;  // an empty object or array stays on one line
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  out.append(body.substr(end));
  return out;
}

// The "Result:" block of the table form.
std::string render_invoke_body(const std::string& body) {
  std::string_view trimmed = trim_json_space(body);
  std::string out = "\n  Result:\n";
  // A null body is shown as an empty object and then takes the object path below.
  if (trimmed == "null") trimmed = "{}";
  // Objects go through json::rerender, which the tests show sorting keys and keeping large
  // integers exact, with colour when the terminal allows it; each rendered line is indented four
  // spaces.
  if (trimmed.starts_with('{')) {
    if (auto rendered = json::rerender(trimmed, {.colors = term::colors_enabled()})) {
      for (size_t start = 0; start < rendered->size();) {
        size_t nl = rendered->find('\n', start);
        out += "    " + rendered->substr(start, nl - start) + "\n";
        start = nl + 1;
      }
      return out;
    }
  }
  // Other valid JSON, such as an array or a string, keeps its order and number spelling through
  // reindent_json, and anything that does not parse, like {oops, is printed verbatim.
  if (json::rerender(trimmed)) return out + "    " + reindent_json(body, "    ", "  ") + "\n";
  return out + "    " + body + "\n";
}

Status run_invoke(Tree& tree, const InvokeOptions& o) {
  Printer p = tree.printer();
  // The payload is read before any client is made, so an unreadable --payload-file fails without a
  // call.
  auto payload = read_payload(o.payload, o.payload_file);
  if (!payload) return p.output_error(payload.error());
  auto client = tree.new_client();
  if (!client) return p.output_error(client.error());
  auto r = invoke_app(**client, o.app, std::move(*payload), o.timeout_ms);
  if (!r) return p.output_error(r.error());

  // Structured formats get the body as a plain string, not as parsed JSON, and the trailer's two
  // fields only when a trailer arrived.
  if (p.structured()) {
    Value out =
        Value::map({{"execution_id", r->execution_id}, {"status_code", r->status_code}, {"body", r->body}});
    if (r->trailer) {
      out.set("duration_ms", r->trailer->duration_ms());
      out.set("total_body_bytes", r->trailer->total_body_bytes());
    }
    return p.output_success(out);
  }
  (void)p.success("Invocation complete");
  std::string text =
      "  Execution ID: " + r->execution_id + "\n  HTTP Status: " + std::to_string(r->status_code) + "\n";
  // The Result block appears only for a non-empty body, and the Duration line only when a trailer
  // arrived.
  if (!r->body.empty()) text += render_invoke_body(r->body);
  if (r->trailer) text += "  Duration: " + std::to_string(r->trailer->duration_ms()) + "ms\n";
  p.output_raw(text);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> invoke_command(const TreePtr& tree) {
  auto cmd = std::make_unique<cli::Command>("invoke <id>", "Invoke an app");
  cmd->aliases = {"call"};
  cmd->args = cli::exact_args(1);
  cmd->example =
      "  furnel invoke acme:hello --payload '{\"name\":\"world\"}'\n"
      "  furnel invoke acme:hello -f payload.json\n"
      "  furnel invoke acme:hello --timeout 2m --timeout-ms 90000";
  const cli::Flag& payload = cmd->flags().add_string("payload", 'p', "{}", "JSON payload to send");
  const cli::Flag& payload_file =
      cmd->flags().add_string("payload-file", 'f', "", "Path to JSON file containing payload");
  const cli::Flag& timeout_ms =
      cmd->flags().add_int64("timeout-ms", 0, 0, "Execution timeout in milliseconds (0 = use app default)");
  // The flags are captured by reference, so each run reads what the parser stored in them.
  cmd->run = [tree, &payload, &payload_file, &timeout_ms](cli::Command&, const cli::Args& args) {
    // parse_app_id splits an id such as acme:hello into the org and the app name that invoke_app
    // puts into the request.
    return run_invoke(*tree, {.app = parse_app_id(args[0]),
                              .payload = payload.as_string(),
                              .payload_file = payload_file.as_string(),
                              .timeout_ms = timeout_ms.as_int()});
  };
  return cmd;
}

}  // namespace rz::furnel
