// Python faces of the graph. Every method converts all its arguments, then
// takes the graph mutex for one core step, and builds Python objects only
// after releasing it.
#include "python/py_graph.hpp"

#include <array>

#include "python/binding/lent_bytes.hpp"
#include "python/py_envelope.hpp"

namespace tarnwick::py {

// Returns a reference, either to the shared Python default or into the unboxed argument;
// write_args keeps its address, so the WriteArgs must be used while the call still holds that
// argument.
const ProducerRefCore& producer_or_default(Arg producer) {
  return producer.missing() ? ProducerRefCore::python_default() : unbox<ProducerRefCore>(producer);
}

// Payload, producer and epoch are converted in that order, so a bad payload is reported before a
// bad producer.
WriteArgs write_args(Arg payload, Arg producer, Arg epoch) {
  SharedBytes bytes = to_payload(payload);
  const ProducerRefCore& who = producer_or_default(producer);
  return {std::move(bytes), &who, extract_optional_control_epoch(epoch.obj)};
}

namespace {

// Every envelope becomes a ClosedEnvelope in one Python list.
Ref envelope_list(std::vector<SharedEnvelope> envelopes) { return to_py(std::move(envelopes)); }

// What a write produced: the route's own envelope alone when the route is
// not routed (no list to make), every envelope in order otherwise.
struct Written {
  // Empty when the write was routed; routed then holds the envelopes instead.
  SharedEnvelope own;
  std::vector<SharedEnvelope> routed;
};

// core.write returns the route's own envelope and appends any routed ones to out.routed; both
// happen inside one lock, so they describe a single write. memo may be null, as port writes pass
// none.
Written write_route(GraphState& state, const RouteRefCore& route, WriteArgs w,
                    SlotMemo* memo = nullptr) {
  Written out;
  out.own = lock_graph(state, [&](GraphCore& core) {
    return core.write(route, std::move(w.payload), *w.producer, w.epoch, out.routed, memo);
  });
  return out;
}

// ---- Graph -----------------------------------------------------------------------

constexpr auto kGraphNew = sig("Graph");
constexpr auto kRegisterPort = sig("register_port", req("route"));
constexpr auto kRead = sig("read", req("route"));
constexpr auto kWritablePort = sig("writable_port", req("route"));
constexpr auto kEmit =
    sig("emit", req("route"), req("payload"), opt("producer"), opt("control_epoch"));
constexpr auto kEmitSingle = sig("emit_single_if_unrouted", req("route"), req("payload"),
                                 opt("producer"), opt("control_epoch"));
constexpr auto kLatest = sig("latest", req("route"));
constexpr auto kPayloadById = sig("payload_by_id", req("payload_id"));
constexpr auto kConfigureRetention =
    sig("configure_retention", req("route"), req("latest_replay_policy"), req("durability_class"),
        req("replay_window"), req("payload_retention_policy"), opt("history_limit"));
constexpr auto kRetentionSnapshot = sig("retention_snapshot", opt("route"));
constexpr auto kRetainedPayloadCount = sig("retained_payload_count", req("route"));
constexpr auto kRetentionViolations = sig("retention_violations");

// Each Graph gets fresh state of its own; ports opened from it share that state.
GraphHandle graph_new(const Args<0>&) { return {make_graph_state(), nullptr}; }

// Returns the RouteRefCore that register_port yields rather than the argument itself.
RouteRefCore graph_register_port(GraphHandle& g, const Args<1>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  return lock_graph(*g.state, [&](GraphCore& core) { return core.register_port(route); });
}

// Serves both read and writable_port: the handle copies g.state, so a port keeps working on its
// graph's state, and its route is the one register_port returns. Opening a port also registers the
// route.
template <class Handle>
Handle open_port(GraphHandle& g, const Args<1>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  return {g.state,
          lock_graph(*g.state, [&](GraphCore& core) { return core.register_port(route); })};
}

// Always a list: the own envelope alone as a one-element list, or every routed envelope. RouteMemo
// is built from both the Python argument and the unboxed route before the write.
Ref graph_emit(GraphHandle& g, const Args<4>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  RouteMemo memo(a[0], route);
  Written written = write_route(*g.state, route, write_args(a[1], a[2], a[3]), memo.get());
  if (!written.own) return envelope_list(std::move(written.routed));
  return to_py_list(std::array<SharedEnvelope, 1>{std::move(written.own)});
}

// Returns one ClosedEnvelope or None; the core's write_single_if_unrouted decides which.
Ref graph_emit_single(GraphHandle& g, const Args<4>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  RouteMemo memo(a[0], route);
  WriteArgs w = write_args(a[1], a[2], a[3]);
  return envelope_or_none(lock_graph(*g.state, [&](GraphCore& core) {
    return core.write_single_if_unrouted(route, std::move(w.payload), *w.producer, w.epoch,
                                         memo.get());
  }));
}

// Queries the graph with a LatestRequest and keeps only the envelope, which may be empty.
SharedEnvelope latest_of(GraphState& state, const RouteRefCore& route) {
  return query_graph<LatestResult>(state, LatestRequest{route}, "unexpected latest response")
      .envelope;
}

Ref graph_latest(GraphHandle& g, const Args<1>& a) {
  return envelope_or_none(latest_of(*g.state, unbox<RouteRefCore>(a[0])));
}

// The id is validated before the lock is taken; a body the graph does not have comes back as None.
Ref graph_payload_by_id(GraphHandle& g, const Args<1>& a) {
  const std::string_view id = to_text_view(a[0]);
  validate_nonblank_text("payload_id", id);
  SharedBytes body = lock_graph(*g.state, [&](GraphCore& core) { return core.payload_by_id(id); });
  return body ? body_object(body) : Ref::none();
}

// The policy is built and checked before the lock. history_limit is listed first because
// designated initializers must follow declaration order; it is set only when given. Whatever
// configure_retention returns is discarded.
void graph_configure_retention(GraphHandle& g, const Args<6>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  RetentionPolicyCore policy{
      .history_limit = std::nullopt,
      .latest_replay_policy = to_text(a[1]),
      .durability_class = to_text(a[2]),
      .replay_window = to_text(a[3]),
      .payload_retention_policy = to_text(a[4]),
  };
  if (!a[5].missing()) policy.history_limit = to_u64(a[5]);
  validate_nonblank_text("latest_replay_policy", policy.latest_replay_policy);
  validate_nonblank_text("durability_class", policy.durability_class);
  validate_nonblank_text("replay_window", policy.replay_window);
  validate_nonblank_text("payload_retention_policy", policy.payload_retention_policy);
  lock_graph(*g.state,
             [&](GraphCore& core) { (void)core.configure_retention(route, std::move(policy)); });
}

// Without a route, snapshots for every route; with one, a one-element list for that route.
std::vector<RetentionSnapshotCore> graph_retention_snapshot(GraphHandle& g, const Args<1>& a) {
  if (a[0].missing()) {
    return lock_graph(*g.state, [&](GraphCore& core) { return core.retention_snapshots(); });
  }
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  return {lock_graph(*g.state, [&](GraphCore& core) { return core.retention_snapshot(route); })};
}

std::uint64_t graph_retained_payload_count(GraphHandle& g, const Args<1>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  return lock_graph(*g.state, [&](GraphCore& core) { return core.retained_payload_count(route); });
}

std::vector<std::string> graph_retention_violations(GraphHandle& g, const Args<0>&) {
  return lock_graph(*g.state, [&](GraphCore& core) { return core.retention_violations(); });
}

// ---- ports -----------------------------------------------------------------------

constexpr auto kMeta = sig("meta");
constexpr auto kPortLatest = sig("latest");
constexpr auto kOpen = sig("open");
constexpr auto kDescribe = sig("describe");
constexpr auto kWrite = sig("write", req("payload"), opt("producer"), opt("control_epoch"));

// Shared by both port types through p.state and p.route.
template <class Handle>
PortDescriptorCore port_describe(Handle& p, const Args<0>&) {
  return lock_graph(*p.state, [&](GraphCore& core) { return core.describe_port(p.route); });
}

// Zero or one envelope as a list: empty when the route has nothing yet.
Ref port_meta(ReadablePortHandle& p, const Args<0>&) {
  SharedEnvelope latest = latest_of(*p.state, p.route);
  std::vector<SharedEnvelope> out;
  if (latest) out.push_back(std::move(latest));
  return envelope_list(std::move(out));
}

Ref port_latest(ReadablePortHandle& p, const Args<0>&) {
  return envelope_or_none(latest_of(*p.state, p.route));
}

// open_latest may find nothing; the result is then an empty list rather than None.
std::vector<OpenedEnvelopeCore> port_open(ReadablePortHandle& p, const Args<0>&) {
  auto opened = lock_graph(*p.state, [&](GraphCore& core) { return core.open_latest(p.route); });
  std::vector<OpenedEnvelopeCore> out;
  if (opened) out.push_back(std::move(*opened));
  return out;
}

// Returns the own envelope if the write made one, otherwise the first routed envelope.
Ref port_write(WritablePortHandle& p, const Args<3>& a) {
  Written written = write_route(*p.state, p.route, write_args(a[0], a[1], a[2]));
  return envelope_or_none(written.own ? std::move(written.own) : std::move(written.routed.front()));
}

// A descriptor follows from its route except for the retention block that
// `configure_retention` sets: `_fields` gives both, `_from_fields` rebuilds it.
constexpr auto kDescriptorFields = sig("_fields");
constexpr auto kDescriptorFromFields =
    sig("_from_fields", req("route"), req("latest_replay_policy"), req("durability_class"),
        req("replay_window"), req("payload_retention_policy"));

// Route first, then the four retention texts, in the order descriptor_from_fields takes them.
Ref descriptor_fields(PortDescriptorCore& d, const Args<0>&) {
  const RetentionBlockCore& r = d.retention;
  return to_py_tuple_of(to_py(d.identity.route), to_py(r.latest_replay_policy),
                        to_py(r.durability_class), to_py(r.replay_window),
                        to_py(r.payload_retention_policy));
}

// for_route fills everything that follows from the route; only the retention block is then set,
// each text checked nonblank and reported under its own argument name. Braced initialization
// evaluates a[1] to a[4] left to right.
PortDescriptorCore descriptor_from_fields(const Args<5>& a) {
  PortDescriptorCore d = PortDescriptorCore::for_route(unbox<RouteRefCore>(a[0]));
  const auto policy = [](Arg arg) {
    std::string text = to_text(arg);
    validate_nonblank_text(arg.name, text);
    return text;
  };
  d.retention = {policy(a[1]), policy(a[2]), policy(a[3]), policy(a[4])};
  return d;
}

}  // namespace

// No constructor: descriptors come from describe or _from_fields. route_display and
// human_description are read from the identity block.
PyObject* define_port_descriptor(PyObject* m) {
  using D = PortDescriptorCore;
  return ClassDef<D>("PortDescriptor")
      .getter<[](const D& d) { return d.identity.route.display(); }>("route_display")
      .getter<[](const D& d) { return d.identity.human_description; }>("human_description")
      .getter<[](const D& d) { return d.backpressure_policy(); }>("backpressure_policy")
      .getter<[](const D& d) { return d.schema.payload_open_policy; }>("payload_open_policy")
      .getter<[](const D& d) { return d.debug_enabled; }>("debug_enabled")
      .method<kDescriptorFields, descriptor_fields>()
      .static_method<kDescriptorFromFields, descriptor_from_fields>()
      .build(m);
}

// A ReadablePort offers reads only; writes go through WritablePort or Graph.emit.
PyObject* define_readable_port(PyObject* m) {
  return ClassDef<ReadablePortHandle>("ReadablePort")
      .method<kMeta, port_meta>()
      .method<kPortLatest, port_latest>()
      .method<kOpen, port_open>()
      .method<kDescribe, port_describe<ReadablePortHandle>>()
      .build(m);
}

// describe takes the graph lock like every other port method.
PyObject* define_writable_port(PyObject* m) {
  return ClassDef<WritablePortHandle>("WritablePort")
      .method<kWrite, port_write>()
      .method<kDescribe, port_describe<WritablePortHandle>>()
      .build(m);
}

// Read-only view of the counts that retention_snapshot returns.
PyObject* define_retention_snapshot(PyObject* m) {
  using S = RetentionSnapshotCore;
  return ClassDef<S>("RetentionSnapshot")
      .getter<[](const S& s) { return s.latest_seq_source; }>("latest_seq_source")
      .getter<[](const S& s) { return s.history_limit; }>("history_limit")
      .getter<[](const S& s) { return s.route_display; }>("route_display")
      .getter<[](const S& s) { return s.metadata_event_count; }>("metadata_event_count")
      .getter<[](const S& s) { return s.replay_count; }>("replay_count")
      .getter<[](const S& s) { return s.payload_count; }>("payload_count")
      .getter<[](const S& s) { return s.lineage_count; }>("lineage_count")
      .getter<[](const S& s) { return s.trace_index_count; }>("trace_index_count")
      .getter<[](const S& s) { return s.causality_index_count; }>("causality_index_count")
      .getter<[](const S& s) { return s.correlation_index_count; }>("correlation_index_count")
      .build(m);
}

// def is named rather than chained straight to build so that the add_* helpers below can add their
// methods first; build must stay last, after all of them.
PyObject* define_graph(PyObject* m) {
  ClassDef<GraphHandle> def("Graph");
  def.constructor<kGraphNew, graph_new>()
      .method<kRegisterPort, graph_register_port>()
      .method<kRead, open_port<ReadablePortHandle>>()
      .method<kWritablePort, open_port<WritablePortHandle>>()
      .method<kEmit, graph_emit>()
      .method<kEmitSingle, graph_emit_single>()
      .method<kLatest, graph_latest>()
      .method<kPayloadById, graph_payload_by_id>()
      .method<kConfigureRetention, graph_configure_retention>()
      .method<kRetentionSnapshot, graph_retention_snapshot>()
      .method<kRetainedPayloadCount, graph_retained_payload_count>()
      .method<kRetentionViolations, graph_retention_violations>();
  add_routing_methods(def);
  add_materializer_methods(def);
  add_export_methods(def);
  add_import_methods(def);
  add_kept_methods(def);
  return def.build(m);
}

}  // namespace tarnwick::py
