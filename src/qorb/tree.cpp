#include "qorb/tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>

#include "core/output.h"
#include "core/text.h"
#include "rpc/record_json.h"

namespace rz::qorb {
namespace {

// The OS reason as Go words it: "no such file or directory".
std::string reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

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
  if (path.empty() || path == "-") {
    std::string data(std::istreambuf_iterator<char>(*seams.in), {});
    if (seams.in->bad()) return Error("read standard input: input/output error");
    return data;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + reason(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int e = errno;
      ::close(fd);
      return Error("read " + path + ": " + reason(e));
    }
  }
  ::close(fd);
  return data;
}

void Tree::print_json_response(const google::protobuf::Message& message) const {
  auto text = rpc::record_json(message);
  out::write(text ? *text + "\n" : "\n");
}

}  // namespace rz::qorb
