/*
 * Turns Python query parameters into SQL cells, runs stream-store SQL and turns the results back
 * into a list of dicts. A query first passes gate_stream_sql. Its dict parameters then become
 * named cells with a leading colon, the store runs the query with the interpreter lock dropped,
 * and rows_to_py builds one dict per row. The timed variant swaps the generic interruptible wait
 * for TimeLimitedWait, which drops the interpreter lock for its whole life and retakes it only
 * inside keep_waiting to check signals and the deadline. query_one_stream_processor runs the plain
 * path and then reduces its list.
 */
#include "python/stream_sql.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "python/binding/interpreter_lock.hpp"
#include "stream/sql_gate.hpp"

namespace tarnwick::py {
namespace {

// Names the argument in conversion errors raised for parameter keys and blob values.
constexpr const char* kParametersArg = "parameters";

// Tries one conversion that may call Python hooks; a conversion error only
// means this rule does not apply.
template <class F>
bool attempt(F&& f) {
  // The PythonError is dropped by drop_conversion_error, so the next rule starts with no exception
  // pending.
  try {
    f();
    return true;
  } catch (const PythonError&) {
    drop_conversion_error();
    return false;
  }
}

// Exact ints and int subclasses are used as they are; other objects with __index__ go through
// PyNumber_Index.
bool integer_cell(PyObject* value, QueryCell& out) {
  Ref index;
  if (PyLong_Check(value)) {
    index = Ref::borrow(value);
  } else if (PyIndex_Check(value)) {
    index = Ref::steal(PyNumber_Index(value));
    if (!index) {
      drop_conversion_error();
      return false;
    }
  } else {
    return false;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // Values outside the long long range fall through to float_cell: 2**70 is stored as the REAL
  // 1.1805916207174113e21.
  if (overflow != 0) return false;
  // -1 is a valid value; only a pending error marks failure.
  if (v == -1 && PyErr_Occurred()) {
    drop_conversion_error();
    return false;
  }
  out = static_cast<std::int64_t>(v);
  return true;
}

bool float_cell(PyObject* value, QueryCell& out) {
  // Accepts floats and any object PyFloat_AsDouble can convert, so an int too large for a double
  // fails here too.
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) {
    drop_conversion_error();
    return false;
  }
  out = v;
  return true;
}

// The first rule that applies: NULL, bool, integer, float, blob, text.
QueryCell to_query_cell(PyObject* value) {
  if (value == Py_None) return std::monostate{};
  // Tested before the integer rule because bool is an int subclass; True becomes 1, False 0.
  if (PyBool_Check(value)) return static_cast<std::int64_t>(value == Py_True ? 1 : 0);
  if (PyUnicode_CheckExact(value)) return SqlText{std::string(text_view(value))};
  std::string_view bytes;
  // Only exact bytes take this early rule; a bytes subclass reaches the blob rule below, after the
  // numeric rules.
  if (bytes_view(value, bytes) && PyBytes_CheckExact(value)) return SqlBlob{std::string(bytes)};
  QueryCell cell;
  if (integer_cell(value, cell) || float_cell(value, cell)) return cell;
  // A str subclass is tried as a number first, so one that defines __index__ becomes an integer.
  if (PyUnicode_Check(value)) return SqlText{std::string(text_view(value))};
  // Anything to_bytes accepts becomes a blob; everything else falls through to the TypeError.
  if (attempt([&] { cell = SqlBlob{to_bytes({value, kParametersArg})}; })) return cell;
  raise(PyExc_TypeError, "SQL parameters must be None, bool, int, float, str, or bytes");
}

Ref cell_to_py(const QueryCell& cell) {
  struct Convert {
    Ref operator()(std::monostate) const { return Ref::none(); }
    Ref operator()(std::int64_t v) const { return to_py_i64(v); }
    Ref operator()(double v) const { return to_py(v); }
    Ref operator()(const SqlText& t) const { return to_py(t.text); }
    Ref operator()(const SqlBlob& b) const { return to_py_bytes(b.bytes); }
  };
  return std::visit(Convert{}, cell);
}

// Column names are converted once and shared as keys by every row dict.
Ref rows_to_py(const QueryResult& result) {
  const std::size_t width = result.columns.size();
  std::vector<Ref> names;
  names.reserve(width);
  for (const std::string& name : result.columns) names.push_back(to_py(name));
  const std::size_t rows = result.row_count();
  Ref list = new_list(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    Ref row = new_dict();
    for (std::size_t c = 0; c < width; ++c) {
      // A repeated column name keeps its first position and takes the later value.
      Ref value = cell_to_py(result.cells[r * width + c]);
      if (PyDict_SetItem(row.get(), names[c].get(), value.get()) != 0) throw_python_error();
    }
    // PyList_SetItem steals the reference, hence release().
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return list;
}

// The observer of a query with a time limit: Ctrl-C as InterruptibleWait,
// and past the deadline a pending TimeoutError that stops the query.
class TimeLimitedWait final : public WaitObserver {
 public:
  // Members are set in declaration order, so the deadline is fixed before the interpreter lock is
  // dropped.
  explicit TimeLimitedWait(double time_limit)
      : time_limit_(time_limit),
        deadline_(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(time_limit))),
        saved_(drop_interpreter_lock()) {}
  // Retakes the lock, so code after the wait's scope runs with the interpreter lock held again.
  ~TimeLimitedWait() { retake_interpreter_lock(saved_); }
  // A copy would retake the same saved thread state a second time.
  TimeLimitedWait(const TimeLimitedWait&) = delete;
  TimeLimitedWait& operator=(const TimeLimitedWait&) = delete;

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  bool keep_waiting() override {
    // The lock is needed to run signal handlers and to set an exception; it is dropped again
    // before returning.
    retake_interpreter_lock(saved_);
    bool go_on = PyErr_CheckSignals() == 0;
    // The deadline is checked only when no signal handler raised; with time_limit 0.5, the first
    // check after 0.5 s sets "SQL query stopped: it ran longer than 0.5 s".
    if (go_on && std::chrono::steady_clock::now() >= deadline_) {
      char message[96];
      std::snprintf(message, sizeof message, "SQL query stopped: it ran longer than %g s",
                    time_limit_);
      PyErr_SetString(PyExc_TimeoutError, message);
      go_on = false;
    }
    saved_ = drop_interpreter_lock();
    return go_on;
  }

 private:
  double time_limit_;
  std::chrono::steady_clock::time_point deadline_;
  PyThreadState* saved_;
};

}  // namespace

void share_store_with_queries(StreamState& state) {
  state.wait_when_busy(release_interpreter_lock_while_busy());
}

StreamQueryArgs convert_stream_query_args(Arg sql, Arg parameters) {
  // args.parameters borrows the caller's dict; it stays valid only for the duration of the call.
  StreamQueryArgs args{to_text(sql), nullptr};
  if (!parameters.missing()) {
    if (!PyDict_Check(parameters.obj)) {
      raise_argument_type_error(parameters.name, "expected dict, got " + type_name(parameters.obj));
    }
    args.parameters = parameters.obj;
  }
  return args;
}

std::vector<NamedParameter> to_sql_parameters(PyObject* dict) {
  std::vector<NamedParameter> out;
  // A null dict yields an empty list, so queries without parameters take the same path.
  if (dict == nullptr) return out;
  const Py_ssize_t size = PyDict_Size(dict);
  out.reserve(static_cast<std::size_t>(size));
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    // Conversion hooks may run Python code that changes the dict.
    const Ref key = Ref::borrow(borrowed_key);
    const Ref value = Ref::borrow(borrowed_value);
    // Catches a dict that yields more entries than its starting size, which changing keys without
    // changing the size can cause.
    if (static_cast<Py_ssize_t>(out.size()) == size) {
      raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
    }
    std::string name = to_text({key.get(), kParametersArg});
    validate_nonblank_text("SQL parameter name", name);
    // Adds the colon the SQL names use: "limit" becomes ":limit", and ":limit" is kept as it is.
    if (name.front() != ':') name.insert(name.begin(), ':');
    QueryCell cell = to_query_cell(value.get());
    // Converting a value may run Python hooks; a size change after the conversion stops iteration
    // with RuntimeError.
    if (PyDict_Size(dict) != size) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    out.push_back({std::move(name), std::move(cell)});
  }
  return out;
}

