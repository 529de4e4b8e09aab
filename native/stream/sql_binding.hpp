// Binding values to statement parameters, one way for the stream store's
// cells and the decoded pad fields alike.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "stream/query_cell.hpp"

namespace tarnwick {

// Bound texts and blobs are not copied: they must stay alive, unchanged,
// until the statement has been reset.
inline int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// One value of a variant over null, integer, real, text (a std::string or a
// SqlText) and blob.
template <class Value>
int bind_sql_value(sqlite3_stmt* stmt, int index, const Value& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::monostate) const { return sqlite3_bind_null(stmt, index); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
    int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
    int operator()(const std::string& t) const { return bind_text(stmt, index, t); }
    int operator()(const SqlText& t) const { return bind_text(stmt, index, t.text); }
    int operator()(const SqlBlob& b) const {
      return sqlite3_bind_blob64(stmt, index, b.bytes.data(), b.bytes.size(), SQLITE_STATIC);
    }
  };
  return std::visit(Binder{stmt, index}, value);
}

}  // namespace tarnwick
