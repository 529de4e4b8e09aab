// The state behind a Graph: one slot per route interned on first use, holding
// everything the graph keeps for that route. The graph's named containers
// (ports, latest envelopes, replay histories, audit lists, policies, limits,
// payload store, routed routes) are views over these slots.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/envelope.hpp"
#include "core/graph_query.hpp"
#include "core/graph_routing.hpp"
#include "core/port_descriptor.hpp"
#include "core/retention.hpp"
#include "core/route.hpp"
#include "support/arena.hpp"
#include "support/guarded.hpp"
#include "support/ring.hpp"
#include "support/text.hpp"

namespace tarnwick {

// A body kept for one write of a route. Keyed by route and sequence number,
// not by identifier text, so that two routes with equal display texts keep
// their bodies apart; `stamp` orders writes across routes. `holders` counts
// the envelopes of the route's latest and history that name the body, so
// that releasing it never has to scan the history.
struct StoredBody {
  std::uint64_t seq;
  std::uint64_t stamp;
  std::uint64_t holders;
  SharedBytes body;
};

// A producer shared by the records of one graph, counted without atomics:
// records never leave their graph, which is used only under its mutex.
// Copying one is a count, where copying the producer would copy its text.
// A producer may also carry taints that each of its writes adds after its
// route's own (an imported write's, which says where it came from): such a
// write is kept unsealed like any other.
class KeptProducer {
 public:
  KeptProducer() = default;
  explicit KeptProducer(const ProducerRefCore& producer,
                        std::vector<TaintMarkCore> extra_taints = {})
      : node_(new Node{producer, std::move(extra_taints), 1}) {}
  KeptProducer(const KeptProducer& o) : node_(o.node_) {
    if (node_ != nullptr) ++node_->count;
  }
  KeptProducer(KeptProducer&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  KeptProducer& operator=(KeptProducer o) noexcept {
    std::swap(node_, o.node_);
    return *this;
  }
  ~KeptProducer() {
    if (node_ != nullptr && --node_->count == 0) delete node_;
  }

  // The producer alone, adding no taints.
  bool holds(const ProducerRefCore& producer) const {
    return node_ != nullptr && node_->value.kind == producer.kind && node_->extra_taints.empty() &&
           same_text(node_->value.producer_id, producer.producer_id);
  }
  const ProducerRefCore& operator*() const { return node_->value; }
  const std::vector<TaintMarkCore>& extra_taints() const { return node_->extra_taints; }

 private:
  struct Node {
    ProducerRefCore value;
    std::vector<TaintMarkCore> extra_taints;
    std::size_t count;
  };
  Node* node_ = nullptr;
};

// Appends the marks a write to `route` is sealed with, in order: its own,
// whose texts are static or `display`, then those of `extra` (what its
// producer adds) not among them. `Mark` is a TaintMarkCore, or a TaintView
// for as long as those texts live.
template <class Mark>
void append_write_taints(std::vector<Mark>& taints, const RouteRefCore& route,
                         std::string_view display, bool has_epoch,
                         const std::vector<TaintMarkCore>& extra) {
  const auto add = [&](TaintDomain domain, std::string_view value) {
    taints.push_back(static_cast<Mark>(TaintView(domain, value, display)));
  };
  if (route.plane() == Plane::Write && route.variant() == Variant::Request) {
    add(TaintDomain::Coherence, "COHERENCE_WRITE_PENDING");
  }
  if (route.layer() == Layer::Ephemeral) add(TaintDomain::Determinism, "DET_NONREPLAYABLE");
  if (has_epoch) add(TaintDomain::Scheduling, "SCHED_READY");
  if (extra.empty()) [[likely]]
    return;
  taints.reserve(taints.size() + extra.size());
  for (const TaintMarkCore& t : extra) {
    const bool known = std::any_of(taints.begin(), taints.end(), [&](const Mark& m) {
      return m.domain == t.domain && m.value_id == t.value_id && m.origin_id == t.origin_id;
    });
    if (!known) taints.push_back(static_cast<Mark>(TaintView(t)));
  }
}

// An envelope a route keeps as its latest or in its history. A write's
// envelope follows from its slot and these few fields, so it is sealed only
// when asked for (most are never read) and again on every read. An envelope
// that does not follow from them (a tick's, one with inherited taints) is
// kept `sealed` itself.
struct KeptEnvelope {
  std::uint64_t seq = 0;
  std::uint64_t time_ms = 0;  // source and ingest time
  std::uint64_t length = 0;   // the payload's logical length
  std::optional<std::uint64_t> epoch{};
  KeptProducer producer{};
  SharedEnvelope sealed{};  // when set, every other field but `seq` is unused

