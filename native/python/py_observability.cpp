// Python faces of the observability store and its records.
#include "python/py_observability.hpp"

#include "observability/observability_core.hpp"
#include "python/binding/classdef.hpp"

namespace tarnwick::py {
namespace {

using Core = ObservabilityRuntimeCore;

// The signature text shows 1024; when the argument is left out runtime_new uses
// Core::kDefaultRetainedRecords.
constexpr auto kNew = sig("ObservabilityRuntime", kwonly("retained_records", "1024"));

Core runtime_new(const Args<1>& a) {
  const std::uint64_t retained = a[0].missing() ? Core::kDefaultRetainedRecords : to_u64(a[0]);
  // Any error from Core::make is raised as a Python exception by unwrap.
  return unwrap(Core::make(retained));
}

std::string text_or(Arg a, const char* fallback) { return a.missing() ? fallback : to_text(a); }

// The "..." defaults are only signature text; record_log fills an omitted path with an empty
// string, line with 0 and attributes with "{}".
constexpr auto kRecordLog = sig("record_log", req("severity_text"), req("logger_name"), req("body"),
                                kwonly("file_path", "..."), kwonly("line_number", "0"),
                                kwonly("attributes_json", "..."), kwonly("timestamp_ns", "None"));

LogRecordEnvelopeCore record_log(Core& core, const Args<7>& a) {
  LogInput input;
  input.severity_text = to_text(a[0]);
  input.logger_name = to_text(a[1]);
  input.body = to_text(a[2]);
  input.file_path = text_or(a[3], "");
  input.line_number = a[4].missing() ? 0 : to_u64(a[4]);
  input.attributes_json = text_or(a[5], "{}");
  // A timestamp left out stays an empty optional for the core.
  input.timestamp_ns = to_optional(a[6], to_u64);
  return unwrap(core.record_log(std::move(input)));
}

constexpr auto kRecordHistogram =
    sig("record_histogram", req("name"), req("value"), kwonly("unit", "..."),
        kwonly("attributes_json", "..."), kwonly("timestamp_ns", "None"));

MetricHistogramRecordCore record_histogram(Core& core, const Args<5>& a) {
  HistogramInput input;
  input.name = to_text(a[0]);
  input.value = to_f64(a[1]);
  // The value is read as a double; unit and attributes take the same defaults as in record_log.
  input.unit = text_or(a[2], "");
  input.attributes_json = text_or(a[3], "{}");
  input.timestamp_ns = to_optional(a[4], to_u64);
  return unwrap(core.record_histogram(std::move(input)));
}

constexpr auto kSetBuckets = sig("set_buckets", req("buckets"));

void set_buckets(Core& core, const Args<1>& a) {
  std::vector<double> bounds;
  // Each item is converted with the parameter's name, so a bad item's error names `buckets`; the
  // bounds keep the sequence's order.
  for (const Ref& item : to_sequence(a[0])) bounds.push_back(to_f64({item.get(), a[0].name}));
  unwrap(core.set_buckets(std::move(bounds)));
}

constexpr auto kLogs = sig("logs");
constexpr auto kMetrics = sig("metrics");

// The newest records of `retained` not among the first `seen` of `recorded`.
template <class Record>
Ref unseen(const std::deque<Record>& retained, std::uint64_t recorded, std::uint64_t seen,
           const char* field) {
  // A seen count above the total recorded raises ValueError naming that argument.
  if (seen > recorded) {
    raise(PyExc_ValueError,
          std::string(field) + " exceeds the " + std::to_string(recorded) + " records stored");
  }
  // Records already evicted cannot be returned: recorded 1500, retained 1024, seen 300 leaves 1200
  // unseen, so only the 1024 retained come back; seen 1400 gives the newest 100, oldest first.
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(recorded - seen, retained.size()));
  Ref list = new_list(count);
  Py_ssize_t i = 0;
  for (auto it = retained.end() - static_cast<std::ptrdiff_t>(count); it != retained.end(); ++it) {
    PyList_SetItem(list.get(), i++, to_py(*it).release());
  }
  return list;
}

}  // namespace

// Returns (metrics total, logs total, new metrics, new logs); passing the totals back as the seen
// counts on the next call yields only records added since.
Ref records_since(const ObservabilityRuntimeCore& core, const Args<2>& a) {
  const std::uint64_t metrics_seen = to_u64(a[0]);
  const std::uint64_t logs_seen = to_u64(a[1]);
  Ref metrics = unseen(core.metrics(), core.metrics_recorded(), metrics_seen, "metrics_seen");
  Ref logs = unseen(core.logs(), core.logs_recorded(), logs_seen, "logs_seen");
  Ref metrics_total = to_py_u64(core.metrics_recorded());
  Ref logs_total = to_py_u64(core.logs_recorded());
  // PyTuple_Pack takes its own references, so the four Refs still release theirs.
  return allocated(faults::Site::PythonTuple, [&] {
    return PyTuple_Pack(4, metrics_total.get(), logs_total.get(), metrics.get(), logs.get());
  });
}

PyObject* define_log_record_envelope(PyObject* m) {
  using R = LogRecordEnvelopeCore;
  // Each getter converts one field of the record into a Python value on access.
  return ClassDef<R>("LogRecordEnvelope")
      .getter<[](const R& r) { return r.severity_text; }>("severity_text")
      .getter<[](const R& r) { return r.logger_name; }>("logger_name")
      .getter<[](const R& r) { return r.body; }>("body")
      .getter<[](const R& r) { return r.file_path; }>("file_path")
      .getter<[](const R& r) { return r.attributes_json; }>("attributes_json")
      .getter<[](const R& r) { return r.timestamp_ns; }>("timestamp_ns")
      .getter<[](const R& r) { return r.line_number; }>("line_number")
      .build(m);
}

PyObject* define_metric_histogram_record(PyObject* m) {
  using R = MetricHistogramRecordCore;
  return ClassDef<R>("MetricHistogramRecord")
      .getter<[](const R& r) { return r.name; }>("name")
      .getter<[](const R& r) { return r.unit; }>("unit")
      .getter<[](const R& r) { return r.explicit_bounds_json; }>("explicit_bounds_json")
      .getter<[](const R& r) { return r.bucket_counts_json; }>("bucket_counts_json")
      .getter<[](const R& r) { return r.attributes_json; }>("attributes_json")
      .getter<[](const R& r) { return r.timestamp_ns; }>("timestamp_ns")
      .getter<[](const R& r) { return r.count; }>("count")
      .getter<[](const R& r) { return r.sum; }>("sum")
      .getter<[](const R& r) { return r.min; }>("min")
      .getter<[](const R& r) { return r.max; }>("max")
      .build(m);
}

// logs and metrics return every retained record, while records_since returns only those past the
// caller's counts.
PyObject* define_observability_runtime(PyObject* m) {
  return ClassDef<Core>("ObservabilityRuntime")
      .constructor<kNew, runtime_new>()
      .mutating_method<kRecordLog, record_log>()
      .mutating_method<kRecordHistogram, record_histogram>()
      .mutating_method<kSetBuckets, set_buckets>()
      .method<kLogs, [](Core& c, const Args<0>&) { return to_py(c.logs()); }>()
      .method<kMetrics, [](Core& c, const Args<0>&) { return to_py(c.metrics()); }>()
      .method<kRecordsSince, records_since>()
      .build(m);
}

}  // namespace tarnwick::py
