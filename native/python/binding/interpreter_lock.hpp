// Releasing the interpreter lock around work that touches no Python object.
#pragma once

#include <utility>

#include "python/binding/python.hpp"
#include "support/guarded.hpp"
#include "support/lock_rules.hpp"
#include "support/wait.hpp"

namespace tarnwick::py {

// Native code of this module runs holding the interpreter lock except
// between these two calls, which is how a release that needs the lock knows
// whether it may run now (see lent_bytes.hpp).
inline thread_local bool interpreter_lock_dropped = false;
inline PyThreadState* drop_interpreter_lock() {
  interpreter_lock_dropped = true;
  return PyEval_SaveThread();
}
inline void retake_interpreter_lock(PyThreadState* saved) {
  PyEval_RestoreThread(saved);
  interpreter_lock_dropped = false;
}

// Drops the interpreter lock for its lifetime. Take any core mutex only after
// constructing it and release that mutex before it is destroyed, so that no
// thread ever waits for the interpreter lock while holding a core mutex.
class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock() : saved_(drop_interpreter_lock()) {}
  ~ReleasedInterpreterLock() { retake_interpreter_lock(saved_); }
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;

 private:
  PyThreadState* saved_;
};

// Drops the interpreter lock for its lifetime, like ReleasedInterpreterLock,
// and serves as the observer of the core's blocking waits: between slices it
// takes the interpreter lock back just long enough to run the signal
// handlers, so Ctrl-C (or any handler that raises) ends the wait with the
// handler's own exception, left pending for the caller to raise.
class InterruptibleWait final : public WaitObserver {
 public:
  InterruptibleWait() : saved_(drop_interpreter_lock()) {}
  ~InterruptibleWait() { retake_interpreter_lock(saved_); }
  InterruptibleWait(const InterruptibleWait&) = delete;
  InterruptibleWait& operator=(const InterruptibleWait&) = delete;

  bool keep_waiting() override {
    retake_interpreter_lock(saved_);
    // A stream store's query asks from inside its hold of the store mutex.
    const lock_rules::SignalCheckScope signal_check;
    const bool go_on = PyErr_CheckSignals() == 0;
    saved_ = drop_interpreter_lock();
    return go_on;
  }

 private:
  PyThreadState* saved_;
};

// Runs `f(observer)` without the interpreter lock, handing it the observer
// for its blocking waits; takes the lock back afterwards even when `f`
// throws. `f` must not touch Python objects.
template <class F>
decltype(auto) without_interpreter_lock_interruptibly(F&& f) {
  InterruptibleWait wait;
  return std::forward<F>(f)(static_cast<WaitObserver&>(wait));
}

// For a state mutex taken with the interpreter lock held (Guarded's
// wait_when_busy): when the mutex is busy, waits for it without the
// interpreter lock, so that other threads run meanwhile and the holder can
// take the interpreter lock if it needs it, running the signal handlers
// between slices. The mutex is only looked at, never held, while waiting
// for the interpreter lock.
inline ContendedWait& release_interpreter_lock_while_busy() {
  class Wait final : public ContendedWait {
   public:
    Status until_free(const StateMutex& mutex) override {
      return without_interpreter_lock_interruptibly(
          [&](WaitObserver& wait) { return mutex.wait_until_free(wait); });
    }
  };
  static Wait wait;
  return wait;
}

// Runs `f()` without the interpreter lock, taking it back afterwards even
// when `f` throws. `f` must not touch Python objects.
template <class F>
decltype(auto) without_interpreter_lock(F&& f) {
  ReleasedInterpreterLock unlocked;
  return std::forward<F>(f)();
}

}  // namespace tarnwick::py
