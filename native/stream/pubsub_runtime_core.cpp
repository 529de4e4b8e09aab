#include "stream/pubsub_runtime_core.hpp"

#include <utility>

#include "stream/pad_columns.hpp"
#include "support/text.hpp"

namespace tarnwick {

Result<PubSubRuntimeCore> PubSubRuntimeCore::make(std::string name,
                                                  std::uint64_t retained_messages) {
  if (auto s = validate_nonblank_text("pubsub name", name); !s) return s.error();
  if (auto s = validate_retained_messages(retained_messages); !s) return s.error();
  InMemoryPubSubCore bus(retained_messages);
  std::string subscription = name + ".stream_processor";
  if (auto s = bus.subscribe("*", subscription, false); !s) return s.error();
  auto observability = ObservabilityRuntimeCore::make(retained_messages);
  if (!observability) return observability.error();
  auto processor = make_stream_state(retained_messages);
  if (!processor) return processor.error();
  return PubSubRuntimeCore(std::move(bus), std::move(observability).value(),
                           std::move(subscription), std::move(processor).value());
}

Result<PubSubDeliveryCore> PubSubRuntimeCore::publish(std::string_view topic,
                                                      std::string_view payload,
                                                      PendingMetadata metadata) {
  const std::uint64_t payload_bytes = payload.size();
  auto delivery = bus_.publish(topic, payload);
  if (!delivery) return delivery.error();
  if (auto s = observability_.record_pubsub_publish(delivery->topic.view(), payload_bytes,
                                                    delivery->subscriber_count());
      !s) {
    return Error::runtime(s.error().message);
  }
  if (metadata.empty()) {
    pending_.erase(delivery->offset);
  } else {
    pending_.insert_or_assign(delivery->offset, std::move(metadata));
  }
  return delivery;
}

Result<std::vector<DataStreamRecordCore>> PubSubRuntimeCore::drain() {
  auto polled = bus_.poll(processor_subscription_, std::nullopt);
  if (!polled) return polled.error();
  if (polled->empty()) {
    pending_.clear();  // metadata of messages the bus's retention dropped
    return std::vector<DataStreamRecordCore>();
  }
  const std::uint64_t from = polled->front().offset;
  const std::uint64_t to = polled->back().offset + 1;
  bool kept = false;
  auto stored = processor_->with(
      [&](StreamStore& store) { return store_batch(store, polled.value(), kept); });
  if (!kept) {
    // Nothing was stored: the messages and their metadata wait for the next drain.
    bus_.unpoll(processor_subscription_, from, to);
    return stored;
  }
  // Every message published so far has now been stored or dropped by the
  // bus's retention; metadata of either is never read again.
  pending_.clear();
  return stored;
}

// One transaction for the batch, committed on failure too: a message the
// store cannot hold, or whose columns cannot be decoded, leaves the others
// stored, and the first failure is reported once the batch is in. A store
// that fails (for want of memory) takes the whole batch back, and `kept`
// stays false.
Result<std::vector<DataStreamRecordCore>> PubSubRuntimeCore::store_batch(
    StreamStore& store, std::vector<PubSubMessageCore>& polled, bool& kept) {
  std::vector<DataStreamRecordCore> records;
  records.reserve(polled.size());
  auto batch = store.begin_writes(true);
  if (!batch) return batch.error();
  PadColumnWriter columns(store);
  FirstFailure failure;
  bool store_failed = false;
  for (PubSubMessageCore& message : polled) {
    PendingMetadata metadata;
    if (auto it = pending_.find(message.offset); it != pending_.end()) {
      metadata = it->second;  // copied: a batch taken back needs it again
    }
    const FlatBufferTableCore* table = nullptr;
    if (metadata.pad_name) {
      if (auto it = pads_.find(*metadata.pad_name); it != pads_.end()) table = &it->second;
    }
    const std::uint64_t seq = store.next_sequence();
    DataStreamRecordCore record{std::string(message.topic_view()),
                                std::move(message.payload),
                                std::move(metadata.pad_name),
                                std::move(metadata.key),
                                message.offset,
                                seq,
                                metadata.event_time.value_or(static_cast<std::int64_t>(seq))};
    if (!failure.keep(batch->insert(record))) {
      store_failed = batch->store_failed();
      if (store_failed) break;
      continue;
    }
    if (table != nullptr) {
      const DecodedFields decoded = decode_flatbuffer_fields(record.payload_view(), *table);
      // The columns decoded before a decoding failure are written first; a
      // column refused for want of memory is the store's failure.
      if (failure.keep(columns.write(table->fields, decoded.values, record.topic, record.offset))) {
        if (decoded.error) failure.keep(*decoded.error);
      } else {
        store_failed = columns.store_failed();
        if (store_failed) break;
      }
    }
    if (!failure.keep(batch->prune(record.offset))) {
      store_failed = batch->store_failed();
      if (store_failed) break;
    }
    records.push_back(std::move(record));
  }
  if (!store_failed) store_failed = !failure.keep(batch->finish()) && batch->store_failed();
  if (store_failed) {
    (void)batch->abandon();
    return failure.status().error();
  }
  kept = true;
  if (!failure.status()) return failure.status().error();
  return records;
}

Status PubSubRuntimeCore::register_flatbuffer_pad(std::string pad_name, FlatBufferTableCore table) {
  if (auto s = validate_nonblank_text("pad name", pad_name); !s) return s;
  if (auto s = check_pad_field_names(table); !s) return s;
  if (auto s = processor_->with([&](StreamStore& store) { return add_pad_columns(store, table); });
      !s) {
    return s;
  }
  pads_.insert_or_assign(std::move(pad_name), std::move(table));
  return {};
}

}  // namespace tarnwick
