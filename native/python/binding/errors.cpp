/*
 * Turns native failures into pending Python exceptions and raises them as the C++ PythonError,
 * which means "a Python exception is already set". Raising helpers set the exception first and
 * then throw. set_current_exception, called from the translator's catch-all, maps whatever was
 * thrown to a Python error. Argument errors are rebuilt as TypeErrors naming the parameter, with
 * the original error chained as their cause.
 */
#include "python/binding/errors.hpp"

#include <exception>

namespace tarnwick::py {
namespace {

// Null until create_invariant_failure_type succeeds. While it is null, set_current_exception falls
// back to SystemError. A second create call keeps the first type.
PyObject* g_invariant_failure = nullptr;

// Interrupted shares RuntimeError with Runtime, and a value outside the enum also falls through to
// RuntimeError.
PyObject* exception_type(ErrorKind kind) {
  // clang-format off
  switch (kind) {
    case ErrorKind::Value: return PyExc_ValueError;
    case ErrorKind::Type: return PyExc_TypeError;
    case ErrorKind::Overflow: return PyExc_OverflowError;
    case ErrorKind::Key: return PyExc_KeyError;
    case ErrorKind::Runtime:
    case ErrorKind::Interrupted: return PyExc_RuntimeError;
  }
  // clang-format on
  return PyExc_RuntimeError;
}

Ref text(std::string_view s) {
  // Goes through allocated, so fault-injection builds can fail this site as a MemoryError. A
  // failed decode throws PythonError with the interpreter's error set.
  return allocated(faults::Site::PythonStr, [&] {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  });
}

}  // namespace

void throw_python_error() { throw PythonError{}; }

void raise(PyObject* type, std::string_view message) {
  Ref m = text(message);
  PyErr_SetObject(type, m.get());
  throw PythonError{};
}

void set_error(const Error& error) {
  // The observer that abandoned the wait left the handler's exception set.
  if (error.kind == ErrorKind::Interrupted && PyErr_Occurred() != nullptr) return;
  PyObject* message = PyUnicode_FromStringAndSize(error.message.data(),
                                                  static_cast<Py_ssize_t>(error.message.size()));
  // If the message cannot be made, the error from that failure stays pending in place of the
  // intended one.
  if (message == nullptr) return;
  PyErr_SetObject(exception_type(error.kind), message);
  Py_DECREF(message);
}

void raise(const Error& error) {
  set_error(error);
  throw PythonError{};
}

void rethrow_for_argument(const char* param) {
  // Any other pending exception is left untouched and only rethrown.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing gives a real exception instance, and the traceback is attached to it so the cause
  // still shows where it was raised.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Ref cause = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Ref inner = checked(PyObject_Str(cause.get()));
  Ref message = checked(PyUnicode_FromFormat("argument '%s': %U", param, inner.get()));
  Ref wrapped = checked(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  // The original becomes both context and cause. The context needs a reference of its own, while
  // the cause takes over the owned one.
  PyException_SetContext(wrapped.get(), Ref::borrow(cause.get()).release());
  PyException_SetCause(wrapped.get(), cause.release());
  // Restore keeps the chain as built; SetObject would re-chain the context.
  PyErr_Restore(Ref::borrow(PyExc_TypeError).release(), wrapped.release(), nullptr);
  throw PythonError{};
}

void raise_argument_type_error(const char* param, std::string_view inner) {
  Ref m = text(inner);
  PyErr_SetObject(PyExc_TypeError, m.get());
  // The TypeError just set always matches, so it is always wrapped. For example, param "n" with
  // inner "bad" gives TypeError("argument 'n': bad").
  rethrow_for_argument(param);
}

PyObject* invariant_failure_type() { return g_invariant_failure; }

Status create_invariant_failure_type() {
  if (g_invariant_failure != nullptr) return {};
  g_invariant_failure = PyErr_NewExceptionWithDoc(
      "tarnwick._tarnwick_native.InternalInvariantError",
      "An internal invariant of the native core failed; the state it guarded is poisoned.",
      PyExc_BaseException, nullptr);
  if (g_invariant_failure == nullptr) return Error::runtime("cannot create invariant type");
  return {};
}

// Must run inside a catch handler: the bare throw rethrows the exception being handled, and its
// type picks the Python error.
void set_current_exception() {
  try {
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error flagged but not set");
  } catch (const InvariantFailure& e) {
    PyErr_SetString(g_invariant_failure ? g_invariant_failure : PyExc_SystemError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown native exception");
  }
}

}  // namespace tarnwick::py