  const ProducerRefCore& producer_of() const { return sealed ? sealed->producer : *producer; }

  static KeptEnvelope of(SharedEnvelope envelope) {
    const std::uint64_t seq = envelope->seq_source;
    return {.seq = seq, .sealed = std::move(envelope)};
  }
};

// A route's latest as it was when another took its place.
struct DisplacedLatest {
  std::uint64_t seq;
  bool written;           // it names one of the route's bodies by `seq`
  SharedEnvelope sealed;  // null unless kept sealed
};

struct RouteSlot;
struct AttachmentFields;  // core/graph_export.hpp

// An optional count in one word (the largest count stands for none), where
// std::optional takes two: it keeps a slot's written fields in four lines.
class OptionalCount {
 public:
  OptionalCount() = default;
  OptionalCount(std::optional<std::uint64_t> value) : value_(value.value_or(kNone)) {}
  operator std::optional<std::uint64_t>() const {
    if (value_ == kNone) return std::nullopt;
    return value_;
  }

 private:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value_ = kNone;
};

// A slot's containers take their memory from their graph's arena, so that a
// route's slot and what it holds lie together.
using History = Ring<KeptEnvelope, ArenaAllocator<KeptEnvelope>>;
using Bodies = Ring<StoredBody, ArenaAllocator<StoredBody>>;
using AuditList = std::vector<AuditEventCore, ArenaAllocator<AuditEventCore>>;

// Where a caller's route object found its slot before: the id of the graph
// that found it, and the slot. A slot lives as long as its graph and graph
// ids are never reused, so a memo naming a graph holds in that graph for as
// long as it stays with the one route it was made for. The caller keeps it
// from being used by two writes at once.
struct SlotMemo {
  std::uint64_t graph = 0;
  RouteSlot* slot = nullptr;
};

// Asks for the cache lines a write of `route` reaches in the memo's slot,
// if it names one, and in the route's shared fields, so that they arrive
// while the caller still converts the write's other arguments. A hint
// only: a memo of a graph since gone is harmless.
void prefetch_write(const SlotMemo& memo, const RouteRefCore& route);

// A slot whose route the export log has not numbered yet.
inline constexpr std::uint32_t kNoExportId = std::numeric_limits<std::uint32_t>::max();

// Everything the graph keeps for one route. Fields a write touches come
// first, up to `audit`, so that a write to a route not touched for a while
// reaches few cache lines and can ask for all of them at once; the
// descriptor lives out of line to keep slots small. A slot starts a cache
// line, so that those fields span four lines rather than five.
struct alignas(64) RouteSlot {
  const RouteRefCore* route = nullptr;  // the slot's key in the graph's map
  bool routed = false;                  // writes go through route_envelope
  // The latest came from a write, so its identifier names one of `bodies`
  // (a control-loop tick stores one that names none).
  bool latest_written = false;
  // The route's number in the graph's export log, given the first time the
  // log hands out one of its envelopes (ExportLog::route_id). It sits in
  // what would be padding: the slot stays the size it was.
  std::uint32_t export_id = kNoExportId;
  std::unique_ptr<PortDescriptorCore> descriptor;  // set exactly when registered
  OptionalCount history_limit;                     // effective limit of `policy`
  EnvelopeStamp stamp{};                           // set with the descriptor
  std::optional<KeptEnvelope> latest;
  std::optional<History> history;  // oldest first; kept once created
  Bodies bodies;                   // ascending by seq
  std::optional<AuditList> audit;  // removed when trimming empties it
  // ---- end of what a write touches ----------------------------------------
  // Absent: the layer default applies. Registration always sets it.
  std::optional<RetentionPolicyCore> policy;

