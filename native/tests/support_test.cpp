#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/route.hpp"
#include "support/arena.hpp"
#include "support/block_cache.hpp"
#include "support/guarded.hpp"
#include "support/ring.hpp"
#include "support/shared_bytes.hpp"
#include "support/text.hpp"

namespace tarnwick {
namespace {

TEST(Guarded, InvariantFailurePoisonsForGood) {
  Guarded<int> state("state mutex poisoned", 1);
  EXPECT_THROW(
      (void)state.with([](int&) -> Status { throw InvariantFailure("counter at maximum"); }),
      InvariantFailure);
  int runs = 0;
  const Status after = state.with([&](int&) -> Status {
    ++runs;
    return {};
  });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, ErrorKind::Runtime);
  EXPECT_EQ(after.error().message, "state mutex poisoned");
  EXPECT_EQ(runs, 0);
}

TEST(Guarded, OrdinaryErrorsDoNotPoison) {
  Guarded<int> state("state mutex poisoned", 1);
  EXPECT_FALSE(state.with([](int&) -> Status { return Error::value("bad"); }).ok());
  EXPECT_TRUE(state
                  .with([](int& v) -> Status {
                    ++v;
                    return {};
                  })
                  .ok());
  EXPECT_FALSE(state.poisoned());
}

TEST(Guarded, ContendedHoldsExcludeEachOther) {
  // Plain reads and writes of the counter lose increments unless every hold
  // excludes the others, sleeping waiters included.
  Guarded<long> state("state mutex poisoned", 0L);
  constexpr int kThreads = 4, kRounds = 50'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        (void)state.with([](long& v) -> Status {
          const long seen = v;
          if (seen % 1000 == 0) std::this_thread::yield();  // invite contention
          v = seen + 1;
          return {};
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  long total = 0;
  (void)state.with([&](long& v) -> Status {
    total = v;
    return {};
  });
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
}

// Holds a state's mutex on another thread until told to let go.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(Guarded<int>& state)
      : holder_([this, &state] {
          (void)state.with([this](int&) -> Status {
            held_ = true;
            while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return {};
          });
        }) {
    while (!held_) std::this_thread::yield();
  }
  ~HeldElsewhere() {
    release_ = true;
    holder_.join();
  }
  void release() { release_ = true; }

 private:
  std::atomic<bool> held_{false}, release_{false};
  std::thread holder_;
};

class CountingObserver final : public WaitObserver {
 public:
  explicit CountingObserver(int answers_before_stop) : left_(answers_before_stop) {}
  bool keep_waiting() override {
    ++asked;
    return left_-- > 0;
  }
  int asked = 0;

 private:
  int left_;
};

TEST(Guarded, AWaitForABusyMutexEndsWhenItsObserverSaysStop) {
  Guarded<int> state("state mutex poisoned", 1);
  HeldElsewhere hold(state);
  CountingObserver observer(2);
  int runs = 0;
  const auto started = std::chrono::steady_clock::now();
  const Status waited = state.with(observer, [&](int&) -> Status {
    ++runs;
    return {};
  });
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(observer.asked, 3);  // once per slice
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3 * kWaitSlice);
}

TEST(Guarded, ABusyMutexIsAwaitedThroughTheStatesContendedWait) {
  // Stands in for the binding, which gives its interpreter lock back here.
  class Recorded final : public ContendedWait {
   public:
    Status until_free(const StateMutex& mutex) override {
      ++calls;
      CountingObserver forever(1'000'000);
      return mutex.wait_until_free(forever);
    }
    int calls = 0;
  } recorded;
  Guarded<int> state("state mutex poisoned", 1);
  state.wait_when_busy(recorded);
  EXPECT_TRUE(state
                  .with([](int& v) -> Status {
                    ++v;
                    return {};
                  })
                  .ok());
  EXPECT_EQ(recorded.calls, 0);  // a free mutex is taken at once
  {
    HeldElsewhere hold(state);
    std::thread late_release([&] {
      std::this_thread::sleep_for(2 * kWaitSlice);
      hold.release();
    });
    int seen = 0;
    EXPECT_TRUE(state
                    .with([&](int& v) -> Status {
                      seen = v;
                      return {};
                    })
                    .ok());
    late_release.join();
    EXPECT_EQ(seen, 2);
  }
  EXPECT_GE(recorded.calls, 1);
}

TEST(StateMutex, TryLockAndWaitUntilFree) {
  StateMutex mutex;
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    mutex.lock();
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mutex.unlock();
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_FALSE(mutex.wait_until_free(StateMutex::Clock::now() + std::chrono::milliseconds(5)));
  release = true;
  EXPECT_TRUE(mutex.wait_until_free(StateMutex::Clock::now() + std::chrono::seconds(10)));
  holder.join();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

#ifdef TARNWICK_CHECK_LOCKS
TEST(LockRulesDeathTest, TakingASecondStateMutexAborts) {
  Guarded<int> outer("outer poisoned", 1), inner("inner poisoned", 2);
  const auto nested = [&] {
    (void)outer.with([&](int&) -> Status { return inner.with([](int&) -> Status { return {}; }); });
  };
  EXPECT_DEATH(nested(), "lock rule broken: a state mutex was taken while another was held");
  // One after the other is the rule kept.
  EXPECT_TRUE(outer.with([](int&) -> Status { return {}; }).ok());
  EXPECT_TRUE(inner.with([](int&) -> Status { return {}; }).ok());
}
#endif

TEST(Text, SameTextSeesEveryByte) {
  // Every length the word-load paths split on, with one byte changed at
  // every position, and texts of different lengths sharing a prefix.
  for (std::size_t n = 0; n <= 20; ++n) {
    const std::string a(n, 'x');
    EXPECT_TRUE(same_text(a, std::string(n, 'x'))) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = 'y';
      EXPECT_FALSE(same_text(a, b)) << n << " at " << i;
    }
    EXPECT_FALSE(same_text(a, a + "x")) << n;
  }
}

