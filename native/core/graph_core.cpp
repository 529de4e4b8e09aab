/*
 * Keeps one slot per route, plus a per-slot store of payload bodies. Slots live in slots_,
 * allocated from arena_. They are found first through recent_, a small cache keyed by the route's
 * identity address, then through index_, an open-addressed table of seeded hashes. slot_for
 * creates a missing slot and enters it in all of these and in slots_by_display_. Each slot's
 * bodies stay sorted by sequence number with a holder count, set_latest and the history take and
 * drop holds, and a body is erased once nothing holds it.
 */
#include "core/graph_core.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <random>

#include "core/graph_export.hpp"  // the log a graph owns must be complete where it is made

namespace tarnwick {
namespace {

std::uint64_t random_seed() {
  std::random_device device;
  // Two device draws, the first shifted into the high half, form the seed. Each map gets its own
  // seed, so bucket order differs between graphs and runs.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::uint64_t mix(std::uint64_t x) {
  // Multiplies by an odd constant and folds the high bits down, so the seed and route bits reach
  // the low bits that index_ masks with.
  x *= 0x9E3779B97F4A7C15ULL;
  return x ^ (x >> 29);
}

// The position of the first body numbered `seq` or later, by bisection.
std::size_t first_body_from(const Bodies& bodies, std::uint64_t seq) {
  // A lower bound, which returns bodies.size() when every body is numbered below seq. The bodies
  // must be sorted by seq, which store_body maintains.
  std::size_t lo = 0, hi = bodies.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (bodies[mid].seq < seq) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The position of the body numbered `seq`, or the count of bodies if there
// is none. Every write looks up several bodies, so this stays small.
inline std::size_t body_index(const Bodies& bodies, std::uint64_t seq) {
  const std::size_t n = bodies.size();
  if (n == 0) return 0;
  // Sequence numbers of a route are mostly consecutive, so the direct spot
  // usually holds it; it wraps past the end for a number older than the oldest.
  if (const std::uint64_t offset = seq - bodies.front().seq;
      offset < n && bodies[offset].seq == seq) {
    return offset;
  }
  // Example: for bodies 5, 6, 8, asking for 8 gives offset 3, past the end, so bisection finds
  // position 2. A number not stored returns n.
  const std::size_t pos = first_body_from(bodies, seq);
  return pos < n && bodies[pos].seq == seq ? pos : n;
}

// A slot found by hash is likely cold: ask for every line a write reaches
// now, so that they arrive together rather than one by one.
void prefetch_slot(const RouteSlot& slot) {
  const char* line = reinterpret_cast<const char*>(&slot);
  const char* end = reinterpret_cast<const char*>(&slot.audit + 1);
  for (; line < end; line += 64) __builtin_prefetch(line);
  __builtin_prefetch(end - 1);
}

}  // namespace

void prefetch_write(const SlotMemo& memo, const RouteRefCore& route) {
  // The slot is prefetched only when the memo already holds one; the route is prefetched either
  // way.
  if (memo.slot != nullptr) prefetch_slot(*memo.slot);
  route.prefetch();
}

std::size_t SeededRouteHash::operator()(const RouteRefCore& route) const noexcept {
  return static_cast<std::size_t>(mix(static_cast<std::uint64_t>(route.stable_hash()) ^ seed));
}

std::size_t SeededTextHash::operator()(const std::string& text) const noexcept {
  return static_cast<std::size_t>(mix(std::hash<std::string>{}(text) ^ seed));
}

// Both maps start with 16 buckets and separate random seeds, and slots_ takes its nodes from
// arena_.
GraphCore::GraphCore()
    : slots_(16, SeededRouteHash{random_seed()}, std::equal_to<RouteRefCore>(),
             ArenaAllocator<std::pair<const RouteRefCore, RouteSlot>>(&arena_)),
      slots_by_display_(16, SeededTextHash{random_seed()}) {}

std::size_t GraphCore::recent_set(const RouteRefCore& route) {
  const auto address =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(route.identity()));
  // The top three bits of the scrambled address give 0 to 7, which is then reduced modulo
  // kRecentSets. An equal route with another identity address misses here and falls through to
  // index_.
  return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> 61) % kRecentSets;
}

