// The export log: what links read to carry a graph's routes elsewhere, and
// the write that brings an envelope in from elsewhere with its taints.
#include "core/graph_export.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <variant>

#include "stream/flatbuffer_decoder.hpp"  // utf8_fault
#include "support/text.hpp"

namespace tarnwick {
namespace {

// Only layouts 1 and 2 are read, and only layout 2 is written.
constexpr char kLayoutVersion = 2;
// 1 + 8 + 8 bytes, matching the three fields the guard loop writes and reads.
constexpr std::size_t kGuardSize = 17;  // flags, expires at epoch, not before epoch
constexpr char kRouteKind = 1;
constexpr char kTopicKind = 2;
// Producer kind codes 0 to 9 are accepted; 10 or more is refused as malformed.
constexpr unsigned kProducerKinds = 10;
// Taint domain codes 0 to 6 are accepted by parse_sender_block.
constexpr unsigned kTaintDomains = 7;

// Reads `bytes` bytes at `at` as little-endian, with no bounds check, so callers first make sure
// the bytes exist. For example, bytes 0x01 0x02 give 0x0201, which is 513.
std::uint64_t get_le(std::string_view data, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
  }
  return value;
}

// The "truncated" reason for any field that runs past the end of the bytes.
AttachmentFault truncated() { return {"truncated", "attachment is truncated"}; }
AttachmentFault malformed(std::string message) { return {"malformed", std::move(message)}; }

// Reads the fields of an attachment in order; the first fault sticks.
class FieldReader {
 public:
  // Reading starts at offset `at`, which is the fixed header's end for a record and 0 for a sender
  // block.
  FieldReader(std::string_view data, std::size_t at) : data_(data), at_(at) {}

  // Once a fault is set, every later take, number and text fails without moving, so a caller can
  // chain reads and check fault() once.
  bool take(std::size_t n, std::string_view& out) {
    if (fault_) return false;
    // Written as a subtraction so that a huge length read from the wire cannot overflow `at_ + n`.
    if (n > data_.size() - at_) {
      fault_ = truncated();
      return false;
    }
    out = data_.substr(at_, n);
    at_ += n;
    return true;
  }
  // Reads a little-endian number of 1, 2, 4 or 8 bytes.
  bool number(int bytes, std::uint64_t& out) {
    std::string_view raw;
    if (!take(static_cast<std::size_t>(bytes), raw)) return false;
    out = get_le(raw, 0, bytes);
    return true;
  }
  // A text is a little-endian length of `length_bytes` bytes followed by that many bytes, which
  // must be UTF-8.
  bool text(int length_bytes, std::string_view& out) {
    std::uint64_t n = 0;
    if (!number(length_bytes, n) || !take(static_cast<std::size_t>(n), out)) return false;
    if (utf8_fault(out)) {
      fault_ = malformed("attachment text is not UTF-8");
      return false;
    }
    return true;
  }
  // Callers use this to refuse trailing bytes after the last field.
  bool at_end() const { return at_ == data_.size(); }
  std::optional<AttachmentFault>& fault() { return fault_; }

 private:
  std::string_view data_;
  std::size_t at_;
  std::optional<AttachmentFault> fault_;
};

// Lowercase hex with a "0x" prefix, used in fault messages. For example, 26 gives "0x1a" and 0
// gives "0x0".
std::string hex(unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return "0x" + out;
}

}  // namespace

// The fields point into `e`, through producer, guards and the views in taints, so `e` must outlive
// them. Only the taint list is rebuilt, and it keeps its capacity across calls.
void AttachmentFields::view(const ClosedEnvelopeCore& e) {
  seq = e.seq_source;
  epoch = e.control_epoch;
  producer = &e.producer;
  source_time_ms = e.source_time_ms;
  ingest_time_ms = e.ingest_time_ms;
  taints.clear();
  for (const TaintMarkCore& t : e.taints) taints.emplace_back(t);
  display = e.route.display();
  payload_id = e.payload.payload_id;
  // Null when the envelope has no guards, so append_route_attachment writes a count of 0.
  guards = e.guards.empty() ? nullptr : &e.guards;
}

