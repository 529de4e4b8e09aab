/*
 * Keeps stream messages in an in-memory SQLite table keyed by topic and offset, and runs user SQL
 * against it. Writes go through a StreamWriteBatch from begin_writes: insert and prune reuse
 * statements the batch prepares lazily, and finish commits while abandon rolls back. A batch's
 * store_failed separates a lack of memory, after which the whole batch is rolled back, from a
 * row's own failure, which only drops that row. query_rows checks prepared statements out of one
 * of two caches and checks them back in once their rows are read. Errors are worded through
 * stream_sql_error, so their text is UTF-8 whatever bytes SQLite hands back.
 */
#include "stream/stream_store.hpp"

#include <sqlite3.h>

#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "stream/sql_binding.hpp"
#include "stream/user_query_bounds.hpp"
#include "support/fault_injection.hpp"
#include "support/text.hpp"

namespace tarnwick {
namespace {

// The primary key on (topic, offset) is what INSERT OR REPLACE conflicts on. Pad columns are
// appended to this table later by ALTER TABLE, after these seven fixed ones.
constexpr const char* kSchema =
    "CREATE TABLE stream_messages ("
    " pad_name TEXT,"
    " topic TEXT NOT NULL,"
    " \"offset\" INTEGER NOT NULL,"
    " process_sequence INTEGER NOT NULL,"
    " event_time INTEGER NOT NULL,"
    " message_key TEXT,"
    " payload BLOB NOT NULL,"
    " PRIMARY KEY (topic, \"offset\"));"
    "CREATE INDEX stream_messages_offset_idx ON stream_messages (\"offset\");"
    "CREATE INDEX stream_messages_topic_pad_offset_idx"
    " ON stream_messages (topic, pad_name, \"offset\");"
    "CREATE INDEX stream_messages_topic_pad_event_sequence_idx"
    " ON stream_messages (topic, pad_name, event_time, process_sequence);";

// OR REPLACE deletes a row with the same topic and offset and inserts a new one, so pad columns
// written to the old row come back NULL.
constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO stream_messages"
    " (pad_name, topic, \"offset\", process_sequence, event_time, message_key, payload)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Deletes by offset alone, across every topic, keeping only the newest window of offsets.
constexpr std::string_view kPrune = "DELETE FROM stream_messages WHERE \"offset\" < ?1";

// Newest by event_time, with ties going to the later process_sequence; a record with no event time
// takes its sequence as one.
constexpr std::string_view kLatest =
    "SELECT pad_name, topic, payload, \"offset\", process_sequence, event_time, message_key"
    " FROM stream_messages WHERE topic = ?1"
    " ORDER BY event_time DESC, process_sequence DESC LIMIT 1";

// The detail SQLite's own callers see when an unsigned value does not fit
// the signed integer column.
constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";

// For example, 2^63 - 1 passes and 2^63 is refused; callers treat this refusal as the row's
// failure, not the store's.
Result<std::int64_t> to_sql_integer(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return stream_sql_error(kOutOfRange);
  }
  return static_cast<std::int64_t>(v);
}

// Bytes SQLite hands back as text are not promised to be UTF-8; each
// maximal ill-formed subsequence becomes one U+FFFD.
std::string lossy_utf8(const unsigned char* p, std::size_t n) {
  const std::string_view bytes(reinterpret_cast<const char*>(p), n);
  std::string out;
  out.reserve(n);
  // The index advances by the length of the sequence found at it, whether well-formed or not, so
  // each ill-formed run is replaced once.
  for (std::size_t i = 0; i < n;) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
    out.append(sequence.well_formed ? bytes.substr(i, sequence.length) : "\xEF\xBF\xBD");
    i += sequence.length;
  }
  return out;
}

std::string column_text(sqlite3_stmt* stmt, int col) {
  // Text is fetched before its byte count, as SQLite requires, so the size is that of the
  // converted text.
  const unsigned char* text = sqlite3_column_text(stmt, col);
  const int size = sqlite3_column_bytes(stmt, col);
  // A NULL cell reads as an empty string; column_optional_text is the caller that tells NULL
  // apart.
  if (text == nullptr) return {};
  return lossy_utf8(text, static_cast<std::size_t>(size));
}

