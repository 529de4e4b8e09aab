#include "python/binding/lent_bytes.hpp"

#include "python/binding/convert.hpp"
#include "python/binding/interpreter_lock.hpp"

namespace tarnwick::py {
namespace {

// The one Python reference dropped with a state mutex held (a graph lets go
// of bodies as it writes): an exact `bytes` runs no code of its own when it
// is freed, so nothing can come back into a state from here.
void release_object(void* owner) noexcept {
  // After the interpreter has gone (a body held by a static at exit) the
  // object has gone with it.
  if (!Py_IsInitialized()) return;
  if (interpreter_lock_dropped) [[unlikely]] {
    // A body let go inside a blocking wait takes the lock back as a signal
    // check does: no thread waits for the lock while holding a core mutex.
    const PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(owner));
    PyGILState_Release(state);
    return;
  }
#ifdef TARNWICK_CHECK_LOCKS
  if (!PyGILState_Check())
    lock_rules::broken("a lent body was let go without the interpreter lock");
#endif
  Py_DECREF(static_cast<PyObject*>(owner));
}

}  // namespace

SharedBytes body_of(PyObject* obj, std::string_view view) {
  if (view.size() < kLentBodyBytes || !PyBytes_CheckExact(obj) ||
      view.data() != PyBytes_AsString(obj) ||
      view.size() != static_cast<std::size_t>(PyBytes_Size(obj))) {
    return SharedBytes::copy_of(view);
  }
  Py_INCREF(obj);
  return SharedBytes::lent(view, obj, release_object);
}

Ref body_object(const SharedBytes& body) {
  if (void* owner = body.lender(release_object)) return Ref::borrow(static_cast<PyObject*>(owner));
  return to_py_bytes(body.view());
}

}  // namespace tarnwick::py
