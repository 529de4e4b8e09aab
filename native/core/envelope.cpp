/*
 * Helpers for sealed envelopes. They derive payload identifiers of the form display, colon,
 * twenty-digit sequence number, and parse such an identifier back. They also re-seal an envelope
 * with new taints and read a wall clock clamped at zero.
 */
#include "core/envelope.hpp"

#include <chrono>
#include <cstring>

namespace tarnwick {

StaticText in_memory_emitter() {
  // A function-local static, built once on the first call and alive until exit, so the returned
  // pointer stays valid for every envelope.
  static const std::string emitter = "runtime:in_memory";
  return &emitter;
}

std::string ClosedEnvelopeCore::payload_id() const {
  return payload_id_follows_route() ? payload_identifier(route.display(), seq_source)
                                    : payload.payload_id;
}

PayloadRefCore ClosedEnvelopeCore::payload_ref() const {
  PayloadRefCore ref = payload;
  if (payload_id_follows_route()) ref.payload_id = payload_id();
  return ref;
}

SharedEnvelope with_taints(const ClosedEnvelopeCore& envelope, std::vector<TaintMarkCore> taints) {
  // The original is left untouched; the copy gets the new taint list and is sealed into a fresh
  // shared record.
  ClosedEnvelopeCore copy = envelope;
  copy.taints = std::move(taints);
  return seal(std::move(copy));
}

void append_zero_padded_20(std::string& out, std::uint64_t value) {
  // Two digits per division: this runs on every write.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char digits[20];
  std::memset(digits, '0', sizeof digits);
  // Fills from the right, two digits per step. Example: 123 puts the digits of 23 at positions 18
  // and 19, then 1 at 17, leaving seventeen leading zeros.
  int i = 20;
  while (value >= 10) {
    const auto pair = static_cast<std::size_t>(value % 100) * 2;
    value /= 100;
    digits[--i] = kPairs[pair + 1];
    digits[--i] = kPairs[pair];
  }
  if (value != 0) digits[--i] = static_cast<char>('0' + value);
  out.append(digits, sizeof digits);
}

std::string payload_identifier(std::string_view display, std::uint64_t seq) {
  std::string id;
  // One extra character for the colon, plus twenty digits.
  id.reserve(display.size() + 21);
  id.append(display).push_back(':');
  append_zero_padded_20(id, seq);
  return id;
}

std::optional<std::uint64_t> seq_of_payload_identifier(std::string_view display,
                                                       std::string_view identifier) {
  if (identifier.size() != display.size() + 21 || identifier[display.size()] != ':' ||
      identifier.substr(0, display.size()) != display) {
    return std::nullopt;
  }
  std::uint64_t seq = 0;
  for (char c : identifier.substr(display.size() + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Twenty digits can exceed the largest 64-bit value, so an identifier ending in twenty nines
    // is refused rather than wrapped.
    if (seq > (UINT64_MAX - digit) / 10) return std::nullopt;
    seq = seq * 10 + digit;
  }
  return seq;
}

std::uint64_t wall_clock_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tarnwick
