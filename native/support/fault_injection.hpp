// Fault injection for the builds made with TARNWICK_FAULT_INJECTION (never
// a wheel, never the everyday build): every call that can fail for want of
// memory or of the system passes one named point here first, and a test can
// make the Nth pass from now fail, as the call itself would have failed.
// Elsewhere `fail` is a constant false and the points compile to nothing.
//
// A failed pass of a point with an error code sets errno to it, so the
// code after it words the failure as it words the system's own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tarnwick::faults {

// X(identifier, "name", errno a failed pass sets (0: none)). The name's
// first word says what the failure stands for: "python" and "memory" an
// allocation, "sqlite" SQLite's SQLITE_NOMEM, "os" a system call's -1.
#define TARNWICK_FAULT_SITES(X)                               \
  X(PythonInstance, "python.instance", 0)                     \
  X(PythonStr, "python.str", 0)                               \
  X(PythonBytes, "python.bytes", 0)                           \
  X(PythonInt, "python.int", 0)                               \
  X(PythonFloat, "python.float", 0)                           \
  X(PythonList, "python.list", 0)                             \
  X(PythonTuple, "python.tuple", 0)                           \
  X(PythonDict, "python.dict", 0)                             \
  X(SharedBody, "memory.shared_body", 0)                      \
  X(SqliteOpen, "sqlite.open", 0)                             \
  X(SqliteExec, "sqlite.exec", 0)                             \
  X(SqlitePrepare, "sqlite.prepare", 0)                       \
  X(SqlitePrepareQuery, "sqlite.prepare.query", 0)            \
  X(SqlitePreparePad, "sqlite.prepare.pad", 0)                \
  X(SqliteBindInsert, "sqlite.bind.insert", 0)                \
  X(SqliteBindPrune, "sqlite.bind.prune", 0)                  \
  X(SqliteBindLatest, "sqlite.bind.latest", 0)                \
  X(SqliteBindQuery, "sqlite.bind.query", 0)                  \
  X(SqliteBindPad, "sqlite.bind.pad", 0)                      \
  X(SqliteStepInsert, "sqlite.step.insert", 0)                \
  X(SqliteStepPrune, "sqlite.step.prune", 0)                  \
  X(SqliteStepLatest, "sqlite.step.latest", 0)                \
  X(SqliteStepQuery, "sqlite.step.query", 0)                  \
  X(SqliteStepPad, "sqlite.step.pad", 0)                      \
  X(LockDirectoryMake, "os.lock_directory.mkdir", ENOSPC)     \
  X(LockDirectoryMakeAt, "os.lock_directory.mkdirat", ENOSPC) \
  X(LockDirectoryOpen, "os.lock_directory.open", EMFILE)      \
  X(LockDirectoryStat, "os.lock_directory.fstat", EIO)        \
  X(LockFileOpen, "os.lock_file.open", EMFILE)                \
  X(LockFileStat, "os.lock_file.fstat", EIO)                  \
  X(LockFileLock, "os.lock_file.flock", ENOLCK)               \
  X(LockFileTruncate, "os.lock_file.ftruncate", EIO)          \
  X(LockFileSeek, "os.lock_file.lseek", EINVAL)               \
  X(LockFileWrite, "os.lock_file.write", ENOSPC)              \
  X(LockFileSync, "os.lock_file.fsync", EIO)                  \
  X(LockFileUnlock, "os.lock_file.unlock", ENOLCK)            \
  X(SntpSocket, "os.sntp.socket", EMFILE)                     \
  X(SntpBind, "os.sntp.bind", EADDRINUSE)                     \
  X(SntpSetOption, "os.sntp.setsockopt", ENOMEM)              \
  X(SntpSend, "os.sntp.sendto", ENOBUFS)                      \
  X(SntpReceive, "os.sntp.recv", ENOMEM)                      \
  X(SntpPoll, "os.sntp.ppoll", ENOMEM)

enum class Site : std::uint8_t {
#define TARNWICK_FAULT_SITE_ID(id, name, code) id,
  TARNWICK_FAULT_SITES(TARNWICK_FAULT_SITE_ID)
#undef TARNWICK_FAULT_SITE_ID
};

struct SiteInfo {
  const char* name;
  int error_code;
};

#ifdef TARNWICK_FAULT_INJECTION

// The registered points, in the order of the table above.
std::size_t site_count() noexcept;
const SiteInfo& site_info(std::size_t index) noexcept;
// Passes through the point since the process started.
std::uint64_t passes(std::size_t index) noexcept;

// The `nth` pass from now through any point fails (once); 0 disarms.
void arm(std::uint64_t nth) noexcept;
// Disarms, keeping what fired() tells.
void disarm() noexcept;
// The index of the point failed since the last arm, or -1.
int fired() noexcept;

// Counts a pass; true (with errno set for points that have a code) when this
// is the pass to fail.
bool fail(Site site) noexcept;

#else

constexpr bool fail(Site) noexcept { return false; }

#endif

}  // namespace tarnwick::faults
