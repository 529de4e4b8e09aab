#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwick
