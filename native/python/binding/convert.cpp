/*
 * Turns matched Python arguments into C++ values and C++ results into new Python objects. Argument
 * failures are rethrown or raised against the parameter's name. Each result builder goes through
 * `allocated` with its own fault site, except bool, which borrows a singleton. All unsigned widths
 * share one index reader and differ only in the bound they pass.
 */
#include "python/binding/convert.hpp"

#include <limits>

#include "support/text.hpp"

namespace tarnwick::py {
namespace {

// Index protocol into an unsigned value no larger than `max`.
std::uint64_t unsigned_index(Arg a, std::uint64_t max) {
  // An exact int is its own index, read without the protocol's new reference.
  PyObject* integer = a.obj;
  Ref index;
  // A bool or an int subclass takes the index protocol, so True reads as 1.
  if (!PyLong_CheckExact(integer)) {
    index = Ref::steal(PyNumber_Index(integer));
    if (!index) rethrow_for_argument(a.name);
    integer = index.get();
  }
  // All ones is both the error marker and 2**64-1, so only a pending error tells them apart. A
  // negative int fails here with OverflowError rather than wrapping.
  const unsigned long long v = PyLong_AsUnsignedLongLong(integer);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rethrow_for_argument(a.name);
  // For to_u16, 70000 reads fine but exceeds 65535, so OverflowError.
  if (v > max) raise(PyExc_OverflowError, "integer out of range for its width");
  return v;
}

}  // namespace

std::optional<std::uint64_t> nonbool_u64(PyObject* value) {
  // Bools are refused before the int test because bool subclasses int.
  if (value == nullptr || PyBool_Check(value) || !PyLong_Check(value)) return std::nullopt;
  const unsigned long long v = PyLong_AsUnsignedLongLong(value);
  // A negative or over-wide int leaves an OverflowError, which is dropped, giving an empty result.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    drop_conversion_error();
    return std::nullopt;
  }
  return v;
}

void drop_conversion_error() {
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
      PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return;
  }
  throw_python_error();
}

std::string type_name(PyObject* obj) {
  // A type's name is read without running Python code; only a failed
  // allocation can stop it, and that must not turn into a TypeError.
  Ref name = checked(PyType_GetName(Py_TYPE(obj)));
  return std::string(text_view(name.get()));
}

void raise_not_text(Arg a) {
  raise_argument_type_error(a.name, "expected str, got " + type_name(a.obj));
}

std::string to_text(Arg a) { return std::string(to_text_view(a)); }

std::string to_bytes(Arg a) {
  std::string_view view;
  // Order matters: str is refused before the sequence path because a str is itself a sequence.
  // Other sequences go item by item, so [1, 255] gives two bytes and [256] raises OverflowError.
  if (bytes_view(a.obj, view)) return std::string(view);
  if (PyByteArray_Check(a.obj)) {
    return std::string(PyByteArray_AsString(a.obj),
                       static_cast<std::size_t>(PyByteArray_Size(a.obj)));
  }
  if (PyUnicode_Check(a.obj)) {
    raise_argument_type_error(a.name, "a str cannot be taken as bytes");
  }
  std::string out;
  for (const Ref& item : to_sequence(a)) {
    out.push_back(static_cast<char>(unsigned_index({item.get(), a.name}, 0xFF)));
  }
  return out;
}

std::uint64_t to_u64(Arg a) { return unsigned_index(a, std::numeric_limits<std::uint64_t>::max()); }
std::uint32_t to_u32(Arg a) {
  return static_cast<std::uint32_t>(unsigned_index(a, std::numeric_limits<std::uint32_t>::max()));
}
std::uint16_t to_u16(Arg a) {
  return static_cast<std::uint16_t>(unsigned_index(a, std::numeric_limits<std::uint16_t>::max()));
}
std::size_t to_usize(Arg a) {
  return static_cast<std::size_t>(unsigned_index(a, std::numeric_limits<std::size_t>::max()));
}

