// Byte materialisers: target envelopes derived from a source route's payload,
// on demand, in the same call as the source's write, or through compiled
// profiles; and the fast emit family that writes without routing.
#include <algorithm>
#include <atomic>

#include "core/graph_core.hpp"

namespace tarnwick {
namespace {

bool is_write_request(const RouteRefCore& route) {
  return route.plane() == Plane::Write && route.variant() == Variant::Request;
}

// A write on the route attaches no taint of its own without a control epoch.
bool writes_untainted(const RouteRefCore& route) {
  return !is_write_request(route) && route.layer() != Layer::Ephemeral;
}

bool has_target(const RouteSlot& source, const RouteSlot* target) {
  const auto& targets = source.materializer_targets;
  return target != nullptr && std::find(targets.begin(), targets.end(), target) != targets.end();
}

}  // namespace

std::uint64_t GraphCore::next_graph_id() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// ---- the registry ----------------------------------------------------------------

bool GraphCore::register_materialize_bytes(const RouteRefCore& source, const RouteRefCore& target) {
  RouteSlot& s = slot_for(source);
  register_slot(s);
  RouteSlot& t = slot_for(target);
  register_slot(t);
  if (has_target(s, &t)) return false;
  s.materializer_targets.push_back(&t);
  ++materializer_generation_;
  return true;
}

bool GraphCore::unregister_materialize_bytes(const RouteRefCore& source,
                                             const RouteRefCore& target) {
  RouteSlot* s = find_slot(source);
  if (s == nullptr) return false;
  const RouteSlot* t = find_slot(target);
  auto& targets = s->materializer_targets;
  const auto pos = std::find(targets.begin(), targets.end(), t);
  if (t == nullptr || pos == targets.end()) return false;
  targets.erase(pos);
  ++materializer_generation_;
  return true;
}

bool GraphCore::materializer_pair_is_registered(const RouteRefCore& source,
                                                const RouteRefCore& target) const {
  const RouteSlot* s = find_slot(source);
  return s != nullptr && has_target(*s, find_slot(target));
}

// ---- deriving envelopes ----------------------------------------------------------

void GraphCore::inherit_taints(RouteSlot& target, SharedEnvelope& derived,
                               const ClosedEnvelopeCore& source) {
  if (source.taints.empty()) return;
  SharedEnvelope updated = with_taints(*derived, source.taints);
  // `derived` was the target's last write, so its records are the latest
  // and the newest of the history. The same sequence number stays stored,
  // so the body's holders do not change.
  const std::uint64_t seq = derived->seq_source;
  if (target.latest && target.latest->seq == seq) target.latest = KeptEnvelope::of(updated);
  if (target.history && !target.history->empty() && target.history->back().seq == seq) {
    target.history->back() = KeptEnvelope::of(updated);
  }
  derived = std::move(updated);
}

SharedEnvelope GraphCore::materialize_bytes_one_parent(const RouteRefCore& source,
                                                       std::uint64_t seq,
                                                       const RouteRefCore& target,
                                                       const ProducerRefCore& producer) {
  RouteSlot& s = slot_for(source);
  register_slot(s);
  RouteSlot& t = slot_for(target);
  register_slot(t);
  SharedEnvelope parent;
  if (s.latest && s.latest->seq == seq) {
    parent = envelope_of(s, *s.latest);
  } else if (s.history) {
    const auto& history = *s.history;
    const auto it = std::find_if(history.begin(), history.end(),
                                 [&](const KeptEnvelope& e) { return e.seq == seq; });
    if (it != history.end()) parent = envelope_of(s, *it);
  }
  if (!parent) return nullptr;
  SharedEnvelope derived = direct_write(t, body_of(s, *parent), producer, parent->control_epoch);
  inherit_taints(t, derived, *parent);
  return derived;
}

SharedEnvelope GraphCore::materialize_onto(RouteSlot& target, const SharedEnvelope& source,
                                           SharedBytes body) {
  register_slot(target);
  SharedEnvelope derived = direct_write(target, std::move(body), ProducerRefCore::python_default(),
                                        source->control_epoch);
  inherit_taints(target, derived, *source);
  return derived;
}

void GraphCore::materialize_bytes_from_source_envelope_with_payload_drop(
    const SharedEnvelope& source, RouteSlot& target, SharedBytes payload) {
  register_slot(target);
  if (source->taints.empty()) {
    direct_write_drop(target, std::move(payload), ProducerRefCore::python_default(),
                      source->control_epoch);
    return;
  }
  SharedEnvelope derived = direct_write(target, std::move(payload),
                                        ProducerRefCore::python_default(), source->control_epoch);
  inherit_taints(target, derived, *source);
}

// ---- writes that return no envelope ----------------------------------------------

void GraphCore::direct_write_drop(RouteSlot& slot, SharedBytes payload,
                                  const ProducerRefCore& producer,
                                  std::optional<std::uint64_t> epoch, std::uint64_t now_ms) {
  const std::uint64_t length = payload.size();
  // A write that returns nothing audits before it becomes the latest.
  store_written_envelope(
      slot, next_write(slot, std::move(payload), length, producer, epoch, now_ms), true);
}

bool GraphCore::write_single_if_unrouted_drop(const RouteRefCore& route, SharedBytes payload,
                                              const ProducerRefCore& producer,
                                              std::optional<std::uint64_t> epoch, SlotMemo* memo) {
  RouteSlot& slot = slot_for(route, memo);
  if (slot.routed) return false;
  direct_write_drop(slot, std::move(payload), producer, epoch);
  return true;
}

bool GraphCore::write_pair_drop(RouteSlot& source, RouteSlot& target, SharedBytes payload,
                                const ProducerRefCore& producer,
                                std::optional<std::uint64_t> epoch) {
  // Neither write attaches a taint under this condition, so there is nothing
  // to inherit and both store entries can share the one body.
  if (!epoch && writes_untainted(*source.route) && writes_untainted(*target.route)) {
    const std::uint64_t now_ms = wall_clock_unix_ms();
    direct_write_drop(source, payload, producer, std::nullopt, now_ms);
    direct_write_drop(target, std::move(payload), ProducerRefCore::python_default(), std::nullopt,
                      now_ms);
    return true;
  }
  const SharedEnvelope written = direct_write(source, payload, producer, epoch);
  materialize_bytes_from_source_envelope_with_payload_drop(written, target, std::move(payload));
  return true;
}

bool GraphCore::write_single_if_unrouted_and_materializer_drop(const RouteRefCore& route,
                                                               const RouteRefCore& target,
                                                               SharedBytes payload,
                                                               const ProducerRefCore& producer,
                                                               std::optional<std::uint64_t> epoch) {
  RouteSlot* s = find_slot(route);
  // A route without a slot is neither routed nor a source of any pair.
  if (s == nullptr || s->routed) return false;
  RouteSlot* t = find_slot(target);
  if (t == nullptr || !has_target(*s, t)) return false;
  return write_pair_drop(*s, *t, std::move(payload), producer, epoch);
}

bool GraphCore::write_single_if_unrouted_known_materializer_drop(
    const RouteRefCore& route, const RouteRefCore& target, SharedBytes payload,
    const ProducerRefCore& producer, std::optional<std::uint64_t> epoch) {
  RouteSlot& s = slot_for(route);
  if (s.routed) return false;
  return write_pair_drop(s, slot_for(target), std::move(payload), producer, epoch);
}

// ---- the all-target write ----------------------------------------------------------

bool GraphCore::write_with_all_targets(const RouteRefCore& route, SharedBytes payload,
                                       const ProducerRefCore& producer,
                                       std::optional<std::uint64_t> epoch,
                                       std::vector<SharedEnvelope>* out) {
  RouteSlot& slot = slot_for(route);
  if (slot.routed) return false;
  const std::uint64_t length = payload.size();
  const std::uint64_t now_ms = wall_clock_unix_ms();
  // The targets' share of the body: the store may release its own before the
  // last target is written, when the route is one of its own targets.
  const SharedBytes body = slot.materializer_targets.empty() ? SharedBytes() : payload;
  KeptEnvelope kept = next_write(slot, std::move(payload), length, producer, epoch, now_ms);
  // A source whose write carries no taint gives its targets none to inherit:
  // when nothing is handed out, no envelope need be built at all.
  SharedEnvelope written;
  if (out != nullptr || epoch || !writes_untainted(route)) written = envelope_of(slot, kept);
  store_written_envelope(slot, std::move(kept));
  if (out != nullptr) {
    out->reserve(slot.materializer_targets.size() + 1);
    out->push_back(written);
  }
  // No write changes the registry, so the list is walked as it stands, even
  // when a target is the route itself.
  for (RouteSlot* target : slot.materializer_targets) {
    if (!written) {
      register_slot(*target);
      store_written_envelope(*target,
                             next_write(*target, body, length, ProducerRefCore::python_default(),
                                        std::nullopt, now_ms));
      continue;
    }
    SharedEnvelope derived = materialize_onto(*target, written, body);
    if (out != nullptr) out->push_back(std::move(derived));
  }
  return true;
}

std::vector<SharedEnvelope> GraphCore::write_single_if_unrouted_with_materializers(
    const RouteRefCore& route, SharedBytes payload, const ProducerRefCore& producer,
    std::optional<std::uint64_t> epoch) {
  std::vector<SharedEnvelope> out;
  write_with_all_targets(route, std::move(payload), producer, epoch, &out);
  return out;
}

bool GraphCore::write_single_if_unrouted_with_materializers_drop(
    const RouteRefCore& route, SharedBytes payload, const ProducerRefCore& producer,
    std::optional<std::uint64_t> epoch) {
  return write_with_all_targets(route, std::move(payload), producer, epoch, nullptr);
}

// ---- profiles --------------------------------------------------------------------

Result<MaterializerProfileCore> GraphCore::compile_no_lineage_materializer_drop_profile(
    const RouteRefCore& route, const RouteRefCore& target) const {
  if (!materializer_pair_is_registered(route, target)) {
    return Error::runtime(kProfilePairNotRegistered);
  }
  return MaterializerProfileCore{route, target, graph_id_, materializer_generation_};
}

bool GraphCore::write_with_materializer_drop_profile(const MaterializerProfileCore& profile,
                                                     SharedBytes payload) {
  // A profile from another graph never vouches for this graph's pairs.
  if (profile.graph_id == graph_id_ && profile.generation == materializer_generation_) {
    return write_single_if_unrouted_known_materializer_drop(
        profile.route, profile.target_route, std::move(payload), ProducerRefCore::python_default(),
        std::nullopt);
  }
  return write_single_if_unrouted_and_materializer_drop(
      profile.route, profile.target_route, std::move(payload), ProducerRefCore::python_default(),
      std::nullopt);
}

}  // namespace tarnwick
