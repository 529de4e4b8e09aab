#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <variant>
#include <vector>

#include "stream/pubsub_runtime_core.hpp"

namespace tarnwick {
namespace {

// A root table whose slot 0 holds the int32 `value`.
std::string int32_table(std::int32_t value) {
  std::string buffer;
  const auto put = [&](auto v) { buffer.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(std::uint32_t{10});  // root table offset
  put(std::uint16_t{6});   // vtable: its size, the table's size, slot 0
  put(std::uint16_t{8});
  put(std::uint16_t{4});
  put(std::int32_t{6});  // the table: back to its vtable, then slot 0
  put(value);
  return buffer;
}

// A pad column that the store no longer has makes its UPDATE fail, which
// nothing public can bring about; the drain still stores every message.
TEST(PubSubRuntime, FailedColumnWriteLosesNoMessageOfTheDrain) {
  auto made = PubSubRuntimeCore::make("rt", 16);
  ASSERT_TRUE(made.ok());
  PubSubRuntimeCore& rt = made.value();
  auto field = FlatBufferFieldCore::make("n", 0, "int32");
  ASSERT_TRUE(field.ok());
  auto table = FlatBufferTableCore::make("T", {field.value()});
  ASSERT_TRUE(table.ok());
  ASSERT_TRUE(rt.register_flatbuffer_pad("pad", table.value()).ok());
  ASSERT_TRUE(rt.processor()
                  ->with([](StreamStore& s) {
                    return s.execute("ALTER TABLE stream_messages DROP COLUMN n");
                  })
                  .ok());
  ASSERT_TRUE(rt.publish("a", int32_table(1), {std::string("pad"), std::nullopt, "k"}).ok());
  ASSERT_TRUE(rt.publish("b", "plain", {}).ok());
  ASSERT_TRUE(rt.publish("c", int32_table(3), {std::string("pad"), 30, std::nullopt}).ok());

  auto drained = rt.drain();
  ASSERT_FALSE(drained.ok());
  EXPECT_EQ(drained.error().kind, ErrorKind::Runtime);
  EXPECT_EQ(drained.error().message, "stream SQL operation failed: no such column: n");

  auto rows = rt.processor()->with([](StreamStore& s) {
    return s.query_rows(
        "SELECT topic, process_sequence, event_time, message_key FROM stream_messages"
        " ORDER BY \"offset\"",
        {});
  });
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->row_count(), 3u);
  const auto text = [&](std::size_t i) { return std::get<SqlText>(rows->cells.at(i)).text; };
  const auto integer = [&](std::size_t i) { return std::get<std::int64_t>(rows->cells.at(i)); };
  EXPECT_EQ(text(0), "a");
  EXPECT_EQ(text(3), "k");
  EXPECT_EQ(text(4), "b");
  EXPECT_EQ(text(8), "c");
  EXPECT_EQ(integer(9), 3);
  EXPECT_EQ(integer(10), 30);

  // Reported once: the next drain has nothing left to store or to report.
  auto again = rt.drain();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

// A root table whose slot i holds `slots[i]`: an int32, or a string.
std::string table_of(const std::vector<std::variant<std::int32_t, std::string>>& slots) {
  std::string buffer;
  const auto put = [&](auto v) { buffer.append(reinterpret_cast<const char*>(&v), sizeof v); };
  const auto align = [&] { buffer.resize((buffer.size() + 3) / 4 * 4, '\0'); };
  const std::size_t n = slots.size();
  put(std::uint32_t{0});                       // the root table's place, filled in below
  put(static_cast<std::uint16_t>(4 + 2 * n));  // vtable: its size, the table's, the slots
  put(static_cast<std::uint16_t>(4 + 4 * n));
  for (std::size_t i = 0; i < n; ++i) put(static_cast<std::uint16_t>(4 + 4 * i));
  align();
  const std::size_t table = buffer.size();
  std::memcpy(buffer.data(), &table, 4);
  put(static_cast<std::int32_t>(table - 4));  // back to the vtable
  buffer.resize(table + 4 + 4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t field = table + 4 + 4 * i;
    std::uint32_t word = 0;
    if (const auto* text = std::get_if<std::string>(&slots[i])) {
      align();
      word = static_cast<std::uint32_t>(buffer.size() - field);  // forward to the string
      put(static_cast<std::uint32_t>(text->size()));
      buffer += *text;
      buffer.push_back('\0');
    } else {
      word = static_cast<std::uint32_t>(std::get<std::int32_t>(slots[i]));
    }
    std::memcpy(buffer.data() + field, &word, 4);
  }
  return buffer;
}

// The row of offset 0, as the listed columns hold it.
std::vector<QueryCell> first_row(PubSubRuntimeCore& rt, const std::string& columns) {
  auto rows = rt.processor()->with([&](StreamStore& s) {
    return s.query_rows("SELECT " + columns + " FROM stream_messages WHERE \"offset\" = 0", {});
  });
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? rows->cells : std::vector<QueryCell>{};
}

// A pad of three fields whose one-UPDATE write SQLite refuses, set up by
// `break_store`: the fields are then written one by one as before, so the
// field ahead of the failing one is stored, the one after it is not, and the
// drain reports the failure.
void expect_field_by_field_result(const std::vector<std::variant<std::int32_t, std::string>>& slots,
                                  const std::vector<std::string>& types,
                                  const std::function<Status(StreamStore&)>& break_store,
                                  const std::string& message) {
  auto made = PubSubRuntimeCore::make("rt", 16);
  ASSERT_TRUE(made.ok());
  PubSubRuntimeCore& rt = made.value();
  std::vector<FlatBufferFieldCore> fields;
  const char* names[] = {"a", "n", "b"};
  for (std::uint16_t i = 0; i < 3; ++i) {
    auto field = FlatBufferFieldCore::make(names[i], i, types[i]);
    ASSERT_TRUE(field.ok());
    fields.push_back(field.value());
  }
  auto table = FlatBufferTableCore::make("T", fields);
  ASSERT_TRUE(table.ok());
  ASSERT_TRUE(rt.register_flatbuffer_pad("pad", table.value()).ok());
  ASSERT_TRUE(rt.processor()->with(break_store).ok());
  ASSERT_TRUE(
      rt.publish("t", table_of(slots), {std::string("pad"), std::nullopt, std::nullopt}).ok());

  auto drained = rt.drain();
  ASSERT_FALSE(drained.ok());
  EXPECT_EQ(drained.error().message, message);
  const std::vector<QueryCell> row = first_row(rt, "topic, a, b");
  ASSERT_EQ(row.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row[2]));
  EXPECT_EQ(std::get<SqlText>(row[0]).text, "t");
  if (const auto* text = std::get_if<std::string>(&slots[0])) {
    EXPECT_EQ(std::get<SqlText>(row[1]).text, *text);
  } else {
    EXPECT_EQ(std::get<std::int64_t>(row[1]), std::get<std::int32_t>(slots[0]));
  }
}

// Preparing the one UPDATE fails: it names a column the store no longer has.
TEST(PubSubRuntime, PadFieldsAheadOfAColumnTheStoreLacksAreStored) {
  expect_field_by_field_result(
      {7, 8, 9}, {"int32", "int32", "int32"},
      [](StreamStore& s) { return s.execute("ALTER TABLE stream_messages DROP COLUMN n"); },
      "stream SQL operation failed: no such column: n");
}

// Running the one UPDATE fails: the row with every field set is longer than
// the connection allows, while the row with the first field alone is not.
TEST(PubSubRuntime, PadFieldsAheadOfTheOneThatMakesTheRowTooLongAreStored) {
  const std::string text(1000, 'x');
  expect_field_by_field_result(
      {text, text, 5}, {"string", "string", "int32"},
      [](StreamStore& s) {
        sqlite3_limit(s.connection(), SQLITE_LIMIT_LENGTH, 3500);
        return Status{};
      },
      "stream SQL operation failed: string or blob too big");
}

}  // namespace
}  // namespace tarnwick
