#include "python/py_import_entries.hpp"

#include "core/key_expr.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/errors.hpp"

namespace tarnwick::py {

namespace {

// Keys and key expressions an importing graph remembers at most: past
// these, it starts over (a peer sending ever new keys grows nothing).
constexpr std::size_t kKnownKeys = 4096;
constexpr std::size_t kKnownContexts = 64;

}  // namespace

std::uint32_t ImportKeys::context(std::string_view put_on, std::optional<std::string_view> cover) {
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    if (contexts_[i].first == put_on && contexts_[i].second == cover) {
      return static_cast<std::uint32_t>(i + 1);
    }
  }
  if (contexts_.size() == kKnownContexts) {
    // Every verdict names a context by its place here.
    contexts_.clear();
    seen_.clear();
  }
  contexts_.emplace_back(std::string(put_on),
                         cover ? std::optional<std::string>(*cover) : std::nullopt);
  return static_cast<std::uint32_t>(contexts_.size());
}

const ImportKeys::Seen& ImportKeys::of(std::string_view key, std::uint32_t context,
                                       std::string_view put_on,
                                       std::optional<std::string_view> cover) {
  auto found = seen_.find(key);
  if (found == seen_.end()) {
    if (seen_.size() == kKnownKeys) seen_.clear();
    const auto size = static_cast<Py_ssize_t>(key.size());
    Seen seen;
    seen.text = Ref::steal(PyUnicode_DecodeUTF8(key.data(), size, nullptr));
    if (!seen.text) {
      PyErr_Clear();
      seen.text = checked(PyUnicode_DecodeUTF8(key.data(), size, "replace"));
      seen.is_text = false;
    }
    found = seen_.emplace(std::string(key), std::move(seen)).first;
  }
  Seen& seen = found->second;
  if (seen.context != context) {
    seen.inside = seen.is_text && key_expr_includes(put_on, key);
    // Mostly the import's key expression is the one exported.
    seen.covered = seen.inside && (!cover || *cover == put_on || key_expr_includes(*cover, key));
    seen.context = context;
  }
  return seen;
}

bool EntryPlaces::place(PyObject* put_on, const std::vector<RoutesEntryCore>& entries) {
  const std::string_view expr = text_view(put_on);
  const std::uint32_t context = known_.context(expr, cover_);
  at_ = keys_.size();
  routes_of_.clear();
  places_.clear();
  for (const RoutesEntryCore& e : entries) {
    const ImportKeys::Seen& seen = known_.of(e.key, context, expr, cover_);
    PyObject* to = nullptr;
    if (seen.covered) {
      to = PyDict_GetItemWithError(routes_, seen.text.get());
      if (to == nullptr) {
        if (PyErr_Occurred()) throw_python_error();
        return false;
      }
    }
    keys_.push_back(Ref::borrow(seen.text.get()));
    routes_of_.push_back(to);
    places_.push_back(!seen.is_text ? Place::NotText
                      : seen.inside ? Place::Inside
                                    : Place::Outside);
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
