// Where each entry of a received batch of several routes belongs: inside the
// key expression the sample was put on or not, this import's or another's,
// and its route.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph_export.hpp"
#include "python/binding/ref.hpp"

namespace tarnwick::py {

// What an importing graph learnt of the keys of batches of several routes,
// across imports: each key once as a str (its hash kept, so that looking its
// route up costs little), and whether it lies inside the key expression the
// samples come on and the one the import covers. Matching a key against a
// key expression costs more than all else an entry does, and one graph
// mostly meets the same thousand keys on the same key expression.
class ImportKeys {
 public:
  struct Seen {
    Ref text;
    bool is_text = true;
    // The (put on, covered) pair the verdict below is for; 0 for none yet.
    std::uint32_t context = 0;
    bool inside = false;
    bool covered = false;
  };

  // The id of samples put on `put_on` for an import that covers `cover`.
  std::uint32_t context(std::string_view put_on, std::optional<std::string_view> cover);
  const Seen& of(std::string_view key, std::uint32_t context, std::string_view put_on,
                 std::optional<std::string_view> cover);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Seen, Hash, std::equal_to<>> seen_;
  std::vector<std::pair<std::string, std::optional<std::string>>> contexts_;
  // Bytes of the keys in `seen_` and of the texts in `contexts_`.
  std::size_t key_bytes_ = 0;
  std::size_t context_bytes_ = 0;
};

class EntryPlaces {
 public:
  // `routes` maps a key to its RouteRef or to why it names none; `cover` is
  // the key expression the import covers (every key when absent).
  EntryPlaces(PyObject* routes, std::optional<std::string_view> cover, ImportKeys& known)
      : routes_(routes), cover_(cover), known_(known) {}

  // Places the entries of a sample put on `put_on`; false when a key this
  // import takes is not in `routes` yet (then the sample is not taken).
  bool place(PyObject* put_on, const std::vector<RoutesEntryCore>& entries);

  // Of the entries placed last: the key, as a str alive to the end of the
  // import; the route, or nullptr for another import's entry; and why the
  // entry is refused, empty when it is not.
  PyObject* key(std::size_t k) const { return keys_[at_ + k].get(); }
  PyObject* route(std::size_t k) const { return routes_of_[k]; }
  std::string refusal(std::size_t k, PyObject* put_on) const;

 private:
  enum class Place : char { Inside, Outside, NotText };

  PyObject* routes_;
  std::optional<std::string_view> cover_;
  ImportKeys& known_;
  // The streams look keys up by identity first: none is freed before the end.
  std::vector<Ref> keys_;
  std::size_t at_ = 0;
  std::vector<PyObject*> routes_of_;
  std::vector<Place> places_;
};

}  // namespace tarnwick::py
