// Small blocks freed on a thread, kept for that thread's next allocation of
// the same size class. A write allocates a body and an envelope and frees the
// ones it displaced, every time: taking them back from a short per-thread
// stack is several times cheaper than the general allocator both ways. A
// block freed on another thread than the one that made it simply joins that
// thread's stack; every block comes from and goes back to std::malloc/free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "support/sanitizers.hpp"

namespace tarnwick {

namespace block_cache_detail {

inline constexpr bool kKeepsBlocks = !kMemorySanitized;

// Classes 16 bytes apart, each made at 16c + 8 bytes: the general
// allocator adds 8 bytes of its own and rounds to 16, so a block takes no
// more room than the same request made to it directly.
inline constexpr std::size_t kClassBytes = 16;
inline constexpr std::size_t kClasses = 32;  // blocks up to 504 bytes
inline constexpr std::size_t kKeptPerClass = 16;

struct Node {
  Node* next;
};

// Trivially destructible, so that a block freed by a destructor that runs
// after the thread's cache has been emptied (at thread or process exit)
// finds it still there, marked `closed`, and goes straight to free.
struct Stacks {
  std::array<Node*, kClasses> heads;
  std::array<std::uint8_t, kClasses> counts;
  bool armed;  // the thread's Closer is set to run
  bool closed;
};

inline thread_local Stacks stacks{};

// Empties the thread's stacks when the thread ends.
struct Closer {
  ~Closer() {
    Stacks& s = stacks;
    s.closed = true;
    for (Node*& head : s.heads) {
      while (head != nullptr) std::free(std::exchange(head, head->next));
    }
  }
};

inline thread_local Closer closer;

// The class of a block of `bytes`, or kClasses or more when it is not kept.
constexpr std::size_t class_of(std::size_t bytes) { return (bytes + 7) / kClassBytes; }
constexpr std::size_t class_size(std::size_t c) { return c * kClassBytes + 8; }

}  // namespace block_cache_detail

// Blocks of `bytes` (the same `bytes` both ways) from and to the cache.
// `allocate` returns null when memory is exhausted.
inline void* allocate_block(std::size_t bytes) noexcept {
  using namespace block_cache_detail;
  const std::size_t c = class_of(bytes);
  if (!kKeepsBlocks || c >= kClasses) return std::malloc(bytes);
  Stacks& s = stacks;
  if (Node* node = s.heads[c]; node != nullptr) {
    s.heads[c] = node->next;
    --s.counts[c];
    return node;
  }
  // Made at the size of its class, so that any block of the class can serve.
  return std::malloc(class_size(c));
}

inline void free_block(void* block, std::size_t bytes) noexcept {
  using namespace block_cache_detail;
  const std::size_t c = class_of(bytes);
  if (!kKeepsBlocks || c >= kClasses) {
    std::free(block);
    return;
  }
  Stacks& s = stacks;
  if (s.closed || s.counts[c] >= kKeptPerClass) {
    std::free(block);
    return;
  }
  if (!s.armed) [[unlikely]] {
    // The first block kept on a thread arranges the emptying of its stacks.
    s.armed = true;
    (void)&closer;
  }
  s.heads[c] = new (block) Node{s.heads[c]};
  ++s.counts[c];
}

// An allocator over the cache, for std::allocate_shared.
template <class T>
struct CachedAllocator {
  using value_type = T;
  CachedAllocator() = default;
  template <class U>
  CachedAllocator(const CachedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    void* block = allocate_block(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) noexcept { free_block(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const CachedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tarnwick
