#pragma once

#include "observability/observability_core.hpp"
#include "python/binding/classdef.hpp"
#include "python/binding/python.hpp"

namespace tarnwick::py {

// The records stored since an exporter's counts of them, for the private
// `_records_since(metrics_seen, logs_seen)` of both runtimes: a tuple of the
// two counts now and the two lists of records not yet seen that are still
// retained, oldest first. What the counts grew by beyond those lists was
// trimmed before the exporter saw it.
inline constexpr auto kRecordsSince = sig("_records_since", req("metrics_seen"), req("logs_seen"));
Ref records_since(const ObservabilityRuntimeCore& core, const Args<2>& a);

PyObject* define_log_record_envelope(PyObject* module);
PyObject* define_metric_histogram_record(PyObject* module);
PyObject* define_observability_runtime(PyObject* module);

}  // namespace tarnwick::py
