// Python faces of mailboxes, credit snapshots and write bindings.
#include "python/py_routing.hpp"

#include "python/py_graph.hpp"

namespace tarnwick::py {
namespace {

// ---- MailboxDescriptor ------------------------------------------------------------

constexpr auto kMailboxDescriptorNew =
    sig("MailboxDescriptor", opt("capacity", "128"), opt("delivery_mode", "..."),
        opt("ordering_policy", "..."), opt("overflow_policy", "..."));

// Python bool is an int subclass, so it is refused explicitly before to_u64 could accept True as
// 1. An omitted capacity takes kDefaultMailboxCapacity and skips check_capacity.
std::uint64_t mailbox_capacity(Arg a) {
  if (a.missing()) return kDefaultMailboxCapacity;
  if (PyBool_Check(a.obj))
    raise_argument_type_error(a.name, "capacity must be an integer, not bool");
  const std::uint64_t capacity = to_u64(a);
  unwrap(MailboxDescriptorCore::check_capacity(capacity));
  return capacity;
}

// An omitted policy becomes the name of the default policy, so make always receives text and
// parses all three policies the same way whether or not they were given.
template <class Policy>
std::string_view policy_text(Arg a, Policy fallback) {
  return a.missing() ? policy_name(fallback) : to_text_view(a);
}

// Capacity is checked first, so a bad capacity is reported before any bad policy text.
MailboxDescriptorCore mailbox_descriptor_new(const Args<4>& a) {
  const std::uint64_t capacity = mailbox_capacity(a[0]);
  // A default-constructed descriptor supplies the three fallback policies, which keeps them in
  // step with the core's own defaults.
  const MailboxDescriptorCore defaults;
  const std::string_view delivery = policy_text(a[1], defaults.delivery_mode);
  const std::string_view ordering = policy_text(a[2], defaults.ordering_policy);
  const std::string_view overflow = policy_text(a[3], defaults.overflow_policy);
  return unwrap(MailboxDescriptorCore::make(capacity, delivery, ordering, overflow));
}

// ---- Mailbox --------------------------------------------------------------------

constexpr auto kName = sig("name");
constexpr auto kDepth = sig("depth");
constexpr auto kAvailableCredit = sig("available_credit");
constexpr auto kBlockedWrites = sig("blocked_writes");
constexpr auto kDroppedMessages = sig("dropped_messages");
constexpr auto kCoalescedMessages = sig("coalesced_messages");
constexpr auto kDeliveredMessages = sig("delivered_messages");

// `read(mailbox)` under the graph mutex; KeyError "unknown mailbox" when the
// graph holds no mailbox of the handle's name.
template <auto Read>
auto read_mailbox(const MailboxHandle& m) {
  using R = decltype(Read(std::declval<const MailboxCore&>()));
  // The handle holds only the graph state and a name, so every read looks the mailbox up again
  // under the lock. Two reads are therefore separate snapshots.
  return unwrap(lock_graph(*m.state, [&](GraphCore& core) -> Result<R> {
    const MailboxCore* mailbox = core.find_mailbox(m.name);
    if (mailbox == nullptr) return Error::key(kUnknownMailbox);
    return Read(*mailbox);
  }));
}

// Adapts read_mailbox to the method signature and ignores the empty argument list.
template <auto Read>
auto mailbox_method(MailboxHandle& m, const Args<0>&) {
  return read_mailbox<Read>(m);
}

// Returns the stored name without locking and without checking that the graph holds such a
// mailbox.
std::string mailbox_name(MailboxHandle& m, const Args<0>&) { return m.name; }

// ---- WriteBinding -------------------------------------------------------------------

constexpr auto kWriteBindingNew = sig("WriteBinding", req("request"), req("desired"),
                                      req("reported"), req("effective"), opt("ack"));

WriteBindingCore write_binding_new(const Args<5>& a) {
  // ack starts empty and is set only when the argument is passed.
  WriteBindingCore binding{unbox<RouteRefCore>(a[0]), unbox<RouteRefCore>(a[1]),
                           unbox<RouteRefCore>(a[2]), unbox<RouteRefCore>(a[3]), std::nullopt};
  if (!a[4].missing()) binding.ack = unbox<RouteRefCore>(a[4]);
  // The request route's variant is checked on its own before validate() checks the binding as a
  // whole; either failure raises through unwrap.
  unwrap(check_binding_request_variant(binding.request));
  unwrap(binding.validate());
  return binding;
}

// Every field of a snapshot shows in a getter; another process rebuilds
// one from those values.
constexpr auto kCreditFromFields =
    sig("_from_fields", req("route_display"), req("credit_class"), req("available"),
        req("blocked_senders"), req("dropped_messages"), req("largest_queue_depth"));

CreditSnapshotCore credit_from_fields(const Args<6>& a) {
  CreditSnapshotCore s;
  s.route_display = to_text(a[0]);
  // Each text field must be non-blank and each count a non-bool unsigned integer; errors use the
  // argument's own name taken from a[i].name.
  validate_nonblank_text(a[0].name, s.route_display);
  s.credit_class = to_text(a[1]);
  validate_nonblank_text(a[1].name, s.credit_class);
  s.available = extract_nonbool_u64(a[2].obj, a[2].name);
  s.blocked_senders = extract_nonbool_u64(a[3].obj, a[3].name);
  s.dropped_messages = extract_nonbool_u64(a[4].obj, a[4].name);
  s.largest_queue_depth = extract_nonbool_u64(a[5].obj, a[5].name);
  return s;
}

}  // namespace

PyObject* define_write_binding(PyObject* m) {
  using B = WriteBindingCore;
  return ClassDef<B>("WriteBinding")
      .constructor<kWriteBindingNew, write_binding_new>()
      .getter<[](const B& b) { return b.request; }>("request")
      .getter<[](const B& b) { return b.desired; }>("desired")
      .getter<[](const B& b) { return b.reported; }>("reported")
      .getter<[](const B& b) { return b.effective; }>("effective")
      .getter<[](const B& b) { return b.ack; }>("ack")
      .build(m);
}

PyObject* define_mailbox_descriptor(PyObject* m) {
  using D = MailboxDescriptorCore;
  // The policy getters turn each stored enum into its policy_name text, the same form the
  // constructor passes to make for omitted policies.
  return ClassDef<D>("MailboxDescriptor")
      .constructor<kMailboxDescriptorNew, mailbox_descriptor_new>()
      .getter<[](const D& d) { return d.capacity; }>("capacity")
      .getter<[](const D& d) { return policy_name(d.delivery_mode); }>("delivery_mode")
      .getter<[](const D& d) { return policy_name(d.ordering_policy); }>("ordering_policy")
      .getter<[](const D& d) { return policy_name(d.overflow_policy); }>("overflow_policy")
      .build(m);
}

// CreditSnapshot registers no constructor, so from Python it is built only through _from_fields.
PyObject* define_credit_snapshot(PyObject* m) {
  using S = CreditSnapshotCore;
  return ClassDef<S>("CreditSnapshot")
      .getter<[](const S& s) { return s.route_display; }>("route_display")
      .getter<[](const S& s) { return s.credit_class; }>("credit_class")
      .getter<[](const S& s) { return s.available; }>("available")
      .getter<[](const S& s) { return s.blocked_senders; }>("blocked_senders")
      .getter<[](const S& s) { return s.dropped_messages; }>("dropped_messages")
      .getter<[](const S& s) { return s.largest_queue_depth; }>("largest_queue_depth")
      .static_method<kCreditFromFields, credit_from_fields>()
      .build(m);
}

// Mailbox also has no constructor. Ingress and egress are getters while the counters are methods,
// and each of them reads under its own lock.
PyObject* define_mailbox(PyObject* m) {
  using M = MailboxCore;
  return ClassDef<MailboxHandle>("Mailbox")
      .method<kName, mailbox_name>()
      .getter<read_mailbox<[](const M& b) { return b.ingress; }>>("ingress")
      .getter<read_mailbox<[](const M& b) { return b.egress; }>>("egress")
      .method<kDepth, mailbox_method<[](const M& b) { return b.queue.size(); }>>()
      .method<kAvailableCredit, mailbox_method<[](const M& b) { return b.available_credit(); }>>()
      .method<kBlockedWrites, mailbox_method<[](const M& b) { return b.blocked_writes; }>>()
      .method<kDroppedMessages, mailbox_method<[](const M& b) { return b.dropped_messages; }>>()
      .method<kCoalescedMessages, mailbox_method<[](const M& b) { return b.coalesced_messages; }>>()
      .method<kDeliveredMessages, mailbox_method<[](const M& b) { return b.delivered_messages; }>>()
      .build(m);
}

}  // namespace tarnwick::py