  // ---- byte materialisers (graph_materialize.cpp) ------------------------
  // Target slots in registration order, each at most once.
  std::vector<RouteSlot*> materializer_targets;
  // ---- end byte materialisers --------------------------------------------
  // ---- routing: connections, mailboxes, write bindings ------------------
  // `routed` holds exactly when one of these makes the route routed.
  std::vector<RouteSlot*> sinks;              // connection sinks, in connection order
  MailboxCore* mailbox = nullptr;             // the one mailbox whose ingress or egress this is
  std::unique_ptr<WriteBindingCore> binding;  // the binding whose request route this is
  RouteSlot* mirror = nullptr;                // the slot of `binding->desired`
  // "{display}~{n}" when the route is the n-th of the graph with its display
  // text (n > 1), else empty. The first keeps identifiers of the display
  // text; each later one starts its own with this, so that no identifier
  // names the bodies of two routes.
  std::string payload_id_base;

  bool registered() const { return descriptor != nullptr; }
  const std::string& display() const { return route->display(); }
  // What this route's payload identifiers start with, before ":{seq}".
  const std::string& id_base() const {
    return payload_id_base.empty() ? display() : payload_id_base;
  }

  // The order of every listing of routes.
  static bool display_order(const RouteSlot* a, const RouteSlot* b) {
    return a->display() < b->display();
  }
};

// ---- control loops and materialiser profiles (graph_control.cpp, graph_materialize.cpp)

// A participant that issues one request envelope per tick, stamped with its
// epoch. Its read routes are stored only.
struct ControlLoopCore {
  std::string name;
  std::vector<RouteRefCore> read_routes;
  RouteRefCore write_request;
  std::uint64_t epoch = 0;  // of the last tick; 0 before the first

  // Advances the epoch and seals the envelope of the new epoch.
  SharedEnvelope tick();
};

// A compiled (route, target) pair. `graph_id` is a number, not a reference:
// it only tells whether the generation was read from the graph that is
// asked to use it.
struct MaterializerProfileCore {
  RouteRefCore route;
  RouteRefCore target_route;
  std::uint64_t graph_id;
  std::uint64_t generation;
};

inline constexpr const char* kProfilePairNotRegistered =
    "materializer profile route pair is not registered";
// ---- end control loops and materialiser profiles ---------------------------

// Mixes a per-map random seed into the route's precomputed hash, so no
// result can come to depend on iteration order.
struct SeededRouteHash {
  std::uint64_t seed;
  std::size_t operator()(const RouteRefCore& route) const noexcept;
};

class ExportLog;  // graph_export.hpp
// The entries [first, stop) of `log` (null when the graph keeps none), and
// how many left the log before the reader got them.
struct ExportWindow {
  ExportLog* log;
  std::uint64_t first;
  std::uint64_t stop;
  std::uint64_t lost;
};
struct ExportedRecordCore {
  std::uint32_t route_id;  // the log's number for the route, stable for the graph's life
  SharedEnvelope envelope;
  SharedBytes body;
};
struct ExportBatchCore {
  std::uint64_t next;  // the cursor to pass next time
  std::uint64_t lost;  // entries that left the log before this reader got them
  std::vector<ExportedRecordCore> records;
};

// How a link treats the entries of one route of the log.
inline constexpr char kExportUndecided = 0;
inline constexpr char kExportSkip = 1;
inline constexpr char kExportSend = 2;
struct PackedExportCore {
  std::uint32_t route_id;
  // Carries the crossed taint: came from another link, so it is not sent.
  bool crossed;
  SharedBytes body;
  std::size_t begin, end;  // its attachment in the batch's `attachments`
};
struct PackedExportBatchCore {
  std::uint64_t next;
  std::uint64_t lost;
  std::optional<std::uint32_t> undecided;  // the route a reader must mark before reading on
  std::vector<PackedExportCore> records;
  std::string attachments;
};
struct ImportSenderCore;  // graph_export.hpp
struct ImportedWriteCore {
  const RouteRefCore* route;
  SharedBytes payload;
  const ImportSenderCore* sender;
  std::optional<std::uint64_t> epoch;
  const std::vector<ScheduleGuardCore>* guards = nullptr;  // none when null
};

struct SeededTextHash {
  std::uint64_t seed;
  std::size_t operator()(const std::string& text) const noexcept;
};

class GraphCore {
 public:
  GraphCore();
  ~GraphCore();
  GraphCore(const GraphCore&) = delete;
  GraphCore& operator=(const GraphCore&) = delete;

