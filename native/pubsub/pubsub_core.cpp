/*
 * Keeps published messages in a MessageRing bounded by the retention count, each with an offset
 * one above the last, and gives each subscription a cursor naming the next offset it wants.
 * publish reuses a cached list of matching subscription names (matched_) while the topic repeats;
 * that list is rebuilt when the topic changes or after subscribe or unsubscribe reset it.
 * poll_into finds the first retained message at or after the cursor, copies the matching ones
 * forward and advances the cursor. unpoll can move a cursor back, and latest and topic_offsets
 * scan the ring by index, where index 0 is taken as the oldest.
 */
#include "pubsub/pubsub_core.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ranges>

#include "support/text.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view kTopicLabel = "pubsub topic";
constexpr std::string_view kSubscriptionLabel = "pubsub subscription name";
constexpr std::string_view kWildcard = "*";

// A subscription on "*" takes every topic; any other is compared with same_text.
bool matches(std::string_view subscribed, std::string_view topic) {
  return subscribed == kWildcard || same_text(subscribed, topic);
}

}  // namespace

Status validate_pubsub_message(std::string_view topic, std::string_view payload) {
  if (auto s = validate_nonblank_text(kTopicLabel, topic); !s.ok()) return s;
  if (payload.empty()) return Error::value("pubsub payload must be non-empty bytes");
  return {};
}

Status validate_retained_messages(std::uint64_t retained_messages) {
  if (retained_messages == 0) return Error::value("retained_messages must be positive");
  return {};
}

void MessageRing::push(const SharedTopic& topic, std::string_view payload, std::uint64_t offset) {
  // Until the bound is reached slots are appended; after that the oldest slot is overwritten.
  if (slots_.size() < bound_) {
    slots_.push_back({topic, SharedBytes(payload), offset});
    return;
  }
  // Whatever can fail runs before the slot changes.
  PubSubMessageCore& slot = slots_[oldest_];
  slot.payload.assign(payload);
  // The stored topic is replaced only when same_body reports a different one.
  if (!slot.topic.same_body(topic)) slot.topic = topic;
  slot.offset = offset;
  // Bound 3: the fourth push overwrites slot 0 and oldest_ becomes 1, and the sixth wraps it back
  // to 0.
  if (++oldest_ == slots_.size()) oldest_ = 0;
}

std::size_t InMemoryPubSubCore::first_at_or_after(std::uint64_t offset) const {
  const std::size_t count = messages_.size();
  if (count == 0) return 0;
  const std::uint64_t oldest = messages_[0].offset;
  // A cursor at or before the oldest retained offset starts at index 0, so messages already
  // dropped from the ring are skipped without error.
  if (offset <= oldest) return 0;
  // Every publish stores its offset, so offsets run without gaps and the
  // place is found by subtraction; a publish that failed after taking its
  // offset leaves a gap, and then bisection finds it (offsets increase).
  const std::uint64_t guess = offset - oldest;
  // Oldest 10, five messages, offset 13: guess 3, and messages_[3].offset is 13, so 3 is returned.
  if (guess < count && messages_[static_cast<std::size_t>(guess)].offset == offset) {
    return static_cast<std::size_t>(guess);
  }
  // A cursor past the newest message returns count, leaving nothing to read.
  if (messages_[count - 1].offset < offset) return count;
  // Gives the first index whose offset is not below the target.
  return *std::ranges::partition_point(std::views::iota(std::size_t{0}, count),
                                       [&](std::size_t k) { return messages_[k].offset < offset; });
}

InMemoryPubSubCore::InMemoryPubSubCore(std::uint64_t retained_messages)
    : retained_messages_(retained_messages), messages_(retained_messages) {
  // The ring is already built with this bound when the check runs.
  if (retained_messages == 0) throw InvariantFailure("pub/sub retention bound of zero");
}

Result<PubSubDeliveryCore> InMemoryPubSubCore::publish(std::string_view topic,
                                                       std::string_view payload) {
  // The topic of the previous publish has passed the checks already.
  const bool same_topic = matched_topic_ && same_text(matched_topic_.view(), topic);
  // A repeated topic skips the blank check. The error text comes from validate_pubsub_message, so
  // it matches the standalone check.
  if ((!same_topic && is_blank(topic)) || payload.empty()) {
    return validate_pubsub_message(topic, payload).error();
  }
  // At the maximum the counter could not move on, so publishing throws instead.
  if (next_offset_ == std::numeric_limits<std::uint64_t>::max()) {
    throw InvariantFailure("pub/sub offset counter at its maximum");
  }
  // Taken only once the message is stored: a publish that fails uses up no offset.
  const std::uint64_t offset = next_offset_;
  // A fresh vector is built rather than the old one edited, so the names held by earlier
  // deliveries do not change.
  if (!same_topic || !matched_) {
    // When only the list was reset, the shared topic already held is reused.
    SharedTopic shared = same_topic ? matched_topic_ : SharedTopic(topic);
    auto names = std::make_shared<std::vector<std::string>>();
    for (const auto& [name, sub] : subscriptions_) {
      if (matches(sub.topic, topic)) names->push_back(name);
    }
    matched_ = std::move(names);
    matched_topic_ = std::move(shared);
  }
  // Storing before the increment means a push that throws leaves next_offset_ unchanged.
  messages_.push(matched_topic_, payload, offset);
  ++next_offset_;
  // Returns who matched at publish time; no subscription cursor moves here.
  return PubSubDeliveryCore{matched_topic_, matched_, offset};
}