// Valid until the next step or reset of the statement.
std::string_view column_blob(sqlite3_stmt* stmt, int col) {
  const void* data = sqlite3_column_blob(stmt, col);
  const int size = sqlite3_column_bytes(stmt, col);
  // A NULL cell or a zero-length blob gives an empty view.
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::optional<std::string> column_optional_text(sqlite3_stmt* stmt, int col) {
  // Distinguishes a NULL pad name or key from an empty one.
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
  return column_text(stmt, col);
}

QueryCell column_cell(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, col);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT:
      return SqlText{column_text(stmt, col)};
    case SQLITE_BLOB:
      // The blob is copied into the cell because the view dies at the next step.
      return SqlBlob{std::string(column_blob(stmt, col))};
    default:
      return std::monostate{};
  }
}

int bind_optional_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
  return text ? bind_text(stmt, index, *text) : sqlite3_bind_null(stmt, index);
}

// One index of the statement's names, not a lookup per parameter: SQLite
// finds a name's index by scanning all of them, which many parameters make
// quadratic.
Status bind_by_name(sqlite3_stmt* stmt, std::span<const NamedParameter> parameters) {
  // Parameters left unbound read as NULL in SQLite.
  if (parameters.empty()) return {};
  const int count = sqlite3_bind_parameter_count(stmt);
  // A few names are looked up one by one; many through one table, so that
  // binding stays linear in their number.
  constexpr int kLookedUpOneByOne = 16;
  // The keys view names SQLite keeps for the statement, alive as long as it is; nameless
  // parameters return no name and are skipped.
  std::unordered_map<std::string_view, int> index_of;
  if (count > kLookedUpOneByOne) {
    index_of.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) {
      if (const char* name = sqlite3_bind_parameter_name(stmt, i)) index_of.emplace(name, i);
    }
  }
  for (const NamedParameter& p : parameters) {
    // A name with a NUL matches none: the statement's names come from C strings.
    int index = 0;
    // The table compares whole views, so a name with a NUL is simply not found there; the other
    // path must check for it, since c_str would cut the name short and could match a shorter one.
    if (count > kLookedUpOneByOne) {
      const auto found = index_of.find(p.name);
      if (found != index_of.end()) index = found->second;
    } else if (p.name.find('\0') == std::string::npos) {
      index = sqlite3_bind_parameter_index(stmt, p.name.c_str());
    }
    // Index 0 is SQLite's answer for an unknown name.
    if (index == 0) return stream_sql_error("Invalid parameter name: " + p.name);
    const int rc = faults::fail(faults::Site::SqliteBindQuery)
                       ? SQLITE_NOMEM
                       : bind_sql_value(stmt, index, p.value);
    if (rc != SQLITE_OK) return sqlite_failure(sqlite3_db_handle(stmt), rc);
  }
  return {};
}

}  // namespace

Error reply_too_large(std::size_t max_bytes) {
  return Error::value("reply larger than the limit of " + std::to_string(max_bytes) + " bytes");
}

Error stream_sql_error(std::string_view detail) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(detail.data());
  // The detail goes through lossy_utf8 so the message stays valid UTF-8.
  return Error::runtime("stream SQL operation failed: " + lossy_utf8(bytes, detail.size()));
}

Error sqlite_failure(sqlite3* db, int rc) {
  // Out of memory is worded from the code: the connection's message may
  // still be an earlier one when the allocation that failed was not its own.
  return stream_sql_error(rc == SQLITE_NOMEM ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
}

// ---- SqlStatement --------------------------------------------------------------

SqlStatement::SqlStatement(SqlStatement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}

// The self-move guard keeps a statement from finalizing itself; finalizing a null statement does
// nothing.
SqlStatement& SqlStatement::operator=(SqlStatement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt_); }

// ---- StreamWriteBatch ----------------------------------------------------------

StreamWriteBatch::StreamWriteBatch(StreamWriteBatch&& o) noexcept
    : store_(o.store_),
      insert_(std::move(o.insert_)),
      prune_(std::move(o.prune_)),
      in_transaction_(std::exchange(o.in_transaction_, false)) {}

// A batch dropped without abandon commits its open transaction here.
StreamWriteBatch::~StreamWriteBatch() { (void)finish(); }

Status StreamWriteBatch::failed(int rc) {
  // Only a lack of memory marks the store as failed; any other code is a failure of the row being
  // written.
  if (rc == SQLITE_NOMEM) store_failed_ = true;
  return store_->last_error(rc);
}

