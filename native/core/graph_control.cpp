// Control loops: installed copies advance their epoch with each tick and
// leave one request envelope as their route's latest.
#include <limits>

#include "core/graph_core.hpp"
#include "support/text.hpp"

namespace tarnwick {
namespace {

StaticText control_epoch_clock() {
  static const std::string clock = "control_epoch";
  return &clock;
}

StaticText control_credit_class() {
  static const std::string credit = "control";
  return &credit;
}

StaticTexts write_capabilities() {
  static const std::vector<std::string> write = {"write"};
  return &write;
}

std::string padded(std::string_view prefix, std::uint64_t value) {
  std::string out(prefix);
  append_zero_padded_20(out, value);
  return out;
}

}  // namespace

SharedEnvelope ControlLoopCore::tick() {
  // The guard names the epoch after this one, so both must fit.
  if (epoch >= std::numeric_limits<std::uint64_t>::max() - 1) {
    throw InvariantFailure("control loop epoch overflowed u64");
  }
  const std::uint64_t e = ++epoch;
  const std::uint64_t now_ms = wall_clock_unix_ms();
  ClosedEnvelopeCore envelope{
      .route = write_request,
      .producer = {name, ProducerKind::ControlLoop},
      .emitter = in_memory_emitter(),
      .seq_source = e,
      .source_time_ms = now_ms,
      .ingest_time_ms = now_ms,
      .clock_domain = control_epoch_clock(),
      .causality_id = padded(name + "#", e),
      .correlation_id = padded("control-epoch-", e),
      .trace_id = padded("trace:" + name + ":", e),
      .control_epoch = e,
      .taints = {{TaintDomain::Scheduling, "SCHED_GATED", name}},
      .guards = {{std::nullopt, NotBeforeEpoch{e + 1}}},
      .payload = {padded("control-loop-", e), 0, std::string(kIdentityCodec), std::string()},
      .credit_class = control_credit_class(),
      .capabilities = write_capabilities(),
  };
  return seal(std::move(envelope));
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
  const SharedEnvelope displaced = set_latest(slot, envelope, false);
  if (displaced) forget_unretained_envelope(slot, *displaced);
  return envelope;
}

}  // namespace tarnwick
