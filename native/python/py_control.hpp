// Control loops and compiled materialiser profiles: values handed to a Graph.
#pragma once

#include "core/graph_core.hpp"
#include "python/binding/classdef.hpp"

namespace tarnwick::py {

PyObject* define_no_lineage_materializer_drop_profile(PyObject* module);
PyObject* define_control_loop(PyObject* module);

}  // namespace tarnwick::py