// True when any Delivery-domain taint has exactly this value id.
bool AttachmentFields::carries(std::string_view value) const {
  return std::any_of(taints.begin(), taints.end(), [&](const TaintView& t) {
    return t.domain == TaintDomain::Delivery && t.value_id == value;
  });
}

// Computes the whole size first, resizes `out` once, then writes through a raw pointer. Each size
// term below must therefore match a write further down, or the pointer ends short of or past the
// resized end.
void append_route_attachment(std::string& out, const AttachmentFields& f, std::string_view link_id,
                             std::uint64_t skipped, std::uint64_t incarnation, std::uint64_t seal) {
  const std::string_view producer_id = f.producer->producer_id;
  // The sender block is a 2-byte link id length and the link id, a 4-byte producer id length and
  // the producer id, then a 2-byte taint count. With link "a" and producer "pp" it is 2+1+4+2+2 =
  // 11 bytes.
  std::size_t block = 2 + link_id.size() + 4 + producer_id.size() + 2;
  // Each taint adds a domain byte and two 4-byte-length texts. A value "x" with origin "yz" adds
  // 1+4+1+4+2 = 12.
  for (const TaintView& t : f.taints) block += 1 + 4 + t.value_id.size() + 4 + t.origin_id.size();
  const std::size_t guard_count = f.guards == nullptr ? 0 : f.guards->size();
  // The guard count is written in 2 bytes.
  if (guard_count > 0xFFFF) throw InvariantFailure("an envelope has more than 65535 guards");
  for (std::size_t i = 0; i < guard_count; ++i) {
    // The layout stores only a not-before epoch per guard. All guards are checked before `out`
    // grows, so a throw leaves `out` unchanged.
    if (!std::holds_alternative<NotBeforeEpoch>((*f.guards)[i].condition)) {
      throw InvariantFailure("only a 'not before epoch' guard crosses a link");
    }
  }
  // A write's payload id is "{display}:{seq, 20 digits}", spelled out here
  // rather than made as a text of its own.
  const bool follows = f.payload_id.empty();
  // A following id is display, ':' and 20 digits, which is display size + 21.
  const std::size_t id_size = follows ? f.display.size() + 21 : f.payload_id.size();
  constexpr std::size_t kDigits = 20;  // the last field's end, appended last
  const std::size_t begin = out.size();
  // When the id follows, its 20 digits are not included in the resize, because
  // append_zero_padded_20 appends them after the rest.
  out.resize(begin + kRouteAttachmentFixed + block + 2 + guard_count * kGuardSize + 4 + id_size -
             (follows ? kDigits : 0));
  char* p = out.data() + begin;
  auto number = [&p](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) *p++ = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  auto text = [&](std::string_view t, int length_bytes) {
    number(t.size(), length_bytes);
    if (!t.empty()) std::memcpy(p, t.data(), t.size());
    p += t.size();
  };
  *p++ = 'T';
  *p++ = 'W';
  *p++ = kLayoutVersion;
  *p++ = kRouteKind;
  // Offsets 4 to 11 hold seq and 12 to 19 hold epoch, matching the fixed reads in
  // parse_route_attachment.
  number(f.seq, 8);
  // An absent epoch is written as 0 with flag byte 0, so a reader can tell it apart from epoch 0.
  number(f.epoch.value_or(0), 8);
  *p++ = f.epoch ? 1 : 0;
  *p++ = static_cast<char>(f.producer->kind);
  number(f.source_time_ms, 8);
  number(f.ingest_time_ms, 8);
  number(skipped, 8);
  number(incarnation, 8);
  number(seal, 8);
  // Offsets 62 to 65 hold the sender block's length, the last field of the 66-byte fixed part.
  number(block, 4);
  text(link_id, 2);
  text(producer_id, 4);
  // Only the low 16 bits of the taint count are written.
  number(f.taints.size(), 2);
  for (const TaintView& t : f.taints) {
    *p++ = static_cast<char>(t.domain);
    text(t.value_id, 4);
    text(t.origin_id, 4);
  }
  // Guards come after the sender block and before the payload id, as layout 2 reads them.
  number(guard_count, 2);
  for (std::size_t i = 0; i < guard_count; ++i) {
    const ScheduleGuardCore& g = (*f.guards)[i];
    *p++ = g.expires_at_epoch ? 1 : 0;
    number(g.expires_at_epoch.value_or(0), 8);
    number(std::get<NotBeforeEpoch>(g.condition).epoch, 8);
  }
  // An id held by the envelope is written as a 4-byte length and its text, which is the last
  // field.
  if (!follows) {
    text(f.payload_id, 4);
    return;
  }
  // The length counts all 21 + display bytes, including the digits that are not yet written.
  number(id_size, 4);
  std::memcpy(p, f.display.data(), f.display.size());
  p += f.display.size();
  *p = ':';
  // Appends seq as exactly 20 digits, completing id_size.
  append_zero_padded_20(out, f.seq);
}