Ref query_stream_processor(const StreamHandle& state, const StreamQueryArgs& args) {
  // The gate and parameter conversion run with the interpreter lock held, before the store is
  // touched.
  const std::string_view sql = unwrap(gate_stream_sql(args.sql));
  const std::vector<NamedParameter> parameters = to_sql_parameters(args.parameters);
  // Errors stay inside the Result until unwrap runs after the lock is back.
  Result<QueryResult> result = without_interpreter_lock_interruptibly([&](WaitObserver& wait) {
    return state->with(wait,
                       [&](StreamStore& store) { return store.query_rows(sql, parameters, wait); });
  });
  return rows_to_py(unwrap(std::move(result)));
}

Ref query_stream_processor_within(const StreamHandle& state, const StreamQueryArgs& args,
                                  double time_limit, std::size_t max_bytes) {
  // Gate and conversion run before TimeLimitedWait exists, so they do not count against the time
  // limit.
  const std::string_view sql = unwrap(gate_stream_sql(args.sql));
  const std::vector<NamedParameter> parameters = to_sql_parameters(args.parameters);
  // The lambda scope ends the wait, and so retakes the interpreter lock, before rows_to_py builds
  // Python objects.
  Result<QueryResult> result = [&] {
    TimeLimitedWait wait(time_limit);
    // The deadline goes to the store as well, so the query itself can stop without waiting for the
    // next keep_waiting.
    const QueryLimits limits{wait.deadline(), max_bytes};
    return state->with(
        wait, [&](StreamStore& store) { return store.query_rows(sql, parameters, wait, limits); });
  }();
  return rows_to_py(unwrap(std::move(result)));
}

std::size_t to_query_max_bytes(Arg max_bytes) {
  // 0 stands for no bound, so an explicit 0 is rejected below to keep the two apart.
  if (max_bytes.missing() || max_bytes.obj == Py_None) return 0;
  const std::size_t bytes = to_usize(max_bytes);
  if (bytes == 0) raise(PyExc_ValueError, "max_bytes must be a positive integer or None");
  return bytes;
}

double to_query_time_limit(Arg time_limit) {
  const double seconds = to_f64(time_limit);
  // Written as !(seconds > 0) so that NaN fails too; infinity fails the isfinite test.
  if (!(seconds > 0) || !std::isfinite(seconds)) {
    raise(PyExc_ValueError, "time_limit must be a positive, finite number of seconds");
  }
  return seconds;
}

Ref query_one_stream_processor(const StreamHandle& state, const StreamQueryArgs& args,
                               const char* more_than_one_row) {
  // The whole result is built first and then counted.
  Ref rows = query_stream_processor(state, args);
  const Py_ssize_t count = PyList_Size(rows.get());
  if (count == 0) return Ref::none();
  if (count > 1) raise(PyExc_ValueError, more_than_one_row);
  // Takes its own reference to the row dict before the list is released on return.
  return Ref::borrow(PyList_GetItem(rows.get(), 0));
}

}  // namespace tarnwick::py
