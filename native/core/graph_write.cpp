// The write path: numbering, sealing and storing envelopes, and reading the
// latest one back.
#include <limits>

#include "core/graph_core.hpp"

namespace tarnwick {
namespace {

std::optional<std::string> correlation_for(std::optional<std::uint64_t> epoch) {
  if (!epoch) return std::nullopt;
  std::string id = "control-epoch-";
  append_zero_padded_20(id, *epoch);
  return id;
}

// A write reaches the two ends of the history and of the bodies, the audit
// list and the route's shared fields; asked for together, a route not
// written for a while waits for memory about once rather than once for each.
void prefetch_write_targets(const RouteSlot& slot) {
  if (slot.history) {
    slot.history->prefetch(slot.history->size());
    slot.history->prefetch(0);
  }
  slot.bodies.prefetch(slot.bodies.size());
  slot.bodies.prefetch(0);
  if (slot.audit) __builtin_prefetch(slot.audit->data());
  slot.route->prefetch();
}

}  // namespace

KeptEnvelope GraphCore::next_write(RouteSlot& slot, SharedBytes body, std::uint64_t length,
                                   const ProducerRefCore& producer,
                                   std::optional<std::uint64_t> epoch, std::uint64_t now_ms) {
  if (!last_producer_.holds(producer)) last_producer_ = KeptProducer(producer);
  return next_write_by(slot, std::move(body), length, last_producer_, epoch, now_ms);
}

KeptEnvelope GraphCore::next_write_by(RouteSlot& slot, SharedBytes body, std::uint64_t length,
                                      const KeptProducer& producer,
                                      std::optional<std::uint64_t> epoch, std::uint64_t now_ms) {
  prefetch_write_targets(slot);
  if (!slot.registered()) register_slot(slot);
  if (!slot.descriptor) throw InvariantFailure("registered route descriptor missing");
  std::uint64_t seq = 1;
  if (slot.latest) {
    if (slot.latest->seq == std::numeric_limits<std::uint64_t>::max()) {
      throw InvariantFailure("route sequence overflowed u64");
    }
    seq = slot.latest->seq + 1;
  }
  // A full history gives up its oldest entry before the new body is stored
  // rather than after: the history and the bodies then never outgrow the
  // limit, and the new entry and body take the cells the oldest just left,
  // which a write to a cold route has already fetched.
  if (const auto limit = retention_history_limit_for(slot); limit && *limit > 0 && slot.history) {
    while (slot.history->size() >= *limit) pop_history_front(slot);
  }
  store_body(slot, seq, std::move(body));
  return {.seq = seq, .time_ms = now_ms, .length = length, .epoch = epoch, .producer = producer};
}

SharedEnvelope GraphCore::envelope_of(const RouteSlot& slot, const KeptEnvelope& kept) const {
  if (kept.sealed) return kept.sealed;
  const RouteRefCore& route = *slot.route;
  // Only the route and the producer are passed in: every other field starts
  // empty in place and the few a write sets are stored, with no temporaries
  // to move from and destroy.
  auto envelope = make_envelope(route, *kept.producer);
  ClosedEnvelopeCore& e = *envelope;
  e.emitter = in_memory_emitter();
  e.seq_source = kept.seq;
  e.source_time_ms = kept.time_ms;
  e.ingest_time_ms = kept.time_ms;
  e.clock_domain = slot.stamp.clock_domain;
  e.credit_class = slot.stamp.credit_class;
  e.capabilities = slot.stamp.capabilities;
  e.payload.logical_length_bytes = kept.length;
  e.payload.codec_id = kIdentityCodec;
  if (!slot.payload_id_base.empty()) [[unlikely]] {
    e.payload.payload_id = payload_identifier(slot.payload_id_base, kept.seq);
  }
  if (kept.epoch) [[unlikely]] {
    e.control_epoch = kept.epoch;
    e.correlation_id = correlation_for(kept.epoch);
  }
  append_write_taints(e.taints, route, slot.display(), kept.epoch.has_value(),
                      kept.producer.extra_taints());
  return envelope;
}

SharedEnvelope GraphCore::prepare_envelope(RouteSlot& slot, SharedBytes body, std::uint64_t length,
                                           const ProducerRefCore& producer,
                                           std::optional<std::uint64_t> epoch) {
  return envelope_of(slot, next_write(slot, std::move(body), length, producer, epoch));
}

SharedEnvelope GraphCore::prepare_direct_envelope_with_shared_payload(
    const RouteRefCore& route, SharedBytes body, std::uint64_t length,
    const ProducerRefCore& producer, std::optional<std::uint64_t> epoch) {
  return prepare_envelope(slot_for(route), std::move(body), length, producer, epoch);
}

void GraphCore::store_written_envelope(RouteSlot& slot, KeptEnvelope kept, bool audit_first) {
  if (audit_first) append_write_audit(slot, kept.producer_of().producer_id, kept.seq);
  // The history and the latest both hold the new body: one look-up counts
  // both. The history copies the record first, so the latest can take it.
  StoredBody& stored = slot.bodies[held_body(slot, kept.seq)];
  stored.holders += 2;
  note_stored(slot, kept, stored.body);
  push_history(slot, kept);
  const std::optional<DisplacedLatest> displaced = set_latest(slot, std::move(kept), true);
  if (!audit_first) {
    append_write_audit(slot, slot.latest->producer_of().producer_id, slot.latest->seq);
  }
  enforce_route_retention_limit(slot, retention_history_limit_for(slot));
  // Judged against the history as just trimmed.
  if (displaced) forget_unretained_envelope(slot, *displaced);
}

SharedEnvelope GraphCore::direct_write(RouteSlot& slot, SharedBytes payload,
                                       const ProducerRefCore& producer,
                                       std::optional<std::uint64_t> epoch) {
  const std::uint64_t length = payload.size();
  KeptEnvelope kept = next_write(slot, std::move(payload), length, producer, epoch);
  // The route keeps its record, not the envelope handed out: reading it
  // back seals an equal one.
  SharedEnvelope envelope = envelope_of(slot, kept);
  store_written_envelope(slot, std::move(kept));
  return envelope;
}

SharedEnvelope GraphCore::direct_write(const RouteRefCore& route, SharedBytes payload,
                                       const ProducerRefCore& producer,
                                       std::optional<std::uint64_t> epoch) {
  return direct_write(slot_for(route), std::move(payload), producer, epoch);
}

SharedEnvelope GraphCore::write(const RouteRefCore& route, SharedBytes payload,
                                const ProducerRefCore& producer, std::optional<std::uint64_t> epoch,
                                std::vector<SharedEnvelope>& routed, SlotMemo* memo) {
  RouteSlot& slot = slot_for(route, memo);
  SharedEnvelope envelope = direct_write(slot, std::move(payload), producer, epoch);
  if (!slot.routed) return envelope;
  route_into(routed, slot, std::move(envelope), true);
  return nullptr;
}

std::vector<SharedEnvelope> GraphCore::write(const RouteRefCore& route, SharedBytes payload,
                                             const ProducerRefCore& producer,
                                             std::optional<std::uint64_t> epoch) {
  std::vector<SharedEnvelope> out;
  if (SharedEnvelope written = write(route, std::move(payload), producer, epoch, out)) {
    out.push_back(std::move(written));
  }
  return out;
}

SharedEnvelope GraphCore::write_single_if_unrouted(const RouteRefCore& route, SharedBytes payload,
                                                   const ProducerRefCore& producer,
                                                   std::optional<std::uint64_t> epoch,
                                                   SlotMemo* memo) {
  RouteSlot& slot = slot_for(route, memo);
  if (slot.routed) return nullptr;
  return direct_write(slot, std::move(payload), producer, epoch);
}

std::vector<SharedEnvelope> GraphCore::route_envelope(SharedEnvelope envelope, bool forward) {
  std::vector<SharedEnvelope> out;
  RouteSlot& slot = slot_for(envelope->route);
  route_into(out, slot, std::move(envelope), forward);
  return out;
}

void GraphCore::route_into(std::vector<SharedEnvelope>& out, RouteSlot& slot,
                           SharedEnvelope envelope, bool forward) {
  out.push_back(envelope);
  const bool mirrors = forward && slot.binding;
  const bool forwards = forward && !slot.sinks.empty();
  const bool queues = slot.mailbox != nullptr && slot.mailbox->ingress_slot == &slot;
  if (!mirrors && !forwards && !queues) return;
  // Taken once, before any step writes: a route connected to itself is
  // written again by forwarding, which may release this envelope's body.
  SharedBytes body = body_of(slot, *envelope);
  if (mirrors) mirror_request(out, slot, *envelope, body);
  if (forwards) forward_to_sinks(out, slot, *envelope, body);
  if (MailboxCore* mailbox = try_enqueue_mailbox(slot, envelope, std::move(body))) {
    try_drain_mailbox_for_source(out, *mailbox->egress_slot);
  }
}

void GraphCore::replace_latest(SharedEnvelope envelope) {
  RouteSlot& slot = slot_for(envelope->route);
  set_latest(slot, KeptEnvelope::of(std::move(envelope)), false);
}

std::optional<OpenedEnvelopeCore> GraphCore::open_latest(const RouteRefCore& route) {
  RouteSlot* found = find_slot(route);
  if (found == nullptr || !found->latest) return std::nullopt;
  RouteSlot& slot = *found;
  SharedEnvelope latest = envelope_of(slot, *slot.latest);
  const SharedBytes* body = stored_body(slot, *latest);
  if (body == nullptr) return std::nullopt;
  OpenedEnvelopeCore opened{latest, *body};
  audit_payload_open(slot, latest->seq_source, latest->payload_id());
  return opened;
}

}  // namespace tarnwick
