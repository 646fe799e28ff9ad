#pragma once
// The waits an event should end at once (a call's cancellation): each
// waiter registers how it is woken for as long as it waits, and whoever
// raises the event wakes them all, so that a wait in poll ends now rather
// than at its next look.
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace rz::rpc {

class WakeList {
 public:
  // A registration, undone as it goes; once its destructor has returned
  // its wake never runs again (so what the wake touches may go then).
  class Entry {
   public:
    Entry(WakeList* list, uint64_t id) : list_(list), id_(id) {}
    Entry(Entry&& other) noexcept : list_(std::exchange(other.list_, nullptr)), id_(other.id_) {}
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    ~Entry();

   private:
    WakeList* list_;
    uint64_t id_;
  };

  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;

  // Registers `wake`. It runs on the thread that calls wake_all, under the
  // list's lock: it must be quick, never block, and not use the list.
  [[nodiscard]] Entry add(std::function<void()> wake);

  // Runs every registered wake. From any thread, not a signal handler.
  void wake_all();

 private:
  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> wakes_;
};

}  // namespace rz::rpc
