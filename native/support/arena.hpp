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

#include <algorithm>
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
  static constexpr std::size_t kChunk = std::size_t{64} * 1024;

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
      // Chunks double from a page, so that a graph of a few routes stays
      // small; their bytes are left as they come.
      const std::size_t chunk = chunks_.empty() ? kFirstChunk : std::min(2 * chunk_, kChunk);
      chunks_.emplace_back(static_cast<std::byte*>(::operator new(chunk, kChunkAlign)));
      chunk_ = chunk;
      next_ = chunks_.back().get();
      end_ = next_ + chunk;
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
  static constexpr std::size_t kFirstChunk = 4096;
  static constexpr std::align_val_t kChunkAlign{kGranule};
  struct FreeChunk {
    void operator()(std::byte* chunk) const noexcept { ::operator delete(chunk, kChunkAlign); }
  };
  static constexpr std::size_t granules_of(std::size_t bytes) {
    return bytes == 0 ? 1 : (bytes + kGranule - 1) / kGranule;
  }

  std::vector<std::unique_ptr<std::byte, FreeChunk>> chunks_;
  std::size_t chunk_ = 0;  // the size of the newest chunk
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
    arena->deallocate(static_cast<void*>(p), n * sizeof(T), alignof(T));
  }
  template <class U>
  bool operator==(const ArenaAllocator<U>& o) const noexcept {
    return arena == o.arena;
  }
};

}  // namespace tarnwick
