/*
 * Tests for the time sources. The wall-clock conversions from a timespec are checked at the edges
 * of the unsigned and signed 64-bit nanosecond ranges and before the epoch. A calibrated clock is
 * checked for its least-squares fit and for how it rounds and clamps when applied. The logical
 * counter is checked as it wraps. reading builds a timespec from plain numbers, and fitted expects
 * a fit to succeed before unwrapping it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "time/calibrated.hpp"
#include "time/clock.hpp"

namespace tarnwick {
namespace {

timespec reading(std::int64_t sec, long nsec) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = nsec;
  return t;
}

TEST(WallClock, UnsignedRangeEndsJustBelowTwoToThe64) {
  // 2^64 - 1 ns = 18446744073 s + 709551615 ns.
  const Result<std::uint64_t> last = system_time_ns_from(reading(18446744073, 709551615));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value(), std::numeric_limits<std::uint64_t>::max());
  // One nanosecond past the top: 709551616 ns carries the total to 2^64.
  const Result<std::uint64_t> beyond = system_time_ns_from(reading(18446744073, 709551616));
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message, "system time does not fit in nanoseconds");
  EXPECT_EQ(beyond.error().kind, ErrorKind::Runtime);
}

TEST(WallClock, SignedRangeEndsJustBelowTwoToThe63) {
  // 2^63 - 1 ns = 9223372036 s + 854775807 ns.
  const Result<std::int64_t> last =
      SystemTarnwickTimeProvider::from(reading(9223372036, 854775807));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value(), std::numeric_limits<std::int64_t>::max());
  const Result<std::int64_t> beyond =
      SystemTarnwickTimeProvider::from(reading(9223372036, 854775808));
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message, "system time nanoseconds exceed signed 64-bit range");
}

TEST(WallClock, BeforeEpochIsAnErrorWithItsOwnSpelling) {
  const timespec before = reading(-2, 250'000'000);  // 1.75 s before the epoch
  const Result<std::uint64_t> unsigned_reading = system_time_ns_from(before);
  ASSERT_FALSE(unsigned_reading.ok());
  EXPECT_EQ(unsigned_reading.error().message,
            "system clock before Unix epoch: the clock reads 1.750000000s before "
            "1970-01-01T00:00:00Z");
  const Result<std::int64_t> signed_reading = SystemTarnwickTimeProvider::from(before);
  ASSERT_FALSE(signed_reading.ok());
  // The signed provider spells UNIX in capitals, and only its prefix is compared.
  EXPECT_EQ(signed_reading.error().message.rfind("system clock before UNIX epoch: ", 0), 0u);
  // A reading of exactly the epoch does not count as before it.
  EXPECT_TRUE(system_time_ns_from(reading(0, 0)).ok());
}

CalibratedClockCore fitted(std::vector<ClockCalibrationSampleCore> samples) {
  Result<CalibratedClockCore> clock = CalibratedClockCore::fit(std::move(samples));
  EXPECT_TRUE(clock.ok());
  return std::move(clock).value();
}

TEST(CalibratedFit, LeastSquaresLineThroughTheSamples) {
  // The points (0,10), (10,30) and (20,50) lie on y = 2x + 10, so at(5) gives 20.
  const CalibratedClockCore three = fitted({{0, 10, {}}, {10, 30, {}}, {20, 50, {}}});
  EXPECT_EQ(three.slope(), 2.0);
  EXPECT_EQ(three.offset(), 10.0);
  EXPECT_EQ(three.at(5).value(), 20u);
  // A single sample gives slope 1 and an offset of 1500 - 1000.
  const CalibratedClockCore one = fitted({{1'000, 1'500, 99.0}});
  EXPECT_EQ(one.slope(), 1.0);
  EXPECT_EQ(one.offset(), 500.0);
  // Equal readings leave no spread to fit a slope from. The fit falls back to slope 1, with offset
  // equal to the mean true time minus the reading: 2000100 - 100.
  const CalibratedClockCore same_reading = fitted({{100, 1'000'100, {}}, {100, 3'000'100, {}}});
  EXPECT_EQ(same_reading.slope(), 1.0);
  EXPECT_EQ(same_reading.offset(), 2'000'000.0);
  Result<CalibratedClockCore> none = CalibratedClockCore::fit({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "calibrated clock requires at least one true time observation");
}

TEST(CalibratedFit, TheLineIsAppliedWithOneRounding) {
  // Slope 3 and offset -1 at 2^61 + 512: the exact value 3 * 2^61 + 1535 lies
  // between the doubles 3 * 2^61 + 1024 and + 2048, nearer the first. A
  // product rounded on its own (a tie, to + 2048) would stay there after the
  // subtraction.
  const CalibratedClockCore clock = fitted({{1, 2, {}}, {3, 8, {}}});
  ASSERT_EQ(clock.slope(), 3.0);
  ASSERT_EQ(clock.offset(), -1.0);
  // The expected value is 3 * 2^61 + 1024, the double nearer the exact result.
  EXPECT_EQ(clock.at((std::uint64_t{1} << 61) + 512).value(), 6917529027641082880u);
}

TEST(CalibratedFit, RoundingRangeAndRefusals) {
  // Slope 0 and offset 2.5: a half rounds away from zero.
  EXPECT_EQ(fitted({{0, 2, {}}, {1, 3, {}}, {2, 3, {}}, {3, 2, {}}}).at(123).value(), 3u);
  // The single sample (1000, 0) gives offset -1000, so at(10) would be -990. That negative result
  // is refused with the not-finite message.
  const Result<std::uint64_t> negative = fitted({{1'000, 0, {}}}).at(10);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().message, "calibrated time is not finite");
  EXPECT_EQ(negative.error().kind, ErrorKind::Runtime);
  // Slope 2^63 and offset 0 at 4 give 2^65, which is clamped to the largest uint64 rather than
  // refused.
  EXPECT_EQ(fitted({{0, 0, {}}, {1, 1ull << 63, {}}}).at(4).value(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(LogicalCounter, WrapsToZeroAfterTheLargestValue) {
  // tick returns the incremented value. From max - 1 it yields max, then wraps to 0, then 1.
  LogicalCounterCore counter{std::numeric_limits<std::uint64_t>::max() - 1};
  EXPECT_EQ(counter.tick(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(counter.tick(), 0u);
  EXPECT_EQ(counter.tick(), 1u);
}

}  // namespace
}  // namespace tarnwick
