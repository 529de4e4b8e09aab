#include "stream/pad_columns.hpp"

#include <sqlite3.h>

#include <array>
#include <string>

#include "stream/sql_binding.hpp"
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

// Null when SQLite refuses the statement; `rc` says why.
SqlStatement prepare_update(sqlite3* db, const std::string& sql, int& rc) {
  sqlite3_stmt* stmt = nullptr;
  rc = faults::fail(faults::Site::SqlitePreparePad)
           ? SQLITE_NOMEM
           : sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  return rc == SQLITE_OK ? SqlStatement(stmt) : SqlStatement();
}

// Binds `values` to ?1..?n and the row's key to ?n+1 and ?n+2, and runs the
// statement once, leaving it reset and without bindings; `rc` is SQLite's answer.
Status run_update(sqlite3_stmt* stmt, std::span<const FlatBufferValue> values,
                  std::string_view topic, std::uint64_t offset, int& rc) {
  const int n = static_cast<int>(values.size());
  rc = faults::fail(faults::Site::SqliteBindPad) ? SQLITE_NOMEM : SQLITE_OK;
  for (int i = 0; i < n && rc == SQLITE_OK; ++i) rc = bind_sql_value(stmt, i + 1, values[i]);
  if (rc == SQLITE_OK) rc = bind_text(stmt, n + 1, topic);
  // The row's insert has already refused offsets beyond the signed range.
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, n + 2, static_cast<std::int64_t>(offset));
  if (rc == SQLITE_OK) {
    rc = faults::fail(faults::Site::SqliteStepPad) ? SQLITE_NOMEM : sqlite3_step(stmt);
  }
  Status result =
      rc == SQLITE_DONE ? Status{} : Status{sqlite_failure(sqlite3_db_handle(stmt), rc)};
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);  // the bound texts belong to the caller
  return result;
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
  store_failed_ = false;
  if (values.empty()) return {};
  if (sqlite3_stmt* stmt = row_update(fields, values.size())) {
    // A statement that fails changes nothing, so the writes below start from
    // the row as it was.
    if (int rc = SQLITE_OK; run_update(stmt, values, topic, offset, rc)) return {};
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto s = write_field(fields[i].name, values[i], topic, offset); !s) return s;
  }
  return {};
}

// SQLite takes the rightmost of several assignments to one column, which is
// what writing the fields in order leaves behind.
sqlite3_stmt* PadColumnWriter::row_update(std::span<const FlatBufferFieldCore> fields,
                                          std::size_t count) {
  auto [it, fresh] = row_updates_.try_emplace({fields.data(), count});
  if (fresh) {
    std::string sql = "UPDATE stream_messages SET ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) sql += ", ";
      sql += fields[i].name + " = ?" + std::to_string(i + 1);
    }
    sql += " WHERE topic = ?" + std::to_string(count + 1) + " AND \"offset\" = ?" +
           std::to_string(count + 2);
    int rc = SQLITE_OK;
    SqlStatement stmt = prepare_update(store_.connection(), sql, rc);
    // A statement SQLite refuses stays refused; one it had no memory for is
    // tried again by the next row.
    if (!stmt && rc == SQLITE_NOMEM) {
      row_updates_.erase(it);
      return nullptr;
    }
    it->second = std::move(stmt);
  }
  return it->second.get();
}

// One statement per field as well as one for the row: a table may list more
// fields, duplicates included, than SQLite lets one SET clause name.
Status PadColumnWriter::write_field(const std::string& name, const FlatBufferValue& value,
                                    std::string_view topic, std::uint64_t offset) {
  sqlite3* db = store_.connection();
  auto it = updates_.find(name);
  if (it == updates_.end()) {
    int rc = SQLITE_OK;
    SqlStatement stmt = prepare_update(
        db, "UPDATE stream_messages SET " + name + " = ?1 WHERE topic = ?2 AND \"offset\" = ?3",
        rc);
    if (!stmt) {
      store_failed_ = rc == SQLITE_NOMEM;
      return sqlite_failure(db, rc);
    }
    it = updates_.emplace(name, std::move(stmt)).first;
  }
  int rc = SQLITE_OK;
  Status written = run_update(it->second.get(), std::span(&value, 1), topic, offset, rc);
  store_failed_ = !written && rc == SQLITE_NOMEM;
  return written;
}

}  // namespace tarnwick