Result<PubSubSubscriptionCore> InMemoryPubSubCore::subscribe(std::string topic,
                                                             std::optional<std::string> name,
                                                             bool replay_from_beginning) {
  if (auto s = validate_nonblank_text(kTopicLabel, topic); !s.ok()) return s.error();
  std::string chosen;
  if (name) {
    if (auto s = validate_nonblank_text(kSubscriptionLabel, *name); !s.ok()) return s.error();
    chosen = std::move(*name);
  } else {
    // The number is used up even when the generated name turns out taken.
    chosen = "subscription-" + std::to_string(next_subscription_number_++);
  }
  // Taken names are refused whether given or generated.
  if (subscriptions_.contains(chosen)) {
    return Error::value("duplicate subscription name: " + chosen);
  }
  // A replay starts at the oldest retained offset; otherwise, or when the ring is empty, the
  // cursor is next_offset_, so only later publishes are read.
  const std::uint64_t cursor =
      replay_from_beginning && !messages_.empty() ? messages_[0].offset : next_offset_;
  subscriptions_.emplace(chosen, SubscriberState{topic, cursor});
  // Forces the next publish to rebuild its matches so they include this subscription.
  matched_.reset();
  return PubSubSubscriptionCore{std::move(chosen), std::move(topic)};
}

Result<std::vector<PubSubMessageCore>> InMemoryPubSubCore::poll(
    std::string_view name, std::optional<std::uint64_t> max_messages) {
  std::vector<PubSubMessageCore> out;
  if (auto s = poll_into(name, max_messages, out); !s) return s.error();
  return out;
}

Status InMemoryPubSubCore::poll_into(std::string_view name,
                                     std::optional<std::uint64_t> max_messages,
                                     std::vector<PubSubMessageCore>& out) {
  // Caches the entry last polled, so repeated polls of one name skip validation and lookup;
  // unsubscribe clears it before erasing that entry.
  Subscriptions::value_type* found = last_polled_;
  // The name of a subscription has passed the checks already.
  if (found == nullptr || !same_text(found->first, name)) {
    if (auto s = validate_nonblank_text(kSubscriptionLabel, name); !s.ok()) return s.error();
    auto it = subscriptions_.find(name);
    if (it == subscriptions_.end()) {
      return Error::value("unknown subscription: " + std::string(name));
    }
    found = &*it;
  }
  // Checked after the lookup, so an unknown name is reported before a zero limit.
  if (max_messages && *max_messages == 0) {
    return Error::value("max_messages must be positive when provided");
  }
  last_polled_ = found;
  SubscriberState& sub = found->second;
  const std::uint64_t limit = max_messages.value_or(std::numeric_limits<std::uint64_t>::max());
  const std::size_t count = messages_.size();
  std::size_t i = first_at_or_after(sub.cursor);
  // Reserves at most the messages from i onward; i never exceeds count.
  out.reserve(out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(limit, count - i)));
  const bool every_topic = sub.topic == kWildcard;
  for (std::uint64_t taken = 0; i < count && taken < limit; ++i) {
    const PubSubMessageCore& message = messages_[i];
    // A skipped message leaves the cursor alone, so messages of other topics after the last one
    // taken are scanned again on the next poll.
    if (!every_topic && !same_text(message.topic_view(), sub.topic)) continue;
    out.push_back(message);
    ++taken;
    sub.cursor = message.offset + 1;
  }
  return {};
}

void InMemoryPubSubCore::unpoll(std::string_view name, std::uint64_t from, std::uint64_t to) {
  auto it = subscriptions_.find(name);
  // The cursor goes back only if it still equals `to`, that is, no later poll has moved it; an
  // unknown name is ignored.
  if (it != subscriptions_.end() && it->second.cursor == to) it->second.cursor = from;
}

Result<bool> InMemoryPubSubCore::unsubscribe(std::string_view name) {
  if (auto s = validate_nonblank_text(kSubscriptionLabel, name); !s.ok()) return s.error();
  auto it = subscriptions_.find(name);
  if (it == subscriptions_.end()) return false;
  // Clears the cache before the erase so last_polled_ never points at a removed entry.
  if (&*it == last_polled_) last_polled_ = nullptr;
  subscriptions_.erase(it);
  matched_.reset();
  return true;
}

Result<std::optional<PubSubMessageCore>> InMemoryPubSubCore::latest(
    std::optional<std::string_view> topic) const {
  if (topic) {
    if (auto s = validate_nonblank_text(kTopicLabel, *topic); !s.ok()) return s.error();
  }
  // No topic, or "*", takes the newest message of any topic; otherwise the comparison is exact,
  // not same_text.
  const bool any = !topic || *topic == kWildcard;
  for (std::size_t i = messages_.size(); i-- > 0;) {
    const PubSubMessageCore& message = messages_[i];
    if (any || message.topic_view() == *topic) return std::optional<PubSubMessageCore>(message);
  }
  return std::optional<PubSubMessageCore>();
}

std::map<std::string, std::uint64_t> InMemoryPubSubCore::topic_offsets() const {
  std::map<std::string, std::uint64_t> out;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    // Oldest first with insert_or_assign, so each topic ends mapped to its newest retained offset.
    out.insert_or_assign(std::string(messages_[i].topic_view()), messages_[i].offset);
  }
  return out;
}

}  // namespace tarnwick
