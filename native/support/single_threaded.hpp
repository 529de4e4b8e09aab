// Whether the process has never started a second thread. Until it does, no
// other thread can race on a count or a lock word, so plain loads and stores
// serve (as the C++ runtime does for its own shared pointers). Once a thread
// starts the answer stays false.
#pragma once

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif

namespace tarnwick {

inline bool process_single_threaded() {
#if __has_include(<sys/single_threaded.h>)
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

}  // namespace tarnwick
