// Memory for one owner's many small, long-lived structures, carved in turn
// from large chunks: what is made together lies together, however scattered
// the general allocator's free memory has become. A graph makes a route's
// slot, history, bodies ring and audit list at its first write; from the
// arena they share a page or two, so a write to a route not touched for a
// while reaches few pages. A freed block is kept by size for the next
// request of that size. Not thread-safe: the owner's lock covers it, and
// everything goes with the arena. Sanitizer builds hand every block to the
// general allocator, so that a use after free is still caught.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "support/sanitizers.hpp"

namespace tarnwick {

class Arena {
 public:
  static constexpr std::size_t kGranule = 64;  // every block is a whole number of them
  static constexpr std::size_t kLargest = 4096;
  static constexpr std::size_t kChunk = 64 * 1024;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // At most 64-byte alignment; larger blocks come from the general allocator.
  void* allocate(std::size_t bytes, std::size_t align) {
    if (kMemorySanitized || bytes > kLargest || align > kGranule) {
      return ::operator new(bytes, std::align_val_t{kGranule});
    }
    const std::size_t granules = granules_of(bytes);
    if (Free* block = free_[granules]; block != nullptr) {
      free_[granules] = block->next;
      return block;
    }
    const std::size_t size = granules * kGranule;
    if (static_cast<std::size_t>(end_ - next_) < size) {
      chunks_.push_back(std::make_unique<Chunk>());
      next_ = chunks_.back()->bytes.data();
      end_ = next_ + kChunk;
    }
    std::byte* block = next_;
    next_ += size;
    return block;
  }

  void deallocate(void* block, std::size_t bytes, std::size_t align) noexcept {
    if (kMemorySanitized || bytes > kLargest || align > kGranule) {
      ::operator delete(block, std::align_val_t{kGranule});
      return;
    }
    const std::size_t granules = granules_of(bytes);
    free_[granules] = new (block) Free{free_[granules]};
  }

 private:
  struct Free {
    Free* next;
  };
  struct alignas(kGranule) Chunk {
    std::array<std::byte, kChunk> bytes;
  };
  static constexpr std::size_t granules_of(std::size_t bytes) {
    return bytes == 0 ? 1 : (bytes + kGranule - 1) / kGranule;
  }

  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  std::array<Free*, kLargest / kGranule + 1> free_{};
};

// An allocator over an arena; without one (default-made), over the general
// allocator, so that a container can be made first and given its arena after.
template <class T>
struct ArenaAllocator {
  using value_type = T;
  Arena* arena = nullptr;

  ArenaAllocator() = default;
  explicit ArenaAllocator(Arena* a) noexcept : arena(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& o) noexcept : arena(o.arena) {}

  T* allocate(std::size_t n) {
    if (arena == nullptr) return std::allocator<T>().allocate(n);
    return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena == nullptr) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    arena->deallocate(p, n * sizeof(T), alignof(T));
  }
  template <class U>
  bool operator==(const ArenaAllocator<U>& o) const noexcept {
    return arena == o.arena;
  }
};

}  // namespace tarnwick
