/*
 * Supplies one shared observer whose keep_waiting always answers true, so waits only end normally.
 */
#include "support/wait.hpp"

namespace tarnwick {
namespace {

class NobodyToAsk final : public WaitObserver {
 public:
  bool keep_waiting() override { return true; }
};

}  // namespace

WaitObserver& wait_without_observer() {
  static NobodyToAsk observer;
  return observer;
}

}  // namespace tarnwick
