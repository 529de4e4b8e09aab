// Python face of the runtime that feeds a bus into a SQL-queryable store.
#include "python/py_pubsub_runtime.hpp"

#include "python/binding/classdef.hpp"
#include "python/py_observability.hpp"
#include "python/py_pubsub.hpp"
#include "python/stream_sql.hpp"
#include "stream/pubsub_runtime_core.hpp"

namespace tarnwick::py {
namespace {

using Core = PubSubRuntimeCore;

constexpr auto kNew =
    sig("PubSubRuntime", kwonly("name", "..."), kwonly("retained_messages", "1024"));

// An omitted name becomes "pubsub" and an omitted retention becomes
// Core::kDefaultRetainedMessages. share_store_with_queries runs on the new core's processor before
// the core is returned, so it happens once per runtime and before any query.
Core runtime_new(const Args<2>& a) {
  std::string name = a[0].missing() ? "pubsub" : to_text(a[0]);
  const std::uint64_t retained = a[1].missing() ? Core::kDefaultRetainedMessages : to_u64(a[1]);
  Core core = unwrap(Core::make(std::move(name), retained));
  share_store_with_queries(*core.processor());
  return core;
}

constexpr auto kPublish = sig("publish", req("topic"), req("payload"), kwonly("pad_name", "None"),
                              kwonly("event_time", "None"), kwonly("key", "None"));

PubSubDeliveryCore publish(Core& core, const Args<5>& a) {
  const std::string_view topic = to_text_view(a[0]);
  std::string storage;
  const std::string_view payload = to_bytes_view(a[1], storage);
  // Each keyword maps to an empty optional when left out, so pad_name, event_time (a signed 64-bit
  // value) and key can each be given or omitted independently.
  PendingMetadata metadata{to_optional(a[2], to_text), to_optional(a[3], to_i64),
                           to_optional(a[4], to_text)};
  return unwrap(core.publish(topic, payload, std::move(metadata)));
}

constexpr auto kDrain = sig("drain");

std::vector<DataStreamRecordCore> drain(Core& core, const Args<0>&) { return unwrap(core.drain()); }

constexpr auto kLatest = sig("latest", req("topic"));

std::optional<DataStreamRecordCore> latest(Core& core, const Args<1>& a) {
  const std::string_view topic = to_text_view(a[0]);
  // Drains first, so a message that was published but not yet drained can be the one returned. The
  // store is then read under the processor's lock.
  unwrap(core.drain());
  return lock_stream_processor(core.processor(),
                               [&](StreamStore& store) { return store.latest(topic); });
}

constexpr auto kQuery = sig("query", req("sql"), opt("parameters"));
constexpr auto kQueryOne = sig("query_one", req("sql"), opt("parameters"));
constexpr auto kQueryWithin =
    sig("_query_within", req("sql"), req("parameters"), req("time_limit"), opt("max_bytes"));

// The gate runs after the drain, so even a refused text stores what was published.
Ref query(Core& core, const Args<2>& a) {
  // Arguments are converted before the drain, so a malformed sql or parameters value raises while
  // pending messages stay undrained.
  const StreamQueryArgs args = convert_stream_query_args(a[0], a[1]);
  unwrap(core.drain());
  return query_stream_processor(core.processor(), args);
}

Ref query_within(Core& core, const Args<4>& a) {
  const StreamQueryArgs args = convert_stream_query_args(a[0], a[1]);
  // The time limit and the optional byte cap are also converted before the drain, for the same
  // reason as in query.
  const double time_limit = to_query_time_limit(a[2]);
  const std::size_t max_bytes = to_query_max_bytes(a[3]);
  unwrap(core.drain());
  return query_stream_processor_within(core.processor(), args, time_limit, max_bytes);
}

Ref query_one(Core& core, const Args<2>& a) {
  const StreamQueryArgs args = convert_stream_query_args(a[0], a[1]);
  unwrap(core.drain());
  // The text passed here is the error message used when the statement yields more than one row.
  return query_one_stream_processor(core.processor(), args, "board SQL returned more than one row");
}

constexpr auto kRegisterPad = sig("register_flatbuffer_pad", req("pad_name"), req("table"));

void register_pad(Core& core, const Args<2>& a) {
  std::string pad_name = to_text(a[0]);
  // The table is unboxed into a value and moved into the core together with the pad name; a failed
  // registration raises through unwrap.
  FlatBufferTableCore table = unbox<FlatBufferTableCore>(a[1]);
  unwrap(core.register_flatbuffer_pad(std::move(pad_name), std::move(table)));
}

constexpr auto kLogs = sig("observability_logs");
constexpr auto kMetrics = sig("observability_metrics");

}  // namespace

// Every call that publishes, drains or queries goes through mutating_method. The three
// observability readers are plain methods and read the observability core without draining first.
PyObject* define_pubsub_runtime(PyObject* m) {
  return ClassDef<Core>("PubSubRuntime")
      .constructor<kNew, runtime_new>()
      .mutating_method<kPublish, publish>()
      .mutating_method<kDrain, drain>()
      .mutating_method<kLatest, latest>()
      .mutating_method<kQuery, query>()
      .mutating_method<kQueryOne, query_one>()
      .mutating_method<kQueryWithin, query_within>()
      .mutating_method<kRegisterPad, register_pad>()
      .method<kLogs, [](Core& c, const Args<0>&) { return to_py(c.observability().logs()); }>()
      .method<kMetrics,
              [](Core& c, const Args<0>&) { return to_py(c.observability().metrics()); }>()
      .method<kRecordsSince,
              [](Core& c, const Args<2>& a) { return records_since(c.observability(), a); }>()
      .build(m);
}

}  // namespace tarnwick::py
