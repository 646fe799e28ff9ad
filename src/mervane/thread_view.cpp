#include "mervane/thread_view.h"

#include <iterator>
#include <string_view>

namespace rz::mervane {
namespace {

constexpr std::string_view kThreadStatus[] = {
    "unknown", "pending", "running", "paused", "completed", "failed", "cancelled",
};

}  // namespace

std::string thread_status_string(int status) {
  if (status <= 0 || static_cast<size_t>(status) >= std::size(kThreadStatus)) return "unknown";
  return std::string(kThreadStatus[status]);
}

}  // namespace rz::mervane
