// Argument converters and result builders. A converter takes the matched
// argument with its parameter name, so every TypeError it raises names that
// parameter ("argument '{}': {}").
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "python/binding/errors.hpp"
#include "python/binding/python.hpp"
#include "python/binding/ref.hpp"

namespace tarnwick::py {

// One matched argument: the object (borrowed; nullptr when omitted) and the
// name of its parameter.
struct Arg {
  PyObject* obj;
  const char* name;

  bool missing() const { return obj == nullptr; }
};

// The name of an object's type, for type-mismatch texts.
std::string type_name(PyObject* obj);

// After a conversion that may run Python hooks has failed: drops the pending
// error if it only says that the object does not convert that way
// (TypeError, ValueError, OverflowError), so the caller can try its next
// rule. Anything else (KeyboardInterrupt, MemoryError, SystemExit, a hook's
// own failure) stays pending and is thrown on.
void drop_conversion_error();

// The views below are inline: nearly every call converts a text or a byte
// string, and the exact-type tests are comparisons while the subclass tests
// and the refusals are calls.
[[noreturn, gnu::cold, gnu::noinline]] void raise_not_text(Arg a);

// For a known str; throws on failure.
inline std::string_view text_view(PyObject* str) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (utf8 == nullptr) [[unlikely]]
    throw_python_error();
  return {utf8, static_cast<std::size_t>(size)};
}

// str → UTF-8 text (viewed while the argument is alive, or copied).
inline std::string_view to_text_view(Arg a) {
  if (!PyUnicode_CheckExact(a.obj) && !PyUnicode_Check(a.obj)) [[unlikely]]
    raise_not_text(a);
  return text_view(a.obj);
}
std::string to_text(Arg a);

// bytes and bytearray are copied; other sequences of ints 0..255 element by
// element; str is refused.
std::string to_bytes(Arg a);

// Views the contents of bytes without a copy; false for any other type.
inline bool bytes_view(PyObject* obj, std::string_view& out) {
  if (!PyBytes_CheckExact(obj) && !PyBytes_Check(obj)) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) != 0) [[unlikely]]
    throw_python_error();
  out = {data, static_cast<std::size_t>(size)};
  return true;
}

// A byte-string argument's bytes: bytes are viewed in place, anything else is
// converted (as `to_bytes`) into `storage`, which must outlive the view.
inline std::string_view to_bytes_view(Arg a, std::string& storage) {
  std::string_view view;
  if (bytes_view(a.obj, view)) [[likely]]
    return view;
  storage = to_bytes(a);
  return storage;
}

// Integers through the index protocol (bools count as 0 and 1); OverflowError
// outside the width, TypeError for non-integers.
std::uint64_t to_u64(Arg a);
std::uint32_t to_u32(Arg a);
std::uint16_t to_u16(Arg a);
std::size_t to_usize(Arg a);
std::int64_t to_i64(Arg a);
double to_f64(Arg a);
bool to_bool(Arg a);  // exactly True or False

// An optional parameter whose default is None: absent, or `convert(a)`.
template <class F>
auto to_optional(Arg a, F convert) -> std::optional<decltype(convert(a))> {
  if (a.missing()) return std::nullopt;
  return convert(a);
}

// An int (not a bool) in 0..2**64-1, else empty; the conversion's own error
// is dropped (as drop_conversion_error does).
std::optional<std::uint64_t> nonbool_u64(PyObject* value);
// The non-bool rule: ValueError "{label} must be a non-negative integer".
std::uint64_t extract_nonbool_u64(PyObject* value, std::string_view label);
// ValueError "control_epoch must be a non-negative integer or None".
std::optional<std::uint64_t> extract_optional_control_epoch(PyObject* value);

// Non-blank check of Python-facing text ("{label} must be a non-empty string").
void validate_nonblank_text(std::string_view label, std::string_view text);

// The elements of any sequence except str, as owned references.
std::vector<Ref> to_sequence(Arg a);

// ---- results -------------------------------------------------------------

Ref to_py(Ref r);
Ref to_py(std::string_view s);
inline Ref to_py(const std::string& s) { return to_py(std::string_view(s)); }
inline Ref to_py(const char* s) { return to_py(std::string_view(s)); }
Ref to_py_bytes(std::string_view bytes);
Ref to_py(double v);
Ref to_py_bool(bool v);
Ref to_py_u64(std::uint64_t v);
Ref to_py_i64(std::int64_t v);
// A tuple of the items, in order.
Ref to_py_tuple(std::vector<Ref> items);

// Empty containers: a list or tuple of `size` slots each to be set once.
Ref new_list(std::size_t size);
Ref new_tuple(std::size_t size);
Ref new_dict();

// Owned to the end: an item that cannot be made drops those made before it.
template <class... R>
  requires(std::same_as<R, Ref> && ...)
Ref to_py_tuple_of(R... items) {
  Ref tuple = new_tuple(sizeof...(R));
  Py_ssize_t i = 0;
  (PyTuple_SetItem(tuple.get(), i++, items.release()), ...);
  return tuple;
}

template <class I>
  requires std::integral<I>
Ref to_py(I v) {
  if constexpr (std::same_as<I, bool>) {
    return to_py_bool(v);
  } else if constexpr (std::is_signed_v<I>) {
    return to_py_i64(static_cast<std::int64_t>(v));
  } else {
    return to_py_u64(static_cast<std::uint64_t>(v));
  }
}

}  // namespace tarnwick::py
