/*
 * Keeps two process-wide notes for one run: an atomic flag that is set once any text with more
 * than white space is noted as payload, and a mutex-guarded list of header rows, each with a count
 * that take_header_row spends one at a time. reset clears both.
 */
#include "core/output_form.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rz::output_form {
namespace {
std::atomic<bool> g_payload{false};

constexpr size_t kMaxHeaderRows = 64;
std::mutex g_rows_mutex;
// Noted header rows and how many times each is still to be taken.
std::vector<std::pair<std::string, size_t>> g_rows;
}  // namespace

void note_payload(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  g_payload.store(true, std::memory_order_relaxed);
}
bool payload_noted() { return g_payload.load(std::memory_order_relaxed); }

void note_header_row(std::string_view row) {
  std::lock_guard lock(g_rows_mutex);
  for (auto& [text, count] : g_rows) {
    if (text == row) {
      ++count;
      return;
    }
  }
  // A new row starts at a count of 1. Once 64 distinct rows are held, further new rows are
  // dropped, while the counts of rows already held still rise.
  if (g_rows.size() < kMaxHeaderRows) g_rows.emplace_back(std::string(row), 1);
}

bool take_header_row(std::string_view line) {
  std::lock_guard lock(g_rows_mutex);
  for (auto it = g_rows.begin(); it != g_rows.end(); ++it) {
    if (it->first != line) continue;
    // At zero the entry is erased, so the list holds only rows still untaken, and its slot is free
    // for a new row.
    if (--it->second == 0) g_rows.erase(it);
    return true;
  }
  return false;
}

void reset() {
  g_payload.store(false, std::memory_order_relaxed);
  std::lock_guard lock(g_rows_mutex);
  g_rows.clear();
}

}  // namespace rz::output_form
