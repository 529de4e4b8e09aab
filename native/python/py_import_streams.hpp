// How an importer tells each stream's next sample from a duplicate, a gap
// or a number forged far ahead, and where it keeps each stream's place: in
// native memory under the stream's key, so a sample costs one look-up of
// its key however routes interleave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/py_graph.hpp"

namespace tarnwick::py {

// Numbers a stream passed over that may still come: a late one is taken
// once, so a sample that jumped the stream ahead (forged, or sent by a
// sender whose numbers were taken) never makes the true sender's next
// samples duplicates. Numbers from `counted_from` on were counted missing.
struct SeqRange {
  std::uint64_t lo;
  std::uint64_t hi;
  std::uint64_t counted_from;
};

// Past this many numbers not accounted for by `skipped`, a sample is too
// far ahead to be taken on its own word: it is refused, and taken as the
// stream's new place only when the stream's next sample follows it.
constexpr std::uint64_t kSequenceWindow = std::uint64_t{1} << 16;

struct StreamState {
  bool known = false;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> ahead;
  std::vector<SeqRange> ranges;
};

enum class SeqVerdict { Take, Duplicate, Ahead };

// Whether a sample numbered `seq` is taken; `gaps` gains the numbers it
// shows missing and loses those that came late.
SeqVerdict step(StreamState& st, std::uint64_t seq, std::uint64_t skipped, std::int64_t& gaps);

// The state of each (link id, incarnation, key) stream, kept in native
// memory under its key in `last_seq`: one look-up of the sample's key a
// sample, and nothing written back, however the routes interleave.
struct Stream {
  std::string link_id;
  std::uint64_t incarnation;
  StreamState state;
};
struct KeyStreams {
  std::vector<Stream> streams;  // mostly one: a key has one sender
};

class StreamSeqs {
 public:
  explicit StreamSeqs(PyObject* dict) : dict_(dict) {}

  // The state of the stream of `link_id`'s `incarnation` on `key`, made
  // the first time it is met.
  StreamState& of(const std::string& link_id, std::uint64_t incarnation, PyObject* key);

 private:
  PyObject* dict_;
  // The stream of the sample before: alive while no other stream of its
  // key is added, which `of` does only after it moves on.
  Stream* stream_ = nullptr;
  const std::string* link_ = nullptr;
  std::uint64_t incarnation_ = 0;
  PyObject* key_ = nullptr;
};

// The private Graph methods that show and drop what `last_seq` keeps.
void add_stream_methods(ClassDef<GraphHandle>& def);

}  // namespace tarnwick::py
