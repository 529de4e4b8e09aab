/*
 * Defines the Python ControlLoop class, built from a name, a sequence of RouteRefs to read and one
 * RouteRef for write requests, and the NoLineageMaterializerDropProfile class, which registers no
 * constructor or getters.
 */
#include "python/py_control.hpp"

namespace tarnwick::py {
namespace {

constexpr auto kControlLoopNew =
    sig("ControlLoop", req("name"), req("read_routes"), req("write_request"));

// Both routes are unboxed before the name is checked, so a wrong route type is reported ahead of a
// blank name.
ControlLoopCore control_loop_new(const Args<3>& a) {
  std::string name = to_text(a[0]);
  std::vector<RouteRefCore> read_routes = unbox_sequence<RouteRefCore>(a[1]);
  const RouteRefCore& write_request = unbox<RouteRefCore>(a[2]);
  validate_nonblank_text("control loop name", name);
  return {std::move(name), std::move(read_routes), write_request};
}

}  // namespace

PyObject* define_no_lineage_materializer_drop_profile(PyObject* m) {
  return ClassDef<MaterializerProfileCore>("NoLineageMaterializerDropProfile").build(m);
}

PyObject* define_control_loop(PyObject* m) {
  using L = ControlLoopCore;
  return ClassDef<L>("ControlLoop")
      .constructor<kControlLoopNew, control_loop_new>()
      .getter<[](const L& l) { return l.name; }>("name")
      .getter<[](const L& l) { return l.epoch; }>("epoch")
      .build(m);
}

}  // namespace tarnwick::py
