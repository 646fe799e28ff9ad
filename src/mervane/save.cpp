/*
 * Saves a thread's result as files, and re-indents the raw JSON of each step so it can sit inside
 * a step record. save_thread_result fetches the result with one call and streams the whole output
 * when the reply is marked truncated. It then writes output.json and summary.json, and finally
 * reads the step stream and writes one record per step. object() builds each record from member
 * texts that are already rendered, and the Indenter copies a step's input and output JSON with
 * keys and numbers unchanged; it changes only white space and some characters inside strings. A
 * failure before the step stream stops the save; a failure inside the step stream only produces a
 * warning through report().
 */
#include "mervane/save.h"

#include <sys/stat.h>

#include <cctype>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"
#include "mervane/format.h"
#include "mervane/thread_view.h"
#include "rpc/call_context.h"

namespace rz::mervane {
namespace {

// ---------------------------------------------------------------------------
// Re-indenting raw JSON without decoding it.

std::string describe(char c) {
  // A single quote is written as '\'' so that the quoted form stays readable.
  if (c == '\'') return "'\\''";
  // Control bytes are written as two hex digits, so a newline becomes '\x0a', as the test table
  // expects. The unsigned cast keeps bytes at or above 0x80 out of this branch.
  if (static_cast<unsigned char>(c) < 0x20) {
    static const char* kHex = "0123456789abcdef";
    return std::string("'\\x") + kHex[(c >> 4) & 0xf] + kHex[c & 0xf] + "'";
  }
  return std::string("'") + c + "'";
}

// A single forward pass: i_ is the read position and out_ collects the result. The first problem
// found ends the pass with an error, and no partial output is returned.
class Indenter {
 public:
  Indenter(std::string_view in, int depth) : in_(in), base_(depth) {}

  // White space before and after the value is allowed; anything else after it fails, so "1 2"
  // gives "invalid character '2' after top-level value".
  Result<std::string> run() {
    skip_space();
    if (auto err = value()) return *err;
    skip_space();
    if (i_ < in_.size()) return Error("invalid character " + describe(in_[i_]) + " after top-level value");
    return std::move(out_);
  }

 private:
  // Containers still open, innermost last: '{' or '['.
  std::vector<char> open_;
  std::string_view in_;
  size_t i_ = 0;
  // The number of extra levels added to the indentation of every line after the first.
  int base_;
  std::string out_;

  // Indentation is two spaces per level, counting base_ and the open containers. With depth 1, a
  // member line inside one object starts with four spaces and its closing brace with two.
  void newline() {
    out_ += '\n';
    out_.append(static_cast<size_t>(base_ + static_cast<int>(open_.size())) * 2, ' ');
  }
  void skip_space() {
    while (i_ < in_.size() && (in_[i_] == ' ' || in_[i_] == '\t' || in_[i_] == '\n' || in_[i_] == '\r')) ++i_;
  }
  Error unexpected(const char* context) {
    if (i_ >= in_.size()) return Error("unexpected end of JSON input");
    return Error("invalid character " + describe(in_[i_]) + " " + context);
  }

  // One value, containers walked with an explicit stack so nesting costs no
  // native stack.
  Status value() {
    // Each pass reads one value; an opened container is pushed on open_ instead of being entered
    // by recursion.
    while (true) {
      skip_space();
      auto opened = value_start();
      if (!opened) return opened.error();
      if (*opened) continue;  // a container's first value comes next
      // After a value: close containers or move to the next member.
      while (true) {
        // When nothing is open, the top-level value is complete and run() checks what follows it.
        if (open_.empty()) return {};
        skip_space();
        if (i_ >= in_.size()) return Error("unexpected end of JSON input");
        const char close = open_.back() == '{' ? '}' : ']';
        if (in_[i_] == close) {
          ++i_;
          open_.pop_back();
          // The newline comes after the pop, so the closing bracket lines up with the line that
          // opened it.
          newline();
          out_ += close;
          continue;
        }
        if (in_[i_] != ',') {
          return unexpected(open_.back() == '{' ? "after object key:value pair" : "after array element");
        }
        ++i_;
        out_ += ',';
        newline();
        // Inside an object a comma must be followed by a key, which is read here because
        // value_start reads values only.
        if (open_.back() == '{') {
          if (auto err = member_key()) return err;
        }
        // Goes back to the outer loop to read the member's value or the next array element.
        break;
      }
    }
  }

