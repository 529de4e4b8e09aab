// The bounds a user's query runs under: what it may do while prepared and
// run, how long it may go on, and how many bytes its answer may come to.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <utility>
#include <variant>

#include "stream/sql_gate.hpp"
#include "stream/stream_store.hpp"
#include "support/result.hpp"
#include "support/wait.hpp"

namespace tarnwick {

// Bounds a user's query for as long as it is prepared and run: what it may
// do (the connection's authorizer, told here that a user's query is under
// way) and whether it may go on (the progress handler). The store's own
// statements run outside it, unbounded.
class UserQueryBounds {
 public:
  UserQueryBounds(sqlite3* db, StreamStore::UserQueryAccess& access, WaitObserver& wait,
                  const QueryLimits& limits)
      : db_(db),
        access_(access),
        outer_access_(std::exchange(access, {true, false, limits.max_bytes > 0, false})),
        wait_(wait),
        limits_(limits),
        next_check_(Clock::now() + kWaitSlice) {
    sqlite3_progress_handler(db_, kStepsBetweenChecks, &on_progress, this);
    if (limits_.max_bytes > 0) {
      // The store's own writes keep the full length: only this query is bounded.
      const auto limit = static_cast<int>(
          std::min<std::size_t>(limits_.max_bytes, std::numeric_limits<int>::max()));
      outer_length_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, limit);
      outer_like_pattern_ =
          sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kServedLikePatternBytes);
    }
  }
  ~UserQueryBounds() {
    if (outer_like_pattern_ >= 0) {
      sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, outer_like_pattern_);
    }
    if (outer_length_ >= 0) sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, outer_length_);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    access_ = outer_access_;
  }
  UserQueryBounds(const UserQueryBounds&) = delete;
  UserQueryBounds& operator=(const UserQueryBounds&) = delete;

  // The connection's authorizer, installed once with the store's UserQueryAccess.
  static int on_authorize(void* access, int action, const char* first, const char* second,
                          const char*, const char*);

  // The error a failed prepare reports: a data-changing statement behind
  // WITH is refused as the gate refuses one without it.
  Error prepare_error(const Error& sqlite_error) const {
    if (access_.refused_unbounded) return Error::value(kNotServed);
    return access_.refused_write ? Error::value(kStreamSqlNotReadOnly) : sqlite_error;
  }

  // The error a failed step reports: the observer's interruption, or SQLite's own.
  // A cached statement is prepared again, and so authorized again, in its
  // first step after a schema change.
  Error step_error(int rc) const {
    if (access_.refused_write) return Error::value(kStreamSqlNotReadOnly);
    if (stopped_) return Error::interrupted();
    if (rc == SQLITE_TOOBIG && limits_.max_bytes > 0) return reply_too_large(limits_.max_bytes);
    return sqlite_failure(db_, rc);
  }

  // Counts a row's cells as they are made; false once they pass the bound.
  bool count(const QueryCell& cell) {
    if (limits_.max_bytes == 0) return true;
    struct Size {
      std::size_t operator()(std::monostate) const { return 4; }
      std::size_t operator()(std::int64_t) const { return 8; }
      std::size_t operator()(double) const { return 8; }
      std::size_t operator()(const SqlText& t) const { return t.text.size(); }
      std::size_t operator()(const SqlBlob& b) const { return b.bytes.size(); }
    };
    bytes_ += std::visit(Size{}, cell);
    return bytes_ <= limits_.max_bytes;
  }
  bool count(std::size_t bytes) {
    bytes_ += bytes;
    return limits_.max_bytes == 0 || bytes_ <= limits_.max_bytes;
  }
  std::size_t max_bytes() const { return limits_.max_bytes; }

 private:
  using Clock = std::chrono::steady_clock;
  // A clock read per this many VM steps costs well under a percent of a query.
  static constexpr int kStepsBetweenChecks = 4096;
  // One LIKE or GLOB is one call, which no progress check can stop, and it
  // costs about its text's length times its pattern's (16 MB against 100
  // bytes: 2.3 s here). The text is bounded by the reply bound; this bounds
  // the pattern of a served query, where SQLite allows 50,000 bytes.
  static constexpr int kServedLikePatternBytes = 128;

  static int on_progress(void* self) {
    return static_cast<UserQueryBounds*>(self)->go_on() ? 0 : 1;
  }

  // Each reason to stop a query is one test here.
  bool go_on() {
    const Clock::time_point now = Clock::now();
    if (now < next_check_ && !(limits_.deadline && now >= *limits_.deadline)) return true;
    // The observer may take the interpreter lock while this thread holds the
    // store mutex. That cannot deadlock: no thread waits for a store mutex
    // while holding the interpreter lock (a busy store mutex is awaited with
    // the interpreter lock given back), so its holder always lets it go.
    if (!wait_.keep_waiting()) stopped_ = true;
    next_check_ = Clock::now() + kWaitSlice;
    return !stopped_;
  }

  sqlite3* db_;
  StreamStore::UserQueryAccess& access_;
  const StreamStore::UserQueryAccess outer_access_;
  WaitObserver& wait_;
  const QueryLimits& limits_;
  Clock::time_point next_check_;
  int outer_length_ = -1;
  int outer_like_pattern_ = -1;
  std::size_t bytes_ = 0;
  bool stopped_ = false;
};

}  // namespace tarnwick
