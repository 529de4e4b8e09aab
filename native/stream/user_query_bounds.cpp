#include "stream/user_query_bounds.hpp"

#include <sqlite3.h>

#include <array>
#include <string_view>

namespace tarnwick {
namespace {

// Functions a read has no use for that reach outside the database: one
// hands out native addresses and installs tokenizers (a bound argument
// slips past its own database setting), the other loads code.
bool refused_function(const char* name) {
  return name != nullptr && (sqlite3_stricmp(name, "fts3_tokenizer") == 0 ||
                             sqlite3_stricmp(name, "load_extension") == 0);
}

// Pragmas that only describe the schema, as their table-valued functions
// (pragma_table_info and the like) are read.
bool describes_schema(const char* pragma) {
  static constexpr std::array<const char*, 13> kDescribing = {
      "collation_list", "compile_options", "database_list", "foreign_key_list", "function_list",
      "index_info",     "index_list",      "index_xinfo",   "module_list",      "pragma_list",
      "table_info",     "table_list",      "table_xinfo"};
  if (pragma == nullptr) return false;
  for (const char* name : kDescribing) {
    if (sqlite3_stricmp(pragma, name) == 0) return true;
  }
  return false;
}

// The textual gate lets anything through behind WITH; this decides what a
// user's statement may do while it is prepared: read, and nothing else.
// Sets `*wrote` when what it refused was a change of data, which callers
// have always been told apart as a statement that is not a query.
int authorize_reading(StreamStore::UserQueryAccess& access, int action, const char* first,
                      const char* second) {
  bool* wrote = &access.refused_write;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      if (refused_function(second)) return SQLITE_DENY;
      // A width or precision of billions makes one call append a character
      // at a time long after the length limit failed it, and no progress
      // handler runs inside a function.
      if (access.served && second != nullptr &&
          (sqlite3_stricmp(second, "printf") == 0 || sqlite3_stricmp(second, "format") == 0)) {
        access.refused_unbounded = true;
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    case SQLITE_PRAGMA:
      return describes_schema(first) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_UPDATE:
      // A table-valued function (json_each, pragma_table_info) declares its
      // columns on first use by building, never running, an update of the
      // schema table. That table cannot be written by a statement anyway:
      // the connection is defensive, so writable_schema stays off.
      if (first != nullptr && std::string_view(first) == "sqlite_master") return SQLITE_OK;
      *wrote = true;
      return SQLITE_DENY;
    case SQLITE_INSERT:
    case SQLITE_DELETE:
      *wrote = true;
      return SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

}  // namespace

int UserQueryBounds::on_authorize(void* access, int action, const char* first, const char* second,
                                  const char*, const char*) {
  auto* state = static_cast<StreamStore::UserQueryAccess*>(access);
  if (!state->bounded) return SQLITE_OK;
  return authorize_reading(*state, action, first, second);
}

}  // namespace tarnwick
