// Small reference values carried by routes and envelopes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/route.hpp"

namespace tarnwick {

// Enumerators and their entries are laid out several to a line, as tables.
// clang-format off
enum class ProducerKind : std::uint8_t {
  Device, FirmwareAgent, Transform, ControlLoop, Mailbox, QueryService, Application, Bridge,
  Reconciler, LifecycleService,
};

template <>
struct EnumTraits<ProducerKind> {
  static constexpr const char* class_name = "ProducerKind";
  static constexpr bool has_repr = true;
  static constexpr std::array<EnumEntry, 10> entries{{
      {0, "Device", "device"}, {1, "FirmwareAgent", "firmware_agent"},
      {2, "Transform", "transform"}, {3, "ControlLoop", "control_loop"},
      {4, "Mailbox", "mailbox"}, {5, "QueryService", "query_service"},
      {6, "Application", "application"}, {7, "Bridge", "bridge"},
      {8, "Reconciler", "reconciler"}, {9, "LifecycleService", "lifecycle_service"},
  }};
};

enum class TaintDomain : std::uint8_t {
  Time, Order, Delivery, Determinism, Scheduling, Trust, Coherence,
};

template <>
struct EnumTraits<TaintDomain> {
  static constexpr const char* class_name = "TaintDomain";
  static constexpr bool has_repr = false;  // shows the interpreter's default repr
  static constexpr std::array<EnumEntry, 7> entries{{
      {0, "Time", "time"}, {1, "Order", "order"}, {2, "Delivery", "delivery"},
      {3, "Determinism", "determinism"}, {4, "Scheduling", "scheduling"},
      {5, "Trust", "trust"}, {6, "Coherence", "coherence"},
  }};
};
// clang-format on

struct ProducerRefCore {
  std::string producer_id;
  ProducerKind kind;

  // The producer of every write that names none; one for the process, so
  // that writes pass it on without making it.
  static const ProducerRefCore& python_default() {
    static const ProducerRefCore producer{"python", ProducerKind::Application};
    return producer;
  }
  bool operator==(const ProducerRefCore&) const = default;
};

struct RuntimeRefCore {
  std::string runtime_id;
  bool operator==(const RuntimeRefCore&) const = default;
};

struct ClockDomainRefCore {
  std::string clock_domain_id;
  bool operator==(const ClockDomainRefCore&) const = default;
};

struct TaintMarkCore {
  TaintDomain domain;
  std::string value_id;
  std::string origin_id;
  bool operator==(const TaintMarkCore&) const = default;
};

// A taint mark whose texts live elsewhere, for as long as it is used.
struct TaintView {
  TaintDomain domain;
  std::string_view value_id;
  std::string_view origin_id;
  TaintView(TaintDomain d, std::string_view value, std::string_view origin)
      : domain(d), value_id(value), origin_id(origin) {}
  explicit TaintView(const TaintMarkCore& t)
      : domain(t.domain), value_id(t.value_id), origin_id(t.origin_id) {}
  bool operator==(const TaintView&) const = default;
  // A mark of its own, with copies of the texts.
  explicit operator TaintMarkCore() const {
    return {domain, std::string(value_id), std::string(origin_id)};
  }
};

struct WaitForAck {
  RouteRefCore route;
  bool operator==(const WaitForAck&) const = default;
};

struct NotBeforeEpoch {
  std::uint64_t epoch;
  bool operator==(const NotBeforeEpoch&) const = default;
};

struct ScheduleGuardCore {
  std::optional<std::uint64_t> expires_at_epoch;
  std::variant<WaitForAck, NotBeforeEpoch> condition;
  bool operator==(const ScheduleGuardCore&) const = default;
};

}  // namespace tarnwick