  // A scalar (false), or the opening of a non-empty container with its first
  // key (true). An empty container is written whole and counts as a scalar.
  Result<bool> value_start() {
    if (i_ >= in_.size()) return Error("unexpected end of JSON input");
    const char c = in_[i_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      skip_space();
      // An empty container with white space inside, such as "[ ]", is written as "[]".
      if (i_ < in_.size() && in_[i_] == close) {
        ++i_;
        out_ += c;
        out_ += close;
        return false;
      }
      // Each level indents every line inside it: unbounded nesting would
      // make the file grow with the square of the input.
      if (open_.size() >= static_cast<size_t>(kMaxNesting)) return Error("exceeded max depth");
      out_ += c;
      open_.push_back(c);
      // The first member goes on its own line, one level deeper.
      newline();
      if (c == '{') {
        if (auto err = member_key()) return *err;
      }
      return true;
    }
    Status st;
    if (c == '"') {
      st = string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      st = number();
    } else {
      st = literal();
    }
    if (st) return *st;
    return false;
  }

  Status literal() {
    // A word is matched by its prefix only, so for "nullx" the word null is written and run() then
    // fails with "invalid character 'x' after top-level value".
    for (std::string_view word : {"true", "false", "null"}) {
      if (in_.substr(i_, word.size()) == word) {
        i_ += word.size();
        out_ += word;
        return {};
      }
    }
    return unexpected("looking for beginning of value");
  }

  // A member's key and its colon.
  Status member_key() {
    skip_space();
    // A key must be a string: "{1:2}" gives "invalid character '1' looking for beginning of object
    // key string".
    if (i_ >= in_.size() || in_[i_] != '"') return unexpected("looking for beginning of object key string");
    if (auto err = string()) return err;
    skip_space();
    if (i_ >= in_.size() || in_[i_] != ':') return unexpected("after object key");
    ++i_;
    out_ += ": ";
    return {};
  }

  // Callers have checked that in_[i_] is the opening quote. The string is copied character by
  // character, and only the characters handled below are changed.
  Status string() {
    out_ += '"';
    ++i_;
    while (true) {
      if (i_ >= in_.size()) return Error("unexpected end of JSON input");
      const unsigned char c = static_cast<unsigned char>(in_[i_]);
      if (c == '"') {
        ++i_;
        out_ += '"';
        return {};
      }
      // Raw control bytes are rejected inside a string; they must appear as escapes.
      if (c < 0x20)
        return Error("invalid character " + describe(static_cast<char>(c)) + " in string literal");
      if (c == '\\') {
        if (i_ + 1 >= in_.size()) return Error("unexpected end of JSON input");
        const char e = in_[i_ + 1];
        if (e == 'u') {
          for (size_t k = 2; k < 6; ++k) {
            if (i_ + k >= in_.size()) return Error("unexpected end of JSON input");
            if (!std::isxdigit(static_cast<unsigned char>(in_[i_ + k]))) {
              return Error("invalid character " + describe(in_[i_ + k]) +
                           " in \\u hexadecimal character escape");
            }
          }
          out_.append(in_.substr(i_, 6));
          i_ += 6;
          continue;
        }
        // Any other escape must be one of JSON's single-character escapes, and it is copied as its
        // two bytes.
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Error("invalid character " + describe(e) + " in string escape code");
        }
        out_.append(in_.substr(i_, 2));
        i_ += 2;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        out_ += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        ++i_;
        continue;
      }
      // All other ASCII bytes are copied unchanged.
      if (c < 0x80) {
        out_ += static_cast<char>(c);
        ++i_;
        continue;
      }
      uint32_t cp = 0;
      const size_t n = utf8::decode(in_, i_, cp);
      if (n == 0) {
        out_ += "\\ufffd";
        ++i_;
      } else if (cp == 0x2028 || cp == 0x2029) {
        out_ += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i_ += n;
      } else {
        out_.append(in_.substr(i_, n));
        i_ += n;
      }
    }
  }

  // Callers have checked that in_[i_] is '-' or a digit. The number follows JSON's grammar (a
  // sign, then a zero or digits, an optional fraction and an optional exponent), and its literal
  // is copied whole, so 1.50 and 1e3 keep their spelling.
  Status number() {
    const size_t start = i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < in_.size() && in_[i_] >= '0' && in_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (in_[i_] == '-') ++i_;
    // A leading zero ends the integer part. For "01" only "0" is read, and run() then fails on the
    // '1' that is left.
    if (i_ < in_.size() && in_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return unexpected("in numeric literal");
    }
    if (i_ < in_.size() && in_[i_] == '.') {
      ++i_;
      if (!digits()) return unexpected("after decimal point in numeric literal");
    }
    if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
      ++i_;
      if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
      if (!digits()) return unexpected("in exponent of numeric literal");
    }
    out_.append(in_.substr(start, i_ - start));
    return {};
  }
};

