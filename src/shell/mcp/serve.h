#pragma once
// The MCP server's transport: newline-delimited JSON-RPC messages read from
// a descriptor, answered one at a time in arrival order on a worker thread,
// replies handed to a writer one whole line at a time.
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "shell/mcp/protocol.h"

namespace rz::shell::mcp {

struct ServeOptions {
  int input_fd = -1;  // requests, one message per line
  // Becomes readable when the server must stop at once (a signal); -1: none.
  int stop_fd = -1;
  // Receives each reply as one whole line (see to_line). Called from the
  // worker thread only. `halt` becomes readable when the server stops; from
  // then on the write goes on while the client takes bytes and gives up once
  // it has taken nothing for the idle limit (io::write_output_unless does both), so
  // that a reply being read is finished whole and one not read does not
  // hold the stop up.
  std::function<void(std::string_view line, int halt)> write;
};

// Serves until the input ends or stop_fd becomes readable.
//
// At the end of input every message already read (a last line without its
// newline included) is answered before serve returns. At a stop, messages
// not yet started are dropped, serve waits for the reply being written (the
// writer finishes it or gives it up, see `write`), and no reply is written
// after serve returns;
// a tool call still running keeps running on its detached worker, which
// holds `protocol` alive, so the caller must end the process soon after.
//
// A notifications/cancelled names a request that is never answered then:
// one not yet started is removed; the one being handled has every call it
// makes cancelled at once (rpc/run_cancel.h: its transfers stop, later calls
// fail at once), so the requests behind it are served as soon as it
// unwinds. The handshake cannot be cancelled, and a request already
// answered is not affected.
//
// Returns an error only when reading the input fails.
Status serve(std::shared_ptr<Protocol> protocol, const ServeOptions& options);

}  // namespace rz::shell::mcp
