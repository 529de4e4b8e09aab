// The private control of fault injection, offered only by builds made with
// TARNWICK_FAULT_INJECTION (support/fault_injection.hpp).
#pragma once

#include "python/binding/python.hpp"

namespace tarnwick::py {

#ifdef TARNWICK_FAULT_INJECTION
// Adds _fault_arm(nth), _fault_fired() and _fault_sites() to the module;
// -1 with an exception set on failure.
int add_fault_control(PyObject* module);
#endif

}  // namespace tarnwick::py
