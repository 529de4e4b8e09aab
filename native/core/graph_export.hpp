// A bounded log of what a graph stores, in storage order, for links that
// carry routes to other processes. A graph makes none until a link asks for
// it, so a graph without links pays one test of a null pointer per store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/graph_core.hpp"

namespace tarnwick {

// Positions count every entry ever appended; the log keeps the newest
// `capacity` of them, so each reader keeps its own cursor and learns what
// it missed from the gap between its cursor and the oldest kept position.
class ExportLog {
 public:
  struct Entry {
    RouteSlot* slot = nullptr;
    KeptEnvelope kept;
    SharedBytes body;
  };

  explicit ExportLog(std::size_t capacity) : capacity_(capacity) {}

  void widen(std::size_t capacity) {
    if (capacity > capacity_) capacity_ = capacity;
  }

  void append(Entry entry) {
    if (entries_.size() >= capacity_) entries_.pop_front();
    entries_.push_back(std::move(entry));
    ++end_;
  }
  std::uint64_t end() const { return end_; }
  std::uint64_t begin() const { return end_ - entries_.size(); }
  const Entry& at(std::uint64_t position) const { return entries_[position - begin()]; }
  bool empty() const { return entries_.empty(); }
  Entry& back() { return entries_.back(); }

  std::uint32_t route_id(const RouteSlot* slot);
  const RouteSlot* route_of(std::uint32_t id) const {
    return id < routes_.size() ? routes_[id] : nullptr;
  }

 private:
  Ring<Entry> entries_;
  std::size_t capacity_;
  std::uint64_t end_ = 0;
  std::unordered_map<const RouteSlot*, std::uint32_t> ids_;
  std::vector<const RouteSlot*> routes_;
};

}  // namespace tarnwick
