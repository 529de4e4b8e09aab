#include "locks/lock_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "support/fault_injection.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view kDirectoryFailure = "failed to create Tarnwick lock directory: ";
constexpr std::string_view kOpenFailure = "failed to open Tarnwick lock file: ";

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A planted FIFO or terminal must neither hang the open nor become the
// controlling terminal before the checks refuse it.
constexpr int kFileFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

Error failure(std::string_view prefix, std::string_view why) {
  std::string message(prefix);
  message.append(why);
  return Error::runtime(std::move(message));
}

Error os_failure(std::string_view prefix, int code) { return failure(prefix, os_error(code)); }

// In a temporary directory that others may write to, the owner of a
// directory can swap its entries and the owner of a file can rewrite it, so
// only this user and root are trusted with either.
bool trusted_owner(const struct stat& info) {
  return info.st_uid == ::geteuid() || info.st_uid == 0;
}

std::string owned_by_another_user(const struct stat& info) {
  return "owned by another user (uid " + std::to_string(info.st_uid) + ")";
}

std::string platform_temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  return (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
}

std::string join(std::string base, std::string_view part) {
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(part);
  return base;
}

std::string hex_file_name(std::string_view name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size() * 2 + 5);
  for (unsigned char c : name) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out + ".lock";
}

// mkdir -p of the temporary directory itself, whose path is the platform's
// choice and may well lead through symlinks; an existing directory is fine.
Status create_directories(const std::string& dir) {
  for (std::size_t end = 1; end <= dir.size(); ++end) {
    if (end != dir.size() && dir[end] != '/') continue;
    const std::string prefix = dir.substr(0, end);
    if (!faults::fail(faults::Site::LockDirectoryMake) && ::mkdir(prefix.c_str(), 0777) == 0) {
      continue;
    }
    const int code = errno;
    struct stat info{};
    if (code == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return os_failure(kDirectoryFailure, code);
  }
  return {};
}

// A directory opened and found trusted, with what identifies it.
struct CheckedDirectory {
  Descriptor descriptor;
  dev_t device;
  ino_t inode;

  // Still this directory (its descriptor not closed and reused behind our
  // back), still linked, still trusted.
  bool still_usable() const {
    struct stat info{};
    return ::fstat(descriptor.fd(), &info) == 0 && info.st_dev == device && info.st_ino == inode &&
           info.st_nlink > 0 && trusted_owner(info);
  }
};

// `path` (relative to `at`) opened as a directory that is not a symlink and
// belongs to this user or root, made first when `create` (under the umask,
// and then usable whatever mode that gave it).
Result<CheckedDirectory> enter_directory(int at, const char* path, std::string_view label,
                                         bool create) {
  const int made =
      create && (faults::fail(faults::Site::LockDirectoryMakeAt) || ::mkdirat(at, path, 0777) != 0)
          ? errno
          : 0;
  Descriptor dir(
      faults::fail(faults::Site::LockDirectoryOpen) ? -1 : ::openat(at, path, kDirectoryFlags));
  if (!dir.valid()) {
    int code = errno;
    struct stat entry{};
    if (code == ENOTDIR && ::fstatat(at, path, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(entry.st_mode)) {
      // What a no-follow open says of a symlink when it need not be a directory.
      code = ELOOP;
    } else if ((made != 0 && made != EEXIST) || (made == EEXIST && code == ENOTDIR)) {
      // mkdir tells why a directory could not be made, or, of an entry that
      // is no directory, that it exists.
      code = made;
    }
    return os_failure(kDirectoryFailure, code);
  }
  struct stat info{};
  if (faults::fail(faults::Site::LockDirectoryStat) || ::fstat(dir.fd(), &info) != 0) {
    return os_failure(kDirectoryFailure, errno);
  }
  if (!trusted_owner(info)) {
    return failure(kDirectoryFailure, std::string(label) + " is " + owned_by_another_user(info));
  }
  return CheckedDirectory{std::move(dir), info.st_dev, info.st_ino};
}

// "tarnwick" and "locks" in it, for the lock directory at `path`.
struct LockDirectory {
  std::string path;
  CheckedDirectory top;
  CheckedDirectory locks;

  bool still_usable() const { return top.still_usable() && locks.still_usable(); }
  int fd() const { return locks.descriptor.fd(); }
};

using SharedLockDirectory = std::shared_ptr<const LockDirectory>;

// Open first; create only what is missing. When anything fails, the creating
// pass runs and its failure is the one reported, so a missing directory and a
// broken one are told apart by the call that actually fails.
Result<SharedLockDirectory> open_lock_directory(const LockFilePlace& place) {
  const std::string top_path = join(place.temporary_directory(), "tarnwick");
  auto pass = [&](bool create) -> Result<SharedLockDirectory> {
    if (create) {
      if (Status s = create_directories(place.temporary_directory()); !s.ok()) return s.error();
    }
    Result<CheckedDirectory> top = enter_directory(AT_FDCWD, top_path.c_str(), "tarnwick", create);
    if (!top.ok()) return top.error();
    Result<CheckedDirectory> locks =
        enter_directory(top->descriptor.fd(), "locks", "locks", create);
    if (!locks.ok()) return locks.error();
    return std::make_shared<const LockDirectory>(
        LockDirectory{place.directory(), std::move(top).value(), std::move(locks).value()});
  };
  Result<SharedLockDirectory> found = pass(false);
  return found.ok() ? std::move(found) : pass(true);
}

// The lock directory of the latest take, kept open: on a directory in memory,
// walking the path to it again costs a take more than all its other calls.
// One entry, since a process normally has one temporary directory. Both kept
// directories are checked with fstat before every use, and one removed
// meanwhile refuses new entries, which sends the take back to the path.
class KeptLockDirectory {
 public:
  SharedLockDirectory find(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    return kept_ != nullptr && kept_->path == path ? kept_ : nullptr;
  }
  // The entry given up closes (when this was its last holder) after the
  // mutex is released.
  void keep(SharedLockDirectory dir) {
    // A relative temporary directory means another place after a chdir.
    if (dir->path.empty() || dir->path.front() != '/') return;
    SharedLockDirectory replaced = std::move(dir);
    std::lock_guard<std::mutex> hold(mutex_);
    kept_.swap(replaced);
  }
  void forget(const LockDirectory* dir) {
    SharedLockDirectory dropped;
    std::lock_guard<std::mutex> hold(mutex_);
    if (kept_.get() == dir) dropped.swap(kept_);
  }

 private:
  // Guards kept_ only; no system call runs under it.
  std::mutex mutex_;
  SharedLockDirectory kept_;
};

// Never destroyed: a take may run during static destruction at exit.
KeptLockDirectory& kept_lock_directory() {
  static auto* kept = new KeptLockDirectory;
  return *kept;
}

Result<Descriptor> checked_lock_file(Descriptor file) {
  struct stat info{};
  if (faults::fail(faults::Site::LockFileStat) || ::fstat(file.fd(), &info) != 0) {
    return os_failure(kOpenFailure, errno);
  }
  if (!S_ISREG(info.st_mode)) return failure(kOpenFailure, "it is not a regular file");
  // Another link may be someone else's name for a file the record would overwrite.
  if (info.st_nlink != 1) {
    return failure(kOpenFailure, "it has " + std::to_string(info.st_nlink) + " hard links");
  }
  if (!trusted_owner(info)) return failure(kOpenFailure, "it is " + owned_by_another_user(info));
  return file;
}

}  // namespace

LockFilePlace::LockFilePlace(std::string_view name)
    : temporary_(platform_temporary_directory()),
      directory_(join(join(temporary_, "tarnwick"), "locks")),
      file_name_(hex_file_name(name)),
      path_(join(directory_, file_name_)) {}

Result<Descriptor> open_lock_file(const LockFilePlace& place) {
  KeptLockDirectory& kept = kept_lock_directory();
  SharedLockDirectory dir = kept.find(place.directory());
  if (dir != nullptr && !dir->still_usable()) dir = nullptr;
  for (bool from_kept = dir != nullptr;; from_kept = false) {
    if (dir == nullptr) {
      Result<SharedLockDirectory> opened = open_lock_directory(place);
      if (!opened.ok()) return opened.error();
      dir = std::move(opened).value();
      kept.keep(dir);
    }
    Descriptor file(faults::fail(faults::Site::LockFileOpen)
                        ? -1
                        : ::openat(dir->fd(), place.file_name().c_str(), kFileFlags, 0666));
    if (file.valid()) return checked_lock_file(std::move(file));
    const int code = errno;
    if (!(from_kept && code == ENOENT)) return os_failure(kOpenFailure, code);
    kept.forget(dir.get());
    dir = nullptr;
  }
}

}  // namespace tarnwick
