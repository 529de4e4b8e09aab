// An owned reference to a Python object.
#pragma once

#include <utility>

#include "python/binding/python.hpp"
#include "support/lock_rules.hpp"

#ifdef TARNWICK_CHECK_LOCKS
// Outside the limited API's headers before 3.13, yet exported by every
// CPython since 3.4; only builds that check the lock rules, never a wheel,
// refer to it.
extern "C" int PyGILState_Check(void);
#endif

namespace tarnwick::py {

// Checks, in builds that check the lock rules, that this thread may touch
// Python references: it holds the interpreter lock and no state mutex.
inline void check_reference_rules() noexcept {
#ifdef TARNWICK_CHECK_LOCKS
  if (!lock_rules::references_allowed()) {
    lock_rules::broken("a Python reference was made or dropped with a state mutex held");
  }
  if (!PyGILState_Check()) {
    lock_rules::broken("a Python reference was made or dropped without the interpreter lock");
  }
#endif
}

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) {
    check_reference_rules();
    return Ref(p);
  }
  static Ref borrow(PyObject* p) {
    check_reference_rules();
    Py_XINCREF(p);
    return Ref(p);
  }
  static Ref none() { return borrow(Py_None); }

  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      if (p_ != nullptr) check_reference_rules();
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_ != nullptr) check_reference_rules();
    Py_XDECREF(p_);
  }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace tarnwick::py
