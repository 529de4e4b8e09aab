/*
 * Builds validated route references. make checks the family and stream texts, then the
 * plane/layer/variant rules, and only then computes the hash and the display text. These are
 * stored once with the fields in one immutable shared block. plane_admits gives each plane its
 * allowed variants, and check_route_rules adds the shadow-layer limits on top of that.
 */
#include "core/route.hpp"

#include "support/siphash.hpp"
#include "support/text.hpp"

namespace tarnwick {
namespace {

// Each plane has a fixed set of admitted variants. The State plane admits only the State variant,
// so a State plane route with the Event variant is refused.
bool plane_admits(Plane plane, Variant v) {
  switch (plane) {
    case Plane::Read:
      return v == Variant::Meta || v == Variant::Payload || v == Variant::State ||
             v == Variant::Event || v == Variant::Health;
    case Plane::Write:
      return v == Variant::Request || v == Variant::Desired || v == Variant::Reported ||
             v == Variant::Effective || v == Variant::Ack;
    case Plane::State:
      return v == Variant::State;
    case Plane::Query:
      return v == Variant::QueryRequest || v == Variant::QueryResponse;
    case Plane::Debug:
      return v == Variant::Meta || v == Variant::Event || v == Variant::Health;
  }
  // Reached only with a Plane value outside the five enumerators, which admits nothing.
  return false;
}

std::int64_t route_hash(const NamespaceRefCore& ns, const std::string& family,
                        const std::string& stream, Variant variant, const SchemaRefCore& schema) {
  SipHasher13 h;
  h.write_u64_le(static_cast<std::uint64_t>(ns.plane));
  h.write_u64_le(static_cast<std::uint64_t>(ns.layer));
  h.write(ns.owner);
  // The 0xFF byte after each text keeps field boundaries in the hash, so owner "ab" with family
  // "c" feeds different bytes than owner "a" with family "bc".
  h.write_u8(0xFF);
  h.write(family);
  h.write_u8(0xFF);
  h.write(stream);
  h.write_u8(0xFF);
  h.write_u64_le(static_cast<std::uint64_t>(variant));
  h.write(schema.schema_id);
  h.write_u8(0xFF);
  h.write_u32_le(schema.version);
  const auto signed_hash = static_cast<std::int64_t>(h.finish());
  return signed_hash == -1 ? -2 : signed_hash;  // the interpreter reserves -1
}

std::string display_of(const NamespaceRefCore& ns, const std::string& family,
                       const std::string& stream, Variant variant, const SchemaRefCore& schema) {
  std::string out;
  out.reserve(ns.owner.size() + family.size() + stream.size() + 40);
  out.append(enum_name(ns.plane)).push_back('.');
  out.append(enum_name(ns.layer)).push_back('.');
  out.append(ns.owner).push_back('.');
  out.append(family).push_back('.');
  out.append(stream).push_back('.');
  out.append(enum_name(variant)).append(".v");
  out.append(std::to_string(schema.version));
  return out;
}

}  // namespace

Status check_route_rules(Plane plane, Layer layer, Variant variant) {
  if (!plane_admits(plane, variant)) {
    return Error::value("variant " + std::string(enum_name(variant)) + " is not valid for plane " +
                        std::string(enum_name(plane)));
  }
  // This is the only check that refuses Write with Request on Shadow, since the next check passes
  // every Write plane route.
  if (plane == Plane::Write && variant == Variant::Request && layer == Layer::Shadow) {
    return Error::value("write request routes must not use the shadow layer");
  }
  // Together with the check above, Shadow is allowed only under Write and only for variants other
  // than Request.
  if (plane != Plane::Write && layer == Layer::Shadow) {
    return Error::value("shadow routes are only valid under the write plane");
  }
  return {};
}

Result<RouteRefCore> RouteRefCore::make(NamespaceRefCore ns, std::string family, std::string stream,
                                        Variant variant, SchemaRefCore schema) {
  if (auto s = validate_nonblank_text("family", family); !s) return s.error();
  if (auto s = validate_nonblank_text("stream", stream); !s) return s.error();
  if (auto s = check_route_rules(ns.plane, ns.layer, variant); !s) return s.error();
  // The hash and display are made only after every check passes, so a refused route does no
  // hashing.
  const std::int64_t hash = route_hash(ns, family, stream, variant, schema);
  std::string display = display_of(ns, family, stream, variant, schema);
  // Every copy shares this block, while equal routes made by separate calls get separate blocks
  // and so separate identities.
  return RouteRefCore(
      std::make_shared<const Fields>(Fields{std::move(ns), std::move(family), std::move(stream),
                                            variant, std::move(schema), std::move(display)}),
      hash);
}

}  // namespace tarnwick
