// Where each entry of a received batch of several routes belongs: inside the
// key expression the sample was put on or not, this import's or another's,
// and its route.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph_export.hpp"
#include "python/binding/ref.hpp"

namespace tarnwick::py {

class EntryPlaces {
 public:
  // `routes` maps a key to its RouteRef or to why it names none; `cover` is
  // the key expression the import covers (every key when absent).
  EntryPlaces(PyObject* routes, std::optional<std::string_view> cover)
      : routes_(routes), cover_(cover) {}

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
  // The streams look keys up by identity first: none is freed before the end.
  std::vector<Ref> keys_;
  std::size_t at_ = 0;
  std::vector<PyObject*> routes_of_;
  std::vector<Place> places_;
  // Whether a key lies inside the sample's key expression and the
  // import's, by key, while the samples come on one key expression.
  std::unordered_map<std::string_view, std::pair<bool, bool>> placed_;
  PyObject* placed_on_ = nullptr;
};

}  // namespace tarnwick::py
