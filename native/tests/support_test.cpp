#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/route.hpp"
#include "support/guarded.hpp"
#include "support/text.hpp"

namespace tarnwick {
namespace {

TEST(Guarded, InvariantFailurePoisonsForGood) {
  Guarded<int> state("state mutex poisoned", 1);
  EXPECT_THROW(state.with([](int&) -> Status { throw InvariantFailure("counter at maximum"); }),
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
  EXPECT_TRUE(state.with([](int& v) -> Status {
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

}  // namespace
}  // namespace tarnwick
