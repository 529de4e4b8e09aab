"""Recordings in MCAP: a recorder of routes and topics, a reader, replay
into a graph or a bus, and SQL over a recording's topic messages.

Needs the extra ``tarnwick[record]`` (the Foxglove SDK's MCAP writer, the
``mcap`` reader, the Zenoh client for route key patterns)."""

from tarnwick.record._reader import (
    ChannelInfo,
    FileInfo,
    RecordedEnvelope,
    RecordedMessage,
    info,
    read,
    rebuild_index,
)
from tarnwick.record._replay import REPLAYED_TAINT, Player, ReplayReport, replay
from tarnwick.record._sql import load
from tarnwick.record._writer import (
    DEFAULT_FLUSH_INTERVAL_S,
    Recorder,
    RecordingError,
)

__all__ = [
    "DEFAULT_FLUSH_INTERVAL_S",
    "REPLAYED_TAINT",
    "ChannelInfo",
    "FileInfo",
    "Player",
    "RecordedEnvelope",
    "RecordedMessage",
    "Recorder",
    "RecordingError",
    "ReplayReport",
    "info",
    "load",
    "read",
    "rebuild_index",
    "replay",
]
