// The Graph family: the graph, its port handles, and the values they return.
#pragma once

#include <memory>
#include <type_traits>

#include "core/graph_core.hpp"
#include "python/binding/classdef.hpp"

namespace tarnwick::py {

class ImportKeys;

// Graph and every handle made from it share one guarded state.
struct GraphHandle {
  std::shared_ptr<GraphState> state;
  // Made by the first import of a batch of several routes (`_import_batch`).
  std::shared_ptr<ImportKeys> import_keys;
};

struct ReadablePortHandle {
  std::shared_ptr<GraphState> state;
  RouteRefCore route;
};

struct WritablePortHandle {
  std::shared_ptr<GraphState> state;
  RouteRefCore route;
};

// A write's arguments, converted in parameter order: payload, producer,
// control_epoch. The producer is the argument's own (or the default), alive
// for the call, so that no write copies it before the graph keeps it.
struct WriteArgs {
  SharedBytes payload;
  const ProducerRefCore* producer;
  std::optional<std::uint64_t> epoch;
};

WriteArgs write_args(Arg payload, Arg producer, Arg epoch);
// The producer argument, or ProducerRefCore::python_default() when missing.
const ProducerRefCore& producer_or_default(Arg producer);

// A route argument's memo, lent to the core as a SlotMemo for one call and
// written back when the call ends. Made before the write's other arguments
// are converted, so that the slot is on its way meanwhile.
class RouteMemo {
 public:
  // `route` is the argument unboxed.
  RouteMemo(Arg arg, const RouteRefCore& route)
      : instance_(memo_of<RouteRefCore>(arg)),
        lent_{instance_.owner, static_cast<RouteSlot*>(instance_.place)} {
    prefetch_write(lent_, route);
  }
  RouteMemo(const RouteMemo&) = delete;
  RouteMemo& operator=(const RouteMemo&) = delete;
  ~RouteMemo() { instance_ = {lent_.graph, lent_.slot}; }
  SlotMemo* get() { return &lent_; }

 private:
  InstanceMemo& instance_;
  SlotMemo lent_;
};

// Runs `f(core)` under the graph mutex and passes its result back; a
// poisoned graph raises RuntimeError "graph mutex poisoned" without running it.
template <class F>
auto lock_graph(GraphState& state, F&& f) {
  using R = std::invoke_result_t<F, GraphCore&>;
  if constexpr (std::is_void_v<R>) {
    unwrap(state.with([&](GraphCore& core) -> Status {
      f(core);
      return {};
    }));
  } else {
    return unwrap(state.with([&](GraphCore& core) -> Result<R> { return f(core); }));
  }
}

// Runs the graph's query entry point and checks that the result is the kind
// `request` produces; RuntimeError `unexpected` otherwise.
template <class Answer, class Request>
Answer query_graph(GraphState& state, Request request, const char* unexpected) {
  QueryResultCore result =
      lock_graph(state, [&](GraphCore& core) { return core.query(std::move(request)); });
  auto* answer = std::get_if<Answer>(&result);
  if (answer == nullptr) raise(PyExc_RuntimeError, unexpected);
  return std::move(*answer);
}

PyObject* define_port_descriptor(PyObject* module);
PyObject* define_readable_port(PyObject* module);
PyObject* define_writable_port(PyObject* module);
PyObject* define_retention_snapshot(PyObject* module);
PyObject* define_graph(PyObject* module);

// Graph methods defined next to the families they serve.
void add_routing_methods(ClassDef<GraphHandle>& def);       // mailboxes, bindings, queries
void add_materializer_methods(ClassDef<GraphHandle>& def);  // materialisers, fast emits, loops
void add_export_methods(ClassDef<GraphHandle>& def);        // private: links to other processes
void add_import_methods(ClassDef<GraphHandle>& def);        // private: samples from other processes
void add_kept_methods(ClassDef<GraphHandle>& def);          // private: what exports keep of samples

// `_export_samples` lists each route of a sample of several routes as this
// many u32 after the sample's group; `_tally_kept` reads them back.
inline constexpr std::size_t kSampleMemberWords = 7;

}  // namespace tarnwick::py
