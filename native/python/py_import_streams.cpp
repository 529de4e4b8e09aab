/*
 * Tracks each stream's sequence numbers so an importer can take a sample, drop it as a duplicate,
 * or hold it back as too far ahead. step keeps the last number, a pending far-ahead number and up
 * to eight ranges of passed-over numbers, adjusting the caller's gap count as numbers go missing
 * or arrive late. StreamSeqs::of finds a stream's state in a capsule stored under its key in the
 * `last_seq` dict, remembering the previous stream to skip the look-up; the two private methods
 * read and prune that dict.
 */
#include "python/py_import_streams.hpp"

#include <algorithm>
#include <limits>
#include <memory>

namespace tarnwick::py {
namespace {

constexpr auto kStreamStates = sig("_stream_states", req("last_seq"));
constexpr auto kForgetStreams =
    sig("_forget_streams", req("last_seq"), req("link_id"), req("incarnation"));

// When full, add_range drops the range with the lowest numbers, so late arrivals from it read as
// duplicates.
constexpr std::size_t kMaxSeqRanges = 8;

std::uint64_t saturating_next(std::uint64_t value, std::uint64_t skipped) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The next expected number, last + 1 + skipped, pinned at the maximum: last 10, skipped 2 gives
  // 13.
  if (value == kMax || skipped > kMax - value - 1) return kMax;
  return value + 1 + skipped;
}

void add_range(StreamState& st, std::uint64_t lo, std::uint64_t hi, std::uint64_t counted_from) {
  if (lo > hi) return;
  if (st.ranges.size() >= kMaxSeqRanges) {
    st.ranges.erase(
        std::min_element(st.ranges.begin(), st.ranges.end(),
                         [](const SeqRange& x, const SeqRange& y) { return x.lo < y.lo; }));
  }
  st.ranges.push_back({lo, hi, counted_from});
}

// A count of missing numbers that saturates instead of wrapping: a
// stream's numbers span the whole 64 bits.
std::int64_t add_missing(std::int64_t gaps, std::uint64_t n) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t room =
      gaps >= 0 ? static_cast<std::uint64_t>(kMax - gaps)
                : static_cast<std::uint64_t>(kMax) + static_cast<std::uint64_t>(-(gaps + 1)) + 1;
  return n >= room ? kMax : static_cast<std::int64_t>(static_cast<std::uint64_t>(gaps) + n);
}

constexpr const char* kKeyStreams = "tarnwick.key_streams";

void free_key_streams(PyObject* capsule) {
  delete static_cast<KeyStreams*>(PyCapsule_GetPointer(capsule, kKeyStreams));
}

// The streams a `last_seq` value holds; nullptr for a value of another kind.
KeyStreams* key_streams(PyObject* value) {
  if (!PyCapsule_IsValid(value, kKeyStreams)) return nullptr;
  return static_cast<KeyStreams*>(PyCapsule_GetPointer(value, kKeyStreams));
}

KeyStreams& checked_key_streams(PyObject* value) {
  KeyStreams* found = key_streams(value);
  if (found == nullptr) raise(PyExc_ValueError, "last_seq holds a malformed stream state");
  return *found;
}

}  // namespace

SeqVerdict step(StreamState& st, std::uint64_t seq, std::uint64_t skipped, std::int64_t& gaps) {
  // The first sample of a stream is taken whatever its number, and counts no gap.
  if (!st.known) {
    st.known = true;
    st.last = seq;
    return SeqVerdict::Take;
  }
  if (seq <= st.last) {
    for (std::size_t i = 0; i < st.ranges.size(); ++i) {
      SeqRange& r = st.ranges[i];
      if (seq < r.lo || seq > r.hi) continue;
      // Only numbers at or past counted_from were added to gaps, so only they are taken back.
      if (seq >= r.counted_from) --gaps;
      const SeqRange upper{seq + 1, r.hi, r.counted_from};
      if (seq == r.lo) {
        r.lo = seq + 1;
      } else {
        // Range 5..9 with seq 7 keeps 5..6 here and adds 8..9; with seq 9 the upper part is empty
        // and not added.
        r.hi = seq - 1;
        if (upper.lo <= upper.hi) add_range(st, upper.lo, upper.hi, upper.counted_from);
        return SeqVerdict::Take;
      }
      if (r.lo > r.hi) st.ranges.erase(st.ranges.begin() + static_cast<std::ptrdiff_t>(i));
      return SeqVerdict::Take;
    }
    // A number at or below last that no range holds, last itself included, was taken before.
    return SeqVerdict::Duplicate;
  }
  const std::uint64_t expected = saturating_next(st.last, skipped);
  // Numbers beyond what skipped declares: last 10, skipped 2, seq 15 gives expected 13 and 2
  // undeclared.
  const std::uint64_t undeclared = seq > expected ? seq - expected : 0;
  if (undeclared > kSequenceWindow) {
    const std::uint64_t after_ahead = st.ahead ? saturating_next(*st.ahead, skipped) : 0;
    // The jump is held as ahead and refused unless an earlier jump is pending and this one lands
    // after it, at most kSequenceWindow past ahead's next number.
    if (!st.ahead || seq <= *st.ahead ||
        (seq > after_ahead && seq - after_ahead > kSequenceWindow)) {
      st.ahead = seq;
      return SeqVerdict::Ahead;
    }
    // The stream went on from where it jumped to: the sender really moved
    // there (after a long cut, say), so what it passed over is missing now,
    // and stays open for the true sender like any other gap.
  }
  gaps = add_missing(gaps, undeclared);
  // Declared-skipped numbers go into the range but below counted_from, so a late one is taken
  // without touching gaps: in the example above, range 11..14 counted from 13.
  add_range(st, st.last + 1, seq - 1, std::min(expected, seq));
  st.last = seq;
  st.ahead.reset();
  return SeqVerdict::Take;
}