RouteSlot* GraphCore::recent_slot(const RouteRefCore& route) const {
  RecentSet& set = recent_[recent_set(route)];
  for (std::size_t way = 0; way < set.ways.size(); ++way) {
    const RecentSlot& entry = set.ways[way];
    // A hit needs the same identity pointer, a live slot and an equal route. set.last then marks
    // this way, so remember_slot overwrites the other one.
    if (entry.identity == route.identity() && entry.slot != nullptr &&
        *entry.slot->route == route) {
      set.last = way;
      return entry.slot;
    }
  }
  return nullptr;
}

void GraphCore::remember_slot(const RouteRefCore& route, RouteSlot& slot) {
  RecentSet& set = recent_[recent_set(route)];
  // Toggling 1 - last only ever picks way 0 or 1. The entry most recently found or stored is kept,
  // and the other is replaced.
  set.last = 1 - set.last;
  set.ways[set.last] = RecentSlot{route.identity(), &slot};
}

RouteSlot* GraphCore::indexed_slot(const RouteRefCore& route) const {
  if (index_.empty()) return nullptr;
  const std::size_t hash = slots_.hash_function()(route);
  const std::size_t mask = index_.size() - 1;
  // Linear probing over a power-of-two table. index_slot keeps the table at most half full, so an
  // empty entry ends every miss.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const IndexedSlot& entry = index_[i];
    if (entry.slot == nullptr) return nullptr;
    if (entry.hash != hash) continue;
    prefetch_slot(*entry.slot);
    if (*entry.slot->route == route) return entry.slot;
  }
}

void GraphCore::index_slot(RouteSlot& slot) {
  // slots_ already counts the new slot here, so the table doubles once it would pass half full:
  // the ninth slot turns 16 entries into 32, and the first one creates 16.
  if (2 * slots_.size() > index_.size()) {
    std::vector<IndexedSlot> larger(std::max<std::size_t>(16, 2 * index_.size()));
    const std::size_t mask = larger.size() - 1;
    for (const IndexedSlot& entry : index_) {
      if (entry.slot == nullptr) continue;
      std::size_t i = entry.hash & mask;
      while (larger[i].slot != nullptr) i = (i + 1) & mask;
      larger[i] = entry;
    }
    index_ = std::move(larger);
  }
  const std::size_t hash = slots_.hash_function()(*slot.route);
  const std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  while (index_[i].slot != nullptr) i = (i + 1) & mask;
  index_[i] = {hash, &slot};
}

const RouteSlot* GraphCore::find_slot(const RouteRefCore& route) const {
  if (const RouteSlot* slot = recent_slot(route)) return slot;
  return indexed_slot(route);
}

RouteSlot* GraphCore::find_slot(const RouteRefCore& route) {
  if (RouteSlot* slot = recent_slot(route)) return slot;
  RouteSlot* slot = indexed_slot(route);
  if (slot != nullptr) remember_slot(route, *slot);
  return slot;
}

RouteSlot& GraphCore::slot_for(const RouteRefCore& route) {
  if (RouteSlot* slot = find_slot(route)) return *slot;
  // Reached only for a route with no slot, so try_emplace inserts. The slot's route pointer
  // targets the map's own key, and the slot's address is kept in index_, recent_ and
  // slots_by_display_.
  auto [pos, inserted] = slots_.try_emplace(route);
  RouteSlot& slot = pos->second;
  slot.route = &pos->first;
  slot.bodies = Bodies(ArenaAllocator<StoredBody>(&arena_));
  index_slot(slot);
  std::vector<RouteSlot*>& same_display = slots_by_display_[slot.display()];
  same_display.push_back(&slot);
  // The first slot with a given display uses that display as its identifier base. Later ones get
  // display~2, display~3 and so on, by arrival order, which slot_of_id_base reverses.
  if (same_display.size() > 1) [[unlikely]] {
    slot.payload_id_base = slot.display() + "~" + std::to_string(same_display.size());
  }
  remember_slot(route, slot);
  return slot;
}

RouteSlot& GraphCore::slot_for(const RouteRefCore& route, SlotMemo* memo) {
  if (memo == nullptr) return slot_for(route);
  // A memo stamped with this graph's id is used without a lookup. A memo from another graph, or a
  // fresh one, is refilled.
  if (memo->graph == graph_id_) return *memo->slot;
  RouteSlot& slot = slot_for(route);
  *memo = {graph_id_, &slot};
  return slot;
}