  // ---- port registry ------------------------------------------------------
  RouteRefCore register_port(const RouteRefCore& route);
  // The registered descriptor, or the route's default one.
  PortDescriptorCore describe_port(const RouteRefCore& route) const;

  // ---- writes -------------------------------------------------------------
  // Every envelope the write produced, the route's own first.
  std::vector<SharedEnvelope> write(const RouteRefCore& route, SharedBytes payload,
                                    const ProducerRefCore& producer,
                                    std::optional<std::uint64_t> epoch);
  // The same, without a list for the common case: the route's envelope when
  // the route is not routed; otherwise null, with every envelope appended
  // to `routed`.
  SharedEnvelope write(const RouteRefCore& route, SharedBytes payload,
                       const ProducerRefCore& producer, std::optional<std::uint64_t> epoch,
                       std::vector<SharedEnvelope>& routed, SlotMemo* memo = nullptr);
  // Stores one envelope on the route without routing it.
  SharedEnvelope direct_write(const RouteRefCore& route, SharedBytes payload,
                              const ProducerRefCore& producer, std::optional<std::uint64_t> epoch);
  // Null when the route is routed; nothing is written then.
  SharedEnvelope write_single_if_unrouted(const RouteRefCore& route, SharedBytes payload,
                                          const ProducerRefCore& producer,
                                          std::optional<std::uint64_t> epoch,
                                          SlotMemo* memo = nullptr);
  // Numbers, tags and seals an envelope and stores its body; not yet latest.
  SharedEnvelope prepare_direct_envelope_with_shared_payload(const RouteRefCore& route,
                                                             SharedBytes body, std::uint64_t length,
                                                             const ProducerRefCore& producer,
                                                             std::optional<std::uint64_t> epoch);
  std::vector<SharedEnvelope> route_envelope(SharedEnvelope envelope, bool forward);

  // ---- reads --------------------------------------------------------------
  std::optional<OpenedEnvelopeCore> open_latest(const RouteRefCore& route);
  SharedBytes payload_by_id(std::string_view payload_id) const;  // holds none: unknown
  // The slot whose payload identifiers start with `base`, if any.
  const RouteSlot* slot_of_id_base(std::string_view base) const;
  std::string payload_bytes_for(const ClosedEnvelopeCore& envelope) const;
  QueryResultCore query(const QueryRequestCore& request) const;

  bool is_routed(const RouteRefCore& route) const;
  std::vector<RouteRefCore> routed_routes() const;  // by display text

  // ---- retention configuration and views --------------------------------
  RetentionPolicyCore configure_retention(const RouteRefCore& route, RetentionPolicyCore policy);
  std::uint64_t retained_payload_count(const RouteRefCore& route) const;
  RetentionSnapshotCore retention_snapshot(const RouteRefCore& route) const;
  std::vector<RetentionSnapshotCore> retention_snapshots() const;  // registered, by display
  std::vector<std::string> retention_violations() const;

  // ---- control loops (graph_control.cpp) ---------------------------------
  Status install(ControlLoopCore loop);
  // The tick's envelope, now its request route's latest; KeyError for a
  // name not installed.
  Result<SharedEnvelope> tick_control_loop(std::string_view name);

  // ---- byte materialisers and the fast emit family (graph_materialize.cpp)
  bool register_materialize_bytes(const RouteRefCore& source, const RouteRefCore& target);
  bool unregister_materialize_bytes(const RouteRefCore& source, const RouteRefCore& target);
  bool materializer_pair_is_registered(const RouteRefCore& source,
                                       const RouteRefCore& target) const;
  // Null when `source` holds no envelope numbered `seq`.
  SharedEnvelope materialize_bytes_one_parent(const RouteRefCore& source, std::uint64_t seq,
                                              const RouteRefCore& target,
                                              const ProducerRefCore& producer);

