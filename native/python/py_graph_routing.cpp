// Graph methods for mailboxes, connections, credit, write bindings and the
// read-only queries.
#include "python/py_envelope.hpp"
#include "python/py_graph.hpp"
#include "python/py_routing.hpp"

namespace tarnwick::py {
namespace {

// Each sig gives the Python name and parameters of one method bound in add_routing_methods; opt
// marks a parameter that may be left out, as `descriptor` here.
constexpr auto kMailbox = sig("mailbox", req("name"), opt("descriptor"));
constexpr auto kConnect = sig("connect", req("source"), req("sink"));
constexpr auto kDisconnect = sig("disconnect", req("source"), req("sink"));
constexpr auto kCreditSnapshot = sig("credit_snapshot");
constexpr auto kRegisterBinding = sig("register_binding", req("name"), req("binding"));
constexpr auto kCatalog = sig("catalog");
constexpr auto kDescribeRoute = sig("describe_route", req("route"));
constexpr auto kTopology = sig("topology");
constexpr auto kReplay = sig("replay", req("route"));
constexpr auto kValidateGraph = sig("validate_graph");

// ---- mailboxes and connections -----------------------------------------------------

MailboxHandle graph_mailbox(GraphHandle& g, const Args<2>& a) {
  std::string name = to_text(a[0]);
  // Without a descriptor the mailbox gets a default-constructed one.
  const MailboxDescriptorCore descriptor =
      a[1].missing() ? MailboxDescriptorCore{} : unbox<MailboxDescriptorCore>(a[1]);
  // The name is checked before the lock is taken, so a blank name raises without touching the
  // graph; an error from register_mailbox is raised by unwrap.
  validate_nonblank_text(kMailboxNameLabel, name);
  unwrap(lock_graph(*g.state,
                    [&](GraphCore& core) { return core.register_mailbox(name, descriptor); }));
  // The handle shares the graph's state and keeps only the name, which connection_end later looks
  // up again.
  return {g.state, std::move(name)};
}

enum class End { Source, Sink };

// A RouteRef as it is; a Mailbox as its egress (source) or ingress (sink),
// looked up by name in this graph.
RouteRefCore connection_end(GraphState& state, Arg a, End end) {
  // A RouteRef is used as given, without a look-up; only a Mailbox goes through the graph, and
  // only by its name, so a Mailbox handle resolves to whatever mailbox of that name this graph
  // holds, and an unknown name raises a key error.
  if (is_instance<RouteRefCore>(a.obj)) return payload<RouteRefCore>(a.obj);
  if (!is_instance<MailboxHandle>(a.obj)) {
    raise(PyExc_TypeError, end == End::Source ? "source must be a RouteRef or Mailbox"
                                              : "sink must be a RouteRef or Mailbox");
  }
  const std::string& name = payload<MailboxHandle>(a.obj).name;
  return unwrap(lock_graph(state, [&](GraphCore& core) -> Result<RouteRefCore> {
    const MailboxCore* mailbox = core.find_mailbox(name);
    if (mailbox == nullptr) return Error::key(kUnknownMailbox);
    return end == End::Source ? mailbox->egress : mailbox->ingress;
  }));
}

bool graph_connect(GraphHandle& g, const Args<2>& a) {
  // Each end is resolved under its own lock before connect takes the lock again, so a wrong type
  // or an unknown mailbox raises before any edge is touched.
  const RouteRefCore source = connection_end(*g.state, a[0], End::Source);
  const RouteRefCore sink = connection_end(*g.state, a[1], End::Sink);
  return unwrap(lock_graph(*g.state, [&](GraphCore& core) { return core.connect(source, sink); }));
}

bool graph_disconnect(GraphHandle& g, const Args<2>& a) {
  const RouteRefCore source = connection_end(*g.state, a[0], End::Source);
  const RouteRefCore sink = connection_end(*g.state, a[1], End::Sink);
  // Unlike connect, the core's disconnect result is a plain bool, returned as is without unwrap.
  return lock_graph(*g.state, [&](GraphCore& core) { return core.disconnect(source, sink); });
}

std::vector<CreditSnapshotCore> graph_credit_snapshot(GraphHandle& g, const Args<0>&) {
  // The snapshot is built while the graph is locked, so every entry comes from the same moment.
  return lock_graph(*g.state, [&](GraphCore& core) { return core.credit_snapshot(); });
}

WriteBindingCore graph_register_binding(GraphHandle& g, const Args<2>& a) {
  const std::string name = to_text(a[0]);
  const WriteBindingCore& binding = unbox<WriteBindingCore>(a[1]);
  lock_graph(*g.state, [&](GraphCore& core) { core.register_binding(name, binding); });
  // The caller gets back a copy of the binding it passed, not a value read back from the graph.
  return binding;
}

// ---- queries ---------------------------------------------------------------------

Ref graph_catalog(GraphHandle& g, const Args<0>&) {
  return to_py(
      query_graph<CatalogResult>(*g.state, CatalogRequest{}, "unexpected catalog response").routes);
}

PortDescriptorCore graph_describe_route(GraphHandle& g, const Args<1>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  // describe_route and replay take only a RouteRef, not a Mailbox as connect does.
  return query_graph<DescribeResult>(*g.state, DescribeRequest{route},
                                     "unexpected describe_route response")
      .descriptor;
}

Ref graph_topology(GraphHandle& g, const Args<0>&) {
  const TopologyResult topology =
      query_graph<TopologyResult>(*g.state, TopologyRequest{}, "unexpected topology response");
  // The list is sized up front and each slot filled once; PyTuple_SetItem and PyList_SetItem steal
  // a reference, hence each release(); no edges gives an empty list.
  Ref list = new_list(topology.edges.size());
  Py_ssize_t i = 0;
  for (const auto& [source, sink] : topology.edges) {
    Ref pair = new_tuple(2);
    PyTuple_SetItem(pair.get(), 0, to_py(source).release());
    PyTuple_SetItem(pair.get(), 1, to_py(sink).release());
    PyList_SetItem(list.get(), i++, pair.release());
  }
  return list;
}

Ref graph_replay(GraphHandle& g, const Args<1>& a) {
  const RouteRefCore& route = unbox<RouteRefCore>(a[0]);
  return to_py(
      query_graph<ReplayResult>(*g.state, ReplayRequest{route}, "unexpected replay response")
          .envelopes);
}

std::vector<std::string> graph_validate(GraphHandle& g, const Args<0>&) {
  return query_graph<ValidateResult>(*g.state, ValidateRequest{},
                                     "unexpected validate_graph response")
      .problems;
}

}  // namespace

// Binds each function above as a Python method of Graph, under the name and parameters of its sig.
void add_routing_methods(ClassDef<GraphHandle>& def) {
  def.method<kMailbox, graph_mailbox>()
      .method<kConnect, graph_connect>()
      .method<kDisconnect, graph_disconnect>()
      .method<kCreditSnapshot, graph_credit_snapshot>()
      .method<kRegisterBinding, graph_register_binding>()
      .method<kCatalog, graph_catalog>()
      .method<kDescribeRoute, graph_describe_route>()
      .method<kTopology, graph_topology>()
      .method<kReplay, graph_replay>()
      .method<kValidateGraph, graph_validate>();
}

}  // namespace tarnwick::py
