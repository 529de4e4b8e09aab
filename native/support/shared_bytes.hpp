// An immutable, reference-counted byte string held in one allocation: a
// payload body is copied once in and then shared by every holder (a graph's
// store and mailboxes, a bus's retained queue, polled copies, stream
// records), copied again only when handed out. A default-made one holds no
// body at all, which is not the same as an empty body.
//
// A body can also be lent by an owner outside (`lent`): immutable bytes that
// the owner keeps alive until the last holder calls its release. A large
// body then crosses without a copy; the header alone is allocated.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "support/block_cache.hpp"
#include "support/fault_injection.hpp"
#include "support/single_threaded.hpp"

namespace tarnwick {

class SharedBytes {
 public:
  SharedBytes() = default;
  static SharedBytes copy_of(std::string_view bytes) { return SharedBytes(bytes); }
  explicit SharedBytes(std::string_view bytes) {
    void* memory = faults::fail(faults::Site::SharedBody)
                       ? nullptr
                       : allocate_block(sizeof(Header) + bytes.size());
    if (memory == nullptr) throw std::bad_alloc();
    header_ = new (memory) Header{{1}, bytes.size(), bytes.size()};
    if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
  }
  // Bytes `owner` keeps unchanged and alive until `releaser(owner)`, which
  // runs once, when the last holder lets go (also when this throws).
  using Releaser = void (*)(void* owner) noexcept;
  static SharedBytes lent(std::string_view bytes, void* owner, Releaser releaser) {
    void* memory = faults::fail(faults::Site::SharedBody)
                       ? nullptr
                       : allocate_block(sizeof(Header) + sizeof(Lender));
    if (memory == nullptr) {
      releaser(owner);
      throw std::bad_alloc();
    }
    SharedBytes out;
    out.header_ = new (memory) Header{{1}, bytes.size(), kLent};
    new (out.header_ + 1) Lender{bytes, owner, releaser};
    return out;
  }
  SharedBytes(const SharedBytes& o) noexcept : header_(o.header_) {
    if (header_ == nullptr) return;
    if (single_threaded()) {
      header_->refs.store(header_->refs.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    } else {
      header_->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  SharedBytes(SharedBytes&& o) noexcept : header_(std::exchange(o.header_, nullptr)) {}
  SharedBytes& operator=(SharedBytes o) noexcept {
    std::swap(header_, o.header_);
    return *this;
  }
  ~SharedBytes() {
    if (header_ != nullptr && release()) {
      const bool lent = header_->capacity == kLent;
      // The lender is told once its header is gone, which holds the owner.
      const Lender lender = lent ? *lender_of() : Lender{};
      const std::size_t bytes = sizeof(Header) + (lent ? sizeof(Lender) : header_->capacity);
      header_->~Header();
      free_block(header_, bytes);
      if (lent) lender.releaser(lender.owner);
    }
  }

  // Holds a copy of `bytes`: written over this body's own allocation when no
  // one else holds it (nobody can see it change) and it is large enough.
  void assign(std::string_view bytes) {
    if (header_ == nullptr || header_->capacity == kLent || header_->capacity < bytes.size() ||
        header_->refs.load(std::memory_order_acquire) != 1) {
      *this = SharedBytes(bytes);
      return;
    }
    header_->size = bytes.size();
    if (!bytes.empty()) std::memcpy(data(), bytes.data(), bytes.size());
  }

  std::string_view view() const {
    if (header_ == nullptr) return {};
    return {data(), header_->size};
  }
  std::size_t size() const { return header_ == nullptr ? 0 : header_->size; }
  // Asks for the count's cache line ahead of a release that may be cold.
  void prefetch() const {
    if (header_ != nullptr) __builtin_prefetch(header_, 1);
  }
  explicit operator bool() const { return header_ != nullptr; }
  // Whether both hold the very same body (or both none).
  bool same_body(const SharedBytes& o) const { return header_ == o.header_; }
  // The owner that lent this body through `release`, or null.
  void* lender(Releaser releaser) const {
    if (header_ == nullptr || header_->capacity != kLent) return nullptr;
    const Lender* l = lender_of();
    return l->releaser == releaser ? l->owner : nullptr;
  }

 private:
  struct Header {
    std::atomic<std::size_t> refs;
    std::size_t size;
    std::size_t capacity;
  };
  struct Lender {
    std::string_view bytes;
    void* owner;
    Releaser releaser;
  };
  // The capacity of a lent body: nothing can be written over it.
  static constexpr std::size_t kLent = ~std::size_t{0};
  Lender* lender_of() const { return reinterpret_cast<Lender*>(header_ + 1); }
  // A sole owner needs no read-modify-write, nor does a process with one thread.
  static bool single_threaded() { return process_single_threaded(); }
  // The bytes follow the header in the same allocation.
  char* data() const {
    if (header_->capacity == kLent) [[unlikely]]
      return const_cast<char*>(lender_of()->bytes.data());
    return reinterpret_cast<char*>(header_ + 1);
  }

  // True when this was the last reference.
  bool release() {
    const std::size_t refs = header_->refs.load(std::memory_order_acquire);
    if (refs == 1) return true;
    if (single_threaded()) {
      header_->refs.store(refs - 1, std::memory_order_relaxed);
      return false;
    }
    return header_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  Header* header_ = nullptr;
};

}  // namespace tarnwick
