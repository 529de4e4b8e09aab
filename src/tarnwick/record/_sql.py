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
    and key (those with neither in batches)."""
    if store is None:
        store = tw.PubSubRuntime(retained_messages=1 << 20)
    if not isinstance(store, (tw.PubSubRuntime, tw.DataStreamProcessor)):
        raise TypeError(
            f"store must be a PubSubRuntime or DataStreamProcessor, not {type(store).__name__}"
        )
    paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
    runtime = isinstance(store, tw.PubSubRuntime)
    registered: set[str] = set()
    batch: list = []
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
                wanted = matches[channel.id] = fnmatch.fnmatchcase(metadata["topic"], topics)
            if not wanted:
                continue
            m = _schemas.read_topic_message(message.data)
            if runtime:
                pad = m["pad_name"]
                if pad is not None and pad not in registered and "pad_fields" in metadata:
                    registered.add(pad)
                    try:
                        store.register_flatbuffer_pad(
                            pad,
                            _schemas.pad_table(
                                metadata.get("pad_table", pad), metadata["pad_fields"]
                            ),
                        )
                    except ValueError:
                        pass  # registered already
                store.publish(
                    metadata["topic"],
                    m["payload"],
                    pad_name=pad,
                    event_time=m["event_time"],
                    key=m["key"],
                )
            elif m["event_time"] is None and m["key"] is None:
                batch.append(tw.PubSubMessage(metadata["topic"], m["payload"], m["offset"]))
                if len(batch) >= _BATCH:
                    store.ingest_many(batch)
                    batch.clear()
            else:
                if batch:
                    store.ingest_many(batch)
                    batch.clear()
                store.ingest(
                    tw.PubSubMessage(metadata["topic"], m["payload"], m["offset"]),
                    event_time=m["event_time"],
                    key=m["key"],
                )
    if batch:
        store.ingest_many(batch)
    return store
