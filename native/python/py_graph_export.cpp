// Private Graph methods that links use to carry routes to other processes:
// the export log and the write that brings an envelope in with its taints.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "core/graph_export.hpp"
#include "python/binding/lent_bytes.hpp"
#include "python/py_envelope.hpp"
#include "python/py_graph.hpp"

namespace tarnwick::py {
namespace {

constexpr auto kExportLog = sig("_export_log", req("capacity"), opt("max_bytes"));
constexpr auto kExportedSince = sig("_exported_since", req("cursor"), req("max_count"));
constexpr auto kExportedRoute = sig("_exported_route", req("route_id"));
constexpr auto kWriteImported = sig("_write_imported", req("route"), req("payload"),
                                    req("producer"), req("control_epoch"), req("taints"));
constexpr auto kExportBatch =
    sig("_export_batch", req("cursor"), req("max_count"), req("choices"), req("link_id"),
        req("crossed_value"), opt("incarnation", "0"), opt("seal", "0"));
constexpr auto kExportSamples =
    sig("_export_samples", req("cursor"), req("max_count"), req("choices"), req("link_id"),
        req("crossed_value"), opt("incarnation", "0"), opt("seal", "0"), opt("groups", "None"));
constexpr auto kExportTo = sig("_export_to", req("cursor"), req("max_count"), req("choices"),
                               req("link_id"), req("crossed_value"), req("sinks"));

Ref taint_tuples(const std::vector<TaintMarkCore>& taints) {
  Ref out = new_tuple(taints.size());
  Py_ssize_t i = 0;
  for (const TaintMarkCore& t : taints) {
    PyTuple_SetItem(out.get(), i++,
                    to_py_tuple_of(to_py(static_cast<unsigned>(t.domain)), to_py(t.value_id),
                                   to_py(t.origin_id))
                        .release());
  }
  return out;
}

// (route id, seq, epoch or None, producer id, producer kind code, taints as
// (domain code, value id, origin id) tuples, source ms, ingest ms, payload
// id, payload): plain values, so that a link packs them without getters.
Ref record_tuple(const ExportedRecordCore& r) {
  const ClosedEnvelopeCore& e = *r.envelope;
  return to_py_tuple_of(
      to_py(r.route_id), to_py(e.seq_source), to_py(e.control_epoch), to_py(e.producer.producer_id),
      to_py(static_cast<unsigned>(e.producer.kind)), taint_tuples(e.taints),
      to_py(e.source_time_ms), to_py(e.ingest_time_ms), to_py(e.payload_id()), body_object(r.body));
}

std::uint64_t graph_export_log(GraphHandle& g, const Args<2>& a) {
  const std::size_t capacity = to_usize(a[0]);
  if (capacity == 0) raise(PyExc_ValueError, "export log capacity must be positive");
  const std::size_t max_bytes =
      a[1].missing() ? std::numeric_limits<std::size_t>::max() : to_usize(a[1]);
  if (max_bytes == 0) raise(PyExc_ValueError, "export log max_bytes must be positive");
  return lock_graph(*g.state, [&](GraphCore& core) {
    core.enable_export_log(capacity, max_bytes);
    return core.export_log_end();
  });
}

Ref graph_exported_since(GraphHandle& g, const Args<2>& a) {
  const std::uint64_t cursor = to_u64(a[0]);
  const std::size_t max_count = to_usize(a[1]);
  ExportBatchCore batch =
      lock_graph(*g.state, [&](GraphCore& core) { return core.exported_since(cursor, max_count); });
  Ref records = new_list(batch.records.size());
  Py_ssize_t i = 0;
  for (const ExportedRecordCore& r : batch.records) {
    PyList_SetItem(records.get(), i++, record_tuple(r).release());
  }
  return to_py_tuple_of(to_py(batch.next), to_py(batch.lost), std::move(records));
}

Ref graph_exported_route(GraphHandle& g, const Args<1>& a) {
  const std::uint32_t id = to_u32(a[0]);
  std::optional<RouteRefCore> route = lock_graph(*g.state, [&](GraphCore& core) {
    const RouteRefCore* found = core.exported_route(id);
    return found ? std::optional<RouteRefCore>(*found) : std::nullopt;
  });
  return to_py(route);
}

std::uint64_t graph_write_imported(GraphHandle& g, const Args<5>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  WriteArgs w = write_args(a[1], a[2], a[3]);
  const std::vector<TaintMarkCore> taints = unbox_sequence<TaintMarkCore>(a[4]);
  std::vector<SharedEnvelope> routed;
  SharedEnvelope own = lock_graph(*g.state, [&](GraphCore& core) {
    return core.write_with_extra_taints(route, std::move(w.payload), *w.producer, w.epoch, taints,
                                        routed);
  });
  return own ? own->seq_source : routed.front()->seq_source;
}

// The arguments `_export_batch` and `_export_to` share, read in parameter
// order before anything is locked: where to read the log from, how much,
// which routes go out, and as which link.
struct ExportRequest {
  std::uint64_t cursor;
  std::size_t max_count;
  std::string choices_storage;
  std::string_view choices;  // views `choices_storage` or the caller's bytes
  std::string link_id;
  std::string crossed;
  std::uint64_t incarnation = 0;
  std::uint64_t seal = 0;

