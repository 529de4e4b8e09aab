#include "support/fault_injection.hpp"

#ifdef TARNWICK_FAULT_INJECTION
#include <atomic>
#include <iterator>

namespace tarnwick::faults {
namespace {

constexpr SiteInfo kSites[] = {
#define TARNWICK_FAULT_SITE_INFO(id, name, code) {name, code},
    TARNWICK_FAULT_SITES(TARNWICK_FAULT_SITE_INFO)
#undef TARNWICK_FAULT_SITE_INFO
};
constexpr std::size_t kSiteCount = std::size(kSites);

// Points are passed on threads that hold no common lock (a query or a
// lock wait runs without the interpreter lock), hence the atomics.
std::atomic<std::uint64_t> g_passes[kSiteCount];
// Passes left before the one to fail; 0 when disarmed.
std::atomic<std::uint64_t> g_countdown{0};
std::atomic<int> g_fired{-1};

}  // namespace

std::size_t site_count() noexcept { return kSiteCount; }
const SiteInfo& site_info(std::size_t index) noexcept { return kSites[index]; }
std::uint64_t passes(std::size_t index) noexcept {
  return g_passes[index].load(std::memory_order_relaxed);
}

void arm(std::uint64_t nth) noexcept {
  g_fired.store(-1, std::memory_order_relaxed);
  g_countdown.store(nth, std::memory_order_relaxed);
}

void disarm() noexcept { g_countdown.store(0, std::memory_order_relaxed); }

int fired() noexcept { return g_fired.load(std::memory_order_relaxed); }

bool fail(Site site) noexcept {
  const auto index = static_cast<std::size_t>(site);
  g_passes[index].fetch_add(1, std::memory_order_relaxed);
  std::uint64_t left = g_countdown.load(std::memory_order_relaxed);
  do {
    if (left == 0) return false;
  } while (!g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed));
  if (left != 1) return false;
  g_fired.store(static_cast<int>(index), std::memory_order_relaxed);
  if (kSites[index].error_code != 0) errno = kSites[index].error_code;
  return true;
}

}  // namespace tarnwick::faults
#endif
