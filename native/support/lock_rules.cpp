/*
 * Prints which lock rule broke and aborts; it is built only when TARNWICK_CHECK_LOCKS is defined.
 */
#include "support/lock_rules.hpp"

#ifdef TARNWICK_CHECK_LOCKS
#include <cstdio>
#include <cstdlib>

namespace tarnwick::lock_rules {

void broken(const char* rule) noexcept {
  std::fprintf(stderr, "tarnwick: lock rule broken: %s\n", rule);
  // The function is declared noreturn, so it must end the process here and never return.
  std::abort();
}

}  // namespace tarnwick::lock_rules
#endif
