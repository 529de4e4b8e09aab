// Python faces of the in-memory bus and its records.
#include "python/py_pubsub.hpp"

#include "python/binding/classdef.hpp"
#include "support/text.hpp"

namespace tarnwick::py {

namespace {

// ---- PubSubMessage -----------------------------------------------------------

constexpr auto kMessageNew = sig("PubSubMessage", req("topic"), req("payload"), opt("offset", "0"));

// The topic is only viewed and the payload may be viewed through `storage`, so nothing is copied
// until validate_pubsub_message has passed. A failed check raises through unwrap before
// SharedTopic or SharedBytes is built. An omitted offset is 0.
PubSubMessageCore message_new(const Args<3>& a) {
  const std::string_view topic = to_text_view(a[0]);
  std::string storage;
  // `payload` may point into `storage`, so `storage` is declared first and must stay in scope
  // until the return statement has built SharedBytes from the view.
  const std::string_view payload = to_bytes_view(a[1], storage);
  const std::uint64_t offset = a[2].missing() ? 0 : to_u64(a[2]);
  unwrap(validate_pubsub_message(topic, payload));
  return {SharedTopic(topic), SharedBytes(payload), offset};
}

// Shows the payload's length, not its bytes: a 5-byte payload at offset 3 makes the text end in ",
// offset=3, payload_len=5)".
std::string message_repr(const PubSubMessageCore& m) {
  return "PubSubMessage(topic=" + debug_quote(m.topic_view()) +
         ", offset=" + std::to_string(m.offset) +
         ", payload_len=" + std::to_string(m.payload_view().size()) + ")";
}

// ---- PubSubSubscription, PubSubDelivery ------------------------------------------

std::string subscription_repr(const PubSubSubscriptionCore& s) {
  return "PubSubSubscription(name=" + debug_quote(s.name) + ", topic=" + debug_quote(s.topic) + ")";
}

// Reports subscriber_count rather than the delivered_to names, so the repr stays short however
// many subscribers got the message.
std::string delivery_repr(const PubSubDeliveryCore& d) {
  return "PubSubDelivery(topic=" + debug_quote(d.topic.view()) +
         ", offset=" + std::to_string(d.offset) +
         ", subscriber_count=" + std::to_string(d.subscriber_count()) + ")";
}

// ---- InMemoryPubSub ----------------------------------------------------------------

constexpr auto kBusNew = sig("InMemoryPubSub", kwonly("retained_messages", "1024"));
constexpr auto kPublish = sig("publish", req("topic"), req("payload"));
constexpr auto kSubscribe = sig("subscribe", req("topic"), kwonly("name", "None"),
                                kwonly("replay_from_beginning", "False"));
constexpr auto kPoll = sig("poll", req("subscription"), kwonly("max_messages", "None"));
constexpr auto kUnsubscribe = sig("unsubscribe", req("subscription"));
constexpr auto kLatest = sig("latest", opt("topic"));
constexpr auto kTopicOffsets = sig("topic_offsets");

// An omitted retained_messages falls back to the same 1024 the signature shows. The count is
// validated before anything is allocated, and Guarded receives kPubSubPoisoned along with the
// count.
PubSubState bus_new(const Args<1>& a) {
  const std::uint64_t retained = a[0].missing() ? 1024 : to_u64(a[0]);
  unwrap(validate_retained_messages(retained));
  return std::make_shared<Guarded<InMemoryPubSubCore>>(kPubSubPoisoned, retained);
}

// Both arguments are converted before the mutex is taken, so a bad topic or payload type raises
// without touching the bus.
PubSubDeliveryCore publish(PubSubState& state, const Args<2>& a) {
  const std::string_view topic = to_text_view(a[0]);
  std::string storage;
  const std::string_view payload = to_bytes_view(a[1], storage);
  return lock_pubsub(state, [&](InMemoryPubSubCore& bus) { return bus.publish(topic, payload); });
}

// Topic and name are converted to owned strings because they are moved into the core. An omitted
// name reaches the core as an empty optional.
PubSubSubscriptionCore subscribe(PubSubState& state, const Args<3>& a) {
  std::string topic = to_text(a[0]);
  std::optional<std::string> name;
  if (!a[1].missing()) name = to_text(a[1]);
  // Replay happens only when the keyword is given and truthy; an omitted one means false.
  const bool replay = !a[2].missing() && to_bool(a[2]);
  return lock_pubsub(state, [&](InMemoryPubSubCore& bus) {
    return bus.subscribe(std::move(topic), std::move(name), replay);
  });
}

Ref poll(PubSubState& state, const Args<2>& a) {
  // The subscription argument is read as text and passed to poll_into as the name.
  const std::string_view name = to_text_view(a[0]);
  std::optional<std::uint64_t> max_messages;
  if (!a[1].missing()) max_messages = to_u64(a[1]);
  // The polled messages pass through one buffer, so that a poll allocates
  // only the objects it returns; the interpreter lock, held throughout,
  // keeps it to one poll at a time. A poll run by a finalizer in the middle
  // of this one (or by a thread the finalizer lets in) gets a buffer of its own.
  static std::vector<PubSubMessageCore> shared;
  static bool shared_in_use = false;
  std::vector<PubSubMessageCore> own;
  // A nested poll finds shared_in_use already true and falls back to the local `own` vector.
  const bool use_shared = !shared_in_use;
  std::vector<PubSubMessageCore>& polled = use_shared ? shared : own;
  shared_in_use = true;
  // Runs on every exit, including the rethrow below. clear() empties the buffer but keeps its
  // capacity for the next poll, and only the call that claimed the shared buffer releases it.
  struct Release {
    std::vector<PubSubMessageCore>& polled;
    bool shared;
    ~Release() {
      polled.clear();
      if (shared) shared_in_use = false;
    }
  } release{polled, use_shared};
  lock_pubsub(state,
              [&](InMemoryPubSubCore& bus) { return bus.poll_into(name, max_messages, polled); });
  // Offsets are captured before `polled` is moved into the list, as a half-open range from the
  // front message to one past the back: offsets 4, 5, 6 give from 4 and to 7.
  const bool any = !polled.empty();
  const std::uint64_t from = any ? polled.front().offset : 0;
  const std::uint64_t to = any ? polled.back().offset + 1 : 0;
  try {
    return to_py(std::move(polled));
  } catch (...) {
    // What cannot be handed out is not taken: the next poll gets it.
    if (any) {
      // The lambda returns an empty Status so lock_pubsub has a result to unwrap. If this lock
      // itself fails, its error propagates instead of the conversion error.
      lock_pubsub(state, [&](InMemoryPubSubCore& bus) {
        bus.unpoll(name, from, to);
        return Status{};
      });
    }
    throw;
  }
}

bool unsubscribe(PubSubState& state, const Args<1>& a) {
  const std::string_view name = to_text_view(a[0]);
  return lock_pubsub(state, [&](InMemoryPubSubCore& bus) { return bus.unsubscribe(name); });
}

std::optional<PubSubMessageCore> latest(PubSubState& state, const Args<1>& a) {
  std::optional<std::string_view> topic;
  if (!a[0].missing()) topic = to_text_view(a[0]);
  return lock_pubsub(state, [&](InMemoryPubSubCore& bus) { return bus.latest(topic); });
}

Ref topic_offsets(PubSubState& state, const Args<0>&) {
  // The map is copied out under the mutex and the dict is built after the mutex is released, so no
  // Python object is created while the bus is locked. Because std::map is ordered, the dict's keys
  // come in sorted topic order.
  auto offsets = lock_pubsub(state, [](InMemoryPubSubCore& bus) {
    return Result<std::map<std::string, std::uint64_t>>(bus.topic_offsets());
  });
  Ref dict = new_dict();
  for (const auto& [topic, offset] : offsets) {
    // PyDict_SetItem returns nonzero on failure, and the pending Python error is then raised as a
    // C++ exception.
    if (PyDict_SetItem(dict.get(), to_py(topic).get(), to_py(offset).get()) != 0) {
      throw_python_error();
    }
  }
  return dict;
}

// Reads one counter of the bus under its mutex.
template <auto Member>
std::uint64_t bus_count(const PubSubState& state) {
  // Calls the member through its pointer, casts the result to uint64 and wraps it in Result so it
  // passes through the same unwrap as the other calls.
  return lock_pubsub(state, [](InMemoryPubSubCore& bus) {
    return Result<std::uint64_t>(static_cast<std::uint64_t>((bus.*Member)()));
  });
}

// Polls hand out messages by the batch and publishes a delivery each, mostly
// dropped at once; this many released ones are kept for reuse.
constexpr std::size_t kRecycledMessages = 256;
constexpr std::size_t kRecycledDeliveries = 16;

}  // namespace

PyObject* define_pubsub_message(PyObject* m) {
  return ClassDef<PubSubMessageCore>("PubSubMessage")
      .constructor<kMessageNew, message_new>()
      .recycle_instances(kRecycledMessages)
      .getter<[](const PubSubMessageCore& msg) { return msg.topic_view(); }>("topic")
      .getter<[](const PubSubMessageCore& msg) { return to_py_bytes(msg.payload_view()); }>(
          "payload")
      .getter<[](const PubSubMessageCore& msg) { return msg.offset; }>("offset")
      .repr<message_repr>()
      .build(m);
}

PyObject* define_pubsub_subscription(PyObject* m) {
  return ClassDef<PubSubSubscriptionCore>("PubSubSubscription")
      .getter<[](const PubSubSubscriptionCore& s) { return s.name; }>("name")
      .getter<[](const PubSubSubscriptionCore& s) { return s.topic; }>("topic")
      .repr<subscription_repr>()
      .build(m);
}

PyObject* define_pubsub_delivery(PyObject* m) {
  return ClassDef<PubSubDeliveryCore>("PubSubDelivery")
      .recycle_instances(kRecycledDeliveries)
      .getter<[](const PubSubDeliveryCore& d) { return d.topic.view(); }>("topic")
      .getter<[](const PubSubDeliveryCore& d) { return d.offset; }>("offset")
      .getter<[](const PubSubDeliveryCore& d) {
        // A delivery with no delivered_to list yields an empty list, never None.
        return d.delivered_to ? to_py(*d.delivered_to) : new_list(0);
      }>("delivered_to")
      .getter<[](const PubSubDeliveryCore& d) { return d.subscriber_count(); }>("subscriber_count")
      .repr<delivery_repr>()
      .build(m);
}

// Each counter getter takes the mutex on its own. Reading message_count and then subscriber_count
// therefore gives two separate snapshots, not one.
PyObject* define_in_memory_pubsub(PyObject* m) {
  return ClassDef<PubSubState>("InMemoryPubSub")
      .constructor<kBusNew, bus_new>()
      .method<kPublish, publish>()
      .method<kSubscribe, subscribe>()
      .method<kPoll, poll>()
      .method<kUnsubscribe, unsubscribe>()
      .method<kLatest, latest>()
      .method<kTopicOffsets, topic_offsets>()
      .getter<bus_count<&InMemoryPubSubCore::message_count>>("message_count")
      .getter<bus_count<&InMemoryPubSubCore::subscriber_count>>("subscriber_count")
      .getter<bus_count<&InMemoryPubSubCore::retained_messages>>("retained_messages")
      .build(m);
}

}  // namespace tarnwick::py
