// A bounded log of what a graph stores, in storage order, for links that
// carry routes to other processes. A graph makes none until a link asks for
// it, so a graph without links pays one test of a null pointer per store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

  ExportLog(std::size_t capacity, std::size_t max_bytes)
      : capacity_(capacity), max_bytes_(max_bytes) {}

  void widen(std::size_t capacity, std::size_t max_bytes) {
    if (capacity > capacity_) capacity_ = capacity;
    if (max_bytes > max_bytes_) max_bytes_ = max_bytes;
  }

  // Past either bound, the oldest entries leave; the newest always stays,
  // however large its body, so a reader that keeps up loses nothing.
  void append(Entry entry) {
    const std::size_t size = entry.body.size();
    while (!entries_.empty() && (entries_.size() >= capacity_ || bytes_ + size > max_bytes_)) {
      bytes_ -= entries_.front().body.size();
      entries_.pop_front();
    }
    bytes_ += size;
    entries_.push_back(std::move(entry));
    ++end_;
  }
  std::uint64_t end() const { return end_; }
  std::uint64_t begin() const { return end_ - entries_.size(); }
  const Entry& at(std::uint64_t position) const { return entries_[position - begin()]; }
  bool empty() const { return entries_.empty(); }
  Entry& back() { return entries_.back(); }

  std::uint32_t route_id(RouteSlot* slot);
  const RouteSlot* route_of(std::uint32_t id) const {
    return id < routes_.size() ? routes_[id] : nullptr;
  }

 private:
  Ring<Entry> entries_;
  std::size_t capacity_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;  // of the bodies the entries hold
  std::uint64_t end_ = 0;
  std::vector<const RouteSlot*> routes_;  // by the number each slot keeps
};

// ---- the attachment a link sends with each envelope of a route --------------
// Little-endian (the link's README documents it): "TW", version, kind 1,
// then seq, epoch, flags, producer kind, source and ingest times, skipped;
// in version 2 the sending link's incarnation and seal; the sender block's length;
// the sender block (link id, producer id, taints); in version 2 the guards;
// the payload id. Links write version 2 and read both.
inline constexpr std::size_t kRouteAttachmentFixedV1 = 50;
inline constexpr std::size_t kRouteAttachmentFixed = 66;
inline constexpr std::size_t kRouteAttachmentSkipped = 38;  // where `skipped` sits, in both
// The Delivery mark of a write played back from a recording: it is history,
// so no export sends it on as live, whatever crossed value it is asked about.
inline constexpr std::string_view kReplayedMark = "REPLAYED";

// What an attachment carries of one stored envelope, viewed in the envelope
// or in the record a route keeps (GraphCore::attachment_fields).
struct AttachmentFields {
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> epoch;
  const ProducerRefCore* producer = nullptr;
  std::uint64_t source_time_ms = 0;
  std::uint64_t ingest_time_ms = 0;
  std::vector<TaintView> taints;
  std::string_view display;
  std::string_view payload_id;  // empty: the id follows the route, "{display}:{seq}"
  const std::vector<ScheduleGuardCore>* guards = nullptr;  // none when null
  std::string own_payload_id;  // what `payload_id` views when no envelope holds it

  void view(const ClosedEnvelopeCore& envelope);
  // It carries the Delivery mark `value`.
  bool carries(std::string_view value) const;
};

// Appends the attachment of the envelope `fields` describe, sent by link
// `link_id` in its incarnation `incarnation`, sealed with `seal`. Throws InvariantFailure on a
// guard the layout cannot carry (a graph stores none: only ticks have
// guards, and theirs say "not before epoch").
void append_route_attachment(std::string& out, const AttachmentFields& fields,
                             std::string_view link_id, std::uint64_t skipped,
                             std::uint64_t incarnation, std::uint64_t seal);

// Why a received attachment is refused: the reason a link counts it under
// ("missing", "truncated", "unknown_version", "malformed") and the message.
struct AttachmentFault {
  const char* reason;
  std::string message;
};

struct RouteAttachmentCore {
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> epoch;
  ProducerKind producer_kind = ProducerKind::Device;
  std::uint64_t skipped = 0;
  std::uint64_t incarnation = 0;  // 0 in version 1, which carries none
  std::uint64_t seal = 0;         // likewise
  std::string_view block;         // the sender block, inside the parsed bytes
  std::vector<ScheduleGuardCore> guards;
};

// What a sender block says, ready to write with: the producer (with the
// record's kind) and the sender's taints followed by `crossed`.
struct ImportSenderCore {
  std::string link_id;
  ProducerRefCore producer;
  std::vector<TaintMarkCore> taints;
};

// Absent `data`: the sample had no attachment.
std::optional<AttachmentFault> parse_route_attachment(std::optional<std::string_view> data,
                                                      RouteAttachmentCore& out);
// Also refuses, as malformed, a producer id or taint text that is blank.
std::optional<AttachmentFault> parse_sender_block(std::string_view block, ProducerKind kind,
                                                  ImportSenderCore& out);

// ---- several envelopes of one route in one sample --------------------------
// "TW", version 3, kind 3, a u32 count (at least 2), then per envelope its
// payload's length (u32), its record's length (u32) and the record, a whole
// version 2 route record; the sample's payload is the payloads one after
// another. A sender batches only what waits together, so latency is unchanged.
inline constexpr unsigned char kBatchVersion = 3;
inline constexpr unsigned char kBatchKind = 3;
inline constexpr std::size_t kBatchHead = 8;
inline constexpr std::size_t kBatchEntryHead = 8;

// Several routes' envelopes in one sample, put on a key expression that
// covers them all: "TW", version 3, kind 4, a u32 count (at least 2), then
// per envelope its payload's length (u32), its record's length (u32), its
// route key's length (u16), the route key (UTF-8) and the record, a whole
// version 2 route record. A route's envelopes follow each other in its order.
inline constexpr unsigned char kRoutesBatchKind = 4;
inline constexpr std::size_t kRoutesEntryHead = 10;

// One envelope of a batch of either kind.
struct BatchEntryCore {
  std::string_view key;      // its route key in a batch of several routes, else empty
  std::string_view payload;  // inside the sample's payload
  std::string_view record;   // inside the sample's attachment
};
using RoutesEntryCore = BatchEntryCore;

// Whether `attachment` is a batch, read from its first four bytes only.
bool is_route_batch(std::optional<std::string_view> attachment);
// The entries of a batch, every length checked against the two byte
// strings exactly; each record's own fields are left to
// `parse_route_attachment`.
std::optional<AttachmentFault> parse_route_batch(std::string_view payload,
                                                 std::string_view attachment,
                                                 std::vector<BatchEntryCore>& out);
// The same for a batch of several routes (kind 4).
std::optional<AttachmentFault> parse_routes_batch(std::string_view payload,
                                                  std::string_view attachment,
                                                  std::vector<RoutesEntryCore>& out);

}  // namespace tarnwick
