#include "stream/pad_columns.hpp"

#include <sqlite3.h>

#include <array>

#include "support/fault_injection.hpp"

namespace tarnwick {
namespace {

constexpr std::array<std::string_view, 7> kBaseColumns = {
    "pad_name", "topic", "offset", "process_sequence", "event_time", "message_key", "payload"};

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int bind_value(sqlite3_stmt* stmt, int index, const FlatBufferValue& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::monostate) const { return sqlite3_bind_null(stmt, index); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
    int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
    int operator()(const std::string& t) const {
      return sqlite3_bind_text64(stmt, index, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
  };
  return std::visit(Binder{stmt, index}, value);
}

}  // namespace

Status check_pad_field_names(const FlatBufferTableCore& table) {
  for (const FlatBufferFieldCore& field : table.fields) {
    for (const std::string_view column : kBaseColumns) {
      if (same_name_ignoring_case(field.name, column)) {
        return Error::value("flatbuffer field name " + field.name +
                            " collides with the stream_messages column " + std::string(column));
      }
    }
  }
  return {};
}

Status add_pad_columns(StreamStore& store, const FlatBufferTableCore& table) {
  for (const FlatBufferFieldCore& field : table.fields) {
    const std::string sql = "ALTER TABLE stream_messages ADD COLUMN " + field.name + " " +
                            std::string(sql_column_type(field.type));
    Status added = store.execute(sql);
    if (!added && added.error().message.find("duplicate column name") == std::string::npos) {
      return added;
    }
  }
  return {};
}

Status PadColumnWriter::write(std::span<const FlatBufferFieldCore> fields,
                              std::span<const FlatBufferValue> values, std::string_view topic,
                              std::uint64_t offset) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto s = write_field(fields[i].name, values[i], topic, offset); !s) return s;
  }
  return {};
}

// One statement per field rather than one for the row: a table may list more
// fields, duplicates included, than SQLite lets one SET clause name.
Status PadColumnWriter::write_field(const std::string& name, const FlatBufferValue& value,
                                    std::string_view topic, std::uint64_t offset) {
  sqlite3* db = store_.connection();
  auto it = updates_.find(name);
  if (it == updates_.end()) {
    const std::string sql =
        "UPDATE stream_messages SET " + name + " = ?1 WHERE topic = ?2 AND \"offset\" = ?3";
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        faults::fail(faults::Site::SqlitePreparePad)
            ? SQLITE_NOMEM
            : sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return sqlite_failure(db, rc);
    it = updates_.emplace(name, SqlStatement(stmt)).first;
  }
  sqlite3_stmt* stmt = it->second.get();
  int rc = faults::fail(faults::Site::SqliteBindPad) ? SQLITE_NOMEM : bind_value(stmt, 1, value);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text64(stmt, 2, topic.data(), topic.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  // The row's insert has already refused offsets beyond the signed range.
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 3, static_cast<std::int64_t>(offset));
  if (rc == SQLITE_OK) {
    rc = faults::fail(faults::Site::SqliteStepPad) ? SQLITE_NOMEM : sqlite3_step(stmt);
  }
  Status result = rc == SQLITE_DONE ? Status{} : Status{sqlite_failure(db, rc)};
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);  // the bound texts belong to the caller
  return result;
}

}  // namespace tarnwick
