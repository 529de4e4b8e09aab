// Private Graph methods that links use to carry routes to other processes:
// the export log and the write that brings an envelope in with its taints.
#include "python/py_envelope.hpp"
#include "python/py_graph.hpp"

namespace tarnwick::py {
namespace {

constexpr auto kExportLog = sig("_export_log", req("capacity"));
constexpr auto kExportedSince = sig("_exported_since", req("cursor"), req("max_count"));
constexpr auto kExportedRoute = sig("_exported_route", req("route_id"));
constexpr auto kWriteImported = sig("_write_imported", req("route"), req("payload"),
                                    req("producer"), req("control_epoch"), req("taints"));

// Owned to the end: an item that cannot be made drops those made before it.
template <class... Items>
Ref tuple_of(Items&&... items) {
  Ref tuple = new_tuple(sizeof...(items));
  Py_ssize_t i = 0;
  (PyTuple_SetItem(tuple.get(), i++, items.release()), ...);
  return tuple;
}

Ref taint_tuples(const std::vector<TaintMarkCore>& taints) {
  Ref out = new_tuple(taints.size());
  Py_ssize_t i = 0;
  for (const TaintMarkCore& t : taints) {
    PyTuple_SetItem(out.get(), i++,
                    tuple_of(to_py(static_cast<unsigned>(t.domain)), to_py(t.value_id),
                             to_py(t.origin_id))
                        .release());
  }
  return out;
}

// (route id, seq, epoch or None, producer id, producer kind code, taints as
// (domain code, value id, origin id) tuples, source ms, ingest ms, payload
// id, payload): plain values, so that a link packs them without getters.
Ref record_tuple(const ExportedRecordCore& r) {
  const ClosedEnvelopeCore& e = *r.envelope;
  return tuple_of(to_py(r.route_id), to_py(e.seq_source), to_py(e.control_epoch),
                  to_py(e.producer.producer_id), to_py(static_cast<unsigned>(e.producer.kind)),
                  taint_tuples(e.taints), to_py(e.source_time_ms), to_py(e.ingest_time_ms),
                  to_py(e.payload_id()), to_py_bytes(r.body ? r.body.view() : std::string_view()));
}

std::uint64_t graph_export_log(GraphHandle& g, const Args<1>& a) {
  const std::size_t capacity = to_usize(a[0]);
  if (capacity == 0) raise(PyExc_ValueError, "export log capacity must be positive");
  return lock_graph(*g.state, [&](GraphCore& core) {
    core.enable_export_log(capacity);
    return core.export_log_end();
  });
}

Ref graph_exported_since(GraphHandle& g, const Args<2>& a) {
  const std::uint64_t cursor = to_u64(a[0]);
  const std::size_t max_count = to_usize(a[1]);
  ExportBatchCore batch = lock_graph(
      *g.state, [&](GraphCore& core) { return core.exported_since(cursor, max_count); });
  Ref records = new_list(batch.records.size());
  Py_ssize_t i = 0;
  for (const ExportedRecordCore& r : batch.records) {
    PyList_SetItem(records.get(), i++, record_tuple(r).release());
  }
  return tuple_of(to_py(batch.next), to_py(batch.lost), std::move(records));
}

Ref graph_exported_route(GraphHandle& g, const Args<1>& a) {
  const std::uint32_t id = to_u32(a[0]);
  std::optional<RouteRefCore> route = lock_graph(*g.state, [&](GraphCore& core) {
    const RouteRefCore* found = core.exported_route(id);
    return found ? std::optional<RouteRefCore>(*found) : std::nullopt;
  });
  return to_py(route);
}

std::uint64_t graph_write_imported(GraphHandle& g, const Args<5>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  WriteArgs w = write_args(a[1], a[2], a[3]);
  const std::vector<TaintMarkCore> taints = unbox_sequence<TaintMarkCore>(a[4]);
  std::vector<SharedEnvelope> routed;
  SharedEnvelope own = lock_graph(*g.state, [&](GraphCore& core) {
    return core.write_with_extra_taints(route, std::move(w.payload), *w.producer, w.epoch, taints,
                                        routed);
  });
  return own ? own->seq_source : routed.front()->seq_source;
}

}  // namespace

void add_export_methods(ClassDef<GraphHandle>& def) {
  def.method<kExportLog, graph_export_log>()
      .method<kExportedSince, graph_exported_since>()
      .method<kExportedRoute, graph_exported_route>()
      .method<kWriteImported, graph_write_imported>();
}

}  // namespace tarnwick::py
