#pragma once
// How the workflow tree shows threads in records and files.
#include <string>

namespace rz::mervane {

// A thread's status (the schema's ThreadStatus number) as a plain word for
// records and saved files: pending, running, paused, completed, failed,
// cancelled; "unknown" for any other number. Tables and status lines use the
// coloured thread_status_word instead.
std::string thread_status_string(int status);

}  // namespace rz::mervane
