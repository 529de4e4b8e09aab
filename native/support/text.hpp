// Text checks and message helpers shared by the core and the binding layer.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tarnwick {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// True when `text` is empty after trimming the Unicode White_Space set from
// both ends. `text` must be valid UTF-8.
bool is_blank(std::string_view text);

// "{label} must be a non-empty string" when `text` is blank; the caller keeps
// the text untrimmed.
Status validate_nonblank_text(std::string_view label, std::string_view text);

// `text` with the Unicode White_Space set trimmed from both ends.
std::string_view trim_white_space(std::string_view text);

// The text in double quotes with backslash escapes, as messages show
// user-supplied texts.
std::string debug_quote(std::string_view text);

// "unsupported {label} {quoted value}; expected one of {a, b, ...}".
Error unsupported_choice(std::string_view label, std::string_view value,
                         std::initializer_list<std::string_view> choices);

// Equal `n` bytes, for sizeof(Word) <= n <= 2 * sizeof(Word): the first and
// the last word of each side, which overlap, cover them all.
template <class Word>
bool same_by_end_words(const char* a, const char* b, std::size_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Equality of two texts. The texts hot paths compare (topics, producer and
// subscription names) are a few bytes long, and word loads settle those
// without a call into the C library.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return a == b;
  if (n >= 8) return same_by_end_words<std::uint64_t>(a.data(), b.data(), n);
  if (n >= 4) return same_by_end_words<std::uint32_t>(a.data(), b.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Decodes one code point from valid UTF-8 at `pos`, advancing it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The UTF-8 sequence that starts at `pos` (< bytes.size()): its length when
// well-formed; otherwise the length of its maximal ill-formed subpart (at
// least 1), `truncated` when the bytes end inside a prefix that was valid so
// far.
struct Utf8Sequence {
  std::size_t length;
  bool well_formed;
  bool truncated;
};

inline Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[pos + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true, false};
  // Width from the lead byte; overlong, surrogate and out-of-range forms are
  // caught by the bounds on the second byte.
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (pos + k >= bytes.size()) return {k, false, true};
    const unsigned char next = byte(k);
    if (k == 1 ? (next < lo || next > hi) : (next < 0x80 || next > 0xBF)) return {k, false, false};
  }
  return {width, true, false};
}

}  // namespace tarnwick
