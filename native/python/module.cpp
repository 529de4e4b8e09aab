// The module's init entry point and its one registration table.
#include "python/binding/classdef.hpp"
#include "python/py_architecture.hpp"
#include "python/py_control.hpp"
#include "python/py_envelope.hpp"
#include "python/py_faults.hpp"
#include "python/py_flatbuffer.hpp"
#include "python/py_graph.hpp"
#include "python/py_locks.hpp"
#include "python/py_observability.hpp"
#include "python/py_pubsub.hpp"
#include "python/py_pubsub_runtime.hpp"
#include "python/py_route.hpp"
#include "python/py_routing.hpp"
#include "python/py_stream.hpp"
#include "python/py_time.hpp"

namespace tarnwick::py {
namespace {

// Signature of the module-level function bridge_version, which takes no arguments; define_function
// pairs it with the C++ function below.
constexpr auto kBridgeVersion = sig("bridge_version");

// The interned string is made on the first call and kept in a function-local static for the rest
// of the process, so every call returns the same str object without building a new one.
Ref bridge_version(const Args<0>&) {
  static PyObject* const version = PyUnicode_InternFromString(TARNWICK_VERSION);
  return Ref::borrow(version);
}

// Gives bridge_version the same PyObject*(PyObject*) shape as every other define_* function, so it
// can sit in the registration table with them.
PyObject* define_bridge_version(PyObject* m) {
  return define_function<kBridgeVersion, bridge_version>(m);
}

// One module attribute: its name and the function that builds its value. exec_module expects
// define to return a new reference, or nullptr with an exception set.
struct Entry {
  const char* name;
  PyObject* (*define)(PyObject* module);
};

// Module attributes, added in this order and nothing else.
constexpr Entry kRegistrationTable[] = {
    {"bridge_version", define_bridge_version},
    {"parse_sql_statement", define_parse_sql_statement},
    {"Plane", define_plane},
    {"Layer", define_layer},
    {"Variant", define_variant},
    {"ProducerKind", define_producer_kind},
    {"TaintDomain", define_taint_domain},
    {"NamespaceRef", define_namespace_ref},
    {"SchemaRef", define_schema_ref},
    {"RouteRef", define_route_ref},
    {"ProducerRef", define_producer_ref},
    {"RuntimeRef", define_runtime_ref},
    {"ClockDomainRef", define_clock_domain_ref},
    {"PayloadRef", define_payload_ref},
    {"TaintMark", define_taint_mark},
    {"ScheduleGuard", define_schedule_guard},
    {"ClosedEnvelope", define_closed_envelope},
    {"OpenedEnvelope", define_opened_envelope},
    {"PortDescriptor", define_port_descriptor},
    {"ReadablePort", define_readable_port},
    {"WritablePort", define_writable_port},
    {"WriteBinding", define_write_binding},
    {"MailboxDescriptor", define_mailbox_descriptor},
    {"CreditSnapshot", define_credit_snapshot},
    {"RetentionSnapshot", define_retention_snapshot},
    {"NoLineageMaterializerDropProfile", define_no_lineage_materializer_drop_profile},
    {"ArchitecturePad", define_architecture_pad},
    {"ArchitectureRelay", define_architecture_relay},
    {"ArchitectureVia", define_architecture_via},
    {"ArchitectureRegulator", define_architecture_regulator},
    {"ArchitectureGround", define_architecture_ground},
    {"ArchitectureProbe", define_architecture_probe},
    {"ArchitectureCapacitor", define_architecture_capacitor},
    {"ArchitectureResistor", define_architecture_resistor},
    {"ClockCalibrationSample", define_clock_calibration_sample},
    {"SystemTimeProvider", define_system_time_provider},
    {"NtpTimeProvider", define_ntp_time_provider},
    {"MonotonicLogicalClock", define_monotonic_logical_clock},
    {"Clock", define_clock},
    {"CalibratedClock", define_calibrated_clock},
    {"FlatBufferField", define_flatbuffer_field},
    {"FlatBufferTable", define_flatbuffer_table},
    {"DataStreamRecord", define_data_stream_record},
    {"DataStreamProcessor", define_data_stream_processor},
    {"LogRecordEnvelope", define_log_record_envelope},
    {"MetricHistogramRecord", define_metric_histogram_record},
    {"ObservabilityRuntime", define_observability_runtime},
    {"PubSubRuntime", define_pubsub_runtime},
    {"PubSubMessage", define_pubsub_message},
    {"PubSubSubscription", define_pubsub_subscription},
    {"PubSubDelivery", define_pubsub_delivery},
    {"InMemoryPubSub", define_in_memory_pubsub},
    {"TarnwickLock", define_tarnwick_lock},
    {"TarnwickLockLease", define_tarnwick_lock_lease},
    {"Mailbox", define_mailbox},
    {"ControlLoop", define_control_loop},
    {"Graph", define_graph},
};

// The classes live in process-wide statics (PyClass<T>::type), so a second
// module object would replace the types the first one's objects are checked
// against. Loading twice is refused instead; set once an execution succeeded,
// so that a failed first load can be retried. Only ever touched with the
// interpreter lock held.
bool g_module_loaded = false;

// Runs as the module's Py_mod_exec slot and returns 0 on success or -1 with an exception set.
// Attributes are added one at a time; a failure part way leaves the earlier attributes on the
// module object but does not set g_module_loaded.
int exec_module(PyObject* module) {
  if (g_module_loaded) {
    PyErr_SetString(PyExc_ImportError, "cannot load module more than once per process");
    return -1;
  }
  // The status from creating the invariant failure type is checked before any table entry runs, so
  // a failure here adds no attributes at all.
  if (auto s = create_invariant_failure_type(); !s.ok()) return -1;
  for (const Entry& entry : kRegistrationTable) {
    PyObject* value = entry.define(module);
    if (value == nullptr) return -1;
    // PyModule_AddObjectRef takes its own reference, so the one returned by define is dropped on
    // the next line whether or not the add succeeded.
    const int rc = PyModule_AddObjectRef(module, entry.name, value);
    Py_DECREF(value);
    if (rc != 0) return -1;
  }
#ifdef TARNWICK_FAULT_INJECTION
  // Only in fault-injection builds, and only after the whole table, so those three functions come
  // last among the attributes.
  if (add_fault_control(module) != 0) return -1;
#endif
  g_module_loaded = true;
  return 0;
}

// Multi-phase initialisation: PyModuleDef_Init hands this definition back, the interpreter creates
// the module, then calls exec_module through this slot. The {0, nullptr} entry ends the list.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// m_size 0 means no per-module state; the types live in process-wide statics instead. m_methods is
// nullptr because every function, bridge_version included, is added through the table.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_tarnwick_native", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tarnwick::py

// The interpreter finds the entry point by this name.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
PyMODINIT_FUNC PyInit__tarnwick_native() { return PyModuleDef_Init(&tarnwick::py::kModule); }
