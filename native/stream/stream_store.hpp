// The SQL-queryable store of pub/sub messages: one private in-memory SQLite
// database holding the `stream_messages` table. Plain C++; callers guard a
// store with a mutex (make_stream_state) and decide when to drop the
// interpreter lock around it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pubsub/pubsub_core.hpp"
#include "stream/query_cell.hpp"
#include "support/guarded.hpp"
#include "support/result.hpp"
#include "support/wait.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick {

struct DataStreamRecordCore {
  std::string topic;
  SharedBytes payload;
  std::optional<std::string> pad_name;
  std::optional<std::string> key;
  std::uint64_t offset = 0;
  std::uint64_t process_sequence = 0;
  std::int64_t event_time = 0;

  std::string_view payload_view() const { return payload.view(); }
};

// What bounds a query served to another process (one with a byte bound) beyond its observer: a
// deadline looked at on every progress callback, not only once per
// kWaitSlice, and the most bytes its cells and column names may come to (0:
// no bound), which is also SQLite's length limit while it runs, so that no
// single value past it is ever made.
struct QueryLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::size_t max_bytes = 0;
};

inline constexpr const char* kNotServed =
    "printf and format are not served to other processes: one call can run past any time limit";

// "reply larger than the limit of {max_bytes} bytes".
Error reply_too_large(std::size_t max_bytes);

// "stream SQL operation failed: {detail}".
Error stream_sql_error(std::string_view detail);
// The same with SQLite's message for the failed call's result code `rc`.
Error sqlite_failure(sqlite3* db, int rc);

// A prepared statement, finalized when it goes out of scope.
class SqlStatement {
 public:
  SqlStatement() = default;
  explicit SqlStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  SqlStatement(SqlStatement&& o) noexcept;
  SqlStatement& operator=(SqlStatement&& o) noexcept;
  ~SqlStatement();

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The event time and key a message is stored with; none: those ingest gives.
struct StreamIngestTime {
  std::optional<std::int64_t> event_time;
  std::optional<std::string> key;
};

class StreamStore;

// A run of row writes that shares its prepared statements and, optionally,
// one transaction. The transaction is committed when the batch is finished
// or destroyed, also after a failed write, so rows written before a failure
// stay; unless the batch is abandoned, which takes them all back. A batch
// must not outlive the mutex hold it was begun under.
class StreamWriteBatch {
 public:
  StreamWriteBatch(StreamWriteBatch&& o) noexcept;
  StreamWriteBatch& operator=(StreamWriteBatch&&) = delete;
  ~StreamWriteBatch();

  // INSERT OR REPLACE of one row into the fixed columns.
  Status insert(const DataStreamRecordCore& record);
  // Deletes every row more than `retained_messages` offsets behind `offset`.
  Status prune(std::uint64_t offset);
  // Commits; the batch writes nothing afterwards.
  Status finish();
  // Rolls the transaction back; the batch writes nothing afterwards.
  Status abandon();
  // Whether a write failed for the store's sake rather than its row's: for
  // want of memory, or with the batch's own statements unprepared. Such a
  // failure may pass, so a writer takes its whole batch back rather than
  // lose the row.
  bool store_failed() const { return store_failed_; }

 private:
  friend class StreamStore;
  explicit StreamWriteBatch(StreamStore& store) : store_(&store) {}
  Status failed(int rc);

  StreamStore* store_;
  SqlStatement insert_;
  SqlStatement prune_;
  bool in_transaction_ = false;
  bool store_failed_ = false;
};

class StreamStore {
 public:
  // Opens the database and creates the schema. A zero bound is refused with
  // "retained_messages must be positive".
  static Result<StreamStore> open(std::uint64_t retained_messages);

  StreamStore(StreamStore&& o) noexcept;
  StreamStore& operator=(StreamStore&&) = delete;
  StreamStore(const StreamStore&) = delete;
  ~StreamStore();

  std::uint64_t retained_messages() const { return retained_messages_; }
  std::uint64_t process_sequence() const { return process_sequence_; }

  // Uses up and returns the next process sequence number.
  std::uint64_t next_sequence();

