#pragma once
// The least of C++20 coroutines the direct GET needs to be written once and
// run two ways: driven to its end on the caller's thread (every wait a
// plain poll, nothing ever suspends), or suspended at each wait and resumed
// by an event loop, so that a caller awaiting a reply holds no thread.
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace rz::rpc::coro {

// A lazily started coroutine yielding a T; awaited once, by one caller.
template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    std::optional<T> value;
    std::exception_ptr failure;
    std::coroutine_handle<> caller;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      // Back to the awaiting coroutine, without growing the stack.
      struct Back {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          const std::coroutine_handle<> caller = h.promise().caller;
          return caller ? caller : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Back{};
    }
    void return_value(T v) { value.emplace(std::move(v)); }
    void unhandled_exception() { failure = std::current_exception(); }
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().caller = caller;
    return h_;
  }
  T await_resume() { return take(); }

  // Runs it on this thread to its end: only where nothing it awaits
  // suspends (every wait done in place).
  T run_here() {
    h_.resume();
    if (!h_.done()) std::terminate();  // a wait suspended with nobody to resume it
    return take();
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  T take() {
    promise_type& p = h_.promise();
    if (p.failure) std::rethrow_exception(p.failure);
    return std::move(*p.value);
  }

  std::coroutine_handle<promise_type> h_;
};

// A coroutine that nobody awaits: it starts at once and frees itself at its
// end. The body must not let an exception out.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace rz::rpc::coro
