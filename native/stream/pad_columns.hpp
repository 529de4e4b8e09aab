// The typed columns that registered FlatBuffer pads add to stream_messages,
// and the writes of decoded field values into them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "stream/flatbuffer_decoder.hpp"
#include "stream/stream_store.hpp"

namespace tarnwick {

// A refusal when a field of `table` is named like a fixed column of
// stream_messages (compared as SQLite compares names, ignoring ASCII case):
// writing the field would overwrite the row's own data, its key included.
Status check_pad_field_names(const FlatBufferTableCore& table);

// One ALTER TABLE per field, in order; a column that exists already is
// reused. Columns added before a failure stay.
Status add_pad_columns(StreamStore& store, const FlatBufferTableCore& table);

// Writes the decoded values of a row's leading pad fields into the row
// (topic, offset). One UPDATE sets them all; when SQLite refuses it (a table
// wider than one SET clause may name, or any failure of its run, which then
// changes nothing) the fields are written one UPDATE each in field order,
// which stores and reports exactly what they always did. Prepared statements
// are kept for the life of the writer, which must not outlive the store
// mutex hold it is used under; the fields of a table must stay where they are
// meanwhile, as its statement is found by their address.
class PadColumnWriter {
 public:
  explicit PadColumnWriter(StreamStore& store) : store_(store) {}

  // `values[i]` is the value of `fields[i]`; fields past the values are left
  // alone. Field by field, writing stops at the first failing UPDATE and the
  // columns written before it stay.
  Status write(std::span<const FlatBufferFieldCore> fields, std::span<const FlatBufferValue> values,
               std::string_view topic, std::uint64_t offset);
  // Whether the last `write` failed for want of memory rather than for
  // what it was asked to write.
  bool store_failed() const { return store_failed_; }

 private:
  // The UPDATE setting the first `count` fields at once; null when SQLite
  // refuses to prepare it, which is remembered.
  sqlite3_stmt* row_update(std::span<const FlatBufferFieldCore> fields, std::size_t count);
  Status write_field(const std::string& name, const FlatBufferValue& value, std::string_view topic,
                     std::uint64_t offset);

  StreamStore& store_;
  std::map<std::string, SqlStatement, std::less<>> updates_;  // by column name
  // By a table's first field and the number of fields set.
  std::map<std::pair<const FlatBufferFieldCore*, std::size_t>, SqlStatement> row_updates_;
  bool store_failed_ = false;
};

}  // namespace tarnwick