  Result<DataStreamRecordCore> ingest(const PubSubMessageCore& message,
                                      std::optional<std::int64_t> event_time,
                                      std::optional<std::string> key);
  // Stores every message it can, then reports the first failure. `times`,
  // when given, holds each message's event time and key, by position.
  Result<std::vector<DataStreamRecordCore>> ingest_many(
      std::span<const PubSubMessageCore> messages, std::span<const StreamIngestTime> times = {});
  Result<std::optional<DataStreamRecordCore>> latest(std::string_view topic);
  // Runs the first statement of `sql`, which may only read, binding the
  // parameters by name. While it runs, `wait` is asked about every
  // kWaitSlice whether to go on; when it says stop, the query ends with
  // Error::interrupted() and the store is as it was.
  // `limits` bounds it further; past its deadline `wait` is asked at once.
  Result<QueryResult> query_rows(std::string_view sql, std::span<const NamedParameter> parameters,
                                 WaitObserver& wait = wait_without_observer(),
                                 const QueryLimits& limits = {});

  // A write batch; `transaction` wraps its writes in one transaction.
  Result<StreamWriteBatch> begin_writes(bool transaction);
  // Whether storing a message at `offset` also prunes older rows.
  bool prunes_at(std::uint64_t offset) const { return offset >= retained_messages_; }

  // Runs a batch of statements without results (schema changes).
  Status execute(std::string_view sql);
  // Runs one statement to completion with positional parameters ?1, ?2, ...
  Status run(std::string_view sql, std::span<const QueryCell> parameters);

  // For writers that extend the schema with statements of their own.
  sqlite3* connection() const { return db_; }

  // What the connection's authorizer enforces: nothing for the store's own
  // statements, reading only while a user's query is prepared or run. The
  // authorizer is installed once, as installing one expires every prepared
  // statement; this lives on the heap so that it stays put when the store moves.
  struct UserQueryAccess {
    bool bounded = false;
    bool refused_write = false;
    // A query served to another process, and whether it named a function
    // that is not served.
    bool served = false;
    bool refused_unbounded = false;
  };

 private:
  friend class StreamWriteBatch;
  StreamStore(sqlite3* db, std::uint64_t retained_messages)
      : db_(db), retained_messages_(retained_messages) {}

  // A user's query kept prepared, with the text it was prepared from.
  struct PreparedQuery {
    std::string sql;
    SqlStatement statement;
  };

  Result<SqlStatement> prepare(std::string_view sql);
  Error last_error(int rc) const;
  // Least recently used first.
  using QueryCache = std::vector<PreparedQuery>;

  // Takes the cached statement for `sql` out of `cache` (a query running
  // it in the meantime prepares its own), or prepares one.
  Result<PreparedQuery> check_out_query(QueryCache& cache, std::string_view sql);
  // A statement of its own, outside the cache.
  Result<PreparedQuery> prepare_query(std::string_view sql);
  // Resets the statement and keeps it in `cache` as the most recently used.
  static void check_in_query(QueryCache& cache, PreparedQuery query);

  sqlite3* db_;
  std::uint64_t retained_messages_;
  std::uint64_t process_sequence_ = 0;
  // Each was authorized as a read when it was prepared; SQLite prepares it
  // again, under the same bounds, when the schema has changed since. A
  // served query is authorized under rules of its own, so served queries
  // keep their statements apart from the cell's own.
  QueryCache query_cache_;
  QueryCache served_query_cache_;
  // The longest served text whose statement is kept.
  static constexpr std::size_t kServedQueryKeptBytes = 4096;
  std::unique_ptr<UserQueryAccess> user_query_access_ = std::make_unique<UserQueryAccess>();
};

// The mutex-guarded store shared by a Python object and its calls.
using StreamState = Guarded<StreamStore>;

inline constexpr const char* kStreamProcessorPoisoned = "stream processor mutex poisoned";

// Opens a store behind its own mutex.
Result<std::shared_ptr<StreamState>> make_stream_state(std::uint64_t retained_messages);

}  // namespace tarnwick
