#pragma once
// Following a server stream (a log, a watch): while a FollowedStream lives,
// what the command writes reaches standard output as it comes, line by
// line through the output layers (out::go_live), in bounded memory, and a
// reader that has gone away ends the process as SIGPIPE would, with status
// 128 + SIGPIPE: at once where standard output is a pipe or a socket whose
// reader closed it (a thread watches it, so `| head -1` ends the run while
// the stream is quiet), and at the first write that meets EPIPE otherwise.
// Where the innermost capture holds its bytes (an MCP tool run), nothing
// changes: the run's output stays whole there. Main thread only; may nest.
#include <memory>

namespace rz {

class FollowedStream {
 public:
  FollowedStream();
  ~FollowedStream();
  FollowedStream(const FollowedStream&) = delete;
  FollowedStream& operator=(const FollowedStream&) = delete;

  // Whether output goes out as it comes (false inside a holding capture).
  bool live() const { return live_; }

  struct ReaderWatch;

 private:
  bool live_ = false;
  bool outermost_ = false;
  std::shared_ptr<ReaderWatch> watch_;
};

}  // namespace rz
