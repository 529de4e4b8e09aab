// Large payload bodies lent by Python `bytes` instead of copied: a body of a
// mebibyte or more costs a copy each time it enters or leaves the graph, and
// a `bytes` object never changes, so the graph can hold the object itself
// and hand the very same object back out. Its release needs the interpreter
// lock, which it takes back when it comes inside a blocking wait.
#pragma once

#include <cstddef>
#include <string_view>

#include "python/binding/python.hpp"
#include "python/binding/ref.hpp"
#include "support/shared_bytes.hpp"

namespace tarnwick::py {

// Below this a copy costs less than the count and the foreign header, and
// keeps small bodies in the graph's own blocks.
inline constexpr std::size_t kLentBodyBytes = std::size_t{64} * 1024;

// A body of `view`, which lies in `obj`: lent by `obj` when it is an exact
// `bytes` of at least kLentBodyBytes and `view` is the whole of it, copied
// otherwise (a bytes subclass may not be immutable, nor a bytearray).
SharedBytes body_of(PyObject* obj, std::string_view view);

// The Python object of a body: the lending `bytes` itself, or a new copy.
Ref body_object(const SharedBytes& body);

}  // namespace tarnwick::py
