#include "core/output_form.h"

#include <atomic>

namespace rz::output_form {
namespace {
std::atomic<bool> g_payload{false};
}  // namespace

void note_payload(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  g_payload.store(true, std::memory_order_relaxed);
}
bool payload_noted() { return g_payload.load(std::memory_order_relaxed); }
void reset() { g_payload.store(false, std::memory_order_relaxed); }

}  // namespace rz::output_form
