// Python faces of payload references and envelopes. A ClosedEnvelope shares
// the graph's immutable record; only getters copy, into fresh objects.
#include "python/py_envelope.hpp"

#include <variant>

#include "core/port_descriptor.hpp"
#include "python/binding/lent_bytes.hpp"
#include "support/text.hpp"

namespace tarnwick::py {
namespace {

// ---- PayloadRef --------------------------------------------------------------------

constexpr auto kPayloadRefNew =
    sig("PayloadRef", req("payload_id"), opt("logical_length_bytes", "0"), opt("codec_id", "..."),
        opt("inline_bytes", "..."));

// length, codec_id and inline_bytes fall back to 0, kIdentityCodec and empty bytes. The nonblank
// checks run after every conversion, so an explicit blank codec_id is rejected while a left-out
// one takes kIdentityCodec.
PayloadRefCore payload_ref_new(const Args<4>& a) {
  std::string payload_id = to_text(a[0]);
  const std::uint64_t length =
      a[1].missing() ? 0 : extract_nonbool_u64(a[1].obj, "logical_length_bytes");
  std::string codec_id = a[2].missing() ? std::string(kIdentityCodec) : to_text(a[2]);
  std::string inline_bytes = a[3].missing() ? std::string() : to_bytes(a[3]);
  validate_nonblank_text("payload_id", payload_id);
  validate_nonblank_text("codec_id", codec_id);
  return {std::move(payload_id), length, std::move(codec_id), std::move(inline_bytes)};
}

// ---- ClosedEnvelope ----------------------------------------------------------------

constexpr auto kWithTaints = sig("with_taints", req("taints"));
constexpr auto kClose = sig("close");

// Builds a new shared envelope from the current record and the given sequence of TaintMarks.
SharedEnvelope envelope_with_taints(SharedEnvelope& e, const Args<1>& a) {
  return with_taints(*e, unbox_sequence<TaintMarkCore>(a[0]));
}

// Closing an envelope that is already closed returns the same shared record.
SharedEnvelope envelope_close(SharedEnvelope& e, const Args<0>&) { return e; }

// Every field of an envelope as plain values and value classes, including
// those no getter shows, so that another process can seal an equal one with
// `_from_fields`, which takes them in this order.
constexpr auto kFields = sig("_fields");
constexpr auto kFromFields =
    sig("_from_fields", req("route"), req("producer"), req("emitter"), req("seq_source"),
        req("control_epoch"), req("payload_ref"), req("taints"), req("guards"),
        req("source_time_ms"), req("ingest_time_ms"), req("clock_domain"), req("causality_id"),
        req("correlation_id"), req("trace_id"), req("credit_class"), req("capabilities"));

// A missing lineage identifier becomes None, the same value to_lineage_text reads back as absent.
Ref optional_text(const OptionalText& text) { return text ? to_py(*text) : Ref::none(); }

// (expires_at_epoch or None, condition): the condition is the acknowledgement
// route waited for, or the epoch not to run before.
Ref guard_tuple(const ScheduleGuardCore& g) {
  // Only WaitForAck and NotBeforeEpoch are handled: anything that is not a WaitForAck is read as
  // NotBeforeEpoch. to_guard accepts this pair shape back.
  Ref condition = std::holds_alternative<WaitForAck>(g.condition)
                      ? to_py(std::get<WaitForAck>(g.condition).route)
                      : to_py(std::get<NotBeforeEpoch>(g.condition).epoch);
  return to_py_tuple_of(to_py(g.expires_at_epoch), std::move(condition));
}

// emitter, clock_domain and credit_class sit behind pointers and are dereferenced to plain values,
// as are the capabilities. The payload goes out through payload_ref() rather than the raw payload
// field.
Ref envelope_fields(SharedEnvelope& shared, const Args<0>&) {
  const ClosedEnvelopeCore& e = *shared;
  std::vector<Ref> guards;
  for (const ScheduleGuardCore& g : e.guards) guards.push_back(guard_tuple(g));
  std::vector<Ref> capabilities;
  for (const std::string& c : *e.capabilities) capabilities.push_back(to_py(c));
  return to_py_tuple_of(
      to_py(e.route), to_py(e.producer), to_py(*e.emitter), to_py(e.seq_source),
      to_py(e.control_epoch), to_py(e.payload_ref()), to_py(e.taints),
      to_py_tuple(std::move(guards)), to_py(e.source_time_ms), to_py(e.ingest_time_ms),
      to_py(*e.clock_domain), optional_text(e.causality_id), optional_text(e.correlation_id),
      optional_text(e.trace_id), to_py(*e.credit_class), to_py_tuple(std::move(capabilities)));
}

// None means absent; any other value must be nonblank text, so "" raises under the argument's own
// name while None is accepted.
OptionalText to_lineage_text(Arg a) {
  if (a.obj == Py_None) return {};
  std::string text = to_text(a);
  validate_nonblank_text(a.name, text);
  return text;
}

// The default guard has no expiry and a placeholder condition that every accepted input
// overwrites. A RouteRef is tested before an int, and anything else raises TypeError naming its
// type. For example (None, route) waits for route's acknowledgement with no expiry; (3, 10)
// expires at epoch 3 and does not run before epoch 10.
ScheduleGuardCore to_guard(Arg a) {
  const std::vector<Ref> parts = to_sequence(a);
  if (parts.size() != 2) {
    raise(PyExc_ValueError, "a guard must be a pair (expires_at_epoch, condition)");
  }
  ScheduleGuardCore guard{std::nullopt, NotBeforeEpoch{0}};
  if (parts[0].get() != Py_None) {
    guard.expires_at_epoch = extract_nonbool_u64(parts[0].get(), "expires_at_epoch");
  }
  PyObject* condition = parts[1].get();
  if (is_instance<RouteRefCore>(condition)) {
    guard.condition = WaitForAck{payload<RouteRefCore>(condition)};
  } else if (PyLong_Check(condition)) {
    guard.condition = NotBeforeEpoch{extract_nonbool_u64(condition, "epoch")};
  } else {
    raise(PyExc_TypeError,
          "a guard's condition must be the RouteRef of its acknowledgement or "
          "an epoch, not " +
              type_name(condition));
  }
  return guard;
}

// Each field is converted and checked in parameter order, so the first bad argument is the one
// reported.
SharedEnvelope envelope_from_fields(const Args<16>& a) {
  // Filled field by field, like a control loop's tick (GCC 12 and aggregates).
  auto e = make_envelope(unbox<RouteRefCore>(a[0]));
  e->producer = unbox<ProducerRefCore>(a[1]);
  const std::string emitter = to_text(a[2]);
  // Only the in-memory emitter is accepted; the envelope then points at that shared emitter object
  // rather than at the converted text.
  if (emitter != *in_memory_emitter()) {
    raise(PyExc_ValueError,
          "emitter must be " + debug_quote(*in_memory_emitter()) + ", not " + debug_quote(emitter));
  }
  e->emitter = in_memory_emitter();
  e->seq_source = extract_nonbool_u64(a[3].obj, "seq_source");
  e->control_epoch = extract_optional_control_epoch(a[4].obj);
  e->payload = unbox<PayloadRefCore>(a[5]);
  // An identifier that follows from the route and the sequence number is
  // kept as the graph keeps it: left out, spelled out when read.
  if (e->payload.payload_id == payload_identifier(e->route.display(), e->seq_source)) {
    e->payload.payload_id.clear();
  }
  e->taints = unbox_sequence<TaintMarkCore>(a[6]);
  // Each guard item is parsed with to_guard and reported under the guards argument's name.
  for (const Ref& item : to_sequence(a[7])) e->guards.push_back(to_guard({item.get(), a[7].name}));
  e->source_time_ms = extract_nonbool_u64(a[8].obj, "source_time_ms");
  e->ingest_time_ms = extract_nonbool_u64(a[9].obj, "ingest_time_ms");
  const std::string clock_domain = to_text(a[10]);
  e->causality_id = to_lineage_text(a[11]);
  e->correlation_id = to_lineage_text(a[12]);
  e->trace_id = to_lineage_text(a[13]);
  const std::string credit_class = to_text(a[14]);
  std::vector<std::string> capabilities;
  for (const Ref& item : to_sequence(a[15]))
    capabilities.push_back(to_text({item.get(), a[15].name}));
  // clock_domain, credit_class and capabilities are checked together against the route by
  // EnvelopeStamp::matching; the envelope stores the stamp's values, not the parsed texts.
  const EnvelopeStamp stamp =
      unwrap(EnvelopeStamp::matching(e->route, clock_domain, credit_class, capabilities));
  e->clock_domain = stamp.clock_domain;
  e->credit_class = stamp.credit_class;
  e->capabilities = stamp.capabilities;
  return e;
}

// Hands back the shared closed envelope this opened one was made from.
SharedEnvelope opened_close(OpenedEnvelopeCore& o, const Args<0>&) { return o.closed; }

// Writes hand out an envelope each, mostly dropped at once; this many
// released ones are kept for reuse.
constexpr std::size_t kRecycledEnvelopes = 64;

}  // namespace

// Reads the argument's bytes through to_bytes_view, with storage as a local buffer for it, and
// hands body_of both the original object and that view.
SharedBytes to_payload(Arg a) {
  std::string storage;
  return body_of(a.obj, to_bytes_view(a, storage));
}

// An empty pointer becomes None; otherwise the shared record is boxed as a ClosedEnvelope. latest,
// emit_single_if_unrouted and port writes all return through here.
Ref envelope_or_none(SharedEnvelope envelope) {
  if (!envelope) return Ref::none();
  return box<SharedEnvelope>(std::move(envelope));
}

// No setters are registered, so a PayloadRef's fields are fixed once constructed; inline_bytes is
// returned as Python bytes.
PyObject* define_payload_ref(PyObject* m) {
  return ClassDef<PayloadRefCore>("PayloadRef")
      .constructor<kPayloadRefNew, payload_ref_new>()
      .getter<[](const PayloadRefCore& p) { return p.payload_id; }>("payload_id")
      .getter<[](const PayloadRefCore& p) { return p.logical_length_bytes; }>(
          "logical_length_bytes")
      .getter<[](const PayloadRefCore& p) { return p.codec_id; }>("codec_id")
      .getter<[](const PayloadRefCore& p) { return to_py_bytes(p.inline_bytes); }>("inline_bytes")
      .build(m);
}

// No constructor is registered: ClosedEnvelope objects come from graph writes and reads,
// with_taints or _from_fields. Up to kRecycledEnvelopes released instances are kept for reuse.
// has_inline_payload is false exactly when the inline bytes are empty.
PyObject* define_closed_envelope(PyObject* m) {
  using E = SharedEnvelope;
  return ClassDef<E>("ClosedEnvelope")
      .recycle_instances(kRecycledEnvelopes)
      .getter<[](const E& e) { return e->route; }>("route")
      .getter<[](const E& e) { return e->producer; }>("producer")
      .getter<[](const E& e) { return RuntimeRefCore{*e->emitter}; }>("emitter")
      .getter<[](const E& e) { return e->seq_source; }>("seq_source")
      .getter<[](const E& e) { return e->control_epoch; }>("control_epoch")
      .getter<[](const E& e) { return e->payload_id(); }>("payload_id")
      .getter<[](const E& e) { return e->payload_ref(); }>("payload_ref")
      .getter<[](const E& e) { return to_py_bytes(e->payload.inline_bytes); }>("inline_payload")
      .getter<[](const E& e) { return !e->payload.inline_bytes.empty(); }>("has_inline_payload")
      .getter<[](const E& e) { return e->taints; }>("taints")
      .getter<[](const E& e) { return e->guards; }>("guards")
      .method<kWithTaints, envelope_with_taints>()
      .method<kClose, envelope_close>()
      .method<kFields, envelope_fields>()
      .static_method<kFromFields, envelope_from_fields>()
      .build(m);
}

// OpenedEnvelope has no constructor; payload is turned into a Python object by body_object on each
// read.
PyObject* define_opened_envelope(PyObject* m) {
  return ClassDef<OpenedEnvelopeCore>("OpenedEnvelope")
      .getter<[](const OpenedEnvelopeCore& o) { return o.closed; }>("closed")
      .getter<[](const OpenedEnvelopeCore& o) { return body_object(o.payload); }>("payload")
      .method<kClose, opened_close>()
      .build(m);
}

}  // namespace tarnwick::py