Status StreamWriteBatch::insert(const DataStreamRecordCore& record) {
  // Prepared once per batch and reused for every row until finish or abandon drops it.
  if (!insert_) {
    auto prepared = store_->prepare(kInsert);
    if (!prepared) {
      store_failed_ = true;  // a fixed text: only resources can refuse it
      return prepared.error();
    }
    insert_ = std::move(prepared).value();
  }
  // Both values are checked before anything is bound, so a refused row leaves the statement
  // untouched.
  auto offset = to_sql_integer(record.offset);
  if (!offset) return offset.error();
  auto sequence = to_sql_integer(record.process_sequence);
  if (!sequence) return sequence.error();
  // The statement is reset and cleared after every run, and every parameter is bound below.
  sqlite3_stmt* stmt = insert_.get();
  int rc = faults::fail(faults::Site::SqliteBindInsert)
               ? SQLITE_NOMEM
               : bind_optional_text(stmt, 1, record.pad_name);
  if (rc == SQLITE_OK) rc = bind_text(stmt, 2, record.topic);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, *offset);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 4, *sequence);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 5, record.event_time);
  if (rc == SQLITE_OK) rc = bind_optional_text(stmt, 6, record.key);
  if (rc == SQLITE_OK) {
    const std::string_view payload = record.payload_view();
    // A zero-length blob needs a non-null pointer, or SQLite stores NULL.
    rc = sqlite3_bind_blob64(stmt, 7, payload.empty() ? "" : payload.data(), payload.size(),
                             SQLITE_STATIC);
  }
  if (rc == SQLITE_OK) {
    rc = faults::fail(faults::Site::SqliteStepInsert) ? SQLITE_NOMEM : sqlite3_step(stmt);
  }
  // Only SQLITE_DONE counts as success, since an insert returns no rows.
  const Status result = rc == SQLITE_DONE ? Status{} : failed(rc);
  // Reset so the next row can reuse the statement; bindings are cleared because SQLITE_STATIC left
  // them pointing into this record.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);  // the bound texts belong to the caller
  return result;
}

Status StreamWriteBatch::prune(std::uint64_t offset) {
  // For example, with a window of 1024, offset 1023 prunes nothing and offset 1024 gives a cutoff
  // of 1, deleting offset 0 and keeping offsets 1 through 1024.
  const std::uint64_t window = store_->retained_messages_;
  if (offset < window) return {};
  if (!prune_) {
    auto prepared = store_->prepare(kPrune);
    if (!prepared) {
      store_failed_ = true;  // a fixed text: only resources can refuse it
      return prepared.error();
    }
    prune_ = std::move(prepared).value();
  }
  auto cutoff = to_sql_integer(offset - window + 1);
  // Fails only when the cutoff itself exceeds the signed range.
  if (!cutoff) return cutoff.error();
  sqlite3_stmt* stmt = prune_.get();  // reset after every run
  int rc = faults::fail(faults::Site::SqliteBindPrune) ? SQLITE_NOMEM
                                                       : sqlite3_bind_int64(stmt, 1, *cutoff);
  if (rc == SQLITE_OK) {
    rc = faults::fail(faults::Site::SqliteStepPrune) ? SQLITE_NOMEM : sqlite3_step(stmt);
  }
  const Status result = rc == SQLITE_DONE ? Status{} : failed(rc);
  // No clear_bindings: the only parameter is an integer bound by value.
  sqlite3_reset(stmt);
  return result;
}

Status StreamWriteBatch::finish() {
  // The batch's statements are finalized before the transaction ends, so a finished batch holds
  // none.
  insert_ = SqlStatement();
  prune_ = SqlStatement();
  // A batch without a transaction, or one already finished, has nothing to commit.
  if (!std::exchange(in_transaction_, false)) return {};
  // An error may already have rolled the transaction back.
  if (sqlite3_get_autocommit(store_->db_)) return {};
  if (Status s = store_->execute("COMMIT"); !s.ok()) {
    // Marking the store failed sends callers down the abandon path, which rolls the still-open
    // transaction back.
    store_failed_ = true;
    in_transaction_ = true;  // still open: abandon() rolls it back
    return s;
  }
  return {};
}

Status StreamWriteBatch::abandon() {
  insert_ = SqlStatement();
  prune_ = SqlStatement();
  if (!std::exchange(in_transaction_, false)) return {};
  // When SQLite has already rolled back on its own, a ROLLBACK would only fail.
  if (sqlite3_get_autocommit(store_->db_)) return {};
  return store_->execute("ROLLBACK");
}

