// Mailboxes, the credit they report, and the route sets of write bindings.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/envelope.hpp"
#include "core/route.hpp"
#include "support/result.hpp"

namespace tarnwick {

struct RouteSlot;

// Stored and reported; the graph acts only on the overflow policy.
enum class DeliveryMode : std::uint8_t { MpscSerial, MpmcUnique, MpmcReplicated, KeyAffine };
enum class OrderingPolicy : std::uint8_t {
  Fifo,
  PriorityStable,
  WeightedFair,
  RoundRobinByProducer,
  KeyedFifo,
  LatestOnly,
  Unordered,
};
enum class OverflowPolicy : std::uint8_t {
  Block,
  DropOldest,
  DropNewest,
  CoalesceLatest,
  DeadlineDrop,
  SpillToStore,
  RejectWrite,
};

std::string_view policy_name(DeliveryMode mode);
std::string_view policy_name(OrderingPolicy policy);
std::string_view policy_name(OverflowPolicy policy);

inline constexpr std::uint64_t kDefaultMailboxCapacity = 128;
inline constexpr const char* kUnknownMailbox = "unknown mailbox";
inline constexpr const char* kMailboxNameLabel = "mailbox name";

struct MailboxDescriptorCore {
  std::uint64_t capacity = kDefaultMailboxCapacity;
  DeliveryMode delivery_mode = DeliveryMode::MpscSerial;
  OrderingPolicy ordering_policy = OrderingPolicy::Fifo;
  OverflowPolicy overflow_policy = OverflowPolicy::Block;

  // "capacity must be greater than zero".
  static Status check_capacity(std::uint64_t capacity);
  // Checks the capacity, then the three texts in this order.
  static Result<MailboxDescriptorCore> make(std::uint64_t capacity, std::string_view delivery_mode,
                                            std::string_view ordering_policy,
                                            std::string_view overflow_policy);
};

// The body travels with the queued envelope: the ingress may release its own
// share (its layer keeps only the latest) long before delivery.
struct QueuedEnvelope {
  SharedEnvelope envelope;
  SharedBytes body;
};

struct MailboxCore {
  const std::string* name = nullptr;  // the key of the graph's map
  RouteRefCore ingress;
  RouteRefCore egress;
  RouteSlot* ingress_slot = nullptr;
  RouteSlot* egress_slot = nullptr;
  MailboxDescriptorCore descriptor{};
  std::deque<QueuedEnvelope> queue{};  // oldest at the front
  std::uint64_t blocked_writes = 0;
  std::uint64_t dropped_messages = 0;
  std::uint64_t coalesced_messages = 0;
  std::uint64_t delivered_messages = 0;
  std::uint64_t largest_queue_depth = 0;

  std::uint64_t available_credit() const {
    const std::uint64_t depth = queue.size();
    return depth < descriptor.capacity ? descriptor.capacity - depth : 0;
  }

  static RouteRefCore ingress_for(const std::string& name);
  static RouteRefCore egress_for(const std::string& name);
};

struct CreditSnapshotCore {
  std::string route_display;
  std::string credit_class;
  std::uint64_t available = 0;
  std::uint64_t blocked_senders = 0;
  std::uint64_t dropped_messages = 0;
  std::uint64_t largest_queue_depth = 0;
};

struct WriteBindingCore {
  RouteRefCore request;
  RouteRefCore desired;
  RouteRefCore reported;
  RouteRefCore effective;
  std::optional<RouteRefCore> ack;

  // The shape rules, in order; the first failure's text.
  Status validate() const;
};

// "request route must use Variant.Request", checked before `validate`.
Status check_binding_request_variant(const RouteRefCore& request);

}  // namespace tarnwick
