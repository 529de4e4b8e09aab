// The export log: what links read to carry a graph's routes elsewhere, and
// the write that brings an envelope in from elsewhere with its taints.
#include "core/graph_export.hpp"

#include <algorithm>

namespace tarnwick {

GraphCore::~GraphCore() = default;

std::uint32_t ExportLog::route_id(const RouteSlot* slot) {
  const auto [it, added] = ids_.try_emplace(slot, static_cast<std::uint32_t>(routes_.size()));
  if (added) routes_.push_back(slot);
  return it->second;
}

void GraphCore::enable_export_log(std::size_t capacity) {
  if (export_log_) {
    export_log_->widen(capacity);
  } else {
    export_log_ = std::make_unique<ExportLog>(capacity);
  }
}

void GraphCore::log_export(RouteSlot& slot, const KeptEnvelope& kept, const SharedBytes& body) {
  settle_newest_export();
  export_log_->append({&slot, kept, body});
}

void GraphCore::settle_newest_export() {
  if (export_log_->empty()) return;
  ExportLog::Entry& newest = export_log_->back();
  // A write stored unsealed, then resealed with more taints before anything
  // else was stored: the route's latest is that same write, sealed.
  const std::optional<KeptEnvelope>& latest = newest.slot->latest;
  if (!newest.kept.sealed && latest && latest->sealed && latest->seq == newest.kept.seq &&
      newest.slot->latest_written) {
    newest.kept = *latest;
  }
}

ExportBatchCore GraphCore::exported_since(std::uint64_t cursor, std::size_t max_count) {
  ExportBatchCore batch{.next = cursor, .lost = 0, .records = {}};
  if (!export_log_) return batch;
  ExportLog& log = *export_log_;
  settle_newest_export();
  if (cursor < log.begin()) {
    batch.lost = log.begin() - cursor;
    cursor = log.begin();
  }
  const std::uint64_t stop = cursor + std::min<std::uint64_t>(max_count, log.end() - cursor);
  batch.records.reserve(static_cast<std::size_t>(stop - cursor));
  for (std::uint64_t position = cursor; position < stop; ++position) {
    const ExportLog::Entry& entry = log.at(position);
    batch.records.push_back(
        {log.route_id(entry.slot), envelope_of(*entry.slot, entry.kept), entry.body});
  }
  batch.next = stop;
  return batch;
}

std::uint64_t GraphCore::export_log_end() const { return export_log_ ? export_log_->end() : 0; }

const RouteRefCore* GraphCore::exported_route(std::uint32_t id) const {
  if (!export_log_) return nullptr;
  const RouteSlot* slot = export_log_->route_of(id);
  return slot == nullptr ? nullptr : slot->route;
}

SharedEnvelope GraphCore::write_with_extra_taints(const RouteRefCore& route, SharedBytes payload,
                                                  const ProducerRefCore& producer,
                                                  std::optional<std::uint64_t> epoch,
                                                  const std::vector<TaintMarkCore>& extra,
                                                  std::vector<SharedEnvelope>& routed) {
  RouteSlot& slot = slot_for(route);
  SharedEnvelope written = direct_write(slot, std::move(payload), producer, epoch);
  if (!extra.empty()) {
    std::vector<TaintMarkCore> taints = written->taints;
    for (const TaintMarkCore& taint : extra) {
      if (std::find(taints.begin(), taints.end(), taint) == taints.end()) taints.push_back(taint);
    }
    written = with_taints(*written, std::move(taints));
    // The write just made is the latest and the newest of the history; the
    // same sequence number stays stored, so its body keeps its holders.
    slot.latest = KeptEnvelope::of(written);
    if (slot.history && !slot.history->empty() && slot.history->back().seq == written->seq_source) {
      slot.history->back() = KeptEnvelope::of(written);
    }
  }
  if (!slot.routed) return written;
  route_into(routed, slot, std::move(written), true);
  return nullptr;
}

}  // namespace tarnwick
