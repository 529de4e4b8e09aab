// Per-write bookkeeping (audit lists, history trimming, release of bodies)
// and the retention configuration and views built on it.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/graph_core.hpp"

namespace tarnwick {
namespace {

// The sequence range a route still holds: the front of its replay history and its latest record.
// Either may be absent.
struct AuditBounds {
  std::optional<std::uint64_t> oldest;  // front of the replay history
  std::optional<std::uint64_t> latest;
};

AuditBounds audit_bounds(const RouteSlot& slot) {
  AuditBounds bounds;
  if (slot.history && !slot.history->empty()) bounds.oldest = slot.history->front().seq;
  if (slot.latest) bounds.latest = slot.latest->seq;
  return bounds;
}

// An event names an envelope the route no longer holds.
bool audit_event_expired(const AuditEventCore& event, const AuditBounds& bounds) {
  // An event stays live if it names the latest or any seq at or above the history's front. For
  // example, with history starting at 5 and latest 9, events at 9, 7 and 5 stay and an event at 4
  // expires. With neither bound, every event expires.
  const std::uint64_t s = event.seq_source;
  if (bounds.latest && s == *bounds.latest) return false;
  return !(bounds.oldest && s >= *bounds.oldest);
}

// A sealed record carries its own payload identifier. Otherwise the identifier is built from the
// slot's id base and the seq, the same way retention_violations names stored bodies, so the two
// sets can be compared.
std::string payload_id_of(const RouteSlot& slot, const KeptEnvelope& kept) {
  return kept.sealed ? kept.sealed->payload_id() : payload_identifier(slot.id_base(), kept.seq);
}

}  // namespace

void GraphCore::record_audit(RouteSlot& slot, std::string_view action, std::string_view actor,
                             std::uint64_t seq, std::optional<std::string> detail) {
  // The audit list is created in the graph's arena on the first event and is reset again once it
  // empties.
  if (!slot.audit) slot.audit.emplace(ArenaAllocator<AuditEventCore>(&arena_));
  auto& events = *slot.audit;
  // Actions are the constants themselves, so they compare by address.
  auto it = std::find_if(events.begin(), events.end(), [&](const AuditEventCore& e) {
    return e.action.data() == action.data() && same_text(e.actor, actor);
  });
  // At most one event is kept per action and actor: a repeat overwrites the seq and detail of the
  // existing event instead of appending a new one.
  if (it != events.end()) {
    it->seq_source = seq;
    it->detail = std::move(detail);
  } else {
    events.push_back({seq, action, std::string(actor), std::move(detail)});
  }
  // A single event is left alone. From two events on, any event naming an envelope the route no
  // longer holds is erased.
  if (events.size() > 1) enforce_route_audit_retention(slot);
}

void GraphCore::append_write_audit(RouteSlot& slot, std::string_view actor, std::uint64_t seq) {
  record_audit(slot, kWriteAction, actor, seq, std::nullopt);
}

void GraphCore::audit_payload_open(RouteSlot& slot, std::uint64_t seq, std::string payload_id) {
  record_audit(slot, kPayloadOpenAction, kReaderActor, seq, std::move(payload_id));
}

std::optional<std::uint64_t> GraphCore::retention_history_limit_for(const RouteSlot& slot) const {
  // Registration sets the policy, so a registered route's limit is at hand
  // without reaching the policy itself.
  if (slot.registered() || slot.policy) return slot.history_limit;
  // An unregistered route without its own policy falls back to the default policy of its layer.
  return RetentionPolicyCore::for_route(slot.route->layer()).effective_history_limit();
}

void GraphCore::enforce_route_retention_limit(RouteSlot& slot, std::optional<std::uint64_t> limit) {
  // Without a limit the history is not trimmed. With one, the oldest entries are popped until the
  // size fits; a limit of 3 on 5 entries pops two.
  if (limit) {
    while (slot.history && slot.history->size() > *limit) pop_history_front(slot);
  }
  // Trimming can move the history front past audited seqs, so the audit list is pruned after
  // trimming, with the same two-event threshold as record_audit.
  if (slot.audit && slot.audit->size() >= 2) enforce_route_audit_retention(slot);
}

void GraphCore::enforce_route_audit_retention(RouteSlot& slot) {
  if (!slot.audit) return;
  const AuditBounds bounds = audit_bounds(slot);
  std::erase_if(*slot.audit,
                [&](const AuditEventCore& e) { return audit_event_expired(e, bounds); });
  // An emptied audit list is dropped entirely, so the slot reads as having no audit, which is what
  // the known test in retention_violations checks.
  if (slot.audit->empty()) slot.audit.reset();
}

void GraphCore::forget_unretained_envelope(RouteSlot& slot, const DisplacedLatest& displaced) {
  // A displaced latest from one of this route's writes is released by its seq. Otherwise it is
  // sealed, and its body is first looked up by identifier.
  if (displaced.written) {
    release_if_unheld(slot, displaced.seq);
    return;
  }
  // An identifier that names none of the route's bodies has nothing to drop.
  if (const auto seq = body_seq_named(slot, *displaced.sealed)) release_if_unheld(slot, *seq);
}

// ---- configuration ---------------------------------------------------------------

RetentionPolicyCore GraphCore::configure_retention(const RouteRefCore& route,
                                                   RetentionPolicyCore policy) {
  RouteSlot& slot = slot_for(route);
  register_slot(slot);
  // Bounded history with no limit given gets kDefaultBoundedHistory, and the returned policy
  // carries that filled-in limit.
  if (policy.latest_replay_policy == kBoundedHistory && !policy.history_limit) {
    policy.history_limit = kDefaultBoundedHistory;
  }
  // The descriptor's retention block copies the policy's fields, and the slot keeps both the
  // effective limit and the full policy.
  RetentionBlockCore& block = slot.descriptor->retention;
  block.latest_replay_policy = policy.latest_replay_policy;
  block.durability_class = policy.durability_class;
  block.replay_window = policy.replay_window;
  block.payload_retention_policy = policy.payload_retention_policy;
  const std::optional<std::uint64_t> limit = policy.effective_history_limit();
  slot.history_limit = limit;
  slot.policy = policy;
  // A tighter limit applies at once: excess history and the audit events it expires are removed
  // now rather than at the next write.
  enforce_route_retention_limit(slot, limit);
  return policy;
}

// ---- views ---------------------------------------------------------------------

std::uint64_t GraphCore::retained_payload_count(const RouteRefCore& route) const {
  // An unknown route retains nothing.
  const RouteSlot* slot = find_slot(route);
  if (slot == nullptr) return 0;
  // A body is named by the route's latest or history exactly when it has holders.
  return static_cast<std::uint64_t>(std::count_if(
      slot->bodies.begin(), slot->bodies.end(), [](const StoredBody& b) { return b.holders > 0; }));
}

RetentionSnapshotCore GraphCore::snapshot_of(const RouteRefCore& route,
                                             const RouteSlot* slot) const {
  RetentionSnapshotCore snapshot;
  // A route without a slot reports only its display text and its layer's default limit. Every
  // count is left at its default.
  if (slot == nullptr) {
    snapshot.history_limit =
        RetentionPolicyCore::for_route(route.layer()).effective_history_limit();
    snapshot.route_display = route.display();
    return snapshot;
  }
  // The snapshot reads the policy itself, not the stored limit.
  snapshot.history_limit =
      slot->policy ? slot->policy->effective_history_limit()
                   : RetentionPolicyCore::for_route(route.layer()).effective_history_limit();
  snapshot.route_display = slot->display();
  if (slot->latest) {
    snapshot.latest_seq_source = slot->latest->seq;
    // Both fields come from the latest record's seq. Without a latest record, both stay at their
    // defaults.
    snapshot.metadata_event_count = slot->latest->seq;
  }
  snapshot.replay_count = slot->history ? slot->history->size() : 0;
  snapshot.payload_count = retained_payload_count(route);
  return snapshot;
}

RetentionSnapshotCore GraphCore::retention_snapshot(const RouteRefCore& route) const {
  return snapshot_of(route, find_slot(route));
}

std::vector<RetentionSnapshotCore> GraphCore::retention_snapshots() const {
  std::vector<RetentionSnapshotCore> out;
  for (const RouteSlot* slot : registered_by_display()) {
    out.push_back(snapshot_of(*slot->route, slot));
  }
  return out;
}

// Checks three rules over every slot that has any state. History must stay within the policy
// limit, no audit event may fall outside the held range, and every stored body must be named by
// some latest or history record. Identifiers are gathered from all slots before bodies are
// compared.
std::vector<std::string> GraphCore::retention_violations() const {
  std::unordered_set<std::string> retained;
  std::vector<std::string> messages;
  for (const auto& [route, slot] : slots_) {
    // Slots with no registration, records, audit or policy are skipped here. Their stored bodies
    // are still checked in the second loop.
    const bool known =
        slot.registered() || slot.latest || slot.history || slot.audit || slot.policy;
    if (!known) continue;
    const RetentionPolicyCore default_policy = RetentionPolicyCore::for_route(route.layer());
    const RetentionPolicyCore& policy = slot.policy ? *slot.policy : default_policy;
    if (slot.history) {
      const std::uint64_t length = slot.history->size();
      if (const auto limit = policy.effective_history_limit(); limit && length > *limit) {
        messages.push_back(slot.display() + " replay retained " + std::to_string(length) +
                           " events beyond limit " + std::to_string(*limit));
      }
      for (const KeptEnvelope& e : *slot.history) retained.insert(payload_id_of(slot, e));
    }
    if (slot.latest) retained.insert(payload_id_of(slot, *slot.latest));
    if (slot.audit) {
      const AuditBounds bounds = audit_bounds(slot);
      for (const AuditEventCore& event : *slot.audit) {
        if (audit_event_expired(event, bounds)) {
          messages.push_back(slot.display() + " audit retained expired seq_source " +
                             std::to_string(event.seq_source));
        }
      }
    }
  }
  // An ordered set yields each stored identifier once, so an unretained body is reported a single
  // time.
  std::set<std::string> stored;
  for (const auto& [route, slot] : slots_) {
    for (const StoredBody& body : slot.bodies)
      stored.insert(payload_identifier(slot.id_base(), body.seq));
  }
  for (const std::string& id : stored) {
    if (!retained.contains(id))
      messages.push_back("payload " + id + " is not retained by latest/history");
  }
  // All messages are sorted together as text, so their order does not follow slot iteration.
  std::stable_sort(messages.begin(), messages.end());
  return messages;
}

}  // namespace tarnwick
