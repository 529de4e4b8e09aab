#include "python/py_import_entries.hpp"

#include "core/key_expr.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/errors.hpp"

namespace tarnwick::py {

bool EntryPlaces::place(PyObject* put_on, const std::vector<RoutesEntryCore>& entries) {
  if (placed_on_ == nullptr || PyUnicode_Compare(placed_on_, put_on) != 0) {
    if (PyErr_Occurred()) throw_python_error();
    placed_.clear();
    placed_on_ = put_on;
  }
  const std::string_view expr = text_view(put_on);
  at_ = keys_.size();
  routes_of_.clear();
  places_.clear();
  for (const RoutesEntryCore& e : entries) {
    auto found = placed_.find(e.key);
    if (found == placed_.end()) {
      const bool inside = key_expr_includes(expr, e.key);
      // Mostly the import's key expression is the one exported.
      const bool covered =
          inside && (!cover_ || *cover_ == expr || key_expr_includes(*cover_, e.key));
      found = placed_.emplace(e.key, std::pair{inside, covered}).first;
    }
    auto [inside, covered] = found->second;
    const auto size = static_cast<Py_ssize_t>(e.key.size());
    Ref key = Ref::steal(PyUnicode_DecodeUTF8(e.key.data(), size, nullptr));
    Place place = inside ? Place::Inside : Place::Outside;
    if (!key) {
      PyErr_Clear();
      key = checked(PyUnicode_DecodeUTF8(e.key.data(), size, "replace"));
      place = Place::NotText;
      covered = false;
    }
    PyObject* to = nullptr;
    if (covered) {
      to = PyDict_GetItemWithError(routes_, key.get());
      if (to == nullptr) {
        if (PyErr_Occurred()) throw_python_error();
        return false;
      }
    }
    keys_.push_back(std::move(key));
    routes_of_.push_back(to);
    places_.push_back(place);
  }
  return true;
}

std::string EntryPlaces::refusal(std::size_t k, PyObject* put_on) const {
  switch (places_[k]) {
    case Place::Inside:
      return {};
    case Place::NotText:
      return "batch entry " + std::to_string(k) + " key is not UTF-8";
    case Place::Outside:
      break;
  }
  return "batch entry key '" + std::string(text_view(key(k))) +
         "' lies outside the key expression '" + std::string(text_view(put_on)) + "' it was put on";
}

}  // namespace tarnwick::py
