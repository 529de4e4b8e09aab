// A state object behind one mutex, poisoned for good when an invariant
// failure unwinds through a hold of that mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/lock_rules.hpp"
#include "support/result.hpp"
#include "support/single_threaded.hpp"
#include "support/wait.hpp"

namespace tarnwick {

// A mutex whose lock and unlock are one atomic operation each while nobody
// waits, and plain stores while the process has one thread. State mutexes
// are taken under the interpreter lock, so they are almost never contended;
// a waiter sleeps on the word itself. The exception is a stream store, which
// a query holds without the interpreter lock for as long as it runs: its
// waiters poll (wait_until_free) so that they can stop between slices.
class StateMutex {
 public:
  using Clock = std::chrono::steady_clock;

  bool try_lock() noexcept {
    lock_rules::before_taking_state_mutex();
    if (process_single_threaded()) {
      if (state_.load(std::memory_order_relaxed) != 0) return false;
      state_.store(1, std::memory_order_relaxed);
      lock_rules::state_mutex_taken();
      return true;
    }
    int expected = 0;
    const bool taken = state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                      std::memory_order_relaxed);
    if (taken) lock_rules::state_mutex_taken();
    return taken;
  }

  // Whether the mutex was seen free before `deadline`; it is not taken, so
  // the caller retries try_lock. Polling with a growing pause instead of
  // sleeping on the word: a timed futex wait has no portable spelling, and
  // only long holds (an SQL run) get this far, where a millisecond is noise.
  bool wait_until_free(Clock::time_point deadline) const noexcept {
    std::chrono::microseconds pause{20};
    constexpr std::chrono::microseconds kLongestPause{2000};
    for (;;) {
      if (state_.load(std::memory_order_relaxed) == 0) return true;
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, kLongestPause);
    }
  }

  // Waits in slices of kWaitSlice until the mutex looks free, asking `wait`
  // between slices; Error::interrupted() when it says stop.
  Status wait_until_free(WaitObserver& wait) const {
    while (!wait_until_free(Clock::now() + kWaitSlice)) {
      if (!wait.keep_waiting()) return Error::interrupted();
    }
    return {};
  }

  // Takes the mutex for a caller that holds no other lock; `wait` is asked
  // between slices as above.
  Status lock(WaitObserver& wait) {
    while (!try_lock()) {
      if (auto s = wait_until_free(wait); !s) return s;
    }
    return {};
  }

  void lock() noexcept {
    lock_rules::before_taking_state_mutex();
    lock_rules::state_mutex_taken();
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
    lock_rules::state_mutex_released();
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

// How a caller that holds a lock of its own (the binding: the interpreter
// lock) waits for a busy state mutex without blocking with its lock held: it
// gives its lock back, waits until the mutex looks free, and takes its lock
// back, or fails with Error::interrupted().
class ContendedWait {
 public:
  virtual Status until_free(const StateMutex& mutex) = 0;

 protected:
  ~ContendedWait() = default;
};

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(const char* poisoned_message, A&&... args)
      : poisoned_message_(poisoned_message), value_(std::forward<A>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // For a state whose mutex is held for long stretches by a thread without
  // the caller's lock: every later with(f) waits through `wait` when the
  // mutex is busy, instead of blocking. Set before the state is shared.
  void wait_when_busy(ContendedWait& wait) { contended_wait_ = &wait; }

  // Runs `f(state)` with the mutex held. `f` returns a Result or Status,
  // which is passed back; a poisoned state answers with the poisoned error
  // without running `f`.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F, T&> {
    if (contended_wait_ == nullptr) {
      mutex_.lock();
    } else {
      while (!mutex_.try_lock()) {
        if (auto s = contended_wait_->until_free(mutex_); !s) return s.error();
      }
    }
    return run_held(std::forward<F>(f));
  }

  // As with(f), for a caller that holds no lock of its own: waits in slices,
  // asking `wait` between them.
  template <class F>
  auto with(WaitObserver& wait, F&& f) -> std::invoke_result_t<F, T&> {
    if (auto s = mutex_.lock(wait); !s) return s.error();
    return run_held(std::forward<F>(f));
  }

  bool poisoned() const {
    std::lock_guard<StateMutex> hold(mutex_);
    return poisoned_;
  }

 private:
  template <class F>
  auto run_held(F&& f) -> std::invoke_result_t<F, T&> {
    std::lock_guard<StateMutex> hold(mutex_, std::adopt_lock);
    if (poisoned_) return Error::runtime(poisoned_message_);
    try {
      return std::forward<F>(f)(value_);
    } catch (const InvariantFailure&) {
      poisoned_ = true;
      throw;
    }
  }

  mutable StateMutex mutex_;  // guards value_ and poisoned_; never held with another state's
  ContendedWait* contended_wait_ = nullptr;  // set once, before the state is shared
  const char* poisoned_message_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace tarnwick
