/*
 * Keeps registrations in one mutex-guarded vector under rising ids; an Entry's destructor erases
 * its id under that same lock, so wake_all never runs a wake whose Entry is gone.
 */
#include "rpc/wake_list.h"

#include <algorithm>

namespace rz::rpc {

WakeList::Entry::~Entry() {
  if (list_ == nullptr) return;
  std::lock_guard lock(list_->mu_);
  std::erase_if(list_->wakes_, [&](const auto& w) { return w.first == id_; });
}

WakeList::Entry WakeList::add(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  wakes_.emplace_back(id, std::move(wake));
  return Entry(this, id);
}

void WakeList::wake_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, wake] : wakes_) wake();
}

}  // namespace rz::rpc