  template <std::size_t N>
  explicit ExportRequest(const Args<N>& a) : cursor(to_u64(a[0])), max_count(to_usize(a[1])) {
    choices = to_bytes_view(a[2], choices_storage);
    link_id = to_text(a[3]);
    if (link_id.size() > 0xFFFF) raise(PyExc_ValueError, "link id is longer than 65535 bytes");
    crossed = to_text(a[4]);
  }
  ExportRequest(const ExportRequest&) = delete;
  ExportRequest& operator=(const ExportRequest&) = delete;

  PackedExportBatchCore take(GraphHandle& g) const {
    return lock_graph(*g.state, [&](GraphCore& core) {
      return core.exported_packed(cursor, max_count, choices, link_id, crossed, incarnation, seal);
    });
  }
};

// (next cursor, lost, the route to mark before reading on or None, runs):
// each run holds consecutive envelopes of one route, (route id, payloads,
// attachments) as two lists of bytes, or (route id, None, count) for
// envelopes that carry the crossed taint and are not to be sent. A link
// then puts a run with one look-up of its route and no tuple per envelope.
Ref graph_export_batch(GraphHandle& g, const Args<7>& a) {
  ExportRequest request(a);
  request.incarnation = a[5].missing() ? 0 : to_u64(a[5]);
  request.seal = a[6].missing() ? 0 : to_u64(a[6]);
  PackedExportBatchCore batch = request.take(g);
  Ref runs = new_list(0);
  const std::string_view attachments = batch.attachments;
  const std::vector<PackedExportCore>& records = batch.records;
  for (std::size_t begin = 0, end = 0; begin < records.size(); begin = end) {
    const PackedExportCore& first = records[begin];
    end = begin + 1;
    while (end < records.size() && records[end].route_id == first.route_id &&
           records[end].crossed == first.crossed) {
      ++end;
    }
    Ref run;
    if (first.crossed) {
      run = to_py_tuple_of(to_py(first.route_id), Ref::none(), to_py(end - begin));
    } else {
      Ref payloads = new_list(end - begin);
      Ref packed = new_list(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        const PackedExportCore& r = records[i];
        const auto at = static_cast<Py_ssize_t>(i - begin);
        PyList_SetItem(payloads.get(), at, body_object(r.body).release());
        PyList_SetItem(packed.get(), at,
                       to_py_bytes(attachments.substr(r.begin, r.end - r.begin)).release());
      }
      run = to_py_tuple_of(to_py(first.route_id), std::move(payloads), std::move(packed));
    }
    if (PyList_Append(runs.get(), run.get()) != 0) throw_python_error();
  }
  Ref undecided = batch.undecided ? to_py(*batch.undecided) : Ref::none();
  return to_py_tuple_of(to_py(batch.next), to_py(batch.lost), std::move(undecided),
                        std::move(runs));
}

// Envelopes of one route wait together in a batch only while small: a
// large payload goes alone, so that no copy is made of it, and a batch stays
// short enough for a receiver to take in one go.
constexpr std::size_t kBatchPayloadMax = std::size_t{64} << 10;
constexpr std::size_t kBatchBytesMax = std::size_t{1} << 20;

char* put_u32(char* out, std::size_t value) {
  for (int i = 0; i < 4; ++i) *out++ = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A route's envelopes in one sample of several routes: `count` records of
// the batch from `first` on, each record's successor of the same route
// given by `next`. Walked in place: at a thousand routes, a list of its
// records made for each route was a third of what packing them cost.
struct Member {
  std::string_view key;
  std::size_t first;
  std::size_t count;
};

struct Chains {
  const std::vector<PackedExportCore>& records;
  const std::vector<std::size_t>& next;

  template <typename F>
  void each(const Member& m, F&& f) const {
    for (std::size_t i = m.first, left = m.count; left > 0; i = next[i], --left) f(records[i]);
  }
};

// The samples of a packed batch, a route's envelopes together in its own
// order, the routes in the order they first show.
class SampleWriter {
 public:
  explicit SampleWriter(std::string_view attachments)
      : attachments_(attachments), payloads_(new_list(0)), packed_(new_list(0)) {}

  // Envelopes [records) of one route, none crossed: one sample each run
  // that fits a batch.
  void envelopes(const std::vector<const PackedExportCore*>& records) {
    std::size_t begin = 0;
    while (begin < records.size()) {
      std::size_t end = begin + 1;
      std::size_t bytes = records[begin]->body.size();
      if (bytes <= kBatchPayloadMax) {
        while (end < records.size()) {
          const std::size_t next = records[end]->body.size();
          if (next > kBatchPayloadMax || bytes + next > kBatchBytesMax) break;
          bytes += next;
          ++end;
        }
      }
      if (end - begin == 1) {
        add(records[begin]->route_id, 1, body_object(records[begin]->body),
            to_py_bytes(attachment(*records[begin])));
      } else {
        batch(records, begin, end, bytes);
      }
      begin = end;
    }
  }

  void crossed(std::uint32_t route_id, std::size_t count) {
    add(route_id, count, Ref::none(), Ref::none());
  }

  // Envelopes of several routes of one group, each route's together and in
  // its own order, as one sample on the group's key expression. Its entry
  // says so by a route id of kGroupedSample plus the index of its members:
  // the group, then per route its id, its envelope count, where its first
  // skipped count sits in the attachment, and where its entries begin and
  // end in the attachment and its payloads in the payload, as u32 in the
  // machine's order.
  void routes_batch(std::uint32_t group, const Chains& chains, const std::vector<Member>& part,
                    std::size_t bytes) {
    std::size_t size = kBatchHead;
    std::size_t count = 0;
    for (const Member& m : part) {
      chains.each(m, [&](const PackedExportCore& r) {
        size += kRoutesEntryHead + m.key.size() + attachment(r).size();
      });
      count += m.count;
    }
    Ref payload = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
    Ref packed = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    char* body = PyBytes_AsString(payload.get());
    char* const start = PyBytes_AsString(packed.get());
    char* at = start;
    *at++ = 'T';
    *at++ = 'W';
    *at++ = static_cast<char>(kBatchVersion);
    *at++ = static_cast<char>(kRoutesBatchKind);
    at = put_u32(at, count);
    std::string members;
    members.reserve(sizeof(std::uint32_t) * (1 + (kSampleMemberWords * part.size())));
    append_native(members, group);
    char* const body_start = PyBytes_AsString(payload.get());
    for (const Member& m : part) {
      const std::string_view key = m.key;
      const auto entries_at = static_cast<std::uint32_t>(at - start);
      const auto bodies_at = static_cast<std::uint32_t>(body - body_start);
      append_native(members, chains.records[m.first].route_id);
      append_native(members, static_cast<std::uint32_t>(m.count));
      append_native(members, static_cast<std::uint32_t>(entries_at + kRoutesEntryHead + key.size() +
                                                        kRouteAttachmentSkipped));
      chains.each(m, [&](const PackedExportCore& r) {
        const std::string_view record = attachment(r);
        at = put_u32(at, r.body.size());
        at = put_u32(at, record.size());
        *at++ = static_cast<char>(key.size() & 0xFF);
        *at++ = static_cast<char>(key.size() >> 8);
        std::memcpy(at, key.data(), key.size());
        at += key.size();
        std::memcpy(at, record.data(), record.size());
        at += record.size();
        if (!r.body) return;
        std::memcpy(body, r.body.view().data(), r.body.size());
        body += r.body.size();
      });
      append_native(members, entries_at);
      append_native(members, static_cast<std::uint32_t>(at - start));
      append_native(members, bodies_at);
      append_native(members, static_cast<std::uint32_t>(body - body_start));
    }
    Ref listed = to_py_bytes(members);
    const auto index = static_cast<std::uint32_t>(PyList_Size(members_.get()));
    if (PyList_Append(members_.get(), listed.get()) != 0) throw_python_error();
    add(kGroupedSample + index, count, std::move(payload), std::move(packed));
  }

  Ref routes() { return to_py_bytes(route_ids_); }
  Ref counts() { return to_py_bytes(counts_); }
  Ref payloads() { return std::move(payloads_); }
  Ref attachments() { return std::move(packed_); }
  Ref members() { return std::move(members_); }

  static constexpr std::uint32_t kGroupedSample = 0x80000000U;

 private:
  std::string_view attachment(const PackedExportCore& r) const {
    return attachments_.substr(r.begin, r.end - r.begin);
  }

  // Both byte strings made at their final size and written once.
  void batch(const std::vector<const PackedExportCore*>& records, std::size_t begin,
             std::size_t end, std::size_t bytes) {
    std::size_t size = kBatchHead;
    for (std::size_t i = begin; i < end; ++i)
      size += kBatchEntryHead + attachment(*records[i]).size();
    Ref payload = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
    Ref packed = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    char* body = PyBytes_AsString(payload.get());
    char* at = PyBytes_AsString(packed.get());
    *at++ = 'T';
    *at++ = 'W';
    *at++ = static_cast<char>(kBatchVersion);
    *at++ = static_cast<char>(kBatchKind);
    at = put_u32(at, end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const PackedExportCore& r = *records[i];
      const std::string_view record = attachment(r);
      at = put_u32(at, r.body.size());
      at = put_u32(at, record.size());
      std::memcpy(at, record.data(), record.size());
      at += record.size();
      if (!r.body) continue;
      std::memcpy(body, r.body.view().data(), r.body.size());
      body += r.body.size();
    }
    add(records[begin]->route_id, end - begin, std::move(payload), std::move(packed));
  }

  void add(std::uint32_t route_id, std::size_t count, Ref payload, Ref attachment) {
    append_native(route_ids_, route_id);
    append_native(counts_, static_cast<std::uint32_t>(count));
    if (PyList_Append(payloads_.get(), payload.get()) != 0 ||
        PyList_Append(packed_.get(), attachment.get()) != 0) {
      throw_python_error();
    }
  }

  // In the machine's own order, as a memoryview cast to "I" reads it.
  static void append_native(std::string& out, std::uint32_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
  }

  std::string_view attachments_;
  std::string route_ids_;
  std::string counts_;
  Ref payloads_;
  Ref packed_;
  Ref members_ = new_list(0);
};

// What `groups` says of each route: its group and its key, or no group.
class Groups {
 public:
  explicit Groups(PyObject* groups) : groups_(groups == Py_None ? nullptr : groups) {
    if (groups_ != nullptr && !PyList_Check(groups_)) {
      raise(PyExc_TypeError, "groups must be a list or None");
    }
  }

  // The group of `route_id` and its key; false when it has none.
  bool of(std::uint32_t route_id, std::uint32_t& group, std::string_view& key) const {
    if (groups_ == nullptr || route_id >= static_cast<std::size_t>(PyList_Size(groups_)))
      return false;
    PyObject* item = PyList_GetItem(groups_, route_id);
    if (item == Py_None) return false;
    if (!PyTuple_Check(item) || PyTuple_Size(item) != 2 ||
        !bytes_view(PyTuple_GetItem(item, 1), key)) {
      raise(PyExc_TypeError, "a group is (int group, bytes key) or None");
    }
    group = static_cast<std::uint32_t>(to_u64({PyTuple_GetItem(item, 0), "groups"}));
    if (key.size() > 0xFFFF) raise(PyExc_ValueError, "a route key is longer than 65535 bytes");
    return true;
  }

 private:
  PyObject* groups_;
};

// (next cursor, lost, the route to mark before reading on or None, route
// ids, counts, payloads, attachments): one entry a sample, the route ids and
// envelope counts as u32 each in the machine's order, so that a link makes no object
// per sample but the two it puts. A route's envelopes of the batch go
// together: one alone as its own record, more as a batch (a run split where
// envelopes that carry the crossed taint lie: those are an entry of their
// own, payload and attachment None, counting them).
Ref graph_export_samples(GraphHandle& g, const Args<8>& a) {
  ExportRequest request(a);
  request.incarnation = a[5].missing() ? 0 : to_u64(a[5]);
  request.seal = a[6].missing() ? 0 : to_u64(a[6]);
  const Groups groups(a[7].missing() ? Py_None : a[7].obj);
  PackedExportBatchCore batch = request.take(g);
  const std::vector<PackedExportCore>& records = batch.records;
  // Each record's successor of the same route, and each route's first
  // record, in the order the routes show.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> next(records.size(), kNone);
  std::vector<std::size_t> heads;
  std::vector<std::size_t> tail_of;  // by route id: the last record seen of it
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint32_t id = records[i].route_id;
    if (id >= tail_of.size()) tail_of.resize(static_cast<std::size_t>(id) + 1, kNone);
    if (tail_of[id] == kNone) {
      heads.push_back(i);
    } else {
      next[tail_of[id]] = i;
    }
    tail_of[id] = i;
  }
  SampleWriter out(batch.attachments);
  const Chains chains{records, next};
  std::vector<const PackedExportCore*> run;
  // The routes of each group whose envelopes may go together: none crossed
  // and none large, so that no skipped count and no copy of a large
  // payload lands in the middle of another route's sample.
  std::vector<std::pair<std::uint32_t, std::vector<Member>>> grouped;
  for (const std::size_t head : heads) {
    std::uint32_t group = 0;
    std::string_view key;
    if (groups.of(records[head].route_id, group, key)) {
      std::size_t count = 0;
      bool plain = true;
      for (std::size_t i = head; i != kNone && plain; i = next[i]) {
        plain = !records[i].crossed && records[i].body.size() <= kBatchPayloadMax;
        ++count;
      }
      if (plain) {
        auto found = std::find_if(grouped.begin(), grouped.end(),
                                  [&](const auto& entry) { return entry.first == group; });
        if (found == grouped.end()) {
          grouped.emplace_back(group, std::vector<Member>());
          found = grouped.end() - 1;
        }
        found->second.push_back({key, head, count});
        continue;
      }
    }
    for (std::size_t i = head; i != kNone;) {
      const bool crossed = records[i].crossed;
      run.clear();
      for (; i != kNone && records[i].crossed == crossed; i = next[i]) run.push_back(&records[i]);
      if (crossed) {
        out.crossed(run.front()->route_id, run.size());
      } else {
        out.envelopes(run);
      }
    }
  }
  // A group's routes go in samples of at most kBatchBytesMax of payload,
  // each route's envelopes in order; a sample that holds one route alone
  // is that route's own.
  std::vector<Member> part;
  for (auto& [group, members] : grouped) {
    std::size_t bytes = 0;
    auto flush = [&] {
      if (part.size() == 1) {
        run.clear();
        chains.each(part.front(), [&](const PackedExportCore& r) { run.push_back(&r); });
        out.envelopes(run);
      } else if (!part.empty()) {
        out.routes_batch(group, chains, part, bytes);
      }
      part.clear();
      bytes = 0;
    };
    for (const Member& m : members) {
      bool begun = false;
      for (std::size_t i = m.first, left = m.count; left > 0; i = next[i], --left) {
        const std::size_t size = records[i].body.size();
        if (bytes + size > kBatchBytesMax) {
          flush();
          begun = false;
        }
        if (!begun) {
          part.push_back({m.key, i, 0});
          begun = true;
        }
        ++part.back().count;
        bytes += size;
      }
    }
    flush();
  }
  Ref undecided = batch.undecided ? to_py(*batch.undecided) : Ref::none();
  return to_py_tuple_of(to_py(batch.next), to_py(batch.lost), std::move(undecided), out.routes(),
                        out.counts(), out.payloads(), out.attachments(), out.members());
}

// The ingest time (ms) of an attachment sits at this byte, little-endian.
constexpr std::size_t kIngestTimeAt = 30;

// As `_export_batch`, but hands each envelope to `sinks[route id]` as
// (attachment + payload, ingest time in ns) from here: a recorder then pays
// no Python bytecode, list or tuple per envelope, only the sink's own call.
// Returns (next cursor, lost, the route to mark or None, envelopes given,
// their bytes, envelopes passed over as crossed). A sink that raises ends
// the call with its error; what it took before stays taken.
Ref graph_export_to(GraphHandle& g, const Args<6>& a) {
  const ExportRequest request(a);
  PyObject* sinks = a[5].obj;
  if (!PyList_Check(sinks)) raise_argument_type_error(a[5].name, "expected a list");
  PackedExportBatchCore batch = request.take(g);
  const std::string_view attachments = batch.attachments;
  std::uint64_t given = 0;
  std::uint64_t size = 0;
  std::uint64_t passed = 0;
  std::uint32_t sink_route = 0;
  Ref sink;  // held: a sink may change `sinks` while it runs
  for (const PackedExportCore& r : batch.records) {
    if (r.crossed) {
      ++passed;
      continue;
    }
    if (!sink || r.route_id != sink_route) {
      PyObject* found = r.route_id < static_cast<std::size_t>(PyList_Size(sinks))
                            ? PyList_GetItem(sinks, static_cast<Py_ssize_t>(r.route_id))
                            : nullptr;
      if (found == nullptr || found == Py_None) {
        PyErr_Clear();
        raise(PyExc_ValueError, "a route marked to send has no sink");
      }
      sink = Ref::borrow(found);
      sink_route = r.route_id;
    }
    const std::string_view attachment = attachments.substr(r.begin, r.end - r.begin);
    const std::string_view body = r.body ? r.body.view() : std::string_view();
    std::uint64_t ingest_ms = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      ingest_ms |=
          static_cast<std::uint64_t>(static_cast<unsigned char>(attachment[kIngestTimeAt + i]))
          << (8 * i);
    }
    const auto length = static_cast<Py_ssize_t>(attachment.size() + body.size());
    Ref data = checked(PyBytes_FromStringAndSize(nullptr, length));
    char* out = PyBytes_AsString(data.get());
    std::memcpy(out, attachment.data(), attachment.size());
    if (!body.empty()) std::memcpy(out + attachment.size(), body.data(), body.size());
    Ref log_time = to_py(ingest_ms * 1'000'000ULL);
    checked(PyObject_CallFunctionObjArgs(sink.get(), data.get(), log_time.get(), nullptr));
    ++given;
    size += static_cast<std::uint64_t>(length);
  }
  Ref undecided = batch.undecided ? to_py(*batch.undecided) : Ref::none();
  return to_py_tuple_of(to_py(batch.next), to_py(batch.lost), std::move(undecided), to_py(given),
                        to_py(size), to_py(passed));
}

}  // namespace

void add_export_methods(ClassDef<GraphHandle>& def) {
  def.method<kExportLog, graph_export_log>()
      .method<kExportedSince, graph_exported_since>()
      .method<kExportedRoute, graph_exported_route>()
      .method<kWriteImported, graph_write_imported>()
      .method<kExportBatch, graph_export_batch>()
      .method<kExportSamples, graph_export_samples>()
      .method<kExportTo, graph_export_to>();
}

}  // namespace tarnwick::py