void GraphCore::register_slot(RouteSlot& slot) {
  // Routes never change, so one registration's check holds for good.
  if (slot.descriptor && slot.policy) return;
  const RouteRefCore& route = *slot.route;
  if (auto rules = check_route_rules(route.plane(), route.layer(), route.variant()); !rules) {
    throw InvariantFailure("invalid route registered: " + rules.error().message);
  }
  if (!slot.descriptor) {
    slot.descriptor = std::make_unique<PortDescriptorCore>(PortDescriptorCore::for_route(route));
    slot.stamp = EnvelopeStamp::for_route(route);
  }
  if (!slot.policy) {
    RetentionPolicyCore policy = RetentionPolicyCore::for_route(route.layer());
    slot.history_limit = policy.effective_history_limit();
    slot.policy = std::move(policy);
  }
}

RouteRefCore GraphCore::register_port(const RouteRefCore& route) {
  register_slot(slot_for(route));
  return route;
}

PortDescriptorCore GraphCore::describe_port(const RouteRefCore& route) const {
  const RouteSlot* slot = find_slot(route);
  if (slot != nullptr && slot->descriptor) return *slot->descriptor;
  // An unknown or unregistered route gets a freshly computed descriptor, without a slot being
  // created.
  return PortDescriptorCore::for_route(route);
}

bool GraphCore::is_routed(const RouteRefCore& route) const {
  const RouteSlot* slot = find_slot(route);
  return slot != nullptr && slot->routed;
}

std::vector<RouteRefCore> GraphCore::routed_routes() const {
  std::vector<const RouteSlot*> routed;
  for (const auto& [route, slot] : slots_) {
    if (slot.routed) routed.push_back(&slot);
  }
  // slots_ iterates in seeded hash order; sorting makes the result follow display order instead of
  // the random seed.
  std::stable_sort(routed.begin(), routed.end(), RouteSlot::display_order);
  std::vector<RouteRefCore> out;
  out.reserve(routed.size());
  for (const RouteSlot* slot : routed) out.push_back(*slot->route);
  return out;
}

// ---- the payload store ---------------------------------------------------------

void GraphCore::store_body(RouteSlot& slot, std::uint64_t seq, SharedBytes body) {
  // Every store, replacements included, takes a fresh stamp from one counter shared by all slots.
  const std::uint64_t stamp = ++body_stamp_;
  auto& bodies = slot.bodies;
  // Fast path for an in-order write. Otherwise the last body is numbered seq or later, so the
  // bisection lands inside the vector. Example: with bodies 3 and 7, storing 5 inserts between
  // them.
  if (bodies.empty() || bodies.back().seq < seq) {
    bodies.push_back({seq, stamp, 0, std::move(body)});
    return;
  }
  const std::size_t pos = first_body_from(bodies, seq);
  if (bodies[pos].seq == seq) {
    // Envelopes naming the identifier keep naming it; only the bytes change.
    bodies[pos].stamp = stamp;
    // The holder count stays as it was, so holds already taken on this number still count.
    bodies[pos].body = std::move(body);
  } else {
    bodies.insert(pos, {seq, stamp, 0, std::move(body)});
  }
}

std::size_t GraphCore::held_body(const RouteSlot& slot, std::uint64_t seq) const {
  const std::size_t pos = body_index(slot.bodies, seq);
  // A held number must have a stored body; a miss throws InvariantFailure instead of returning an
  // out-of-range position.
  if (pos == slot.bodies.size()) throw InvariantFailure("held payload body missing");
  return pos;
}

void GraphCore::release_if_unheld(RouteSlot& slot, std::uint64_t seq) {
  const std::size_t pos = body_index(slot.bodies, seq);
  if (pos < slot.bodies.size() && slot.bodies[pos].holders == 0) slot.bodies.erase(pos);
}

std::optional<DisplacedLatest> GraphCore::set_latest(RouteSlot& slot, KeptEnvelope&& kept,
                                                     bool written) {
  std::optional<DisplacedLatest> displaced;
  if (slot.latest) {
    displaced =
        DisplacedLatest{slot.latest->seq, slot.latest_written, std::move(slot.latest->sealed)};
    // Only a written latest held its body. The hold is dropped here, but the body is not erased;
    // the caller decides that from the returned value.
    if (slot.latest_written) --slot.bodies[held_body(slot, displaced->seq)].holders;
  }
  slot.latest = std::move(kept);
  slot.latest_written = written;
  return displaced;
}

