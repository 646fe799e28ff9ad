#include "qorb/tree.h"

#include "core/files.h"
#include "core/output.h"
#include "core/text.h"
#include "rpc/record_json.h"

namespace rz::qorb {

std::unique_ptr<Client> Tree::get_client() const {
  return std::make_unique<Client>(Config{.api_endpoint = settings.api_endpoint(),
                                         .token = settings.token(),
                                         .org = settings.org(),
                                         .org_name = settings.org_name(),
                                         .debug = settings.debug(),
                                         .timeout = settings.timeout()});
}

// Failures carry the server's words (error bodies): printed terminal-safe.
Error Tree::fail(const Error& err) const {
  seams.err("Error: " + text::terminal_safe(err.text()) + "\n");
  return Error::exit_code(1, err).mark_reported();
}

Error Tree::fail_with_line(std::string line) const {
  seams.err(text::terminal_safe(line));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return Error::exit_code(1, Error(std::move(line))).mark_reported();
}

Result<std::string> Tree::read_json_input(const std::string& path) const {
  return files::read_path_or_stdin(path, *seams.in);
}

void Tree::print_json_response(const google::protobuf::Message& message) const {
  auto text = rpc::record_json(message);
  out::write(text ? *text + "\n" : "\n");
}

}  // namespace rz::qorb
