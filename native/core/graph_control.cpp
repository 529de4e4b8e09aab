// Control loops: installed copies advance their epoch with each tick and
// leave one request envelope as their route's latest.
#include <limits>

#include "core/graph_core.hpp"
#include "support/text.hpp"

namespace tarnwick {
namespace {

std::string padded(std::string_view prefix, std::uint64_t value) {
  std::string out(prefix);
  append_zero_padded_20(out, value);
  return out;
}

}  // namespace

EnvelopeStamp EnvelopeStamp::for_control_tick() {
  static const std::string clock = "control_epoch";
  static const std::string credit = "control";
  static const std::vector<std::string> write = {"write"};
  return {&clock, &credit, &write};
}

SharedEnvelope ControlLoopCore::tick() {
  // The guard names the epoch after this one, so both must fit.
  if (epoch >= std::numeric_limits<std::uint64_t>::max() - 1) {
    throw InvariantFailure("control loop epoch overflowed u64");
  }
  const std::uint64_t e = ++epoch;
  const std::uint64_t now_ms = wall_clock_unix_ms();
  // Filled field by field: GCC 12 misreads the initializer lists of an
  // aggregate temporary here as uninitialised strings.
  auto envelope = make_envelope(write_request);
  envelope->producer = ProducerRefCore{name, ProducerKind::ControlLoop};
  envelope->emitter = in_memory_emitter();
  envelope->seq_source = e;
  envelope->source_time_ms = now_ms;
  envelope->ingest_time_ms = now_ms;
  const EnvelopeStamp stamp = EnvelopeStamp::for_control_tick();
  envelope->clock_domain = stamp.clock_domain;
  envelope->causality_id = padded(name + "#", e);
  envelope->correlation_id = padded("control-epoch-", e);
  envelope->trace_id = padded("trace:" + name + ":", e);
  envelope->control_epoch = e;
  envelope->taints.push_back(TaintMarkCore{TaintDomain::Scheduling, "SCHED_GATED", name});
  envelope->guards.push_back(ScheduleGuardCore{std::nullopt, NotBeforeEpoch{e + 1}});
  envelope->payload.payload_id = padded("control-loop-", e);
  envelope->payload.codec_id = std::string(kIdentityCodec);
  envelope->credit_class = stamp.credit_class;
  envelope->capabilities = stamp.capabilities;
  return envelope;
}

Status GraphCore::install(ControlLoopCore loop) {
  if (control_loops_.contains(loop.name)) {
    return Error::value("control loop " + debug_quote(loop.name) + " is already installed");
  }
  std::string name = loop.name;
  control_loops_.emplace(std::move(name), std::move(loop));
  return {};
}

Result<SharedEnvelope> GraphCore::tick_control_loop(std::string_view name) {
  const auto it = control_loops_.find(name);
  if (it == control_loops_.end()) return Error::key("unknown control loop");
  SharedEnvelope envelope = it->second.tick();
  // Not a write: no registration, history, audit, retention or routing. The
  // displaced latest is still judged, or a route that keeps no history would
  // keep its body for ever.
  RouteSlot& slot = slot_for(envelope->route);
  note_stored(slot, KeptEnvelope::of(envelope), SharedBytes());
  const auto displaced = set_latest(slot, KeptEnvelope::of(envelope), false);
  if (displaced) forget_unretained_envelope(slot, *displaced);
  return envelope;
}

}  // namespace tarnwick
