/*
 * Out-of-line parts of the class machinery: the cold refusals behind the use rule and `unbox`, and
 * the final steps that turn a class's kept storage into a heap type and a method definition into a
 * module function.
 */
#include "python/binding/classdef.hpp"

#include <utility>

namespace tarnwick::py {

void raise_in_use(Use wanted) {
  // A mutating call is refused while anything holds the object; a reader is refused only while a
  // mutating call does.
  raise(PyExc_RuntimeError,
        wanted == Use::Mutating ? "Already borrowed" : "Already mutably borrowed");
}

void raise_not_instance(Arg a, const char* class_name) {
  raise_argument_type_error(a.name,
                            std::string("expected ") + class_name + ", got " + type_name(a.obj));
}

namespace detail {

ClassStorage* new_class_storage() {
  static ClassStorage* kept = nullptr;
  auto* storage = new ClassStorage;
  // Each storage links to the one made before it, so all of them stay reachable from this static
  // head.
  storage->kept_before = std::exchange(kept, storage);
  return storage;
}

PyObject* build_type(PyObject* module, ClassStorage& storage, const char* name, bool immutable,
                     bool instantiable, std::size_t basicsize) {
  // The zeroed sentinels end both tables, and their data() pointers are taken after these last
  // pushes, so this must run once, after every definition is added.
  storage.methods.push_back({nullptr, nullptr, 0, nullptr});
  storage.getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  storage.slots.push_back({Py_tp_methods, storage.methods.data()});
  storage.slots.push_back({Py_tp_getset, storage.getsets.data()});
  storage.slots.push_back({0, nullptr});
  storage.qualified_name = std::string("tarnwick._tarnwick_native.") + name;
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (immutable) flags |= Py_TPFLAGS_IMMUTABLETYPE;
  if (!instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{storage.qualified_name.c_str(), static_cast<int>(basicsize), 0, flags,
                   storage.slots.data()};
  return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

PyObject* build_function(PyObject* module, PyMethodDef* def) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return nullptr;
  // The module's name becomes the function's `__module__`; the function holds its own reference,
  // so ours is dropped.
  PyObject* fn = PyCFunction_NewEx(def, nullptr, name);
  Py_DECREF(name);
  return fn;
}

}  // namespace detail
}  // namespace tarnwick::py
