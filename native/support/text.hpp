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

}  // namespace tarnwick