TEST(Text, DebugQuoteEscapes) {
  EXPECT_EQ(debug_quote("a\"b\\c\t\r\n"), "\"a\\\"b\\\\c\\t\\r\\n\"");
  EXPECT_EQ(debug_quote(std::string("\0", 1)), "\"\\0\"");
  EXPECT_EQ(debug_quote("\x7f"), "\"\\u{7f}\"");
  EXPECT_EQ(debug_quote("it's \xc3\xa9"), "\"it's \xc3\xa9\"");
}

// A block handed out again must be large enough for every request of its
// class; blocks of other classes, and large ones, never mix with it.
TEST(BlockCache, ReusesABlockOnlyForRequestsItCanHold) {
  using block_cache_detail::kKeepsBlocks;
  for (std::size_t bytes = 1; bytes <= 600; ++bytes) {
    const std::size_t c = block_cache_detail::class_of(bytes);
    if (c < block_cache_detail::kClasses) {
      ASSERT_GE(block_cache_detail::class_size(c), bytes);
      ASSERT_GE(block_cache_detail::class_size(c), sizeof(void*));
    }
  }
  void* block = allocate_block(88);
  std::memset(block, 0xAB, 88);
  free_block(block, 88);
  void* other_class = allocate_block(200);
  void* same_class = allocate_block(81);
  if (kKeepsBlocks) {
    EXPECT_EQ(same_class, block);
  }
  EXPECT_NE(other_class, block);
  std::memset(same_class, 0xCD, 81);
  free_block(same_class, 81);
  free_block(other_class, 200);
  void* large = allocate_block(4096);
  std::memset(large, 0, 4096);
  free_block(large, 4096);
}

// Blocks freed on a thread that then ends are given back, and a body made
// on one thread can end on another.
TEST(BlockCache, BodiesCrossThreadsAndEndingThreadsGiveBlocksBack) {
  std::vector<SharedBytes> made;
  std::thread maker([&] {
    for (int i = 0; i < 100; ++i) made.push_back(SharedBytes::copy_of(std::string(i, 'x')));
    std::vector<SharedBytes> dropped;
    for (int i = 0; i < 100; ++i) dropped.push_back(SharedBytes::copy_of("gone"));
  });
  maker.join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(made[i].view(), std::string(i, 'x'));
  made.clear();
  const SharedBytes again = SharedBytes::copy_of(std::string(50, 'y'));
  EXPECT_EQ(again.view(), std::string(50, 'y'));
}

// A lent body is the lender's bytes themselves, never written over (the
// lender's bytes are immutable), and its lender is released exactly once,
// when the last holder lets go, on whichever thread that is.
TEST(SharedBytes, LentBodyIsTheLendersOwnAndReleasedOnceByTheLastHolder) {
  static std::atomic<int> releases{0};
  const SharedBytes::Releaser release = [](void* owner) noexcept {
    static_cast<std::string*>(owner)->append("!");
    releases.fetch_add(1);
  };
  std::string lender = "frame";
  SharedBytes body = SharedBytes::lent(lender, &lender, release);
  EXPECT_EQ(body.view().data(), lender.data());
  EXPECT_EQ(body.lender(release), &lender);
  EXPECT_EQ(SharedBytes::copy_of("x").lender(release), nullptr);
  SharedBytes held = body;
  std::thread other([copy = body]() mutable { copy = SharedBytes(); });
  other.join();
  // Written over only if it were the body's own memory: a new body instead.
  body.assign("other");
  EXPECT_EQ(body.view(), "other");
  EXPECT_EQ(body.lender(release), nullptr);
  EXPECT_EQ(held.view(), "frame");
  EXPECT_EQ(releases.load(), 0);
  held = SharedBytes();
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(lender, "frame!");
}

// Blocks of one size are handed out again, aligned and apart from every
// other live block; a ring over the arena keeps its order as it grows.
TEST(Arena, BlocksAreAlignedApartAndReusedBySize) {
  Arena arena;
  std::vector<char*> live;
  for (std::size_t bytes : {1u, 64u, 65u, 200u, 4096u, 5000u}) {
    auto* block = static_cast<char*>(arena.allocate(bytes, 64));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u) << bytes;
    std::memset(block, static_cast<int>(bytes & 0xFF), bytes);
    for (char* other : live) EXPECT_NE(other, block);
    live.push_back(block);
  }
  arena.deallocate(live[3], 200, 64);
  void* again = arena.allocate(250, 8);  // the same number of granules
  if (!kMemorySanitized) {
    EXPECT_EQ(again, live[3]);
  }
  arena.deallocate(again, 250, 8);
  const std::size_t sizes[] = {1, 64, 65, 200, 4096, 5000};
  for (std::size_t i : {0, 1, 2, 4, 5}) arena.deallocate(live[i], sizes[i], 64);

  Ring<std::string, ArenaAllocator<std::string>> ring{ArenaAllocator<std::string>(&arena)};
  for (int i = 0; i < 100; ++i) {
    ring.push_back(std::to_string(i));
    if (i % 3 == 0) ring.pop_front();
  }
  std::vector<std::string> kept(ring.begin(), ring.end());
  ASSERT_EQ(kept.size(), 66u);
  EXPECT_EQ(kept.front(), "34");
  EXPECT_EQ(kept.back(), "99");
}

}  // namespace
}  // namespace tarnwick
