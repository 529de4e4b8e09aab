#include "python/binding/lent_bytes.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "python/binding/convert.hpp"
#include "python/binding/interpreter_lock.hpp"

namespace tarnwick::py {
namespace {

// Releases that came while their thread had dropped the interpreter lock
// (a body let go inside a blocking wait) wait here for the next lending.
std::mutex deferred_mutex;
std::vector<PyObject*> deferred;
std::atomic<bool> any_deferred{false};

void release_object(void* owner) noexcept {
  // After the interpreter has gone (a body held by a static at exit) the
  // object has gone with it.
  if (!Py_IsInitialized()) return;
  if (interpreter_lock_dropped) [[unlikely]] {
    const std::lock_guard<std::mutex> hold(deferred_mutex);
    try {
      deferred.push_back(static_cast<PyObject*>(owner));
      any_deferred.store(true, std::memory_order_release);
    } catch (...) {
      // Out of memory: keeping the object alive is the only safe choice.
    }
    return;
  }
  Py_DECREF(static_cast<PyObject*>(owner));
}

void release_deferred() {
  std::vector<PyObject*> owners;
  {
    const std::lock_guard<std::mutex> hold(deferred_mutex);
    owners.swap(deferred);
    any_deferred.store(false, std::memory_order_relaxed);
  }
  for (PyObject* owner : owners) Py_DECREF(owner);
}

}  // namespace

SharedBytes body_of(PyObject* obj, std::string_view view) {
  if (view.size() < kLentBodyBytes || !PyBytes_CheckExact(obj) ||
      view.data() != PyBytes_AsString(obj) ||
      view.size() != static_cast<std::size_t>(PyBytes_Size(obj))) {
    return SharedBytes::copy_of(view);
  }
  if (any_deferred.load(std::memory_order_acquire)) [[unlikely]]
    release_deferred();
  Py_INCREF(obj);
  return SharedBytes::lent(view, obj, release_object);
}

Ref body_object(const SharedBytes& body) {
  if (void* owner = body.lender(release_object)) return Ref::borrow(static_cast<PyObject*>(owner));
  return to_py_bytes(body.view());
}

}  // namespace tarnwick::py
