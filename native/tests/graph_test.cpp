/*
 * Tests the in-memory graph core: descriptor and retention defaults derived from a route's plane
 * and layer, payload identifier text, and poisoning of the guarded graph state after an invariant
 * failure. It also covers per-producer audit trails and their pruning, retention violation
 * reports, routed routes, payload lookup fallback, the slot cache and latest queries. Most tests
 * drive a bare GraphCore through direct_write and inspect its slots through GraphCoreProbe.
 * tick_envelope plants a latest envelope with a chosen sequence number to set up reused or
 * overflowing sequences.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/graph_core.hpp"
#include "core/port_descriptor.hpp"
#include "core/retention.hpp"
#include "graph_core_probe.hpp"

namespace tarnwick {
namespace {

using Probe = GraphCoreProbe;

// Routes differ only in plane, layer, variant, owner and schema; the component names and the
// schema version stay fixed. The result is unwrapped with value(), so callers pass only
// combinations that make a valid route.
RouteRefCore route(Plane plane, Layer layer, Variant variant, std::string owner = "imu",
                   std::string schema_id = "imu.accel") {
  return RouteRefCore::make({plane, layer, std::move(owner)}, "accel", "x", variant,
                            {std::move(schema_id), 1})
      .value();
}

// The read-plane raw payload route; FixedValues shows it displays as
// read.raw.imu.accel.x.payload.v1.
RouteRefCore raw_route() { return route(Plane::Read, Layer::Raw, Variant::Payload); }

SharedBytes bytes(std::string_view text) { return SharedBytes::copy_of(text); }

ProducerRefCore producer(std::string id) { return {std::move(id), ProducerKind::Device}; }

// A variant each plane admits, with Request on the write plane kept off Shadow.
Variant variant_for(Plane plane, Layer layer) {
  switch (plane) {
    case Plane::Read:
      return Variant::Payload;
    case Plane::Write:
      return layer == Layer::Shadow ? Variant::Desired : Variant::Request;
    case Plane::State:
      return Variant::State;
    case Plane::Query:
      return Variant::QueryRequest;
    case Plane::Debug:
      return Variant::Event;
  }
  // Reached only for a Plane value outside the five cases above.
  return Variant::Meta;
}

// The expected descriptor values for one plane and layer pair, as the texts the descriptor holds.
struct DecisionRow {
  Plane plane;
  Layer layer;
  ProducerKind producer_kind;
  const char* payload_open;
  const char* clock_domain;
  const char* timestamp_source;
  const char* watermark;
  const char* late_data;
  const char* expiry;
  const char* credit_class;
};

// Builds the rows by rule: five planes times six layers is 30 pairs, and dropping Shadow on the
// four planes other than Write leaves the 26 the test asserts. Example: Write with Bulk keeps kind
// Application and gets lazy_external, control_epoch, control_epoch_or_ingest, recommended,
// allowed, retain_latest and bulk_payload.
std::vector<DecisionRow> decision_table() {
  using P = Plane;
  using L = Layer;
  using K = ProducerKind;
  std::vector<DecisionRow> rows;
  const std::tuple<P, K> planes[] = {{P::Read, K::Application},
                                     {P::Write, K::Application},
                                     {P::State, K::Application},
                                     {P::Query, K::QueryService},
                                     {P::Debug, K::QueryService}};
  for (const auto& [plane, base_kind] : planes) {
    const bool write = plane == P::Write;
    for (L layer : {L::Raw, L::Logical, L::Shadow, L::Bulk, L::Internal, L::Ephemeral}) {
      if (layer == L::Shadow && !write) continue;
      // Overrides of the plane's kind: Internal is always Mailbox, Read with Raw is Device, and
      // Write with Shadow is Reconciler. No pair meets two of them, so their order does not
      // matter.
      K kind = base_kind;
      if (layer == L::Internal) kind = K::Mailbox;
      if (plane == P::Read && layer == L::Raw) kind = K::Device;
      if (write && layer == L::Shadow) kind = K::Reconciler;
      rows.push_back({plane, layer, kind,
                      layer == L::Internal ? "owner_only"
                      : layer == L::Bulk   ? "lazy_external"
                                           : "lazy",
                      layer == L::Ephemeral ? "ephemeral"
                      : write               ? "control_epoch"
                                            : "monotonic",
                      write ? "control_epoch_or_ingest" : "ingest",
                      layer == L::Bulk ? "recommended" : "none", write ? "allowed" : "optional",
                      layer == L::Ephemeral ? "ttl_required" : "retain_latest",
                      layer == L::Bulk ? "bulk_payload"
                      : write          ? "control"
                                       : "default"});
    }
  }
  return rows;
}

TEST(PortDescriptor, DecisionTableCoversEveryValidPair) {
  const auto rows = decision_table();
  ASSERT_EQ(rows.size(), 26u);
  for (const DecisionRow& row : rows) {
    const RouteRefCore r = route(row.plane, row.layer, variant_for(row.plane, row.layer));
    SCOPED_TRACE(r.display());
    const PortDescriptorCore d = PortDescriptorCore::for_route(r);
    EXPECT_EQ(d.identity.producer_kind, row.producer_kind);
    EXPECT_EQ(d.schema.payload_open_policy, row.payload_open);
    EXPECT_EQ(d.time.clock_domain, row.clock_domain);
    EXPECT_EQ(d.time.timestamp_source, row.timestamp_source);
    EXPECT_EQ(d.time.watermark_policy, row.watermark);
    EXPECT_EQ(d.time.late_data_policy, row.late_data);
    EXPECT_EQ(d.time.expiry_policy, row.expiry);
    EXPECT_EQ(d.credit_class(), row.credit_class);
    // What envelopes copy must be what the descriptor says.
    const EnvelopeStamp stamp = EnvelopeStamp::for_route(r);
    EXPECT_EQ(*stamp.clock_domain, d.time.clock_domain);
    EXPECT_EQ(*stamp.credit_class, d.credit_class());
    EXPECT_EQ(*stamp.capabilities, d.security.read_capabilities);
  }
}

// Write-plane routes only. Bulk adds the bulk_link tier, stores payloads externally and clears the
// third contract flag. Ephemeral replays nothing, keeps payloads non-replayable and names the
// owner as tenant.
TEST(PortDescriptor, LayerDependentBlocks) {
  for (Layer layer : {Layer::Raw, Layer::Logical, Layer::Shadow, Layer::Bulk, Layer::Internal,
                      Layer::Ephemeral}) {
    const RouteRefCore r = route(Plane::Write, layer, variant_for(Plane::Write, layer));
    SCOPED_TRACE(r.display());
    const PortDescriptorCore d = PortDescriptorCore::for_route(r);
    const bool bulk = layer == Layer::Bulk, ephemeral = layer == Layer::Ephemeral;
    EXPECT_EQ(d.retention.latest_replay_policy, ephemeral ? "none" : "latest_only");
    EXPECT_EQ(d.retention.payload_retention_policy, bulk        ? "external_store"
                                                    : ephemeral ? "non_replayable"
                                                                : "separate_store");
    const std::vector<std::string> tiers =
        bulk ? std::vector<std::string>{"memory", "bulk_link"} : std::vector<std::string>{"memory"};
    EXPECT_EQ(d.environment.storage_tiers, tiers);
    EXPECT_EQ(d.environment.tenant, ephemeral ? std::optional<std::string>("imu") : std::nullopt);
    EXPECT_EQ(d.contract_flags, (std::array<bool, 4>{true, true, !bulk, true}));
  }
}

// Values of the raw read route's descriptor, including its display text as the only alias and
// inside the description.
TEST(PortDescriptor, FixedValues) {
  const RouteRefCore r = raw_route();
  const PortDescriptorCore d = PortDescriptorCore::for_route(r);
  EXPECT_EQ(d.identity.route, r);
  EXPECT_EQ(d.identity.ns, r.ns());
  EXPECT_EQ(d.identity.runtime, "in_memory");
  EXPECT_EQ(d.identity.aliases, std::vector<std::string>{r.display()});
  EXPECT_EQ(d.identity.human_description, "Tarnwick port for read.raw.imu.accel.x.payload.v1");
  EXPECT_EQ(d.identity.variant, Variant::Payload);
  EXPECT_EQ(d.schema.schema_id, "imu.accel");
  EXPECT_EQ(d.schema.type_name, "imu.accel");
  EXPECT_EQ(d.schema.encoding, "structured");
  EXPECT_EQ(d.schema.codec_id, "identity");
  EXPECT_TRUE(d.time.timestamps_required);
  EXPECT_EQ(d.ordering.fields,
            (std::array<std::string, 5>{"unpartitioned", "route_local", "none", "none", "opaque"}));
  EXPECT_EQ(d.flow.fields,
            (std::array<std::string, 5>{"propagate", "default", "none", "inline", "reject_write"}));
  EXPECT_EQ(d.retention.durability_class, "memory");
  EXPECT_EQ(d.retention.replay_window, "none");
  EXPECT_EQ(d.security.write_capabilities, std::vector<std::string>{"write"});
  EXPECT_EQ(d.security.open_capabilities, std::vector<std::string>{"payload_open"});
  EXPECT_EQ(d.security.encryption, "none");
  EXPECT_EQ(d.security.integrity, "best_effort");
  EXPECT_EQ(std::tie(d.visibility.visibility, d.visibility.readers, d.visibility.writers),
            std::make_tuple("private", "owner", "owner"));
  EXPECT_FALSE(d.visibility.exported);
  EXPECT_EQ(std::tie(d.environment.scope, d.environment.platform, d.environment.profile),
            std::make_tuple("process", "generic", "standard"));
  EXPECT_TRUE(d.debug_enabled);
}

TEST(RetentionPolicy, LayerDefaultsAndEffectiveLimits) {
  struct Row {
    Layer layer;
    const char *latest, *window, *payload;
    std::optional<std::uint64_t> effective;
  };
  const Row rows[] = {
      {Layer::Raw, "bounded_history", "last_8", "separate_store", 8},
      {Layer::Logical, "bounded_history", "last_8", "separate_store", 8},
      {Layer::Shadow, "bounded_history", "last_8", "separate_store", 8},
      {Layer::Bulk, "bounded_history", "last_8", "external_store", 8},
      {Layer::Internal, "latest_only", "latest", "separate_store", 1},
      {Layer::Ephemeral, "none", "none", "non_replayable", 0},
  };
  for (const Row& row : rows) {
    // Bounded-history layers get an effective limit of 8, Internal (latest only) gets 1 and
    // Ephemeral gets 0.
    const RetentionPolicyCore p = RetentionPolicyCore::for_route(row.layer);
    EXPECT_EQ(p.latest_replay_policy, row.latest);
    EXPECT_EQ(p.durability_class, "memory");
    EXPECT_EQ(p.replay_window, row.window);
    EXPECT_EQ(p.payload_retention_policy, row.payload);
    EXPECT_EQ(p.effective_history_limit(), row.effective);
  }
  // Positional fields are the history limit, the latest replay policy, then three texts. Without a
  // history limit, a bounded_history policy has no effective limit.
  RetentionPolicyCore bounded{std::nullopt, "bounded_history", "m", "w", "p"};
  EXPECT_EQ(bounded.effective_history_limit(), std::nullopt);
  bounded.history_limit = 3;
  EXPECT_EQ(bounded.effective_history_limit(), 3u);
  // The policy text is compared exactly: the capitalised name yields no limit even with 5 set.
  EXPECT_EQ((RetentionPolicyCore{5, "Bounded_history", "m", "w", "p"}.effective_history_limit()),
            std::nullopt);
}

TEST(PayloadIdentifier, FormatAndParse) {
  // An identifier is the route text, a colon, and the sequence zero-padded to twenty digits, the
  // width of UINT64_MAX. Parsing rejects a value past UINT64_MAX, another prefix and an unpadded
  // number.
  EXPECT_EQ(payload_identifier("a.b", 1), "a.b:00000000000000000001");
  EXPECT_EQ(payload_identifier("a", UINT64_MAX), "a:18446744073709551615");
  EXPECT_EQ(seq_of_payload_identifier("a", "a:18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(seq_of_payload_identifier("a", "a:18446744073709551616"), std::nullopt);
  EXPECT_EQ(seq_of_payload_identifier("a", "b:00000000000000000001"), std::nullopt);
  EXPECT_EQ(seq_of_payload_identifier("a", "a:1"), std::nullopt);
}

// ---- the graph state ------------------------------------------------------------

// An envelope as a control-loop tick makes one: stored as latest only, naming
// no stored body.
SharedEnvelope tick_envelope(const RouteRefCore& r, std::uint64_t seq) {
  // The payload names control-loop-N with zero length, so a test can plant a latest whose sequence
  // number no write produced.
  ClosedEnvelopeCore e{r, {"loop", ProducerKind::ControlLoop}};
  e.seq_source = seq;
  e.emitter = in_memory_emitter();
  e.payload = {"control-loop-" + std::to_string(seq), 0, "identity", ""};
  return seal(std::move(e));
}

// With the latest at UINT64_MAX the next sequence number would overflow, so direct_write throws
// InvariantFailure out of with(). The state then reports poisoned, and a later with() runs no
// callback and answers a Runtime error.
TEST(GraphPoisoning, SequenceAtMaximumPoisonsTheGraph) {
  auto state = make_graph_state();
  const RouteRefCore r = raw_route();
  ASSERT_TRUE(state
                  ->with([&](GraphCore& g) -> Status {
                    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
                    Probe::replace_latest(g, tick_envelope(r, last));
                    return {};
                  })
                  .ok());
  try {
    (void)state->with([&](GraphCore& g) -> Result<SharedEnvelope> {
      return g.direct_write(r, bytes("x"), producer("p"), std::nullopt);
    });
    FAIL() << "no invariant failure";
  } catch (const InvariantFailure& failure) {
    EXPECT_STREQ(failure.what(), "route sequence overflowed u64");
  }
  EXPECT_TRUE(state->poisoned());
  int runs = 0;
  const Status after = state->with([&](GraphCore&) -> Status {
    ++runs;
    return {};
  });
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, ErrorKind::Runtime);
  EXPECT_EQ(after.error().message, "graph mutex poisoned");
  EXPECT_EQ(runs, 0);
}

// The overflow is caught before anything changes: no body, history or audit event appears, and the
// planted latest keeps its sequence number.
TEST(GraphPoisoning, NothingIsStoredByTheOverflowingWrite) {
  GraphCore g;
  const RouteRefCore r = raw_route();
  Probe::replace_latest(g, tick_envelope(r, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_THROW((void)g.direct_write(r, bytes("x"), producer("p"), std::nullopt), InvariantFailure);
  const RouteSlot* slot = Probe::find_slot(g, r);
  EXPECT_TRUE(slot->bodies.empty());
  EXPECT_FALSE(slot->history.has_value());
  EXPECT_FALSE(slot->audit.has_value());
  EXPECT_EQ(slot->latest->seq, std::numeric_limits<std::uint64_t>::max());
}

// Flattens a route's audit trail to action, actor and sequence number; a route without a slot or
// audit trail gives an empty list.
std::vector<std::tuple<std::string, std::string, std::uint64_t>> audit_of(const GraphCore& g,
                                                                          const RouteRefCore& r) {
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> out;
  const RouteSlot* slot = Probe::find_slot(g, r);
  if (slot == nullptr || !slot->audit) return out;
  for (const AuditEventCore& e : *slot->audit) {
    out.emplace_back(e.action, e.actor, e.seq_source);
  }
  return out;
}

using Events = std::vector<std::tuple<std::string, std::string, std::uint64_t>>;

// Writes a(1), b(2), a(3): a's event moves to sequence 3 yet keeps its first place, and write
// events carry no detail.
TEST(WriteAudit, OneWriteEventPerProducerInFirstSeenOrder) {
  GraphCore g;
  const RouteRefCore r = raw_route();
  for (const char* who : {"a", "b", "a"}) g.direct_write(r, bytes(who), producer(who), {});
  EXPECT_EQ(audit_of(g, r), (Events{{"write", "a", 3}, {"write", "b", 2}}));
  const RouteSlot* slot = Probe::find_slot(g, r);
  EXPECT_FALSE(slot->audit->front().detail.has_value());
}

// Opening the latest twice adds one payload_open event, by actor reader, with the latest's
// sequence number and its payload identifier as detail.
TEST(WriteAudit, PayloadOpenIsOneEventNamingTheLatest) {
  GraphCore g;
  const RouteRefCore r = raw_route();
  g.direct_write(r, bytes("1"), producer("a"), {});
  const SharedEnvelope second = g.direct_write(r, bytes("2"), producer("a"), {});
  ASSERT_TRUE(g.open_latest(r).has_value());
  const auto opened = g.open_latest(r);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->payload.view(), "2");
  EXPECT_EQ(audit_of(g, r), (Events{{"write", "a", 2}, {"payload_open", "reader", 2}}));
  const OptionalText& detail = Probe::find_slot(g, r)->audit->back().detail;
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(*detail, second->payload_id());
}

// With a history limit of 2, two writes keep both producers' events, and the third write drops
// old's event, whose sequence 1 has left the history.
TEST(WriteAudit, ExpiredEventsLeaveAtTheNextEnforcementPoint) {
  GraphCore g;
  const RouteRefCore r = raw_route();
  g.configure_retention(r, {2, "bounded_history", "m", "w", "p"});
  g.direct_write(r, bytes("1"), producer("old"), {});
  g.direct_write(r, bytes("2"), producer("new"), {});
  EXPECT_EQ(audit_of(g, r), (Events{{"write", "old", 1}, {"write", "new", 2}}));
  // The history now starts at 2: old's event names a dropped envelope.
  g.direct_write(r, bytes("3"), producer("new"), {});
  EXPECT_EQ(audit_of(g, r), (Events{{"write", "new", 3}}));
}

// A none policy keeps no history. After three writes and a tick at sequence 10 replacing the
// latest, a's event for sequence 3 names nothing retained, yet it is kept and reported alongside
// the unretained payload.
TEST(WriteAudit, LoneExpiredEventStaysAndIsReported) {
  GraphCore g;
  const RouteRefCore r = raw_route();
  g.configure_retention(r, {std::nullopt, "none", "m", "none", "p"});
  for (int i = 0; i < 3; ++i) g.direct_write(r, bytes("x"), producer("a"), {});
  Probe::replace_latest(g, tick_envelope(r, 10));
  EXPECT_EQ(audit_of(g, r), (Events{{"write", "a", 3}}));
  const std::string display = r.display();
  EXPECT_EQ(g.retention_violations(),
            (std::vector<std::string>{
                // Sorted as plain texts: the payload message comes first.
                "payload " + display + ":00000000000000000003 is not retained by latest/history",
                display + " audit retained expired seq_source 3",
            }));
  // The next write numbers after the tick and is judged normally.
  const SharedEnvelope next = g.direct_write(r, bytes("y"), producer("a"), {});
  // The tick's sequence 10 plus one. a's event moves to 11 and its audit violation clears, while
  // the payload message for 3 remains.
  EXPECT_EQ(next->seq_source, 11u);
  EXPECT_EQ(audit_of(g, r), (Events{{"write", "a", 11}}));
  EXPECT_EQ(g.retention_violations(),
            (std::vector<std::string>{"payload " + display +
                                      ":00000000000000000003 is not retained by latest/history"}));
}

// Three writes under the raw default keep three history events; a latest_only policy allows 1, so
// the excess is reported.
TEST(Retention, ReplayBeyondLimitIsReported) {
  GraphCore g;
  const RouteRefCore r = raw_route();
  for (int i = 0; i < 3; ++i) g.direct_write(r, bytes("x"), producer("a"), {});
  // Bookkeeping only ever trims; a history longer than the policy must be planted.
  RouteSlot& slot = Probe::slot_for(g, r);
  slot.policy->latest_replay_policy = "latest_only";
  EXPECT_EQ(g.retention_violations(),
            std::vector<std::string>{r.display() + " replay retained 3 events beyond limit 1"});
}

// Writes 1 to 4, then a tick at 1 makes the next write reuse sequence number 2.
TEST(Retention, TickAfterWritesReusesSequenceNumbersWithoutLosingBodies) {
  GraphCore g;
  const RouteRefCore r = raw_route();
  for (int i = 0; i < 4; ++i) g.direct_write(r, bytes(std::to_string(i + 1)), producer("a"), {});
  Probe::replace_latest(g, tick_envelope(r, 1));
  const SharedEnvelope again = g.direct_write(r, bytes("second 2"), producer("a"), {});
  EXPECT_EQ(again->seq_source, 2u);
  // Two history entries now name identifier 2; the newer bytes answer for it.
  EXPECT_EQ(g.payload_by_id(again->payload_id()).view(), "second 2");
  EXPECT_EQ(g.retained_payload_count(r), 4u);
  EXPECT_EQ(g.retention_violations(), std::vector<std::string>{});
  for (int i = 0; i < 12; ++i) g.direct_write(r, bytes("z"), producer("a"), {});
  // Twelve more writes reach the raw default of eight retained bodies, and the slot holds exactly
  // that many.
  EXPECT_EQ(g.retained_payload_count(r), 8u);
  EXPECT_EQ(Probe::find_slot(g, r)->bodies.size(), 8u);
}

// Marks a route routed through its slot. write_single_if_unrouted then returns nullptr and leaves
// the slot without a latest and unregistered, while write still stores one envelope with sequence
// 1.
TEST(Routing, RoutedRoutesAreNotWrittenBySingleWrites) {
  GraphCore g;
  const RouteRefCore r = raw_route();
  EXPECT_TRUE(g.routed_routes().empty());
  Probe::slot_for(g, r).routed = true;
  EXPECT_EQ(g.routed_routes(), std::vector<RouteRefCore>{r});
  EXPECT_EQ(g.write_single_if_unrouted(r, bytes("x"), producer("a"), {}), nullptr);
  EXPECT_FALSE(Probe::find_slot(g, r)->latest.has_value());
  EXPECT_FALSE(Probe::find_slot(g, r)->registered());
  const auto written = g.write(r, bytes("x"), producer("a"), {});
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written.front()->seq_source, 1u);
}

// A stored envelope's identifier finds its body; once the identifier names no stored body, the
// inline bytes answer.
TEST(PayloadBytesFor, FallsBackToInlineBytes) {
  GraphCore g;
  const RouteRefCore r = raw_route();
  const SharedEnvelope stored = g.direct_write(r, bytes("body"), producer("a"), {});
  EXPECT_EQ(g.payload_bytes_for(*stored), "body");
  ClosedEnvelopeCore orphan = *stored;
  orphan.payload.payload_id = "elsewhere";
  orphan.payload.inline_bytes = "inline";
  EXPECT_EQ(g.payload_bytes_for(orphan), "inline");
}

// Slots are found through a small cache keyed by the address of a route's
// shared fields; every write must still reach the slot of its own route.
TEST(Slots, EveryRouteObjectReachesItsOwnSlot) {
  GraphCore g;
  const auto owner = [](int i) { return "dev" + std::to_string(i); };
  const auto seq_of = [&](const RouteRefCore& r) { return Probe::find_slot(g, r)->latest->seq; };
  // Many more routes than the cache holds, written round robin.
  std::vector<RouteRefCore> routes;
  // Forty routes with distinct owners are written three rounds each, so every route should end at
  // sequence 3 unless a cached entry sent a write to another route's slot.
  for (int i = 0; i < 40; ++i) {
    routes.push_back(route(Plane::Read, Layer::Raw, Variant::Payload, owner(i)));
  }
  for (int round = 0; round < 3; ++round) {
    for (const RouteRefCore& r : routes) g.direct_write(r, bytes("x"), producer("a"), {});
  }
  for (const RouteRefCore& r : routes) EXPECT_EQ(seq_of(r), 3u);
  // Equal routes made apart are one route.
  g.direct_write(route(Plane::Read, Layer::Raw, Variant::Payload, owner(7)), bytes("x"),
                 producer("a"), {});
  // A separately built equal route raised routes[7] to 4, so slots match routes by value, not by
  // object address.
  EXPECT_EQ(seq_of(routes[7]), 4u);
  // Short-lived route objects, whose memory the next may reuse, each reach
  // a fresh route of their own.
  for (int i = 100; i < 140; ++i) {
    g.direct_write(route(Plane::Read, Layer::Raw, Variant::Payload, owner(i)), bytes("x"),
                   producer("a"), {});
  }
  // Rebuilt routes find each of the forty slots at sequence 1, so no write landed on a stale
  // cached slot.
  for (int i = 100; i < 140; ++i) {
    EXPECT_EQ(seq_of(route(Plane::Read, Layer::Raw, Variant::Payload, owner(i))), 1u) << i;
  }
}

TEST(Query, LatestAnswersWithTheWrittenEnvelope) {
  GraphCore g;
  const RouteRefCore r = raw_route();
  // A route never written answers with a null envelope.
  EXPECT_EQ(std::get<LatestResult>(g.query(LatestRequest{r})).envelope, nullptr);
  const SharedEnvelope e = g.direct_write(r, bytes("x"), producer("a"), 7);
  // The route keeps a record of the write and seals it again when read.
  const SharedEnvelope read = std::get<LatestResult>(g.query(LatestRequest{r})).envelope;
  ASSERT_NE(read, nullptr);
  const auto fields = [](const ClosedEnvelopeCore& x) {
    // Compares every field the query's rebuilt envelope should share with the written one,
    // dereferencing the shared emitter, clock domain, credit class and capabilities.
    return std::tuple(x.route, x.producer, *x.emitter, x.seq_source, x.source_time_ms,
                      x.ingest_time_ms, *x.clock_domain, x.correlation_id.has_value(),
                      x.control_epoch, x.taints, x.payload_id(), x.payload.logical_length_bytes,
                      x.payload.codec_id, *x.credit_class, *x.capabilities);
  };
  EXPECT_EQ(fields(*read), fields(*e));
  // The tuple above holds only whether a correlation id exists; its value is compared here.
  EXPECT_EQ(*read->correlation_id, *e->correlation_id);
  // A route differing only in its Meta variant has no slot, so the variant separates slots.
  EXPECT_EQ(Probe::find_slot(g, route(Plane::Read, Layer::Raw, Variant::Meta)), nullptr);
}

}  // namespace
}  // namespace tarnwick