// ---- StreamStore ---------------------------------------------------------------

Result<StreamStore> StreamStore::open(std::uint64_t retained_messages) {
  if (auto s = validate_retained_messages(retained_messages); !s.ok()) return s.error();
  sqlite3* db = nullptr;
  // NOMUTEX leaves the connection without SQLite's own locking, so its users must take turns.
  const int rc =
      faults::fail(faults::Site::SqliteOpen)
          ? SQLITE_NOMEM
          : sqlite3_open_v2(":memory:", &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still allocate a handle carrying the message; closing a null handle does
    // nothing.
    const char* detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    std::string message = "failed to open stream SQL store: " +
                          lossy_utf8(reinterpret_cast<const unsigned char*>(detail),
                                     std::char_traits<char>::length(detail));
    sqlite3_close(db);
    return Error::runtime(std::move(message));
  }
  // The store owns the handle from here, so an early return below closes it through the
  // destructor.
  StreamStore store(db, retained_messages);
  // No statement may turn on writable_schema or write a shadow table.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  // The authorizer gets the pointee of user_query_access_, which stays in place when the store is
  // moved.
  sqlite3_set_authorizer(db, &UserQueryBounds::on_authorize, store.user_query_access_.get());
  // The schema runs as one multi-statement exec.
  if (auto s = store.execute(kSchema); !s.ok()) return s.error();
  return store;
}

// Nulling the moved-from handle makes its destructor's close a no-op.
StreamStore::StreamStore(StreamStore&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      retained_messages_(o.retained_messages_),
      process_sequence_(o.process_sequence_),
      query_cache_(std::move(o.query_cache_)),
      served_query_cache_(std::move(o.served_query_cache_)),
      user_query_access_(std::move(o.user_query_access_)) {}

StreamStore::~StreamStore() {
  // A connection with statements left open is not closed.
  query_cache_.clear();
  served_query_cache_.clear();
  sqlite3_close(db_);
}

std::uint64_t StreamStore::next_sequence() {
  // Throwing at the maximum keeps sequences strictly increasing instead of letting them wrap to
  // zero.
  if (process_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    throw InvariantFailure("stream process sequence at its maximum");
  }
  return ++process_sequence_;
}

Error StreamStore::last_error(int rc) const { return sqlite_failure(db_, rc); }

// Only the first statement of the text is prepared; text with no statement yields a null
// SqlStatement.
Result<SqlStatement> StreamStore::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      faults::fail(faults::Site::SqlitePrepare)
          ? SQLITE_NOMEM
          : sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return last_error(rc);
  return SqlStatement(stmt);
}

Result<StreamStore::PreparedQuery> StreamStore::check_out_query(QueryCache& cache,
                                                                std::string_view sql) {
  // Searches from the newest end and moves the statement out, so no two callers hold the same
  // statement at once; a second caller with the same text prepares its own.
  for (auto it = cache.rbegin(); it != cache.rend(); ++it) {
    if (it->sql == sql) {
      PreparedQuery query = std::move(*it);
      // std::next(it).base() is the forward iterator to the element the reverse iterator points
      // at.
      cache.erase(std::next(it).base());
      return query;
    }
  }
  return prepare_query(sql);
}

Result<StreamStore::PreparedQuery> StreamStore::prepare_query(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = faults::fail(faults::Site::SqlitePrepareQuery)
                     ? SQLITE_NOMEM
                     : sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  // Returning the SQL text with the statement lets check_out_query find it again by text.
  if (rc != SQLITE_OK) return last_error(rc);
  return PreparedQuery{std::string(sql), SqlStatement(stmt)};
}

void StreamStore::check_in_query(QueryCache& cache, PreparedQuery query) {
  sqlite3_stmt* stmt = query.statement.get();
  // A statement-less text is not cached and is prepared again on each call.
  if (stmt == nullptr) return;
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);  // the bound texts and blobs belong to the caller
  // Python's sqlite3 keeps this many; a dashboard's handful of queries fits.
  constexpr std::size_t kCachedQueries = 128;
  // Checked-out statements go back at the end, so the front is the least recently used one and is
  // evicted first.
  if (cache.size() == kCachedQueries) cache.erase(cache.begin());
  cache.push_back(std::move(query));
}