// GCC, with sanitizers, takes the route inside the guard's other
// alternative for one read uninitialised when the vector moves the variant.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Checks the fixed header, then reads the fields in order: sender block, guards (layout 2 only),
// payload id. `out`'s scalar fields are written only after every check passes, but `out.guards`
// may hold a partial list when a fault is returned.
std::optional<AttachmentFault> parse_route_attachment(std::optional<std::string_view> given,
                                                      RouteAttachmentCore& out) {
  if (!given) return AttachmentFault{"missing", "sample has no attachment"};
  const std::string_view data = *given;
  // Four bytes hold "TW", the version and the kind, and all three are checked before anything else
  // is read.
  if (data.size() < 4) return truncated();
  if (data.substr(0, 2) != "TW") return malformed("attachment does not start with b'TW'");
  const auto version = static_cast<unsigned char>(data[2]);
  // Any other version is reported under "unknown_version" rather than "malformed".
  if (version != 1 && version != kLayoutVersion) {
    return AttachmentFault{"unknown_version",
                           "attachment layout version " + std::to_string(version) + " is unknown"};
  }
  const auto kind = static_cast<unsigned char>(data[3]);
  if (kind != kRouteKind && kind != kTopicKind) {
    return malformed("attachment record kind " + std::to_string(kind) + " is unknown");
  }
  // A topic record is a known kind, but this parser refuses it with its own message.
  if (kind != kRouteKind) return malformed("attachment is not a route envelope record");
  const bool v1 = version == 1;
  // 50 bytes for layout 1 and 66 for layout 2. Layout 2 adds incarnation and seal, 8 bytes each,
  // before the block length.
  const std::size_t fixed = v1 ? kRouteAttachmentFixedV1 : kRouteAttachmentFixed;
  if (data.size() < fixed) return truncated();
  // The flag byte sits at offset 20 in both layouts, and only bit 0 (epoch present) is defined.
  // For example, 0x03 is refused with "attachment flags 0x3 are unknown".
  const auto flags = static_cast<unsigned char>(data[20]);
  if ((flags & ~1U) != 0) return malformed("attachment flags " + hex(flags) + " are unknown");
  const auto producer_kind = static_cast<unsigned char>(data[21]);
  if (producer_kind >= kProducerKinds) {
    return malformed("producer kind code " + std::to_string(producer_kind) + " is unknown");
  }
  // Reading starts right after the fixed header. The block length is its last 4 bytes, at offset
  // 62 in layout 2 and 46 in layout 1.
  FieldReader r(data, fixed);
  std::string_view block;
  std::string_view payload_id;
  // The block is taken as raw bytes here; parse_sender_block reads its fields later.
  r.take(static_cast<std::size_t>(get_le(data, fixed - 4, 4)), block);
  // Cleared before reading, so a layout 1 record leaves the list empty.
  out.guards.clear();
  if (!v1) {
    std::uint64_t count = 0;
    r.number(2, count);
    // A truncated guard breaks the loop, and the sticky fault then makes the payload id read fail
    // as well.
    for (std::uint64_t i = 0; i < count && !r.fault(); ++i) {
      std::uint64_t guard_flags = 0;
      std::uint64_t expires = 0;
      std::uint64_t not_before = 0;
      if (!r.number(1, guard_flags) || !r.number(8, expires) || !r.number(8, not_before)) break;
      if ((guard_flags & ~1U) != 0) {
        return malformed("attachment guard flags " + hex(static_cast<unsigned>(guard_flags)) +
                         " are unknown");
      }
      // Bit 0 of a guard's flags says whether its expiry is set. Without it, the 8 expiry bytes
      // are read but dropped.
      out.guards.push_back(
          {(guard_flags & 1U) != 0 ? std::optional<std::uint64_t>(expires) : std::nullopt,
           NotBeforeEpoch{not_before}});
    }
  }
  // The payload id is only checked: its length must fit and its text must be UTF-8. `out` keeps
  // none of it.
  r.text(4, payload_id);
  // The first fault from the block, the guards or the payload id.
  if (r.fault()) return std::move(r.fault());
  if (!r.at_end()) return malformed("attachment has trailing bytes");
  // Layout 1 has no incarnation or seal, so both are reported as 0.
  out.incarnation = v1 ? 0 : get_le(data, 46, 8);
  out.seal = v1 ? 0 : get_le(data, 54, 8);
  // Fixed offsets shared by both layouts. Epoch (12) is read only when flag bit 0 is set, and
  // skipped is always at 38.
  out.seq = get_le(data, 4, 8);
  out.epoch = (flags & 1U) != 0 ? std::optional<std::uint64_t>(get_le(data, 12, 8)) : std::nullopt;
  out.producer_kind = static_cast<ProducerKind>(producer_kind);
  out.skipped = get_le(data, 38, 8);
  out.block = block;
  return std::nullopt;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Reads link id, producer id and taints, then checks the producer id and each taint's texts for
// blanks. `out` is written only after all of these pass, so a fault leaves it unchanged.
std::optional<AttachmentFault> parse_sender_block(std::string_view block, ProducerKind kind,
                                                  ImportSenderCore& out) {
  FieldReader r(block, 0);
  std::string_view link_id;
  std::string_view producer_id;
  std::uint64_t count = 0;
  // Link id length is 2 bytes and producer id length is 4 bytes, the same widths
  // append_route_attachment writes.
  r.text(2, link_id);
  r.text(4, producer_id);
  r.number(2, count);
  std::vector<TaintMarkCore> taints;
  // Stops on the first fault. A truncated taint breaks here and is reported below as "truncated".
  for (std::uint64_t i = 0; i < count && !r.fault(); ++i) {
    std::uint64_t domain = 0;
    std::string_view value_id;
    std::string_view origin_id;
    if (!r.number(1, domain)) break;
    // Domains 0 to 6 map onto TaintDomain; any larger code is refused before its texts are read.
    if (domain >= kTaintDomains) {
      return malformed("taint domain code " + std::to_string(domain) + " is unknown");
    }
    r.text(4, value_id);
    r.text(4, origin_id);
    taints.push_back(
        {static_cast<TaintDomain>(domain), std::string(value_id), std::string(origin_id)});
  }
  // Checked before the blank tests, so a short block is reported as truncated, not as blank text.
  if (r.fault()) return std::move(r.fault());
  if (!r.at_end()) return malformed("attachment sender block has trailing bytes");
  // The checks the ProducerRef and TaintMark constructors make.
  if (Status s = validate_nonblank_text("producer_id", producer_id); !s) {
    return malformed(s.error().message);
  }
  for (const TaintMarkCore& t : taints) {
    for (const auto& [label, text] : {std::pair{"value_id", std::string_view(t.value_id)},
                                      std::pair{"origin_id", std::string_view(t.origin_id)}}) {
      if (Status s = validate_nonblank_text(label, text); !s) return malformed(s.error().message);
    }
  }
  // Copies out of the block's bytes, so `out` does not depend on the received buffer.
  out.link_id = std::string(link_id);
  out.producer = {std::string(producer_id), kind};
  out.taints = std::move(taints);
  return std::nullopt;
}

GraphCore::~GraphCore() = default;

// A graph has one export log, so the slot itself keeps its number: at a
// thousand routes, a map from slot to number was a cache miss or two an
// envelope.
std::uint32_t ExportLog::route_id(RouteSlot* slot) {
  // Ids are handed out densely from 0, in the order routes are first exported, and each slot keeps
  // its id for the log's lifetime.
  if (slot->export_id == kNoExportId) {
    // One more id would equal kNoExportId, which marks a slot that has none.
    if (routes_.size() >= kNoExportId) throw InvariantFailure("the export log numbered every id");
    slot->export_id = static_cast<std::uint32_t>(routes_.size());
    routes_.push_back(slot);
  }
  return slot->export_id;
}

// A second request only widens the bounds and never shrinks them, so the first link's capacity
// still holds.
void GraphCore::enable_export_log(std::size_t capacity, std::size_t max_bytes) {
  if (export_log_) {
    export_log_->widen(capacity, max_bytes);
  } else {
    export_log_ = std::make_unique<ExportLog>(capacity, max_bytes);
  }
}

void GraphCore::log_export(RouteSlot& slot, const KeptEnvelope& kept, const SharedBytes& body) {
  // Settles the current newest entry before it stops being the newest, so a later reseal cannot be
  // missed.
  settle_newest_export();
  export_log_->append({&slot, kept, body});
}

void GraphCore::settle_newest_export() {
  if (export_log_->empty()) return;
  ExportLog::Entry& newest = export_log_->back();
  // A write stored unsealed, then resealed with more taints before anything
  // else was stored: the route's latest is that same write, sealed.
  const std::optional<KeptEnvelope>& latest = newest.slot->latest;
  // All must hold: the logged record is unsealed, the route's latest is sealed with the same seq,
  // and latest_written is set.
  if (!newest.kept.sealed && latest && latest->sealed && latest->seq == newest.kept.seq &&
      newest.slot->latest_written) {
    // Readers then see the sealed record, with its added taints, instead of the unsealed one.
    newest.kept = *latest;
  }
}

ExportWindow GraphCore::export_window(std::uint64_t cursor, std::size_t max_count) {
  // Without a log, the window is empty and loses nothing, and the cursor comes back unchanged.
  if (!export_log_) return {nullptr, cursor, cursor, 0};
  ExportLog& log = *export_log_;
  settle_newest_export();
  std::uint64_t lost = 0;
  // Entries before begin() have been dropped. For example, with begin 100, end 150, cursor 90 and
  // max 20, lost is 10 and the window is 100 to 120.
  if (cursor < log.begin()) {
    lost = log.begin() - cursor;
    cursor = log.begin();
  }
  // `stop` never passes end(), so a cursor at the end gives an empty window.
  return {&log, cursor, cursor + std::min<std::uint64_t>(max_count, log.end() - cursor), lost};
}

ExportBatchCore GraphCore::exported_since(std::uint64_t cursor, std::size_t max_count) {
  const ExportWindow w = export_window(cursor, max_count);
  ExportBatchCore batch{.next = w.stop, .lost = w.lost, .records = {}};
  // Reads only the kept window; `next` is stop, and the reader passes it back as its cursor.
  batch.records.reserve(static_cast<std::size_t>(w.stop - w.first));
  for (std::uint64_t position = w.first; position < w.stop; ++position) {
    const ExportLog::Entry& entry = w.log->at(position);
    // Numbers each route on first export, then builds the envelope the route would deliver from
    // the kept record.
    batch.records.push_back(
        {w.log->route_id(entry.slot), envelope_of(*entry.slot, entry.kept), entry.body});
  }
  return batch;
}

void GraphCore::attachment_fields(const RouteSlot& slot, const KeptEnvelope& kept,
                                  AttachmentFields& out) {
  // A sealed record already holds every field, including its taints, guards and payload id.
  if (kept.sealed) {
    out.view(*kept.sealed);
    return;
  }
  // As envelope_of seals it, without sealing it.
  out.seq = kept.seq;
  out.epoch = kept.epoch;
  out.producer = &*kept.producer;
  // An unsealed record has one time, so source and ingest times are equal.
  out.source_time_ms = kept.time_ms;
  out.ingest_time_ms = kept.time_ms;
  out.taints.clear();
  out.display = slot.display();
  out.payload_id = {};
  out.guards = nullptr;
  // A route with a payload id base gets an id held in `out` itself. Otherwise the id stays empty
  // and the attachment spells out "{display}:{seq}".
  if (!slot.payload_id_base.empty()) [[unlikely]] {
    out.own_payload_id = payload_identifier(slot.payload_id_base, kept.seq);
    out.payload_id = out.own_payload_id;
  }
  // The same route taints a local write gets, plus any extras from the kept producer.
  append_write_taints(out.taints, *slot.route, out.display, kept.epoch.has_value(),
                      kept.producer.extra_taints());
}

PackedExportBatchCore GraphCore::exported_packed(std::uint64_t cursor, std::size_t max_count,
                                                 std::string_view choices, std::string_view link_id,
                                                 std::string_view crossed_value,
                                                 std::uint64_t incarnation, std::uint64_t seal) {
  const ExportWindow w = export_window(cursor, max_count);
  PackedExportBatchCore batch{
      .next = w.first, .lost = w.lost, .undecided = std::nullopt, .records = {}, .attachments = {}};
  // Room for attachments of the usual size, so that the batch's text is not
  // made again and again as it grows.
  constexpr std::size_t kUsualAttachment = 192;
  // The attachment text is reserved once at about 192 bytes per record.
  batch.attachments.reserve(static_cast<std::size_t>(w.stop - w.first) * kUsualAttachment);
  batch.records.reserve(static_cast<std::size_t>(w.stop - w.first));
  AttachmentFields fields;  // its taint list is made once for the batch
  // `next` advances only past records that were handled. A record with no decision stops the loop,
  // so the next call, given `next`, starts at it.
  for (; batch.next < w.stop; ++batch.next) {
    const ExportLog::Entry& entry = w.log->at(batch.next);
    const std::uint32_t id = w.log->route_id(entry.slot);
    // `choices` is indexed by route id. An id beyond its end counts as undecided, so routes
    // numbered after the caller built `choices` stop the batch.
    const char choice = id < choices.size() ? choices[id] : kExportUndecided;
    if (choice == kExportSkip) continue;
    // The route's id is reported so the caller can decide and call again.
    if (choice != kExportSend) {
      batch.undecided = id;
      break;
    }
    attachment_fields(*entry.slot, entry.kept, fields);
    // A write that already carries this link's crossed value, or a replayed one, is listed but not
    // sent: it gets no body and no attachment bytes.
    const bool crossed = fields.carries(crossed_value) || fields.carries(kReplayedMark);
    const std::size_t begin = batch.attachments.size();
    // For a crossed record, begin equals end, so its span in `attachments` is empty.
    if (!crossed) append_route_attachment(batch.attachments, fields, link_id, 0, incarnation, seal);
    // Each record names its attachment by [begin, end) offsets into the one shared text.
    batch.records.push_back(
        {id, crossed, crossed ? SharedBytes() : entry.body, begin, batch.attachments.size()});
  }
  return batch;
}

// 0 without a log, which is where a new reader's cursor starts.
std::uint64_t GraphCore::export_log_end() const { return export_log_ ? export_log_->end() : 0; }

// Null for an id never handed out, or when there is no log.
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
  // With no extra taints, the plain write path is used. Otherwise the producer keeps the extras,
  // and the envelope is sealed at once.
  SharedEnvelope written = extra.empty() ? direct_write(slot, std::move(payload), producer, epoch)
                                         : write_by(slot, std::move(payload),
                                                    KeptProducer(producer, extra), epoch, true);
  // For a routed slot, the written envelope goes to route_into, and the caller gets null.
  if (!slot.routed) return written;
  route_into(routed, slot, std::move(written), true);
  return nullptr;
}