// ---------------------------------------------------------------------------
// The saved records.

std::string quoted(const std::string& s) { return render_json(Value(s)); }

// Writes the members (already rendered) as one object, keys in the order
// given (callers give them sorted).
std::string object(const std::vector<std::pair<std::string, std::string>>& members, int depth) {
  // Member lines get depth+1 levels and the brace depth levels. A value rendered by indent_json at
  // depth 1 therefore closes its brace two spaces in, under its own key.
  const std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  std::string out = "{";
  for (size_t k = 0; k < members.size(); ++k) {
    out += k == 0 ? "\n" : ",\n";
    out += pad + quoted(members[k].first) + ": " + members[k].second;
  }
  out += "\n" + std::string(static_cast<size_t>(depth) * 2, ' ') + "}";
  return out;
}

// One unary call with a fresh context; a gRPC failure is turned into an Error by
// rpc::status_error.
Result<pb::ThreadResult> get_result(Client& c, const std::string& thread_id) {
  pb::GetThreadResultRequest req;
  req.set_thread_id(thread_id);
  pb::ThreadResult resp;
  grpc::Status st = c.mervane().GetThreadResult(c.new_context().get(), req, &resp);
  if (!st.ok()) return rpc::status_error(st);
  return resp;
}

// The whole output from StreamThreadResult: pieces joined in arrival order up
// to the first one marked final (or the end of the stream).
Result<std::string> stream_output(Client& c, const std::string& thread_id) {
  pb::StreamThreadResultRequest req;
  req.set_thread_id(thread_id);
  auto ctx = c.new_stream_context();
  auto reader = c.mervane().StreamThreadResult(ctx.get(), req);
  std::string output;
  pb::ThreadOutputChunk chunk;
  while (reader->Read(&chunk)) {
    if (!chunk.has_output()) continue;
    output += chunk.output().data();
    if (chunk.output().is_final()) {
      // After the final piece the call is cancelled rather than read to its end. The status that
      // Finish returns may then reflect the cancel, so it is ignored and the complete output is
      // returned.
      ctx->TryCancel();
      (void)reader->Finish();
      return output;
    }
  }
  // The stream ended without a final piece: what arrived is returned, unless the status shows a
  // failure.
  grpc::Status st = reader->Finish();
  if (!st.ok()) return rpc::status_error(st);
  return output;
}

// A progress or warning line: a colour line, or on standard error in json
// and yaml, where a line beside the document would leave it unreadable
// (terminal-safe there too: it carries the service's error texts).
void report(const Printer& p, Colour colour, const std::string& line) {
  if (p.structured()) {
    p.note(text::terminal_safe(line) + "\n");
  } else {
    p.colour_line(colour, line);
  }
}

// Files are created 0644 less what the umask removes.
mode_t file_mode() {
  // The umask can only be read by setting it, so it is set to 0 and then restored at once. A mask
  // of 022 gives 0644, and a mask of 077 gives 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644 & ~mask;
}

}  // namespace

// A new Indenter is made for each call because it holds its read position and its output.
Result<std::string> indent_json(std::string_view raw, int depth) { return Indenter(raw, depth).run(); }

// Members are added in sorted key order because object() keeps the order it is given. Empty
// diagnostic fields are left out, and so is the whole diagnostics object when every field is
// empty. If the input or the output is present but is not JSON, the whole record fails.
Result<std::string> step_record_json(const pb::StepDetail& s) {
  std::vector<std::pair<std::string, std::string>> m;
  if (s.has_diagnostics()) {
    const pb::StepDiagnostics& d = s.diagnostics();
    std::vector<std::pair<std::string, std::string>> diag;
    if (!d.error_detail().empty()) diag.emplace_back("error_detail", quoted(d.error_detail()));
    if (!d.execution_id().empty()) diag.emplace_back("execution_id", quoted(d.execution_id()));
    if (!d.logs_url().empty()) diag.emplace_back("logs_url", quoted(d.logs_url()));
    if (!diag.empty()) m.emplace_back("diagnostics", object(diag, 1));
  }
  m.emplace_back("duration_ms", std::to_string(s.duration_ms()));
  if (!s.error().empty()) m.emplace_back("error", quoted(s.error()));
  if (!s.input_data().empty()) {
    // It is rendered at depth 1 so that its inner lines sit under the key in object(m, 0).
    auto input = indent_json(s.input_data(), 1);
    if (!input) return Error::wrap("input is not JSON: ", input.error());
    m.emplace_back("input", std::move(*input));
  }
  m.emplace_back("name", quoted(s.name()));
  if (!s.output_data().empty()) {
    auto output = indent_json(s.output_data(), 1);
    if (!output) return Error::wrap("output is not JSON: ", output.error());
    m.emplace_back("output", std::move(*output));
  }
  m.emplace_back("primitive", quoted(s.primitive()));
  m.emplace_back("status", quoted(step_status_string(s.status())));
  m.emplace_back("step_path", quoted(s.step_path()));
  m.emplace_back("tool", quoted(s.tool()));
  return object(m, 0);
}