Status StreamStore::execute(std::string_view sql) {
  // The copy supplies the NUL terminator sqlite3_exec needs; exec runs every statement in the
  // text, in order.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = faults::fail(faults::Site::SqliteExec)
                     ? SQLITE_NOMEM
                     : sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // SQLite's own message, when it gives one, is preferred and must be freed with sqlite3_free.
    Error error = message != nullptr ? stream_sql_error(message) : sqlite_failure(db_, rc);
    sqlite3_free(message);
    return error;
  }
  return {};
}

Status StreamStore::run(std::string_view sql, std::span<const QueryCell> parameters) {
  // The statement is finalized when prepared leaves scope, on every return path.
  auto prepared = prepare(sql);
  if (!prepared) return prepared.error();
  sqlite3_stmt* stmt = prepared->get();
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const int rc = bind_sql_value(stmt, static_cast<int>(i + 1), parameters[i]);
    if (rc != SQLITE_OK) return last_error(rc);
  }
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) return last_error(rc);
  return {};
}

Result<StreamWriteBatch> StreamStore::begin_writes(bool transaction) {
  StreamWriteBatch batch(*this);
  if (transaction) {
    // If BEGIN fails, the batch is dropped with in_transaction_ still false, so its destructor
    // commits nothing.
    if (auto s = execute("BEGIN"); !s.ok()) return s.error();
    batch.in_transaction_ = true;
  }
  return batch;
}

Result<DataStreamRecordCore> StreamStore::ingest(const PubSubMessageCore& message,
                                                 std::optional<std::int64_t> event_time,
                                                 std::optional<std::string> key) {
  const std::uint64_t seq = next_sequence();
  DataStreamRecordCore record{std::string(message.topic_view()),
                              message.payload,
                              std::nullopt,
                              std::move(key),
                              message.offset,
                              seq,
                              event_time.value_or(static_cast<std::int64_t>(seq))};
  // With a prune the two writes stand or fall together.
  auto batch = begin_writes(prunes_at(record.offset));
  if (!batch) return batch.error();
  Status written = batch->insert(record);
  // Each step runs only after the previous succeeded; abandon then rolls back the insert with the
  // prune.
  if (written.ok()) written = batch->prune(record.offset);
  if (written.ok()) written = batch->finish();
  if (!written.ok()) {
    (void)batch->abandon();
    return written.error();
  }
  return record;
}

Result<std::vector<DataStreamRecordCore>> StreamStore::ingest_many(
    std::span<const PubSubMessageCore> messages, std::span<const StreamIngestTime> times) {
  std::vector<DataStreamRecordCore> records;
  records.reserve(messages.size());
  // Any batch of two or more shares one transaction, so a failing store can take all of them back.
  auto batch = begin_writes(messages.size() > 1 ||
                            (messages.size() == 1 && prunes_at(messages.front().offset)));
  if (!batch) return batch.error();
  FirstFailure failure;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const PubSubMessageCore& message = messages[i];
    const std::uint64_t seq = next_sequence();
    // Messages past the end of times take no key, and their sequence as their event time.
    const StreamIngestTime* time = i < times.size() ? &times[i] : nullptr;
    DataStreamRecordCore record{
        std::string(message.topic_view()),
        message.payload,
        std::nullopt,
        time ? time->key : std::nullopt,
        message.offset,
        seq,
        time && time->event_time ? *time->event_time : static_cast<std::int64_t>(seq)};
    // A message the store cannot hold keeps none of the others out; a store
    // that fails stores none of them.
    if (!failure.keep(batch->insert(record))) {
      // A row's own failure only skips that row; its record is left out of the result.
      if (batch->store_failed()) break;
      continue;
    }
    // A prune failing for a reason other than memory still keeps the record in the result.
    if (!failure.keep(batch->prune(record.offset)) && batch->store_failed()) break;
    records.push_back(std::move(record));
  }
  // With the store failed, COMMIT is skipped and abandon rolls back every row of the batch.
  if (!batch->store_failed()) failure.keep(batch->finish());
  if (batch->store_failed()) {
    (void)batch->abandon();
    return failure.status().error();
  }
  // The other rows stay committed, but the first failure is returned in place of their records.
  if (!failure.status().ok()) return failure.status().error();
  return records;
}

