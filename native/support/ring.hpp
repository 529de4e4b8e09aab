// A double-ended queue in one circular buffer: a bounded history pushes at
// the back and pops at the front on every write, and must not allocate to
// do it once it has reached its length.
#pragma once

#include <bit>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>

namespace tarnwick {

// `Alloc` provides the buffer, one array of cells at a time.
template <class T, class Alloc = std::allocator<T>>
class Ring {
  // An element whose size is a power of two up to a cache line sits within
  // one line, so that a push or a pop on a cold ring reaches one line, not two.
  static constexpr std::size_t kLine = 64;
  static constexpr std::size_t kCellAlign = std::has_single_bit(sizeof(T)) && sizeof(T) <= kLine &&
                                                    sizeof(T) > alignof(T)
                                                ? sizeof(T)
                                                : alignof(T);
  struct alignas(kCellAlign) Cell {
    T value{};
  };
  using CellAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<Cell>;
  using CellTraits = std::allocator_traits<CellAlloc>;

 public:
  Ring() = default;
  explicit Ring(const Alloc& alloc) : alloc_(alloc) {}
  Ring(Ring&& o) noexcept
      : alloc_(o.alloc_),
        slots_(std::exchange(o.slots_, nullptr)),
        mask_(std::exchange(o.mask_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  Ring& operator=(Ring o) noexcept {
    std::swap(alloc_, o.alloc_);
    std::swap(slots_, o.slots_);
    std::swap(mask_, o.mask_);
    std::swap(head_, o.head_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~Ring() { release(slots_, capacity(), capacity()); }

  template <class Owner, class Value>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iter() = default;
    Iter(Owner* ring, std::size_t index) : ring_(ring), index_(index) {}
    reference operator*() const { return (*ring_)[index_]; }
    pointer operator->() const { return &(*ring_)[index_]; }
    Iter& operator++() {
      ++index_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++index_;
      return old;
    }
    bool operator==(const Iter& o) const { return index_ == o.index_; }

   private:
    Owner* ring_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = Iter<Ring, T>;
  using const_iterator = Iter<const Ring, const T>;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Position 0 is the front.
  T& operator[](std::size_t i) { return slots_[(head_ + i) & mask_].value; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) & mask_].value; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(const T& value) {
    if (size_ == capacity()) grow();
    (*this)[size_] = value;
    ++size_;
  }

  void push_back(T&& value) {
    if (size_ == capacity()) grow();
    (*this)[size_] = std::move(value);
    ++size_;
  }

  // Asks for the cache lines of position `i` (the back's successor is where
  // the next push lands) ahead of use; nothing when there is no buffer yet.
  void prefetch(std::size_t i) const {
    if (!slots_) return;
    const char* first = reinterpret_cast<const char*>(&slots_[(head_ + i) & mask_]);
    __builtin_prefetch(first);
    __builtin_prefetch(first + sizeof(Cell) - 1);
  }

  // The element's resources go with it; its place is reset, not kept alive.
  void pop_front() {
    front() = T{};
    head_ = (head_ + 1) & mask_;
    --size_;
  }

  // Keeps the order of the rest; cheap at either end, which is where a
  // history or a store of bodies changes.
  void erase(std::size_t i) {
    if (i == 0) {
      pop_front();
      return;
    }
    for (; i + 1 < size_; ++i) (*this)[i] = std::move((*this)[i + 1]);
    (*this)[size_ - 1] = T{};
    --size_;
  }

  void insert(std::size_t i, T value) {
    push_back(std::move(value));
    for (std::size_t j = size_ - 1; j > i; --j) std::swap((*this)[j], (*this)[j - 1]);
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  std::size_t capacity() const { return slots_ ? mask_ + 1 : 0; }

  void grow() {
    // Capacities are powers of two, so that positions wrap with a mask.
    const std::size_t old_capacity = capacity();
    const std::size_t larger_capacity = slots_ ? old_capacity * 2 : 8;
    Cell* larger = CellTraits::allocate(alloc_, larger_capacity);
    std::size_t made = 0;
    try {
      for (; made < larger_capacity; ++made) CellTraits::construct(alloc_, larger + made);
    } catch (...) {
      release(larger, made, larger_capacity);
      throw;
    }
    for (std::size_t i = 0; i < size_; ++i) larger[i].value = std::move((*this)[i]);
    release(slots_, old_capacity, old_capacity);
    slots_ = larger;
    mask_ = larger_capacity - 1;
    head_ = 0;
  }

  // Destroys the first `made` cells of a buffer of `capacity` and frees it.
  void release(Cell* cells, std::size_t made, std::size_t capacity) noexcept {
    if (cells == nullptr) return;
    for (std::size_t i = 0; i < made; ++i) CellTraits::destroy(alloc_, cells + i);
    CellTraits::deallocate(alloc_, cells, capacity);
  }

  [[no_unique_address]] CellAlloc alloc_{};
  Cell* slots_ = nullptr;
  std::size_t mask_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tarnwick