  bool write_single_if_unrouted_drop(const RouteRefCore& route, SharedBytes payload,
                                     const ProducerRefCore& producer,
                                     std::optional<std::uint64_t> epoch, SlotMemo* memo = nullptr);
  // False, with nothing written, when the route is routed or the pair is
  // not registered.
  bool write_single_if_unrouted_and_materializer_drop(const RouteRefCore& route,
                                                      const RouteRefCore& target,
                                                      SharedBytes payload,
                                                      const ProducerRefCore& producer,
                                                      std::optional<std::uint64_t> epoch);
  // The same, with the pair vouched for by the caller.
  bool write_single_if_unrouted_known_materializer_drop(const RouteRefCore& route,
                                                        const RouteRefCore& target,
                                                        SharedBytes payload,
                                                        const ProducerRefCore& producer,
                                                        std::optional<std::uint64_t> epoch);
  // The route's envelope, then one per registered target; empty when the
  // route is routed.
  std::vector<SharedEnvelope> write_single_if_unrouted_with_materializers(
      const RouteRefCore& route, SharedBytes payload, const ProducerRefCore& producer,
      std::optional<std::uint64_t> epoch);
  bool write_single_if_unrouted_with_materializers_drop(const RouteRefCore& route,
                                                        SharedBytes payload,
                                                        const ProducerRefCore& producer,
                                                        std::optional<std::uint64_t> epoch);

  Result<MaterializerProfileCore> compile_no_lineage_materializer_drop_profile(
      const RouteRefCore& route, const RouteRefCore& target) const;
  // The profile's pair written with the derived producer and no epoch.
  bool write_with_materializer_drop_profile(const MaterializerProfileCore& profile,
                                            SharedBytes payload);
  // ---- end control loops, materialisers, fast emits ----------------------
  // ---- export log for links (graph_export.cpp) ---------------------------
  // Starts logging every stored envelope (or widens the log to these bounds).
  void enable_export_log(std::size_t capacity, std::size_t max_bytes);
  // At most `max_count` envelopes stored since `cursor`, oldest first; a
  // cursor of 0 on a new log starts at its oldest entry.
  ExportBatchCore exported_since(std::uint64_t cursor, std::size_t max_count);
  // The position after the newest entry: a reader starting there sees only later stores.
  std::uint64_t export_log_end() const;
  const RouteRefCore* exported_route(std::uint32_t id) const;  // null: no such number
  // A write whose envelope carries `extra` taints after its own (each mark
  // once), routed as `write` routes; the route's envelope when the route is not routed,
  // otherwise null with every envelope in `routed`.
  SharedEnvelope write_with_extra_taints(const RouteRefCore& route, SharedBytes payload,
                                         const ProducerRefCore& producer,
                                         std::optional<std::uint64_t> epoch,
                                         const std::vector<TaintMarkCore>& extra,
                                         std::vector<SharedEnvelope>& routed);
  // At most `max_count` log entries since `cursor`, the envelopes of routes
  // `choices` marks kExportSend packed with their attachment; those of
  // kExportSkip routes are passed over. Stops before an entry whose route
  // is not marked yet (or lies beyond `choices`) and names that route.
  PackedExportBatchCore exported_packed(std::uint64_t cursor, std::size_t max_count,
                                        std::string_view choices, std::string_view link_id,
                                        std::string_view crossed_value, std::uint64_t incarnation,
                                        std::uint64_t seal);
  // Writes each in order, each with exactly its sender's taints and guards.
  void write_imported(const std::vector<ImportedWriteCore>& writes);
  // ---- end export log ------------------------------------------------------
  // ---- routing: mailboxes, connections, credit, write bindings -----------
  // Error: the name is taken.
  Status register_mailbox(const std::string& name, const MailboxDescriptorCore& descriptor);
  const MailboxCore* find_mailbox(std::string_view name) const;
  // Error: the connection would close a mailbox delivery cycle.
  Result<bool> connect(const RouteRefCore& source, const RouteRefCore& sink);
  bool disconnect(const RouteRefCore& source, const RouteRefCore& sink);
  std::vector<CreditSnapshotCore> credit_snapshot() const;  // registered, by display
  CreditSnapshotCore route_credit_snapshot(const RouteRefCore& route) const;
  void register_binding(const std::string& name, WriteBindingCore binding);