Result<std::optional<DataStreamRecordCore>> StreamStore::latest(std::string_view topic) {
  // Prepared anew on each call; the blob view read below stays valid only while this statement
  // lives, which is until return.
  auto prepared = prepare(kLatest);
  if (!prepared) return prepared.error();
  sqlite3_stmt* stmt = prepared->get();
  const int bound =
      faults::fail(faults::Site::SqliteBindLatest) ? SQLITE_NOMEM : bind_text(stmt, 1, topic);
  if (bound != SQLITE_OK) return last_error(bound);
  const int rc = faults::fail(faults::Site::SqliteStepLatest) ? SQLITE_NOMEM : sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return std::optional<DataStreamRecordCore>();
  if (rc != SQLITE_ROW) return last_error(rc);
  DataStreamRecordCore record;
  record.pad_name = column_optional_text(stmt, 0);
  record.topic = column_text(stmt, 1);
  record.payload = SharedBytes(column_blob(stmt, 2));
  // Insert refused values beyond the signed range, so these casts give back what was stored.
  record.offset = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 3));
  record.process_sequence = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 4));
  record.event_time = sqlite3_column_int64(stmt, 5);
  record.key = column_optional_text(stmt, 6);
  return std::optional<DataStreamRecordCore>(std::move(record));
}

Result<QueryResult> StreamStore::query_rows(std::string_view sql,
                                            std::span<const NamedParameter> parameters,
                                            WaitObserver& wait, const QueryLimits& limits) {
  // The bounds live for the whole call; prepare and step errors are worded through them.
  UserQueryBounds bounds(db_, *user_query_access_, wait, limits);
  // A nonzero byte limit marks a served query, which gets its own cache.
  const bool served = limits.max_bytes > 0;
  QueryCache& cache = served ? served_query_cache_ : query_cache_;
  auto prepared = check_out_query(cache, sql);
  if (!prepared) return bounds.prepare_error(prepared.error());
  // A served text comes from another process and may be long: only short
  // ones are kept, so that a peer's queries cannot fill the cell's memory.
  const bool keep = !served || sql.size() <= kServedQueryKeptBytes;
  const auto give_back = [&] {
    if (keep) check_in_query(cache, std::move(prepared).value());
  };
  sqlite3_stmt* stmt = prepared->statement.get();
  QueryResult result;
  if (stmt == nullptr) return result;  // nothing but comments
  if (auto s = bind_by_name(stmt, parameters); !s) {
    give_back();
    return s.error();
  }
  int rc = faults::fail(faults::Site::SqliteStepQuery) ? SQLITE_NOMEM : sqlite3_step(stmt);
  // A failed step returns without giving the statement back, so it is finalized rather than
  // cached.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return bounds.step_error(rc);
  // Read after the first step: a cached statement prepared again for a
  // changed schema (a new pad column under SELECT *) names its new columns
  // only from then on.
  const int columns = sqlite3_column_count(stmt);
  result.columns.reserve(static_cast<std::size_t>(columns));
  std::size_t names_size = 0;
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(stmt, c);
    // A null name here means SQLite could not allocate it.
    if (name == nullptr) throw std::bad_alloc();
    result.columns.emplace_back(lossy_utf8(reinterpret_cast<const unsigned char*>(name),
                                           std::char_traits<char>::length(name)));
    names_size += result.columns.back().size();
  }
  // Every row of an answer repeats its column names.
  while (rc == SQLITE_ROW) {
    // The names are counted again for every row, so three columns named a, bb and ccc add 6 bytes
    // per row.
    bool fits = bounds.count(names_size);
    for (int c = 0; c < columns; ++c) {
      result.cells.push_back(column_cell(stmt, c));
      // count runs before the && so every cell is counted even after the row has overflowed.
      fits = bounds.count(result.cells.back()) && fits;
    }
    if (!fits) {
      give_back();
      // The statement is reset and kept, and the rows gathered so far are dropped.
      return reply_too_large(bounds.max_bytes());
    }
    rc = faults::fail(faults::Site::SqliteStepQuery) ? SQLITE_NOMEM : sqlite3_step(stmt);
  }
  if (rc != SQLITE_DONE) return bounds.step_error(rc);
  give_back();
  return result;
}

Result<std::shared_ptr<StreamState>> make_stream_state(std::uint64_t retained_messages) {
  auto store = StreamStore::open(retained_messages);
  if (!store) return store.error();
  // The store is wrapped with the message a poisoned StreamState reports.
  return std::make_shared<StreamState>(kStreamProcessorPoisoned, std::move(store).value());
}

}  // namespace tarnwick
