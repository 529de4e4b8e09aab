/*
 * Answers the graph's read-only queries. query passes each request alternative through std::visit
 * to a handler that reads the slots, connection edges and mailboxes without changing them. Catalog
 * lists registered routes in display order. Topology and validation walk connection_edges_ and
 * sort their output, so results follow display text rather than the order in which connections
 * were made. Latest and replay turn kept records into envelopes through envelope_of, and a route
 * without a slot gives an empty result rather than an error.
 */
#include "core/graph_query.hpp"

#include <algorithm>

#include "core/graph_core.hpp"

namespace tarnwick {
namespace {

// Merges the lambdas handed to query into one visitor whose operator() overloads cover every
// request type, so std::visit can dispatch on the variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

using DisplayPair = std::pair<std::string, std::string>;

}  // namespace

CatalogResult GraphCore::catalog() const {
  CatalogResult result;
  for (const RouteSlot* slot : registered_by_display()) result.routes.push_back(*slot->route);
  return result;
}

TopologyResult GraphCore::topology() const {
  TopologyResult result;
  result.edges.reserve(connection_edges_.size());
  for (const auto& [source, sink] : connection_edges_) {
    result.edges.emplace_back(source->display(), sink->display());
  }
  // Edges sort as (source, sink) text pairs: by source display first, then by sink display, not by
  // connection order.
  std::stable_sort(result.edges.begin(), result.edges.end());
  return result;
}

ReplayResult GraphCore::replay(const RouteRefCore& route) const {
  ReplayResult result;
  const RouteSlot* slot = find_slot(route);
  // A route with no slot, or with no history, replays nothing. Otherwise every history record
  // becomes an envelope in history order.
  if (slot != nullptr && slot->history) {
    result.envelopes.reserve(slot->history->size());
    for (const KeptEnvelope& kept : *slot->history) {
      result.envelopes.push_back(envelope_of(*slot, kept));
    }
  }
  return result;
}

ValidateResult GraphCore::validate_graph() const {
  std::vector<std::pair<DisplayPair, std::string>> mismatches;
  for (const auto& [source, sink] : connection_edges_) {
    // Only edges whose two ends carry different schemas are reported. Equal schemas pass silently.
    if (source->route->schema() == sink->route->schema()) continue;
    mismatches.push_back({{source->display(), sink->display()},
                          "Schema mismatch: " + source->display() + " -> " + sink->display()});
  }
  // Sorting on the display pair rather than on the message groups mismatches by source and then
  // sink. Mailbox problems are sorted separately and are appended after every mailbox mismatch.
  std::stable_sort(mismatches.begin(), mismatches.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  ValidateResult result;
  for (auto& [key, message] : mismatches) result.problems.push_back(std::move(message));
  std::vector<std::string> mailbox_problems;
  for (const auto& [name, mailbox] : mailboxes_) {
    // MailboxDescriptorCore::make refuses zero, but register_mailbox does not check the descriptor
    // again, so a zero capacity can still reach a mailbox here.
    if (mailbox.descriptor.capacity == 0) {
      mailbox_problems.push_back("Mailbox " + name + " must declare positive capacity");
    }
  }
  std::stable_sort(mailbox_problems.begin(), mailbox_problems.end());
  for (auto& message : mailbox_problems) result.problems.push_back(std::move(message));
  return result;
}

QueryResultCore GraphCore::query(const QueryRequestCore& request) const {
  return std::visit(Overloaded{
                        [&](const CatalogRequest&) -> QueryResultCore { return catalog(); },
                        [&](const DescribeRequest& r) -> QueryResultCore {
                          return DescribeResult{describe_port(r.route)};
                        },
                        [&](const LatestRequest& r) -> QueryResultCore {
                          const RouteSlot* slot = find_slot(r.route);
                          // A missing slot and a slot without a latest record both give a
                          // LatestResult with a null envelope.
                          if (slot == nullptr || !slot->latest) return LatestResult{};
                          return LatestResult{envelope_of(*slot, *slot->latest)};
                        },
                        [&](const TopologyRequest&) -> QueryResultCore { return topology(); },
                        [&](const ReplayRequest& r) -> QueryResultCore { return replay(r.route); },
                        [&](const ValidateRequest&) -> QueryResultCore { return validate_graph(); },
                    },
                    request);
}

}  // namespace tarnwick
