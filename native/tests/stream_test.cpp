/*
 * Tests for the SQLite-backed stream store. A fresh store refuses zero retention. Batched writes
 * with pruning keep only the retained rows, and an abandoned batch still commits what it wrote. Ad
 * hoc queries are read-only, a long query yields to its WaitObserver, and an invariant failure
 * poisons the shared stream state. Helpers open a store or throw, and count rows through
 * query_rows. Several tests end by checking sqlite3_get_autocommit to show that no transaction was
 * left open.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "stream/sql_gate.hpp"
#include "stream/stream_store.hpp"

namespace tarnwick {
namespace {

StreamStore open_store(std::uint64_t retained = 4) {
  auto store = StreamStore::open(retained);
  // Throwing keeps test bodies free of Result unwrapping, and gtest reports the exception as a
  // test failure.
  if (!store.ok()) throw std::runtime_error(store.error().message);
  return std::move(store).value();
}

std::int64_t count_rows(StreamStore& store, std::string_view where = "1") {
  // The where text goes into the SQL unchanged; the default 1 counts every row.
  auto rows =
      store.query_rows("SELECT count(*) FROM stream_messages WHERE " + std::string(where), {});
  return std::get<std::int64_t>(rows->cells.at(0));
}

// An observer that never stops a wait and counts how often it was asked.
class CountingAsks final : public WaitObserver {
 public:
  bool keep_waiting() override {
    ++asked;
    return true;
  }
  int asked = 0;
};

TEST(StreamStore, ZeroRetentionIsRefused) {
  auto store = StreamStore::open(0);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, ErrorKind::Value);
  EXPECT_EQ(store.error().message, "retained_messages must be positive");
}

// Writers that add columns insert a row with its pad name, fill their own
// columns, then prune, all in one batch.
TEST(StreamStore, BatchWritesWithPadNamesAndAddedColumns) {
  StreamStore store = open_store(2);
  ASSERT_TRUE(store.execute("ALTER TABLE stream_messages ADD COLUMN speed REAL").ok());
  {
    auto batch = store.begin_writes(true);
    ASSERT_TRUE(batch.ok());
    // With three offsets and retention 2, offsets 1 and 2 remain after the loop and offset 0 is
    // pruned.
    for (std::uint64_t offset = 0; offset < 3; ++offset) {
      DataStreamRecordCore record{
          "imu", SharedBytes("p"), std::string("pad"), std::nullopt, offset, store.next_sequence(),
          7};
      ASSERT_TRUE(batch->insert(record).ok());
      // The update runs through the store while the batch is open and hits only the row just
      // inserted. Speeds become 0, 1.5 and 3.
      const QueryCell update[] = {1.5 * static_cast<double>(offset),
                                  static_cast<std::int64_t>(offset)};
      ASSERT_TRUE(
          store.run("UPDATE stream_messages SET speed = ?1 WHERE \"offset\" = ?2", update).ok());
      ASSERT_TRUE(batch->prune(offset).ok());
    }
    ASSERT_TRUE(batch->finish().ok());
  }
  EXPECT_TRUE(sqlite3_get_autocommit(store.connection()));
  auto rows = store.query_rows(
      "SELECT pad_name, speed, process_sequence FROM stream_messages ORDER BY \"offset\"", {});
  ASSERT_TRUE(rows.ok());
  // Cells are row-major with three columns. cells[1] is the speed of offset 1 (1.5), and cells[5]
  // is the process_sequence of offset 2, the third sequence handed out.
  ASSERT_EQ(rows->row_count(), 2u);
  EXPECT_EQ(std::get<SqlText>(rows->cells[0]).text, "pad");
  EXPECT_EQ(std::get<double>(rows->cells[1]), 1.5);
  EXPECT_EQ(std::get<std::int64_t>(rows->cells[5]), 3);
  auto latest = store.latest("imu");
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->pad_name, "pad");
  EXPECT_EQ((*latest)->offset, 2u);
}

// A batch dropped after a failed write still commits what it wrote.
TEST(StreamStore, AbandonedBatchCommitsEarlierRows) {
  StreamStore store = open_store();
  {
    auto batch = store.begin_writes(true);
    ASSERT_TRUE(batch.ok());
    DataStreamRecordCore good{"t", SharedBytes("p"), std::nullopt, std::nullopt, 1, 1, 1};
    ASSERT_TRUE(batch->insert(good).ok());
    DataStreamRecordCore bad = good;
    // 2^63 does not fit SQLite's signed 64-bit integer, so this insert fails on conversion.
    bad.offset = std::uint64_t{1} << 63;
    const Status failed = batch->insert(bad);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message,
              "stream SQL operation failed: out of range integral type conversion attempted");
  }
  // The batch ended without finish when its block closed. Its earlier row stays and no transaction
  // is left open.
  EXPECT_TRUE(sqlite3_get_autocommit(store.connection()));
  EXPECT_EQ(count_rows(store), 1);
}

// What the binding's gate never lets through still cannot change the store.
TEST(StreamStore, QueriesMayOnlyRead) {
  StreamStore store = open_store();
  const PubSubMessageCore message{SharedTopic("t"), SharedBytes("p"), 1};
  ASSERT_TRUE(store.ingest(message, std::nullopt, std::nullopt).ok());
  // Changes of data or schema are refused as the gate refuses what is not a query.
  for (const char* sql : {"WITH x AS (SELECT 1) DELETE FROM stream_messages", "CREATE TABLE t (a)",
                          "DROP TABLE stream_messages"}) {
    const auto refused = store.query_rows(sql, {});
    ASSERT_FALSE(refused.ok()) << sql;
    EXPECT_EQ(refused.error().kind, ErrorKind::Value) << sql;
    EXPECT_EQ(refused.error().message, kStreamSqlNotReadOnly) << sql;
  }
  // These get past the read-only check but are refused by SQLite itself with not authorized, so
  // only the message prefix is compared.
  for (const char* sql :
       {"ATTACH ':memory:' AS other", "PRAGMA user_version = 5", "PRAGMA writable_schema = 1",
        "BEGIN", "SELECT fts3_tokenizer('simple')"}) {
    const auto refused = store.query_rows(sql, {});
    ASSERT_FALSE(refused.ok()) << sql;
    EXPECT_EQ(refused.error().message.rfind("stream SQL operation failed: not authorized", 0), 0u)
        << sql << ": " << refused.error().message;
  }
  const auto listing =
      store.query_rows("SELECT * FROM pragma_table_list WHERE name = 'stream_messages'", {});
  ASSERT_TRUE(listing.ok()) << listing.error().message;
  EXPECT_EQ(listing->row_count(), 1u);
  EXPECT_EQ(count_rows(store), 1);
  EXPECT_TRUE(sqlite3_get_autocommit(store.connection()));
  // The store's own statements run as before.
  ASSERT_TRUE(store.execute("ALTER TABLE stream_messages ADD COLUMN speed REAL").ok());
  const QueryCell speed[] = {2.5};
  ASSERT_TRUE(store.run("UPDATE stream_messages SET speed = ?1", speed).ok());
  ASSERT_TRUE(
      store.ingest({SharedTopic("t"), SharedBytes("q"), 2}, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(count_rows(store, "speed = 2.5"), 1);
  EXPECT_EQ(count_rows(store), 2);
}

TEST(StreamStore, ARunningQueryStopsWhenItsObserverSaysSo) {
  StreamStore store = open_store();
  ASSERT_TRUE(
      store.ingest({SharedTopic("t"), SharedBytes("p"), 1}, std::nullopt, std::nullopt).ok());
  class StopOnSecondAsk final : public WaitObserver {
   public:
    // Lets the first ask continue and stops the wait at the second.
    bool keep_waiting() override { return ++asked < 2; }
    int asked = 0;
  } observer;
  const auto started = std::chrono::steady_clock::now();
  // The recursive CTE never ends on its own, so only the observer can stop it.
  const auto stopped = store.query_rows(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", {},
      observer);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(observer.asked, 2);
  // Asked once per slice, not sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * kWaitSlice);
  EXPECT_TRUE(sqlite3_get_autocommit(store.connection()));
  // The interrupted query changed nothing and left no transaction open.
  EXPECT_EQ(count_rows(store), 1);
  // A query that ends within its first slice never asks.
  CountingAsks quick;
  ASSERT_TRUE(store.query_rows("SELECT 1", {}, quick).ok());
  EXPECT_EQ(quick.asked, 0);
}

TEST(StreamStore, InvariantFailurePoisonsTheSharedState) {
  auto state = make_stream_state(4);
  ASSERT_TRUE(state.ok());
  StreamState& guarded = **state;
  // The throw passes out of with() to the caller, and the state counts as poisoned from then on.
  EXPECT_THROW((void)guarded.with([](StreamStore&) -> Status { throw InvariantFailure("broken"); }),
               InvariantFailure);
  // with() answers with the poison error, of kind Runtime, rather than with latest's result.
  const auto after = guarded.with([](StreamStore& store) { return store.latest("t"); });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, ErrorKind::Runtime);
  EXPECT_EQ(after.error().message, "stream processor mutex poisoned");
}

}  // namespace
}  // namespace tarnwick
