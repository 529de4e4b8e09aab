// Control-loop ticks, materialisers and the fast writes, where Python
// cannot look: envelope fields without getters, shared bodies, routed routes.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph_core.hpp"
#include "graph_core_probe.hpp"

namespace tarnwick {
namespace {

using Probe = GraphCoreProbe;

// Builds a route on the imu device's accel signal with the given plane, layer, variant and stream,
// so tests can tell routes apart by stream name alone.
RouteRefCore make(Plane plane, Layer layer, Variant variant, std::string stream = "x") {
  return RouteRefCore::make({plane, layer, "imu"}, "accel", std::move(stream), variant,
                            {"imu.accel", 1})
      .value();
}

RouteRefCore raw(std::string stream) {
  return make(Plane::Read, Layer::Raw, Variant::Payload, std::move(stream));
}

// The write-plane logical request route on stream "x" that the control loops below tick into.
RouteRefCore request() { return make(Plane::Write, Layer::Logical, Variant::Request); }

SharedBytes bytes(std::string_view text) { return SharedBytes::copy_of(text); }

ProducerRefCore device() { return {"dev", ProducerKind::Device}; }

// Follows the slot of route r to its latest envelope and then to that envelope's stored body; only
// a missing body is checked, and it throws so the test fails instead of dereferencing null.
const SharedBytes& latest_body(const GraphCore& g, const RouteRefCore& r) {
  const RouteSlot* slot = Probe::find_slot(g, r);
  const SharedEnvelope latest = Probe::envelope_of(g, *slot, *slot->latest);
  const SharedBytes* body = Probe::stored_body(g, *slot, *latest);
  if (body == nullptr) throw std::runtime_error("no body");
  return *body;
}

// Two ticks make epoch 2, and t is that epoch zero-padded to twenty digits, the form every id
// below carries; the guard names epoch 3, the one after this tick.
TEST(ControlLoopTick, EnvelopeOfTheEpoch) {
  ControlLoopCore loop{"pump", {raw("a")}, request()};
  loop.tick();
  const SharedEnvelope e = loop.tick();
  const std::string t = "00000000000000000002";
  EXPECT_EQ(loop.epoch, 2u);
  EXPECT_EQ(e->route, request());
  EXPECT_EQ(e->producer, (ProducerRefCore{"pump", ProducerKind::ControlLoop}));
  EXPECT_EQ(*e->emitter, "runtime:in_memory");
  EXPECT_EQ(e->seq_source, 2u);
  EXPECT_EQ(e->source_time_ms, e->ingest_time_ms);
  EXPECT_GT(e->source_time_ms, 1'600'000'000'000u);
  EXPECT_EQ(*e->clock_domain, "control_epoch");
  EXPECT_EQ(e->causality_id, "pump#" + t);
  EXPECT_EQ(e->correlation_id, "control-epoch-" + t);
  EXPECT_EQ(e->trace_id, "trace:pump:" + t);
  EXPECT_EQ(e->control_epoch, 2u);
  EXPECT_EQ(e->taints,
            (std::vector<TaintMarkCore>{{TaintDomain::Scheduling, "SCHED_GATED", "pump"}}));
  EXPECT_EQ(e->guards, (std::vector<ScheduleGuardCore>{{std::nullopt, NotBeforeEpoch{3}}}));
  EXPECT_EQ(e->payload_id(), "control-loop-" + t);
  EXPECT_EQ(e->payload.logical_length_bytes, 0u);
  EXPECT_EQ(e->payload.codec_id, "identity");
  EXPECT_EQ(e->payload.inline_bytes, "");
  EXPECT_EQ(*e->credit_class, "control");
  EXPECT_EQ(*e->capabilities, std::vector<std::string>{"write"});
}

// Starting at max minus one, the tick is expected to throw and leave the epoch as it was, so the
// range check must come before the epoch is advanced.
TEST(ControlLoopTick, EpochAtTheEndOfItsRangeIsAnInvariantFailure) {
  ControlLoopCore loop{"pump", {}, request(), std::numeric_limits<std::uint64_t>::max() - 1};
  EXPECT_THROW((void)loop.tick(), InvariantFailure);
  EXPECT_EQ(loop.epoch, std::numeric_limits<std::uint64_t>::max() - 1);
}

// Ticking through the graph leaves the request route unregistered, with no history, audit or
// bodies, and a loop name the graph lacks gives a Key error.
TEST(ControlLoopTick, TouchesNoBookkeepingOfTheRoute) {
  GraphCore g;
  ASSERT_TRUE(g.install({"pump", {}, request()}).ok());
  ASSERT_TRUE(g.tick_control_loop("pump").ok());
  const RouteSlot* slot = Probe::find_slot(g, request());
  EXPECT_FALSE(slot->registered());
  EXPECT_FALSE(slot->history.has_value());
  EXPECT_FALSE(slot->audit.has_value());
  EXPECT_TRUE(slot->bodies.empty());
  const auto missing = g.tick_control_loop("other");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::Key);
}

// With an empty last argument the two slots hold the same buffer, seen by equal data pointers, and
// the target's latest envelope names the Python default producer rather than the device passed in.
TEST(SharedPayload, UntaintedPairStoresOneBuffer) {
  GraphCore g;
  const RouteRefCore a = raw("a"), b = raw("b");
  ASSERT_TRUE(g.register_materialize_bytes(a, b));
  ASSERT_TRUE(g.write_single_if_unrouted_and_materializer_drop(a, b, bytes("body"), device(), {}));
  EXPECT_EQ(latest_body(g, a).view().data(), latest_body(g, b).view().data());
  EXPECT_EQ(latest_body(g, b).view(), "body");
  EXPECT_EQ(Probe::find_slot(g, b)->latest->producer_of(), ProducerRefCore::python_default());
}

// With a last argument of 4 the target still carries the bytes, and its latest envelope has the
// same taints as the source's.
TEST(SharedPayload, TaintedPairStillCarriesTheBytes) {
  GraphCore g;
  const RouteRefCore a = raw("a"), b = raw("b");
  ASSERT_TRUE(g.register_materialize_bytes(a, b));
  ASSERT_TRUE(g.write_single_if_unrouted_and_materializer_drop(a, b, bytes("body"), device(), 4));
  EXPECT_EQ(latest_body(g, b).view(), "body");
  const RouteSlot* target = Probe::find_slot(g, b);
  // The inherited taints replace the stored copies too, history included.
  const RouteSlot* source = Probe::find_slot(g, a);
  EXPECT_EQ(Probe::envelope_of(g, *target, *target->latest)->taints,
            Probe::envelope_of(g, *source, *source->latest)->taints);
  // The latest entry and the newest history entry share one sealed envelope, so replacing the
  // taints reached both.
  ASSERT_NE(target->latest->sealed, nullptr);
  EXPECT_EQ(target->history->back().sealed, target->latest->sealed);
}

// Once the source is marked routed, every fast write refuses, by false or an empty list, even
// through a profile compiled after the mark, and neither slot gets a latest envelope or a body.
TEST(FastWrites, RoutedRoutesGetNothing) {
  GraphCore g;
  const RouteRefCore a = raw("a"), b = raw("b");
  ASSERT_TRUE(g.register_materialize_bytes(a, b));
  Probe::slot_for(g, a).routed = true;
  const auto profile = g.compile_no_lineage_materializer_drop_profile(a, b);
  ASSERT_TRUE(profile.ok());
  EXPECT_FALSE(g.write_single_if_unrouted_drop(a, bytes("x"), device(), {}));
  EXPECT_FALSE(g.write_single_if_unrouted_and_materializer_drop(a, b, bytes("x"), device(), {}));
  EXPECT_FALSE(g.write_single_if_unrouted_known_materializer_drop(a, b, bytes("x"), device(), {}));
  EXPECT_TRUE(g.write_single_if_unrouted_with_materializers(a, bytes("x"), device(), {}).empty());
  EXPECT_FALSE(g.write_single_if_unrouted_with_materializers_drop(a, bytes("x"), device(), {}));
  EXPECT_FALSE(g.write_with_materializer_drop_profile(profile.value(), bytes("x")));
  EXPECT_FALSE(Probe::find_slot(g, a)->latest.has_value());
  EXPECT_FALSE(Probe::find_slot(g, b)->latest.has_value());
  EXPECT_TRUE(Probe::find_slot(g, a)->bodies.empty());
}

// A slot made only by the probe and marked routed stays unregistered after the refused write.
TEST(FastWrites, RoutedFreshRouteIsNotRegistered) {
  GraphCore g;
  const RouteRefCore a = raw("a");
  Probe::slot_for(g, a).routed = true;
  EXPECT_FALSE(g.write_single_if_unrouted_drop(a, bytes("x"), device(), {}));
  EXPECT_FALSE(Probe::find_slot(g, a)->registered());
}

// Twenty writes leave seq 20 while history and bodies stop at eight entries, the audit keeps only
// the newest write, and retention reports no violation.
TEST(FastWrites, DropWriteKeepsTheBookkeepingOfAWrite) {
  GraphCore g;
  const RouteRefCore a = raw("a");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(g.write_single_if_unrouted_drop(a, bytes(std::to_string(i)), device(), {}));
  }
  const RouteSlot* slot = Probe::find_slot(g, a);
  EXPECT_EQ(slot->latest->seq, 20u);
  EXPECT_EQ(slot->history->size(), 8u);
  EXPECT_EQ(slot->bodies.size(), 8u);
  ASSERT_TRUE(slot->audit.has_value());
  EXPECT_EQ(slot->audit->size(), 1u);
  EXPECT_EQ(slot->audit->front().seq_source, 20u);
  EXPECT_EQ(g.retention_violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick
