// The in-process publish/subscribe bus: one shared offset counter, one
// bounded queue of retained messages, and named pull cursors over it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/shared_bytes.hpp"

namespace tarnwick {

// A topic's text, shared like a payload body by every message and delivery
// of the topic that a publish makes, so that copying one never copies the text.
using SharedTopic = SharedBytes;

struct PubSubMessageCore {
  SharedTopic topic;
  SharedBytes payload;
  std::uint64_t offset = 0;

  std::string_view topic_view() const { return topic.view(); }
  std::string_view payload_view() const { return payload.view(); }
};

// Names of the subscriptions a publish matched, in subscription order. One
// list is shared by consecutive publishes on a topic until the
// subscriptions change.
using SubscriberNames = std::shared_ptr<const std::vector<std::string>>;

struct PubSubDeliveryCore {
  SharedTopic topic;
  SubscriberNames delivered_to;
  std::uint64_t offset = 0;

  std::size_t subscriber_count() const { return delivered_to ? delivered_to->size() : 0; }
};

struct PubSubSubscriptionCore {
  std::string name;
  std::string topic;
};

// The checks every message passes, in order: a non-blank topic, then a
// non-empty payload.
Status validate_pubsub_message(std::string_view topic, std::string_view payload);

// "retained_messages must be positive" for a zero bound.
Status validate_retained_messages(std::uint64_t retained_messages);

// Retained messages, oldest first, in one buffer that grows up to the
// retention bound and from then on writes each new message over the oldest.
class MessageRing {
 public:
  explicit MessageRing(std::uint64_t bound) : bound_(bound) {}

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // The `i`-th oldest message.
  const PubSubMessageCore& operator[](std::size_t i) const {
    const std::size_t k = oldest_ + i;
    return slots_[k < slots_.size() ? k : k - slots_.size()];
  }
  // Appends a message, dropping the oldest at the bound. A failure changes nothing.
  void push(const SharedTopic& topic, std::string_view payload, std::uint64_t offset);

 private:
  std::vector<PubSubMessageCore> slots_;
  std::size_t oldest_ = 0;  // stays 0 until the bound is reached
  std::uint64_t bound_;
};

class InMemoryPubSubCore {
 public:
  // `retained_messages` must have passed validate_retained_messages.
  explicit InMemoryPubSubCore(std::uint64_t retained_messages);

  Result<PubSubDeliveryCore> publish(std::string_view topic, std::string_view payload);
  Result<PubSubSubscriptionCore> subscribe(std::string topic, std::optional<std::string> name,
                                           bool replay_from_beginning);
  Result<std::vector<PubSubMessageCore>> poll(std::string_view name,
                                              std::optional<std::uint64_t> max_messages);
  // `poll` appending to `out`, whose storage a caller polling often reuses.
  Status poll_into(std::string_view name, std::optional<std::uint64_t> max_messages,
                   std::vector<PubSubMessageCore>& out);
  // Gives a subscription back the messages a poll moved it past, from offset
  // `from` on, when the poll's result could not be handed out; unless it has
  // moved on from `to` meanwhile.
  void unpoll(std::string_view name, std::uint64_t from, std::uint64_t to);
  Result<bool> unsubscribe(std::string_view name);
  Result<std::optional<PubSubMessageCore>> latest(std::optional<std::string_view> topic) const;
  std::map<std::string, std::uint64_t> topic_offsets() const;

  std::size_t message_count() const { return messages_.size(); }
  std::size_t subscriber_count() const { return subscriptions_.size(); }
  std::uint64_t retained_messages() const { return retained_messages_; }

 private:
  struct SubscriberState {
    std::string topic;  // "*" receives every topic
    std::uint64_t cursor = 0;
  };

  // Index of the oldest retained message at or after `offset` (size() when none).
  std::size_t first_at_or_after(std::uint64_t offset) const;

  std::uint64_t retained_messages_;
  MessageRing messages_;  // offsets strictly increase from the oldest
  using Subscriptions = std::map<std::string, SubscriberState, std::less<>>;
  Subscriptions subscriptions_;  // byte order of names
  // The subscription polled last, found again without a search; cleared
  // whenever a subscription goes away. A map's nodes stay put when it moves.
  Subscriptions::value_type* last_polled_ = nullptr;
  std::uint64_t next_offset_ = 0;
  std::uint64_t next_subscription_number_ = 1;
  // The last published topic (which passed the checks), shared by the
  // messages of a run of publishes on it, and its matches, reset whenever
  // subscriptions change.
  SharedTopic matched_topic_;
  SubscriberNames matched_;
};

inline constexpr const char* kPubSubPoisoned = "pubsub mutex poisoned";

}  // namespace tarnwick
