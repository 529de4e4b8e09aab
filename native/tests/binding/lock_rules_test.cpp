// The binding's side of the lock rules, in builds that check them: Python
// references are touched only with the interpreter lock and no state mutex.
#include <gtest/gtest.h>

#include "python/binding/interpreter_lock.hpp"
#include "python/binding/ref.hpp"
#include "support/guarded.hpp"

namespace tarnwick::py {
namespace {

#ifdef TARNWICK_CHECK_LOCKS
TEST(ReferenceRulesDeathTest, AReferenceMadeUnderAStateMutexAborts) {
  Guarded<int> state("state poisoned", 1);
  const auto under_mutex = [&] {
    (void)state.with([](int&) -> Status {
      Ref none = Ref::none();
      return {};
    });
  };
  EXPECT_DEATH(under_mutex(),
               "lock rule broken: a Python reference was made or dropped with a "
               "state mutex held");
}

TEST(ReferenceRulesDeathTest, AReferenceDroppedWithoutTheInterpreterLockAborts) {
  const auto unlocked = [] {
    Ref none = Ref::none();
    ReleasedInterpreterLock released;
    none = Ref();
  };
  EXPECT_DEATH(unlocked(),
               "lock rule broken: a Python reference was made or dropped without "
               "the interpreter lock");
}

TEST(ReferenceRules, ASignalCheckInsideAHoldMayTouchReferences) {
  // As a stream store's query does: its wait asks, holding the store mutex,
  // and the handlers the check runs may make references.
  Guarded<int> state("state poisoned", 1);
  EXPECT_TRUE(state
                  .with([](int&) -> Status {
                    const lock_rules::SignalCheckScope signal_check;
                    Ref none = Ref::none();
                    return {};
                  })
                  .ok());
  Ref after = Ref::none();  // and the count is back to none held
  EXPECT_TRUE(after);
}
#endif

}  // namespace
}  // namespace tarnwick::py