// The keys are listed in sorted order, as object() requires.
std::string summary_json(const pb::ThreadResult& r) {
  return object({{"duration_ms", std::to_string(r.duration_ms())},
                 {"output_total_bytes", std::to_string(r.output_total_bytes())},
                 {"status", quoted(thread_status_string(r.status()))},
                 {"steps_executed", std::to_string(r.steps_executed())},
                 {"thread_id", quoted(r.thread_id())}},
                0);
}

Status save_thread_result(const Printer& p, Client& client, const std::string& thread_id,
                          const std::string& dir) {
  // If the directory cannot be made, the save stops before any call to the service.
  if (auto err = files::ensure_dir(dir + "/steps", 0755))
    return Error::wrap("creating save directory: ", *err);
  auto result = get_result(client, thread_id);
  if (!result) return result.error();

  std::string output = result->output_data();
  // A truncated reply is replaced by the streamed whole; the progress line shows
  // output_total_bytes.
  if (result->output_truncated()) {
    report(p, Colour::Cyan, "Streaming full output (" + format_bytes(result->output_total_bytes()) + ")...");
    auto streamed = stream_output(client, thread_id);
    if (!streamed) return Error::wrap("streaming thread result: ", streamed.error());
    output = std::move(*streamed);
  }
  // The mode is computed once and used for every file of the save.
  const mode_t mode = file_mode();
  if (auto err = files::write_file_atomic(dir + "/output.json", output, mode)) {
    return Error::wrap("writing output.json: ", *err);
  }
  // The output, which can be large, is released before the step stream is read.
  output.clear();
  output.shrink_to_fit();
  if (auto err = files::write_file_atomic(dir + "/summary.json", summary_json(*result), mode)) {
    return Error::wrap("writing summary.json: ", *err);
  }

  pb::StreamStepResultRequest req;
  req.set_thread_id(thread_id);
  auto ctx = client.new_stream_context();
  auto reader = client.mervane().StreamStepResult(ctx.get(), req);
  pb::StepResultChunk chunk;
  int n = 0;
  bool received = false;
  // Any message sets received, including one without a step, so a stream that delivered something
  // is told apart from one that never opened.
  while (reader->Read(&chunk)) {
    received = true;
    if (!chunk.has_step()) continue;
    // Named by the counter alone: nothing the server sends reaches a path.
    const std::string path = dir + "/steps/step_" + std::to_string(n) + ".json";
    // The counter advances before the record is built, so a step that fails still uses its number,
    // and the final count includes steps that only produced a warning.
    ++n;
    auto record = step_record_json(chunk.step());
    // A step that cannot be rendered or written produces a warning; the steps after it are still
    // saved.
    if (!record) {
      report(p, Colour::Yellow, "⚠ Could not write " + path + ": " + record.error().text());
      continue;
    }
    if (auto err = files::write_file_atomic(path, *record, mode)) {
      report(p, Colour::Yellow, "⚠ Could not write " + path + ": " + err->text());
    }
  }
  const grpc::Status st = reader->Finish();
  // A stream error after messages have arrived is only a warning: the save still succeeds and
  // reports the steps counted so far.
  if (!st.ok()) {
    const Error err = rpc::status_error(st);
    // A stream UNAVAILABLE before its first message never opened.
    if (!received && st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      report(p, Colour::Yellow, "⚠ Could not stream step details: " + err.text());
      report(p, Colour::Green, "✓ Saved to " + dir);
      return {};
    }
    report(p, Colour::Yellow, "⚠ Step stream error: " + err.text());
  }
  report(p, Colour::Green, "✓ Saved to " + dir + " (" + std::to_string(n) + " steps)");
  return {};
}

}  // namespace rz::mervane
