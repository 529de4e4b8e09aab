// Write bindings: the shape of a request/desired/reported/effective/ack route
// set, its registration, and the mirror of request writes onto the desired
// route.
#include "core/graph_core.hpp"

namespace tarnwick {
namespace {

bool same_thing(const RouteRefCore& a, const RouteRefCore& b) {
  return a.owner() == b.owner() && a.family() == b.family() && a.stream() == b.stream();
}

bool in_write_shadow(const RouteRefCore& route) {
  return route.plane() == Plane::Write && route.layer() == Layer::Shadow;
}

Error not_in_write_shadow(std::string_view role) {
  return Error::value(std::string(role) + " route must live under write.shadow");
}

// A shadow route of the set: under write.shadow, of its own variant (whose
// name is the role's), about the same thing as the request.
Status check_shadow_role(const RouteRefCore& route, Variant variant, const RouteRefCore& request) {
  const std::string role(enum_name(variant));
  if (!in_write_shadow(route)) return not_in_write_shadow(role);
  if (route.variant() != variant) {
    return Error::value(role + " route must use variant " + role);
  }
  if (!same_thing(route, request)) {
    return Error::value(role + " route must share owner/family/stream with the request route");
  }
  return {};
}

}  // namespace

Status check_binding_request_variant(const RouteRefCore& request) {
  if (request.variant() != Variant::Request) {
    return Error::value("request route must use Variant.Request");
  }
  return {};
}

Status WriteBindingCore::validate() const {
  if (request.plane() != Plane::Write || request.variant() != Variant::Request) {
    return Error::value("request route must live under the write plane with Variant::Request");
  }
  if (request.layer() == Layer::Shadow) {
    return Error::value("request route must not use the shadow layer");
  }
  if (auto s = check_shadow_role(desired, Variant::Desired, request); !s) return s;
  if (auto s = check_shadow_role(reported, Variant::Reported, request); !s) return s;
  if (auto s = check_shadow_role(effective, Variant::Effective, request); !s) return s;
  if (desired.schema() != request.schema() || effective.schema() != request.schema()) {
    return Error::value("desired and effective routes must share the request schema");
  }
  if (ack) {
    if (!in_write_shadow(*ack)) return not_in_write_shadow("ack");
    if (ack->variant() != Variant::Ack) return Error::value("ack route must use Variant::Ack");
  }
  return {};
}

void GraphCore::register_binding(const std::string& name, WriteBindingCore binding) {
  if (auto s = binding.validate(); !s) {
    throw InvariantFailure("invalid write binding: " + s.error().message);
  }
  RouteSlot& request = slot_for(binding.request);
  register_slot(request);
  RouteSlot& desired = slot_for(binding.desired);
  register_slot(desired);
  register_slot(slot_for(binding.reported));
  register_slot(slot_for(binding.effective));
  if (binding.ack) register_slot(slot_for(*binding.ack));
  request.binding = std::make_unique<WriteBindingCore>(binding);
  request.mirror = &desired;
  request.routed = true;
  // A binding replaced by name keeps mirroring through its request route.
  write_bindings_.insert_or_assign(name, std::move(binding));
}

void GraphCore::mirror_request(std::vector<SharedEnvelope>& out, RouteSlot& slot,
                               const ClosedEnvelopeCore& request, const SharedBytes& body) {
  ProducerRefCore reconciler{slot.display(), ProducerKind::Reconciler};
  // Not routed further: the desired route's own connections, mailbox and
  // binding do not apply to a mirror.
  out.push_back(direct_write(*slot.mirror, body, std::move(reconciler), request.control_epoch));
}

}  // namespace tarnwick
