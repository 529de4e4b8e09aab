/*
 * Derives a route's port metadata and envelope stamp from the route's plane and layer alone. Small
 * helpers each map plane and layer to one field, testing cases in order so that the first match
 * wins. EnvelopeStamp::for_route and PortDescriptorCore::for_route both draw on the same helpers,
 * so a route's stamp and its descriptor agree on clock domain, credit class and read capabilities.
 * EnvelopeStamp::matching accepts caller-given stamp texts only when they equal one of two known
 * stamps.
 */
#include "core/port_descriptor.hpp"

namespace tarnwick {
namespace {

// First match wins.
ProducerKind producer_kind_for(Plane p, Layer l) {
  // The Internal layer is tested before any plane, so a Query route on the Internal layer yields
  // Mailbox, not QueryService.
  if (l == Layer::Internal) return ProducerKind::Mailbox;
  if (p == Plane::Query || p == Plane::Debug) return ProducerKind::QueryService;
  if (p == Plane::Read && l == Layer::Raw) return ProducerKind::Device;
  if (p == Plane::Write && l == Layer::Shadow) return ProducerKind::Reconciler;
  return ProducerKind::Application;
}

// Every layer other than Internal and Bulk falls through to "lazy".
const char* payload_open_policy_for(Layer l) {
  if (l == Layer::Internal) return "owner_only";
  if (l == Layer::Bulk) return "lazy_external";
  return "lazy";
}

// The texts are function-local statics, so the returned pointers stay valid for the rest of the
// run. The layer is tested before the plane: a Write route on the Ephemeral layer gets
// "ephemeral", not "control_epoch".
StaticText clock_domain_for(Plane p, Layer l) {
  static const std::string ephemeral = "ephemeral", control_epoch = "control_epoch",
                           monotonic = "monotonic";
  if (l == Layer::Ephemeral) return &ephemeral;
  return p == Plane::Write ? &control_epoch : &monotonic;
}

// Bulk is tested before the plane: a Write route on the Bulk layer gets "bulk_payload", not
// "control".
StaticText credit_class_for(Plane p, Layer l) {
  static const std::string bulk_payload = "bulk_payload", control = "control",
                           default_class = "default";
  if (l == Layer::Bulk) return &bulk_payload;
  return p == Plane::Write ? &control : &default_class;
}

// A single static vector, so every stamp built here points at the same capabilities object.
StaticTexts read_capabilities() {
  static const std::vector<std::string> read = {"read"};
  return &read;
}

// Bulk is tested before Ephemeral; every other layer gets "separate_store".
const char* payload_retention_for(Layer l) {
  if (l == Layer::Bulk) return "external_store";
  if (l == Layer::Ephemeral) return "non_replayable";
  return "separate_store";
}

}  // namespace

EnvelopeStamp EnvelopeStamp::for_route(const RouteRefCore& route) {
  return {clock_domain_for(route.plane(), route.layer()),
          credit_class_for(route.plane(), route.layer()), read_capabilities()};
}

Result<EnvelopeStamp> EnvelopeStamp::matching(const RouteRefCore& route,
                                              std::string_view clock_domain,
                                              std::string_view credit_class,
                                              const std::vector<std::string>& capabilities) {
  // The route's own stamp is tried before the control-tick stamp. Capabilities are compared as
  // whole vectors, so their order and any duplicates must match. The stamp returned holds the
  // candidate's static texts, not the caller's.
  for (const EnvelopeStamp& stamp : {for_route(route), for_control_tick()}) {
    if (*stamp.clock_domain == clock_domain && *stamp.credit_class == credit_class &&
        *stamp.capabilities == capabilities) {
      return stamp;
    }
  }
  // Reached only when neither candidate matches all three texts at once.
  return Error::value(
      "clock_domain, credit_class and capabilities must be those of the route or of a control "
      "loop tick");
}

// Plane and layer are read once and turned into flags, which then pick the alternative text for
// each field below.
PortDescriptorCore PortDescriptorCore::for_route(const RouteRefCore& route) {
  const Plane p = route.plane();
  const Layer l = route.layer();
  const bool write = p == Plane::Write;
  const bool bulk = l == Layer::Bulk;
  const bool ephemeral = l == Layer::Ephemeral;
  // Built once and used both as the single alias and in the human description.
  std::string display = route.display();
  return PortDescriptorCore{
      .identity =
          {
              .route = route,
              .ns = route.ns(),
              .owner = route.owner(),
              .producer_kind = producer_kind_for(p, l),
              .runtime = "in_memory",
              .family = route.family(),
              .aliases = {display},
              .human_description = "Tarnwick port for " + display,
              .variant = route.variant(),
          },
      .schema =
          {
              .schema_id = route.schema().schema_id,
              .schema_version = route.schema().version,
              .encoding = "structured",
              .codec_id = "identity",
              .type_name = route.schema().schema_id,
              .payload_open_policy = payload_open_policy_for(l),
          },
      .time =
          {
              .clock_domain = *clock_domain_for(p, l),
              .timestamp_source = write ? "control_epoch_or_ingest" : "ingest",
              .watermark_policy = bulk ? "recommended" : "none",
              .late_data_policy = write ? "allowed" : "optional",
              .expiry_policy = ephemeral ? "ttl_required" : "retain_latest",
              .timestamps_required = true,
          },
      .ordering = {{"unpartitioned", "route_local", "none", "none", "opaque"}},
      .flow = {{"propagate", *credit_class_for(p, l), "none", "inline", "reject_write"}},
      .retention =
          {
              .latest_replay_policy = ephemeral ? "none" : "latest_only",
              .durability_class = "memory",
              .replay_window = "none",
              .payload_retention_policy = payload_retention_for(l),
          },
      .security =
          {
              .read_capabilities = *read_capabilities(),
              .write_capabilities = {"write"},
              .open_capabilities = {"payload_open"},
              .encryption = "none",
              .integrity = "best_effort",
          },
      .visibility = {.visibility = "private",
                     .readers = "owner",
                     .writers = "owner",
                     .exported = false},
      .environment =
          {
              .scope = "process",
              .storage_tiers = bulk ? std::vector<std::string>{"memory", "bulk_link"}
                                    : std::vector<std::string>{"memory"},
              .platform = "generic",
              .profile = "standard",
              .tenant = ephemeral ? std::optional<std::string>(route.owner()) : std::nullopt,
          },
      .debug_enabled = true,
      .contract_flags = {true, true, !bulk, true},
  };
}

}  // namespace tarnwick