void GraphCore::push_history(RouteSlot& slot, const KeptEnvelope& kept) {
  // Only writes enter a history, so every entry names one of the bodies.
  if (!slot.history) slot.history.emplace(ArenaAllocator<KeptEnvelope>(&arena_));
  slot.history->push_back(kept);
}

void GraphCore::pop_history_front(RouteSlot& slot) {
  const std::uint64_t oldest = slot.history->front().seq;
  slot.history->pop_front();
  // One look-up both drops the hold and releases a body nothing names now.
  const std::size_t pos = held_body(slot, oldest);
  // Requires a non-empty history, since front() is read first.
  if (--slot.bodies[pos].holders == 0) slot.bodies.erase(pos);
}

std::optional<std::uint64_t> GraphCore::body_seq_named(const RouteSlot& slot,
                                                       const ClosedEnvelopeCore& envelope) const {
  if (!envelope.payload_id_follows_route()) {
    // An explicit identifier is parsed against this slot's own identifier base, so an identifier
    // belonging to another slot yields no number.
    return seq_of_payload_identifier(slot.id_base(), envelope.payload.payload_id);
  }
  // Routes with equal display texts share identifiers.
  if (envelope.route.display() != slot.display()) return std::nullopt;
  return envelope.seq_source;
}

const StoredBody* GraphCore::find_body(const RouteSlot& slot, std::uint64_t seq) const {
  const std::size_t pos = body_index(slot.bodies, seq);
  return pos < slot.bodies.size() ? &slot.bodies[pos] : nullptr;
}

const SharedBytes* GraphCore::stored_body(const RouteSlot& slot,
                                          const ClosedEnvelopeCore& envelope) const {
  const auto seq = body_seq_named(slot, envelope);
  if (!seq) return nullptr;
  const StoredBody* stored = find_body(slot, *seq);
  return stored != nullptr ? &stored->body : nullptr;
}

SharedBytes GraphCore::payload_by_id(std::string_view payload_id) const {
  // Splits at the last colon, so the display part may itself contain colons. Example:
  // r.v1:00000000000000000042 gives display r.v1 and number 42.
  const auto colon = payload_id.rfind(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view display = payload_id.substr(0, colon);
  const auto seq = seq_of_payload_identifier(display, payload_id);
  if (!seq) return {};
  // The part before the colon may carry a ~n suffix, which slot_of_id_base resolves to the n-th
  // slot with that display.
  const RouteSlot* slot = slot_of_id_base(display);
  if (slot == nullptr) return {};
  const StoredBody* stored = find_body(*slot, *seq);
  return stored != nullptr ? stored->body : SharedBytes();
}

const RouteSlot* GraphCore::slot_of_id_base(std::string_view base) const {
  // A display text ends in ".v{version}", never in "~{n}": the two forms
  // cannot be taken for one another.
  std::size_t n = 1;
  std::string_view display = base;
  if (const auto tilde = base.rfind('~'); tilde != std::string_view::npos) {
    const std::string_view digits = base.substr(tilde + 1);
    const char* first = digits.data();
    const char* end = first + digits.size();
    std::size_t parsed = 0;
    const auto [stop, error] = std::from_chars(first, end, parsed);
    // Only a digit suffix with no leading zero counts. Example: a.v1~3 picks the third slot with
    // display a.v1, while a.v1~1 returns null because the first slot carries no suffix. Any other
    // suffix keeps the whole base as the display.
    if (error == std::errc() && stop == end && digits.front() != '0') {
      if (parsed < 2) return nullptr;
      display = base.substr(0, tilde);
      n = parsed;
    }
  }
  const auto candidates = slots_by_display_.find(std::string(display));
  // slots_by_display_ lists slots in creation order, so index n - 1 is the one named by ~n.
  if (candidates == slots_by_display_.end() || candidates->second.size() < n) return nullptr;
  return candidates->second[n - 1];
}

std::string GraphCore::payload_bytes_for(const ClosedEnvelopeCore& envelope) const {
  if (const RouteSlot* slot = find_slot(envelope.route)) {
    // Returns a copy of the stored bytes. Without a slot or a stored body, the envelope's inline
    // bytes are returned instead.
    if (const SharedBytes* body = stored_body(*slot, envelope)) return std::string(body->view());
  }
  return envelope.payload.inline_bytes;
}

}  // namespace tarnwick
