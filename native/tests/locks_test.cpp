#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "locks/named_lock.hpp"

namespace tarnwick {
namespace {

class FailingClock final : public TarnwickTimeProvider {
 public:
  explicit FailingClock(int succeed_first) : remaining_(succeed_first) {}
  Result<std::int64_t> now_ns() const override {
    if (remaining_-- > 0) return std::int64_t{42};
    return Error::runtime("system clock before UNIX epoch: stepped back");
  }

 private:
  mutable int remaining_;
};

// Lets a wait go on for `give_up_at - 1` questions and ends it at the next.
class CountingObserver final : public WaitObserver {
 public:
  explicit CountingObserver(int give_up_at) : give_up_at_(give_up_at) {}
  bool keep_waiting() override { return ++calls < give_up_at_; }
  int calls = 0;

 private:
  int give_up_at_;
};

// The descriptor this process has open on `path`, or -1.
int descriptor_of(const std::string& path) {
  char wanted[PATH_MAX];
  if (::realpath(path.c_str(), wanted) == nullptr) return -1;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == wanted) return fd;
  }
  return -1;
}

class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnwick-locks-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
    ASSERT_FALSE(error) << error.message();
  }

  static bool file_is_free(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  std::string dir_;
};

// A clock failure after the file is locked (first or second reading) must
// leave neither the in-process claim nor the file lock behind.
TEST_F(LocksTest, ClockFailureDuringTakeLeavesTheLockFree) {
  for (int good_readings : {0, 1}) {
    const std::string name = "clock-" + std::to_string(good_readings);
    Result<TarnwickLockCore> failing =
        TarnwickLockCore::for_resource(name, std::make_shared<FailingClock>(good_readings));
    ASSERT_TRUE(failing.ok());
    Result<TarnwickLockLeaseCore> lease =
        failing->take(std::string_view("me"), false, wait_without_observer());
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.error().message, "system clock before UNIX epoch: stepped back");
    EXPECT_TRUE(file_is_free(failing->path()));

    Result<TarnwickLockCore> good = TarnwickLockCore::for_resource(name);
    ASSERT_TRUE(good.ok());
    Result<TarnwickLockLeaseCore> retry = good->take(std::nullopt, false, wait_without_observer());
    ASSERT_TRUE(retry.ok()) << retry.error().message;
    EXPECT_FALSE(file_is_free(good->path()));
    EXPECT_TRUE(retry->release().value());
    EXPECT_TRUE(file_is_free(good->path()));
  }
}

TEST_F(LocksTest, MovedLeaseReleasesOnceAndOnlyFromItsNewHome) {
  Result<TarnwickLockCore> lock = TarnwickLockCore::for_resource("moved");
  ASSERT_TRUE(lock.ok());
  std::optional<TarnwickLockLeaseCore> moved;
  {
    Result<TarnwickLockLeaseCore> lease =
        lock->take(std::string_view("me"), false, wait_without_observer());
    ASSERT_TRUE(lease.ok());
    moved.emplace(std::move(lease).value());
  }  // the moved-from lease is destroyed here and must not release
  Result<TarnwickLockLeaseCore> refused = lock->take(std::nullopt, false, wait_without_observer());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Tarnwick lock \"moved\" is already held");
  moved.reset();
  EXPECT_TRUE(lock->take(std::nullopt, false, wait_without_observer()).ok());
}

// Closing the descriptor behind the lease's back makes its unlock fail
// (EBADF); the in-process claim must come back all the same, from the second
// release or from the destruction of the lease.
TEST_F(LocksTest, FailedUnlockStillGivesTheClaimBack) {
  for (bool destroy : {false, true}) {
    Result<TarnwickLockCore> lock =
        TarnwickLockCore::for_resource(destroy ? "dropped" : "released");
    ASSERT_TRUE(lock.ok());
    {
      Result<TarnwickLockLeaseCore> lease =
          lock->take(std::nullopt, false, wait_without_observer());
      ASSERT_TRUE(lease.ok());
      const int fd = descriptor_of(lock->path());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::close(fd), 0);
      if (!destroy) {
        Result<bool> failed = lease->release();
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message,
                  "failed to unlock Tarnwick lock file: Bad file descriptor (os error 9)");
        EXPECT_FALSE(lease->is_released());
        Result<bool> second = lease->release();
        ASSERT_TRUE(second.ok());
        EXPECT_TRUE(second.value());
      }
    }
    Result<TarnwickLockLeaseCore> again = lock->take(std::nullopt, false, wait_without_observer());
    EXPECT_TRUE(again.ok()) << again.error().message;
  }
}

TEST_F(LocksTest, ObserverEndsAWaitForTheInProcessClaim) {
  Result<TarnwickLockCore> lock = TarnwickLockCore::for_resource("claim-wait");
  ASSERT_TRUE(lock.ok());
  Result<TarnwickLockLeaseCore> held =
      lock->take(std::string_view("holder"), false, wait_without_observer());
  ASSERT_TRUE(held.ok());
  CountingObserver observer(3);
  const auto start = std::chrono::steady_clock::now();
  Result<TarnwickLockLeaseCore> waited = lock->take(std::string_view("waiter"), true, observer);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(observer.calls, 3);  // asked after every slice
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * kWaitSlice);
  EXPECT_TRUE(held->release().value());
  EXPECT_TRUE(lock->take(std::nullopt, false, wait_without_observer()).ok());
}

// A signal whose handler returns interrupts the file lock wait (EINTR); the
// observer decides whether it goes on.
TEST_F(LocksTest, ObserverJudgesSignalsThatInterruptTheFileLockWait) {
  Result<TarnwickLockCore> lock = TarnwickLockCore::for_resource("file-wait");
  ASSERT_TRUE(lock.ok());
  ASSERT_TRUE(lock->take(std::nullopt, false, wait_without_observer()).ok());  // makes the file
  // Another open file description holds the file lock, as another process would.
  const int other = ::open(lock->path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  struct sigaction quiet{}, previous{};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done.load()) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  CountingObserver observer(4);  // once when the lock is found taken, then per signal
  Result<TarnwickLockLeaseCore> waited = lock->take(std::string_view("waiter"), true, observer);
  done.store(true);
  signaller.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(observer.calls, 4);
  // The claim was given back: refused by the file, not as already held.
  Result<TarnwickLockLeaseCore> refused = lock->take(std::nullopt, false, wait_without_observer());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind("failed to acquire Tarnwick lock file: ", 0), 0u);
  ::close(other);
  EXPECT_TRUE(file_is_free(lock->path()));
  EXPECT_TRUE(lock->take(std::nullopt, false, wait_without_observer()).ok());
}

}  // namespace
}  // namespace tarnwick