 private:
  // The native tests reach slots and the bookkeeping through it
  // (native/tests/graph_core_probe.hpp).
  friend struct GraphCoreProbe;

  // ---- slots and the per-write bookkeeping -------------------------------
  const RouteSlot* find_slot(const RouteRefCore& route) const;
  RouteSlot* find_slot(const RouteRefCore& route);
  RouteSlot& slot_for(const RouteRefCore& route);  // interns the route on first use
  // The same, through the caller's memo when it names this graph; a route
  // written through one object over and over skips the look-up.
  RouteSlot& slot_for(const RouteRefCore& route, SlotMemo* memo);
  void register_slot(RouteSlot& slot);
  // Registers the route if need be, numbers the write and stores its body.
  // Writes of one call share one reading of the clock.
  KeptEnvelope next_write(RouteSlot& slot, SharedBytes body, std::uint64_t length,
                          const ProducerRefCore& producer, std::optional<std::uint64_t> epoch,
                          std::uint64_t now_ms = wall_clock_unix_ms());
  // The same for a producer already kept (one that adds taints, say).
  KeptEnvelope next_write_by(RouteSlot& slot, SharedBytes body, std::uint64_t length,
                             const KeptProducer& producer, std::optional<std::uint64_t> epoch,
                             std::uint64_t now_ms);
  // A write by a kept producer, stored as a record; its envelope is sealed
  // only when `sealed` asks for it or the route is routed (null otherwise).
  SharedEnvelope write_by(RouteSlot& slot, SharedBytes payload, const KeptProducer& producer,
                          std::optional<std::uint64_t> epoch, bool sealed);
  // The envelope `kept` stands for on `slot`.
  SharedEnvelope envelope_of(const RouteSlot& slot, const KeptEnvelope& kept) const;
  // What the attachment of that envelope carries, read from the record
  // itself where it was kept unsealed.
  static void attachment_fields(const RouteSlot& slot, const KeptEnvelope& kept,
                                AttachmentFields& out);
  // next_write, sealed.
  SharedEnvelope prepare_envelope(RouteSlot& slot, SharedBytes body, std::uint64_t length,
                                  const ProducerRefCore& producer,
                                  std::optional<std::uint64_t> epoch);
  // Latest, history, audit, trimming and release of the displaced body, in
  // that fixed order; with `audit_first`, the audit moves to the front.
  void store_written_envelope(RouteSlot& slot, KeptEnvelope kept, bool audit_first = false);

  // Every change of a route's latest or history goes through these three,
  // which keep the holder counts of its bodies. A write counts the two holds
  // of its new body at once, so the new latest's and the new entry's hold
  // are the caller's to take; the displaced latest's is dropped here.
  std::optional<DisplacedLatest> set_latest(RouteSlot& slot, KeptEnvelope&& kept, bool written);
  void push_history(RouteSlot& slot, const KeptEnvelope& kept);
  // Drops the oldest history entry and releases its body if nothing names it.
  void pop_history_front(RouteSlot& slot);

  void append_write_audit(RouteSlot& slot, std::string_view actor, std::uint64_t seq);
  void audit_payload_open(RouteSlot& slot, std::uint64_t seq, std::string payload_id);
  std::optional<std::uint64_t> retention_history_limit_for(const RouteSlot& slot) const;
  void enforce_route_retention_limit(RouteSlot& slot, std::optional<std::uint64_t> limit);
  void enforce_route_audit_retention(RouteSlot& slot);
  // Releases the displaced latest's body unless the route still names it.
  void forget_unretained_envelope(RouteSlot& slot, const DisplacedLatest& displaced);

  // The sequence number of the route's body that `envelope` names by its
  // identifier, if it names one of this route's at all.
  std::optional<std::uint64_t> body_seq_named(const RouteSlot& slot,
                                              const ClosedEnvelopeCore& envelope) const;
  // The body this route stores under the identifier `envelope` names, or null.
  const SharedBytes* stored_body(const RouteSlot& slot, const ClosedEnvelopeCore& envelope) const;