StreamState& StreamSeqs::of(const std::string& link_id, std::uint64_t incarnation, PyObject* key) {
  // The link is matched by address, so a caller skips the dict only when it passes the same string
  // object each time.
  if (stream_ != nullptr && link_ == &link_id && incarnation_ == incarnation &&
      (key_ == key || PyUnicode_Compare(key_, key) == 0)) {
    return stream_->state;
  }
  PyObject* found = PyDict_GetItemWithError(dict_, key);
  KeyStreams* streams = nullptr;
  if (found == nullptr) {
    if (PyErr_Occurred()) throw_python_error();
    auto made = std::make_unique<KeyStreams>();
    Ref capsule = checked(PyCapsule_New(made.get(), kKeyStreams, free_key_streams));
    // Ownership passes to the capsule only once it exists; if SetItem then fails, dropping the
    // capsule frees the streams.
    streams = made.release();
    if (PyDict_SetItem(dict_, key, capsule.get()) != 0) throw_python_error();
  } else {
    streams = &checked_key_streams(found);
  }
  stream_ = nullptr;
  for (Stream& st : streams->streams) {
    if (st.incarnation == incarnation && st.link_id == link_id) stream_ = &st;
  }
  if (stream_ == nullptr) {
    // push_back may move this key's streams, so the pointer is taken afterwards.
    streams->streams.push_back({link_id, incarnation, {}});
    stream_ = &streams->streams.back();
  }
  link_ = &link_id;
  incarnation_ = incarnation;
  key_ = key;
  return stream_->state;
}

namespace {

// {(link id, incarnation, key): the stream's last number as an int, or
// (last, ahead or None, lo, hi, counted_from, ...) while it has more} of
// the streams `last_seq` keeps, as a sender table or a test reads them.
Ref graph_stream_states(GraphHandle&, const Args<1>& a) {
  PyObject* last_seq = a[0].obj;
  if (!PyDict_Check(last_seq)) raise_argument_type_error(a[0].name, "expected a dict");
  Ref out = checked(PyDict_New());
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(last_seq, &at, &key, &value)) {
    for (const Stream& st : checked_key_streams(value).streams) {
      if (!st.state.known) continue;
      const StreamState& state = st.state;
      Ref shown;
      // A stream with no ahead and no ranges shows as its last number; last 20 with range 11..14
      // counted from 13 shows as (20, None, 11, 14, 13).
      if (!state.ahead && state.ranges.empty()) {
        shown = to_py(state.last);
      } else {
        shown = new_tuple(2 + 3 * state.ranges.size());
        PyTuple_SetItem(shown.get(), 0, to_py(state.last).release());
        PyTuple_SetItem(shown.get(), 1,
                        state.ahead ? to_py(*state.ahead).release() : Ref::none().release());
        Py_ssize_t i = 2;
        for (const SeqRange& r : state.ranges) {
          PyTuple_SetItem(shown.get(), i++, to_py(r.lo).release());
          PyTuple_SetItem(shown.get(), i++, to_py(r.hi).release());
          PyTuple_SetItem(shown.get(), i++, to_py(r.counted_from).release());
        }
      }
      Ref stream = to_py_tuple_of(to_py(st.link_id), to_py(st.incarnation), Ref::borrow(key));
      if (PyDict_SetItem(out.get(), stream.get(), shown.get()) != 0) throw_python_error();
    }
  }
  return out;
}

// Drops the streams of one sender's incarnation from `last_seq`; returns
// how many it dropped.
std::uint64_t graph_forget_streams(GraphHandle&, const Args<3>& a) {
  PyObject* last_seq = a[0].obj;
  if (!PyDict_Check(last_seq)) raise_argument_type_error(a[0].name, "expected a dict");
  const std::string link_id = to_text(a[1]);
  const std::uint64_t incarnation = to_u64(a[2]);
  std::uint64_t dropped = 0;
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(last_seq, &at, &key, &value)) {
    std::vector<Stream>& streams = checked_key_streams(value).streams;
    const std::size_t before = streams.size();
    // A key whose streams all go keeps its capsule in the dict.
    std::erase_if(streams, [&](const Stream& st) {
      return st.incarnation == incarnation && st.link_id == link_id;
    });
    dropped += before - streams.size();
  }
  return dropped;
}

}  // namespace

void add_stream_methods(ClassDef<GraphHandle>& def) {
  def.method<kStreamStates, graph_stream_states>().method<kForgetStreams, graph_forget_streams>();
}

}  // namespace tarnwick::py
