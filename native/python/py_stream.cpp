// Python faces of the stream store and of SQL statement classification.
#include "python/py_stream.hpp"

#include "python/binding/classdef.hpp"
#include "python/stream_sql.hpp"

namespace tarnwick::py {
namespace {

// ---- parse_sql_statement -------------------------------------------------------

constexpr auto kParseSql = sig("parse_sql_statement", req("sql"));

// The statement is read by the package's pure-Python module, which holds the
// parser, the kinds and the messages. The first call imports it (importing
// this extension loads no parser); later calls find it in sys.modules.
Ref parse_sql(const Args<1>& a) {
  // to_text_view runs first, so a non-str argument fails with the binding's argument error before
  // any module is imported.
  const std::string_view text = to_text_view(a[0]);
  // An exact str is passed on unchanged; a str subclass is replaced by a new object built from its
  // text.
  const Ref sql = PyUnicode_CheckExact(a[0].obj) ? Ref::borrow(a[0].obj) : to_py(text);
  // Each step whose result may be null goes through checked, so a failed import, a missing
  // attribute or an exception inside the classifier surfaces as that Python exception.
  const Ref module = checked(PyImport_ImportModule("tarnwick._sql"));
  const Ref classify = checked(PyObject_GetAttrString(module.get(), "classify_statement"));
  return checked(PyObject_CallFunctionObjArgs(classify.get(), sql.get(), nullptr));
}

// ---- DataStreamProcessor ---------------------------------------------------------

constexpr auto kProcessorNew = sig("DataStreamProcessor", kwonly("retained_messages", "1024"));
constexpr auto kIngest =
    sig("ingest", req("message"), kwonly("event_time", "None"), kwonly("key", "None"));
constexpr auto kIngestMany = sig("ingest_many", req("messages"));
constexpr auto kIngestRows = sig("_ingest_rows", req("rows"));
constexpr auto kLatest = sig("latest", req("topic"));
constexpr auto kQuery = sig("query", req("sql"), opt("parameters"));
constexpr auto kQueryOne = sig("query_one", req("sql"), opt("parameters"));
constexpr auto kQueryWithin =
    sig("_query_within", req("sql"), req("parameters"), req("time_limit"), opt("max_bytes"));

// A missing argument takes 1024, the same value the signature text shows.
StreamHandle processor_new(const Args<1>& a) {
  const std::uint64_t retained = a[0].missing() ? 1024 : to_u64(a[0]);
  StreamHandle state = unwrap(make_stream_state(retained));
  // Done before the handle reaches Python, so no lock of this store is ever taken before the wait
  // policy is in place.
  share_store_with_queries(*state);
  return state;
}

// All three arguments are converted before the store lock is taken, so a bad argument raises and
// leaves the store untouched.
DataStreamRecordCore ingest(StreamHandle& state, const Args<3>& a) {
  const PubSubMessageCore message = unbox<PubSubMessageCore>(a[0]);
  std::optional<std::int64_t> event_time;
  if (!a[1].missing()) event_time = to_i64(a[1]);
  std::optional<std::string> key;
  if (!a[2].missing()) key = to_text(a[2]);
  return lock_stream_processor(
      state, [&](StreamStore& store) { return store.ingest(message, event_time, std::move(key)); });
}

std::vector<DataStreamRecordCore> ingest_many(StreamHandle& state, const Args<1>& a) {
  // The whole sequence is unboxed first; one bad element raises before any message is stored.
  const std::vector<PubSubMessageCore> messages = unbox_sequence<PubSubMessageCore>(a[0]);
  return lock_stream_processor(state,
                               [&](StreamStore& store) { return store.ingest_many(messages); });
}

// Rows of (topic, payload, offset, event time or None, key or None), all
// read and checked before the store is touched, stored as one `ingest_many`:
// a recording's messages come back with their own event times and keys at
// the cost of a batch, not of one write each. Returns how many it stored.
std::size_t ingest_rows(StreamHandle& state, const Args<1>& a) {
  PyObject* rows = a[0].obj;
  // Only a list or list subclass is accepted, because the loop indexes it with PyList_GetItem.
  if (!PyList_Check(rows)) raise_argument_type_error(a[0].name, "expected a list");
  const auto count = static_cast<std::size_t>(PyList_Size(rows));
  std::vector<PubSubMessageCore> messages;
  std::vector<StreamIngestTime> times;
  messages.reserve(count);
  times.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Held: converting an offset may run Python code that changes `rows`,
    // and the views below point into the row's items.
    const Ref held = Ref::borrow(PyList_GetItem(rows, static_cast<Py_ssize_t>(i)));
    PyObject* row = held.get();
    // A row must be a tuple of exactly five items; a five-item list is rejected.
    if (row == nullptr || !PyTuple_Check(row) || PyTuple_Size(row) != 5) {
      raise(PyExc_TypeError,
            "rows must be (topic, payload, offset, event_time or None, key or None) tuples");
    }
    // Pairs a tuple slot with its field name, so a conversion error names the field.
    auto item = [&](Py_ssize_t at, const char* name) {
      return Arg{PyTuple_GetItem(row, at), name};
    };
    const std::string_view topic = to_text_view(item(0, "topic"));
    // storage lives for this iteration, so payload stays valid until it is used to build
    // SharedBytes below.
    std::string storage;
    const std::string_view payload = to_bytes_view(item(1, "payload"), storage);
    // Each row is validated here, so one bad row rejects the whole batch before the store lock is
    // taken.
    unwrap(validate_pubsub_message(topic, payload));
    const std::uint64_t offset = to_u64(item(2, "offset"));
    StreamIngestTime time;
    // None in slot 3 or 4 means absent; any other value must convert, or the call raises.
    if (PyTuple_GetItem(row, 3) != Py_None) time.event_time = to_i64(item(3, "event_time"));
    if (PyTuple_GetItem(row, 4) != Py_None) time.key = to_text(item(4, "key"));
    // Built while the topic and payload views still point into live data, before held and storage
    // go out of scope at the end of the iteration.
    messages.push_back({SharedTopic(topic), SharedBytes(payload), offset});
    times.push_back(std::move(time));
  }
  // For two rows such as ("a", b"x", 0, None, None) and ("a", b"y", 1, 5, "k"), the second carries
  // event time 5 and key "k", and the call returns the size of what ingest_many reports stored.
  return lock_stream_processor(state, [&](StreamStore& store) -> Result<std::size_t> {
    auto stored = store.ingest_many(messages, times);
    if (!stored) return stored.error();
    return stored->size();
  });
}

std::optional<DataStreamRecordCore> latest(StreamHandle& state, const Args<1>& a) {
  const std::string_view topic = to_text_view(a[0]);
  return lock_stream_processor(state, [&](StreamStore& store) { return store.latest(topic); });
}

// Queries bypass lock_stream_processor: the query path takes the store with the interpreter lock
// released.
Ref query(StreamHandle& state, const Args<2>& a) {
  return query_stream_processor(state, convert_stream_query_args(a[0], a[1]));
}

// SQL and parameters are converted before the limits, so a bad time_limit or max_bytes raises
// ValueError before anything runs.
Ref query_within(StreamHandle& state, const Args<4>& a) {
  const StreamQueryArgs args = convert_stream_query_args(a[0], a[1]);
  return query_stream_processor_within(state, args, to_query_time_limit(a[2]),
                                       to_query_max_bytes(a[3]));
}

Ref query_one(StreamHandle& state, const Args<2>& a) {
  return query_one_stream_processor(state, convert_stream_query_args(a[0], a[1]),
                                    "stream processor SQL returned more than one row");
}

}  // namespace