SharedEnvelope GraphCore::write_by(RouteSlot& slot, SharedBytes payload,
                                   const KeptProducer& producer, std::optional<std::uint64_t> epoch,
                                   bool sealed) {
  const std::uint64_t length = payload.size();
  KeptEnvelope kept =
      next_write_by(slot, std::move(payload), length, producer, epoch, wall_clock_unix_ms());
  // The envelope is built from `kept` before it is moved into the slot below. Unsealed, unrouted
  // writes skip building it.
  SharedEnvelope envelope = sealed || slot.routed ? envelope_of(slot, kept) : nullptr;
  // After this, `kept` is moved from and must not be read.
  store_written_envelope(slot, std::move(kept));
  return envelope;
}

void GraphCore::write_imported(const std::vector<ImportedWriteCore>& writes) {
  std::vector<SharedEnvelope> routed;
  // An imported envelope carries exactly its sender's taints (the crossed
  // one last) and guards. Most follow from the route, as a local write's
  // do, with the rest added by a kept producer: one stands for every write
  // of a sender whose taints begin with the same route marks. The others
  // (a tick's, with its own taints and guard) are kept sealed.
  const ImportSenderCore* sender = nullptr;
  // The number of route taints the cached producer's sender shares with `own`. Together with
  // `sender`, it decides whether `producer` can be reused.
  std::size_t sender_prefix = 0;
  // Reused across writes of the same sender, so consecutive writes share one KeptProducer.
  KeptProducer producer;
  std::vector<TaintView> own;
  for (const ImportedWriteCore& w : writes) {
    RouteSlot& slot = slot_for(*w.route);
    own.clear();
    append_write_taints(own, *w.route, slot.display(), w.epoch.has_value(), {});
    const std::vector<TaintMarkCore>& theirs = w.sender->taints;
    // A write follows only when it has no guards and its sender's taints begin with exactly the
    // route's own, in the same order.
    bool follows = (w.guards == nullptr || w.guards->empty()) && theirs.size() >= own.size();
    for (std::size_t i = 0; follows && i < own.size(); ++i) {
      follows = own[i] == TaintView(theirs[i]);
    }
    // No taint after that prefix may repeat a route taint.
    for (std::size_t i = own.size(); follows && i < theirs.size(); ++i) {
      follows = std::find(own.begin(), own.end(), TaintView(theirs[i])) == own.end();
    }
    SharedEnvelope written;
    if (follows) {
      // The check is by pointer to the sender and by prefix length. For example, two writes from
      // one sender to routes with 2 and 3 route taints build two producers.
      if (w.sender != sender || own.size() != sender_prefix) {
        sender = w.sender;
        sender_prefix = own.size();
        const auto prefix = static_cast<std::ptrdiff_t>(own.size());
        producer = KeptProducer(sender->producer,
                                std::vector<TaintMarkCore>(theirs.begin() + prefix, theirs.end()));
      }
      // Stored unsealed, like a local write with the sender's extras.
      written = write_by(slot, w.payload, producer, w.epoch, false);
    } else {
      const std::uint64_t length = w.payload.size();
      // The producer here has no extras, since the sender's taints are set on the sealed envelope
      // directly.
      KeptEnvelope kept = next_write_by(slot, w.payload, length, KeptProducer(w.sender->producer),
                                        w.epoch, wall_clock_unix_ms());
      // Copies the envelope a local write would get, then replaces its taints and guards with
      // exactly the sender's.
      auto sealed = make_envelope(*envelope_of(slot, kept));
      sealed->taints = theirs;
      sealed->guards = w.guards == nullptr ? std::vector<ScheduleGuardCore>() : *w.guards;
      written = sealed;
      // Stored sealed, so later reads of the route see these taints and guards.
      store_written_envelope(slot, KeptEnvelope{.seq = kept.seq, .sealed = std::move(sealed)});
    }
    if (slot.routed) {
      route_into(routed, slot, std::move(written), true);
      // Emptied after each route_into, so each call starts from an empty vector.
      routed.clear();
    }
  }
}

