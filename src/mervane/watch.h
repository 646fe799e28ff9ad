#pragma once
// Following a running thread: the event stream rendered line by line, or,
// when the stream cannot be opened, the thread record polled.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "mervane/client.h"
#include "mervane/printer.h"

namespace rz::mervane {

using Sleep = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kPollInterval{500};

// How a watch of the event stream ended.
struct StreamWatch {
  // The stream failed UNAVAILABLE before its first event: it was never
  // opened, and the caller polls instead (nothing was printed).
  bool not_opened = false;
  Error open_error{""};  // the failure when not_opened
  Status status;         // otherwise: success, or the reported receive error
};

// Opens WatchThread for `thread_id` and prints one colour line per event as
// it arrives, until a final event (completed, failed, cancelled: the call is
// then cancelled), the end of the stream, or a receive error (printed, its
// ExitCodeError returned). A failed or cancelled thread is a success.
StreamWatch watch_stream(const Printer& p, Client& client, const std::string& thread_id);

// Polls GetThread, pausing kPollInterval (through `sleep`) after each reply,
// until a final status; prints status and step changes as plain lines and a
// closing colour line. A failed call is printed and its ExitCodeError
// returned.
Status watch_poll(const Printer& p, Client& client, const std::string& thread_id, const Sleep& sleep);

}  // namespace rz::mervane
