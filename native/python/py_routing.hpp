// The routing family: mailbox descriptors and handles, credit snapshots and
// write bindings.
#pragma once

#include <memory>
#include <string>

#include "core/graph_core.hpp"
#include "python/binding/classdef.hpp"

namespace tarnwick::py {

// A mailbox is known to its graph by name; every call looks it up afresh.
struct MailboxHandle {
  std::shared_ptr<GraphState> state;
  std::string name;
};

PyObject* define_write_binding(PyObject* module);
PyObject* define_mailbox_descriptor(PyObject* module);
PyObject* define_credit_snapshot(PyObject* module);
PyObject* define_mailbox(PyObject* module);

}  // namespace tarnwick::py
