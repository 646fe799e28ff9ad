#pragma once
// The spooler: files dropped into $HOME/.qorb/spool/<bucket> are uploaded
// to the bucket under their names by a thread of their own, one pass per
// period, and removed once stored.
#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "qorb/mount/daemon.h"

namespace rz::qorb::mount {

class Spooler {
 public:
  // Makes the spool directory (parents included, 0755). Refuses a bucket
  // that would not name one directory directly inside "spool". `quiet` is
  // how long a file must stay unmodified before it is sent.
  static Result<std::unique_ptr<Spooler>> create(Access& access, std::string bucket,
                                                 std::chrono::milliseconds period = std::chrono::seconds(10),
                                                 std::chrono::milliseconds quiet = std::chrono::seconds(2));
  virtual ~Spooler() = default;
  virtual void start() = 0;
  // Ends the loop and joins its thread; at most once.
  virtual void stop() = 0;
};

}  // namespace rz::qorb::mount
