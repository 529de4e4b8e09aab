"""The SDK channels a topic's messages go out on, in a file or live: one
per (topic, pad), in JSON with the JSON Schema of what tarnwick knows of
them (see `_schemas`)."""

from __future__ import annotations

import json

import foxglove

import tarnwick as tw
from tarnwick.record import _schemas


def check_pads(pads) -> dict[str, tw.FlatBufferTable]:
    pads = dict(pads or {})
    for name, table in pads.items():
        if not isinstance(name, str) or not isinstance(table, tw.FlatBufferTable):
            raise TypeError("pads must map pad names to FlatBufferTable")
    return pads


def topic_channel(context, topic: str, pad_name: str | None, table: tw.FlatBufferTable | None):
    metadata = {"kind": _schemas.TOPIC_KIND, "topic": topic}
    if pad_name is not None:
        metadata["pad_name"] = pad_name
    if table is not None:
        metadata["pad_table"] = table.name
        metadata["pad_fields"] = json.dumps(_schemas.pad_fields(table))
    title = table.name if table is not None else "tarnwick.TopicMessage"
    return foxglove.Channel(
        topic if pad_name is None else f"{topic} [{pad_name}]",
        message_encoding=_schemas.TOPIC_ENCODING,
        schema=foxglove.Schema(
            name=title,
            encoding=_schemas.SCHEMA_ENCODING,
            data=_schemas.topic_schema(title, table),
        ),
        context=context,
        metadata=metadata,
    )


def topic_data(message: tuple, table: tw.FlatBufferTable | None) -> bytes:
    """The JSON of one message a `BusSource` took, with its pad's fields
    where the store decoded them."""
    _, payload, offset, event_time, key, pad_name, row = message
    columns = {f.name: row.get(f.name) for f in table.fields} if table is not None and row else None
    return _schemas.topic_message(offset, event_time, key, pad_name, payload, columns)


class TopicChannels:
    """The channels of a reader's topics, made as messages first come."""

    __slots__ = ("context", "pads", "channels")

    def __init__(self, context):
        self.context = context
        self.pads: dict[str, tw.FlatBufferTable] = {}
        self.channels: dict[tuple[str, str | None], object] = {}

    def log(self, messages, log_time: int) -> int:
        """Logs each message; returns the bytes logged."""
        size = 0
        for message in messages:
            topic, pad_name = message[0], message[5]
            table = self.pads.get(pad_name) if pad_name else None
            channel = self.channels.get((topic, pad_name))
            if channel is None:
                channel = self.channels[(topic, pad_name)] = topic_channel(
                    self.context, topic, pad_name, table
                )
            data = topic_data(message, table)
            channel.base.log(data, log_time)
            size += len(data)
        return size
