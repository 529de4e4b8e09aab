#include "locks/named_lock.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <utility>

#include "support/fault_injection.hpp"
#include "support/guarded.hpp"
#include "support/text.hpp"

namespace tarnwick {
namespace {

using Registry = std::map<std::string, std::shared_ptr<NativeLockState>, std::less<>>;

// Created on first use and never destroyed: leases may outlive static
// destruction at exit.
Guarded<Registry>& registry() {
  static auto* locks = new Guarded<Registry>("Tarnwick lock registry mutex poisoned");
  return *locks;
}

Error os_failure(const char* prefix, int code) { return Error::runtime(prefix + os_error(code)); }

// Tried without waiting first: a free lock costs one call, and a signal that
// came before the wait has its handlers run before the wait sleeps.
Status lock_exclusively(int fd, bool blocking, WaitObserver& observer) {
  int operation = LOCK_EX | LOCK_NB;
  while (faults::fail(faults::Site::LockFileLock) || ::flock(fd, operation) != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK && blocking && (operation & LOCK_NB) != 0) {
      operation = LOCK_EX;
    } else if (code != EINTR) {
      return os_failure("failed to acquire Tarnwick lock file: ", code);
    }
    if (!observer.keep_waiting()) return Error::interrupted();
  }
  return {};
}

Status write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = faults::fail(faults::Site::LockFileWrite)
                          ? -1
                          : ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure("failed to write Tarnwick lock metadata: ", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// ---- in-process state ---------------------------------------------------------------

Status NativeLockState::claim(bool blocking, std::string_view name, WaitObserver& observer) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (held_ && !blocking) {
    return Error::runtime("Tarnwick lock " + debug_quote(name) + " is already held");
  }
  while (!released_.wait_for(hold, kWaitSlice, [&] { return !held_; })) {
    hold.unlock();
    const bool go_on = observer.keep_waiting();
    hold.lock();
    if (!go_on) {
      // A release meant for this waiter goes to the next one.
      if (!held_) released_.notify_one();
      return Error::interrupted();
    }
  }
  held_ = true;
  return {};
}

void NativeLockState::release() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

std::string current_thread_id_text() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return "ThreadId(" + std::to_string(id) + ")";
}

// ---- leases ------------------------------------------------------------------------------

TarnwickLockLeaseCore::TarnwickLockLeaseCore(std::string lock_name, std::string owner,
                                             std::shared_ptr<NativeLockState> state,
                                             std::int64_t acquired_time_ns, Descriptor file,
                                             pid_t taker)
    : lock_name_(std::move(lock_name)),
      owner_(std::move(owner)),
      state_(std::move(state)),
      acquired_time_ns_(acquired_time_ns),
      file_(std::move(file)),
      taker_(taker) {}

TarnwickLockLeaseCore::TarnwickLockLeaseCore(TarnwickLockLeaseCore&& other) noexcept
    : lock_name_(std::move(other.lock_name_)),
      owner_(std::move(other.owner_)),
      state_(std::move(other.state_)),
      acquired_time_ns_(other.acquired_time_ns_),
      file_(std::move(other.file_)),
      taker_(other.taker_),
      released_(std::exchange(other.released_, true)) {}

TarnwickLockLeaseCore::~TarnwickLockLeaseCore() {
  // A failed unlock leaves the claim for a second release to give back, and
  // nobody else will make that call on a lease being destroyed.
  if (!released_ && !release().ok()) (void)release();
}

Result<bool> TarnwickLockLeaseCore::release() {
  if (released_) return false;
  // Taken out first: whatever happens below, this lease no longer holds the file.
  Descriptor file = std::move(file_);
  // The flock belongs to the open file description, which a forked child
  // shares: an unlock there would free the taker's lock, while merely
  // closing one of the descriptors leaves it held.
  if (file.valid() && ::getpid() == taker_ &&
      (faults::fail(faults::Site::LockFileUnlock) || ::flock(file.fd(), LOCK_UN) != 0)) {
    return os_failure("failed to unlock Tarnwick lock file: ", errno);
  }
  file.reset();
  state_->release();
  released_ = true;
  return true;
}

// ---- locks -------------------------------------------------------------------------------

Result<TarnwickLockCore> TarnwickLockCore::for_resource(
    std::string_view name, std::shared_ptr<const TarnwickTimeProvider> time_provider) {
  const std::string trimmed(trim_white_space(name));
  if (trimmed.empty()) return Error::value("lock name must be a non-empty string");
  Result<std::shared_ptr<NativeLockState>> state =
      registry().with([&](Registry& locks) -> Result<std::shared_ptr<NativeLockState>> {
        auto it = locks.find(trimmed);
        if (it == locks.end()) {
          it = locks.emplace(trimmed, std::make_shared<NativeLockState>()).first;
        }
        return it->second;
      });
  if (!state.ok()) return state.error();
  return TarnwickLockCore(trimmed, std::move(state).value(), std::move(time_provider));
}

Result<TarnwickLockLeaseCore> TarnwickLockCore::take(std::optional<std::string_view> owner,
                                                     bool blocking, WaitObserver& observer) const {
  std::string label;
  if (owner) {
    label = std::string(trim_white_space(*owner));
    if (label.empty()) return Error::value("lock owner must be a non-empty string");
  } else {
    label = "thread:" + current_thread_id_text();
  }
  if (Status s = state_->claim(blocking, name_, observer); !s.ok()) return s.error();

  // Steps after the claim: on any failure the file is closed (dropping its
  // flock) before the claim is given back, so no error leaves either held.
  Descriptor file;
  const pid_t pid = ::getpid();
  auto acquire = [&]() -> Result<std::int64_t> {
    Result<Descriptor> opened = open_lock_file(place_);
    if (!opened.ok()) return opened.error();
    file = std::move(opened).value();
    const int fd = file.fd();
    if (Status s = lock_exclusively(fd, blocking, observer); !s.ok()) return s.error();
    if (faults::fail(faults::Site::LockFileTruncate) || ::ftruncate(fd, 0) != 0) {
      return os_failure("failed to clear Tarnwick lock file: ", errno);
    }
    if (faults::fail(faults::Site::LockFileSeek) || ::lseek(fd, 0, SEEK_SET) != 0) {
      return os_failure("failed to seek Tarnwick lock file: ", errno);
    }
    Result<std::int64_t> stamped = time_provider_->now_ns();
    if (!stamped.ok()) return stamped.error();
    const std::string record = "name=" + name_ + "\nowner=" + label +
                               "\npid=" + std::to_string(pid) +
                               "\nthread=" + current_thread_id_text() +
                               "\nacquired_time_ns=" + std::to_string(*stamped) + "\n";
    if (Status s = write_all(fd, record); !s.ok()) return s.error();
    if (faults::fail(faults::Site::LockFileSync) || ::fsync(fd) != 0) {
      return os_failure("failed to sync Tarnwick lock file: ", errno);
    }
    return time_provider_->now_ns();
  };
  Result<std::int64_t> acquired = acquire();
  if (!acquired.ok()) {
    file.reset();
    state_->release();
    return acquired.error();
  }
  return TarnwickLockLeaseCore(name_, std::move(label), state_, *acquired, std::move(file), pid);
}

}  // namespace tarnwick
