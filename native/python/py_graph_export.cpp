// Private Graph methods that links use to carry routes to other processes:
// the export log and the write that brings an envelope in with its taints.
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/graph_export.hpp"
#include "python/py_envelope.hpp"
#include "python/py_graph.hpp"

namespace tarnwick::py {
namespace {

constexpr auto kExportLog = sig("_export_log", req("capacity"));
constexpr auto kExportedSince = sig("_exported_since", req("cursor"), req("max_count"));
constexpr auto kExportedRoute = sig("_exported_route", req("route_id"));
constexpr auto kWriteImported = sig("_write_imported", req("route"), req("payload"),
                                    req("producer"), req("control_epoch"), req("taints"));
constexpr auto kExportBatch = sig("_export_batch", req("cursor"), req("max_count"), req("choices"),
                                  req("link_id"), req("crossed_value"));
constexpr auto kExportTo = sig("_export_to", req("cursor"), req("max_count"), req("choices"),
                               req("link_id"), req("crossed_value"), req("sinks"));
constexpr auto kImportBatch = sig("_import_batch", req("samples"), req("start"), req("routes"),
                                  req("last_seq"), req("crossed_value"));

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
  return to_py_tuple_of(to_py(r.route_id), to_py(e.seq_source), to_py(e.control_epoch),
                        to_py(e.producer.producer_id),
                        to_py(static_cast<unsigned>(e.producer.kind)), taint_tuples(e.taints),
                        to_py(e.source_time_ms), to_py(e.ingest_time_ms), to_py(e.payload_id()),
                        to_py_bytes(r.body ? r.body.view() : std::string_view()));
}

std::uint64_t graph_export_log(GraphHandle& g, const Args<1>& a) {
  const std::size_t capacity = to_usize(a[0]);
  if (capacity == 0) raise(PyExc_ValueError, "export log capacity must be positive");
  return lock_graph(*g.state, [&](GraphCore& core) {
    core.enable_export_log(capacity);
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

// (next cursor, lost, the route to mark before reading on or None, runs):
// each run holds consecutive envelopes of one route, (route id, payloads,
// attachments) as two lists of bytes, or (route id, None, count) for
// envelopes that carry the crossed taint and are not to be sent. A link
// then puts a run with one look-up of its route and no tuple per envelope.
Ref graph_export_batch(GraphHandle& g, const Args<5>& a) {
  const std::uint64_t cursor = to_u64(a[0]);
  const std::size_t max_count = to_usize(a[1]);
  std::string choices_storage;
  const std::string_view choices = to_bytes_view(a[2], choices_storage);
  const std::string link_id = to_text(a[3]);
  if (link_id.size() > 0xFFFF) raise(PyExc_ValueError, "link id is longer than 65535 bytes");
  const std::string crossed = to_text(a[4]);
  PackedExportBatchCore batch = lock_graph(*g.state, [&](GraphCore& core) {
    return core.exported_packed(cursor, max_count, choices, link_id, crossed);
  });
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
        PyList_SetItem(payloads.get(), at,
                       to_py_bytes(r.body ? r.body.view() : std::string_view()).release());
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

// The ingest time (ms) of an attachment sits at this byte, little-endian.
constexpr std::size_t kIngestTimeAt = 30;

// As `_export_batch`, but hands each envelope to `sinks[route id]` as
// (attachment + payload, ingest time in ns) from here: a recorder then pays
// no Python bytecode, list or tuple per envelope, only the sink's own call.
// Returns (next cursor, lost, the route to mark or None, envelopes given,
// their bytes, envelopes passed over as crossed). A sink that raises ends
// the call with its error; what it took before stays taken.
Ref graph_export_to(GraphHandle& g, const Args<6>& a) {
  const std::uint64_t cursor = to_u64(a[0]);
  const std::size_t max_count = to_usize(a[1]);
  std::string choices_storage;
  const std::string_view choices = to_bytes_view(a[2], choices_storage);
  const std::string link_id = to_text(a[3]);
  if (link_id.size() > 0xFFFF) raise(PyExc_ValueError, "link id is longer than 65535 bytes");
  const std::string crossed = to_text(a[4]);
  PyObject* sinks = a[5].obj;
  if (!PyList_Check(sinks)) raise_argument_type_error(a[5].name, "expected a list");
  PackedExportBatchCore batch = lock_graph(*g.state, [&](GraphCore& core) {
    return core.exported_packed(cursor, max_count, choices, link_id, crossed);
  });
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

// One (key, payload, attachment or None) sample of `_import_batch`.
struct SampleView {
  PyObject* key;
  std::string_view payload;
  std::optional<std::string_view> attachment;
};

SampleView sample_at(PyObject* samples, Py_ssize_t i) {
  PyObject* item = PyList_GetItem(samples, i);
  std::string_view payload;
  std::string_view attachment;
  if (item == nullptr || !PyTuple_Check(item) || PyTuple_Size(item) != 3) {
    raise(PyExc_TypeError, "samples must be (key, payload, attachment) tuples");
  }
  PyObject* key = PyTuple_GetItem(item, 0);
  PyObject* att = PyTuple_GetItem(item, 2);
  if (!PyUnicode_Check(key) || !bytes_view(PyTuple_GetItem(item, 1), payload) ||
      (att != Py_None && !bytes_view(att, attachment))) {
    raise(PyExc_TypeError, "a sample is (str key, bytes payload, bytes attachment or None)");
  }
  return {key, payload,
          att == Py_None ? std::nullopt : std::optional<std::string_view>(attachment)};
}

// What one batch learnt of the senders it met, by sender block and kind.
struct KnownSender {
  ImportSenderCore sender;
  Ref link_id;
};

class SenderCache {
 public:
  explicit SenderCache(std::string crossed) : crossed_(std::move(crossed)) {}

  // The sender of `block` sent with `kind`, parsed on its first sample; its
  // taints end with the crossed taint naming the sending link.
  const KnownSender* find(std::string_view block, ProducerKind kind,
                          std::optional<AttachmentFault>& fault) {
    // Mostly the block of the sample before.
    if (last_ != nullptr && last_kind_ == kind && last_block_ == block) return last_;
    key_.assign(block);
    key_.push_back(static_cast<char>(kind));
    auto found = known_.find(key_);
    if (found == known_.end()) {
      auto known = std::make_unique<KnownSender>();
      ImportSenderCore& sender = known->sender;
      fault = parse_sender_block(block, kind, sender);
      if (fault) return nullptr;
      sender.taints.push_back({TaintDomain::Delivery, crossed_, sender.link_id});
      known->link_id = to_py(sender.link_id);
      found = known_.emplace(key_, std::move(known)).first;
    }
    last_block_ = block;
    last_kind_ = kind;
    last_ = found->second.get();
    return last_;
  }

 private:
  std::string crossed_;
  std::unordered_map<std::string, std::unique_ptr<KnownSender>> known_;
  std::string key_;
  std::string_view last_block_;  // inside a sample of the batch, alive for the call
  ProducerKind last_kind_ = ProducerKind::Device;
  const KnownSender* last_ = nullptr;
};

// The last sequence number taken from each (link id, key) stream, read and
// written back once per run of samples of one stream.
class StreamSeqs {
 public:
  struct Last {
    bool known = false;
    std::uint64_t seq = 0;
  };

  explicit StreamSeqs(PyObject* dict) : dict_(dict) {}

  Last& of(PyObject* link_id, PyObject* key) {
    if (stream_ && link_ == link_id && PyUnicode_Compare(key_, key) == 0) return last_;
    flush();
    stream_ = checked(PyTuple_Pack(2, link_id, key));
    link_ = link_id;
    key_ = key;
    PyObject* seen = PyDict_GetItemWithError(dict_, stream_.get());
    if (seen == nullptr && PyErr_Occurred()) throw_python_error();
    last_ = seen == nullptr ? Last{} : Last{true, to_u64({seen, "last_seq"})};
    return last_;
  }

  void flush() {
    if (stream_ && last_.known &&
        PyDict_SetItem(dict_, stream_.get(), to_py(last_.seq).get()) != 0) {
      throw_python_error();
    }
  }

 private:
  PyObject* dict_;
  Ref stream_;
  PyObject* link_ = nullptr;
  PyObject* key_ = nullptr;
  Last last_;
};

// Parses, checks and writes received samples of routes, in order, from
// `start`: (index of the first sample whose key `routes` does not hold yet,
// or None; imported; duplicates; envelopes missing by the sequence
// numbers; refusals as (reason, key, message)). `routes` maps a key to its
// RouteRef, or to the exception that says why it names none; `last_seq`
// maps (link id, key) to the last sequence number written.
Ref graph_import_batch(GraphHandle& g, const Args<5>& a) {
  PyObject* samples = a[0].obj;
  if (!PyList_Check(samples)) raise_argument_type_error(a[0].name, "expected a list");
  const std::size_t start = to_usize(a[1]);
  PyObject* routes = a[2].obj;
  PyObject* last_seq = a[3].obj;
  if (!PyDict_Check(routes)) raise_argument_type_error(a[2].name, "expected a dict");
  if (!PyDict_Check(last_seq)) raise_argument_type_error(a[3].name, "expected a dict");
  const std::string crossed = to_text(a[4]);
  const auto count = static_cast<std::size_t>(PyList_Size(samples));
  std::vector<SampleView> views;
  views.reserve(count > start ? count - start : 0);
  for (std::size_t i = start; i < count; ++i) {
    views.push_back(sample_at(samples, static_cast<Py_ssize_t>(i)));
  }

  SenderCache senders(crossed);
  StreamSeqs seqs(last_seq);
  std::vector<ImportedWriteCore> writes;
  writes.reserve(views.size());
  std::vector<Ref> held_routes;  // alive while the writes point into them
  Ref refusals = new_list(0);
  std::uint64_t duplicates = 0;
  std::uint64_t gaps = 0;
  std::optional<std::size_t> unresolved;
  auto refuse = [&](const char* reason, PyObject* key, std::string_view message) {
    Ref entry =
        to_py_tuple_of(to_py(std::string("bad_") + reason), Ref::borrow(key), to_py(message));
    if (PyList_Append(refusals.get(), entry.get()) != 0) throw_python_error();
  };
  for (std::size_t i = 0; i < views.size(); ++i) {
    const SampleView& s = views[i];
    PyObject* route = PyDict_GetItemWithError(routes, s.key);
    if (route == nullptr) {
      if (PyErr_Occurred()) throw_python_error();
      unresolved = start + i;
      break;
    }
    if (!is_instance<RouteRefCore>(route)) {
      Ref why = checked(PyObject_Str(route));
      refuse("key", s.key, text_view(why.get()));
      continue;
    }
    RouteAttachmentCore record;
    std::optional<AttachmentFault> fault = parse_route_attachment(s.attachment, record);
    const KnownSender* sender =
        fault ? nullptr : senders.find(record.block, record.producer_kind, fault);
    if (fault) {
      refuse(fault->reason, s.key, fault->message);
      continue;
    }
    StreamSeqs::Last& last = seqs.of(sender->link_id.get(), s.key);
    if (last.known) {
      if (record.seq <= last.seq) {
        ++duplicates;
        continue;
      }
      // Saturates: a count of skipped envelopes past every sequence number
      // leaves nothing missing.
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - last.seq - 1;
      const std::uint64_t expected = record.skipped > room
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : last.seq + 1 + record.skipped;
      if (record.seq > expected) gaps += record.seq - expected;
    }
    last = {true, record.seq};
    const RouteRefCore& core_route = payload<RouteRefCore>(route);
    if (held_routes.empty() || held_routes.back().get() != route) {
      held_routes.push_back(Ref::borrow(route));
    }
    writes.push_back({&core_route, SharedBytes::copy_of(s.payload), &sender->sender, record.epoch});
  }
  seqs.flush();
  if (!writes.empty()) {
    lock_graph(*g.state, [&](GraphCore& core) { core.write_imported(writes); });
  }
  Ref stop = unresolved ? to_py(*unresolved) : Ref::none();
  return to_py_tuple_of(std::move(stop), to_py(writes.size()), to_py(duplicates), to_py(gaps),
                        std::move(refusals));
}

}  // namespace

void add_export_methods(ClassDef<GraphHandle>& def) {
  def.method<kExportLog, graph_export_log>()
      .method<kExportedSince, graph_exported_since>()
      .method<kExportedRoute, graph_exported_route>()
      .method<kWriteImported, graph_write_imported>()
      .method<kExportBatch, graph_export_batch>()
      .method<kExportTo, graph_export_to>()
      .method<kImportBatch, graph_import_batch>();
}

}  // namespace tarnwick::py