PyObject* define_parse_sql_statement(PyObject* m) {
  return define_function<kParseSql, parse_sql>(m);
}

PyObject* define_data_stream_record(PyObject* m) {
  using R = DataStreamRecordCore;
  return ClassDef<R>("DataStreamRecord")
      .getter<[](const R& r) { return r.topic; }>("topic")
      .getter<[](const R& r) { return to_py_bytes(r.payload_view()); }>("payload")
      .getter<[](const R& r) { return r.pad_name; }>("pad_name")
      .getter<[](const R& r) { return r.key; }>("key")
      .getter<[](const R& r) { return r.offset; }>("offset")
      .getter<[](const R& r) { return r.process_sequence; }>("process_sequence")
      .getter<[](const R& r) { return r.event_time; }>("event_time")
      .getter<[](const R& r) {
        // Uses Python addition, so the largest uint64 offset gives 2**64 instead of wrapping; for
        // example, offset 41 gives 42.
        return checked(PyNumber_Add(to_py(r.offset).get(), to_py(1).get()));
      }>("seq_source")
      .build(m);
}

PyObject* define_data_stream_processor(PyObject* m) {
  return ClassDef<StreamHandle>("DataStreamProcessor")
      .constructor<kProcessorNew, processor_new>()
      .mutating_method<kIngest, ingest>()
      .mutating_method<kIngestMany, ingest_many>()
      .mutating_method<kIngestRows, ingest_rows>()
      .method<kLatest, latest>()
      .method<kQuery, query>()
      .method<kQueryOne, query_one>()
      .method<kQueryWithin, query_within>()
      .build(m);
}

}  // namespace tarnwick::py
