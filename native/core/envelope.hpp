// Payload references and sealed envelopes. Envelopes never change once
// built, so every holder shares one record: copying an envelope is sharing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/refs.hpp"
#include "core/route.hpp"
#include "support/block_cache.hpp"
#include "support/shared_bytes.hpp"

namespace tarnwick {

// Texts of a closed vocabulary (emitter, clock domain, credit class,
// capability lists) live in static storage for the life of the process, so
// envelopes carry them by pointer: no copy, no count. Never null.
using StaticText = const std::string*;
using StaticTexts = const std::vector<std::string>*;

inline constexpr std::string_view kIdentityCodec = "identity";

// "runtime:in_memory", the emitter of every envelope this system builds.
StaticText in_memory_emitter();

// An optional text one pointer wide. The lineage identifiers of an envelope
// are absent for almost every write, and the history keeps many envelopes.
class OptionalText {
 public:
  OptionalText() = default;
  OptionalText(std::nullopt_t) {}
  OptionalText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}
  OptionalText(std::optional<std::string> text) {
    if (text) text_ = std::make_unique<std::string>(std::move(*text));
  }
  OptionalText(const OptionalText& o)
      : text_(o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr) {}
  OptionalText(OptionalText&&) noexcept = default;
  OptionalText& operator=(OptionalText o) noexcept {
    text_ = std::move(o.text_);
    return *this;
  }

  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  friend bool operator==(const OptionalText& a, std::string_view b) { return a && *a == b; }

 private:
  std::unique_ptr<std::string> text_;
};

struct PayloadRefCore {
  std::string payload_id{};
  std::uint64_t logical_length_bytes = 0;
  std::string codec_id{};
  std::string inline_bytes{};  // stored as given; unrelated to the declared length
};

struct ClosedEnvelopeCore {
  RouteRefCore route;
  ProducerRefCore producer;
  StaticText emitter = nullptr;
  std::uint64_t seq_source = 0;
  std::uint64_t source_time_ms = 0;
  std::uint64_t ingest_time_ms = 0;
  StaticText clock_domain = nullptr;
  OptionalText causality_id{};
  OptionalText correlation_id{};
  OptionalText trace_id{};
  std::optional<std::uint64_t> control_epoch{};
  std::vector<TaintMarkCore> taints{};
  std::vector<ScheduleGuardCore> guards{};
  PayloadRefCore payload{};
  StaticText credit_class = nullptr;
  StaticTexts capabilities = nullptr;

  // A write leaves `payload.payload_id` empty: its identifier follows from
  // the route and the sequence number, and is spelled out only when read.
  bool payload_id_follows_route() const { return payload.payload_id.empty(); }
  std::string payload_id() const;
  PayloadRefCore payload_ref() const;  // the identifier spelled out
};

// Never null where an envelope is expected; null stands for "no envelope".
using SharedEnvelope = std::shared_ptr<const ClosedEnvelopeCore>;

// A new envelope built in place from `args`; envelopes come and go with
// every write, so their blocks are kept per thread for the next ones.
template <class... Args>
std::shared_ptr<ClosedEnvelopeCore> make_envelope(Args&&... args) {
  return std::allocate_shared<ClosedEnvelopeCore>(CachedAllocator<ClosedEnvelopeCore>(),
                                                  std::forward<Args>(args)...);
}

inline SharedEnvelope seal(ClosedEnvelopeCore envelope) {
  return make_envelope(std::move(envelope));
}

// A new envelope equal to `envelope` except for its taint list.
SharedEnvelope with_taints(const ClosedEnvelopeCore& envelope, std::vector<TaintMarkCore> taints);

struct OpenedEnvelopeCore {
  SharedEnvelope closed;
  SharedBytes payload;  // the body as it was when opened
};

// Appends `value` as 20 decimal digits, zero-padded on the left.
void append_zero_padded_20(std::string& out, std::uint64_t value);

// "{display}:{seq:020}": the identifier of a body stored by a write.
std::string payload_identifier(std::string_view display, std::uint64_t seq);

// The sequence number that `identifier` names when it is "{display}:{seq:020}".
std::optional<std::uint64_t> seq_of_payload_identifier(std::string_view display,
                                                       std::string_view identifier);

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t wall_clock_unix_ms();

}  // namespace tarnwick