  SharedEnvelope direct_write(RouteSlot& slot, SharedBytes payload, const ProducerRefCore& producer,
                              std::optional<std::uint64_t> epoch);
  // Makes `envelope` its route's latest with no bookkeeping and no
  // registration; the displaced latest is dropped.
  void replace_latest(SharedEnvelope envelope);
  void materialize_bytes_from_source_envelope_with_payload_drop(const SharedEnvelope& source,
                                                                RouteSlot& target,
                                                                SharedBytes payload);
  // Stores one envelope whose body is `payload` itself (shared, not copied);
  // nothing is returned and nothing is routed.
  void direct_write_drop(RouteSlot& slot, SharedBytes payload, const ProducerRefCore& producer,
                         std::optional<std::uint64_t> epoch,
                         std::uint64_t now_ms = wall_clock_unix_ms());
  // Called before `kept` becomes the slot's latest.
  void note_stored(RouteSlot& slot, const KeptEnvelope& kept, const SharedBytes& body) {
    if (export_log_) [[unlikely]]
      log_export(slot, kept, body);
  }
  // ---- routing steps ---------------------------------------------------------
  // The steps of route_envelope; each appends the envelopes it produces.
  void route_into(std::vector<SharedEnvelope>& out, RouteSlot& slot, SharedEnvelope envelope,
                  bool forward);
  // `body` is the routed envelope's body.
  void mirror_request(std::vector<SharedEnvelope>& out, RouteSlot& slot,
                      const ClosedEnvelopeCore& request, const SharedBytes& body);
  void forward_to_sinks(std::vector<SharedEnvelope>& out, RouteSlot& slot,
                        const ClosedEnvelopeCore& envelope, const SharedBytes& body);
  // The mailbox whose ingress is `slot`, after queueing (or refusing) the
  // envelope and its body by its overflow policy; null when `slot` is no ingress.
  MailboxCore* try_enqueue_mailbox(RouteSlot& slot, const SharedEnvelope& envelope,
                                   SharedBytes body);
  // Delivers the queue of the mailbox whose egress is `slot`, if it has a sink.
  void try_drain_mailbox_for_source(std::vector<SharedEnvelope>& out, RouteSlot& slot);
  // The body an envelope of `slot` names, shared; its inline bytes otherwise.
  SharedBytes body_of(const RouteSlot& slot, const ClosedEnvelopeCore& envelope) const;
  // Writes one connection sink with a routed envelope's body, producer and
  // epoch; the sink's mailbox when it is an ingress that took the copy.
  MailboxCore* write_sink(std::vector<SharedEnvelope>& out, RouteSlot& sink,
                          const ClosedEnvelopeCore& envelope, const SharedBytes& body);

  void store_body(RouteSlot& slot, std::uint64_t seq, SharedBytes body);
  const StoredBody* find_body(const RouteSlot& slot, std::uint64_t seq) const;
  // The position of the body an envelope of the route holds; invariant
  // failure if there is none.
  std::size_t held_body(const RouteSlot& slot, std::uint64_t seq) const;
  // Drops the body of `seq` unless an envelope of the route still names it.
  void release_if_unheld(RouteSlot& slot, std::uint64_t seq);
  void record_audit(RouteSlot& slot, std::string_view action, std::string_view actor,
                    std::uint64_t seq, std::optional<std::string> detail);
  RetentionSnapshotCore snapshot_of(const RouteRefCore& route, const RouteSlot* slot) const;
  // ---- routing --------------------------------------------------------------
  static void refresh_routed(RouteSlot& slot);
  bool closes_delivery_cycle(const RouteRefCore& source, const RouteRefCore& sink) const;
  CreditSnapshotCore credit_of(const RouteRefCore& route, const RouteSlot* slot) const;
  std::vector<const RouteSlot*> registered_by_display() const;
  CatalogResult catalog() const;
  TopologyResult topology() const;
  ReplayResult replay(const RouteRefCore& route) const;
  ValidateResult validate_graph() const;

