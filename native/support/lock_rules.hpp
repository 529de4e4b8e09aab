// The lock rules, asserted in debug and sanitizer builds (TARNWICK_CHECK_LOCKS):
// a thread takes a state mutex only while it holds no other, and Python
// references are made or dropped only with no state mutex held. The one
// place a thread runs Python code while holding a state mutex is a signal
// check from inside a wait that holds it (a stream store's query asking
// whether to go on); the handlers it runs may make references, marked by
// SignalCheckScope. The one reference dropped under a state mutex is a
// graph's body lent by an exact `bytes` (python/binding/lent_bytes.cpp),
// whose freeing runs no code. In other builds all of this compiles to nothing.
#pragma once

namespace tarnwick::lock_rules {

#ifdef TARNWICK_CHECK_LOCKS

// Prints `rule` and aborts: a broken lock rule is a bug, never an input error.
[[noreturn]] void broken(const char* rule) noexcept;

// State mutexes this thread holds.
inline thread_local int t_state_mutexes_held = 0;
// Signal checks running on this thread from inside a hold.
inline thread_local int t_signal_checks = 0;

inline void before_taking_state_mutex() noexcept {
  if (t_state_mutexes_held != 0) broken("a state mutex was taken while another was held");
}
inline void state_mutex_taken() noexcept { ++t_state_mutexes_held; }
inline void state_mutex_released() noexcept { --t_state_mutexes_held; }

// Whether Python references may be touched as far as state mutexes go.
inline bool references_allowed() noexcept {
  return t_state_mutexes_held == 0 || t_signal_checks != 0;
}

class SignalCheckScope {
 public:
  SignalCheckScope() noexcept { ++t_signal_checks; }
  ~SignalCheckScope() { --t_signal_checks; }
  SignalCheckScope(const SignalCheckScope&) = delete;
  SignalCheckScope& operator=(const SignalCheckScope&) = delete;
};

#else

inline void before_taking_state_mutex() noexcept {}
inline void state_mutex_taken() noexcept {}
inline void state_mutex_released() noexcept {}
inline bool references_allowed() noexcept { return true; }

class SignalCheckScope {
 public:
  SignalCheckScope() noexcept {}
  ~SignalCheckScope() {}
  SignalCheckScope(const SignalCheckScope&) = delete;
  SignalCheckScope& operator=(const SignalCheckScope&) = delete;
};

#endif

}  // namespace tarnwick::lock_rules