std::int64_t to_i64(Arg a) {
  // Unlike the unsigned readers, an exact int also goes through the protocol; a float raises
  // TypeError.
  Ref index = Ref::steal(PyNumber_Index(a.obj));
  if (!index) rethrow_for_argument(a.name);
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) rethrow_for_argument(a.name);
  return v;
}

double to_f64(Arg a) {
  // An int converts too; -1.0 is a valid value, so only a pending error marks failure.
  const double v = PyFloat_AsDouble(a.obj);
  if (v == -1.0 && PyErr_Occurred()) rethrow_for_argument(a.name);
  return v;
}

bool to_bool(Arg a) {
  // Only the two singletons pass; 1 or 0 raises TypeError.
  if (!PyBool_Check(a.obj)) {
    raise_argument_type_error(a.name, "expected bool, got " + type_name(a.obj));
  }
  return a.obj == Py_True;
}

std::uint64_t extract_nonbool_u64(PyObject* value, std::string_view label) {
  // A bool, a negative int or a non-int raises ValueError here, not TypeError.
  if (auto v = nonbool_u64(value)) return *v;
  raise(PyExc_ValueError, std::string(label) + " must be a non-negative integer");
}

std::optional<std::uint64_t> extract_optional_control_epoch(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  if (auto v = nonbool_u64(value)) return v;
  raise(PyExc_ValueError, "control_epoch must be a non-negative integer or None");
}

void validate_nonblank_text(std::string_view label, std::string_view text) {
  unwrap(tarnwick::validate_nonblank_text(label, text));
}

std::vector<Ref> to_sequence(Arg a) {
  // str is refused first because it passes PySequence_Check. The size is read once, so an item
  // that can no longer be fetched is rethrown under the parameter's name.
  if (PyUnicode_Check(a.obj)) {
    raise_argument_type_error(a.name, "a str cannot be taken as a sequence of items");
  }
  if (!PySequence_Check(a.obj)) {
    raise_argument_type_error(a.name, "expected a sequence, got " + type_name(a.obj));
  }
  const Py_ssize_t size = PySequence_Size(a.obj);
  if (size < 0) rethrow_for_argument(a.name);
  std::vector<Ref> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(a.obj, i));
    if (!item) rethrow_for_argument(a.name);
    items.push_back(std::move(item));
  }
  return items;
}

Ref to_py(Ref r) { return r; }
Ref to_py(std::string_view s) {
  return allocated(faults::Site::PythonStr, [&] {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  });
}
Ref to_py_bytes(std::string_view bytes) {
  return allocated(faults::Site::PythonBytes, [&] {
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  });
}
Ref to_py(double v) {
  return allocated(faults::Site::PythonFloat, [&] { return PyFloat_FromDouble(v); });
}
// A new reference to a singleton: no allocation, so no fault site.
Ref to_py_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref to_py_u64(std::uint64_t v) {
  return allocated(faults::Site::PythonInt, [&] { return PyLong_FromUnsignedLongLong(v); });
}
Ref to_py_i64(std::int64_t v) {
  return allocated(faults::Site::PythonInt, [&] { return PyLong_FromLongLong(v); });
}
Ref new_list(std::size_t size) {
  return allocated(faults::Site::PythonList,
                   [&] { return PyList_New(static_cast<Py_ssize_t>(size)); });
}
Ref new_tuple(std::size_t size) {
  return allocated(faults::Site::PythonTuple,
                   [&] { return PyTuple_New(static_cast<Py_ssize_t>(size)); });
}
Ref new_dict() {
  return allocated(faults::Site::PythonDict, [] { return PyDict_New(); });
}

Ref to_py_tuple(std::vector<Ref> items) {
  Ref tuple = new_tuple(items.size());
  Py_ssize_t i = 0;
  // PyTuple_SetItem steals each reference, so every item is released into the tuple rather than
  // dropped with `items`.
  for (Ref& item : items) PyTuple_SetItem(tuple.get(), i++, item.release());
  return tuple;
}

}  // namespace tarnwick::py
