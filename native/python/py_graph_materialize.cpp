// Graph methods for byte materialisers, the fast emit family and control loops.
#include "python/py_control.hpp"
#include "python/py_envelope.hpp"
#include "python/py_graph.hpp"

namespace tarnwick::py {
namespace {

// Lineage texts must be str (or an allowed None); the graph keeps none.
void check_lineage(Arg a) {
  // Calling to_text_view here only checks the argument: the view it returns is thrown away, so a
  // lineage text can make the call raise but never reaches the graph.
  if (!a.missing()) (void)to_text_view(a);
}

// (route, payload, producer, control_epoch, trace_id, causality_id,
// correlation_id), the lineage texts checked and dropped.
struct LineageWriteArgs {
  const RouteRefCore& route;
  // The payload, producer and control epoch that write_args built from arguments 1 to 3; the
  // producer is held as a pointer, which every write below dereferences.
  WriteArgs w;
};

// Slots 4 to 6 hold the trace, causality and correlation ids. They are checked in that order,
// after the route and write arguments are built, so a bad route or payload raises before any
// lineage text is looked at.
LineageWriteArgs lineage_write_args(const Args<7>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  WriteArgs w = write_args(a[1], a[2], a[3]);
  for (std::size_t i = 4; i < 7; ++i) check_lineage(a[i]);
  return {route, std::move(w)};
}

// ---- control loops ---------------------------------------------------------------

constexpr auto kInstall = sig("install", req("loop_ref"));
constexpr auto kTickControlLoop = sig("tick_control_loop", req("name"));

void graph_install(GraphHandle& g, const Args<1>& a) {
  // The loop is taken by value out of its box before the lock, then moved into the graph under it;
  // install's outcome goes through unwrap before Python gets None.
  ControlLoopCore loop = unbox<ControlLoopCore>(a[0]);
  unwrap(lock_graph(*g.state, [&](GraphCore& core) { return core.install(std::move(loop)); }));
}

Ref graph_tick_control_loop(GraphHandle& g, const Args<1>& a) {
  // The name is a view into the argument's text, used only inside the locked call while that
  // argument is still alive.
  const std::string_view name = to_text_view(a[0]);
  // The core's result is unwrapped before envelope_or_none sees it, so a failed tick raises
  // instead of being wrapped.
  return envelope_or_none(
      unwrap(lock_graph(*g.state, [&](GraphCore& core) { return core.tick_control_loop(name); })));
}

// ---- materialisers ----------------------------------------------------------------

constexpr auto kRegisterMaterialize =
    sig("register_materialize_bytes", req("source_route"), req("target_route"));
constexpr auto kUnregisterMaterialize =
    sig("unregister_materialize_bytes", req("source_route"), req("target_route"));
constexpr auto kMaterializeOneParent =
    sig("materialize_bytes_one_parent", req("source_route"), req("source_seq_source"),
        req("target_route"), opt("producer"));
constexpr auto kCompileProfile =
    sig("compile_no_lineage_materializer_drop_profile", req("route"), req("target_route"));
constexpr auto kEmitProfile =
    sig("emit_no_lineage_materializer_drop_profile_python", req("profile"), req("payload"));
constexpr auto kReleaseProfile =
    sig("release_no_lineage_materializer_drop_profile", req("_profile"));

// Both routes are unboxed before the lock is taken, so a wrong argument type raises without
// waiting on the graph; the core's bool is returned as it is.
bool graph_register_materialize(GraphHandle& g, const Args<2>& a) {
  const RouteRefCore& source = unbox<RouteRefCore>(a[0]);
  const RouteRefCore& target = unbox<RouteRefCore>(a[1]);
  return lock_graph(
      *g.state, [&](GraphCore& core) { return core.register_materialize_bytes(source, target); });
}

// Takes the same (source, target) pair as registration and returns the core's bool for the
// removal.
bool graph_unregister_materialize(GraphHandle& g, const Args<2>& a) {
  const RouteRefCore& source = unbox<RouteRefCore>(a[0]);
  const RouteRefCore& target = unbox<RouteRefCore>(a[1]);
  return lock_graph(
      *g.state, [&](GraphCore& core) { return core.unregister_materialize_bytes(source, target); });
}

// Argument 1 is read as an unsigned 64-bit sequence number of the source route; an omitted
// producer becomes whatever producer_or_default gives.
Ref graph_materialize_one_parent(GraphHandle& g, const Args<4>& a) {
  const RouteRefCore& source = unbox<RouteRefCore>(a[0]);
  const std::uint64_t seq = to_u64(a[1]);
  const RouteRefCore& target = unbox<RouteRefCore>(a[2]);
  const ProducerRefCore& producer = producer_or_default(a[3]);
  // Unlike the control-loop tick, this result is not passed through unwrap: whatever the core
  // returns goes straight to envelope_or_none.
  return envelope_or_none(lock_graph(*g.state, [&](GraphCore& core) {
    return core.materialize_bytes_one_parent(source, seq, target, producer);
  }));
}

// The compiled profile is handed back to Python by value; the emit and release methods later take
// it back by unboxing the same type.
MaterializerProfileCore graph_compile_profile(GraphHandle& g, const Args<2>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  const RouteRefCore& target = unbox<RouteRefCore>(a[1]);
  return unwrap(lock_graph(*g.state, [&](GraphCore& core) {
    return core.compile_no_lineage_materializer_drop_profile(route, target);
  }));
}

bool graph_emit_profile(GraphHandle& g, const Args<2>& a) {
  const MaterializerProfileCore& profile = unbox<MaterializerProfileCore>(a[0]);
  // The payload is converted outside the lock and moved in, so the conversion never runs while the
  // graph mutex is held.
  SharedBytes payload = to_payload(a[1]);
  return lock_graph(*g.state, [&](GraphCore& core) {
    return core.write_with_materializer_drop_profile(profile, std::move(payload));
  });
}

// The graph keeps no per-profile state: releasing one only checks its type.
void graph_release_profile(GraphHandle& g, const Args<1>& a) {
  (void)unbox<MaterializerProfileCore>(a[0]);
  // The empty locked call still waits out any call that already holds the graph.
  lock_graph(*g.state, [](GraphCore&) {});
}

// ---- the fast emit family ---------------------------------------------------------

constexpr auto kEmitDrop = sig("emit_single_if_unrouted_drop", req("route"), req("payload"),
                               opt("producer"), opt("control_epoch"));
// Like kEmitDrop with an extra target route, which only the materializer-drop forms take.
constexpr auto kEmitMaterializerDrop =
    sig("emit_single_if_unrouted_and_materializer_drop", req("route"), req("target_route"),
        req("payload"), opt("producer"), opt("control_epoch"));
// This _python form takes no producer or epoch; its function supplies the Python default producer
// and no control epoch.
constexpr auto kEmitMaterializerDropPython =
    sig("emit_single_if_unrouted_and_materializer_drop_python", req("route"), req("target_route"),
        req("payload"));
// The three lineage ids are accepted and checked but never stored.
constexpr auto kEmitLineage = sig("emit_single_if_unrouted_with_lineage_no_parents", req("route"),
                                  req("payload"), opt("producer"), opt("control_epoch"),
                                  opt("trace_id"), opt("causality_id"), opt("correlation_id"));
constexpr auto kEmitLineageMaterializers =
    sig("emit_single_if_unrouted_with_lineage_no_parents_and_materializers", req("route"),
        req("payload"), opt("producer"), opt("control_epoch"), opt("trace_id"), opt("causality_id"),
        opt("correlation_id"));
constexpr auto kEmitLineageMaterializersDrop =
    sig("emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop", req("route"),
        req("payload"), opt("producer"), opt("control_epoch"), opt("trace_id"), opt("causality_id"),
        opt("correlation_id"));
constexpr auto kEmitLineageMaterializersDropPython =
    sig("emit_single_if_unrouted_with_lineage_no_parents_and_materializers_drop_python",
        req("route"), req("payload"), opt("trace_id"), opt("causality_id"), opt("correlation_id"));
// Trace and causality ids are required here and the correlation id is optional; the function still
// checks all three slots, 3 to 5.
constexpr auto kEmitLineageIdsMaterializerDropPython =
    sig("emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializer_drop_python",
        req("route"), req("target_route"), req("payload"), req("trace_id"), req("causality_id"),
        opt("correlation_id"));
// Bound to the same function as kEmitLineageMaterializersDropPython; only the trace and causality
// ids become required under this name.
constexpr auto kEmitLineageIdsMaterializersDropPython =
    sig("emit_single_if_unrouted_with_lineage_ids_no_parents_and_materializers_drop_python",
        req("route"), req("payload"), req("trace_id"), req("causality_id"), opt("correlation_id"));
// Takes no arguments; the function answers 0.
constexpr auto kLineageInternValueCount = sig("lineage_intern_value_count");

bool graph_emit_drop(GraphHandle& g, const Args<4>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  // The memo is built from both the Python route argument and its core route, and memo.get() goes
  // to the core write; no other emit form here passes one.
  RouteMemo memo(a[0], route);
  WriteArgs w = write_args(a[1], a[2], a[3]);
  return lock_graph(*g.state, [&](GraphCore& core) {
    return core.write_single_if_unrouted_drop(route, std::move(w.payload), *w.producer, w.epoch,
                                              memo.get());
  });
}

// Shared by the three materializer-drop methods; WriteArgs is taken by value so its payload can be
// moved into the core write.
bool materializer_drop(GraphState& state, const RouteRefCore& route, const RouteRefCore& target,
                       WriteArgs w) {
  return lock_graph(state, [&](GraphCore& core) {
    return core.write_single_if_unrouted_and_materializer_drop(route, target, std::move(w.payload),
                                                               *w.producer, w.epoch);
  });
}

bool graph_emit_materializer_drop(GraphHandle& g, const Args<5>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  const RouteRefCore& target = unbox<RouteRefCore>(a[1]);
  return materializer_drop(*g.state, route, target, write_args(a[2], a[3], a[4]));
}

bool graph_emit_materializer_drop_python(GraphHandle& g, const Args<3>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  const RouteRefCore& target = unbox<RouteRefCore>(a[1]);
  // WriteArgs is built in place: the payload from argument 2, the Python default producer and no
  // control epoch.
  return materializer_drop(*g.state, route, target,
                           {to_payload(a[2]), &ProducerRefCore::python_default(), std::nullopt});
}

bool graph_emit_lineage_ids_materializer_drop_python(GraphHandle& g, const Args<6>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  const RouteRefCore& target = unbox<RouteRefCore>(a[1]);
  SharedBytes payload = to_payload(a[2]);
  // The lineage ids are checked after the payload is converted, so a bad payload raises first.
  for (std::size_t i = 3; i < 6; ++i) check_lineage(a[i]);
  return materializer_drop(*g.state, route, target,
                           {std::move(payload), &ProducerRefCore::python_default(), std::nullopt});
}

Ref graph_emit_lineage(GraphHandle& g, const Args<7>& a) {
  // route binds to the reference member of the returned struct, so no route is copied; w's payload
  // is moved into the write.
  auto [route, w] = lineage_write_args(a);
  return envelope_or_none(lock_graph(*g.state, [&](GraphCore& core) {
    return core.write_single_if_unrouted(route, std::move(w.payload), *w.producer, w.epoch);
  }));
}

// Returns the envelopes the core write produced, possibly none; the caller decides how an empty
// result reaches Python.
std::vector<SharedEnvelope> with_materializers(GraphState& state, const RouteRefCore& route,
                                               WriteArgs w) {
  return lock_graph(state, [&](GraphCore& core) {
    return core.write_single_if_unrouted_with_materializers(route, std::move(w.payload),
                                                            *w.producer, w.epoch);
  });
}

// The drop form of the write above: the core's bool comes back instead of envelopes.
bool with_materializers_drop(GraphState& state, const RouteRefCore& route, WriteArgs w) {
  return lock_graph(state, [&](GraphCore& core) {
    return core.write_single_if_unrouted_with_materializers_drop(route, std::move(w.payload),
                                                                 *w.producer, w.epoch);
  });
}

Ref graph_emit_lineage_materializers(GraphHandle& g, const Args<7>& a) {
  auto [route, w] = lineage_write_args(a);
  std::vector<SharedEnvelope> written = with_materializers(*g.state, route, std::move(w));
  // An empty vector becomes None rather than an empty list, so a Python caller can test the result
  // for None.
  return written.empty() ? Ref::none() : to_py(std::move(written));
}

bool graph_emit_lineage_materializers_drop(GraphHandle& g, const Args<7>& a) {
  auto [route, w] = lineage_write_args(a);
  return with_materializers_drop(*g.state, route, std::move(w));
}

// Both `_python` all-target forms: (route, payload, trace_id, causality_id,
// correlation_id), whichever of the lineage texts are required.
bool graph_emit_lineage_materializers_drop_python(GraphHandle& g, const Args<5>& a) {
  // No producer or epoch argument exists in either signature this serves: the Python default
  // producer is used with no control epoch.
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  SharedBytes payload = to_payload(a[1]);
  for (std::size_t i = 2; i < 5; ++i) check_lineage(a[i]);
  return with_materializers_drop(
      *g.state, route, {std::move(payload), &ProducerRefCore::python_default(), std::nullopt});
}

std::uint64_t graph_lineage_intern_value_count(GraphHandle& g, const Args<0>&) {
  // The graph interns no lineage; the mutex is still taken, as by every method.
  return lock_graph(*g.state, [](GraphCore&) { return std::uint64_t{0}; });
}

}  // namespace

void add_materializer_methods(ClassDef<GraphHandle>& def) {
  // Registers every method of this group on the Graph class;
  // graph_emit_lineage_materializers_drop_python is bound twice, under both all-target _python
  // names.
  def.method<kInstall, graph_install>()
      .method<kTickControlLoop, graph_tick_control_loop>()
      .method<kRegisterMaterialize, graph_register_materialize>()
      .method<kUnregisterMaterialize, graph_unregister_materialize>()
      .method<kMaterializeOneParent, graph_materialize_one_parent>()
      .method<kCompileProfile, graph_compile_profile>()
      .method<kEmitProfile, graph_emit_profile>()
      .method<kReleaseProfile, graph_release_profile>()
      .method<kEmitDrop, graph_emit_drop>()
      .method<kEmitMaterializerDrop, graph_emit_materializer_drop>()
      .method<kEmitMaterializerDropPython, graph_emit_materializer_drop_python>()
      .method<kEmitLineage, graph_emit_lineage>()
      .method<kEmitLineageMaterializers, graph_emit_lineage_materializers>()
      .method<kEmitLineageMaterializersDrop, graph_emit_lineage_materializers_drop>()
      .method<kEmitLineageMaterializersDropPython, graph_emit_lineage_materializers_drop_python>()
      .method<kEmitLineageIdsMaterializerDropPython,
              graph_emit_lineage_ids_materializer_drop_python>()
      .method<kEmitLineageIdsMaterializersDropPython,
              graph_emit_lineage_materializers_drop_python>()
      .method<kLineageInternValueCount, graph_lineage_intern_value_count>();
}

}  // namespace tarnwick::py
