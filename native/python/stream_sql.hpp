// The query path shared by every Python class that owns a stream store:
// argument conversion, the SQL gate, parameter conversion, the SQL run with
// the interpreter lock released, and rows to dicts.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/convert.hpp"
#include "stream/stream_store.hpp"

namespace tarnwick::py {

using StreamHandle = std::shared_ptr<StreamState>;

// Makes every later lock of the store under the interpreter lock wait for a
// busy store with the interpreter lock released: a query holds the store for
// as long as it runs, and may need the interpreter lock meanwhile. Called
// once, when the store is made.
void share_store_with_queries(StreamState& state);

// Runs `f(store)` under the store mutex, with the interpreter lock held; a
// poisoned store raises RuntimeError, Ctrl-C while the store is busy the
// handler's exception.
template <class F>
auto lock_stream_processor(const StreamHandle& state, F&& f) {
  return unwrap(state->with(std::forward<F>(f)));
}

// The converted arguments of a query: the SQL text and the parameter dict
// (borrowed from the call; nullptr when omitted or None).
struct StreamQueryArgs {
  std::string sql;
  PyObject* parameters = nullptr;
};

// Argument conversion only: `sql` must be a str, `parameters` a dict or None.
StreamQueryArgs convert_stream_query_args(Arg sql, Arg parameters);

// The named parameters of a dict, in its iteration order.
std::vector<NamedParameter> to_sql_parameters(PyObject* dict);

// Gate, parameters, run and conversion: the list of row dicts.
Ref query_stream_processor(const StreamHandle& state, const StreamQueryArgs& args);

// As query_stream_processor, but a query still running (or still waiting for
// the store) `time_limit` seconds after it started is stopped and raises
// TimeoutError; the store is left as it was and serves the next query. With
// `max_bytes` (0: none), rows whose cells and column names come to more, or
// a single value longer, raise ValueError "reply larger than the limit of
// {max_bytes} bytes" as soon as they are made.
Ref query_stream_processor_within(const StreamHandle& state, const StreamQueryArgs& args,
                                  double time_limit, std::size_t max_bytes = 0);

// Converts the byte bound argument of a query: None (no bound) or a positive integer.
std::size_t to_query_max_bytes(Arg max_bytes);

// Converts the time limit argument of a query: a positive, finite number of seconds.
double to_query_time_limit(Arg time_limit);

// As query_stream_processor, but None for no row, the dict of a single row,
// and ValueError `more_than_one_row` for more.
Ref query_one_stream_processor(const StreamHandle& state, const StreamQueryArgs& args,
                               const char* more_than_one_row);

}  // namespace tarnwick::py
