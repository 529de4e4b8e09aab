// The private Graph method that writes samples received from other
// processes: it checks each sample's sender and sequence number before any
// of them reaches the graph.
#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/graph_export.hpp"
#include "python/binding/lent_bytes.hpp"
#include "python/py_envelope.hpp"
#include "python/py_graph.hpp"
#include "python/py_import_entries.hpp"
#include "python/py_import_streams.hpp"

namespace tarnwick::py {
namespace {

constexpr auto kImportBatch =
    sig("_import_batch", req("samples"), req("start"), req("routes"), req("last_seq"),
        req("crossed_value"), opt("owners"), opt("cover", "None"));

// One (key, payload, attachment or None[, origin]) sample of
// `_import_batch`; the origin is the sending session's id as Zenoh gave it,
// or None, or the Zenoh sample itself, read only when it must be.
struct SampleView {
  PyObject* key;
  std::string_view payload;
  PyObject* payload_object;  // lends a large body (lent_bytes.hpp)
  std::optional<std::string_view> attachment;
  PyObject* origin;
};

// Every payload an import reads, of whatever object the link handed over.
bool payload_view(PyObject* obj, std::string_view& out) { return bytes_view(obj, out); }

SampleView sample_at(PyObject* samples, Py_ssize_t i) {
  PyObject* item = PyList_GetItem(samples, i);
  std::string_view payload;
  std::string_view attachment;
  if (item == nullptr || !PyTuple_Check(item) ||
      (PyTuple_Size(item) != 3 && PyTuple_Size(item) != 4)) {
    raise(PyExc_TypeError, "samples must be (key, payload, attachment[, origin]) tuples");
  }
  PyObject* key = PyTuple_GetItem(item, 0);
  PyObject* att = PyTuple_GetItem(item, 2);
  if (!PyUnicode_Check(key) || !payload_view(PyTuple_GetItem(item, 1), payload) ||
      (att != Py_None && !bytes_view(att, attachment))) {
    raise(PyExc_TypeError, "a sample is (str key, bytes payload, bytes attachment or None)");
  }
  return {key, payload, PyTuple_GetItem(item, 1),
          att == Py_None ? std::nullopt : std::optional<std::string_view>(attachment),
          PyTuple_Size(item) == 4 ? PyTuple_GetItem(item, 3) : Py_None};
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

// Which session holds each (link id, incarnation), as the link learnt from
// liveliness tokens: None for a link of layout version 1, which names no
// session; False for one known to be held by none; otherwise (session, seal
// or None). The session is the text its token names until a sample from it
// is seen, then Zenoh's id; the seal is the one that sample carried. A
// sample carrying the seal learnt is taken without reading its origin (a
// peer that can read the seal can copy the session id as well); any other
// has its origin checked. A pair the link has not looked up yet stops the
// batch, so that it can look.
class Owners {
 public:
  // A null `dict`: no sender is checked.
  explicit Owners(PyObject* dict) : dict_(dict) {}

  bool checking() const { return dict_ != nullptr; }

  // Borrowed, alive for the call; nullptr when absent.
  PyObject* of(const void* sender, PyObject* link_id, std::uint64_t incarnation) {
    if (sender == sender_ && incarnation == incarnation_ && found_) return found_.get();
    Ref inc = to_py(incarnation);
    Ref pair = checked(PyTuple_Pack(2, link_id, inc.get()));
    PyObject* owner = PyDict_GetItemWithError(dict_, pair.get());
    if (owner == nullptr) {
      if (PyErr_Occurred()) throw_python_error();
      return nullptr;
    }
    sender_ = sender;
    incarnation_ = incarnation;
    pair_ = std::move(pair);
    remember(owner);
    return owner;
  }

  // Whether `seal` is the one learnt for the pair last found.
  bool sealed_with(std::uint64_t seal) const { return has_seal_ && seal_ == seal; }

  // The first sample from the session a token names leaves its id in place
  // of the token's text, and its seal.
  void learn(PyObject* origin, std::uint64_t seal) {
    Ref value = to_py_tuple_of(Ref::borrow(origin), to_py(seal));
    if (PyDict_SetItem(dict_, pair_.get(), value.get()) != 0) throw_python_error();
    remember(value.get());
  }

 private:
  void remember(PyObject* owner) {
    found_ = Ref::borrow(owner);
    has_seal_ = false;
    if (PyTuple_Check(owner) && PyTuple_Size(owner) == 2) {
      PyObject* seal = PyTuple_GetItem(owner, 1);
      if (seal != Py_None) {
        seal_ = to_u64({seal, "owners"});
        has_seal_ = true;
      }
    }
  }

  PyObject* dict_;
  const void* sender_ = nullptr;
  std::uint64_t incarnation_ = 0;
  Ref pair_;
  Ref found_;
  // A plain pair, not an optional: GCC took an optional's value for
  // uninitialised here.
  bool has_seal_ = false;
  std::uint64_t seal_ = 0;
};

std::string shown(PyObject* obj) {
  Ref text = checked(PyObject_Str(obj));
  return std::string(text_view(text.get()));
}

std::string hex64(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 15];
  return out;
}

// The sending session's id a sample says, from what the link handed over.
Ref origin_of(PyObject* given) {
  if (given == Py_None || PyObject_HasAttrString(given, "source_info") == 0) {
    return Ref::borrow(given);
  }
  Ref info = checked(PyObject_GetAttrString(given, "source_info"));
  if (info.get() == Py_None) return info;
  Ref id = checked(PyObject_GetAttrString(info.get(), "source_id"));
  return checked(PyObject_GetAttrString(id.get(), "zid"));
}

// Why a sample may not write as the link its attachment names; empty when
// it may.
std::string sender_fault(Owners& owners, PyObject* owner, PyObject* given, const std::string& link,
                         std::uint64_t incarnation, std::uint64_t seal) {
  if (owner == Py_None || (owner != Py_False && owners.sealed_with(seal))) return {};
  const std::string named = incarnation == 0
                                ? "link '" + link + "'"
                                : "link '" + link + "' incarnation " + hex64(incarnation);
  if (owner == Py_False) return "sample names " + named + ", which no live link holds";
  if (!PyTuple_Check(owner) || PyTuple_Size(owner) != 2) {
    raise(PyExc_ValueError, "owners holds a malformed entry");
  }
  PyObject* session = PyTuple_GetItem(owner, 0);
  const bool learnt = PyTuple_GetItem(owner, 1) != Py_None;
  Ref origin = origin_of(given);
  if (origin.get() != Py_None) {
    int same = 0;
    if (PyUnicode_Check(session) && !PyUnicode_Check(origin.get())) {
      Ref text = checked(PyObject_Str(origin.get()));
      same = PyUnicode_Compare(text.get(), session) == 0 ? 1 : 0;
      if (same == 0 && PyErr_Occurred()) throw_python_error();
    } else {
      same = PyObject_RichCompareBool(origin.get(), session, Py_EQ);
      if (same < 0) throw_python_error();
    }
    if (same == 1) {
      if (!learnt) owners.learn(origin.get(), seal);
      return {};
    }
  }
  const std::string from = origin.get() == Py_None ? "a session that does not name itself"
                                                   : "session " + shown(origin.get());
  return "sample from " + from + " names " + named + ", which session " + shown(session) + " holds";
}

// Parses, checks and writes received samples of routes, in order, from
// `start`: (index of the first sample whose key `routes` does not hold yet,
// or whose sender `owners` does not; imported; duplicates; net count of
// envelopes missing by the sequence numbers; refusals as (reason, key,
// message)). `routes` maps a key to its RouteRef, or to the exception that
// says why it names none; `last_seq` maps (link id, incarnation, key) to the
// stream's state; `owners`, when given, maps (link id, incarnation) to the
// session that may send as it (see Owners).
Ref graph_import_batch(GraphHandle& g, const Args<7>& a) {
  PyObject* samples = a[0].obj;
  if (!PyList_Check(samples)) raise_argument_type_error(a[0].name, "expected a list");
  const std::size_t start = to_usize(a[1]);
  PyObject* routes = a[2].obj;
  PyObject* last_seq = a[3].obj;
  if (!PyDict_Check(routes)) raise_argument_type_error(a[2].name, "expected a dict");
  if (!PyDict_Check(last_seq)) raise_argument_type_error(a[3].name, "expected a dict");
  const std::string crossed = to_text(a[4]);
  PyObject* owners_dict = a[5].missing() || a[5].obj == Py_None ? nullptr : a[5].obj;
  if (owners_dict != nullptr && !PyDict_Check(owners_dict)) {
    raise_argument_type_error(a[5].name, "expected a dict or None");
  }
  // The key expression the import covers: of a batch of several routes,
  // only the entries it covers are its own.
  std::optional<std::string_view> cover;
  if (!a[6].missing() && a[6].obj != Py_None) cover = text_view(a[6].obj);
  const auto count = static_cast<std::size_t>(PyList_Size(samples));
  std::vector<SampleView> views;
  views.reserve(count > start ? count - start : 0);
  for (std::size_t i = start; i < count; ++i) {
    views.push_back(sample_at(samples, static_cast<Py_ssize_t>(i)));
  }

  SenderCache senders(crossed);
  StreamSeqs seqs(last_seq);
  Owners owners(owners_dict);
  std::vector<ImportedWriteCore> writes;
  writes.reserve(views.size());
  // Alive while the writes point into them.
  std::vector<Ref> held_routes;
  std::vector<std::unique_ptr<std::vector<ScheduleGuardCore>>> held_guards;
  Ref refusals = new_list(0);
  std::uint64_t duplicates = 0;
  std::int64_t gaps = 0;
  std::optional<std::size_t> unresolved;
  auto refuse = [&](const char* reason, PyObject* key, std::string_view message) {
    Ref entry =
        to_py_tuple_of(to_py(std::string("bad_") + reason), Ref::borrow(key), to_py(message));
    if (PyList_Append(refusals.get(), entry.get()) != 0) throw_python_error();
  };
  RouteAttachmentCore record;
  std::vector<BatchEntryCore> entries;
  std::vector<RoutesEntryCore> routes_entries;
  if (!g.import_keys) g.import_keys = std::make_shared<ImportKeys>();
  EntryPlaces places(routes, cover, *g.import_keys);
  for (std::size_t i = 0; i < views.size(); ++i) {
    const SampleView& s = views[i];
    const bool batch = is_route_batch(s.attachment);
    const bool several =
        batch && static_cast<unsigned char>((*s.attachment)[3]) == kRoutesBatchKind;
    PyObject* route = nullptr;
    if (!several) {
      route = PyDict_GetItemWithError(routes, s.key);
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
    }
    // The sequence checks and the write of one envelope whose sender may send.
    // `body` lies in the sample's payload, which lends it when it is the whole.
    auto take = [&](std::string_view body, const KnownSender* sender, PyObject* key, PyObject* to) {
      StreamState& state = seqs.of(sender->sender.link_id, record.incarnation, key);
      const std::uint64_t last = state.last;
      switch (step(state, record.seq, record.skipped, gaps)) {
        case SeqVerdict::Duplicate:
          ++duplicates;
          return;
        case SeqVerdict::Ahead:
          refuse("sequence", key,
                 "sequence number " + std::to_string(record.seq) + " is more than " +
                     std::to_string(kSequenceWindow) + " past the stream's last, " +
                     std::to_string(last) + "; taken only if the stream goes on from it");
          return;
        case SeqVerdict::Take:
          break;
      }
      const RouteRefCore& core_route = payload<RouteRefCore>(to);
      if (held_routes.empty() || held_routes.back().get() != to) {
        held_routes.push_back(Ref::borrow(to));
      }
      const std::vector<ScheduleGuardCore>* guards = nullptr;
      if (!record.guards.empty()) {
        held_guards.push_back(
            std::make_unique<std::vector<ScheduleGuardCore>>(std::move(record.guards)));
        record.guards.clear();
        guards = held_guards.back().get();
      }
      writes.push_back(
          {&core_route, body_of(s.payload_object, body), &sender->sender, record.epoch, guards});
    };
    std::optional<AttachmentFault> fault;
    if (several) {
      fault = parse_routes_batch(s.payload, *s.attachment, routes_entries);
    } else if (batch) {
      fault = parse_route_batch(s.payload, *s.attachment, entries);
    }
    // A batch's first record says who sent it all.
    if (!fault) {
      fault = parse_route_attachment(several ? routes_entries[0].record
                                     : batch ? entries[0].record
                                             : s.attachment,
                                     record);
    }
    const KnownSender* sender =
        fault ? nullptr : senders.find(record.block, record.producer_kind, fault);
    if (fault) {
      refuse(fault->reason, s.key, fault->message);
      continue;
    }
    // Every key this import takes is known before any entry is taken, so
    // that a sample is never taken in part and then again.
    if (several && !places.place(s.key, routes_entries)) {
      unresolved = start + i;
      break;
    }
    if (owners.checking()) {
      PyObject* owner = owners.of(sender, sender->link_id.get(), record.incarnation);
      if (owner == nullptr) {
        unresolved = start + i;
        break;
      }
      const std::string why = sender_fault(owners, owner, s.origin, sender->sender.link_id,
                                           record.incarnation, record.seal);
      if (!why.empty()) {
        refuse("sender", s.key, why);
        continue;
      }
    }
    if (!batch) {
      take(s.payload, sender, s.key, route);
      continue;
    }
    const KnownSender* first = sender;
    const std::uint64_t incarnation = record.incarnation;
    const std::uint64_t seal = record.seal;
    const std::size_t n = several ? routes_entries.size() : entries.size();
    // Each entry is taken as if it had come alone, from the same link.
    for (std::size_t k = 0; k < n; ++k) {
      PyObject* key = several ? places.key(k) : s.key;
      PyObject* to = several ? places.route(k) : route;
      if (several) {
        const std::string why = places.refusal(k, s.key);
        if (!why.empty()) {
          refuse("key", key, why);
          continue;
        }
      }
      if (to == nullptr) continue;  // another import's
      if (k > 0) {
        fault =
            parse_route_attachment(several ? routes_entries[k].record : entries[k].record, record);
        sender = fault ? nullptr : senders.find(record.block, record.producer_kind, fault);
        if (fault) {
          refuse(fault->reason, key, fault->message);
          continue;
        }
        if (sender->sender.link_id != first->sender.link_id || record.incarnation != incarnation ||
            record.seal != seal) {
          refuse("sender", key,
                 "batch entry " + std::to_string(k) + " names link '" + sender->sender.link_id +
                     "', not the sender of the batch's first entry");
          continue;
        }
      }
      if (!is_instance<RouteRefCore>(to)) {
        Ref why = checked(PyObject_Str(to));
        refuse("key", key, text_view(why.get()));
        continue;
      }
      take(several ? routes_entries[k].payload : entries[k].payload, sender, key, to);
    }
  }
  if (!writes.empty()) {
    lock_graph(*g.state, [&](GraphCore& core) { core.write_imported(writes); });
  }
  Ref stop = unresolved ? to_py(*unresolved) : Ref::none();
  Ref net_gaps = checked(PyLong_FromLongLong(gaps));
  return to_py_tuple_of(std::move(stop), to_py(writes.size()), to_py(duplicates),
                        std::move(net_gaps), std::move(refusals));
}

}  // namespace

void add_import_methods(ClassDef<GraphHandle>& def) {
  def.method<kImportBatch, graph_import_batch>();
  add_stream_methods(def);
}

}  // namespace tarnwick::py
