"""A recording's topic messages loaded into a stream store, for SQL."""

from __future__ import annotations

import fnmatch
import os

import tarnwick as tw
from tarnwick.record import _reader, _schemas

_BATCH = 4096


def load(path, store=None, *, start: int | None = None, end: int | None = None, topics="*"):
    """Loads the topic messages of `path` (a file or a list of files) whose
    log time lies in [start, end) (ns) and whose topic matches the glob
    `topics` into `store` and returns it: a `PubSubRuntime` (made when None)
    gets each message with its pad, event time and key, and registers the
    pads the recording describes, so their fields are columns of
    ``stream_messages``; a `DataStreamProcessor` gets them with event time
    and key (those with neither in batches). The window is read whole first:
    a file that does not read (ValueError) leaves the store as it was."""
    if store is None:
        store = tw.PubSubRuntime(retained_messages=1 << 20)
    if not isinstance(store, (tw.PubSubRuntime, tw.DataStreamProcessor)):
        raise TypeError(
            f"store must be a PubSubRuntime or DataStreamProcessor, not {type(store).__name__}"
        )
    paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
    # The window is read whole before the store is touched: a file that
    # does not read leaves the store as it was.
    pads: dict[str, tuple] = {}
    items: list[tuple] = []
    matches: dict[int, bool] = {}
    for p in paths:
        for channel, _, message in _reader._Records(p):
            if start is not None and message.log_time < start:
                continue
            if end is not None and message.log_time >= end:
                continue
            metadata = channel.metadata
            if metadata.get("kind") != _schemas.TOPIC_KIND:
                continue
            wanted = matches.get(channel.id)
            if wanted is None:
                wanted = matches[channel.id] = fnmatch.fnmatchcase(
                    metadata.get("topic", ""), topics
                )
                pad = _schemas.metadata_pad(metadata)
                if wanted and pad is not None:
                    pads.setdefault(pad[0], pad)
            if not wanted:
                continue
            m = _schemas.read_topic_message(message.data)
            items.append(
                (
                    metadata["topic"],
                    m["payload"],
                    m["offset"],
                    m["event_time"],
                    m["key"],
                    m["pad_name"],
                )
            )
    if isinstance(store, tw.PubSubRuntime):
        for pad in pads.values():
            _schemas.register_pad(store, pad)
        publish = store.publish
        for topic, payload, _, event_time, key, pad_name in items:
            publish(topic, payload, pad_name=pad_name, event_time=event_time, key=key)
        return store
    batch: list = []
    for topic, payload, offset, event_time, key, _ in items:
        message = tw.PubSubMessage(topic, payload, offset)
        if event_time is None and key is None:
            batch.append(message)
            if len(batch) >= _BATCH:
                store.ingest_many(batch)
                batch.clear()
        else:
            if batch:
                store.ingest_many(batch)
                batch.clear()
            store.ingest(message, event_time=event_time, key=key)
    if batch:
        store.ingest_many(batch)
    return store
