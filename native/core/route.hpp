// Route identity: the classifying enumerations, namespaces, schemas and the
// seven-part route record with its validity rules, display text and hash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/enum_table.hpp"
#include "support/result.hpp"

namespace tarnwick {

// Enumerators and their entries are laid out several to a line, as tables.
// clang-format off
enum class Plane : std::uint8_t { Read, Write, State, Query, Debug };
enum class Layer : std::uint8_t { Raw, Logical, Shadow, Bulk, Internal, Ephemeral };
enum class Variant : std::uint8_t {
  Meta, Payload, Request, Desired, Reported, Effective, Ack, State, QueryRequest,
  QueryResponse, Event, Health,
};

template <>
struct EnumTraits<Plane> {
  static constexpr const char* class_name = "Plane";
  static constexpr bool has_repr = true;
  static constexpr std::array<EnumEntry, 5> entries{{
      {0, "Read", "read"}, {1, "Write", "write"}, {2, "State", "state"},
      {3, "Query", "query"}, {4, "Debug", "debug"},
  }};
};

template <>
struct EnumTraits<Layer> {
  static constexpr const char* class_name = "Layer";
  static constexpr bool has_repr = true;
  static constexpr std::array<EnumEntry, 6> entries{{
      {0, "Raw", "raw"}, {1, "Logical", "logical"}, {2, "Shadow", "shadow"},
      {3, "Bulk", "bulk"}, {4, "Internal", "internal"}, {5, "Ephemeral", "ephemeral"},
  }};
};

template <>
struct EnumTraits<Variant> {
  static constexpr const char* class_name = "Variant";
  static constexpr bool has_repr = true;
  static constexpr std::array<EnumEntry, 12> entries{{
      {0, "Meta", "meta"}, {1, "Payload", "payload"}, {2, "Request", "request"},
      {3, "Desired", "desired"}, {4, "Reported", "reported"}, {5, "Effective", "effective"},
      {6, "Ack", "ack"}, {7, "State", "state"}, {8, "QueryRequest", "query_request"},
      {9, "QueryResponse", "query_response"}, {10, "Event", "event"},
      {11, "Health", "health"},
  }};
};
// clang-format on

struct NamespaceRefCore {
  Plane plane;
  Layer layer;
  std::string owner;

  bool operator==(const NamespaceRefCore&) const = default;
};

struct SchemaRefCore {
  std::string schema_id;
  std::uint32_t version;

  bool operator==(const SchemaRefCore&) const = default;
};

// Invariant: satisfies the validity rules (only `make` builds one from parts).
// The fields are immutable and shared by every copy: envelopes, slots and
// Python objects all carry the route, and copying it is one count.
class RouteRefCore {
 public:
  // Checks family, stream and the plane/layer/variant rules, in that order.
  static Result<RouteRefCore> make(NamespaceRefCore ns, std::string family, std::string stream,
                                   Variant variant, SchemaRefCore schema);

  const NamespaceRefCore& ns() const { return fields_->ns; }
  Plane plane() const { return fields_->ns.plane; }
  Layer layer() const { return fields_->ns.layer; }
  const std::string& owner() const { return fields_->ns.owner; }
  const std::string& family() const { return fields_->family; }
  const std::string& stream() const { return fields_->stream; }
  Variant variant() const { return fields_->variant; }
  const SchemaRefCore& schema() const { return fields_->schema; }

  // "{plane}.{layer}.{owner}.{family}.{stream}.{variant}.v{version}", made
  // once with the route: every write's payload identifier starts with it.
  const std::string& display() const { return fields_->display; }

  // The process-stable SipHash-1-3 route hash, already mapped off -1.
  std::int64_t stable_hash() const { return hash_; }

  // The address of the shared fields: the same for every copy of one route
  // (equal routes made apart have different ones), and never reused while
  // any copy lives.
  const void* identity() const { return fields_.get(); }

  // Asks for the shared fields' cache line, and for the count just before
  // them that every copy of the route changes: for writing, since once the
  // process has a second thread the change is a locked instruction, which
  // waits for a cold line with everything after it held back.
  void prefetch() const {
    const char* fields = static_cast<const char*>(identity());
    __builtin_prefetch(fields - 1, 1);
    __builtin_prefetch(fields);
  }

  bool operator==(const RouteRefCore& o) const {
    if (fields_ == o.fields_) return true;
    if (hash_ != o.hash_) return false;
    const Fields& a = *fields_;
    const Fields& b = *o.fields_;
    return a.variant == b.variant && a.ns == b.ns && a.family == b.family && a.stream == b.stream &&
           a.schema == b.schema;
  }

 private:
  struct Fields {
    NamespaceRefCore ns;
    std::string family;
    std::string stream;
    Variant variant;
    SchemaRefCore schema;
    std::string display;
  };

  RouteRefCore(std::shared_ptr<const Fields> fields, std::int64_t hash)
      : fields_(std::move(fields)), hash_(hash) {}
  std::shared_ptr<const Fields> fields_;
  // Kept beside the pointer, so that hashing and telling routes apart
  // mostly need not reach the fields.
  std::int64_t hash_;
};

// The plane/layer/variant rules alone.
Status check_route_rules(Plane plane, Layer layer, Variant variant);

}  // namespace tarnwick

template <>
struct std::hash<tarnwick::RouteRefCore> {
  std::size_t operator()(const tarnwick::RouteRefCore& r) const noexcept {
    return static_cast<std::size_t>(r.stable_hash());
  }
};