// Only "TW" and version 3 are checked here; the kind byte is left to the batch parsers.
bool is_route_batch(std::optional<std::string_view> attachment) {
  return attachment && attachment->size() >= 4 && attachment->substr(0, 2) == "TW" &&
         static_cast<unsigned char>((*attachment)[2]) == kBatchVersion;
}

namespace {

// The entries of a batch of one route (kind 3) or of several (kind 4,
// `keyed`: each entry names its route key), every length checked against
// the two byte strings exactly.
std::optional<AttachmentFault> parse_batch_entries(std::string_view payload,
                                                   std::string_view attachment, bool keyed,
                                                   std::vector<BatchEntryCore>& out) {
  // Parses head, entries, payload split and trailing bytes in that order, returning on the first
  // failure. `out` may hold earlier entries when a fault is returned.
  out.clear();
  if (attachment.size() < kBatchHead) return truncated();
  // Bytes 0 to 3 are taken as read; the count is at 4 to 7.
  const std::uint64_t count = get_le(attachment, 4, 4);
  // A batch of 0 or 1 envelopes is refused; one envelope goes as a plain record.
  if (count < 2) {
    return malformed("attachment batch holds " + std::to_string(count) +
                     " envelopes, fewer than 2");
  }
  const std::size_t entry_head = keyed ? kRoutesEntryHead : kBatchEntryHead;
  std::size_t at = kBatchHead;
  std::size_t taken = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Every length check subtracts from the size instead of adding to `at`, so no sum can
    // overflow.
    if (attachment.size() - at < entry_head) return truncated();
    const std::uint64_t payload_size = get_le(attachment, at, 4);
    const std::uint64_t record_size = get_le(attachment, at + 4, 4);
    // Only keyed entries carry a 2-byte key length after the two 4-byte lengths, making their head
    // 10 bytes instead of 8.
    const std::uint64_t key_size = keyed ? get_le(attachment, at + 8, 2) : 0;
    at += entry_head;
    if (attachment.size() - at < key_size) return truncated();
    const std::string_view key = attachment.substr(at, key_size);
    at += key_size;
    if (attachment.size() - at < record_size) return truncated();
    const std::string_view record = attachment.substr(at, record_size);
    at += record_size;
    // Only the record's first four bytes are checked here.
    if (record.size() < 4 || record.substr(0, 2) != "TW" ||
        static_cast<unsigned char>(record[2]) != kLayoutVersion ||
        static_cast<unsigned char>(record[3]) != kRouteKind) {
      return malformed("attachment batch entry " + std::to_string(i) +
                       " is not a layout 2 route envelope record");
    }
    // Payloads are cut from the front in entry order. For example, lengths 4 and 6 split a 10-byte
    // payload into [0,4) and [4,10).
    if (payload.size() - taken < payload_size) {
      return malformed("attachment batch payload lengths pass the payload's " +
                       std::to_string(payload.size()) + " bytes");
    }
    out.push_back({key, payload.substr(taken, payload_size), record});
    taken += payload_size;
  }
  // The last entry must end the attachment exactly.
  if (at != attachment.size()) return malformed("attachment has trailing bytes");
  // The lengths must use the whole payload. With lengths 4 and 5 against 10 bytes, the message
  // says they add up to 9, not the payload's 10 bytes.
  if (taken != payload.size()) {
    return malformed("attachment batch payload lengths add up to " + std::to_string(taken) +
                     ", not the payload's " + std::to_string(payload.size()) + " bytes");
  }
  return std::nullopt;
}

}  // namespace

std::optional<AttachmentFault> parse_route_batch(std::string_view payload,
                                                 std::string_view attachment,
                                                 std::vector<BatchEntryCore>& out) {
  out.clear();
  // Reads byte 3 directly, so a caller must first confirm at least four bytes, as is_route_batch
  // does.
  const auto kind = static_cast<unsigned char>(attachment[3]);
  if (kind != kBatchKind) {
    return malformed("attachment record kind " + std::to_string(kind) + " is unknown");
  }
  return parse_batch_entries(payload, attachment, false, out);
}

std::optional<AttachmentFault> parse_routes_batch(std::string_view payload,
                                                  std::string_view attachment,
                                                  std::vector<RoutesEntryCore>& out) {
  // The kind byte is not checked here, unlike parse_route_batch; only the entry layout differs.
  return parse_batch_entries(payload, attachment, true, out);
}

}  // namespace tarnwick
