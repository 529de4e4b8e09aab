#include "python/py_faults.hpp"

#ifdef TARNWICK_FAULT_INJECTION
#include "python/binding/classdef.hpp"
#include "support/fault_injection.hpp"

namespace tarnwick::py {
namespace {

constexpr auto kArm = sig("_fault_arm", req("nth"));
constexpr auto kFired = sig("_fault_fired");
constexpr auto kSites = sig("_fault_sites");

// The nth pass from now through any injection point fails; 0 disarms.
Ref fault_arm(const Args<1>& a) {
  faults::arm(to_u64(a[0]));
  return Ref::none();
}

// (site name, errno it set or 0) of the pass failed since the last arm, or
// None. Disarms first: the objects made here must not fail themselves.
Ref fault_fired(const Args<0>&) {
  faults::disarm();
  const int index = faults::fired();
  if (index < 0) return Ref::none();
  const faults::SiteInfo& site = faults::site_info(static_cast<std::size_t>(index));
  Ref name = to_py(site.name);
  Ref code = to_py(site.error_code);
  return allocated(faults::Site::PythonTuple,
                   [&] { return PyTuple_Pack(2, name.get(), code.get()); });
}

// {site name: passes since the process started} for every registered point.
Ref fault_sites(const Args<0>&) {
  Ref sites = new_dict();
  for (std::size_t i = 0; i < faults::site_count(); ++i) {
    Ref passes = to_py(faults::passes(i));
    if (PyDict_SetItemString(sites.get(), faults::site_info(i).name, passes.get()) != 0) {
      throw_python_error();
    }
  }
  return sites;
}

}  // namespace

int add_fault_control(PyObject* module) {
  PyObject* (*const defines[])(PyObject*) = {
      [](PyObject* m) { return define_function<kArm, fault_arm>(m); },
      [](PyObject* m) { return define_function<kFired, fault_fired>(m); },
      [](PyObject* m) { return define_function<kSites, fault_sites>(m); },
  };
  const char* const names[] = {kArm.name, kFired.name, kSites.name};
  for (std::size_t i = 0; i < std::size(defines); ++i) {
    PyObject* fn = defines[i](module);
    if (fn == nullptr) return -1;
    const int rc = PyModule_AddObjectRef(module, names[i], fn);
    Py_DECREF(fn);
    if (rc != 0) return -1;
  }
  return 0;
}

}  // namespace tarnwick::py
#endif
