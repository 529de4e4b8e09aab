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
    and key, in batches. The window is read whole first:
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
    topics_of: list[str] = []
    datas: list[bytes] = []
    for p in paths:
        # By channel id, which each file numbers anew: its topic, or None
        # when the channel is not loaded.
        wanted: dict[int, str | None] = {}
        for channel, _, log_time, _, _, data in _reader._Records(p).rows():
            if start is not None and log_time < start:
                continue
            if end is not None and log_time >= end:
                continue
            try:
                topic = wanted[channel.id]
            except KeyError:
                topic = wanted[channel.id] = _loaded_topic(channel.metadata, topics, pads)
            if topic is not None:
                topics_of.append(topic)
                datas.append(data)
    rows = _schemas.read_topic_rows(datas)
    if isinstance(store, tw.PubSubRuntime):
        for pad in pads.values():
            _schemas.register_pad(store, pad)
        publish = store.publish
        for topic, (_, event_time, key, pad_name, payload) in zip(topics_of, rows, strict=True):
            publish(topic, payload, pad_name=pad_name, event_time=event_time, key=key)
        return store
    batch = [
        (topic, payload, offset, event_time, key)
        for topic, (offset, event_time, key, _, payload) in zip(topics_of, rows, strict=True)
    ]
    for at in range(0, len(batch), _BATCH):
        store._ingest_rows(batch[at : at + _BATCH])
    return store


def _loaded_topic(metadata: dict, topics: str, pads: dict) -> str | None:
    if metadata.get("kind") != _schemas.TOPIC_KIND:
        return None
    topic = metadata.get("topic", "")
    if not fnmatch.fnmatchcase(topic, topics):
        return None
    pad = _schemas.metadata_pad(metadata)
    if pad is not None:
        pads.setdefault(pad[0], pad)
    return topic
