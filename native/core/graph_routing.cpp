// Mailboxes, connections and the credit counters the graph reports.
#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <vector>

#include "core/graph_core.hpp"
#include "support/text.hpp"

namespace tarnwick {
namespace {

// Member texts in code order: a member's position is its code.
const std::initializer_list<std::string_view> kDeliveryModes = {"mpsc_serial", "mpmc_unique",
                                                                "mpmc_replicated", "key_affine"};
// Same rule as above: parse_choice and member_text index these lists by the enum's underlying
// value. Moving an entry changes which enum value its text parses to and prints as.
const std::initializer_list<std::string_view> kOrderingPolicies = {
    "fifo",       "priority_stable", "weighted_fair", "round_robin_by_producer",
    "keyed_fifo", "latest_only",     "unordered"};
const std::initializer_list<std::string_view> kOverflowPolicies = {
    "block",         "drop_oldest",    "drop_newest", "coalesce_latest",
    "deadline_drop", "spill_to_store", "reject_write"};

// Returns the enum whose value is the text's position in members. For example, "drop_newest" is
// third in kOverflowPolicies and gives code 2. Matching is exact, and text that matches no member
// falls through to unsupported_choice.
template <class E>
Result<E> parse_choice(std::string_view label, std::string_view text,
                       std::initializer_list<std::string_view> members) {
  std::uint8_t code = 0;
  for (std::string_view member : members) {
    if (member == text) return static_cast<E>(code);
    ++code;
  }
  return unsupported_choice(label, text, members);
}

// Indexes by position. The code must come from a valid enum value so that it lies within the list.
std::string_view member_text(std::initializer_list<std::string_view> members, std::uint8_t code) {
  return members.begin()[code];
}

// Both routes of a mailbox are built on the Internal layer from the mailbox name, with version 1
// of the given schema. A name that RouteRefCore::make rejects throws InvariantFailure instead of
// returning an error.
RouteRefCore mailbox_route(const std::string& name, Plane plane, Variant variant,
                           const char* schema_id) {
  auto route =
      RouteRefCore::make({plane, Layer::Internal, name}, "mailbox", name, variant, {schema_id, 1});
  if (!route) throw InvariantFailure("invalid mailbox route: " + route.error().message);
  return std::move(route).value();
}

// A slot is an ingress only if its mailbox points back at it as ingress_slot. An egress slot
// carries the same mailbox pointer but fails this test.
bool is_ingress(const RouteSlot& slot) {
  return slot.mailbox != nullptr && slot.mailbox->ingress_slot == &slot;
}

}  // namespace

std::string_view policy_name(DeliveryMode mode) {
  return member_text(kDeliveryModes, static_cast<std::uint8_t>(mode));
}
std::string_view policy_name(OrderingPolicy policy) {
  return member_text(kOrderingPolicies, static_cast<std::uint8_t>(policy));
}
std::string_view policy_name(OverflowPolicy policy) {
  return member_text(kOverflowPolicies, static_cast<std::uint8_t>(policy));
}

// Zero is the only capacity refused.
Status MailboxDescriptorCore::check_capacity(std::uint64_t capacity) {
  if (capacity == 0) return Error::value("capacity must be greater than zero");
  return {};
}

Result<MailboxDescriptorCore> MailboxDescriptorCore::make(std::uint64_t capacity,
                                                          std::string_view delivery_mode,
                                                          std::string_view ordering_policy,
                                                          std::string_view overflow_policy) {
  // The checks run in the order capacity, delivery, ordering, overflow, and only the first failure
  // is returned.
  if (auto s = check_capacity(capacity); !s) return s.error();
  auto delivery = parse_choice<DeliveryMode>("delivery_mode", delivery_mode, kDeliveryModes);
  if (!delivery) return delivery.error();
  auto ordering =
      parse_choice<OrderingPolicy>("ordering_policy", ordering_policy, kOrderingPolicies);
  if (!ordering) return ordering.error();
  auto overflow =
      parse_choice<OverflowPolicy>("overflow_policy", overflow_policy, kOverflowPolicies);
  if (!overflow) return overflow.error();
  return MailboxDescriptorCore{capacity, *delivery, *ordering, *overflow};
}

RouteRefCore MailboxCore::ingress_for(const std::string& name) {
  return mailbox_route(name, Plane::Write, Variant::Request, "MailboxIngress");
}

RouteRefCore MailboxCore::egress_for(const std::string& name) {
  return mailbox_route(name, Plane::Read, Variant::Meta, "MailboxEgress");
}

// ---- mailboxes -----------------------------------------------------------------

Status GraphCore::register_mailbox(const std::string& name,
                                   const MailboxDescriptorCore& descriptor) {
  // Blank names and duplicates are refused before any slot is created, so a failed registration
  // leaves the graph unchanged.
  if (auto s = validate_nonblank_text(kMailboxNameLabel, name); !s) return s;
  if (mailboxes_.contains(name)) {
    return Error::value("mailbox " + debug_quote(name) + " already exists");
  }
  RouteRefCore ingress = MailboxCore::ingress_for(name);
  RouteRefCore egress = MailboxCore::egress_for(name);
  RouteSlot& in = slot_for(ingress);
  register_slot(in);
  RouteSlot& out = slot_for(egress);
  register_slot(out);
  auto [pos, inserted] = mailboxes_.try_emplace(name, MailboxCore{.ingress = std::move(ingress),
                                                                  .egress = std::move(egress),
                                                                  .ingress_slot = &in,
                                                                  .egress_slot = &out,
                                                                  .descriptor = descriptor});
  MailboxCore& mailbox = pos->second;
  // The mailbox's name points at the map's own key, and both slots point at the map's value. This
  // relies on the map keeping its nodes at stable addresses.
  mailbox.name = &pos->first;
  in.mailbox = &mailbox;
  out.mailbox = &mailbox;
  // Only the ingress is marked routed at registration, so the unrouted fast writes refuse it. The
  // egress becomes routed only when connected.
  in.routed = true;
  return {};
}

const MailboxCore* GraphCore::find_mailbox(std::string_view name) const {
  const auto it = mailboxes_.find(name);
  return it == mailboxes_.end() ? nullptr : &it->second;
}

// Returns null only for a slot that is not an ingress. For an ingress it returns the mailbox
// whether the envelope was queued, dropped, coalesced or refused, so the caller still drains.
MailboxCore* GraphCore::try_enqueue_mailbox(RouteSlot& slot, const SharedEnvelope& envelope,
                                            SharedBytes body) {
  if (!is_ingress(slot)) return nullptr;
  MailboxCore& mailbox = *slot.mailbox;
  auto& queue = mailbox.queue;
  const auto append = [&] {
    queue.push_back({envelope, std::move(body)});
    // A high-water mark: it can only rise, and only when an envelope is appended.
    mailbox.largest_queue_depth =
        std::max<std::uint64_t>(mailbox.largest_queue_depth, queue.size());
  };
  // Below capacity the envelope is simply queued. With capacity 2, one queued entry means append,
  // while two queued entries hand the decision to the overflow policy.
  if (queue.size() < mailbox.descriptor.capacity) {
    append();
    return &mailbox;
  }
  OverflowPolicy policy = mailbox.descriptor.overflow_policy;
  // A zero capacity (only a core record can carry one) leaves nothing to
  // drop or coalesce into: the new envelope is the one dropped.
  if (queue.empty() &&
      (policy == OverflowPolicy::DropOldest || policy == OverflowPolicy::CoalesceLatest)) {
    policy = OverflowPolicy::DropNewest;
  }
  switch (policy) {
    // Both count a blocked write and leave the queue unchanged. Nothing waits here.
    case OverflowPolicy::Block:
    case OverflowPolicy::RejectWrite:
      ++mailbox.blocked_writes;
      break;
    // The front is discarded before the new envelope is appended, so the depth stays at capacity
    // and one drop is counted.
    case OverflowPolicy::DropOldest:
      queue.pop_front();
      ++mailbox.dropped_messages;
      append();
      break;
    // DeadlineDrop and SpillToStore act like DropNewest here: the new envelope is discarded and
    // counted.
    case OverflowPolicy::DropNewest:
    case OverflowPolicy::DeadlineDrop:
    case OverflowPolicy::SpillToStore:
      ++mailbox.dropped_messages;
      break;
    // The newest queued entry is replaced in place, so the depth stays at capacity.
    case OverflowPolicy::CoalesceLatest:
      queue.back() = {envelope, std::move(body)};
      ++mailbox.coalesced_messages;
      break;
  }
  return &mailbox;
}

// A sink is routed without forwarding, so only its mailbox, if it is an
// ingress, acts on the copy: the mailbox is returned for delivery.
MailboxCore* GraphCore::write_sink(std::vector<SharedEnvelope>& out, RouteSlot& sink,
                                   const ClosedEnvelopeCore& envelope, const SharedBytes& body) {
  // The sink gets its own stored write carrying the source's producer and control epoch. The copy
  // is pushed to out before any delivery, so out follows write order.
  SharedEnvelope copy = direct_write(sink, body, envelope.producer, envelope.control_epoch);
  out.push_back(copy);
  if (!is_ingress(sink)) return nullptr;
  // The queue takes the body as the sink's store holds it, or a copy of the inline bytes when
  // nothing is stored.
  SharedBytes stored = body_of(sink, *copy);
  return try_enqueue_mailbox(sink, copy, std::move(stored));
}

namespace {

// One egress being delivered: the envelopes taken off its queue and, for the
// one in hand, the sinks still to write.
struct Delivery {
  RouteSlot* egress = nullptr;
  std::vector<QueuedEnvelope> taken{};
  // Index of the next taken envelope to write onto the egress.
  std::size_t next_taken = 0;
  SharedEnvelope delivered{};  // null between envelopes
  SharedBytes body{};
  // Index into the egress's sinks for the envelope in hand.
  std::size_t next_sink = 0;
};

}  // namespace

// Delivery nests once per mailbox a chain passes through, so the nesting is
// kept on the heap rather than the call stack: a long chain of mailboxes
// must not exhaust the thread's stack. The order of writes and of `out` is
// that of the nested calls.
void GraphCore::try_drain_mailbox_for_source(std::vector<SharedEnvelope>& out, RouteSlot& slot) {
  // pending acts as a stack: its back entry is the innermost delivery. An entry is popped only
  // after each taken envelope has reached every sink.
  std::vector<Delivery> pending;
  const auto take_queue = [&](RouteSlot& egress) {
    // Only an egress with a sink delivers; otherwise its queue waits.
    if (egress.mailbox == nullptr || egress.mailbox->egress_slot != &egress) return;
    MailboxCore& mailbox = *egress.mailbox;
    if (egress.sinks.empty() || mailbox.queue.empty()) return;
    // Taken off whole before delivery; refused cycles keep delivery from
    // reaching this queue again.
    Delivery delivery{.egress = &egress};
    delivery.taken.assign(std::make_move_iterator(mailbox.queue.begin()),
                          std::make_move_iterator(mailbox.queue.end()));
    mailbox.queue.clear();
    // Messages count as delivered when they are taken off the queue, before any of them is
    // written.
    mailbox.delivered_messages += delivery.taken.size();
    pending.push_back(std::move(delivery));
  };
  take_queue(slot);
  while (!pending.empty()) {
    // d refers into pending, and take_queue may push onto it and reallocate. The loop therefore
    // reads back() afresh on every pass.
    Delivery& d = pending.back();
    if (!d.delivered) {
      if (d.next_taken == d.taken.size()) {
        pending.pop_back();
        continue;
      }
      QueuedEnvelope& queued = d.taken[d.next_taken++];
      const ClosedEnvelopeCore& e = *queued.envelope;
      // Each taken envelope becomes a fresh write on the egress, keeping the producer and epoch of
      // the queued copy.
      d.delivered = direct_write(*d.egress, std::move(queued.body), e.producer, e.control_epoch);
      out.push_back(d.delivered);
      // Held for every sink: a sink that is the egress itself may release it.
      // An egress is never a request route, so nothing is mirrored.
      d.body = body_of(*d.egress, *d.delivered);
      d.next_sink = 0;
    }
    // After the last sink, clearing delivered makes the next pass take the following envelope.
    if (d.next_sink == d.egress->sinks.size()) {
      d.delivered = nullptr;
      continue;
    }
    RouteSlot& sink = *d.egress->sinks[d.next_sink++];
    if (MailboxCore* next = write_sink(out, sink, *d.delivered, d.body)) {
      take_queue(*next->egress_slot);  // may move `d`
    }
  }
}

// ---- connections ------------------------------------------------------------------

void GraphCore::refresh_routed(RouteSlot& slot) {
  // A slot counts as routed while it has a binding or any sink, or is a mailbox ingress.
  // disconnect uses this to clear the flag once the last sink goes.
  slot.routed = slot.binding != nullptr || !slot.sinks.empty() || is_ingress(slot);
}

// Delivery runs egress -> connection -> ingress -> queue -> egress; a
// connection from one mailbox's egress into another's ingress closes a cycle
// when the sink mailbox already delivers, directly or through others, into
// the source mailbox.
bool GraphCore::closes_delivery_cycle(const RouteRefCore& source, const RouteRefCore& sink) const {
  // Only an edge from a mailbox egress into a mailbox ingress can close a cycle. The search
  // follows egress sinks that are ingresses, starting from the sink's mailbox, and reaching the
  // source mailbox means a cycle. For example, A's egress into A's own ingress is refused at once.
  const RouteSlot* from = find_slot(source);
  const RouteSlot* to = find_slot(sink);
  if (from == nullptr || to == nullptr || from->mailbox == nullptr || !is_ingress(*to))
    return false;
  if (from->mailbox->egress_slot != from) return false;
  const MailboxCore* target = from->mailbox;
  std::vector<const MailboxCore*> pending{to->mailbox};
  std::unordered_set<const MailboxCore*> seen;
  while (!pending.empty()) {
    const MailboxCore* mailbox = pending.back();
    pending.pop_back();
    if (mailbox == target) return true;
    // seen stops a mailbox reachable along several paths from being expanded more than once.
    if (!seen.insert(mailbox).second) continue;
    for (const RouteSlot* next : mailbox->egress_slot->sinks) {
      if (is_ingress(*next)) pending.push_back(next->mailbox);
    }
  }
  return false;
}

Result<bool> GraphCore::connect(const RouteRefCore& source, const RouteRefCore& sink) {
  // The cycle check runs before slot_for, so a refused connection creates and registers no slots.
  if (closes_delivery_cycle(source, sink)) {
    return Error::value("connecting " + source.display() + " to " + sink.display() +
                        " would close a mailbox delivery cycle");
  }
  RouteSlot& from = slot_for(source);
  register_slot(from);
  RouteSlot& to = slot_for(sink);
  register_slot(to);
  // A duplicate edge returns false and changes nothing.
  if (std::find(from.sinks.begin(), from.sinks.end(), &to) != from.sinks.end()) return false;
  connection_edges_.emplace_back(&from, &to);
  from.sinks.push_back(&to);
  from.routed = true;
  // A backlog waiting on this egress is delivered now; its envelopes are
  // stored, not returned.
  std::vector<SharedEnvelope> delivered;
  // Connecting an egress releases any messages queued while it had no sink. For any other slot the
  // drain does nothing.
  try_drain_mailbox_for_source(delivered, from);
  return true;
}

bool GraphCore::disconnect(const RouteRefCore& source, const RouteRefCore& sink) {
  RouteSlot* from = find_slot(source);
  RouteSlot* to = find_slot(sink);
  if (from == nullptr || to == nullptr) return false;
  // The edge is removed from the global list and from the source's sinks. Only the source's routed
  // flag is recomputed.
  const std::pair<RouteSlot*, RouteSlot*> pair{from, to};
  const auto edge = std::find(connection_edges_.begin(), connection_edges_.end(), pair);
  if (edge == connection_edges_.end()) return false;
  connection_edges_.erase(edge);
  std::erase(pair.first->sinks, pair.second);
  refresh_routed(*pair.first);
  return true;
}

void GraphCore::forward_to_sinks(std::vector<SharedEnvelope>& out, RouteSlot& slot,
                                 const ClosedEnvelopeCore& envelope, const SharedBytes& body) {
  // Sinks are written in connection order. After each sink, the mailbox it feeds, if any, is
  // drained before the next sink is written.
  for (std::size_t i = 0; i < slot.sinks.size(); ++i) {
    if (MailboxCore* mailbox = write_sink(out, *slot.sinks[i], envelope, body)) {
      try_drain_mailbox_for_source(out, *mailbox->egress_slot);
    }
  }
}

SharedBytes GraphCore::body_of(const RouteSlot& slot, const ClosedEnvelopeCore& envelope) const {
  // A body stored for this envelope is returned as it is held. Otherwise the inline payload bytes
  // are copied.
  if (const SharedBytes* body = stored_body(slot, envelope)) return *body;
  return SharedBytes::copy_of(envelope.payload.inline_bytes);
}

// ---- credit ---------------------------------------------------------------------

CreditSnapshotCore GraphCore::credit_of(const RouteRefCore& route, const RouteSlot* slot) const {
  CreditSnapshotCore credit;
  // A route without a slot takes its credit class from the route's stamp. A slot uses its
  // descriptor's class when it has a descriptor.
  if (slot == nullptr) {
    credit.route_display = route.display();
    credit.credit_class = *EnvelopeStamp::for_route(route).credit_class;
  } else {
    credit.route_display = slot->display();
    credit.credit_class = slot->descriptor ? slot->descriptor->credit_class()
                                           : *EnvelopeStamp::for_route(route).credit_class;
  }
  // Only mailbox routes report finite credit and mailbox counters. Other routes report the maximal
  // value as available credit and use their history length as the queue depth.
  if (slot != nullptr && slot->mailbox != nullptr) {
    const MailboxCore& mailbox = *slot->mailbox;
    credit.available = mailbox.available_credit();
    credit.blocked_senders = mailbox.blocked_writes;
    credit.dropped_messages = mailbox.dropped_messages;
    credit.largest_queue_depth = mailbox.largest_queue_depth;
  } else {
    credit.available = std::numeric_limits<std::uint64_t>::max();
    credit.largest_queue_depth = slot != nullptr && slot->history ? slot->history->size() : 0;
  }
  return credit;
}

CreditSnapshotCore GraphCore::route_credit_snapshot(const RouteRefCore& route) const {
  return credit_of(route, find_slot(route));
}

// Only registered slots are listed, ordered by RouteSlot::display_order. The stable sort keeps
// slot-map order among equal entries.
std::vector<const RouteSlot*> GraphCore::registered_by_display() const {
  std::vector<const RouteSlot*> registered;
  for (const auto& [route, slot] : slots_) {
    if (slot.registered()) registered.push_back(&slot);
  }
  std::stable_sort(registered.begin(), registered.end(), RouteSlot::display_order);
  return registered;
}

std::vector<CreditSnapshotCore> GraphCore::credit_snapshot() const {
  std::vector<CreditSnapshotCore> out;
  for (const RouteSlot* slot : registered_by_display())
    out.push_back(credit_of(*slot->route, slot));
  return out;
}

}  // namespace tarnwick