  // Slots never move once made, nor go: node-based maps keep their addresses.
  // Declared before the slots, which it outlives.
  Arena arena_;
  std::unordered_map<RouteRefCore, RouteSlot, SeededRouteHash, std::equal_to<RouteRefCore>,
                     ArenaAllocator<std::pair<const RouteRefCore, RouteSlot>>>
      slots_;
  // Finds a slot by its route's hash without walking the map's chain, whose
  // link into a bucket lives in another route's node: open addressing over
  // (hash, slot) pairs, a power of two long and at most half full. Slots
  // never go, so entries are never removed.
  struct IndexedSlot {
    std::size_t hash = 0;
    RouteSlot* slot = nullptr;
  };
  std::vector<IndexedSlot> index_;
  RouteSlot* indexed_slot(const RouteRefCore& route) const;
  void index_slot(RouteSlot& slot);
  // Recently used slots by their route's identity: callers mostly write
  // through a few route objects over and over, and comparing addresses
  // spares hashing. An entry holds no route (a count taken and dropped on
  // every miss would reach a cold route's shared fields): a hit is confirmed
  // against the slot's own key, so an address that has come to stand for
  // another route finds nothing.
  // Two ways a set, so that a write's source and target never keep evicting
  // each other; a miss replaces the way not used last.
  struct RecentSlot {
    const void* identity = nullptr;
    RouteSlot* slot = nullptr;
  };
  struct RecentSet {
    std::array<RecentSlot, 2> ways;
    std::size_t last = 0;
  };
  static constexpr std::size_t kRecentSets = 8;
  mutable std::array<RecentSet, kRecentSets> recent_;
  static std::size_t recent_set(const RouteRefCore& route);
  RouteSlot* recent_slot(const RouteRefCore& route) const;
  void remember_slot(const RouteRefCore& route, RouteSlot& slot);
  std::unordered_map<std::string, std::vector<RouteSlot*>, SeededTextHash> slots_by_display_;
  std::uint64_t body_stamp_ = 0;
  std::unique_ptr<ExportLog> export_log_;
  void log_export(RouteSlot& slot, const KeptEnvelope& kept, const SharedBytes& body);
  // The newest entry as the route now keeps it (a write whose taints were
  // added after it was stored is resealed in place).
  void settle_newest_export();
  // What a reader at `cursor` reads next, at most `max_count` entries.
  ExportWindow export_window(std::uint64_t cursor, std::size_t max_count);
  KeptProducer last_producer_;  // most writes of a graph share a producer

  // ---- control loops, materialisers --------------------------------------
  void inherit_taints(RouteSlot& target, SharedEnvelope& derived, const ClosedEnvelopeCore& source);
  bool write_pair_drop(RouteSlot& source, RouteSlot& target, SharedBytes payload,
                       const ProducerRefCore& producer, std::optional<std::uint64_t> epoch);
  // A derived envelope of `source` on `target` with `body`, the derived
  // producer, the source's epoch and, if it has any, its taints.
  SharedEnvelope materialize_onto(RouteSlot& target, const SharedEnvelope& source,
                                  SharedBytes body);
  // Writes the route, then each registered target, handing every envelope
  // to `out` when given; false, with nothing written, when the route is routed.
  bool write_with_all_targets(const RouteRefCore& route, SharedBytes payload,
                              const ProducerRefCore& producer, std::optional<std::uint64_t> epoch,
                              std::vector<SharedEnvelope>* out);

  std::map<std::string, ControlLoopCore, std::less<>> control_loops_;  // by name's bytes
  std::uint64_t materializer_generation_ = 0;  // +1 on every change of a pair
  const std::uint64_t graph_id_ = next_graph_id();
  static std::uint64_t next_graph_id();
  // ---- end control loops, materialisers ----------------------------------
  // ---- routing --------------------------------------------------------------
  // The views by route (sinks by source, mailbox by ingress and by egress,
  // bindings by request) live in the slots.
  std::vector<std::pair<RouteSlot*, RouteSlot*>> connection_edges_;  // in connection order
  std::map<std::string, MailboxCore, std::less<>> mailboxes_;        // scanned in name order
  std::map<std::string, WriteBindingCore, std::less<>> write_bindings_;
};

inline constexpr const char* kGraphPoisoned = "graph mutex poisoned";

using GraphState = Guarded<GraphCore>;

inline std::shared_ptr<GraphState> make_graph_state() {
  return std::make_shared<GraphState>(kGraphPoisoned);
}

}  // namespace tarnwick
