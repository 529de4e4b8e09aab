"""Reading what a bus or a stream store published since an offset, in
offset order: the one way links and recorders take new messages."""

from __future__ import annotations

_COLUMNS = "topic, payload, offset, event_time, message_key, pad_name"


def read_new(bus, subscription, next_offset: int, budget: int, with_row: bool = False) -> list:
    """At most `budget` messages from `next_offset` on, as (topic, payload,
    offset, event time, key, pad name), with the store's whole row after
    them when `with_row`. An `InMemoryPubSub` is read through its
    `subscription` (None for a store) and carries no event time, key, pad
    or row."""
    if subscription is not None:
        tail = (None,) * (4 if with_row else 3)
        return [
            (m.topic, m.payload, m.offset, *tail)
            for m in bus.poll(subscription, max_messages=budget)
        ]
    rows = bus.query(
        f"SELECT {'*' if with_row else _COLUMNS} FROM stream_messages "
        "WHERE offset >= :next ORDER BY offset LIMIT :count",
        {"next": next_offset, "count": budget},
    )
    return [
        (
            r["topic"],
            r["payload"],
            r["offset"],
            r["event_time"],
            r["message_key"],
            r["pad_name"],
            *((r,) if with_row else ()),
        )
        for r in rows
    ]
