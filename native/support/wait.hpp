// Blocking waits of the core that the caller can end between slices.
#pragma once

#include <chrono>

namespace tarnwick {

// The longest a blocking wait of the core goes without asking its observer
// whether to go on. Short enough that Ctrl-C feels immediate.
inline constexpr std::chrono::milliseconds kWaitSlice{50};

// Told about a wait that blocks: after every slice of at most kWaitSlice and
// after every system call that a signal interrupted (EINTR). Never called
// with a core mutex held, so it may take other locks (the binding takes the
// interpreter lock to run signal handlers); the one exception is a running
// stream query, which holds its store's mutex throughout and is safe only
// because no thread waits for a store mutex holding the interpreter lock.
// Returning false abandons the wait: the operation gives back whatever it
// had claimed and fails with Error::interrupted(), whose exception the
// observer has already set.
class WaitObserver {
 public:
  virtual bool keep_waiting() = 0;

 protected:
  ~WaitObserver() = default;
};

// An observer that never ends a wait: for callers with nobody to ask.
WaitObserver& wait_without_observer();

}  // namespace tarnwick
