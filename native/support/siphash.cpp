/*
 * Computes SipHash-1-3 over a byte stream. The constructor mixes the two key halves into four
 * state words, and every write funnels bytes through write_u8. Each full eight-byte block gets one
 * round in compress, and finish adds the length and three more rounds.
 */
#include "support/siphash.hpp"

#include <bit>

namespace tarnwick {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  // One half-round a line, as the algorithm is usually written.
  // clang-format off
  v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
  v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  // clang-format on
}

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t block) {
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

// Bytes fill tail_ from its low end, so a block is their little-endian value; splitting the input
// across calls never changes the hash.
void SipHasher13::write_u8(std::uint8_t v) {
  tail_ |= static_cast<std::uint64_t>(v) << (8 * ntail_);
  ++length_;
  if (++ntail_ == 8) {
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }
}

void SipHasher13::write(std::string_view bytes) {
  for (char c : bytes) write_u8(static_cast<std::uint8_t>(c));
}

void SipHasher13::write_u64_le(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) write_u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

void SipHasher13::write_u32_le(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) write_u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Works on copies of the state, so more bytes can still be written after finishing.
std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // Pending bytes sit in the low end and the byte count in the top byte: three bytes 01 02 03 give
  // 0x0300000000030201.
  const std::uint64_t last = (length_ << 56) | tail_;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace tarnwick
