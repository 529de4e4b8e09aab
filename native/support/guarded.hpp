// A state object behind one mutex, poisoned for good when an invariant
// failure unwinds through a hold of that mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

#include "support/result.hpp"
#include "support/single_threaded.hpp"

namespace tarnwick {

// A mutex whose lock and unlock are one atomic operation each while nobody
// waits, and plain stores while the process has one thread. State mutexes
// are taken under the interpreter lock, so they are almost never contended;
// a waiter sleeps on the word itself.
class StateMutex {
 public:
  void lock() noexcept {
    // With one thread nobody can take the word between the load and the store.
    if (process_single_threaded() && state_.load(std::memory_order_relaxed) == 0) {
      state_.store(1, std::memory_order_relaxed);
      return;
    }
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      lock_contended();
    }
  }
  void unlock() noexcept {
    // A waiter would be a second thread, and a process never returns to one.
    if (process_single_threaded()) {
      state_.store(0, std::memory_order_release);
      return;
    }
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  void lock_contended() noexcept {
    // Marking the word "awaited" before sleeping makes the holder's unlock wake us.
    while (state_.exchange(2, std::memory_order_acquire) != 0) {
      state_.wait(2, std::memory_order_relaxed);
    }
  }
  std::atomic<int> state_{0};  // 0 free, 1 held, 2 held and perhaps awaited
};

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(const char* poisoned_message, A&&... args)
      : poisoned_message_(poisoned_message), value_(std::forward<A>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `f(state)` with the mutex held. `f` returns a Result or Status,
  // which is passed back; a poisoned state answers with the poisoned error
  // without running `f`.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F, T&> {
    std::lock_guard<StateMutex> hold(mutex_);
    if (poisoned_) return Error::runtime(poisoned_message_);
    try {
      return std::forward<F>(f)(value_);
    } catch (const InvariantFailure&) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard<StateMutex> hold(mutex_);
    return poisoned_;
  }

 private:
  mutable StateMutex mutex_;  // guards value_ and poisoned_; never held with another state's
  const char* poisoned_message_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace tarnwick
