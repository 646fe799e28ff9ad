#include "core/output_form.h"

#include <atomic>

namespace rz::output_form {
namespace {
std::atomic<bool> g_json{false};
}  // namespace

void note_json() { g_json.store(true, std::memory_order_relaxed); }
bool json_noted() { return g_json.load(std::memory_order_relaxed); }
void reset() { g_json.store(false, std::memory_order_relaxed); }

}  // namespace rz::output_form
