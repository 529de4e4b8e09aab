// What the native tests reach inside a graph: slots and the write path's
// own steps, which callers of GraphCore never see.
#pragma once

#include "core/graph_core.hpp"

namespace tarnwick {

struct GraphCoreProbe {
  static RouteSlot* find_slot(GraphCore& g, const RouteRefCore& route) {
    return g.find_slot(route);
  }
  static const RouteSlot* find_slot(const GraphCore& g, const RouteRefCore& route) {
    return g.find_slot(route);
  }
  static RouteSlot& slot_for(GraphCore& g, const RouteRefCore& route) { return g.slot_for(route); }
  static SharedEnvelope envelope_of(const GraphCore& g, const RouteSlot& slot,
                                    const KeptEnvelope& kept) {
    return g.envelope_of(slot, kept);
  }
  static const SharedBytes* stored_body(const GraphCore& g, const RouteSlot& slot,
                                        const ClosedEnvelopeCore& envelope) {
    return g.stored_body(slot, envelope);
  }
  static void replace_latest(GraphCore& g, SharedEnvelope envelope) {
    g.replace_latest(std::move(envelope));
  }
};

}  // namespace tarnwick
