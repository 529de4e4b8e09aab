/*
 * Sorts each entry of a batch of several routes into inside, outside or not UTF-8, and finds its
 * route. ImportKeys caches each key's str and its verdict against a context id, recomputing the
 * verdict only when the id changes; EntryPlaces::place fetches those verdicts, looks up routes for
 * covered keys, and keeps what refusal needs to word a rejection.
 */
#include "python/py_import_entries.hpp"

#include "core/key_expr.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/errors.hpp"

namespace tarnwick::py {

namespace {

// Keys and key expressions an importing graph remembers at most, and their
// bytes: past these, it starts over, so that a peer sending ever new or
// ever longer keys grows nothing (route keys are some fifty bytes).
constexpr std::size_t kKnownKeys = 4096;
// 1 MiB of key bytes; below, 64 contexts and 64 KiB of their text.
constexpr std::size_t kKnownKeyBytes = std::size_t{1} << 20;
constexpr std::size_t kKnownContexts = 64;
constexpr std::size_t kKnownContextBytes = std::size_t{64} << 10;

}  // namespace

// An id is the context's position plus one, so the first is 1 and 0 stays free to mean none in
// Seen::context.
std::uint32_t ImportKeys::context(std::string_view put_on, std::optional<std::string_view> cover) {
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    if (contexts_[i].first == put_on && contexts_[i].second == cover) {
      return static_cast<std::uint32_t>(i + 1);
    }
  }
  const std::size_t size = put_on.size() + (cover ? cover->size() : 0);
  if (contexts_.size() == kKnownContexts || context_bytes_ + size > kKnownContextBytes) {
    // Every verdict names a context by its place here.
    contexts_.clear();
    context_bytes_ = 0;
    // Ids restart at 1 after this, so cached key verdicts must go too, or a verdict made for the
    // old context 1 would pass for the new one.
    seen_.clear();
    key_bytes_ = 0;
  }
  contexts_.emplace_back(std::string(put_on),
                         cover ? std::optional<std::string>(*cover) : std::nullopt);
  context_bytes_ += size;
  return static_cast<std::uint32_t>(contexts_.size());
}

const ImportKeys::Seen& ImportKeys::of(std::string_view key, std::uint32_t context,
                                       std::string_view put_on,
                                       std::optional<std::string_view> cover) {
  auto found = seen_.find(key);
  if (found == seen_.end()) {
    if (seen_.size() == kKnownKeys || key_bytes_ + key.size() > kKnownKeyBytes) {
      seen_.clear();
      key_bytes_ = 0;
    }
    const auto size = static_cast<Py_ssize_t>(key.size());
    Seen seen;
    // A key that is not valid UTF-8 still gets a str, decoded with replacement characters, but
    // is_text false keeps it from ever being inside.
    seen.text = Ref::steal(PyUnicode_DecodeUTF8(key.data(), size, nullptr));
    if (!seen.text) {
      PyErr_Clear();
      seen.text = checked(PyUnicode_DecodeUTF8(key.data(), size, "replace"));
      seen.is_text = false;
    }
    found = seen_.emplace(std::string(key), std::move(seen)).first;
    key_bytes_ += key.size();
  }
  Seen& seen = found->second;
  // The costly match runs once per key and context; a covered key is always inside, and when cover
  // equals put_on the second match is skipped.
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
  // keys_ is never cleared, so the keys of earlier batches stay alive; at_ marks where this
  // batch's keys begin for key(k).
  at_ = keys_.size();
  routes_of_.clear();
  places_.clear();
  for (const RoutesEntryCore& e : entries) {
    const ImportKeys::Seen& seen = known_.of(e.key, context, expr, cover_);
    PyObject* to = nullptr;
    if (seen.covered) {
      to = PyDict_GetItemWithError(routes_, seen.text.get());
      // A covered key missing from routes rejects the whole batch; a failed look-up raises
      // instead.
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
