// Requests and results of the graph's one read-only query entry point. A
// result owns what it holds and stays valid after the graph mutex is released.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/envelope.hpp"
#include "core/port_descriptor.hpp"
#include "core/route.hpp"

namespace tarnwick {

struct CatalogRequest {};
struct DescribeRequest {
  RouteRefCore route;
};
struct LatestRequest {
  RouteRefCore route;
};
struct TopologyRequest {};
struct ReplayRequest {
  RouteRefCore route;
};
struct ValidateRequest {};

using QueryRequestCore = std::variant<CatalogRequest, DescribeRequest, LatestRequest,
                                      TopologyRequest, ReplayRequest, ValidateRequest>;

struct CatalogResult {
  std::vector<RouteRefCore> routes;  // by display text
};
struct DescribeResult {
  PortDescriptorCore descriptor;
};
struct LatestResult {
  SharedEnvelope envelope;  // null: the route has no latest envelope
};
struct TopologyResult {
  std::vector<std::pair<std::string, std::string>> edges;  // (source, sink) display texts
};
struct ReplayResult {
  std::vector<SharedEnvelope> envelopes;  // oldest first
};
struct ValidateResult {
  std::vector<std::string> problems;  // empty: the graph is valid
};

using QueryResultCore = std::variant<CatalogResult, DescribeResult, LatestResult, TopologyResult,
                                     ReplayResult, ValidateResult>;

}  // namespace tarnwick
